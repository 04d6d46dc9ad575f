"""python -m zemb is the zemb program: the same output, errors and exit
status for the same arguments and input."""

import os
import re
import signal
import subprocess
import sys
import unittest

from api_testing import NATIVE, TreeTestCase

MASKS = [(re.compile(rb'"seconds": [-0-9.e+]+'), b'"seconds": 0'),
         (re.compile(rb'Time consumed [-0-9.e+]+ seconds'),
          b'Time consumed X seconds')]


def masked(data):
    for pattern, replacement in MASKS:
        data = pattern.sub(replacement, data)
    return data


class PythonDashMTest(TreeTestCase):

    def run_both(self, args, stdin=b''):
        outcomes = []
        for program in ([NATIVE], [sys.executable, '-m', 'zemb']):
            process = subprocess.Popen(program + args, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE,
                                       cwd=self.tree.root)
            out, err = process.communicate(stdin)
            outcomes.append((process.returncode, masked(out), err))
        return outcomes

    def test_the_same_runs_as_the_program(self):
        self.tree.file('src/main.c', 'int main;\n')
        self.tree.file(os.fsdecode(b'src/caf\xc3\xa9.\xff'), 'x\ny\n')
        cases = [
            (['--json', 'src', 'nowhere'], b''),
            (['--json', '--by-file', '-k', b'src'], b''),
            (['src', '--total'], b''),
            (['--version'], b''),
            (['--help'], b''),
            (['--no-such-option'], b''),
            ([], b'src,nowhere\n\n'),
            (['src/main.c'], b''),
        ]
        for args, stdin in cases:
            with self.subTest(args=args):
                native, python = self.run_both(args, stdin)
                self.assertEqual(python, native)
        self.assertEqual(self.run_both(['--version'])[1][0], 0)
        self.assertNotEqual(self.run_both(['--no-such-option'])[1][0], 0)

    def test_a_reader_that_goes_away_ends_it_as_it_ends_the_program(self):
        for index in range(3000):
            self.tree.file('many/f%04d.txt' % index, 'x\n')
        for program in ([NATIVE], [sys.executable, '-m', 'zemb']):
            with self.subTest(program=program[-1]):
                process = subprocess.Popen(
                    program + ['--by-file', 'many'], cwd=self.tree.root,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                process.stdout.read(10)
                process.stdout.close()
                process.stderr.read()
                process.stderr.close()
                self.assertEqual(process.wait(), -signal.SIGPIPE)


if __name__ == '__main__':
    unittest.main()
