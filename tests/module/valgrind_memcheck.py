"""Runs ZEMB module tests under valgrind's memcheck and judges the reports.

    python valgrind_memcheck.py [--jobs N] VALGRIND SUPPRESSIONS TEST...

Each TEST is a unittest name. One that names a module is split into its
test classes, and every class runs in a memcheck process of its own, N at
a time (memcheck runs a process's threads one at a time, so this is what
spreads the work over the processors; N is their number unless given).

Fails (status 1) when a test fails, on any invalid read, write or free
that the suppressions leave (anywhere in the process), on the use of
uninitialised memory in a frame of the module (ZEMB.so, or ZEMB.*.so as
Python 3 names it), and on memory definitely lost by an allocation with a
frame of the module on its stack. Leaks of the
interpreter's own are not ours to fix and only counted. Exits with 77
(skipped) when VALGRIND is not there.

Forked children are not followed, nor are other programs the tests start.
The tests see ZEMB_MEMCHECK=1 in their environment.
"""

from __future__ import print_function

import inspect
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from multiprocessing.pool import ThreadPool

SKIPPED = 77

# The tests, with the fast path's first, single-threaded attempt given a
# second instead of milliseconds: under memcheck every walk would
# otherwise run out of time and start over in parallel, which is slow
# there. The tests' parallel cases still walk in parallel.
RUN_TESTS = """
import ctypes, sys, unittest
import ZEMB
ctypes.c_long.in_dll(ctypes.CDLL(ZEMB.__file__),
                     'ZEMB_fast_path_solo_nanoseconds').value = 10 ** 9
unittest.main(module=None, argv=['unittest', '-v'] + sys.argv[1:])
"""

MEMCHECK_OPTIONS = (
    '--tool=memcheck', '--xml=yes', '--leak-check=full',
    '--show-leak-kinds=definite', '--errors-for-leak-kinds=definite',
    '--num-callers=40', '--child-silent-after-fork=yes',
    '--trace-children=no',
    # Memcheck runs one thread at a time; without a fair queue for that,
    # the task library's workers spinning for work starve the rest, and a
    # parallel walk of a small tree takes 20 s instead of 0.3.
    '--fair-sched=yes')

# Always a fault, whoever's code it is in.
ACCESS_ERRORS = ('InvalidRead', 'InvalidWrite', 'InvalidFree',
                 'MismatchedFree', 'InvalidJump', 'InvalidMemPool', 'Overlap',
                 'FishyValue')
# A fault when our code is on the stack.
OUR_ERRORS = ('UninitCondition', 'UninitValue', 'SyscallParam',
              'ClientCheck', 'Leak_DefinitelyLost')


def ours(frame):
    obj = frame.findtext('obj') or ''
    fn = frame.findtext('fn') or ''
    name = os.path.basename(obj)
    return (name.startswith('ZEMB.') and name.endswith('.so')) or (
        'zemb::' in fn)


def describe(error):
    what = error.findtext('what') or error.findtext('xwhat/text') or ''
    lines = ['%s: %s' % (error.findtext('kind'), what)]
    for frame in error.findall('stack')[0].findall('frame')[:16]:
        where = frame.findtext('fn') or frame.findtext('obj') or '?'
        if frame.findtext('file'):
            where += ' (%s:%s)' % (frame.findtext('file'),
                                   frame.findtext('line'))
        lines.append('    %s %s' % ('*' if ours(frame) else ' ', where))
    return '\n'.join(lines)


def judge(xml_file):
    """(faults, counts of every kind met) of one memcheck XML report."""
    faults = []
    counts = {}
    root = ElementTree.parse(xml_file).getroot()
    for pair in root.findall('suppcounts/pair'):
        counts['suppressed'] = (counts.get('suppressed', 0) +
                                int(pair.findtext('count')))
    for error in root.findall('error'):
        kind = error.findtext('kind')
        counts[kind] = counts.get(kind, 0) + 1
        frames = [frame for stack in error.findall('stack')
                  for frame in stack.findall('frame')]
        if kind in ACCESS_ERRORS or (kind in OUR_ERRORS and
                                     any(ours(f) for f in frames)):
            faults.append(describe(error))
    return faults, counts


def pieces(tests):
    """The tests, a module's split into its test classes in source order."""
    result = []
    for test in tests:
        if '.' in test:
            result.append(test)
            continue
        module = __import__(test)
        classes = [c for c in vars(module).values()
                   if inspect.isclass(c) and issubclass(c, unittest.TestCase)
                   and c.__module__ == test]
        classes.sort(key=lambda c: inspect.getsourcelines(c)[1])
        result += ['%s.%s' % (test, c.__name__) for c in classes]
    return result


class Run(object):
    """One piece under memcheck: its status, output and judged report."""

    def __init__(self, valgrind, suppressions, test):
        self.test = test
        self.command = [valgrind, '--suppressions=' + suppressions] + list(
            MEMCHECK_OPTIONS)
        self.status = None
        self.output = ''
        self.faults = []
        self.counts = {}
        self.seconds = 0.0

    def __call__(self):
        report = tempfile.NamedTemporaryFile(prefix='zemb-memcheck-',
                                             suffix='.xml', delete=False)
        report.close()
        output = tempfile.TemporaryFile(prefix='zemb-memcheck-')
        start = time.time()
        try:
            environment = dict(os.environ, ZEMB_MEMCHECK='1')
            self.status = subprocess.call(
                self.command + ['--xml-file=' + report.name,
                                sys.executable, '-c', RUN_TESTS, self.test],
                stdout=output, stderr=subprocess.STDOUT, env=environment)
            self.seconds = time.time() - start
            output.seek(0)
            self.output = output.read().decode('utf-8', 'replace')
            self.faults, self.counts = judge(report.name)
        except Exception as error:  # a report memcheck did not finish
            self.faults.append('no memcheck report: %r' % (error,))
        finally:
            output.close()
            os.unlink(report.name)
        return self

    def failed(self):
        return self.status != 0 or bool(self.faults)

    def summary(self):
        counts = ', '.join('%s %d' % item for item in
                           sorted(self.counts.items())) or 'no errors'
        return '%-6s %-60s %6.1f s  memcheck: %s' % (
            'FAILED' if self.failed() else 'ok', self.test, self.seconds,
            counts)


def run_all(runs, jobs):
    """Runs |runs|, |jobs| at a time, printing a line as each ends."""
    pool = ThreadPool(jobs)
    try:
        for run in pool.imap_unordered(Run.__call__, runs):
            print(run.summary())
            sys.stdout.flush()
    finally:
        pool.close()


def usable_processors():
    """The processors this process may run on (taskset narrows them), not
    all the machine has."""
    try:
        with open('/proc/self/status') as status:
            for line in status:
                if line.startswith('Cpus_allowed_list:'):
                    count = 0
                    for part in line.split(':', 1)[1].strip().split(','):
                        low, _, high = part.partition('-')
                        count += int(high or low) - int(low) + 1
                    return max(1, count)
    except (IOError, ValueError):
        pass
    return multiprocessing.cpu_count()


def main(argv):
    args = argv[1:]
    jobs = usable_processors()
    if args[:1] == ['--jobs'] and len(args) > 1:
        jobs = max(1, int(args[1]))
        args = args[2:]
    if len(args) < 3:
        sys.stderr.write(__doc__)
        return 2
    valgrind, suppressions, tests = args[0], args[1], args[2:]
    if not os.path.isfile(valgrind) or not os.access(valgrind, os.X_OK):
        print('valgrind not found (%s): skipped' % valgrind)
        return SKIPPED
    runs = [Run(valgrind, suppressions, test) for test in pieces(tests)]
    print('%d piece(s) under %s, %d at a time' % (len(runs), valgrind,
                                                  jobs))
    sys.stdout.flush()
    run_all(runs, jobs)
    failed = [run for run in runs if run.failed()]
    for run in failed:
        print('\n==== %s (status %s)' % (run.test, run.status))
        print(run.output)
        for fault in run.faults:
            print(fault)
    print('\n%d of %d piece(s) failed' % (len(failed), len(runs)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
