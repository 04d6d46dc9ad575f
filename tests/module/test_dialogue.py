"""init: the console dialogue and its report, in process, through the
launcher, and against the native zemb program."""

import os
import sys
import types
import unittest

import ZEMB
from zemb_testing import (HOST, LAUNCHER, NATIVE, ModuleTestCase, TempTree,
                          mask_time, module_entries, os_error,
                          python_env, run_program, run_python, text_stream)

DOUBLE = '=' * 80
SINGLE = '-' * 80
CLOSING = '#' * 80
HEADER = ('S No.    Extension            No.of files         No.of lines'
          '        File size  ')
PROMPT = 'Enter the directory path seperated by comma(,):'
POSIX_EXAMPLE = 'Path Example : /struct/numbers/files/abc'
BANNER = ('**********************************COMPLETED'
          '*************************************')


def run_init(answer, final='\n'):
    """ZEMB.init() with the line |answer| typed at the prompt (None: end of
    input there) and |final| at the pause: (output, failure)."""
    saved = sys.stdin, sys.stdout
    sys.stdin = text_stream('' if answer is None
                            else answer + '\n' + final)
    sys.stdout = text_stream()
    failure = None
    try:
        try:
            ZEMB.init()
        except Exception as error:
            failure = (type(error).__name__, str(error),
                       module_entries(sys.exc_info()[2]))
    finally:
        output = sys.stdout.getvalue()
        sys.stdin, sys.stdout = saved
    return output, failure


def report_block(path, directory, rows, totals):
    lines = ['', 'Path      :  ' + path, 'Directory :  ' + directory, DOUBLE,
             HEADER, DOUBLE]
    for row in rows:
        lines += [row, SINGLE]
    lines += [DOUBLE, totals, DOUBLE, 'Time consumed <t> seconds', CLOSING]
    return '\n'.join(lines) + '\n'


class TranscriptTest(ModuleTestCase):

    def small_tree(self):
        tree = self.tree()
        tree.file('proj/notes.txt', 'one\ntwo\n')
        tree.file('proj/src/main.py', 'import os\n\nprint 1\n')
        tree.file('proj/src/util.py', 'x = 1\n')
        tree.file('proj/Makefile', 'all:\n')
        return tree

    def test_whole_transcript(self):
        tree = self.small_tree()
        top = tree.path('proj')
        answer = '%s,%s/gone,,%s/' % (top, top, top)
        output, failure = run_init(answer)
        self.assertIsNone(failure)
        rows = [
            '  1       *                           1                 1'
            '            5.0 bytes  ',
            '  2       *.py                        2                 4'
            '            25.0 bytes ',
            '  3       *.txt                       1                 2'
            '            8.0 bytes  ',
        ]
        totals = ('          Total                       4                 7'
                  '            38.0 bytes ')
        expected = (
            POSIX_EXAMPLE + '\n' + PROMPT +
            report_block(top, 'proj', rows, totals) +
            'Given path  %s/gone does not exist\n' % top +
            'Given path   does not exist\n' +
            report_block(top + '/', '', rows, totals) +
            BANNER + '\n')
        self.assertEqual(mask_time(output), expected)
        self.assertEqual(ZEMB.fileExtensionCount, {})

    def test_empty_table_report(self):
        tree = self.tree()
        tree.dir('empty')
        output, _ = run_init(tree.path('empty'))
        self.assertIn('\n'.join([HEADER, DOUBLE, DOUBLE,
                                 '          Total                       0'
                                 '                 0            0.0 bytes  ',
                                 DOUBLE]), output)

    def test_example_line_follows_the_platform(self):
        for platform, windows in (('linux2', False), ('win32', True),
                                  ('cygwin', True), ('darwin', True),
                                  ('freebsd8', False)):
            fake_sys = types.ModuleType('sys')
            fake_sys.platform = platform
            ZEMB.sys = fake_sys
            output, _ = run_init('')
            first = output.split('\n')[0]
            self.assertEqual(first, 'Path Example : C:\\programs\\hyd\\abc'
                             if windows else POSIX_EXAMPLE, platform)

    def test_only_missing_pieces(self):
        output, failure = run_init(' /tmp, /usr')
        self.assertIsNone(failure)
        self.assertEqual(output, POSIX_EXAMPLE + '\n' + PROMPT +
                         'Given path   /tmp does not exist\n'
                         'Given path   /usr does not exist\n' + BANNER + '\n')

    def test_earlier_tallies_join_the_first_report_and_are_emptied(self):
        tree = self.small_tree()
        table = ZEMB.fileExtensionCount
        table['.zz'] = [2, 3, 4]
        output, _ = run_init(tree.path('proj'))
        self.assertIn('*.zz                        2                 3', output)
        self.assertIs(ZEMB.fileExtensionCount, table)
        self.assertEqual(table, {})


class DialogueFailureTest(ModuleTestCase):

    def test_end_of_input_at_the_prompt(self):
        output, failure = run_init(None)
        self.assertEqual(output, POSIX_EXAMPLE + '\n' + PROMPT)
        self.assertEqual(failure, ('EOFError', 'EOF when reading a line',
                                   ['ZEMB.init']))

    def test_end_of_input_at_the_final_pause(self):
        output, failure = run_init('nowhere', final='')
        self.assertTrue(output.endswith(BANNER + '\n'))
        self.assertEqual(failure[0], 'EOFError')

    def test_regular_file_piece_stops_the_dialogue_and_keeps_tallies(self):
        tree = self.tree()
        tree.file('ok/a.txt', 'a\n')
        plain = tree.file('plain.txt', 'x\n')
        ZEMB.fileExtensionCount['.kept'] = [1, 1, 1]
        output, failure = run_init('%s,%s,%s' % (tree.path('ok'), plain,
                                                  tree.path('ok')))
        self.assertEqual(failure, os_error(20, plain)[:2] +
                         (['ZEMB.init', 'ZEMB.dir_line_count'],))
        self.assertEqual(output.count('Path      :'), 1)
        self.assertNotIn('COMPLETED', output)
        self.assertEqual(ZEMB.fileExtensionCount, {})

    def test_short_entry_fails_at_its_row(self):
        tree = self.tree()
        tree.dir('empty')
        ZEMB.fileExtensionCount['.a'] = [1, 2, 3]
        ZEMB.fileExtensionCount['.b'] = [1, 2]
        output, failure = run_init(tree.path('empty'))
        self.assertEqual(failure, ('IndexError', 'list index out of range',
                                   ['ZEMB.init']))
        self.assertTrue(output.endswith('*.a                         1'
                                        '                 2            '
                                        '3.0 bytes  \n' + SINGLE + '\n'))
        self.assertEqual(sorted(ZEMB.fileExtensionCount), ['.a', '.b'])

    def test_missing_names_fail_inside_init(self):
        tree = self.tree()
        tree.dir('empty')
        for name in ('sys', 'os', 'time', 'dir_line_count', 'convert_bytes',
                     'fileExtensionCount'):
            saved = vars(ZEMB).pop(name)
            try:
                _, failure = run_init(tree.path('empty'))
            finally:
                vars(ZEMB)[name] = saved
            self.assertEqual(failure, (
                'NameError', "name '%s' is not defined" % name, ['ZEMB.init']))


class HostReportTest(ModuleTestCase):
    """Tables the frontend cannot format are reported through host objects,
    with the same field rules."""

    def test_unusual_entries(self):
        tree = self.tree()
        tree.dir('empty')
        table = ZEMB.fileExtensionCount
        table['.big'] = [1, 10 ** 20, 2 ** 70]
        table['.f'] = [2, 1.5, 2048, 'extra']
        table[''] = [1, 0, 0]
        output, failure = run_init(tree.path('empty'))
        if HOST.none_size_field is None:
            # The row of .big is where the report fails.
            self.assertEqual(failure, (
                'TypeError',
                'unsupported format string passed to NoneType.__format__',
                ['ZEMB.init']))
            self.assertTrue(output.endswith(SINGLE + '\n'))
            self.assertEqual(output.count('*'), 1)
            return
        self.assertIsNone(failure)
        rows = [
            '  1       *                           1                 0'
            '            0.0 bytes  ',
            '  2       *.big                       1       '
            '100000000000000000000            %s' % HOST.none_size_field,
            '  3       *.f                         2               1.5'
            '            2.0 KB     ',
        ]
        # The line sum became a float: 1e+20 in the field of 11.
        totals = ('          Total                       4             1e+20'
                  '            %s' % HOST.none_size_field)
        self.assertIn('\n'.join([rows[0], SINGLE, rows[1], SINGLE, rows[2],
                                 SINGLE, DOUBLE, totals, DOUBLE]), output)

    def test_rebound_convert_bytes_is_called_per_row_and_for_the_totals(self):
        tree = self.tree()
        tree.dir('empty')
        ZEMB.fileExtensionCount['.a'] = [1, 1, 10]
        ZEMB.fileExtensionCount['.b'] = [1, 1, 20]
        calls = []
        original = ZEMB.convert_bytes
        ZEMB.convert_bytes = lambda n: calls.append(n) or original(n)
        output, failure = run_init(tree.path('empty'))
        self.assertIsNone(failure)
        self.assertEqual(calls, [10, 20, 30])

    def test_thousandth_row_widens(self):
        tree = self.tree()
        tree.dir('empty')
        for i in range(1000):
            ZEMB.fileExtensionCount['.k%04d' % i] = [1, 1, 1]
        output, _ = run_init(tree.path('empty'))
        self.assertIn('\n1000       *.k0999                     1', output)


class InterruptTest(unittest.TestCase):
    """Ctrl-C during a count that would take minutes stops it at once."""

    CODE = '\n'.join([
        'import ZEMB, os, signal, sys, threading, time, traceback, types',
        'if sys.argv[2] == "generic":',
        '    w = types.ModuleType("os"); w.__dict__.update(os.__dict__)',
        '    ZEMB.os = w',
        'threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()',
        'try:',
        '    ZEMB.dir_line_count(sys.argv[1])',
        '    print("completed")',
        'except KeyboardInterrupt:',
        '    names = [e[2] for e in traceback.extract_tb(sys.exc_info()[2])]',
        '    print("interrupted " + names[1])',
    ])

    def test_interrupt_both_paths(self):
        tree = TempTree()
        try:
            huge = tree.path('huge.bin')
            with open(huge, 'wb') as f:
                try:
                    f.truncate(4 << 40)  # sparse: reads as zeros, slowly
                except (IOError, OSError):
                    self.skipTest('no room for a sparse 4 TiB file')
            for path in ('fast', 'generic'):
                status, out, err = run_python(self.CODE, argv=[tree.root, path])
                self.assertEqual((status, out),
                                 (0, 'interrupted ZEMB.dir_line_count\n'), err)
        finally:
            tree.remove()


# The dialogue run three ways on the same tree and input: the native zemb
# program, ZEMB.init() in the interpreter, and the launcher.
@unittest.skipUnless(NATIVE and LAUNCHER, 'needs the zemb and launcher paths')
class DifferentialTest(unittest.TestCase):

    def setUp(self):
        self.tree = TempTree()
        t = self.tree
        t.file('p/a.txt', 'one\ntwo\n')
        t.file('p/b.TXT', 'x')
        t.file('p/.hidden', '\n\n\n')
        t.file('p/sub/c.py', 'print 1\n' * 30)
        t.file('p/sub/deeper/d.c', 'int x;\r\nint y;\r\n')
        t.file('p/sub/deeper/e.', '')
        t.file('p/sub/blank.txt ', 'z\n')
        t.link('p/sub/up', t.path('p'))
        t.link('p/alias.md', t.path('p/a.txt'))
        t.link('p/broken', t.path('nothing'))
        t.fifo('p/pipe')
        t.file('q/only.bin', '\0' * 3000)
        t.file('plain.txt', 'a\n')

    def tearDown(self):
        self.tree.remove()

    def run_three(self, answer):
        stdin = answer + '\n\n'
        native = run_program([NATIVE], stdin, cwd=self.tree.root)
        module = run_program([sys.executable, '-c',
                              'import ZEMB; ZEMB.init()'], stdin,
                             env=python_env(), cwd=self.tree.root)
        launcher = run_program([LAUNCHER], stdin, cwd=self.tree.root)
        return native, module, launcher

    def test_same_output_three_ways(self):
        answers = [
            'p',
            'p,q,p/,p//,missing,, p,p/sub/deeper',
            '',
            'q,q',
            self.tree.path('p'),
        ]
        for answer in answers:
            native, module, launcher = self.run_three(answer)
            self.assertEqual(native[0], 0, native[2])
            for other in (module, launcher):
                self.assertEqual(other[0], 0, other[2])
                self.assertEqual(mask_time(other[1]), mask_time(native[1]),
                                 answer)

    def test_same_output_up_to_a_failure(self):
        for answer in ('q,plain.txt,p', ):
            results = self.run_three(answer)
            outputs = set(mask_time(out) for _, out, _ in results)
            self.assertEqual(len(outputs), 1, answer)
            # zemb names the error as 2.7 does.
            native_error = 'OSError: ' + os_error(20, 'plain.txt')[1]
            host_error = '%s: %s' % os_error(20, 'plain.txt')[:2]
            for (status, _, err), error in zip(results, (native_error,
                                                         host_error,
                                                         host_error)):
                self.assertEqual(status, 1)
                self.assertTrue(err.rstrip().endswith(error), err)

    def test_end_of_input_at_the_prompt(self):
        for argv, env in (([NATIVE], None),
                          ([sys.executable, '-c', 'import ZEMB; ZEMB.init()'],
                           python_env()),
                          ([LAUNCHER], None)):
            status, out, err = run_program(argv, '', env=env)
            self.assertEqual((status, out), (1, POSIX_EXAMPLE + '\n' + PROMPT))
            self.assertTrue(err.rstrip().endswith(
                'EOFError: EOF when reading a line'), err)


class MainModuleTest(unittest.TestCase):

    @unittest.skipUnless(LAUNCHER, 'needs the launcher')
    def test_launcher_failure_prints_the_hosts_traceback(self):
        status, out, err = run_program([LAUNCHER], '')
        self.assertEqual(status, 1)
        self.assertEqual(err, '\n'.join([
            'Traceback (most recent call last):',
            '  File "<ZEMB>", line 0, in init ZEMB',
            '  File "<ZEMB>", line 0, in ZEMB.init',
            'EOFError: EOF when reading a line', '']))

    def test_flag_set_before_import_runs_the_dialogue_during_it(self):
        # The input builtin is replaced before the module takes it, so the
        # stand-in can look at the namespace while the dialogue runs (found
        # among the collector's objects: on 3 the module is not yet in
        # sys.modules while it initialises).
        code = '\n'.join([
            'import %s as builtins, ctypes, gc, sys' % HOST.builtins_name,
            'lib = ctypes.CDLL(sys.argv[1])',
            'ctypes.c_int.in_dll(lib, "ZEMB_module_is_main").value = 1',
            'real = builtins.%s' % HOST.input_name,
            'def probe(*prompt):',
            '    ns, = [o for o in gc.get_objects() if type(o) is dict and',
            '           "dir_line_count" in o and "fileExtensionCount" in o]',
            '    sys.stderr.write("%s %s\\n" % (ns["__name__"],',
            '                                   "__test__" in ns))',
            '    return real(*prompt)',
            'builtins.%s = probe' % HOST.input_name,
            'import ZEMB',
            'sys.stdout.write("imported %s %s\\n" % (ZEMB.__name__,',
            '                                        ZEMB.__test__))',
        ])
        status, out, err = run_python(code, 'nowhere\n\n',
                                      argv=[ZEMB.__file__])
        self.assertEqual(status, 0, err)
        self.assertEqual(out, POSIX_EXAMPLE + '\n' + PROMPT +
                         'Given path  nowhere does not exist\n' + BANNER +
                         '\nimported __main__ {}\n')
        self.assertEqual(err, '__main__ False\n__main__ False\n')

    def test_failed_dialogue_fails_the_import(self):
        code = '\n'.join([
            'import ctypes, sys, traceback',
            'lib = ctypes.CDLL(sys.argv[1])',
            'ctypes.c_int.in_dll(lib, "ZEMB_module_is_main").value = 1',
            'try:',
            '    import ZEMB',
            'except EOFError:',
            '    print([e[2] for e in traceback.extract_tb(sys.exc_info()[2])])',
        ])
        status, out, err = run_python(code, '', argv=[ZEMB.__file__])
        self.assertEqual(status, 0, err)
        self.assertTrue(out.endswith(
            "['<module>', 'init ZEMB', 'ZEMB.init']\n"), out)


if __name__ == '__main__':
    unittest.main()
