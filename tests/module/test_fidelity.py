"""The module against reference_module, the same functions as plain Python
run by the same interpreter: on generated trees through each of the
module's paths, with paths of either type, and on convert_bytes arguments,
odd path arguments and whole dialogues. Both must give the same results,
the same tables (keys, types, values), the same output and the same
exceptions."""

import os
import random
import sys
import traceback
import unittest

import reference_module
import ZEMB
from zemb_testing import (HERE, HOST, NOBODY, ModuleTestCase, binary_stdin,
                          binary_stdout, describe_error, fs_name, in_child,
                          path_mode, pickle, python_env, run_program,
                          text_stream, to_bytes)

MODES = ('solo', 'parallel', 'handed over', 'generic')
SEEDS = range(12)

# File names the generator picks from: extensions of every kind of the key
# rule, blanks around them, leading dots, names that are not UTF-8.
NAMES = ['a.txt', 'B.TXT', 'main.py', 'Makefile', 'x.', 'b..', '.b.c',
         '..b.c', '.bashrc', '..foo', 'notes.txt ', 'odd. txt', 'arch.tar.gz',
         'dir.d', 'tab\t.h', 'new\nline.c', fs_name(b'\xff\xfe.bin'),
         fs_name(b'bad.\xff'), fs_name(b'caf\xc3\xa9.md')]
CONTENTS = ['', 'a\n', 'a\nb', '\n\n', 'a\r\nb\r\n', 'a\rb\rc', '\0\n\xff\0',
            'no final newline', 'x\n' * 40]


def generate_tree(root, seed, unreadable=False):
    """A random small tree below |root|, the same for the same seed: nested
    directories, files with and without extensions, empty files and files
    without a final newline, links to files and directories, dangling
    links and (with |unreadable|) files no one may read. Links to
    directories only point at directories that hold no such links, so no
    link leads back up a walk path."""
    rng = random.Random(seed)
    plain_dirs = [root]
    top = os.path.join(root, 'top')
    os.mkdir(top)
    # A shared subtree without directory links: what they point at.
    shared = os.path.join(root, 'shared')
    os.mkdir(shared)
    plain_dirs.append(shared)
    for depth in range(rng.randint(0, 3)):
        parent = rng.choice(plain_dirs[1:])
        below = os.path.join(parent, 's%d%s' % (depth, rng.choice(['', '.d'])))
        if not os.path.exists(below):
            os.mkdir(below)
            plain_dirs.append(below)
    dirs = [top]
    for number in range(rng.randint(1, 5)):
        parent = rng.choice(dirs)
        below = os.path.join(parent, 'd%d%s' % (number,
                                                rng.choice(['', '.x'])))
        os.mkdir(below)
        dirs.append(below)
    files = []
    for number in range(rng.randint(4, 14)):
        parent = rng.choice(dirs + plain_dirs[1:])
        path = os.path.join(parent, '%d%s' % (number, rng.choice(NAMES)))
        content = rng.choice(CONTENTS)
        with open(path, 'wb') as f:
            f.write(to_bytes(content))
        files.append(path)
    for number in range(rng.randint(0, 4)):
        parent = rng.choice(dirs)
        link = os.path.join(parent, 'link%d%s' % (number,
                                                  rng.choice(['', '.lnk'])))
        target = rng.choice(files + plain_dirs[1:] + [
            os.path.join(root, 'nowhere')])
        if rng.random() < 0.5:
            target = os.path.relpath(target, parent)
        os.symlink(target, link)
    if unreadable:
        for path in rng.sample(files, min(2, len(files))):
            os.chmod(path, 0)
    return top


def comparable(outcome):
    """What must agree, with the type of every key and number: result,
    exception, table and output (traceback entries are the module's own
    and have no counterpart in Python code)."""
    table = outcome['table']
    if table is not None:
        table = sorted((type(key).__name__, key,
                        [(type(n).__name__, n) for n in entry]
                        if isinstance(entry, list) else entry)
                       for key, entry in table.items())
    return (type(outcome['result']).__name__, outcome['result'],
            outcome['error'], table, outcome['output'])


def run_in(module, function_name, *args, **options):
    """module.function_name(*args) from an empty table, capturing stdout;
    with limit=N, the call runs under that recursion limit."""
    module.fileExtensionCount.clear()
    saved = sys.stdout
    sys.stdout = text_stream()
    outcome = {'result': None, 'error': None}
    saved_limit = sys.getrecursionlimit()
    try:
        try:
            sys.setrecursionlimit(options.get('limit', saved_limit))
            function = getattr(module, function_name)
            try:
                # Called as host code calls it, not through *args, which
                # 2.7 charges once more for a function in its language
                # (call and frame) than for the module's (call only).
                if len(args) == 1:
                    outcome['result'] = function(args[0])
                else:
                    outcome['result'] = function(*args)
            finally:
                sys.setrecursionlimit(saved_limit)
        except Exception as error:
            outcome['error'] = describe_error(error)
    finally:
        outcome['output'] = sys.stdout.getvalue()
        sys.stdout = saved
    outcome['table'] = dict(module.fileExtensionCount)
    module.fileExtensionCount.clear()
    return comparable(outcome)


def differences(calls, modes=MODES):
    """Each (function name, argument) of |calls| through the reference and
    through the module in each of |modes|: the cases that differ."""
    found = []
    for function_name, argument in calls:
        expected = run_in(reference_module, function_name, argument)
        for mode in modes:
            with path_mode(mode):
                got = run_in(ZEMB, function_name, argument)
            if got != expected:
                found.append((function_name, argument, mode, got, expected))
    return found


def tree_calls(top):
    """The calls compared on a generated tree: the whole tree from a path
    of either type, with and without a trailing slash, and each entry of
    the top on its own."""
    calls = []
    for start in (top, HOST.other_path(top)):
        slash = b'/' if isinstance(start, bytes) else '/'
        calls += [('dir_line_count', start), ('item_line_count', start),
                  ('dir_line_count', start + slash)]
    for name in sorted(os.listdir(top)):
        calls.append(('item_line_count', os.path.join(top, name)))
    return calls


def compare_unreadable_trees(roots):
    """differences() over the trees at |roots|, as run without root's
    privileges (the caller makes sure of that)."""
    found = []
    for root in roots:
        found += differences(tree_calls(os.path.join(root, 'top')))
    return found


def nobody_child():
    """compare_unreadable_trees as nobody, in a child forked before this
    fresh interpreter's first walk, so that the walk's worker threads start
    in the unprivileged child."""
    roots = pickle.load(binary_stdin())
    found = in_child(lambda: compare_unreadable_trees(roots), uid=NOBODY)
    binary_stdout().write(pickle.dumps(found, 2))


class GeneratedTreeTest(ModuleTestCase):

    maxDiff = None

    def test_generated_trees_on_every_path(self):
        for seed in SEEDS:
            tree = self.tree()
            top = generate_tree(tree.root, seed)
            self.assertEqual(differences(tree_calls(top)), [], seed)

    def test_generated_trees_with_unreadable_files(self):
        roots = []
        for seed in SEEDS:
            tree = self.tree()
            generate_tree(tree.root, seed, unreadable=True)
            roots.append(tree.root)
        if os.getuid() != 0:
            found = compare_unreadable_trees(roots)
        else:
            status, out, err = run_program(
                [sys.executable, '-c',
                 'import test_fidelity; test_fidelity.nobody_child()'],
                pickle.dumps(roots, 2), env=python_env(), cwd=HERE, raw=True)
            self.assertEqual(status, 0, err)
            found = pickle.loads(out)
        self.assertEqual(found, [])

    def test_a_rebound_item_line_count_is_called_alike(self):
        # What the module calls for each entry, and when the sum fails on
        # an entry that gives no number: on 2.7 map has made every call
        # before sum begins; on 3 map is lazy, and sum stops at that entry.
        # (None is left out: the module counts it 0, the mended case of a
        # sub-directory that vanished between its two tests.)
        tree = self.tree()
        top = generate_tree(tree.root, 3)
        for answer in ('text', 2.5, [1]):
            seen = {}
            for module, modes in ((reference_module, (None,)),
                                  (ZEMB, MODES)):
                for mode in modes:
                    calls = []
                    original = module.item_line_count

                    def spy(path, calls=calls, original=original):
                        calls.append(path)
                        if len(calls) == 2:
                            return answer
                        return original(path)
                    module.item_line_count = spy
                    try:
                        if mode is None:
                            outcome = run_in(module, 'dir_line_count', top)
                        else:
                            with path_mode(mode):
                                outcome = run_in(module, 'dir_line_count',
                                                 top)
                    finally:
                        module.item_line_count = original
                    seen[module.__name__, mode] = (outcome, calls)
            expected = seen['reference_module', None]
            for mode in MODES:
                self.assertEqual(seen['ZEMB', mode], expected,
                                 (answer, mode))


class KeysThatMeetTest(ModuleTestCase):
    """Extensions the core tells apart that are one key after the host's
    strip: on 3, str.strip also takes off \x1c to \x1f, \x85, \xa0 and
    the Unicode blanks, so '.txt' and '.txt\x1c' are both '.txt' on a str
    walk, and every such file must reach the one entry. Bytes walks (and
    2.7) keep them apart, as bytes.strip does."""

    maxDiff = None

    # Each case: the file names (UTF-8), each written in every directory
    # of the case, with |copies| files of each.
    CASES = [
        ([b'a.txt', b'b.txt\x1c'], ('',), 1),
        ([b'a.txt\xc2\x85', b'b.txt\xc2\xa0', b'c.txt\xe2\x80\x83',
          b'd.txt\xe3\x80\x80', b'e.txt\x1f'], ('',), 1),
        ([b'a.\xe3\x80\x80', b'b.', b'c.\x1d', b'd.txt'], ('', 'sub'), 2),
        # Runs longer than a batch of early stores, across directories,
        # with keys that meet and keys that do not.
        ([b'f.md', b'f.md\x1e', b'f.c', b'f.md\xc2\xa0', b'f.c\x1c'],
         ('', 'one', 'one/two', 'three'), 4),
    ]

    def test_files_whose_keys_meet_reach_one_entry_on_every_path(self):
        for names, dirs, copies in self.CASES:
            tree = self.tree()
            for directory in dirs:
                for copy in range(copies):
                    for name in names:
                        tree.file(os.path.join(
                            'top', directory,
                            '%d%s' % (copy, fs_name(name))), 'x\n' * copy)
            top = tree.path('top')
            self.assertEqual(differences(tree_calls(top)), [], names)


def run_under(limit, module, function_name, argument):
    """run_in under the recursion limit |limit|; None when the limit cannot
    be set this deep in the stack."""
    saved = sys.getrecursionlimit()
    try:
        sys.setrecursionlimit(limit)
    except Exception:
        return None
    sys.setrecursionlimit(saved)
    return run_in(module, function_name, argument, limit=limit)


class RecursionLimitTest(ModuleTestCase):
    """Under a lowered limit, a chain of directories first counts at the
    limit the same functions in plain Python first count at, and one below
    it fails there as they do (the same error, the same files tallied)."""

    maxDiff = None

    # (levels, files at each level); a file at the bottom too.
    TREES = [(25, 0), (6, 2), (0, 0)]

    def chain(self, levels, files):
        tree = self.tree()
        path = 'top'
        for level in range(levels):
            path = os.path.join(path, 'd%d' % level)
            for i in range(files):
                tree.file(os.path.join(path, 'f%d.txt' % i), 'x\n' * level)
        tree.file(os.path.join(path, 'leaf.c'), 'y\n')
        return tree.path('top')

    def test_the_first_limit_a_chain_counts_under_is_the_hosts(self):
        base = len(traceback.extract_stack())
        for levels, files in self.TREES:
            top = self.chain(levels, files)
            for function_name in ('dir_line_count', 'item_line_count'):
                first = None
                for limit in range(base, base + 4 * levels + 40):
                    expected = run_under(limit, reference_module,
                                         function_name, top)
                    if expected is not None and expected[2] is None:
                        first = limit
                        break
                self.assertIsNotNone(first, (levels, function_name))
                for limit in (first - 1, first):
                    expected = run_under(limit, reference_module,
                                         function_name, top)
                    for mode in MODES:
                        with path_mode(mode):
                            got = run_under(limit, ZEMB, function_name, top)
                        self.assertEqual(got, expected, (got, expected,
                            levels, files, function_name, mode,
                            limit - first))


class SizeTextTest(unittest.TestCase):

    def test_convert_bytes_on_every_kind_of_number(self):
        class Ordered(object):
            """Compares as its value; divides only in place, by the rule
            of the version whose method it has."""

            def __init__(self, value):
                self.value = value

            def __lt__(self, other):
                return self.value < other

            def __float__(self):
                return float(self.value)

            def __repr__(self):
                return 'Ordered(%r)' % self.value

        class ClassicDivision(Ordered):
            def __idiv__(self, other):
                return ClassicDivision(self.value / other)

        class TrueDivision(Ordered):
            def __itruediv__(self, other):
                return TrueDivision(self.value / other)

        class BinaryDivision(Ordered):
            def __div__(self, other):
                return BinaryDivision(self.value / other)
            __truediv__ = __div__

        class IntSubclass(int):
            pass

        values = [0, 1, 1023, 1024, 1280, 1536, 1792, 1048575, 1048576,
                  10 ** 9, 10 ** 12, 1099511627776, 1125899906842623,
                  1125899906842624, -5, -2048, 0.25, 1023.94, 1023.96,
                  float('inf'), float('-inf'), float('nan'), True, 2 ** 70,
                  10 ** 400, -(10 ** 400), IntSubclass(5000),
                  ClassicDivision(3 << 20), TrueDivision(3 << 20),
                  BinaryDivision(5 << 30), Ordered(12), '12', None, [],
                  object()]
        found = []
        for value in values:
            expected = run_in(reference_module, 'convert_bytes', value)
            got = run_in(ZEMB, 'convert_bytes', value)
            if got[:3] != expected[:3]:
                found.append((value, got[:3], expected[:3]))
        self.assertEqual(found, [])
        # Only the in-place division of this version is called.
        for kind in (ClassicDivision, TrueDivision):
            outcome = run_in(ZEMB, 'convert_bytes', kind(3 << 20))
            if HOST.in_place_division in vars(kind):
                self.assertEqual(outcome[:3], ('str', '3.0 MB', None))
            else:
                self.assertEqual(outcome[2][0], 'TypeError')


class PathArgumentTest(ModuleTestCase):

    def test_odd_path_arguments(self):
        tree = self.tree()
        tree.file('f.txt', 'a\n')
        root = tree.root
        arguments = ['', 'a\0b', root + '\0', root + '/f.txt/x',
                     root + '/missing', root + '/f.txt', root,
                     HOST.other_path(root), HOST.other_path(''), None, 2.5, [],
                     'x' * 5000]
        calls = [(function_name, argument) for argument in arguments
                 for function_name in ('dir_line_count', 'item_line_count')]
        self.assertEqual(differences(calls), [])


class FakeClock(object):
    """A stand-in for the time module whose time() gives the next of the
    values it was made with."""

    def __init__(self, *readings):
        self.readings = list(readings)

    def time(self):
        return self.readings.pop(0)


def dialogue(module, answer, clock):
    """module.init() with |answer| typed and |clock| as its time module:
    (output, exception)."""
    saved = sys.stdin, sys.stdout, module.time
    sys.stdin = text_stream(answer + '\n\n')
    sys.stdout = text_stream()
    module.time = clock
    failure = None
    try:
        try:
            module.init()
        except Exception as error:
            failure = describe_error(error)
    finally:
        output = sys.stdout.getvalue()
        sys.stdin, sys.stdout, module.time = saved
    module.fileExtensionCount.clear()
    return output, failure


class DialogueTest(ModuleTestCase):

    # Elapsed times the time line rounds and writes: halves, whole values,
    # long and negative ones (the repr and round of the host decide).
    ELAPSED = [0.125, 0.375, 1.234, 2.0, 0.001, 2.675, 1e12 + 0.5, -0.125,
               123456789.015]

    def test_time_lines_are_the_hosts_round_and_float_text(self):
        tree = self.tree()
        tree.dir('empty')
        path = tree.path('empty')
        readings = []
        for elapsed in self.ELAPSED:
            readings += [1000.0, 1000.0 + elapsed]
        outputs = [dialogue(module, ','.join([path] * len(self.ELAPSED)),
                            FakeClock(*readings))
                   for module in (reference_module, ZEMB)]
        self.assertEqual(outputs[1], outputs[0])
        lines = [line for line in outputs[0][0].split('\n')
                 if line.startswith('Time consumed')]
        self.assertEqual(lines, [
            'Time consumed %s seconds'
            % HOST.float_text(round((1000.0 + elapsed) - 1000.0, 2))
            for elapsed in self.ELAPSED])

    def test_dialogues_over_generated_trees(self):
        for seed in SEEDS[:4]:
            tree = self.tree()
            top = generate_tree(tree.root, seed)
            answer = ','.join([top, top + '/', tree.path('gone'), '',
                               os.path.join(top, 'd0'), ' ' + top, top])
            for mode in MODES:
                with path_mode(mode):
                    got = dialogue(ZEMB, answer, FakeClock(*[0.0] * 20))
                expected = dialogue(reference_module, answer,
                                    FakeClock(*[0.0] * 20))
                self.assertEqual(got, expected, (seed, mode))

    def test_reports_of_unusual_tables(self):
        # Entries host code put into the table: big numbers, floats, sizes
        # of a petabyte and more (no size text), entries too short.
        tables = [
            {'.big': [1, 10 ** 20, 2 ** 70], '.f': [2, 1.5, 2048, 'extra'],
             '': [1, 0, 0]},
            {'.a': [1, 2, 3], '.b': [1, 2]},
            {'.k%04d' % i: [1, 1, 1] for i in range(1000)},
            {'.a': [1, 1, 1 << 50]},
            {'x' * 40: [10 ** 15, 1, 1023]},
        ]
        tree = self.tree()
        tree.dir('empty')
        for table in tables:
            outputs = []
            for module in (reference_module, ZEMB):
                module.fileExtensionCount.update(table)
                outputs.append(dialogue(module, tree.path('empty'),
                                        FakeClock(0.0, 0.0)))
            self.assertEqual(outputs[1], outputs[0], sorted(table)[:3])


if __name__ == '__main__':
    unittest.main()
