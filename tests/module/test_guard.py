"""The fast path stands in for the host's os.path functions only while
everything those functions read, transitively, is what initialisation saw:
a rebound stat, genericpath or posixpath global, os.error or os.stat sends
the call down the generic path, which calls what is bound now."""

import ctypes
import errno
import gc
import genericpath
import os
import posixpath
import stat
import sys
import types
import unittest

import ZEMB
from zemb_testing import (HOST, ModuleTestCase, Outcome, builtins,
                          builtins_read_by_path_functions, describe_error,
                          fast_walks, in_child, path_mode, text_stream,
                          walks_in)

_library = ctypes.CDLL(ZEMB.__file__)
_guard_lookups = ctypes.c_ulong.in_dll(_library,
                                       'ZEMB_fast_path_guard_lookups')

_ABSENT = object()
_real_stat = os.stat
_real_listdir = os.listdir
_real_map = map


def outcome_of(function, argument):
    """As zemb_testing.call_captured, but KeyboardInterrupt is captured too,
    and the traceback is read without touching files: some patches break
    the os functions linecache uses."""
    saved = sys.stdout
    sys.stdout = text_stream()
    outcome = Outcome()
    try:
        try:
            outcome.result = function(argument)
        except BaseException as error:
            outcome.error = describe_error(error)
            names = []
            tb = sys.exc_info()[2]
            while tb is not None:
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            outcome.names = [name for name in names
                             if name.startswith('ZEMB.')]
    finally:
        outcome.output = sys.stdout.getvalue()
        sys.stdout = saved
    outcome.table = dict(ZEMB.fileExtensionCount)
    return outcome


def stat_hiding_py(path):
    if path.endswith('.py'):
        raise OSError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    return _real_stat(path)


def copy_of(module, **changes):
    copy = types.ModuleType(module.__name__)
    copy.__dict__.update(module.__dict__)
    copy.__dict__.update(changes)
    return copy


def raising(error_type):
    def function(*args):
        raise error_type('raised by a patched host function')
    return function


def code_of(function):
    return getattr(function, HOST.code_attribute)


# Each case: a name, and what to bind where, as (object, attribute, value)
# triples; each value is made when the case runs. The cases that only one
# major version's os.path functions see are kept to the version that reads
# them (HOST.path_globals_read).
ALL_PATCHES = [
    ('stat.S_ISDIR', lambda: [(stat, 'S_ISDIR', lambda mode: False)]),
    ('stat.S_ISREG', lambda: [(stat, 'S_ISREG', lambda mode: False)]),
    ('stat.S_IFMT, read by S_ISDIR',
     lambda: [(stat, 'S_IFMT', lambda mode: 0)]),
    ('stat.S_IFDIR', lambda: [(stat, 'S_IFDIR', 0)]),
    ('the code of stat.S_ISDIR',
     lambda: [(stat.S_ISDIR, HOST.code_attribute,
               code_of(lambda mode: False))]),
    ('os.stat', lambda: [(os, 'stat', stat_hiding_py)]),
    ('os.listdir',
     lambda: [(os, 'listdir',
               lambda path: [name for name in _real_listdir(path)
                             if name != 'a.txt'])]),
    ('os.error', lambda: [(os, 'error', ValueError)]),
    ('genericpath.os',
     lambda: [(genericpath, 'os', copy_of(os, stat=stat_hiding_py))]),
    ('genericpath.stat',
     lambda: [(genericpath, 'stat',
               copy_of(stat, S_ISREG=lambda mode: False))]),
    ('genericpath.False, a builtin until then',
     lambda: [(genericpath, 'False', 1)]),
    ('genericpath._splitext',
     lambda: [(genericpath, '_splitext',
               lambda p, sep, altsep, extsep: (p, '.same'))]),
    ('posixpath.genericpath',
     lambda: [(posixpath, 'genericpath',
               copy_of(genericpath,
                       _splitext=lambda p, sep, altsep, ext: (p, '.gp')))]),
    ('posixpath.sep', lambda: [(posixpath, 'sep', '#')]),
    ('posixpath.altsep', lambda: [(posixpath, 'altsep', '.')]),
    ('posixpath.extsep', lambda: [(posixpath, 'extsep', '_')]),
    ('stat.S_ISREG raising ValueError',
     lambda: [(stat, 'S_ISREG', raising(ValueError))]),
    ('genericpath._splitext raising ValueError',
     lambda: [(genericpath, '_splitext', raising(ValueError))]),
    ('stat.S_ISDIR raising KeyboardInterrupt',
     lambda: [(stat, 'S_ISDIR', raising(KeyboardInterrupt))]),
    ('stat.S_ISREG raising KeyboardInterrupt',
     lambda: [(stat, 'S_ISREG', raising(KeyboardInterrupt))]),
    ('os.fspath',
     lambda: [(os, 'fspath', lambda path: path + '.missing')]),
    ('posixpath._get_sep',
     lambda: [(posixpath, '_get_sep', lambda path: '#')]),
    ('builtins.map, read by posixpath.join',
     lambda: [(builtins, 'map',
               lambda function, *iterables: _real_map(
                   lambda item: function(item) + '.missing', *iterables))]),
]
_ONE_VERSION_ONLY = set([
    'stat.S_IFMT, read by S_ISDIR', 'stat.S_IFDIR', 'the code of stat.S_ISDIR',
    'os.error', 'genericpath.False, a builtin until then', 'posixpath.sep',
    'posixpath.altsep', 'posixpath.extsep', 'os.fspath', 'posixpath._get_sep'])
# Which builtins the host's functions read varies with the minor version.
if 'map' in builtins_read_by_path_functions():
    _ONE_VERSION_ONLY.discard('builtins.map, read by posixpath.join')
else:
    _ONE_VERSION_ONLY.add('builtins.map, read by posixpath.join')
PATCHES = [(label, make) for label, make in ALL_PATCHES
           if label not in _ONE_VERSION_ONLY or
           label in HOST.path_globals_read]


class GuardTest(ModuleTestCase):

    def setUp(self):
        super(GuardTest, self).setUp()
        self.restores = []
        tree = self.tree()
        tree.file('a.txt', 'a\nb\n')
        tree.file('x_y', 'a\n')
        tree.file('pkg.d/b.py', 'a\nb\nc\n')
        tree.file('pkg.d/README', 'a\nb\nc\nd\n')
        tree.file('pkg.d/sub/c.py', 'a\nb\nc\nd\ne\n')
        tree.link('broken', tree.path('missing'))
        self.root = tree.root
        self.calls = [(ZEMB.dir_line_count, self.root),
                      (ZEMB.item_line_count, tree.path('pkg.d', 'b.py'))]

    def tearDown(self):
        self.restore()
        super(GuardTest, self).tearDown()

    def patch(self, target, attribute, value):
        saved = getattr(target, attribute, _ABSENT)
        self.restores.append((target, attribute, saved))
        setattr(target, attribute, value)

    def restore(self):
        while self.restores:
            target, attribute, saved = self.restores.pop()
            if saved is _ABSENT:
                delattr(target, attribute)
            else:
                setattr(target, attribute, saved)

    def run_in(self, mode, function, argument):
        """The call's outcome, and how many fast walks it made. 'generic'
        binds a copy of os as ZEMB.os, made now, so it holds any patch of
        os already made."""
        ZEMB.fileExtensionCount.clear()
        before = fast_walks()
        with path_mode(mode):
            outcome = outcome_of(function, argument)
        return outcome, fast_walks() - before

    def fast_outcomes(self):
        outcomes = []
        for function, argument in self.calls:
            for mode in ('solo', 'parallel'):
                outcome, walks = self.run_in(mode, function, argument)
                self.assertEqual(walks, 1, 'the fast path was not taken')
                outcomes.append(outcome)
        return outcomes

    def test_nothing_patched_takes_the_fast_path(self):
        for function, argument in self.calls:
            generic, walks = self.run_in('generic', function, argument)
            self.assertEqual(walks, 0)
            for mode in ('solo', 'parallel'):
                fast, walks = self.run_in(mode, function, argument)
                self.assertEqual(walks, 1, 'the fast path was not taken')
                self.assertEqual(fast, generic)

    def test_the_check_stays_small(self):
        # Everything the five os.path functions read, deduplicated: about
        # fifty lookups in 2.7, a microsecond or so.
        low, high = HOST.guard_lookups
        self.assertGreater(_guard_lookups.value, low)
        self.assertLessEqual(_guard_lookups.value, high)

    def test_a_patch_the_host_functions_would_see_takes_the_generic_path(self):
        unpatched = self.fast_outcomes()
        faults = []
        for label, make in PATCHES:
            try:
                for target, attribute, value in make():
                    self.patch(target, attribute, value)
                patched = []
                for function, argument in self.calls:
                    generic, walks = self.run_in('generic', function,
                                                 argument)
                    for mode in ('solo', 'parallel'):
                        outcome, walks = self.run_in(mode, function, argument)
                        if walks != 0:
                            faults.append((label, 'the fast path was taken'))
                        if outcome != generic:
                            faults.append((label, mode, outcome, generic))
                        patched.append(outcome)
            finally:
                self.restore()
            # Each patch changes what the calls give: were the fast path
            # taken, the difference would be lost.
            if patched == unpatched:
                faults.append((label, 'the patch changes nothing'))
            if self.fast_outcomes() != unpatched:
                faults.append((label, 'differs once restored'))
        self.assertEqual(faults, [])

    def test_a_dict_whose_lookups_run_host_code_takes_the_generic_path(self):
        root = self.root

        class SameHashAsFalse(object):
            """Hashes like the builtin that isdir of a broken link looks
            up in genericpath's globals first (2.7's False; 3's OSError,
            False being a keyword there)."""
            compared = 0

            def __hash__(self):
                return hash(HOST.builtin_read_by_isdir)

            def __eq__(self, other):
                SameHashAsFalse.compared += 1
                return False

        def child():
            # Once a dict has held a key that is not a str, it compares
            # keys with their __eq__ for good: hence the child.
            genericpath.__dict__[SameHashAsFalse()] = None
            before = fast_walks()
            with walks_in('solo'):
                result = ZEMB.dir_line_count(root)
            return result, fast_walks() - before, SameHashAsFalse.compared

        result, walks, compared = in_child(child)
        self.assertEqual(result, self.run_in('generic', ZEMB.dir_line_count,
                                             root)[0].result)
        self.assertEqual(walks, 0)
        # The generic path looked that name up in genericpath's globals
        # (isdir of the broken link), which ran the host's __eq__.
        self.assertGreater(compared, 0)

    def test_each_initialisation_lets_go_of_what_it_held(self):
        # Each initialisation notes the references in its module's state;
        # a module that is no longer used takes them with it. On 2.7 the
        # module in sys.modules is initialised again in place; on 3 each
        # import makes a module object of its own.
        held = [stat.S_ISDIR, genericpath._splitext, posixpath.join,
                genericpath.__dict__, stat.__dict__]

        def initialise():
            if HOST.init_function == 'initZEMB':
                getattr(ctypes.PyDLL(ZEMB.__file__), 'initZEMB')()
            else:
                saved = sys.modules.pop('ZEMB')
                try:
                    __import__('ZEMB')
                finally:
                    sys.modules['ZEMB'] = saved
            gc.collect()

        def child():
            initialise()
            counts = [sys.getrefcount(value) for value in held]
            for _ in range(3):
                initialise()
            after = [sys.getrefcount(value) for value in held]
            walks = []
            for patched in (False, True):
                if patched:
                    stat.S_ISDIR = lambda mode: False
                before = fast_walks()
                with walks_in('solo'):
                    ZEMB.dir_line_count(root)
                walks.append(fast_walks() - before)
            return counts, after, walks

        root = self.root
        counts, after, walks = in_child(child)
        self.assertEqual(after, counts)
        self.assertEqual(walks, [1, 0])

    @unittest.skipIf(sys.version_info[0] == 2, 'audit hooks came with 3.8')
    def test_an_audit_hook_sees_the_generic_paths_listings(self):
        # A hook would see the host's own os.listdir and open: with one
        # installed every call takes the generic path.
        def child():
            listings = []

            def hook(event, args):
                if event == 'os.listdir':
                    listings.append(args[0])
            walks = []
            for hooked in (False, True):
                if hooked:
                    sys.addaudithook(hook)
                before = fast_walks()
                with walks_in('solo'):
                    ZEMB.dir_line_count(root)
                walks.append(fast_walks() - before)
            return walks, listings

        root = self.root
        walks, listings = in_child(child)
        self.assertEqual(walks, [1, 0])
        self.assertEqual(listings[0], root)

    @unittest.skipIf(sys.version_info[:2] < (3, 12),
                     'sys.monitoring came with 3.12')
    def test_a_monitoring_tool_sends_calls_the_generic_path(self):
        def child():
            walks = []
            for registered in (False, True):
                if registered:
                    sys.monitoring.use_tool_id(3, 'watcher')
                before = fast_walks()
                with walks_in('solo'):
                    ZEMB.dir_line_count(root)
                walks.append(fast_walks() - before)
            return walks

        root = self.root
        self.assertEqual(in_child(child), [1, 0])


if __name__ == '__main__':
    unittest.main()
