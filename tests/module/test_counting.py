"""Item and directory counting, through the fast path and the generic path.

Every case runs through both and requires the same result, table, output,
exception and traceback entries; the expected values are spelt out too."""

import os
import sys
import traceback
import unittest

import ZEMB
from zemb_testing import (HOST, PY_MAJOR, ModuleTestCase, VANISHING_SHIM,
                          call_captured, fast_walks, os_error, path_mode,
                          run_python, walks_in, wrapped_os)

DIR = 'ZEMB.dir_line_count'
STEP = 'ZEMB.dir_line_count.lambda'
ITEM = 'ZEMB.item_line_count'


class LineAndKeyRulesTest(ModuleTestCase):

    # (file name, content, expected key, expected lines)
    FILES = [
        ('empty', '', '', 0),
        ('a_lf_b.txt', 'a\nb', '.txt', 2),
        ('a_lf.txt', 'a\n', '.txt', 1),
        ('two_lf.TXT', '\n\n', '.TXT', 2),
        ('crlf.c', 'a\r\nb\r\n', '.c', 2),
        ('crlf_fragment.c', 'a\r\nb', '.c', 2),
        ('lone_cr.cpp', 'a\rb\rc', '.cpp', 1),
        ('binary.bin', '\0\n\xff\0', '.bin', 2),
        ('x.', 'z', '.', 1),
        ('b..', 'z\n', '.', 1),
        ('.b.c', 'z\n', '.c', 1),
        ('..b.c', 'z\n', '.c', 1),
        ('.bashrc', 'z\n', '', 1),
        ('..foo', 'z\n', '', 1),
        ('notes.txt ', 'z\n', '.txt', 1),
        ('odd. txt', 'z\n', '. txt', 1),
    ]

    def test_each_file_is_counted_and_keyed(self):
        for name, content, key, lines in self.FILES:
            tree = self.tree()
            path = tree.file(name, content)
            outcome = self.both(ZEMB.item_line_count, path)
            self.assertEqual(outcome.result, lines, name)
            self.assertEqual(outcome.table, {key: [1, lines, len(content)]},
                             name)

    def test_a_tree_sums_and_tallies_every_file(self):
        tree = self.tree()
        expected = {}
        total = 0
        for name, content, key, lines in self.FILES:
            tree.file(os.path.join('d', name), content)
            files, line_sum, size = expected.get(key, [0, 0, 0])
            expected[key] = [files + 1, line_sum + lines, size + len(content)]
            total += lines
        tree.file('dir.d/file', 'q\n')
        expected[''] = [expected[''][0] + 1, expected[''][1] + 1,
                        expected[''][2] + 2]
        outcome = self.both(ZEMB.dir_line_count, tree.root)
        self.assertEqual(outcome.result, total + 1)
        self.assertEqual(outcome.table, expected)
        self.assertEqual(outcome.output, '')


class ObjectKindsTest(ModuleTestCase):

    def test_links_pipes_sockets_and_missing_paths(self):
        tree = self.tree()
        tree.file('real/data.txt', 'a\nb\nc\n')
        tree.link('top/alias.py', tree.path('real/data.txt'))
        tree.link('top/dirlink', tree.path('real'))
        tree.link('top/broken', tree.path('nowhere'))
        tree.fifo('top/pipe')
        tree.socket('top/sock')
        tree.dir('top/empty')
        outcome = self.both(ZEMB.dir_line_count, tree.path('top'))
        # The link to a file counts its target under the link's own key.
        self.assertEqual(outcome.result, 6)
        self.assertEqual(outcome.table, {'.py': [1, 3, 6], '.txt': [1, 3, 6]})
        for name in ('broken', 'pipe', 'sock', 'empty'):
            outcome = self.both(ZEMB.item_line_count, tree.path('top', name))
            self.assertEqual((outcome.result, outcome.table), (0, {}), name)
        outcome = self.both(ZEMB.item_line_count, tree.path('top', 'missing'))
        self.assertEqual((outcome.result, outcome.table), (0, {}))

    def test_item_line_count_of_a_directory_is_its_count(self):
        tree = self.tree()
        tree.file('d.x/sub/f.txt', '1\n2\n')
        outcome = self.both(ZEMB.item_line_count, tree.path('d.x'))
        self.assertEqual(outcome.result, 2)
        self.assertEqual(outcome.table, {'.txt': [1, 2, 4]})

    def test_missing_directory_prints_its_line_and_gives_none(self):
        tree = self.tree()
        tree.link('dangling', tree.path('gone'))
        for path in (tree.path('gone'), tree.path('dangling'), ''):
            outcome = self.both(ZEMB.dir_line_count, path)
            self.assertIsNone(outcome.result)
            self.assertEqual(outcome.output,
                             '*** %s *** does not exist\n' % path)
        self.assertEqual(self.both(ZEMB.dir_line_count, '').output,
                         '***  *** does not exist\n')

    def test_empty_directory_and_one_of_only_nothing(self):
        tree = self.tree()
        tree.dir('empty')
        tree.dir('nothing/sub')
        tree.fifo('nothing/pipe')
        for name in ('empty', 'nothing'):
            outcome = self.both(ZEMB.dir_line_count, tree.path(name))
            self.assertEqual((outcome.result, outcome.table, outcome.output),
                             (0, {}, ''))

    def test_regular_file_as_directory_fails_with_not_a_directory(self):
        tree = self.tree()
        path = tree.file('plain.txt', 'x\n')
        outcome = self.both(ZEMB.dir_line_count, path)
        self.assertEqual(outcome.error, os_error(20, path))
        self.assertEqual(outcome.names, [DIR])
        self.assertEqual(outcome.output, '')

    def test_not_a_string(self):
        for value in HOST.not_paths:
            outcome = call_captured(ZEMB.dir_line_count, value)
            self.assertEqual(outcome.error[0], 'TypeError')
            self.assertEqual(outcome.names[-1], DIR)

    def test_other_path_type_counts_like_str_with_keys_of_its_type(self):
        # unicode on 2.7, bytes on 3.
        tree = self.tree()
        tree.file('sub/f.txt', 'a\n')
        outcome = call_captured(ZEMB.dir_line_count,
                                HOST.other_path(tree.root))
        self.assertEqual(outcome.result, 1)
        self.assertEqual(outcome.table, {HOST.other_path('.txt'): [1, 1, 2]})
        self.assertEqual([type(key) for key in outcome.table],
                         [HOST.other_path_type])


class JoinedPathsTest(ModuleTestCase):

    def joined_paths(self, top):
        seen = []
        original = ZEMB.item_line_count

        def spy(path):
            seen.append(path)
            return original(path)
        ZEMB.item_line_count = spy
        try:
            ZEMB.dir_line_count(top)
        finally:
            ZEMB.item_line_count = original
        return seen

    def test_trailing_slashes_are_kept_as_given(self):
        tree = self.tree()
        tree.file('f.txt', 'a\n')
        self.assertEqual(self.joined_paths(tree.root), [tree.root + '/f.txt'])
        self.assertEqual(self.joined_paths(tree.root + '/'),
                         [tree.root + '/f.txt'])
        self.assertEqual(self.joined_paths(tree.root + '//'),
                         [tree.root + '//f.txt'])

    def test_trailing_slashes_through_both_paths(self):
        tree = self.tree()
        tree.file('a/f.txt', 'a\n')
        for top in (tree.root + '/', tree.root + '//'):
            outcome = self.both(ZEMB.dir_line_count, top)
            self.assertEqual((outcome.result, outcome.table),
                             (1, {'.txt': [1, 1, 2]}))


class LinkCycleTest(ModuleTestCase):

    def test_link_back_up_the_walk_path_counts_zero(self):
        tree = self.tree()
        tree.file('top/a.txt', 'x\n')
        tree.file('top/sub/b.txt', 'y\ny\n')
        tree.link('top/sub/up', tree.path('top'))
        tree.link('top/self', '.')
        for function in (ZEMB.dir_line_count, ZEMB.item_line_count):
            outcome = self.both(function, tree.path('top'))
            self.assertEqual(outcome.result, 3)
            self.assertEqual(outcome.table, {'.txt': [2, 3, 6]})

    def test_two_links_to_one_directory_are_both_counted(self):
        tree = self.tree()
        tree.file('shared/f.txt', 'a\nb\n')
        tree.link('top/one', tree.path('shared'))
        tree.link('top/two', tree.path('shared'))
        outcome = self.both(ZEMB.dir_line_count, tree.path('top'))
        self.assertEqual(outcome.result, 4)
        self.assertEqual(outcome.table, {'.txt': [2, 4, 8]})

    def test_walk_path_spans_a_generic_walk_and_a_nested_fast_one(self):
        # The generic walk at the top switches os back to the real module
        # below it: the nested calls run fast, yet still see the link back
        # to the top.
        tree = self.tree()
        tree.file('top/sub/b.txt', 'y\n')
        tree.link('top/sub/deeper/up', tree.path('top'))
        original = ZEMB.item_line_count

        def restore_then_count(path):
            ZEMB.os = os
            ZEMB.item_line_count = original
            return original(path)
        for mode in ('solo', 'parallel'):
            ZEMB.fileExtensionCount.clear()
            ZEMB.os = wrapped_os()
            ZEMB.item_line_count = restore_then_count
            before = fast_walks()
            with walks_in(mode):
                outcome = call_captured(ZEMB.dir_line_count, tree.path('top'))
            self.assertGreater(fast_walks(), before)
            self.assertEqual((outcome.result, outcome.table),
                             (1, {'.txt': [1, 1, 2]}))


@unittest.skipIf(PY_MAJOR == 2, 'only 3.x warns of files left open')
class FilesClosedTest(ModuleTestCase):
    """A file object released without close() makes 3.x issue a
    ResourceWarning; the generic path closes each file it counted, after a
    failed read too, so no path warns."""

    def test_no_path_warns_of_a_file_left_open(self):
        import gc
        import warnings
        tree = self.tree()
        tree.file('a.txt', 'x\n')
        tree.file('d/b.c', 'y')
        for mode in ('solo', 'parallel', 'generic'):
            ZEMB.fileExtensionCount.clear()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter('always')
                with path_mode(mode):
                    result = ZEMB.dir_line_count(tree.root)
                gc.collect()
            self.assertEqual(result, 2, mode)
            self.assertEqual([str(w.message) for w in caught], [], mode)


class VanishedDirectoryTest(ModuleTestCase):

    def test_generic_path_prints_the_line_and_counts_zero(self):
        tree = self.tree()
        tree.file('top/a.txt', 'a\n')
        tree.file('top/vanishing/b.txt', 'b\n')
        tree.file('top/z/c.txt', 'c\n')
        wrapper = wrapped_os()
        path_module = type(os)('path')
        path_module.__dict__.update(os.path.__dict__)
        vanishing = tree.path('top', 'vanishing')

        def exists(path):
            # Gone between its directory test and its own existence test.
            return path != vanishing and os.path.exists(path)
        path_module.exists = exists
        wrapper.path = path_module
        ZEMB.os = wrapper
        outcome = call_captured(ZEMB.dir_line_count, tree.path('top'))
        self.assertEqual(outcome.output, '*** %s *** does not exist\n'
                         % vanishing)
        self.assertEqual((outcome.result, outcome.table),
                         (2, {'.txt': [2, 2, 4]}))
        outcome = call_captured(ZEMB.item_line_count, vanishing)
        self.assertIsNone(outcome.result)

    @unittest.skipUnless(VANISHING_SHIM, 'needs the vanishing-directory shim')
    def test_fast_path_gives_the_same(self):
        # The shim makes every directory named vanishing* fail its listing
        # with ENOENT, as one removed right after its status would.
        tree = self.tree()
        tree.file('top/a.txt', 'a\n')
        tree.file('top/vanishing/b.txt', 'b\n')
        tree.file('top/z/c.txt', 'c\n')
        code = '\n'.join([
            'import ZEMB, ctypes, sys',
            'lib = ctypes.CDLL(ZEMB.__file__)',
            'walks = ctypes.c_ulong.in_dll(lib, "ZEMB_fast_path_walks")',
            'solo = ctypes.c_long.in_dll(lib, "ZEMB_fast_path_solo_nanoseconds")',
            'solo.value = 10 ** 12 if sys.argv[2] == "solo" else 0',
            'r = ZEMB.dir_line_count(sys.argv[1])',
            'sys.stdout.write("%s %s %s\\n" % (r, ZEMB.fileExtensionCount,',
            '                                  walks.value))',
        ])
        for mode in ('solo', 'parallel'):
            status, out, err = run_python(code, argv=[tree.path('top'), mode],
                                          LD_PRELOAD=VANISHING_SHIM)
            self.assertEqual(status, 0, err)
            self.assertEqual(out, "*** %s *** does not exist\n2 "
                             "{'.txt': [2, 2, 4]} 1\n"
                             % tree.path('top', 'vanishing'))


class FailureDeepInTreeTest(ModuleTestCase):

    def build(self):
        tree = self.tree()
        tree.file('top/a.txt', 'a\n')
        tree.file('top/l1/b.txt', 'b\nb\n')
        tree.file('top/l1/l2/c.py', 'c\n')
        return tree

    def test_unreadable_file_three_levels_down(self):
        tree = self.build()
        secret = tree.file('top/l1/l2/l3/secret.txt', 'hidden\n')
        os.chmod(secret, 0)

        by_dir = self.both_as_nobody(ZEMB.dir_line_count, tree.path('top'))
        by_item = self.both_as_nobody(ZEMB.item_line_count, tree.path('top'))
        self.assertEqual(by_dir.error, os_error(13, secret, by_open=True))
        chain = [DIR, STEP, ITEM, DIR, STEP, ITEM, DIR, STEP, ITEM, DIR, STEP,
                 ITEM]
        self.assertEqual(by_dir.names, chain)
        self.assertEqual(by_item.names, [ITEM] + chain)
        # Every file met before the failure stays tallied, whatever the
        # listing order; the failing one is not.
        for outcome in (by_dir, by_item):
            for key, entry in outcome.table.items():
                self.assertIn((key, entry), [('.txt', [1, 1, 2]),
                                             ('.txt', [1, 2, 4]),
                                             ('.txt', [2, 3, 6]),
                                             ('.py', [1, 1, 2])])

    def test_unreadable_directory_three_levels_down(self):
        tree = self.build()
        closed = tree.dir('top/l1/l2/l3')
        tree.file('top/l1/l2/l3/x.txt', 'x\n')
        os.chmod(closed, 0)
        outcome = self.both_as_nobody(ZEMB.dir_line_count, tree.path('top'))
        self.assertEqual(outcome.error, os_error(13, closed))
        self.assertEqual(outcome.names, [DIR, STEP, ITEM, DIR, STEP, ITEM, DIR,
                                         STEP, ITEM, DIR])

    def test_unsearchable_directory_hides_its_entries(self):
        tree = self.tree()
        tree.file('top/closed/f.txt', 'x\n')
        os.chmod(tree.path('top/closed'), 0o644)  # readable, not searchable
        outcome = self.both_as_nobody(ZEMB.dir_line_count, tree.path('top'))
        self.assertEqual((outcome.result, outcome.table), (0, {}))


class RecursionLimitTest(ModuleTestCase):

    def deep_tree(self, depth, files=1):
        tree = self.tree()
        path = 'top'
        for level in range(depth):
            path = os.path.join(path, 'd%d' % level)
            for i in range(files):
                tree.file(os.path.join(path, 'f%d_%d.txt' % (level, i)),
                          'x\n' * level)
        return tree

    def outcome_at(self, limit, function, top, mode):
        ZEMB.fileExtensionCount.clear()
        with path_mode(mode):
            return call_captured(function, top, limit=limit)

    def test_both_paths_agree_at_every_limit(self):
        # Several files a level: whatever the listing order, some come
        # before the next level in walk order, so that a parallel walk has
        # stored some early when it finds a level too deep and hands over.
        tree = self.deep_tree(12, files=10)
        top = tree.path('top')
        base = len(traceback.extract_stack())
        for function in (ZEMB.dir_line_count, ZEMB.item_line_count):
            for mode in ('solo', 'parallel', 'handed over'):
                fast_complete = None
                for limit in range(base, base + 80):
                    before = fast_walks()
                    fast = self.outcome_at(limit, function, top, mode)
                    generic = self.outcome_at(limit, function, top, 'generic')
                    self.assertEqual(fast, generic, (function, mode, limit))
                    if generic.error is None and fast_complete is None:
                        # The first limit the generic path can count under.
                        fast_complete = fast_walks() - before
                # There, the whole tree was one fast walk.
                self.assertEqual(fast_complete, 1, (function, mode))

    def test_hand_over_leaves_the_table_as_the_generic_path_would(self):
        # What a parallel walk stored before it handed over is taken back:
        # an entry there before gets its old list again, an entry it made
        # goes, and an entry it never stored to is not touched.
        tree = self.deep_tree(12, files=10)
        top = tree.path('top')
        base = len(traceback.extract_stack())
        for limit in range(base, base + 80):
            outcomes = []
            for mode in ('parallel', 'handed over', 'generic'):
                untouched = [5, 6, 7]
                ZEMB.fileExtensionCount.clear()
                ZEMB.fileExtensionCount.update({'.txt': [1, 2, 3],
                                                '.c': untouched})
                with path_mode(mode):
                    outcomes.append(call_captured(ZEMB.dir_line_count, top,
                                                  limit=limit))
                self.assertIs(ZEMB.fileExtensionCount['.c'], untouched)
            self.assertEqual(outcomes[0], outcomes[-1], limit)
            self.assertEqual(outcomes[1], outcomes[-1], limit)

    def test_too_deep_fails_with_the_hosts_error(self):
        tree = self.deep_tree(12)
        outcome = self.outcome_at(len(traceback.extract_stack()) + 30,
                                  ZEMB.dir_line_count, tree.path('top'),
                                  'solo')
        self.assertEqual(outcome.error[0], HOST.recursion_error)
        self.assertTrue(outcome.error[1].startswith(
            'maximum recursion depth exceeded'))
        self.assertEqual(outcome.names[0], DIR)
        self.assertEqual(set(outcome.names), set([DIR, STEP, ITEM]))


class RecordingRuleTest(ModuleTestCase):

    def test_each_store_is_a_new_list_and_old_ones_keep_their_numbers(self):
        tree = self.tree()
        first = tree.file('a.txt', 'a\n')
        second = tree.file('b.txt', 'b\nb\nb\n')
        for generic in (False, True):
            ZEMB.fileExtensionCount.clear()
            ZEMB.os = wrapped_os() if generic else os
            ZEMB.item_line_count(first)
            kept = ZEMB.fileExtensionCount['.txt']
            before = fast_walks()
            ZEMB.item_line_count(second)
            self.assertEqual(fast_walks() > before, not generic)
            self.assertEqual(kept, [1, 1, 2])
            self.assertEqual(ZEMB.fileExtensionCount['.txt'], [2, 4, 8])
            self.assertIsNot(ZEMB.fileExtensionCount['.txt'], kept)

    def test_many_files_per_key_leave_what_one_store_per_file_leaves(self):
        # The fast path may store the sums of a key's files at once; only
        # where host code could tell (an entry whose numbers are not plain
        # integers) must every file be added on its own.
        log = []

        class Counting(int):
            def __add__(self, other):
                log.append(other)
                return Counting(int(self) + other)
        tree = self.tree()
        for i in range(6):
            tree.file('d/f%d.txt' % i, 'x\n' * i)
            tree.file('d/g%d.log' % i, 'y\n')
        for generic in (False, True):
            for counting in (False, True):
                del log[:]
                ZEMB.fileExtensionCount.clear()
                kept = [10, 20, 30]
                ZEMB.fileExtensionCount['.txt'] = kept
                if counting:
                    ZEMB.fileExtensionCount['.log'] = [
                        Counting(0), Counting(0), Counting(0)]
                ZEMB.os = wrapped_os() if generic else os
                self.assertEqual(ZEMB.dir_line_count(tree.path('d')), 21)
                table = ZEMB.fileExtensionCount
                self.assertEqual(table['.txt'], [16, 35, 60])
                self.assertEqual(kept, [10, 20, 30])
                self.assertEqual(table['.log'], [6, 6, 12])
                self.assertEqual(type(table['.log'][0]),
                                 Counting if counting else int)
                self.assertEqual(sorted(log),
                                 sorted([1, 1, 2] * 6) if counting else [])

    def test_old_values_are_the_left_operands(self):
        class Tracing(int):
            def __add__(self, other):
                return ('sum', int(self), other)
        tree = self.tree()
        path = tree.file('f.txt', 'a\n')
        ZEMB.fileExtensionCount['.txt'] = [Tracing(1), Tracing(2), Tracing(3)]
        ZEMB.item_line_count(path)
        self.assertEqual(ZEMB.fileExtensionCount['.txt'],
                         [('sum', 1, 1), ('sum', 2, 1), ('sum', 3, 2)])

    def test_only_a_key_error_creates_the_entry(self):
        tree = self.tree()
        path = tree.file('f.txt', 'a\n')

        class SubKeyError(KeyError):
            pass

        class Table(dict):
            def __init__(self, error):
                dict.__init__(self)
                self.error = error

            def __getitem__(self, key):
                raise self.error(key)
        ZEMB.fileExtensionCount = Table(SubKeyError)
        ZEMB.item_line_count(path)
        self.assertEqual(dict(ZEMB.fileExtensionCount), {'.txt': [1, 1, 2]})
        ZEMB.fileExtensionCount = Table(LookupError)
        outcome = call_captured(ZEMB.item_line_count, path)
        self.assertEqual(outcome.error[0], 'LookupError')
        self.assertEqual(outcome.names, [ITEM])
        self.assertEqual(dict(ZEMB.fileExtensionCount), {})

    def test_entry_too_short_to_update_is_an_index_error(self):
        tree = self.tree()
        path = tree.file('f.txt', 'a\n')
        ZEMB.fileExtensionCount['.txt'] = [1, 2]
        outcome = call_captured(ZEMB.item_line_count, path)
        self.assertEqual(outcome.error[:2], ('IndexError',
                                             'list index out of range'))
        self.assertEqual(outcome.table, {'.txt': [1, 2]})

    def test_recording_failure_deep_in_the_tree(self):
        # The walk itself succeeds; recording the .py file two levels down
        # fails, and the failure leaves every call it passes through.
        tree = self.tree()
        tree.file('top/a.txt', 'a\n')
        tree.file('top/l1/b.txt', 'b\n')
        tree.file('top/l1/l2/c.py', 'c\n')
        for function, outer in ((ZEMB.dir_line_count, []),
                                (ZEMB.item_line_count, [ITEM])):
            outcome = self.both(function, tree.path('top'),
                                table={'.py': [1]})
            self.assertEqual(outcome.error[:2], ('IndexError',
                                                 'list index out of range'))
            self.assertEqual(outcome.names, outer + [DIR, STEP, ITEM, DIR,
                                                     STEP, ITEM, DIR, STEP,
                                                     ITEM])
            self.assertEqual(outcome.table['.py'], [1])

    def test_failure_after_some_files_keeps_them(self):
        tree = self.tree()
        tree.file('top/a/one.txt', 'a\n')
        tree.file('top/a/two.txt', 'a\n')
        tree.file('top/b/three.py', 'b\n')
        failing = tree.path('top', 'b', 'three.py')
        table = ZEMB.fileExtensionCount

        def fail_on_py(path, original=ZEMB.item_line_count):
            if path == failing:
                raise ValueError('stop here')
            return original(path)
        ZEMB.item_line_count = fail_on_py
        outcome = call_captured(ZEMB.dir_line_count, tree.path('top'))
        self.assertEqual(outcome.error[:2], ('ValueError', 'stop here'))
        self.assertIs(ZEMB.fileExtensionCount, table)
        # Whatever the listing order, a/ is complete if it came first.
        self.assertIn(outcome.table, ({}, {'.txt': [2, 2, 4]}))


if __name__ == '__main__':
    unittest.main()
