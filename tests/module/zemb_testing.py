"""Shared helpers of the ZEMB module tests.

The tests run under CPython 2.7 and every CPython 3 the module was built
for, with the build folder that holds the module on PYTHONPATH (CTest sets
it up, with the paths of the programs to compare in ZEMB_NATIVE and
ZEMB_LAUNCHER). What differs between the two major versions is said once,
in HOST below; the tests read it from there.
"""

import ctypes
import errno
import io
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import traceback
import types
import unittest

import ZEMB

PY_MAJOR = sys.version_info[0]
builtins = __import__('__builtin__' if PY_MAJOR == 2 else 'builtins')

# The errno values whose OSError subclass Python 3 raises, by name.
_OS_ERROR_CLASSES_3 = {
    errno.ENOENT: 'FileNotFoundError',
    errno.ENOTDIR: 'NotADirectoryError',
    errno.EISDIR: 'IsADirectoryError',
    errno.EACCES: 'PermissionError',
    errno.EPERM: 'PermissionError',
    errno.EEXIST: 'FileExistsError',
    errno.EINTR: 'InterruptedError',
}


class _Differences(object):
    """The facts of one major version, as attributes."""

    def __init__(self, **facts):
        self.__dict__.update(facts)


# What the host's names and rules are under each major version. The module
# on Python 3 behaves as its Python source would there, with every host name
# read in Python 3 terms; so do the tests' expectations.
VERSIONS = {
    2: _Differences(
        # The builtins module, and the builtin the dialogue reads lines with.
        builtins_name='__builtin__',
        input_name='raw_input',
        # The pickle the children answer with: 2.7's in C.
        pickle=__import__('cPickle' if PY_MAJOR == 2 else 'pickle'),
        # A range that makes no list (2.7's int objects, once made, stay in
        # its free list: a list of them would look like a leak).
        lazy_range=getattr(builtins, 'xrange', None),
        # The other type a path may have besides str, and how a str path
        # becomes one: listings, joined paths and keys take the type of the
        # path the walk started from (on 2.7 a listing of a unicode path
        # holds str for the names that do not decode).
        other_path_type=getattr(builtins, 'unicode', None),
        other_path=lambda path: path.decode(sys.getfilesystemencoding()),
        # What a walk from a path of the other type raises at a name that
        # does not decode (None: the name is counted).
        other_path_undecodable_error='UnicodeDecodeError',
        # A file name given by its bytes, as the host's os functions give
        # it for a str path.
        fs_name=lambda name: name,
        # The class of an OSError the host raises for |number|: 2.7 has
        # IOError for the builtin open and OSError for the os functions.
        os_error_class=lambda number, by_open=False: (
            'IOError' if by_open else 'OSError'),
        recursion_error='RuntimeError',
        # The host's rule for an argument that is not a path at all: 2.7's
        # os functions refuse every number.
        not_paths=(None, 3, 2.5, []),
        # A path with a NUL byte: the status tests raise on 2.7 (TypeError),
        # so item_line_count and dir_line_count fail; on 3 they only fail
        # the tests (ValueError is caught there), so the path counts 0 and
        # dir_line_count prints its line.
        nul_path_fails_tests=True,
        # The host's standard attributes of an extension module.
        module_attributes=['__builtins__', '__doc__', '__file__', '__name__',
                           '__package__'],
        # The level the host's classic import rule passes to __import__.
        import_level=-1,
        # The module's initialisation function, and what it gives back
        # (2.7's returns nothing; 3's returns the new module).
        init_function='initZEMB',
        init_result=None,
        # Function attributes that alias __name__ and __globals__.
        legacy_function_attributes=('func_name', 'func_globals'),
        code_attribute='func_code',
        # The in-place division convert_bytes applies to other number types.
        in_place_division='__idiv__',
        # The message of the TypeError convert_bytes raises for an object
        # that neither compares nor divides (a plain instance): 2.7 orders
        # any two objects, so the division is where it fails.
        plain_object_size_error='unsupported operand',
        # How the time line writes a float: 2.7's print uses str(), at most
        # 12 significant digits; round has an exact half go away from zero.
        float_text=str,
        # What the report's {:11} field makes of the None convert_bytes
        # gives for a petabyte and more: 2.7 formats it as the text None;
        # 3's None refuses a format spec (None here: the report fails with
        # that TypeError).
        none_size_field='None       ',
        # The version the module was built for, as initialisation writes it
        # into its four-byte buffer, and what the stand-in host reports.
        build_version_text='2.7',
        # Of the globals (and code) the host's os.path functions read that
        # only one major version's functions read, those this version's
        # read, by the labels of test_guard's patches: 2.7's S_ISDIR is
        # Python code over S_IFMT and S_IFDIR, its isdir catches os.error,
        # False is a name, and splitext and join read posixpath's sep,
        # altsep and extsep.
        path_globals_read=set([
            'stat.S_IFMT, read by S_ISDIR', 'stat.S_IFDIR',
            'the code of stat.S_ISDIR', 'os.error',
            'genericpath.False, a builtin until then', 'posixpath.sep',
            'posixpath.altsep', 'posixpath.extsep']),
        # Bounds of how many lookups the fast path's guard makes.
        guard_lookups=(20, 64),
        # A builtin that genericpath.isdir of a broken link looks up in
        # genericpath's globals before it finds it in the builtins.
        builtin_read_by_isdir='False',
    ),
    3: _Differences(
        builtins_name='builtins',
        input_name='input',
        pickle=__import__('pickle'),
        lazy_range=range,
        other_path_type=bytes,
        other_path=os.fsencode if PY_MAJOR == 3 else None,
        other_path_undecodable_error=None,
        fs_name=os.fsdecode if PY_MAJOR == 3 else None,
        os_error_class=lambda number, by_open=False: _OS_ERROR_CLASSES_3.get(
            number, 'OSError'),
        recursion_error='RecursionError',
        # 3's os functions take an integer as a file descriptor.
        not_paths=(None, 2.5, []),
        nul_path_fails_tests=False,
        module_attributes=['__builtins__', '__doc__', '__file__',
                           '__loader__', '__name__', '__package__',
                           '__spec__'],
        import_level=0,
        init_function='PyInit_ZEMB',
        init_result=ctypes.py_object,
        legacy_function_attributes=(),
        code_attribute='__code__',
        in_place_division='__itruediv__',
        # 3 orders no two unrelated objects: the comparison fails first.
        plain_object_size_error="'<' not supported between instances of",
        # 3's print uses repr(), the shortest text that reads back; round
        # takes an exact half to the even digit.
        float_text=repr,
        none_size_field=None,
        build_version_text='%d.%d' % sys.version_info[:2],
        # 3's stat.S_ISDIR and S_ISREG are C functions, isdir and isfile
        # catch OSError itself, False is a keyword, and splitext, join and
        # basename take their separators from literals; but join and
        # basename call os.fspath and posixpath._get_sep.
        path_globals_read=set(['os.fspath', 'posixpath._get_sep']),
        guard_lookups=(10, 80),
        builtin_read_by_isdir='OSError',
    ),
}
HOST = VERSIONS[PY_MAJOR]
pickle = HOST.pickle


def builtins_read_by_path_functions():
    """The builtins the host's own os.path functions that the module
    calls look up when they run (posixpath.join reads map on 3.8 to 3.12):
    replacing one changes what those functions do, whoever calls them."""
    names = set()
    for function in (os.path.exists, os.path.isdir, os.path.isfile,
                     os.path.join, os.path.splitext, os.path.basename,
                     getattr(os.path.genericpath, '_splitext', None)):
        code = getattr(function, '__code__', None)
        if code is not None:
            names.update(name for name in code.co_names
                         if name in vars(builtins))
    return names


def os_error(number, path, by_open=False):
    """describe_error() of the OSError the host raises for |number| on
    |path| (by the builtin open when |by_open|)."""
    return (HOST.os_error_class(number, by_open),
            '[Errno %d] %s: %r' % (number, os.strerror(number), path),
            number, path)


def fs_name(name):
    """HOST.fs_name of a str or bytes literal."""
    if isinstance(name, bytes):
        return HOST.fs_name(name)
    return name


def to_bytes(data):
    """File contents written as str literals, as bytes: each character is
    one byte."""
    if isinstance(data, bytes):
        return data
    return data.encode('latin-1')


def to_text(data):
    """What a child printed, as the native str: on Python 3 decoded the way
    the file system's names are."""
    if PY_MAJOR == 2 or not isinstance(data, bytes):
        return data
    return data.decode('utf-8', 'surrogateescape')


def text_stream(text=''):
    """An in-memory stream standing in for sys.stdin or sys.stdout."""
    if PY_MAJOR == 2:
        import StringIO
        return StringIO.StringIO(text)
    return io.StringIO(text)


def binary_stdin():
    return sys.stdin if PY_MAJOR == 2 else sys.stdin.buffer


def binary_stdout():
    return sys.stdout if PY_MAJOR == 2 else sys.stdout.buffer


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
_early_store_files = ctypes.c_long.in_dll(_library,
                                          'ZEMB_fast_path_early_store_files')
_solo_entries = ctypes.c_long.in_dll(_library, 'ZEMB_fast_path_solo_entries')

NOBODY = 65534


def fast_walks():
    """How many walks the module's fast path has completed so far."""
    return _fast_walks.value


class walks_in(object):
    """Within this context the fast path walks on one thread however long
    the walk takes ('solo'; a file large enough to be shared among workers
    still goes to them), in parallel from the start ('parallel'; small test
    trees would otherwise always be walked on one thread), or on one thread
    for five entries and in parallel from there on ('handed over'). Any
    other mode leaves the choice to the module, which walks on one thread
    for a few milliseconds and hands the rest of a tree it has not finished
    to the workers: how far it gets alone depends on how busy the machine
    is.

    The walk stores its files in the table while it goes on, a batch at a
    time; in these modes the batches are of a few files, so that test trees
    take many of them, and runs of files and the points where a walk hands
    over to the generic path fall within and between them."""

    SOLO_NANOSECONDS = {'solo': 10 ** 12, 'parallel': 0,
                        'handed over': 10 ** 12}
    SOLO_ENTRIES = {'handed over': 5}
    EARLY_STORE_FILES = {'solo': 5, 'parallel': 3, 'handed over': 4}

    def __init__(self, mode):
        self.mode = mode

    def __enter__(self):
        self.saved = (_solo_nanoseconds.value, _solo_entries.value,
                      _early_store_files.value)
        if self.mode in self.SOLO_NANOSECONDS:
            _solo_nanoseconds.value = self.SOLO_NANOSECONDS[self.mode]
        _solo_entries.value = self.SOLO_ENTRIES.get(self.mode, -1)
        if self.mode in self.EARLY_STORE_FILES:
            _early_store_files.value = self.EARLY_STORE_FILES[self.mode]

    def __exit__(self, *exc_info):
        (_solo_nanoseconds.value, _solo_entries.value,
         _early_store_files.value) = self.saved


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
            f.write(to_bytes(content))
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
    sys.stdout = text_stream()
    outcome = Outcome()
    try:
        try:
            sys.setrecursionlimit(limit)
            try:
                # Called as host code calls it, not through *args, which
                # 2.7 charges once more for a function in its language
                # (call and frame) than for the module's (call only).
                if len(args) == 1:
                    outcome.result = function(args[0])
                else:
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
                pickle.dump(payload, f, 2)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, 'rb') as f:
        data = f.read()
    os.waitpid(pid, 0)
    status, value = pickle.loads(data)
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
        pickle.dumps((function_name, args), 2), env=python_env(), cwd=HERE,
        raw=True)
    if status != 0:
        raise AssertionError('unprivileged run failed: ' + to_text(err))
    return pickle.loads(out)


def nobody_child():
    function_name, args = pickle.load(binary_stdin())
    result = in_child(lambda: both_paths(function_name, *args), uid=NOBODY)
    binary_stdout().write(pickle.dumps(result, 2))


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


def run_program(argv, stdin_text, env=None, cwd=None, raw=False):
    """Runs a program with |stdin_text| on its input: (status, out, err),
    the outputs as str (to_text), or as bytes when |raw|."""
    process = subprocess.Popen(argv, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env, cwd=cwd)
    if not isinstance(stdin_text, bytes):
        stdin_text = stdin_text.encode('utf-8', 'surrogateescape')
    out, err = process.communicate(stdin_text)
    if not raw:
        out, err = to_text(out), to_text(err)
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
