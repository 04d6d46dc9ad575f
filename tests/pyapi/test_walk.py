"""zemb.count while it walks: progress, an exception from it, Ctrl-C, the
interpreter lock released, several threads at once. A walk is held where
a test needs it by the fault shim: reads of *.gated give zeros until the
test releases them."""

import json
import os
import signal
import threading
import unittest

import zemb
from api_testing import (FAULT_SHIM, TreeTestCase, gate_environment,
                         release_gate, run_child)

# Counts argv[1], whose held file is released after argv[2] progress calls
# (never when 0); prints each call, then the result or the exception.
PROGRESS_CHILD = r'''
import json, os, sys, time, zemb
root, release_after, release = sys.argv[1], int(sys.argv[2]), sys.argv[3]
calls = []
def progress(p):
    calls.append([p.files, p.lines, p.bytes, p.folder, time.monotonic()])
    if sys.argv[4] == 'raise':
        raise LookupError('stop here')
    if len(calls) == release_after:
        open(release, 'w').close()
try:
    report = zemb.count(root, progress=progress)
    outcome = [report.total.files, report.total.lines, report.total.bytes]
except LookupError as error:
    outcome = repr(error)
print(json.dumps([calls, outcome]))
'''

# Counts argv[1] after saying so, and tells how it ended.
INTERRUPTED_CHILD = r'''
import sys, zemb
def progress(p):
    if not said:
        said.append(1)
        print('walking', flush=True)
said = []
try:
    zemb.count(sys.argv[1], progress=progress)
    print('finished')
except KeyboardInterrupt:
    print('KeyboardInterrupt')
'''

# Counts argv[1] on another thread, while this one, which could not run if
# the walk kept the interpreter lock, releases the held file.
LOCK_CHILD = r'''
import os, sys, threading, time, zemb
result = []
walk = threading.Thread(target=lambda: result.append(zemb.count(sys.argv[1])))
walk.start()
while not os.path.exists(sys.argv[2]):
    open(sys.argv[2], 'w').close()
walk.join()
print(result[0].total.files)
'''


class HeldWalkTest(TreeTestCase):

    def setUp(self):
        super(HeldWalkTest, self).setUp()
        if not FAULT_SHIM:
            self.skipTest('no fault shim')
        self.tree.file('top/a.py', 'one\n')
        self.tree.file('top/sub/b.txt', 'one\ntwo\n')
        self.tree.file('top/sub/held.gated', 'x\n' * 10)

    def run_progress_child(self, release_after, mode):
        child = run_child(PROGRESS_CHILD,
                          [self.tree.path('top'), str(release_after),
                           self.tree.path('.release'), mode],
                          env=gate_environment(self.tree))
        out, err = child.communicate()
        self.assertEqual(child.returncode, 0, err)
        return json.loads(out.decode('utf-8'))

    def test_progress_is_called_at_most_ten_times_a_second(self):
        calls, outcome = self.run_progress_child(5, 'count')
        self.assertEqual(outcome, [3, 13, 32])
        self.assertGreaterEqual(len(calls), 5)
        folders = (self.tree.path('top'), self.tree.path('top/sub'))
        for before, after in zip(calls, calls[1:]):
            self.assertGreaterEqual(after[4] - before[4], 0.1)
            self.assertLessEqual(before[:3], after[:3])
        for files, lines, size, folder, _ in calls:
            self.assertIn(folder, folders)
            self.assertLessEqual((files, lines, size), (2, 3, 12))

    def test_an_exception_from_progress_stops_the_walk(self):
        # The held file is never released: only the exception ends the walk.
        calls, outcome = self.run_progress_child(0, 'raise')
        self.assertEqual(len(calls), 1)
        self.assertEqual(outcome, "LookupError('stop here')")

    def test_ctrl_c_raises_keyboard_interrupt(self):
        child = run_child(INTERRUPTED_CHILD, [self.tree.path('top')],
                          env=gate_environment(self.tree))
        self.addCleanup(child.stdout.close)
        self.addCleanup(child.stderr.close)
        self.assertEqual(child.stdout.readline(), b'walking\n')
        child.send_signal(signal.SIGINT)
        self.assertEqual(child.stdout.read(), b'KeyboardInterrupt\n')
        self.assertEqual(child.wait(), 0)

    def test_the_walk_runs_without_the_interpreter_lock(self):
        child = run_child(LOCK_CHILD, [self.tree.path('top'),
                                       self.tree.path('.release')],
                          env=gate_environment(self.tree))
        out, err = child.communicate()
        self.assertEqual((child.returncode, out), (0, b'3\n'), err)


class ThreadsTest(TreeTestCase):

    def test_four_threads_at_once_each_get_their_own_result(self):
        trees = []
        for index in range(4):
            for name in range(5 * (index + 1)):
                self.tree.file('t%d/d%d/f%d.e%d' % (index, name % 3, name,
                                                    index), 'l\n' * name)
            trees.append(self.tree.path('t%d' % index))
        alone = [zemb.count(root, by_file=index % 2 == 0)
                 for index, root in enumerate(trees)]
        barrier = threading.Barrier(4)
        together = [None] * 4

        def count(index):
            barrier.wait()
            for _ in range(20):
                report = zemb.count(trees[index], by_file=index % 2 == 0,
                                    threads=index + 1)
                if together[index] is None:
                    together[index] = report
                self.assertEqual(report.paths[0].rows,
                                 together[index].paths[0].rows)

        threads = [threading.Thread(target=count, args=(i,))
                   for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for index in range(4):
            self.assertEqual(together[index].rows, alone[index].rows)
            self.assertEqual(together[index].to_dict()['paths'][0]['total'],
                             alone[index].to_dict()['paths'][0]['total'])
            if index % 2 == 0:
                self.assertEqual(together[index].paths[0].files,
                                 alone[index].paths[0].files)


if __name__ == '__main__':
    unittest.main()
