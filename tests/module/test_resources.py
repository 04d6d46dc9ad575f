"""Resources of the ZEMB module's calls: no descriptor stays open and no
thread stays behind after a failure, and calls repeated many times, failing
ones included, leave the interpreter's objects, the references to what they
touch and the process's memory where they were."""

import errno
import gc
import os
import signal
import sys
import traceback
import unittest

import ZEMB
from hardening_support import (CannotDropPrivileges, Sink, TortureTestCase,
                               heap_in_use, open_descriptors, resident_bytes,
                               run_child)
from zemb_testing import HOST, NOBODY, builtins, path_mode, text_stream

MODES = ('solo', 'parallel', 'generic')
# Set by the memcheck runner. There, memcheck's own leak check sees what a
# single call loses; the calls are repeated a tenth as often, and the
# resident size is not judged: it also holds the freed blocks memcheck
# keeps back to catch late uses, and the code it has translated.
UNDER_MEMCHECK = os.environ.get('ZEMB_MEMCHECK') == '1'
REPETITIONS = int(os.environ.get('ZEMB_REPETITIONS',
                                 '1000' if UNDER_MEMCHECK else '10000'))
# Parallel walks start and end their workers each time (about 3 ms).
PARALLEL_REPETITIONS = max(1, REPETITIONS // 10)
WARM_UP = min(100, REPETITIONS)


class Interrupted(Exception):
    pass


def build_tree(tree):
    tree.file('top/a.txt', 'x\ny\n')
    tree.file('top/sub/b.py', 'z\n')
    tree.file('top/sub/deeper/c', '')
    tree.fifo('top/sub/pipe')
    tree.link('top/link.py', 'sub/b.py')
    tree.link('top/sub/up', '..')
    return tree.path('top')


def deep_path(tree, depth):
    path = 'deep'
    for level in range(depth):
        path = os.path.join(path, 'd%d' % level)
    tree.file(os.path.join(path, 'f.txt'), 'x\n')
    return tree.path('deep')


class CallCase(object):
    """One call, with what it needs around it: a table entry, a rebinding,
    a recursion limit, typed input."""

    def __init__(self, label, function, args=(), table=None,
                 unbind_table=False, limit_above_stack=None, answer=None,
                 interrupt=False):
        self.label = label
        self.function = function
        self.args = args
        self.table = table
        self.unbind_table = unbind_table
        self.limit_above_stack = limit_above_stack
        self.answer = answer
        self.interrupt = interrupt

    def __call__(self):
        """The call's exception type name, or None."""
        table = ZEMB.fileExtensionCount
        table.clear()
        if self.table:
            for key, entry in self.table.items():
                table[key] = list(entry)
        if self.unbind_table:
            del ZEMB.fileExtensionCount
        saved_limit = sys.getrecursionlimit()
        saved_stdin = sys.stdin
        if self.answer is not None:
            sys.stdin = text_stream(self.answer)
        if self.interrupt:
            interrupt_soon()
        try:
            if self.limit_above_stack is not None:
                sys.setrecursionlimit(len(traceback.extract_stack()) +
                                      self.limit_above_stack)
            try:
                self.function(*self.args)
            finally:
                sys.setrecursionlimit(saved_limit)
                if self.interrupt:
                    stop_interrupting()
        except Exception as error:
            return type(error).__name__
        finally:
            sys.stdin = saved_stdin
            ZEMB.fileExtensionCount = table
            table.clear()
        return None


_interrupt = {'armed': False}


def _raise_once(signum, frame):
    if _interrupt['armed']:
        _interrupt['armed'] = False
        raise Interrupted()


def interrupt_soon():
    """Raises Interrupted from a signal handler once, 50 ms from now (and
    every 50 ms until the first call that handles signals)."""
    _interrupt['armed'] = True
    signal.signal(signal.SIGALRM, _raise_once)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)


def stop_interrupting():
    # The handler stays: a signal sent before the timer stopped may still
    # be on its way (under valgrind, long after), and the default action
    # would end the process.
    signal.setitimer(signal.ITIMER_REAL, 0)
    _interrupt['armed'] = False


def failing_cases(tree):
    """Calls that fail, each with the exception it must raise, and where
    it fails: at the top, halfway through a walk, while a file is read."""
    top = build_tree(tree)
    plain = tree.file('plain.txt', 'x\n')
    deep = deep_path(tree, 30)
    huge = tree.path('huge.bin')
    with open(huge, 'wb') as f:
        # Sparse: minutes of reading, so the walk is still in it when the
        # signal comes, however fast the machine.
        f.truncate(4 << 40)
    return [
        (HOST.os_error_class(errno.ENOTDIR),
         CallCase('not a directory', ZEMB.dir_line_count, (plain,))),
        ('IndexError', CallCase('recording fails in the walk',
                                ZEMB.dir_line_count, (top,),
                                table={'.py': [1]})),
        ('NameError', CallCase('table unbound', ZEMB.item_line_count, (top,),
                               unbind_table=True)),
        (HOST.recursion_error, CallCase('deeper than the limit',
                                  ZEMB.dir_line_count, (deep,),
                                  limit_above_stack=60)),
        # On 3 a NUL byte only fails the status tests: a list is refused
        # (an object of its own, whose references the stability test can
        # count, as it could not those of None before 3.12).
        ('TypeError', CallCase('a path the status tests refuse',
                               ZEMB.item_line_count,
                               ('a\0b' if HOST.nul_path_fails_tests
                                else [],))),
        ('Interrupted', CallCase('signal while a file is read',
                                 ZEMB.item_line_count, (huge,),
                                 interrupt=True)),
        ('EOFError', CallCase('end of input', ZEMB.init, answer='')),
    ]


def descriptor_checks(cases, modes):
    """For each case and mode: (label, mode, error, descriptors and threads
    before, after). Run as root in process, or in an unprivileged child."""
    results = []
    saved = sys.stdout
    sys.stdout = Sink()  # the dialogue's prompt
    try:
        for mode in modes:
            with path_mode(mode):
                for _, case in cases:
                    case()  # whatever a first call sets up for good
                for _, case in cases:
                    before = open_descriptors()
                    error = case()
                    results.append((case.label, mode, error, before,
                                    open_descriptors()))
    finally:
        sys.stdout = saved
    return results


def unprivileged_checks(file_top, directory_top):
    """descriptor_checks of reading failures that need permission bits."""
    return descriptor_checks([
        (None, CallCase('unreadable file in the walk',
                        ZEMB.dir_line_count, (file_top,))),
        (None, CallCase('unreadable directory in the walk',
                        ZEMB.dir_line_count, (directory_top,))),
    ], MODES)


class DescriptorTest(TortureTestCase):

    longMessage = True
    maxDiff = None

    def check(self, results, expected_errors):
        for label, mode, error, before, after in results:
            self.assertEqual(error, expected_errors[label], (label, mode))
            self.assertEqual(after, before, (label, mode))

    def test_nothing_stays_open_after_a_failure(self):
        cases = failing_cases(self.tree())
        self.check(descriptor_checks(cases, MODES),
                   dict((case.label, error) for error, case in cases))

    def test_nothing_stays_open_after_a_permission_failure(self):
        # Two trees, each failing at one place only.
        file_top = build_tree(self.tree())
        secret = os.path.join(file_top, 'sub', 'deeper', 'secret.txt')
        with open(secret, 'wb') as f:
            f.write(b'hidden\n')
        os.chmod(secret, 0)
        directory_top = build_tree(self.tree())
        closed = os.path.join(directory_top, 'sub', 'deeper', 'closed')
        os.mkdir(closed)
        os.chmod(closed, 0)
        uid = NOBODY if os.getuid() == 0 else None
        try:
            results = run_child('test_resources', 'unprivileged_checks',
                                [file_top, directory_top], uid=uid)
        except CannotDropPrivileges as failure:
            sys.stderr.write('skipped: %s\n' % failure)
            self.skipTest(str(failure))
        self.check(results, {
            'unreadable file in the walk': HOST.os_error_class(
                errno.EACCES, by_open=True),
            'unreadable directory in the walk': HOST.os_error_class(
                errno.EACCES)})


class StabilityTest(TortureTestCase):
    """Each call repeated REPETITIONS times (a tenth of that in parallel)
    after a warm-up: the number of objects the collector tracks and the
    references to the objects the calls touch must stay exactly where they
    were, and the memory must not grow."""

    longMessage = True

    # The bytes malloc has out move by a few KB at most (the interpreter's
    # own tables settling); a leak of 2 bytes a call would be 20 KB.
    HEAP_SLACK = 16 << 10
    # The resident size also moves with what malloc keeps for later in its
    # arenas (each thread the walk starts may use another one), so it only
    # catches what malloc does not see: mappings, thread stacks.
    RESIDENT_SLACK = 2 << 20

    def watched(self, case_args):
        objects = {
            'fileExtensionCount': ZEMB.fileExtensionCount,
            'namespace': vars(ZEMB),
            'os': os, 'os.path': os.path, 'isdir': os.path.isdir,
            'isfile': os.path.isfile, 'exists': os.path.exists,
            'join': os.path.join, 'splitext': os.path.splitext,
            'listdir': os.listdir, 'stat': os.stat,
        }
        for name in ('item_line_count', 'dir_line_count', 'convert_bytes',
                     'init'):
            objects[name] = getattr(ZEMB, name)
        for name in ('open', 'KeyError', 'sum', 'map', 'print',
                     HOST.input_name, 'round'):
            objects['builtin ' + name] = getattr(builtins, name)
        for i, arg in enumerate(case_args):
            objects['argument %d' % i] = arg
        return objects

    def census(self, watched):
        """The objects the collector tracks, counted by type, and the
        references to the watched objects."""
        # Twice: the first collection leaves untracked what holds only
        # numbers and text (such as the last census), the second what
        # holds only that.
        gc.collect()
        gc.collect()
        references = dict((name, sys.getrefcount(obj))
                          for name, obj in watched.items())
        # Keyed by the type's identity: the collector does not track a
        # dict of numbers, and asking a type for its name would ready it if
        # nothing had yet, which makes objects of its own.
        kinds = {}
        for obj in gc.get_objects():
            kind = id(type(obj))
            kinds[kind] = kinds.get(kind, 0) + 1
        return kinds, references

    def memory(self):
        gc.collect()
        return heap_in_use(), resident_bytes()

    def repeat(self, case, mode, times):
        with path_mode(mode):
            watched = self.watched(case.args)
            for _ in HOST.lazy_range(WARM_UP):
                case()
            # Unpacked, as a tuple of them would be counted. The memory is
            # measured both times with this census alone alive.
            kinds, references = self.census(watched)
            heap, resident = self.memory()
            for _ in HOST.lazy_range(times):
                case()
            heap_after, resident_after = self.memory()
            kinds_after, references_after = self.census(watched)
        what = '%s (%s, %d times)' % (case.label, mode, times)
        grown = dict((kind, kinds_after.get(kind, 0) - kinds.get(kind, 0))
                     for kind in set(kinds) | set(kinds_after)
                     if kinds_after.get(kind, 0) != kinds.get(kind, 0))
        if grown:
            names = dict((id(type(obj)), type(obj).__name__)
                         for obj in gc.get_objects())
            self.fail('%s: objects by type grew: %r' % (what, dict(
                (names.get(kind, kind), n) for kind, n in grown.items())))
        self.assertEqual(references_after, references, what + ': references')
        if heap is not None:
            self.assertLessEqual(heap_after - heap, self.HEAP_SLACK,
                                 what + ': heap')
        if not UNDER_MEMCHECK:
            self.assertLessEqual(resident_after - resident,
                                 self.RESIDENT_SLACK,
                                 what + ': resident memory')

    def test_every_function_many_times(self):
        tree = self.tree()
        top = build_tree(tree)
        plain = tree.path('top', 'a.txt')
        missing = tree.path('missing')
        cases = [
            CallCase('count a tree', ZEMB.dir_line_count, (top,)),
            CallCase('count a directory as an item', ZEMB.item_line_count,
                     (top,)),
            CallCase('count a file', ZEMB.item_line_count, (plain,)),
            CallCase('missing directory', ZEMB.dir_line_count, (missing,)),
            CallCase('sizes', lambda: [ZEMB.convert_bytes(n) for n in
                                       (0, 1023, 1 << 20, 3 << 40)]),
            CallCase('the dialogue', ZEMB.init,
                     answer='%s,%s\n\n' % (top, missing)),
        ]
        cases += [case for _, case in failing_cases(self.tree())
                  if case.label != 'signal while a file is read']
        cases += [
            CallCase('size of text', ZEMB.convert_bytes, ('text',)),
            CallCase('no argument', ZEMB.dir_line_count),
            CallCase('two arguments', ZEMB.item_line_count, (top, top)),
        ]
        walking = ('count a tree', 'recording fails in the walk',
                   'table unbound')
        runs = []
        for case in cases:
            runs += [(case, 'solo', REPETITIONS),
                     (case, 'generic', REPETITIONS)]
            if case.label in walking:
                runs.append((case, 'parallel', PARALLEL_REPETITIONS))
        saved = sys.stdout
        sys.stdout = Sink()
        try:
            # What a first call of any kind sets up for good (the first
            # workers, caches of the interpreter's) is not the calls' own.
            for case, mode, _ in runs:
                with path_mode(mode):
                    for _ in HOST.lazy_range(WARM_UP):
                        case()
            for case, mode, times in runs:
                self.repeat(case, mode, times)
        finally:
            sys.stdout = saved


if __name__ == '__main__':
    unittest.main()
