"""The module when memory, threads or reads give out: the caller gets the
right count or the host's exception (MemoryError, IOError), never a crash
or a hang, on the fast path as on the generic path."""

import ctypes
import errno
import os
import resource
import sys
import unittest

import ZEMB
from hardening_support import ChildFailed, run_with_timeout
from zemb_testing import (HERE, HOST, TempTree, binary_stdin, describe_error,
                          fast_walks, module_entries, pickle, python_env,
                          to_bytes, wrapped_os)

UNDER_MEMCHECK = os.environ.get('ZEMB_MEMCHECK') == '1'
FAULT_SHIM = os.environ.get('ZEMB_FAULT_SHIM')
MODES = ('solo', 'parallel', 'generic')
HANG_GUARD = 120  # seconds: far beyond any of these calls

_solo_nanoseconds = ctypes.c_long.in_dll(ctypes.CDLL(ZEMB.__file__),
                                         'ZEMB_fast_path_solo_nanoseconds')

EXTENSIONS = ('.c', '.h', '.txt', '', '.py')


def build_tree(root, directories, files_per_directory):
    """directories x files_per_directory small files; returns the count
    and the table dir_line_count must give for it."""
    table = {}
    total = 0
    for d in range(directories):
        parent = os.path.join(root, 'top', 'd%02d' % d, 'sub')
        os.makedirs(parent)
        for f in range(files_per_directory):
            key = EXTENSIONS[(d + f) % len(EXTENSIONS)]
            content = 'line\n' * ((d * 7 + f) % 5)
            with open(os.path.join(parent, 'f%03d%s' % (f, key)), 'wb') as out:
                out.write(to_bytes(content))
            entry = table.setdefault(key, [0, 0, 0])
            entry[0] += 1
            entry[1] += content.count('\n')
            entry[2] += len(content)
            total += content.count('\n')
    return os.path.join(root, 'top'), total, table


def set_mode(mode):
    """Sends the calls that follow down the fast path on one thread
    ('solo', however long the walk takes), the fast path in parallel from
    the start, or the generic path."""
    if mode == 'generic':
        ZEMB.os = wrapped_os()
    else:
        _solo_nanoseconds.value = 10 ** 12 if mode == 'solo' else 0


def virtual_size():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmSize:'):
                return int(line.split()[1]) * 1024
    raise AssertionError('no VmSize in /proc/self/status')


def child_main():
    """Counts a tree as the request on standard input says, and writes on
    standard output what the caller got: ('ok', result, table, fast),
    ('MemoryError', message, traceback entries, fast) or ('error', ...).
    With 'headroom' set, the address space is limited to that many bytes
    above what the interpreter uses when the call starts."""
    request = pickle.load(binary_stdin())
    set_mode(request['mode'])
    function = getattr(ZEMB, request['function'])
    result_stream = os.fdopen(os.dup(1), 'wb')
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    before = fast_walks()
    outcome = None
    try:
        if request['headroom'] is not None:
            resource.setrlimit(resource.RLIMIT_AS,
                               (virtual_size() + request['headroom'], hard))
        try:
            result = function(request['path'])
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        outcome = ('ok', result, dict(ZEMB.fileExtensionCount))
    except MemoryError as error:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        outcome = ('MemoryError', str(error),
                   module_entries(sys.exc_info()[2]))
    except BaseException as error:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        outcome = ('error', describe_error(error),
                   module_entries(sys.exc_info()[2]),
                   dict(ZEMB.fileExtensionCount))
    result_stream.write(pickle.dumps(outcome + (fast_walks() > before,), 2))
    result_stream.close()


def run_child(request, env=None):
    """child_main in a fresh interpreter: what it wrote. A signal, a hang
    (killed after HANG_GUARD seconds) or any other failure of the child
    raises ChildFailed."""
    status, out, err = run_with_timeout(
        [sys.executable, '-c', 'import test_memory; test_memory.child_main()'],
        pickle.dumps(request, 2), HANG_GUARD, env=env or python_env(),
        cwd=HERE)
    if status < 0:
        raise ChildFailed('killed by signal %d\n%s' % (-status, err))
    if status != 0:
        raise ChildFailed('status %d\n%s' % (status, err))
    return pickle.loads(out)


class MemoryLimitTest(unittest.TestCase):

    def setUp(self):
        if UNDER_MEMCHECK:
            self.skipTest('memcheck keeps its own memory in the address '
                          'space, so the limits would measure memcheck')
        self.tree = TempTree()
        self.addCleanup(self.tree.remove)

    def test_right_count_or_memory_error_under_every_limit(self):
        top, total, table = build_tree(self.tree.path(), 40, 75)
        # Bytes of address space left to the call, from far more than it
        # needs down to none at all.
        headrooms = (1 << 30, 256 << 20, 64 << 20, 16 << 20, 4 << 20,
                     1 << 20, 256 << 10, 0)
        memory_errors = 0
        for headroom in headrooms:
            for mode in MODES:
                where = '%s with %d bytes left: ' % (mode, headroom)
                try:
                    outcome = run_child({'function': 'dir_line_count',
                                         'mode': mode, 'path': top,
                                         'headroom': headroom})
                except ChildFailed as failure:
                    self.fail(where + str(failure))
                if outcome[0] == 'ok':
                    self.assertEqual(outcome[1:3], (total, table), where)
                    self.assertEqual(outcome[3], mode != 'generic', where)
                else:
                    self.assertEqual(outcome[0], 'MemoryError',
                                     where + repr(outcome))
                    memory_errors += 1
        # The smallest limits leave too little for any walk.
        self.assertGreater(memory_errors, 0)


class FaultShimCase(object):
    """Runs children with the fault-injection library preloaded."""

    def setUp(self):
        if not FAULT_SHIM or not os.path.exists(FAULT_SHIM):
            self.skipTest('the fault-injection library was not built '
                          '(ZEMB_FAULT_SHIM)')
        self.tree = TempTree()
        self.addCleanup(self.tree.remove)

    def run_faulty(self, request, **fault):
        env = python_env(LD_PRELOAD=FAULT_SHIM, **fault)
        try:
            return run_child(request, env=env)
        except ChildFailed as failure:
            self.fail('%r under %r: %s' % (request, fault, failure))


class NoThreadsTest(FaultShimCase, unittest.TestCase):

    def test_walk_goes_on_when_no_thread_can_be_made(self):
        top, total, table = build_tree(self.tree.path(), 8, 25)
        for mode in ('solo', 'parallel'):
            outcome = self.run_faulty(
                {'function': 'dir_line_count', 'mode': mode, 'path': top,
                 'headroom': None},
                ZEMB_FAULT='pthread_create:1+:EAGAIN')
            self.assertEqual(outcome, ('ok', total, table, True), mode)


class ReadFaultTest(FaultShimCase, unittest.TestCase):

    def test_fast_and_generic_paths_fail_alike(self):
        tree = self.tree
        tree.file('top/a/one.txt', 'a\n')
        tree.file('top/a/two.py', 'a\na\n')
        tree.file('top/b/c/three.txt', 'b\n')
        tree.file('top/b/c/four.txt', 'b\nb\n')
        tree.file('top/d.txt', 'd\n')
        top = tree.path('top')
        cases = [
            # (function, faults, file whose reads fail)
            ('dir_line_count', 'read:1+:EIO', 'b/c/four.txt'),
            ('dir_line_count', 'read:1+:ENOMEM', 'a/two.py'),
            ('item_line_count', 'read:1+:EIO', 'top/d.txt'),
            ('item_line_count', 'read:1+:EACCES', 'b/c/three.txt'),
        ]
        for function, faults, failing in cases:
            outcomes = []
            for mode in MODES:
                outcome = self.run_faulty(
                    {'function': function, 'mode': mode, 'path': top,
                     'headroom': None},
                    ZEMB_FAULT=faults, ZEMB_FAULT_PATH=failing)
                outcomes.append(outcome)
                where = '%s, %s, %s (%s)' % (function, faults, failing, mode)
                self.assertEqual(outcome[0], 'error', where)
                number = getattr(errno, faults.split(':')[-1])
                self.assertEqual(outcome[1][0],
                                 HOST.os_error_class(number, by_open=True),
                                 where)
                self.assertEqual(outcome[4], mode != 'generic', where)
            generic = outcomes[-1][:4]
            for mode, outcome in zip(MODES, outcomes[:-1]):
                self.assertEqual(outcome[:4], generic,
                                 '%s, %s, %s (%s)' % (function, faults,
                                                      failing, mode))


if __name__ == '__main__':
    unittest.main()
