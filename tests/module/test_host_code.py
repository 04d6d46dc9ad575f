"""Host code that runs while the module records files: weakref callbacks
started by the collector, and table keys whose comparisons are host code.
The fast path must survive it and show it exactly what the generic path
shows it."""

import gc
import os
import sys
import unittest
import weakref

import ZEMB
from hardening_support import run_with_timeout
from zemb_testing import (HERE, ModuleTestCase, TempTree, binary_stdin,
                          binary_stdout, call_captured, fast_walks, in_child,
                          path_mode, pickle, python_env, to_bytes, to_text)

MODES = ('solo', 'parallel', 'generic')

# Many keys, each already in the table, so that the stores of one walk
# make many new lists.
COLLECTOR_KEYS = ['.k%d' % i for i in range(30)]
COLLECTOR_CONTENTS = ('', 'x\n', 'x\nx\n')


def build_collector_tree(root):
    for number, content in enumerate(COLLECTOR_CONTENTS):
        for key in COLLECTOR_KEYS:
            with open(os.path.join(root, 'f%d%s' % (number, key)), 'wb') as f:
                f.write(to_bytes(content))
    return root


class _Node(object):
    pass


def collector_child():
    """Counts the tree named on standard input with the collector running
    at (almost) every allocation, and a weakref callback on cyclic garbage
    that replaces every entry of the table by a copy, drops the last other
    references to the old ones and empties and refills the table each time
    it runs. It changes no number, so whenever it runs the outcome is the
    same; but a list the module borrowed from the table across one of those
    allocations is freed under it. Writes the outcome on standard output."""
    function_name, mode, root = pickle.load(binary_stdin())
    table = ZEMB.fileExtensionCount
    for key in COLLECTOR_KEYS:
        table[key] = [1, 2, 3]
    # Other references to the entries, so that the module's own stores do
    # not free them: only the callback does.
    held = list(table.values())
    runs = [0]
    weakrefs = []

    def plant():
        first, second = _Node(), _Node()
        first.other, second.other = second, first
        weakrefs.append(weakref.ref(second, callback))

    def callback(unused):
        del weakrefs[:]
        runs[0] += 1
        current = ZEMB.fileExtensionCount
        for key in list(current):
            current[key] = list(current[key])
        del held[:]
        saved = dict(current)
        current.clear()
        current.update(saved)
        plant()

    function = getattr(ZEMB, function_name)
    before = fast_walks()
    # Lists kept from the interpreter's free list of lists, so that the
    # lists the module makes come from the collector's allocator, which
    # starts the collections (a list taken from the free list starts none:
    # on 3.8 the few a fast walk stores would never start one).
    reserve = [[] for _ in range(200)]
    with path_mode(mode):
        plant()
        gc.set_threshold(1)
        try:
            result = function(root)
        finally:
            gc.set_threshold(700)
            del weakrefs[:]
    del reserve
    outcome = {'result': result, 'table': dict(table),
               'fast': fast_walks() > before, 'callback ran': runs[0] > 0}
    binary_stdout().write(pickle.dumps(outcome, 2))


class CollectorCallbackTest(unittest.TestCase):

    def setUp(self):
        self.tree = TempTree()
        self.addCleanup(self.tree.remove)

    def test_callbacks_that_replace_and_clear_entries_during_the_stores(self):
        root = build_collector_tree(self.tree.path())
        lines = sum(content.count('\n') for content in COLLECTOR_CONTENTS)
        size = sum(len(content) for content in COLLECTOR_CONTENTS)
        files = len(COLLECTOR_CONTENTS)
        expected_table = dict((key, [1 + files, 2 + lines, 3 + size])
                              for key in COLLECTOR_KEYS)
        for function_name in ('dir_line_count', 'item_line_count'):
            for mode in MODES:
                # A child of its own: the fault this guards against ends
                # the process.
                status, out, err = run_with_timeout(
                    [sys.executable, '-c',
                     'import test_host_code; test_host_code.collector_child()'],
                    pickle.dumps((function_name, mode, root), 2), 120,
                    env=python_env(), cwd=HERE)
                where = '%s, %s: ' % (function_name, mode)
                self.assertEqual(status, 0, where + 'status %d\n%s'
                                 % (status, to_text(err)))
                outcome = pickle.loads(out)
                self.assertEqual(outcome['fast'], mode != 'generic', where)
                self.assertTrue(outcome['callback ran'], where)
                self.assertEqual(outcome['result'], lines * len(COLLECTOR_KEYS),
                                 where)
                self.assertEqual(outcome['table'], expected_table, where)


def cleared_at_first_collection(module, function_name, root, mode=None):
    """|module|.function_name(root) with the collector at (almost) every
    allocation and cyclic garbage whose weakref callback empties the table
    at the first collection: the result, the table, and whether the
    callback ran. Run in a child: it sets the collector's thresholds."""
    fired = []

    def callback(unused):
        fired.append(True)
        module.fileExtensionCount.clear()
    module.fileExtensionCount.clear()
    gc.collect()
    gc.disable()
    first, second = _Node(), _Node()
    first.other, second.other = second, first
    ref = weakref.ref(second, callback)
    del first, second
    function = getattr(module, function_name)
    saved = gc.get_threshold()
    gc.set_threshold(1)
    try:
        if mode is None:
            gc.enable()
            result = function(root)
        else:
            with path_mode(mode):
                gc.enable()
                result = function(root)
    finally:
        gc.set_threshold(*saved)
        gc.collect()
    del ref
    return result, sorted(module.fileExtensionCount.items()), bool(fired)


class CollectionDuringStoresTest(ModuleTestCase):
    """From 3.12 an allocation only asks for a collection, which runs when
    the host next runs code in its language: the generic path does so at
    once (the os.path functions), so a callback that empties the table
    runs before the first store; the fast path must let it run there too
    rather than after its stores."""

    # (function, the files of the tree, whether 2.7 agrees). The stores'
    # new lists start the collections; where they start none, the walk's
    # first collection comes later than the host's own code's, which
    # allocates at every call: 2.7 takes the lists of a small walk from
    # its free list of lists, and only the collector's allocator starts a
    # collection.
    CASES = [
        ('dir_line_count', ['a1.aa', 'a2.aa', 'a3.aa', 'b1.bb', 'b2.bb',
                            'b3.bb'], True),
        ('item_line_count', ['a1.aa', 'a2.aa', 'a3.aa', 'b1.bb', 'b2.bb',
                             'b3.bb'], False),
        ('item_line_count', ['one/a1.aa', 'one/a2.aa', 'two/b1.bb',
                             'two/b2.bb', 'two/b3.bb'], False),
    ]

    def test_a_callback_at_the_first_collection_sees_what_plain_code_shows(
            self):
        import reference_module
        for function_name, files, on_2_7 in self.CASES:
            if sys.version_info[0] == 2 and not on_2_7:
                continue
            tree = self.tree()
            for name in files:
                tree.file(name, 'x\n')
            path = tree.root
            expected = in_child(lambda: cleared_at_first_collection(
                reference_module, function_name, path))
            self.assertTrue(expected[2], files)
            for mode in ('solo', 'parallel', 'handed over', 'generic'):
                got = in_child(lambda: cleared_at_first_collection(
                    ZEMB, function_name, path, mode))
                self.assertEqual(got, expected, (got, expected, files, mode))


class _Switch(object):
    on = False


class LoggingKey(str):
    """A table key whose comparisons are logged, and which may raise on
    the comparison numbered |fail_at| (1-based) or hash like another text.
    Compares equal to the text it holds."""

    log = []
    fail_at = None
    error = ValueError

    def __new__(cls, text, hash_like=None):
        key = str.__new__(cls, text)
        key.hash_like = hash_like
        return key

    def __hash__(self):
        return hash(str(self) if self.hash_like is None else self.hash_like)

    def __eq__(self, other):
        if not _Switch.on:
            return str.__eq__(self, other)
        LoggingKey.log.append((str(self), other))
        if len(LoggingKey.log) == LoggingKey.fail_at:
            raise LoggingKey.error('comparison %d' % LoggingKey.fail_at)
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)


def plain_table(table):
    """The table with the type of each key, comparable without running a
    key's own comparison."""
    return sorted((str(key), type(key).__name__, entry)
                  for key, entry in table.items())


class KeyComparisonTest(ModuleTestCase):

    def build(self):
        tree = self.tree()
        tree.file('top/a.txt', 'a\n')
        tree.file('top/b.py', 'b\nb\n')
        tree.file('top/c.txt', 'c\n')
        tree.file('top/sub/d.txt', 'd\nd\nd\n')
        tree.file('top/sub/e.py', '')
        tree.file('top/sub/f.txt', 'f\n')
        return tree.path('top')

    def run_in_every_mode(self, function, path, table, fail_at, error):
        """(outcome, comparisons logged, fast walks) for each mode."""
        results = []
        for mode in MODES:
            ZEMB.fileExtensionCount.clear()
            for key, entry in table:
                ZEMB.fileExtensionCount[key] = list(entry)
            LoggingKey.log = []
            LoggingKey.fail_at = fail_at
            LoggingKey.error = error
            before = fast_walks()
            with path_mode(mode):
                _Switch.on = True
                try:
                    outcome = call_captured(function, path)
                finally:
                    _Switch.on = False
            outcome.table = plain_table(ZEMB.fileExtensionCount)
            results.append((mode, outcome, list(LoggingKey.log),
                            fast_walks() - before))
        return results

    def test_comparisons_and_their_failures_are_the_generic_paths(self):
        top = self.build()
        cases = [
            # (label, table, fail at comparison, error)
            ('an equal key, every comparison logged',
             [(LoggingKey('.txt'), [1, 2, 3])], None, ValueError),
            ('an equal key raising on the third comparison',
             [(LoggingKey('.txt'), [1, 2, 3])], 3, ValueError),
            ('an unequal key of the same hash raising at once',
             [(LoggingKey('.zz', hash_like='.py'), [1, 2, 3])], 1,
             ValueError),
            ('a key error from a comparison makes a new entry',
             [(LoggingKey('.txt'), [1, 2, 3])], 1, KeyError),
            ('a logging key ahead of a plain one of the same hash',
             [(LoggingKey('.zz', hash_like='.txt'), [1, 1, 1]),
              ('.txt', [5, 5, 5])], None, ValueError),
        ]
        for function in (ZEMB.dir_line_count, ZEMB.item_line_count):
            for label, table, fail_at, error in cases:
                where = '%s: %s' % (function.__name__, label)
                results = self.run_in_every_mode(function, top, table,
                                                 fail_at, error)
                generic = results[-1]
                self.assertEqual(generic[3], 0, where)
                self.assertTrue(generic[2], where + ': nothing compared')
                if fail_at is not None and error is not KeyError:
                    self.assertEqual(generic[1].error[0], error.__name__,
                                     where)
                for mode, outcome, log, walks in results[:-1]:
                    self.assertGreater(walks, 0, where + ': no fast walk')
                    self.assertEqual(log, generic[2], '%s (%s)' % (where, mode))
                    self.assertEqual(outcome, generic[1],
                                     '%s (%s)' % (where, mode))


if __name__ == '__main__':
    unittest.main()
