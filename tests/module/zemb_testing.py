"""Shared helpers of the ZEMB module tests.

The tests run under CPython 2.7 with the build folder that holds ZEMB.so on
PYTHONPATH (CTest sets it up, with the paths of the programs to compare in
ZEMB_NATIVE and ZEMB_LAUNCHER).
"""

import cPickle
import ctypes
import os
import re
import shutil
import socket
import StringIO
import subprocess
import sys
import tempfile
import traceback
import types
import unittest

import ZEMB

NATIVE = os.environ.get('ZEMB_NATIVE')
LAUNCHER = os.environ.get('ZEMB_LAUNCHER')
FAKE_HOST_VERSION = os.environ.get('ZEMB_FAKE_HOST_VERSION')
VANISHING_SHIM = os.environ.get('ZEMB_VANISHING_SHIM')
MODULE_DIR = os.path.dirname(os.path.abspath(ZEMB.__file__))
HERE = os.path.dirname(os.path.abspath(__file__))

_library = ctypes.CDLL(ZEMB.__file__)
_fast_walks = ctypes.c_ulong.in_dll(_library, 'ZEMB_fast_path_walks')
_solo_nanoseconds = ctypes.c_long.in_dll(_library,
                                         'ZEMB_fast_path_solo_nanoseconds')

NOBODY = 65534


def fast_walks():
    """How many walks the module's fast path has completed so far."""
    return _fast_walks.value


class walks_in(object):
    """Within this context the fast path walks on one thread however long
    the walk takes ('solo'), or in parallel from the start ('parallel'; small
    test trees would otherwise always be walked on one thread). Any other
    mode leaves the choice to the module, which walks on one thread for a
    few milliseconds and then, on a tree it has not finished, in parallel:
    how far it gets alone depends on how busy the machine is."""

    SOLO_NANOSECONDS = {'solo': 10 ** 12, 'parallel': 0}

    def __init__(self, mode):
        self.mode = mode

    def __enter__(self):
        self.saved = _solo_nanoseconds.value
        if self.mode in self.SOLO_NANOSECONDS:
            _solo_nanoseconds.value = self.SOLO_NANOSECONDS[self.mode]

    def __exit__(self, *exc_info):
        _solo_nanoseconds.value = self.saved


def wrapped_os():
    """A stand-in for the os module with the very same functions.

    Bound as ZEMB.os it changes nothing the walk computes, but it is not the
    module initialisation saw, so every call takes the generic path."""
    wrapper = types.ModuleType('os')
    wrapper.__dict__.update(os.__dict__)
    return wrapper


class path_mode(object):
    """Within this context calls take the fast path on one thread ('solo'),
    the fast path in parallel ('parallel'), or the generic path ('generic':
    ZEMB.os is bound to wrapped_os(), made on entry, so that it holds any
    patch of os made before)."""

    def __init__(self, mode):
        self.mode = mode
        self.walks = walks_in(mode)

    def __enter__(self):
        self.saved = ZEMB.os
        if self.mode == 'generic':
            ZEMB.os = wrapped_os()
        self.walks.__enter__()

    def __exit__(self, *exc_info):
        self.walks.__exit__(*exc_info)
        ZEMB.os = self.saved


def traceback_names(tb):
    return [entry[2] for entry in traceback.extract_tb(tb)]


def module_entries(tb):
    """The traceback entries the module added, outermost first."""
    return [name for name in traceback_names(tb)
            if name.startswith('ZEMB.') or name == 'init ZEMB']


class TempTree(object):
    """A temporary directory tree, removed again at the end of the test."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='zemb-module-test-')
        # Open to all, for the tests that drop root's privileges.
        os.chmod(self.root, 0o755)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def file(self, relative, content=''):
        path = self.path(relative)
        parent = os.path.dirname(path)
        if not os.path.isdir(parent):
            os.makedirs(parent)
        with open(path, 'wb') as f:
            f.write(content)
        return path

    def dir(self, relative):
        path = self.path(relative)
        if not os.path.isdir(path):
            os.makedirs(path)
        return path

    def link(self, relative, target):
        path = self.path(relative)
        parent = os.path.dirname(path)
        if not os.path.isdir(parent):
            os.makedirs(parent)
        os.symlink(target, path)
        return path

    def fifo(self, relative):
        path = self.path(relative)
        os.mkfifo(path)
        return path

    def socket(self, relative):
        path = self.path(relative)
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        s.close()
        return path

    def remove(self):
        for dirpath, dirnames, _ in os.walk(self.root):
            for name in dirnames:
                full = os.path.join(dirpath, name)
                if not os.path.islink(full):
                    os.chmod(full, 0o755)
        shutil.rmtree(self.root, ignore_errors=True)


class Outcome(object):
    """What one module call left behind, in comparable form."""

    def __init__(self, result=None, error=None, names=None, table=None,
                 output=''):
        self.result = result
        self.error = error    # (type name, str, errno, filename) or None
        self.names = names    # the module's traceback entries
        self.table = table
        self.output = output

    def key(self):
        return (self.result, self.error, self.names, self.table, self.output)

    def __eq__(self, other):
        return self.key() == other.key()

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return 'Outcome%r' % (self.key(),)


def describe_error(error):
    return (type(error).__name__, str(error), getattr(error, 'errno', None),
            getattr(error, 'filename', None))


def call_captured(function, *args, **options):
    """Calls |function|, capturing sys.stdout, the table and any failure.
    With limit=N the call runs under that recursion limit."""
    saved = sys.stdout
    saved_limit = sys.getrecursionlimit()
    limit = options.get('limit', saved_limit)
    sys.stdout = StringIO.StringIO()
    outcome = Outcome()
    try:
        try:
            sys.setrecursionlimit(limit)
            try:
                outcome.result = function(*args)
            finally:
                sys.setrecursionlimit(saved_limit)
        except Exception as error:
            outcome.error = describe_error(error)
            outcome.names = module_entries(sys.exc_info()[2])
    finally:
        outcome.output = sys.stdout.getvalue()
        sys.stdout = saved
    table = vars(ZEMB).get('fileExtensionCount')
    outcome.table = dict(table) if table is not None else None
    return outcome


def in_child(function, uid=None):
    """Runs |function| in a forked child (as |uid| when given) and returns
    what it returned. Everything the child needs must be imported already:
    after the uid change the interpreter's own files may be out of reach."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            if uid is not None:
                os.setgid(uid)
                os.setuid(uid)
            payload = ('ok', function())
        except BaseException as error:
            payload = ('error', '%s: %s' % (type(error).__name__, error))
        try:
            with os.fdopen(write_end, 'wb') as f:
                cPickle.dump(payload, f, 2)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, 'rb') as f:
        data = f.read()
    os.waitpid(pid, 0)
    status, value = cPickle.loads(data)
    if status != 'ok':
        raise AssertionError('child failed: ' + value)
    return value


def both_paths(function_name, *args, **options):
    """ZEMB.<function_name>(*args) through the fast path (walking on one
    thread, then in parallel) and the generic path: their outcomes, and how
    many fast walks each made. Each starts from a table holding a copy of
    options['table'] (empty by default)."""
    results = []
    for mode in ('solo', 'parallel', 'generic'):
        ZEMB.fileExtensionCount.clear()
        for key, entry in options.get('table', {}).items():
            ZEMB.fileExtensionCount[key] = list(entry)
        before = fast_walks()
        with path_mode(mode):
            outcome = call_captured(getattr(ZEMB, function_name), *args)
        results.append((outcome, fast_walks() - before))
    ZEMB.fileExtensionCount.clear()
    return results


def both_paths_as_nobody(function_name, *args):
    """both_paths without root's privileges, so that permission bits take
    effect. It runs in a fresh interpreter that forks before its first walk,
    so the walk's worker threads start in the unprivileged child."""
    if os.getuid() != 0:
        return both_paths(function_name, *args)
    status, out, err = run_program(
        [sys.executable, '-c', 'import zemb_testing; zemb_testing.nobody_child()'],
        cPickle.dumps((function_name, args), 2), env=python_env(), cwd=HERE)
    if status != 0:
        raise AssertionError('unprivileged run failed: ' + err)
    return cPickle.loads(out)


def nobody_child():
    function_name, args = cPickle.load(sys.stdin)
    result = in_child(lambda: both_paths(function_name, *args), uid=NOBODY)
    sys.stdout.write(cPickle.dumps(result, 2))


class ModuleTestCase(unittest.TestCase):
    """Restores ZEMB's namespace and empties the table around each test."""

    def setUp(self):
        self._saved_namespace = dict(vars(ZEMB))
        self._saved_limit = sys.getrecursionlimit()
        ZEMB.fileExtensionCount.clear()
        self.trees = []

    def tearDown(self):
        sys.setrecursionlimit(self._saved_limit)
        namespace = vars(ZEMB)
        for name in list(namespace):
            if name not in self._saved_namespace:
                del namespace[name]
        namespace.update(self._saved_namespace)
        ZEMB.fileExtensionCount.clear()
        for tree in self.trees:
            tree.remove()

    def tree(self):
        tree = TempTree()
        self.trees.append(tree)
        return tree

    def check_both(self, results):
        (solo, solo_walks), (parallel, parallel_walks), (generic,
                                                         generic_walks) = results
        self.assertGreater(solo_walks, 0, 'the fast path was not taken')
        self.assertGreater(parallel_walks, 0, 'the fast path was not taken')
        self.assertEqual(generic_walks, 0, 'the fast path was taken')
        self.assertEqual(solo, generic)
        self.assertEqual(parallel, generic)
        return solo

    def both_as_nobody(self, function, *args):
        """As both(), without root's privileges."""
        return self.check_both(both_paths_as_nobody(function.__name__, *args))

    def both(self, function, *args, **options):
        """The call through the fast path, on one thread and in parallel,
        and through the generic path: all must agree in everything."""
        return self.check_both(both_paths(function.__name__, *args,
                                          **options))


TIME_LINE = re.compile(r'^Time consumed [-0-9.e+]+ seconds$', re.M)


def mask_time(text):
    return TIME_LINE.sub('Time consumed <t> seconds', text)


def run_program(argv, stdin_text, env=None, cwd=None):
    """Runs a program with |stdin_text| on its input: (status, out, err)."""
    process = subprocess.Popen(argv, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env, cwd=cwd)
    out, err = process.communicate(stdin_text)
    return process.returncode, out, err


def python_env(**extra):
    env = dict(os.environ)
    env['PYTHONPATH'] = MODULE_DIR
    env.update(extra)
    return env


def run_python(code, stdin_text='', argv=(), **env):
    """Runs |code| in a fresh interpreter that can import ZEMB."""
    return run_program([sys.executable, '-c', code] + list(argv), stdin_text,
                       env=python_env(**env))
