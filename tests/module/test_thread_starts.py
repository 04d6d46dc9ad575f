"""Walks whose threads cannot all start: when the Nth start of a thread
fails and every one after it (the fault shim), or when the per-user
process limit (ulimit -u) leaves room for only a few as user 65534, the
walk finishes on the threads it has, the calling thread included, and
gives the exact report: for dir_line_count in this interpreter and, under
2.7, for the zemb program. Never a signal, never a hang."""

import os
import re
import resource
import shutil
import signal
import sys
import unittest

import ZEMB
from hardening_support import ChildFailed, run_with_timeout
from zemb_testing import (HERE, NATIVE, NOBODY, TempTree, pickle,
                          python_env, to_bytes)

FAULT_SHIM = os.environ.get('ZEMB_FAULT_SHIM')
HANG_GUARD = 120  # seconds: far beyond any of these walks

# The cases: the first thread start that fails (and all after it), and the
# process limits, each a process of its own.
FAILING_STARTS = range(1, 17)
PROCESS_LIMITS = range(2, 16)

# Prints what dir_line_count gives for argv[1]: the total and the table.
WALK = ('import sys, ZEMB\n'
        'total = ZEMB.dir_line_count(sys.argv[1])\n'
        'print(repr((total, sorted(ZEMB.fileExtensionCount.items()))))\n')

SECONDS = re.compile(br'"seconds": [-0-9.e+]+')


def build_tree(tree):
    """Forty directories of small files, one of more entries than a worker
    takes at once, and a file large enough to be shared in chunks: every
    kind of work the walk queues."""
    for d in range(40):
        for f in range(30):
            tree.file('top/d%02d/f%02d.%s' % (d, f, 'ch'[f % 2]),
                      'x\n' * (d + f))
    for f in range(600):
        tree.file('top/wide/w%03d.txt' % f, 'y\n' * (f % 7))
    with open(tree.file('top/big/large.log'), 'wb') as out:
        block = to_bytes('z' * 1023 + '\n')
        for _ in range(17 * 1024):
            out.write(block)
    return tree.path('top')


def limited(limit, drop):
    """Sets the process limit, then becomes user 65534 when |drop|."""
    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
    if drop:
        os.setgid(NOBODY)
        os.setgroups([])
        os.setuid(NOBODY)


def walk_in_child(top, limit, drop):
    """dir_line_count(top) in a forked child under |limit| processes:
    (how it ended, what WALK prints)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        signal.alarm(HANG_GUARD)  # a hang ends the child by a signal
        try:
            limited(limit, drop)
            ZEMB.fileExtensionCount.clear()
            total = ZEMB.dir_line_count(top)
            payload = repr((total,
                            sorted(ZEMB.fileExtensionCount.items())))
        except BaseException as error:
            payload = 'error %s: %s' % (type(error).__name__, error)
        with os.fdopen(write_end, 'wb') as f:
            pickle.dump(payload, f, 2)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, 'rb') as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    return status, pickle.loads(data) if data else None


class ThreadStartTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tree = TempTree()
        cls.top = build_tree(cls.tree)
        # What the processes run, where user 65534 can reach it.
        cls.zemb = None
        if NATIVE and sys.version_info[0] == 2:
            cls.zemb = cls.tree.path('zemb')
            shutil.copy(NATIVE, cls.zemb)
            os.chmod(cls.zemb, 0o755)
        status, out, err = run_with_timeout(
            [sys.executable, '-c', WALK, cls.top], b'', HANG_GUARD,
            env=python_env(), cwd=HERE)
        assert status == 0, err
        cls.expected_walk = out.strip().decode('ascii')
        if cls.zemb:
            status, out, err = run_with_timeout(
                [cls.zemb, '--json', cls.top], b'', HANG_GUARD)
            assert status == 0, err
            cls.expected_report = SECONDS.sub(b'', out)

    @classmethod
    def tearDownClass(cls):
        cls.tree.remove()

    def run_zemb(self, case, env=None, preexec=None):
        try:
            status, out, err = run_with_timeout(
                [self.zemb, '--json', self.top], b'', HANG_GUARD, env=env)
        except ChildFailed as failure:
            self.fail('zemb %s: %s' % (case, failure))
        self.assertEqual((status, err), (0, ''), 'zemb ' + case)
        self.assertEqual(SECONDS.sub(b'', out), self.expected_report,
                         'zemb ' + case)

    def test_failing_thread_starts(self):
        if not FAULT_SHIM:
            self.skipTest('no fault shim (ZEMB_FAULT_SHIM)')
        for n in FAILING_STARTS:
            case = 'pthread_create:%d+:EAGAIN' % n
            env = python_env(LD_PRELOAD=FAULT_SHIM, ZEMB_FAULT=case)
            try:
                status, out, err = run_with_timeout(
                    [sys.executable, '-c', WALK, self.top], b'', HANG_GUARD,
                    env=env, cwd=HERE)
            except ChildFailed as failure:
                self.fail('dir_line_count %s: %s' % (case, failure))
            self.assertEqual((status, out.strip().decode('ascii'), err),
                             (0, self.expected_walk, ''),
                             'dir_line_count ' + case)
            if self.zemb:
                self.run_zemb(case, env=env)

    def test_process_limits(self):
        drop = os.getuid() == 0
        for limit in PROCESS_LIMITS:
            case = 'ulimit -u %d' % limit
            status, found = walk_in_child(self.top, limit, drop)
            self.assertEqual((status, found), (0, self.expected_walk),
                             'dir_line_count ' + case)
            if not self.zemb:
                continue
            try:
                status, out, err = self.run_limited_zemb(limit, drop)
            except OSError as error:
                # execve refuses a new program to a user already at the
                # limit, which other processes of user 65534 may hold.
                sys.stderr.write('note: zemb under %s not started: %s\n'
                                 % (case, error))
                continue
            self.assertEqual((status, err), (0, ''), 'zemb ' + case)
            self.assertEqual(SECONDS.sub(b'', out), self.expected_report,
                             'zemb ' + case)

    def run_limited_zemb(self, limit, drop):
        import subprocess
        process = subprocess.Popen(
            [self.zemb, '--json', self.top], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=lambda: (signal.alarm(HANG_GUARD),
                                limited(limit, drop)))
        out, err = process.communicate(b'')
        return process.returncode, out, err.decode('utf-8', 'replace')


if __name__ == '__main__':
    unittest.main()
