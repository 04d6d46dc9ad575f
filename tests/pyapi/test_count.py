"""zemb.count against zemb --json: the same document for the same tree and
options, with str and bytes paths; the options; the failures."""

import os
import re
import shutil
import subprocess
import sys
import json
import pathlib
import random
import unittest

import zemb
from api_testing import (FAULT_SHIM, SOURCE_DIR, TreeTestCase, native_json,
                         run_child, without_seconds)

sys.path.insert(0, os.path.join(SOURCE_DIR, 'bench'))
import make_corpus  # noqa: E402

SECONDS = re.compile(r'"seconds": [-0-9.e+]+')

# Names that take every road through the path and key texts: blanks,
# quotes, control bytes, no extension, a trailing dot, and bytes that are
# not UTF-8 (a stray byte, a sequence cut short, a surrogate, an overlong
# form) in names and in extensions.
ODD_NAMES = [
    b'plain.c', b'two words.txt', b"it's \"quoted\".py", b'back\\slash.h',
    b'tab\there.md', b'line\nend.rs', b'\x01ctl.go', b'noext', b'.hidden',
    b'trailing.', b'caf\xc3\xa9.py', b'\xe6\x97\xa5\xe6\x9c\xac.txt',
    b'stray\xff.c', b'ext.\xff', b'cut.\xe2\x82', b'sur.\xed\xa0\x80',
    b'over.\xc0\xaf', b'dir\xfe/inner.x', b'\xf0\x9f\x98\x80.emoji',
]


class SameAsTheProgramTest(TreeTestCase):

    def check_same(self, paths, native_args=(), **options):
        """count(*paths, **options) and zemb --json native_args paths give
        the same document, parsed and as text (but for the seconds), with
        and without --total."""
        report = zemb.count(*paths, **options)
        args = list(native_args) + [os.fsencode(p) for p in paths]
        # The program's status tells what the report holds.
        failed = any(not p.exists or p.errors for p in report.paths)
        for total in (False, True):
            status, text, errors = native_json(
                (['--total'] if total else []) + args)
            self.assertEqual(status, 1 if failed else 0, errors)
            self.assertEqual(without_seconds(report.to_dict(total=total)),
                             without_seconds(text))
            self.assertEqual(SECONDS.sub('"seconds": 0',
                                         report.to_json(total=total)),
                             SECONDS.sub('"seconds": 0', text))
        return report

    def test_the_bench_tree_of_small_files(self):
        root = self.tree.dir('small')
        make_corpus.make_small(root, random.Random(2024), files=1500)
        # keep_going is on by default, as in the program (-k).
        report = self.check_same([root, self.tree.path('nowhere')])
        self.assertEqual(report.total.files, 1500)
        self.assertEqual([p.exists for p in report.paths], [True, False])
        self.check_same([root], ['-k'])
        self.check_same([root], ['--fail-fast'], keep_going=False)
        self.check_same([root], ['-k', '--by-file'], by_file=True,
                        threads=1)

    def test_languages_as_zemb_languages_gives_them(self):
        root = self.tree.dir('small')
        make_corpus.make_small(root, random.Random(7), files=400)
        self.tree.file('small/tool', '#!/bin/sh\n# a comment\necho\n\n')
        self.tree.file('small/data.bin', b'\0\1\2')
        self.tree.file(os.fsdecode(b'small/odd\xff.zz'), 'x\n')
        for given in (root, os.fsencode(root)):
            report = self.check_same([given], ['--languages', '--by-file'],
                                     languages=True, by_file=True)
            self.assertEqual(report.paths[0].skipped.binary, 1)
            self.assertEqual(report.total.files, 402)
            kind = type(given)
            for row in report.rows:
                self.assertIs(type(row.key), kind)
                self.assertEqual(row.code + row.comment + row.blank,
                                 row.lines)
            self.assertEqual(os.fsencode(report.rows[-1].key), b'Other')
        self.check_same([root], ['--languages', '--fail-fast'],
                        languages=True, keep_going=False)

    def test_odd_names_as_str_and_as_bytes(self):
        for name in ODD_NAMES:
            self.tree.file(os.fsdecode(b'odd/' + name), b'x\n' * len(name))
        odd = self.tree.path('odd')
        for given in (odd, os.fsencode(odd), pathlib.Path(odd)):
            report = self.check_same([given], ['-k', '--by-file'],
                                     by_file=True)
            kind = bytes if isinstance(given, bytes) else str
            self.assertEqual(report.paths[0].path, os.fspath(given))
            for row in report.rows:
                self.assertIs(type(row.key), kind)
            for counted in report.paths[0].files:
                self.assertIs(type(counted.path), kind)
            # Every byte of every name comes back.
            self.assertEqual(
                sorted(os.fsencode(f.path) for f in report.paths[0].files),
                sorted(os.path.join(os.fsencode(odd), n) for n in ODD_NAMES))
        keys = [row.key for row in zemb.count(os.fsencode(odd)).rows]
        self.assertIn(b'.\xff', keys)
        self.assertIn(b'.\xe2\x82', keys)
        self.assertEqual(keys, sorted(keys))  # in the keys' byte order


class OptionsTest(TreeTestCase):

    def setUp(self):
        super(OptionsTest, self).setUp()
        for name in ('src/main.c', 'src/util.h', 'src/build/gen.c',
                     'build/out.o', 'tmp1/x.txt', 'notes.md', 'a.o',
                     'debug.log', '.git/config'):
            self.tree.file(name, 'one\ntwo\n')
        self.tree.file('.gitignore', '*.log\n')
        self.tree.file('blob.bin', b'one\0two\n')
        os.symlink('src/main.c', self.tree.path('link.c'))
        os.link(self.tree.path('src/util.h'), self.tree.path('hard.h'))

    def test_each_option_as_the_program_takes_it(self):
        root = self.tree.root
        cases = [
            # (count's options, the program's options)
            ({}, []),
            ({'keep_going': True}, ['-k']),
            ({'keep_going': False}, ['--fail-fast']),
            ({'exclude': ['build']}, ['-k', '--exclude', 'build']),
            ({'exclude': '*.o'}, ['-k', '--exclude', '*.o']),
            ({'exclude': (b'tmp*', 'notes.md')},
             ['-k', '--exclude', 'tmp*', '--exclude', 'notes.md']),
            ({'by_file': True}, ['-k', '--by-file']),
            ({'threads': 1}, ['-k']),
            ({'threads': 3, 'keep_going': False}, ['--fail-fast']),
            ({'languages': True}, ['--languages']),
            ({'ignore': False}, ['--no-ignore']),
            ({'binary': True}, ['--binary']),
            ({'ignore': False, 'binary': True}, ['--all']),
            ({'follow': False}, ['-P']),
            ({'unique': True}, ['--unique']),
            ({'exclude_dir': 'build'}, ['--exclude-dir', 'build']),
            ({'include_ext': ['c', '.h']}, ['--include-ext', 'c,.h']),
            ({'exclude_ext': '*.o', 'include_ext': None},
             ['--exclude-ext', '*.o']),
            ({'languages': True, 'exclude': '*.h', 'by_file': True},
             ['--languages', '--exclude', '*.h', '--by-file']),
        ]
        for options, args in cases:
            with self.subTest(options=options):
                report = zemb.count(root, **options)
                status, text, errors = native_json(args + [root])
                self.assertEqual(status, 0, errors)
                self.assertEqual(without_seconds(report.to_dict()),
                                 without_seconds(text))

    def test_git_keeps_to_what_the_index_tracks(self):
        git = shutil.which('git')
        if git is None:
            self.skipTest('no git')
        root = self.tree.root
        env = dict(os.environ, GIT_CONFIG_NOSYSTEM='1', HOME=root)
        for command in (['init', '-q'], ['add', 'src', 'notes.md']):
            subprocess.check_call([git] + command, cwd=root, env=env)
        report = zemb.count(root, git=True, by_file=True)
        status, text, errors = native_json(['--git', '-k', '--by-file', root])
        self.assertEqual(status, 0, errors)
        self.assertEqual(without_seconds(report.to_dict()),
                         without_seconds(text))
        self.assertEqual(report.total.files, 4)
        with self.assertRaises(ValueError) as raised:
            zemb.count(self.tree.dir('src/build'), '/', git=True)
        self.assertIn('/', str(raised.exception))

    def test_the_defaults_given_are_the_defaults(self):
        defaults = {'ignore': True, 'binary': False, 'follow': True,
                    'unique': False, 'exclude_dir': (), 'include_ext': None,
                    'exclude_ext': None, 'languages': False}
        plain = zemb.count(self.tree.root)
        given = zemb.count(self.tree.root, **defaults)
        self.assertEqual(given.rows, plain.rows)
        self.assertEqual(given.paths[0].skipped, plain.paths[0].skipped)
        self.assertEqual(plain.paths[0].skipped, zemb.Skipped(2, 1))
        with self.assertRaises(ValueError):
            zemb.count(self.tree.root, include_ext=[])

    def test_bad_arguments(self):
        root = self.tree.root
        cases = [
            ((root, os.fsencode(root)), {}, TypeError, 'one type'),
            ((42,), {}, TypeError, 'int'),
            ((root + '\0x',), {}, ValueError, 'null byte'),
            ((root,), {'threads': 0}, ValueError, 'threads'),
            ((root,), {'threads': 'many'}, TypeError, ''),
            ((root,), {'progress': 5}, TypeError, 'callable'),
            ((root,), {'exclude': 5}, TypeError, 'exclude'),
            ((root,), {'exclude': [5]}, TypeError, 'int'),
            ((root,), {'colour': True}, TypeError, 'colour'),
        ]
        for paths, options, error, text in cases:
            with self.subTest(paths=paths, options=options):
                with self.assertRaises(error) as raised:
                    zemb.count(*paths, **options)
                self.assertIn(text, str(raised.exception))
        self.assertEqual(zemb.count().paths, ())


# Run in a child whose reads of the files and listings named secret fail
# with EACCES (the fault shim): the report, or the OSError, as JSON.
FAILING_CHILD = r'''
import json, os, sys, zemb
root = sys.argv[1] if sys.argv[2] == 'str' else os.fsencode(sys.argv[1])
try:
    report = zemb.count(root, keep_going=sys.argv[3] == 'keep')
except OSError as error:
    print(json.dumps([type(error).__name__, error.errno, error.strerror,
                      type(error.filename).__name__,
                      os.fsdecode(error.filename)]))
else:
    print(json.dumps([report.to_dict(),
                      [[type(e.path).__name__, e.errno, e.message,
                        str(e.exception())]
                       for e in report.paths[0].errors]]))
'''


class FailureTest(TreeTestCase):

    def setUp(self):
        super(FailureTest, self).setUp()
        if not FAULT_SHIM:
            self.skipTest('no fault shim')
        self.tree.file('a/one.txt', 'x\n')
        self.tree.file('a/secret.txt', 'x\n')
        self.tree.file('secretdir/two.txt', 'x\n')
        self.env = {'LD_PRELOAD': FAULT_SHIM, 'ZEMB_FAULT_PATH': 'secret',
                    'ZEMB_FAULT': 'open:1+:EACCES;openat:1+:EACCES'}

    def child(self, *args):
        child = run_child(FAILING_CHILD, [self.tree.root] + list(args),
                          env=self.env)
        out, err = child.communicate()
        self.assertEqual(child.returncode, 0, err)
        return json.loads(out.decode('utf-8'))

    def native(self, *args):
        native = subprocess.Popen(
            [os.environ['ZEMB_NATIVE'], '--json'] + list(args) +
            [self.tree.root], env=dict(os.environ, **self.env),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = native.communicate()
        return native.returncode, out.decode('utf-8'), err.decode('utf-8')

    def test_without_keep_going_the_first_failure_raises(self):
        status, out, err = self.native('--fail-fast')
        self.assertEqual(status, 1, err)
        for kind in ('str', 'bytes'):
            with self.subTest(paths=kind):
                name, number, text, filename_type, filename = self.child(
                    kind, 'stop')
                self.assertEqual((name, number, text, filename_type),
                                 ('PermissionError', 13, 'Permission denied',
                                  kind))
                self.assertTrue(filename.startswith(self.tree.root + '/'),
                                filename)
                # The failure the program ends with.
                self.assertIn("[Errno 13] Permission denied: '%s'"
                              % filename, err)

    def test_keep_going_lists_what_it_skipped(self):
        status, out, err = self.native('-k')
        self.assertEqual(status, 1, err)
        for kind in ('str', 'bytes'):
            with self.subTest(paths=kind):
                document, errors = self.child(kind, 'keep')
                self.assertEqual(without_seconds(document),
                                 without_seconds(out))
                self.assertEqual(len(errors), 2)
                for error in errors:
                    self.assertEqual(error[:3],
                                     [kind, 13, 'Permission denied'])
                    self.assertTrue(error[3].startswith(
                        '[Errno 13] Permission denied: '), error)

    def test_a_file_given_is_a_tree_of_one_file(self):
        path = self.tree.path('a/one.txt')
        for given in (path, os.fsencode(path)):
            for keep_going, args in ((True, []), (False, ['--fail-fast'])):
                report = zemb.count(given, keep_going=keep_going)
                status, text, errors = native_json(args + [path])
                self.assertEqual(status, 0, errors)
                self.assertEqual(without_seconds(text),
                                 without_seconds(report.to_dict()))
                self.assertEqual(report.total, zemb.Total(1, 1, 2))

if __name__ == '__main__':
    unittest.main()
