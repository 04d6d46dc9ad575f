"""Torture trees through item_line_count, dir_line_count and init, on the
fast path (walking on one thread and in parallel) and the generic path:
very deep and very wide directories, link cycles, chains of links, special
files reached through links, a sparse file past 4 GiB, odd names, PATH_MAX,
permissions and files that change while they are counted."""

from __future__ import print_function

import errno
import os
import socket
import subprocess
import sys
import unittest

import ZEMB
from hardening_support import (PATH_MAX, CannotDropPrivileges,
                               TortureTestCase, make_chain, run_child,
                               run_with_timeout)
from zemb_testing import (HOST, NATIVE, NOBODY, both_paths, call_captured,
                          fs_name, mask_time, os_error, path_mode, to_bytes,
                          text_stream, to_text)

DIR = 'ZEMB.dir_line_count'
STEP = 'ZEMB.dir_line_count.lambda'
ITEM = 'ZEMB.item_line_count'
INIT = 'ZEMB.init'
MODES = ('solo', 'parallel', 'generic')
# Set by the memcheck runner.
UNDER_MEMCHECK = os.environ.get('ZEMB_MEMCHECK') == '1'


def in_mode(mode, function, *args, **options):
    """call_captured(function, *args, **options) on the fast path walking
    on one thread ('solo') or in parallel, or on the generic path."""
    ZEMB.fileExtensionCount.clear()
    try:
        with path_mode(mode):
            return call_captured(function, *args, **options)
    finally:
        ZEMB.fileExtensionCount.clear()


def outcomes(calls):
    """both_paths for each (function name, argument) of |calls|; run in
    children."""
    return [both_paths(name, arg) for name, arg in calls]


def outcomes_and_python(calls):
    """outcomes(calls), and the outcome of the Python code below for each
    call; run in children."""
    python = {'dir_line_count': python_dir_line_count,
              'item_line_count': python_item_line_count}
    return outcomes(calls), [in_mode('solo', python[name], arg)
                             for name, arg in calls]


def init_outcome(mode, answer):
    """ZEMB.init() in |mode| with |answer| typed: (output, failure)."""
    saved = sys.stdin
    sys.stdin = text_stream(answer + '\n\n')
    try:
        outcome = in_mode(mode, ZEMB.init)
    finally:
        sys.stdin = saved
    return mask_time(outcome.output), outcome.error, outcome.names


# item_line_count and dir_line_count as Python code, run by the host: where
# the host's own recursion guard stops such code in a deep tree. They
# record into ZEMB.fileExtensionCount, so call_captured sees their tallies.
def python_item_line_count(path):
    if os.path.isdir(path):
        return python_dir_line_count(path)
    if not os.path.isfile(path):
        return 0
    with open(path, 'rb') as f:
        count = len(f.readlines())
    size = os.stat(path).st_size
    key = os.path.splitext(path)[1].strip()
    try:
        entry = ZEMB.fileExtensionCount[key]
        ZEMB.fileExtensionCount[key] = [entry[0] + 1, entry[1] + count,
                                        entry[2] + size]
    except KeyError:
        ZEMB.fileExtensionCount[key] = [1, count, size]
    return count


def python_dir_line_count(dir):
    if not os.path.exists(dir):
        print('***', dir, '*** does not exist')
        return None
    return sum(map(lambda item: python_item_line_count(os.path.join(dir,
                                                                    item)),
                   os.listdir(dir)))


def files_of(table, key='.txt'):
    return table.get(key, [0])[0]


class DeepChainTest(TortureTestCase):
    """3,000 nested directories, a file at each level: far past both the
    recursion limit and PATH_MAX."""

    DEPTH = 3000

    def setUp(self):
        TortureTestCase.setUp(self)
        self.top = self.tree().path('top')
        make_chain(self.top, self.DEPTH)
        # The levels whose file has a path the status call takes.
        self.reachable = len([level for level in range(self.DEPTH + 1)
                              if len(self.top) + 2 * level + 6 < PATH_MAX])

    def test_host_limit_fails_alike_on_every_path(self):
        # Where the limit falls among the calls one level makes depends on
        # how deep the test's own stack is: four limits in a row put it at
        # each of them (a level takes three or four).
        base = sys.getrecursionlimit()
        for function, python, cycle in (
                (ZEMB.dir_line_count, python_dir_line_count,
                 [DIR, STEP, ITEM]),
                (ZEMB.item_line_count, python_item_line_count,
                 [ITEM, DIR, STEP])):
            for limit in range(base, base + 4):
                solo, parallel, generic = [
                    in_mode(mode, function, self.top, limit=limit)
                    for mode in MODES]
                self.assertEqual(solo, generic, limit)
                self.assertEqual(parallel, generic, limit)
                self.assertEqual(generic.error[0], HOST.recursion_error)
                self.assertTrue(generic.error[1].startswith(
                    'maximum recursion depth exceeded'), generic.error)
                self.assertEqual(generic.names, [cycle[i % 3] for i in
                                                 range(len(generic.names))])
                self.assertGreater(len(generic.names), 300)
                files = files_of(generic.table)
                self.assertEqual(generic.table,
                                 {'.txt': [files, files, 2 * files]}
                                 if files else {})
                # The same code in Python, called as the module's function
                # is (call_captured does not call through *args, which 2.7
                # charges once more for a function in Python), stops at the
                # same level. On 3.8 to 3.10 a file's count checks for the
                # room the host's readlines takes at its deepest, and the
                # host's own readlines does not always go that deep, so the
                # same code may count one file more. 3.11 charges the guard
                # for some calls from Python code only until its
                # specialising interpreter has specialised them, so there
                # the same code may also stop a level or two earlier.
                python_outcome = in_mode('solo', python, self.top,
                                         limit=limit)
                self.assertEqual(python_outcome.error[0],
                                 HOST.recursion_error)
                version = sys.version_info[:2]
                if version == (3, 11):
                    offsets = (-2, -1, 0, 1)
                elif (3, 8) <= version <= (3, 10):
                    offsets = (0, 1)
                else:
                    offsets = (0,)
                self.assertIn(files_of(python_outcome.table) - files,
                              offsets, (limit, files))

    def test_init_fails_alike_on_every_path(self):
        solo, parallel, generic = [init_outcome(mode, self.top)
                                   for mode in MODES]
        self.assertEqual(solo, generic)
        self.assertEqual(parallel, generic)
        output, error, names = generic
        self.assertEqual(error[0], HOST.recursion_error)
        self.assertEqual(names[:4], [INIT, DIR, STEP, ITEM])

    def test_raised_limit_counts_down_to_path_max(self):
        # Under this limit the whole chain fits the host's guard: the
        # status calls past PATH_MAX fail and count 0, and the generic path
        # nests its C calls more than 2,000 levels deep (under 2 MiB of
        # stack; CPython itself would need as much for Python code). Where
        # the same code in Python cannot go that deep whatever the limit
        # (3.12 bounds the nesting of C calls on its own), the module stops
        # where that code stops, or one level further down (as below).
        results, python = run_child(
            'test_torture', 'outcomes_and_python',
            [[('dir_line_count', self.top), ('item_line_count', self.top)]],
            limit=20000, timeout=200)
        n = self.reachable
        for result, python_outcome in zip(results, python):
            outcome = self.check_both(result)
            if python_outcome.error is None:
                self.assertEqual((python_outcome.result, python_outcome.table),
                                 (n, {'.txt': [n, n, 2 * n]}))
                self.assertEqual(
                    (outcome.result, outcome.error, outcome.table),
                    (n, None, {'.txt': [n, n, 2 * n]}))
            else:
                self.assertEqual(outcome.error[0], python_outcome.error[0])
                self.assertIn(files_of(outcome.table) -
                              files_of(python_outcome.table), (0, 1))

    def test_limit_short_of_the_chain_takes_no_longer_than_the_generic_path(
            self):
        # The fast path refuses a walk too deep for the limit and leaves it
        # to the generic path; the nested calls must not walk the rest of
        # the chain again at every level (minutes, not seconds, here).
        results = run_child('test_torture', 'outcomes',
                            [[('dir_line_count', self.top)]], limit=4000,
                            timeout=120)
        outcome = self.check_both(results[0])
        self.assertEqual(outcome.error[0], HOST.recursion_error)
        self.assertLess(files_of(outcome.table), self.reachable)


class WideDirectoryTest(TortureTestCase):

    # A tenth under memcheck, as the repeated calls elsewhere: the same
    # paths through the code, in a minute instead of ten.
    COUNT = 20000 if UNDER_MEMCHECK else 200000
    EXTENSIONS = ('.a', '.bb', '', '.c', '.A')

    def test_two_hundred_thousand_entries(self):
        # Hard links to five files (quicker to make than 200,000 files, and
        # each link is an entry of its own that must be counted).
        tree = self.tree()
        wide = tree.dir('wide')
        sources = [tree.file('wide/source%d.z' % k, 'x\n' * k)
                   for k in range(5)]
        expected = {'.z': [5, 10, 20]}
        for i in range(self.COUNT - 7):
            extension = self.EXTENSIONS[i % 5]
            lines = (i // 7) % 5
            os.link(sources[lines], os.path.join(wide, 'e%06d%s'
                                                 % (i, extension)))
            files, line_sum, size = expected.get(extension, [0, 0, 0])
            expected[extension] = [files + 1, line_sum + lines,
                                   size + 2 * lines]
        tree.file('wide/sub/inner.a', 'y\n')
        tree.fifo('wide/pipe')
        expected['.a'] = [expected['.a'][0] + 1, expected['.a'][1] + 1,
                          expected['.a'][2] + 2]
        self.assertEqual(len(os.listdir(wide)), self.COUNT)
        outcome = self.both(ZEMB.dir_line_count, wide)
        self.assertEqual(outcome.table, expected)
        self.assertEqual(outcome.result,
                         sum(entry[1] for entry in expected.values()))


class LinkCycleTest(TortureTestCase):

    def cycle_tree(self):
        tree = self.tree()
        tree.file('top/a.txt', 'x\n')
        tree.link('top/self', '.')
        tree.file('top/l1/b.txt', 'x\n' * 2)
        tree.link('top/l1/up', '..')
        tree.file('top/l1/l2/c.txt', 'x\n' * 3)
        tree.link('top/l1/l2/top', '../..')
        tree.link('top/l1/l2/mid', '..')
        tree.file('top/l1/l2/l3/d.txt', 'x\n' * 4)
        tree.link('top/l1/l2/l3/loop', '../../l2')
        tree.file('top/x/fx.txt', 'x\n' * 5)
        tree.link('top/x/to_y', '../y')
        tree.file('top/y/fy.txt', 'x\n' * 6)
        tree.link('top/y/to_x', '../x')
        tree.link('top/abs', tree.path('top/l1'))
        return tree

    def test_cycles_at_several_depths(self):
        tree = self.cycle_tree()
        # A link to a directory on the walk path counts 0; any other
        # directory link is walked. From top: a; l1 = b, c, d; x = fx and
        # fy through to_y; y = fy and fx through to_x; abs = l1 again.
        for function in (ZEMB.dir_line_count, ZEMB.item_line_count):
            outcome = self.both(function, tree.path('top'))
            self.assertEqual((outcome.result, outcome.table, outcome.output),
                             (41, {'.txt': [11, 41, 82]}, ''))
        # From inside the cycle: l2 through loop = c; top (a, l1 = b, x, y,
        # abs = b); mid = l1 (b, up = top: a, x, y); l3 = d.
        outcome = self.both(ZEMB.dir_line_count,
                            tree.path('top/l1/l2/l3/loop'))
        self.assertEqual((outcome.result, outcome.table),
                         (59, {'.txt': [15, 59, 118]}))

    @unittest.skipUnless(os.getuid() == 0, 'changing the root needs root')
    def test_link_to_the_root(self):
        # In a child whose root is a small tree, so that the walk through
        # the link to / stays inside it.
        tree = self.tree()
        tree.file('r.txt', 'x\n')
        tree.file('sub/s.txt', 'x\n' * 2)
        tree.link('sub/root', '/')
        tree.link('sub/deeper/again', '/')
        results = run_child('test_torture', 'outcomes',
                            [[('dir_line_count', '/sub'),
                              ('dir_line_count', '/'),
                              ('item_line_count', '/sub/root')]],
                            root=tree.root)
        expected = [(4, {'.txt': [3, 4, 8]}),   # s; r via root; r via again
                    (3, {'.txt': [2, 3, 6]}),   # r; s
                    (3, {'.txt': [2, 3, 6]})]   # / as through the link
        for result, want in zip(results, expected):
            outcome = self.check_both(result)
            self.assertEqual((outcome.result, outcome.table), want)


class LinkChainTest(TortureTestCase):

    def test_chains_of_links_and_broken_links(self):
        tree = self.tree()
        tree.file('chain/f.txt', 'x\n')
        # Linux follows at most 40 links in one lookup.
        previous = 'f.txt'
        for i in range(1, 42):
            name = 'c%02d.lnk' % i
            tree.link('chain/' + name, previous)
            previous = name
        tree.file('chain/real/g.txt', 'y\ny\n')
        tree.link('chain/dl1', 'real')
        tree.link('chain/dl2', 'dl1')
        broken = {'b1': 'nowhere', 'b2': 'b1', 'b3': 'b3', 'b4': 'b5',
                  'b5': 'b4', 'b6': 'f.txt/x'}
        for name, target in broken.items():
            tree.link('chain/' + name, target)

        outcome = self.both(ZEMB.dir_line_count, tree.path('chain'))
        self.assertEqual(outcome.result, 47)
        self.assertEqual(outcome.table, {'.txt': [4, 7, 14],
                                         '.lnk': [40, 40, 80]})
        outcome = self.both(ZEMB.item_line_count, tree.path('chain/c40.lnk'))
        self.assertEqual((outcome.result, outcome.table),
                         (1, {'.lnk': [1, 1, 2]}))
        for name in ['c41.lnk'] + sorted(broken):
            path = tree.path('chain', name)
            outcome = self.both(ZEMB.item_line_count, path)
            self.assertEqual((outcome.result, outcome.table), (0, {}), name)
            outcome = self.both(ZEMB.dir_line_count, path)
            self.assertEqual((outcome.result, outcome.output),
                             (None, '*** %s *** does not exist\n' % path),
                             name)


class SpecialFilesTest(TortureTestCase):

    def test_never_opened_never_hang(self):
        tree = self.tree()
        tree.file('special/real.txt', 'x\n')
        pipe = tree.fifo('special/pipe')
        tree.link('special/pipe_link', 'pipe')
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        sock = tree.path('special/sock')
        listening.bind(sock)
        listening.listen(1)
        tree.link('special/sock_link', 'sock')
        null = tree.link('special/null', '/dev/null')
        tree.link('special/zero', '/dev/zero')
        tree.link('special/zero_link', 'zero')
        names = ['pipe', 'pipe_link', 'sock', 'sock_link', 'null', 'zero',
                 'zero_link']
        calls = [('dir_line_count', tree.path('special'))]
        calls += [('item_line_count', tree.path('special', name))
                  for name in names]
        calls += [('dir_line_count', path) for path in (pipe, sock, null)]
        # Opening a pipe without a writer, or reading /dev/zero, never ends:
        # the child is killed then.
        results = run_child('test_torture', 'outcomes', [calls], timeout=120)
        whole = self.check_both(results[0])
        self.assertEqual((whole.result, whole.table, whole.output),
                         (1, {'.txt': [1, 1, 2]}, ''))
        for name, result in zip(names, results[1:]):
            outcome = self.check_both(result)
            self.assertEqual((outcome.result, outcome.table), (0, {}), name)
        for path, result in zip((pipe, sock, null), results[1 + len(names):]):
            outcome = self.check_both(result)
            self.assertEqual(outcome.error, os_error(errno.ENOTDIR, path))
            self.assertEqual(outcome.names, [DIR])


class SparseFileTest(TortureTestCase):

    def test_file_past_four_gib(self):
        tree = self.tree()
        path = tree.path('big.dat')
        size = (1 << 32) + 5
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.ftruncate(fd, size)
            # Line feeds around the 2 GiB and 4 GiB marks, then a last line
            # without one.
            for offset, data in ((0, b'\n'), ((1 << 31) - 1, b'\n'),
                                 ((1 << 32) - 1, b'\n'), (1 << 32, b'\n'),
                                 (size - 2, b'ab')):
                os.lseek(fd, offset, os.SEEK_SET)
                os.write(fd, data)
        finally:
            os.close(fd)
        if os.stat(path).st_blocks * 512 > 1 << 20:
            self.skipTest('the file system keeps no holes')
        outcome = self.both(ZEMB.item_line_count, path)
        self.assertEqual((outcome.result, outcome.table),
                         (5, {'.dat': [1, 5, size]}))


class OddNamesTest(TortureTestCase):

    # (name, content, key); names and keys as the host's os functions give
    # these bytes (on 3, through surrogateescape).
    NAMES = [(fs_name(name), content, fs_name(key)) for name, content, key in [
        ('new\nline.txt', 'a\n', '.txt'),
        ('ends.txt\n', 'a\nb\n', '.txt'),
        ('inner.t\nx', 'a\n', '.t\nx'),
        ('\n', 'a\n', ''),
        ('  both ends.py  ', 'a\n', '.py'),
        (' ', 'a\nb\nc', ''),
        ('\t.tab\t', 'a\n', '.tab'),
        (b'\xff\xfe.bin', 'a\n', '.bin'),
        (b'bad.\xff\xfe', 'a\n', b'.\xff\xfe'),
        (b'\xc3(.\xe2\x82', 'a\n', b'.\xe2\x82'),
        ('n' * 251 + '.255', 'a\n', '.255'),
    ]]

    def test_names_with_newlines_blanks_bad_utf8_and_255_bytes(self):
        tree = self.tree()
        expected = {}
        for name, content, key in self.NAMES:
            self.assertLessEqual(len(name), 255)
            tree.file('odd/' + name, content)
            lines = content.count('\n') + (not content.endswith('\n'))
            files, line_sum, size = expected.get(key, [0, 0, 0])
            expected[key] = [files + 1, line_sum + lines, size + len(content)]
            outcome = self.both(ZEMB.item_line_count, tree.path('odd', name))
            self.assertEqual((outcome.result, outcome.table),
                             (lines, {key: [1, lines, len(content)]}),
                             repr(name))
        tree.file('odd/' + 'D' * 255 + '/in.txt', 'z\n')
        expected['.txt'] = [expected['.txt'][0] + 1, expected['.txt'][1] + 1,
                            expected['.txt'][2] + 2]
        outcome = self.both(ZEMB.dir_line_count, tree.path('odd'))
        self.assertEqual(outcome.table, expected)
        self.assertEqual(outcome.result, sum(e[1] for e in expected.values()))

    def test_other_path_type_over_a_name_that_does_not_decode(self):
        # On 2.7 os.listdir of a unicode path gives such a name as bytes,
        # which os.path.join cannot add to the text: the host's decode
        # error. On 3 a bytes path lists bytes, and the name is counted.
        tree = self.tree()
        tree.file(fs_name(b'odd/\xff\xfe.bin'), 'a\n')
        fast, generic = [in_mode(mode, ZEMB.dir_line_count,
                                 HOST.other_path(tree.path('odd')))
                         for mode in ('solo', 'generic')]
        self.assertEqual(fast, generic)
        if HOST.other_path_undecodable_error:
            self.assertEqual(generic.error[0],
                             HOST.other_path_undecodable_error)
            self.assertEqual(generic.names, [DIR, STEP])
        else:
            self.assertEqual((generic.result, generic.table),
                             (1, {HOST.other_path('.bin'): [1, 1, 2]}))

    def test_path_max_boundary(self):
        tree = self.tree()
        # Directory names of 255 bytes; the top's name is padded so that
        # the deepest directory within PATH_MAX leaves room for a name of
        # 20 to 200 bytes.
        for pad in range(1, 257):
            top = tree.path('p' * pad)
            deepest = (PATH_MAX - 1 - len(top)) // 256
            room = PATH_MAX - 1 - (len(top) + 256 * deepest)
            if 20 <= room <= 200:
                break
        name = 'D' * 255
        make_chain(top, deepest + 1, name=name)
        fits = 'a' * (room - 1)      # a path of 4095 bytes
        too_long = 'b' * room        # 4096
        saved = os.open('.', os.O_RDONLY)
        try:
            os.chdir(top)
            for _ in range(deepest):
                os.chdir(name)
            for file_name in (fits, too_long):
                with open(file_name, 'wb') as f:
                    f.write(b'a\n')
        finally:
            os.fchdir(saved)
            os.close(saved)
        bottom = top + ('/' + name) * deepest
        self.assertEqual(len(bottom + '/' + fits), PATH_MAX - 1)

        n = deepest + 1  # the files of levels 0 to deepest
        for function in (ZEMB.dir_line_count, ZEMB.item_line_count):
            outcome = self.both(function, top)
            self.assertEqual((outcome.result, outcome.table, outcome.output),
                             (n + 1, {'.txt': [n, n, 2 * n], '': [1, 1, 2]},
                              ''))
        for file_name, lines in ((fits, 1), (too_long, 0)):
            outcome = self.both(ZEMB.item_line_count,
                                bottom + '/' + file_name)
            self.assertEqual(outcome.result, lines)
        below = bottom + '/' + name
        outcome = self.both(ZEMB.dir_line_count, below)
        self.assertEqual((outcome.result, outcome.output),
                         (None, '*** %s *** does not exist\n' % below))


class PermissionTest(TortureTestCase):

    def unprivileged(self, calls):
        """outcomes(calls) without root's privileges (in a child that drops
        them when running as root)."""
        uid = NOBODY if os.getuid() == 0 else None
        try:
            return run_child('test_torture', 'outcomes', [calls], uid=uid)
        except CannotDropPrivileges as failure:
            sys.stderr.write('skipped: %s\n' % failure)
            self.skipTest(str(failure))

    def test_files_and_directories_that_forbid_reading_or_searching(self):
        tree = self.tree()
        p = lambda *parts: tree.path('perm', *parts)
        tree.file('perm/ok.txt', 'x\n')
        for name, mode in (('secret.txt', 0o000), ('writeonly.txt', 0o200)):
            tree.file('perm/' + name, 'x\n')
            os.chmod(p(name), mode)
        tree.link('perm/to_secret', 'secret.txt')
        for name, mode in (('closed', 0o000), ('searchonly', 0o111),
                           ('readonly', 0o444)):
            tree.file('perm/%s/f.txt' % name, 'x\n')
            os.chmod(p(name), mode)
        def denied(by_open, path):
            return os_error(errno.EACCES, path, by_open=by_open)
        cases = [
            # (function, path, result, table, error, traceback entries)
            ('dir_line_count', p('readonly'), 0, {}, None, None),
            ('item_line_count', p('readonly', 'f.txt'), 0, {}, None, None),
            ('item_line_count', p('searchonly', 'f.txt'), 1,
             {'.txt': [1, 1, 2]}, None, None),
            ('dir_line_count', p('searchonly'), None, {},
             denied(False, p('searchonly')), [DIR]),
            ('dir_line_count', p('closed'), None, {},
             denied(False, p('closed')), [DIR]),
            ('item_line_count', p('closed'), None, {},
             denied(False, p('closed')), [ITEM, DIR]),
            ('item_line_count', p('secret.txt'), None, {},
             denied(True, p('secret.txt')), [ITEM]),
            ('item_line_count', p('writeonly.txt'), None, {},
             denied(True, p('writeonly.txt')), [ITEM]),
            ('item_line_count', p('to_secret'), None, {},
             denied(True, p('to_secret')), [ITEM]),
        ]
        results = self.unprivileged([(function, path) for function, path,
                                     _, _, _, _ in cases]
                                    + [('dir_line_count', p())])
        for case, result in zip(cases, results):
            outcome = self.check_both(result)
            self.assertEqual((outcome.result, outcome.table, outcome.error,
                              outcome.names), case[2:], case[:2])
        # The whole directory fails at whichever forbidden entry it lists
        # first.
        whole = self.check_both(results[-1])
        self.assertEqual(whole.error[2], errno.EACCES)
        self.assertEqual(whole.names[:3], [DIR, STEP, ITEM])


class ChangingFileTest(TortureTestCase):

    CHUNK = b'x\n' * (1 << 19)  # 1 MiB

    def count_while(self, path, mib, change):
        """Each path's outcome of item_line_count(path) on a file of |mib|
        MiB of LF-ended lines of one byte, while a writer process applies
        |change| (Python code, with fd open on the file and chunk the
        file's first MiB) to it."""
        results = {}
        for mode in MODES:
            with open(path, 'wb') as f:
                for _ in range(mib):
                    f.write(self.CHUNK)
            writer = subprocess.Popen(
                [sys.executable, '-c',
                 'import os, sys\n'
                 'fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)\n'
                 'chunk = b"x\\n" * (1 << 19)\n'
                 'sys.stdout.write("ready\\n"); sys.stdout.flush()\n'
                 + change, path], stdout=subprocess.PIPE)
            self.assertEqual(writer.stdout.readline(), b'ready\n')
            results[mode] = in_mode(mode, ZEMB.item_line_count, path)
            writer.communicate()
            self.assertEqual(writer.returncode, 0)
        return results

    def test_growing_file(self):
        path = self.tree().path('growing.log')
        start = 64  # MiB, and 64 more appended while it is counted
        for mode, outcome in self.count_while(
                path, start,
                'for _ in range(64): os.write(fd, chunk)\n').items():
            self.assertIsNone(outcome.error, mode)
            lines = outcome.result
            files, recorded_lines, size = outcome.table['.log']
            self.assertEqual((files, recorded_lines), (1, lines))
            self.assertTrue(start << 19 <= lines <= 2 * start << 19, mode)
            # The size is taken after the last read.
            self.assertTrue(2 * lines - 1 <= size <= 2 * start << 20, mode)

    def test_shrinking_file(self):
        path = self.tree().path('shrinking.log')
        start = 128  # MiB, cut down to nothing while it is counted
        for mode, outcome in self.count_while(
                path, start, 'for mib in range(%d, -1, -1):\n'
                '    os.ftruncate(fd, mib << 20)\n' % start).items():
            self.assertIsNone(outcome.error, mode)
            lines = outcome.result
            files, recorded_lines, size = outcome.table['.log']
            self.assertEqual((files, recorded_lines), (1, lines))
            self.assertTrue(0 <= lines <= start << 19, mode)
            self.assertTrue(0 <= size <= 2 * lines, mode)


class TortureDialogueTest(TortureTestCase):
    """init over several torture trees at once, on every path and through
    the native program: the same transcript."""

    def test_same_transcript_everywhere(self):
        tree = self.tree()
        tree.file('cycles/a.txt', 'x\n')
        tree.link('cycles/self', '.')
        tree.file('cycles/l1/b.c', 'x\n' * 2)
        tree.link('cycles/l1/up', '..')
        tree.link('cycles/l1/side', tree.path('links'))
        tree.file('links/f.txt', 'x\n')
        tree.link('links/to_f.py', 'f.txt')
        tree.link('links/to_to_f.py', 'to_f.py')
        tree.link('links/broken', 'nowhere')
        tree.link('links/loop', 'loop')
        tree.dir('special')
        tree.fifo('special/pipe')
        tree.link('special/zero', '/dev/zero')
        tree.link('special/null.txt', '/dev/null')
        tree.file('special/ok.txt', 'x\n')
        for name, content, _ in OddNamesTest.NAMES:
            tree.file('odd/' + name, content)
        answer = ','.join(tree.path(name) for name in
                          ('cycles', 'links', 'special', 'odd', 'gone'))
        solo, parallel, generic = [init_outcome(mode, answer)
                                   for mode in MODES]
        self.assertEqual(solo, generic)
        self.assertEqual(parallel, generic)
        output, error, _ = generic
        self.assertIsNone(error)
        self.assertEqual(output.count('Time consumed <t> seconds'), 4)
        self.assertIn('Given path  %s does not exist' % tree.path('gone'),
                      output)
        if NATIVE:
            status, out, err = run_with_timeout([NATIVE], answer + '\n\n',
                                                timeout=120)
            self.assertEqual((status, mask_time(to_text(out))), (0, output),
                             err)


if __name__ == '__main__':
    unittest.main()
