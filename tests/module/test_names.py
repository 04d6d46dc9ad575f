"""Name resolution: module-level names are looked up at each use (namespace,
then builtins), the builtins the functions use were taken once."""

import os
import sys
import types
import unittest

import ZEMB
from zemb_testing import (ModuleTestCase, builtins,
                          builtins_read_by_path_functions, call_captured,
                          fast_walks, wrapped_os)

DIR = 'ZEMB.dir_line_count'
STEP = 'ZEMB.dir_line_count.lambda'
ITEM = 'ZEMB.item_line_count'


def recording_os(calls):
    """An os whose services note each call before doing the real work."""
    wrapper = wrapped_os()
    path_module = types.ModuleType('path')
    path_module.__dict__.update(os.path.__dict__)

    def noting(module, name, function):
        def call(*args):
            calls.append((name,) + args)
            return function(*args)
        setattr(module, name, call)
    for name in ('exists', 'isdir', 'isfile', 'join', 'splitext', 'basename'):
        noting(path_module, name, getattr(os.path, name))
    for name in ('listdir', 'stat'):
        noting(wrapper, name, getattr(os, name))
    wrapper.path = path_module
    return wrapper


class RebindingTest(ModuleTestCase):

    def test_rebound_os_is_used_in_the_generic_order(self):
        tree = self.tree()
        path = tree.file('d/f.txt', 'a\nb\n')
        top = tree.path('d')
        calls = []
        ZEMB.os = recording_os(calls)
        self.assertEqual(ZEMB.dir_line_count(top), 2)
        self.assertEqual(calls, [
            ('exists', top), ('listdir', top), ('join', top, 'f.txt'),
            ('isdir', path), ('isfile', path), ('stat', path),
            ('splitext', path)])
        self.assertEqual(ZEMB.fileExtensionCount, {'.txt': [1, 2, 4]})

    def test_rebinding_os_back_restores_the_module_os(self):
        tree = self.tree()
        tree.file('f.txt', 'a\n')
        calls = []
        ZEMB.os = recording_os(calls)
        ZEMB.dir_line_count(tree.root)
        ZEMB.os = os
        del calls[:]
        ZEMB.dir_line_count(tree.root)
        self.assertEqual(calls, [])

    def test_rebound_dir_line_count_is_what_item_line_count_calls(self):
        tree = self.tree()
        tree.dir('sub')
        seen = []
        ZEMB.dir_line_count = lambda path: seen.append(path) or 41
        self.assertEqual(ZEMB.item_line_count(tree.path('sub')), 41)
        self.assertEqual(seen, [tree.path('sub')])

    def test_rebound_table_receives_the_records(self):
        tree = self.tree()
        tree.file('f.txt', 'a\n')
        original = ZEMB.fileExtensionCount
        for generic in (False, True):
            other = {}
            ZEMB.fileExtensionCount = other
            ZEMB.os = wrapped_os() if generic else os
            ZEMB.dir_line_count(tree.root)
            self.assertEqual(other, {'.txt': [1, 1, 2]})
            self.assertEqual(original, {})

    def test_table_that_is_no_plain_dict_counts_the_same(self):
        class Table(dict):
            pass
        tree = self.tree()
        tree.file('a/f.txt', 'a\n')
        tree.file('g.py', 'a\nb\n')
        ZEMB.fileExtensionCount = Table()
        before = fast_walks()
        self.assertEqual(ZEMB.dir_line_count(tree.root), 3)
        self.assertEqual(fast_walks(), before)
        self.assertEqual(dict(ZEMB.fileExtensionCount),
                         {'.txt': [1, 1, 2], '.py': [1, 2, 4]})

    def test_names_missing_from_the_namespace_come_from_the_builtins(self):
        tree = self.tree()
        tree.file('f.txt', 'a\n')
        del ZEMB.os
        builtins.os = os
        try:
            self.assertEqual(ZEMB.dir_line_count(tree.root), 1)
        finally:
            del builtins.os


class NameErrorTest(ModuleTestCase):

    def test_each_missing_name_fails_where_it_is_used(self):
        tree = self.tree()
        tree.file('d/f.txt', 'a\n')
        top = tree.path('d')
        cases = [
            ('os', ZEMB.dir_line_count, top, [DIR]),
            ('item_line_count', ZEMB.dir_line_count, top, [DIR, STEP]),
            ('dir_line_count', ZEMB.item_line_count, top, [ITEM]),
            ('fileExtensionCount', ZEMB.dir_line_count, top,
             [DIR, STEP, ITEM]),
        ]
        for name, function, argument, names in cases:
            saved = vars(ZEMB).pop(name)
            try:
                outcome = call_captured(function, argument)
            finally:
                vars(ZEMB)[name] = saved
            self.assertEqual(outcome.error, (
                'NameError', "name '%s' is not defined" % name, None, None))
            self.assertEqual(outcome.names, names, name)

    def test_missing_table_leaves_earlier_tallies_alone(self):
        tree = self.tree()
        path = tree.file('f.txt', 'a\n')
        table = ZEMB.fileExtensionCount
        table['.old'] = [1, 1, 1]
        del ZEMB.fileExtensionCount
        outcome = call_captured(ZEMB.item_line_count, path)
        self.assertEqual(outcome.error[:2], (
            'NameError', "name 'fileExtensionCount' is not defined"))
        self.assertEqual(table, {'.old': [1, 1, 1]})


class BuiltinsTakenOnceTest(ModuleTestCase):

    def test_later_changes_to_the_builtins_do_not_reach_the_functions(self):
        tree = self.tree()
        tree.file('f.txt', 'a\nb\n')

        def refuse(*args, **kwargs):
            raise AssertionError('a replaced builtin was called')
        # Those the host's os.path functions read themselves stay.
        names = [name for name in ('open', 'map', 'sum', 'print', 'KeyError')
                 if name not in builtins_read_by_path_functions()]
        saved = dict((name, getattr(builtins, name)) for name in names)
        for name in names:
            setattr(builtins, name, refuse)
            setattr(ZEMB, name, refuse)  # module attributes do not count
        try:
            for use_generic in (False, True):
                ZEMB.os = wrapped_os() if use_generic else os
                ZEMB.fileExtensionCount.clear()
                outcome = call_captured(ZEMB.dir_line_count, tree.root)
                self.assertEqual((outcome.result, outcome.table),
                                 (2, {'.txt': [1, 2, 4]}))
                outcome = call_captured(ZEMB.dir_line_count,
                                        tree.path('missing'))
                self.assertEqual(outcome.output, '*** %s *** does not exist\n'
                                 % tree.path('missing'))
        finally:
            for name, value in saved.items():
                setattr(builtins, name, value)


class UnusualCallersTest(ModuleTestCase):

    def test_a_trace_function_sees_the_generic_path(self):
        tree = self.tree()
        tree.file('f.txt', 'a\n')
        called = []

        def tracer(frame, event, arg):
            if event == 'call':
                called.append(frame.f_code.co_name)
        before = fast_walks()
        sys.settrace(tracer)
        try:
            result = ZEMB.dir_line_count(tree.root)
        finally:
            sys.settrace(None)
        self.assertEqual(result, 1)
        self.assertEqual(fast_walks(), before)
        for name in ('exists', 'join', 'isdir', 'isfile', 'splitext'):
            self.assertIn(name, called)


if __name__ == '__main__':
    unittest.main()
