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
                          binary_stdout, call_captured, fast_walks, path_mode,
                          pickle, python_env, to_bytes, to_text)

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
    with path_mode(mode):
        plant()
        gc.set_threshold(1)
        try:
            result = function(root)
        finally:
            gc.set_threshold(700)
            del weakrefs[:]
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
