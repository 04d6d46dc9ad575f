"""What zemb shows of itself: records that are immutable, equal by value
and picklable, readable reprs, signatures, docstrings and the version."""

import builtins
import copy
import inspect
import os
import pickle
import pydoc
import types
import unittest

import zemb
from zemb import _zemb
from api_testing import TreeTestCase

RECORDS = [zemb.Row, zemb.Total, zemb.CountedFile, zemb.SkippedItem,
           zemb.Skipped, zemb.Progress, zemb.PathReport, zemb.Report]


class RecordsTest(TreeTestCase):

    def report(self, paths_type=str):
        self.tree.file('a/x.py', 'one\ntwo\n')
        self.tree.file('a/b/y.txt', 'one\n')
        root = self.tree.path('a')
        if paths_type is bytes:
            root = os.fsencode(root)
        return zemb.count(root, self.tree.path('gone') if paths_type is str
                          else os.fsencode(self.tree.path('gone')),
                          by_file=True)

    def test_reports_pickle_and_copy_to_equal_values(self):
        for paths_type in (str, bytes):
            report = self.report(paths_type)
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                again = pickle.loads(pickle.dumps(report, protocol))
                self.assertEqual(again, report)
                self.assertEqual(hash(again), hash(report))
                self.assertEqual(again.to_dict(), report.to_dict())
            self.assertEqual(copy.deepcopy(report), report)
            self.assertEqual(copy.copy(report.rows[0]), report.rows[0])

    def test_records_are_equal_by_value_and_immutable(self):
        row = zemb.Row('.py', 1, 2, 3)
        cases = [
            (zemb.Row('.py', 1, 2, 3), True),
            (zemb.Row(key='.py', files=1, lines=2, bytes=3), True),
            (zemb.Row('.py', 1, 2, 3, code=1, comment=0, blank=1), False),
            (zemb.Row(b'.py', 1, 2, 3), False),
            (zemb.Row('.py', 1, 2, 4), False),
            (zemb.Total(1, 2, 3), False),
            (('.py', 1, 2, 3), False),
        ]
        for other, equal in cases:
            with self.subTest(other=other):
                self.assertEqual(row == other, equal)
                self.assertEqual(row != other, not equal)
                if equal:
                    self.assertEqual(hash(row), hash(other))
        self.assertEqual(len({row, zemb.Row('.py', 1, 2, 3)}), 1)
        report = self.report()
        for record, field in ((row, 'files'), (report, 'paths'),
                              (report.paths[0], 'rows'),
                              (report.paths[0].files[0], 'path')):
            with self.assertRaises(AttributeError):
                setattr(record, field, 0)
            with self.assertRaises(AttributeError):
                delattr(record, field)
            with self.assertRaises(AttributeError):
                record.new_field = 1
        self.assertIsInstance(report.paths, tuple)
        self.assertIsInstance(report.paths[0].rows, tuple)
        with self.assertRaises(TypeError):
            zemb.Row('.py', 1, 2)
        with self.assertRaises(TypeError):
            zemb.Row('.py', 1, 2, 3, colour=1)

    def test_reprs_read_well(self):
        report = self.report()
        row = report.rows[0]
        self.assertEqual(repr(row), "Row(key='.py', files=1, lines=2, bytes=8)")
        self.assertEqual(eval(repr(row), vars(zemb)), row)
        self.assertEqual(repr(zemb.Row('.c', 1, 2, 3, 4, 5, 6)),
                         'Row(key=\'.c\', files=1, lines=2, bytes=3, code=4, '
                         'comment=5, blank=6)')
        self.assertEqual(repr(report.total),
                         'Total(files=2, lines=3, bytes=12)')
        self.assertEqual(repr(report.paths[0]),
                         '<PathReport %r: 2 files, 3 lines, 12 bytes in 2 rows>'
                         % self.tree.path('a'))
        self.assertEqual(repr(report.paths[1]),
                         '<PathReport %r: does not exist>'
                         % self.tree.path('gone'))
        self.assertEqual(repr(report),
                         '<Report of 2 paths: 2 files, 3 lines, 12 bytes in '
                         '2 rows>')


class SignaturesTest(unittest.TestCase):

    def test_count_shows_its_parameters(self):
        parameters = list(inspect.signature(zemb.count).parameters.values())
        self.assertEqual(
            [(p.name, p.kind, p.default) for p in parameters],
            [('paths', inspect.Parameter.VAR_POSITIONAL,
              inspect.Parameter.empty)] +
            [(name, inspect.Parameter.KEYWORD_ONLY, default)
             for name, default in (
                 ('ignore', True), ('binary', False), ('follow', True),
                 ('unique', False), ('exclude', ()), ('exclude_dir', ()),
                 ('include_ext', None), ('exclude_ext', None),
                 ('git', False), ('languages', False), ('by_file', False),
                 ('keep_going', True), ('threads', None),
                 ('progress', None))])
        # help() shows them (3.13 puts each on a line of its own).
        text = ''.join(pydoc.plaintext.document(zemb.count).split())
        self.assertIn('count(*paths,ignore=True,binary=False,', text)
        self.assertIn('threads=None,progress=None)', text)

    def test_every_function_has_a_signature_and_a_docstring(self):
        native = [value for value in vars(_zemb).values()
                  if isinstance(value, types.BuiltinFunctionType)]
        self.assertTrue(native)
        for function in native:
            with self.subTest(function=function.__name__):
                self.assertTrue(function.__text_signature__)
                inspect.signature(function)
                self.assertTrue(function.__doc__)
        self.assertEqual(
            list(inspect.signature(_zemb.count).parameters),
            ['paths', 'exclude', 'git', 'by_file', 'keep_going', 'threads',
             'progress', 'languages', 'ignore', 'binary', 'follow', 'unique',
             'exclude_dir', 'include_ext', 'exclude_ext'])
        public = [getattr(zemb, name) for name in zemb.__all__
                  if name != '__version__']
        for value in public + [getattr(record, name) for record in RECORDS
                               for name in ('to_dict', 'to_json',
                                            'exception')
                               if name in vars(record)]:
            with self.subTest(name=value.__name__):
                self.assertTrue(inspect.getdoc(value))
                inspect.signature(value)
        self.assertTrue(zemb.__doc__)

    def test_the_version_is_the_projects(self):
        self.assertEqual(zemb.__version__, os.environ['ZEMB_VERSION'])

    def test_typing_files_are_installed_with_the_package(self):
        folder = os.path.dirname(zemb.__file__)
        self.assertTrue(os.path.isfile(os.path.join(folder, 'py.typed')))
        with open(os.path.join(folder, '__init__.pyi')) as stub:
            stubs = stub.read()
        compile(stubs, '__init__.pyi', 'exec')
        for name in zemb.__all__:
            if name != '__version__':
                self.assertRegex(stubs, r'(class|def) %s\b' % name)

    def test_the_legacy_module_is_untouched_by_an_import(self):
        self.assertNotIn('ZEMB', dir(builtins))
        self.assertFalse(hasattr(zemb, 'fileExtensionCount'))


if __name__ == '__main__':
    unittest.main()
