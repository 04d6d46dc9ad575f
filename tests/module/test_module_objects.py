"""Module objects of their own: an import after ZEMB left sys.modules, and
an import in a subinterpreter, each against what the host does with the
plain-Python reference_module (on 2.7, against what 2.7 does with an
extension module it has initialised once)."""

import json
import os
import sys
import unittest

import ZEMB
from zemb_testing import (HERE, MODULE_DIR, PY_MAJOR, ModuleTestCase,
                          fast_walks, in_child, python_env, run_program,
                          walks_in, wrapped_os)


def load_again(name):
    """A second module object of |name|, as an import after it left
    sys.modules makes one; sys.modules keeps the first."""
    first = sys.modules.pop(name)
    try:
        return __import__(name)
    finally:
        sys.modules[name] = first


def reimport_facts(m1, m2, root):
    """Whose namespace each module's functions use, through each path."""
    found = {
        'same init': m1.init is m2.init,
        'm1 globals': m1.init.__globals__ is vars(m1),
        'm2 globals': m2.init.__globals__ is vars(m2),
        'same table': m1.fileExtensionCount is m2.fileExtensionCount,
    }
    for generic in (False, True):
        for caller, other in ((m1, m2), (m2, m1)):
            saved = caller.os
            if generic:
                caller.os = wrapped_os()
            caller.fileExtensionCount.clear()
            other.fileExtensionCount.clear()
            result = caller.dir_line_count(root)
            found[generic, caller is m1] = (
                result, sorted(caller.fileExtensionCount.items()),
                sorted(other.fileExtensionCount.items()))
            caller.os = saved
    m1.os = None
    for module in (m1, m2):
        try:
            found['after m1.os = None', module is m1] = module.dir_line_count(
                root)
        except AttributeError as error:
            found['after m1.os = None', module is m1] = str(error)
    m1.os = os
    m1.fileExtensionCount.clear()
    m2.fileExtensionCount.clear()
    return found


class ReimportTest(ModuleTestCase):

    def test_each_module_object_uses_its_own_namespace(self):
        tree = self.tree()
        tree.file('a.txt', 'a\n')
        tree.file('d/b.c', 'b\nb\n')
        root = tree.root

        def child():
            import reference_module
            ref1 = reference_module
            ref2 = load_again('reference_module')
            expected = reimport_facts(ref1, ref2, root)
            m2 = load_again('ZEMB')
            before = fast_walks()
            with walks_in('solo'):
                got = reimport_facts(ZEMB, m2, root)
                m2.dir_line_count(root)
            m2.fileExtensionCount.clear()
            return expected, got, fast_walks() - before

        expected, got, walks = in_child(child)
        if PY_MAJOR == 2:
            # 2.7 initialises an extension module once: a later import
            # copies the first namespace, functions and table included,
            # and those functions keep using the first namespace.
            shared = (3, [('.c', [1, 2, 4]), ('.txt', [1, 1, 2])])
            expected = {
                'same init': True, 'm1 globals': True, 'm2 globals': False,
                'same table': True,
                (False, True): shared + ([('.c', [1, 2, 4]),
                                          ('.txt', [1, 1, 2])],),
                (False, False): shared + ([('.c', [1, 2, 4]),
                                           ('.txt', [1, 1, 2])],),
                (True, True): shared + ([('.c', [1, 2, 4]),
                                         ('.txt', [1, 1, 2])],),
                (True, False): shared + ([('.c', [1, 2, 4]),
                                          ('.txt', [1, 1, 2])],),
                ('after m1.os = None', True):
                    "'NoneType' object has no attribute 'path'",
                ('after m1.os = None', False):
                    "'NoneType' object has no attribute 'path'",
            }
        self.assertEqual(got, expected)
        # The fast walks of reimport_facts and the last call: on 3, one
        # module's os rebound leaves the other's fast path alone; on 2.7
        # the second module's functions read the first one's os.
        self.assertEqual(walks, 4)


def subinterpreter_kinds():
    """How this host can start a legacy subinterpreter: 'capi' when
    _testcapi is built, 'legacy' with the interpreters module (3.12 and
    later)."""
    kinds = []
    if PY_MAJOR == 2:
        return kinds
    try:
        import _testcapi
        if hasattr(_testcapi, 'run_in_subinterp'):
            kinds.append('capi')
    except ImportError:
        pass
    if sys.version_info[:2] >= (3, 12):
        kinds.append('legacy')
    return kinds


class SubinterpreterTest(ModuleTestCase):

    def probe(self, name, how, root):
        out = os.path.join(self.tree().root, 'records')
        env = python_env(PYTHONPATH=os.pathsep.join([MODULE_DIR, HERE]))
        status, stdout, err = run_program(
            [sys.executable, os.path.join(HERE, 'interpreter_probe.py'), name,
             root, how, out], '', env=env)
        self.assertEqual(status, 0, err)
        with open(out) as f:
            return [json.loads(line) for line in f]

    def counted_tree(self):
        tree = self.tree()
        tree.file('a.txt', 'a\n')
        tree.file('d/b.c', 'b\nb\n')
        return tree.root

    @unittest.skipUnless(subinterpreter_kinds(), 'no legacy subinterpreters')
    def test_a_legacy_subinterpreter_has_a_module_of_its_own(self):
        root = self.counted_tree()
        for how in subinterpreter_kinds():
            expected = self.probe('reference_module', how, root)
            got = self.probe('ZEMB', how, root)
            self.assertEqual(got, expected, how)
            self.assertIn('.txt', json.dumps(got[0]))

    @unittest.skipUnless(sys.version_info[:2] >= (3, 12),
                         'interpreters with a lock of their own came with 3.12')
    def test_an_isolated_subinterpreter_is_refused(self):
        root = self.counted_tree()
        records = self.probe('ZEMB', 'isolated', root)
        labels = [label for label, _ in records]
        self.assertEqual(labels, ['main before', 'sub import', 'main while',
                                  'sub', 'main after'])
        refusal = ('ImportError: module ZEMB does not support loading in '
                   'subinterpreters')
        self.assertEqual(records[1][1], refusal)
        self.assertEqual(records[3][1], refusal)
        self.assertEqual(records[0][1], records[2][1])
        self.assertEqual(records[0][1], records[4][1])


if __name__ == '__main__':
    unittest.main()
