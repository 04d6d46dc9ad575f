"""Runs ZEMB module tests under valgrind's memcheck and judges the report.

    python valgrind_memcheck.py VALGRIND SUPPRESSIONS TEST...

Fails (status 1) when the tests fail, on any invalid read, write or free
that the suppressions leave (anywhere in the process), on the use of
uninitialised memory in a frame of ZEMB.so, and on memory definitely lost
by an allocation with a frame of ZEMB.so on its stack. Leaks of the
interpreter's own are not ours to fix and only counted. Exits with 77
(skipped) when VALGRIND is not there.

Forked children are not followed, nor are other programs the tests start.
"""

import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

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
    return os.path.basename(obj) == 'ZEMB.so' or 'zemb::' in fn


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


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    valgrind, suppressions, tests = argv[1], argv[2], argv[3:]
    if not os.path.isfile(valgrind) or not os.access(valgrind, os.X_OK):
        print 'valgrind not found (%s): skipped' % valgrind
        return SKIPPED
    report = tempfile.NamedTemporaryFile(prefix='zemb-memcheck-',
                                         suffix='.xml', delete=False)
    report.close()
    command = [valgrind, '--tool=memcheck', '--xml=yes',
               '--xml-file=' + report.name,
               '--suppressions=' + suppressions,
               '--leak-check=full', '--show-leak-kinds=definite',
               '--errors-for-leak-kinds=definite', '--num-callers=40',
               '--child-silent-after-fork=yes', '--trace-children=no',
               sys.executable, '-c', RUN_TESTS] + tests
    print ' '.join(command)
    sys.stdout.flush()
    try:
        status = subprocess.call(command)
        faults, counts = judge(report.name)
    finally:
        os.unlink(report.name)
    print 'memcheck: %s' % (', '.join('%s %d' % item for item in
                                      sorted(counts.items())) or
                            'no errors')
    for fault in faults:
        print fault
    if status != 0:
        print 'the tests failed under valgrind (status %d)' % status
    if faults:
        print '%d fault(s) in the memcheck report' % len(faults)
    return 1 if status != 0 or faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
