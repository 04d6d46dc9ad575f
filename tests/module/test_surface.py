"""The module's surface: its namespace, function objects, argument rules,
documentation texts and the version check of initialisation."""

import gc
import os
import sys
import time
import unittest

import ZEMB
from zemb_testing import (FAKE_HOST_VERSION, HOST, ModuleTestCase,
                          call_captured, run_python)

ITEM_DOC = ('\n    This method returns the total number of lines count in each '
            'file\n    ')
SIZE_DOC = '\n    This function will convert bytes to MB.... GB... etc\n    '


class NamespaceTest(unittest.TestCase):

    def test_import_binds_exactly_the_namespace_and_prints_nothing(self):
        code = '\n'.join([
            'import sys, %s as builtins, os, time' % HOST.builtins_name,
            'import ZEMB',
            'sys.stderr.write(repr(sorted(vars(ZEMB))) + "\\n")',
            'assert ZEMB.__builtins__ is builtins',
            'assert ZEMB.os is os and ZEMB.time is time and ZEMB.sys is sys',
            'assert type(ZEMB.fileExtensionCount) is dict',
            'assert ZEMB.fileExtensionCount == {} and ZEMB.__test__ == {}',
            'assert ZEMB.__name__ == "ZEMB" and ZEMB.__doc__ is None',
        ])
        # Input is closed: a dialogue would fail at once.
        status, out, err = run_python(code, '')
        self.assertEqual((status, out), (0, ''), err)
        self.assertEqual(
            err.strip(),
            repr(sorted(HOST.module_attributes + [
                '__test__', 'convert_bytes', 'dir_line_count',
                'fileExtensionCount', 'init', 'item_line_count', 'os', 'sys',
                'time'])))

    def test_imports_use_the_builtins_import_of_the_moment(self):
        code = '\n'.join([
            'import sys, %s as builtins' % HOST.builtins_name,
            'real = builtins.__import__',
            'def noting(name, globals=None, locals=None, fromlist=None,',
            '           level=%d):' % HOST.import_level,
            '    if globals is not None and globals.get("__name__") == "ZEMB":',
            '        sys.stdout.write("%s %s %s %s %s\\n" % (',
            '            name, locals, fromlist, level,',
            '            sorted(k for k in ("time", "os", "sys") if k in globals)))',
            '    return real(name, globals, locals, fromlist, level)',
            'builtins.__import__ = noting',
            'import ZEMB',
        ])
        status, out, err = run_python(code)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "time {} [] %d []\nos {} [] %d ['time']\n"
                              "sys {} [] %d ['os', 'time']\n"
                         % ((HOST.import_level,) * 3))

    def test_first_missing_builtin_fails_the_import(self):
        code = '\n'.join([
            'import %s as builtins, sys, traceback' % HOST.builtins_name,
            'del builtins.round, builtins.sum',
            'try:',
            '    import ZEMB',
            'except NameError as e:',
            '    sys.stdout.write("%s %s\\n" % (',
            '        e, [x[2] for x in traceback.extract_tb(sys.exc_info()[2])]))',
        ])
        status, out, err = run_python(code)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "name 'sum' is not defined ['<module>', "
                              "'init ZEMB']\n")

    def test_no_builtin_methods_only_function_objects(self):
        function_type = type(ZEMB.init)
        for name in ('item_line_count', 'convert_bytes', 'dir_line_count',
                     'init'):
            function = getattr(ZEMB, name)
            self.assertIs(type(function), function_type)
            self.assertNotIsInstance(function, type(len))


class FunctionObjectTest(ModuleTestCase):

    IDENTITIES = [
        ('item_line_count', 'item_line_count', ITEM_DOC),
        ('convert_bytes', 'convert_bytes', SIZE_DOC),
        ('dir_line_count', 'dir_line_count', None),
        ('init', 'init', None),
    ]

    def test_names_documentation_module_and_globals(self):
        for name, qualname, doc in self.IDENTITIES:
            function = getattr(ZEMB, name)
            self.assertEqual(function.__name__, name)
            self.assertEqual(function.__qualname__, qualname)
            self.assertEqual(function.__module__, 'ZEMB')
            self.assertEqual(function.__doc__, doc)
            self.assertIs(function.__globals__, vars(ZEMB))
            # 2.7's aliases of __name__ and __globals__.
            if HOST.legacy_function_attributes:
                name_alias, globals_alias = HOST.legacy_function_attributes
                self.assertEqual(getattr(function, name_alias), name)
                self.assertIs(getattr(function, globals_alias), vars(ZEMB))
            for attribute in ('func_name', 'func_globals'):
                if attribute not in HOST.legacy_function_attributes:
                    self.assertFalse(hasattr(function, attribute))

    def test_documentation_texts_frame_the_sentence(self):
        for doc in (ZEMB.item_line_count.__doc__, ZEMB.convert_bytes.__doc__):
            self.assertTrue(doc.startswith('\n    '))
            self.assertTrue(doc.endswith('\n    '))
            self.assertNotIn('\n', doc.strip())

    def test_attributes_can_be_read_replaced_and_added(self):
        function = ZEMB.convert_bytes
        saved = (function.__name__, function.__qualname__, function.__doc__)
        try:
            function.__name__ = 'renamed'
            function.__qualname__ = 'Outer.renamed'
            function.__doc__ = 'new text'
            function.marker = 42
            self.assertEqual((function.__name__, function.__qualname__,
                              function.__doc__), ('renamed', 'Outer.renamed',
                                                  'new text'))
            self.assertEqual(function.__dict__, {'marker': 42})
            self.assertNotIn('marker', vars(ZEMB.init))
            del function.__doc__
            self.assertIsNone(function.__doc__)
            with self.assertRaises(TypeError):
                function.__name__ = 3
            with self.assertRaises(TypeError):
                function.__qualname__ = None
            # Renamed, it still works and still reports its defined name.
            self.assertEqual(function(2048), '2.0 KB')
            with self.assertRaises(TypeError) as raised:
                function()
            self.assertEqual(str(raised.exception),
                             'convert_bytes() takes exactly one argument '
                             '(0 given)')
        finally:
            (function.__name__, function.__qualname__, function.__doc__) = saved
            del function.marker

    def test_identity_comparison_and_hashing(self):
        a, b = ZEMB.item_line_count, ZEMB.dir_line_count
        self.assertTrue(a == a)
        self.assertFalse(a == b)
        self.assertTrue(a != b)
        self.assertEqual(hash(a), object.__hash__(a))
        self.assertEqual({a: 1, b: 2}[a], 1)

    def test_binds_as_a_method_in_a_class(self):
        class Holder(object):
            size = ZEMB.convert_bytes
        # The instance becomes the argument, as for a host function.
        with self.assertRaises(TypeError) as raised:
            Holder().size()
        self.assertIn(HOST.plain_object_size_error, str(raised.exception))
        self.assertEqual(Holder.__dict__['size'](5), '5.0 bytes')


class ArgumentShapeTest(ModuleTestCase):

    CASES = [
        (lambda: ZEMB.convert_bytes(),
         'convert_bytes() takes exactly one argument (0 given)'),
        (lambda: ZEMB.convert_bytes(1, 2),
         'convert_bytes() takes exactly one argument (2 given)'),
        (lambda: ZEMB.convert_bytes(num=1),
         'convert_bytes() takes no keyword arguments'),
        (lambda: ZEMB.convert_bytes(1, num=1),
         'convert_bytes() takes no keyword arguments'),
        (lambda: ZEMB.item_line_count(),
         'item_line_count() takes exactly one argument (0 given)'),
        (lambda: ZEMB.item_line_count(path='.'),
         'item_line_count() takes no keyword arguments'),
        (lambda: ZEMB.dir_line_count('.', '.'),
         'dir_line_count() takes exactly one argument (2 given)'),
        (lambda: ZEMB.init(1), 'init() takes no arguments (1 given)'),
        (lambda: ZEMB.init(x=1), 'init() takes no keyword arguments'),
    ]

    def test_wrong_shapes_fail_before_any_logic(self):
        # Had any logic run, the dialogue would print or the count would
        # touch the table or the missing-directory line would appear.
        ZEMB.fileExtensionCount['.seen'] = [1, 1, 1]
        for call, message in self.CASES:
            outcome = call_captured(call)
            self.assertEqual(outcome.error,
                             ('TypeError', message, None, None))
            self.assertEqual(outcome.names, [])
            self.assertEqual(outcome.output, '')
            self.assertEqual(outcome.table, {'.seen': [1, 1, 1]})

    def test_empty_keyword_dict_is_no_keyword(self):
        self.assertEqual(ZEMB.convert_bytes(*(7,), **{}), '7.0 bytes')

    def test_argument_is_handed_on_unchanged(self):
        # A string reaches the size logic as a string: it compares greater
        # than every number, so the division rejects it.
        outcome = call_captured(ZEMB.convert_bytes, '12')
        self.assertEqual(outcome.error[0], 'TypeError')
        self.assertEqual(outcome.names, ['ZEMB.convert_bytes'])


class PerEntryStepTest(ModuleTestCase):

    def test_each_call_makes_its_own_step_with_its_identity(self):
        tree = self.tree()
        tree.file('a.txt', 'x\n')
        steps = []
        original = ZEMB.item_line_count
        function_type = type(ZEMB.init)

        def spy(path):
            steps.extend(o for o in gc.get_objects()
                         if type(o) is function_type and o.__name__ == 'lambda'
                         and not any(o is s for s in steps))
            return original(path)
        ZEMB.item_line_count = spy
        ZEMB.dir_line_count(tree.root)
        ZEMB.dir_line_count(tree.root)
        self.assertEqual(len(steps), 2)
        first, second = steps
        self.assertIsNot(first, second)
        for step in steps:
            self.assertEqual(step.__qualname__,
                             'dir_line_count.<locals>.<lambda>')
            self.assertEqual(step.__module__, 'ZEMB')
            self.assertIsNone(step.__doc__)
            self.assertIs(step.__globals__, vars(ZEMB))
        self.assertNotIn(first, vars(ZEMB).values())
        with self.assertRaises(TypeError) as raised:
            first()
        self.assertEqual(str(raised.exception),
                         'lambda() takes exactly one argument (0 given)')


class VersionCheckTest(unittest.TestCase):

    # The stand-in host reports 2.6.9.
    WARNING = ('compiletime version %s of module \'ZEMB\' does not match '
               'runtime version 2.6' % HOST.build_version_text)
    PROBE = '\n'.join([
        'import warnings, sys',
        'with warnings.catch_warnings(record=True) as caught:',
        '    warnings.simplefilter("always")',
        '    import ZEMB',
        'for w in caught:',
        '    sys.stdout.write("%s %s\\n" % (w.category.__name__, w.message))',
        'sys.stdout.write("imported %s\\n" % sorted(ZEMB.__test__))',
    ])

    @unittest.skipUnless(FAKE_HOST_VERSION, 'needs the stand-in host version')
    def test_older_host_gets_the_warning_and_the_import_goes_on(self):
        status, out, err = run_python(self.PROBE, LD_PRELOAD=FAKE_HOST_VERSION)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, 'RuntimeWarning %s\nimported []\n' % self.WARNING)

    @unittest.skipUnless(FAKE_HOST_VERSION, 'needs the stand-in host version')
    def test_warning_turned_error_stops_initialisation(self):
        code = '\n'.join([
            'import sys, traceback',
            'try:',
            '    import ZEMB',
            'except RuntimeWarning as e:',
            '    print("failed: %s" % e)',
            '    print([x[2] for x in traceback.extract_tb(sys.exc_info()[2])])',
            '    print("ZEMB" in sys.modules)',
        ])
        status, out, err = run_python(code, LD_PRELOAD=FAKE_HOST_VERSION,
                                      PYTHONWARNINGS='error::RuntimeWarning')
        self.assertEqual(status, 0, err)
        # The module was never created, so there is no "init ZEMB" entry.
        self.assertEqual(out, 'failed: %s\n[\'<module>\']\nFalse\n'
                         % self.WARNING)

    def test_matching_host_gets_no_warning(self):
        status, out, err = run_python(self.PROBE)
        self.assertEqual((status, out), (0, 'imported []\n'), err)


if __name__ == '__main__':
    unittest.main()
