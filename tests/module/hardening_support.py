"""Helpers of the torture and resource tests of the ZEMB module: trees too
deep for path-based removal, children that may hang, crash, change root or
drop root's privileges, and the process's descriptors and memory."""

import ctypes
import os
import resource
import stat
import subprocess
import sys
import threading
import time

from zemb_testing import (HERE, ModuleTestCase, TempTree, binary_stdin,
                          pickle, python_env, to_bytes, to_text)

PATH_MAX = 4096  # with its NUL: the longest path a status call takes is 4095


def make_chain(top, depth, name='d', files=(('f.txt', 'x\n'),)):
    """Makes |top| and |depth| nested directories |name| below it, with
    |files| at every level (top included), however long the paths get: it
    moves down with relative calls."""
    saved = os.open('.', os.O_RDONLY)
    try:
        os.mkdir(top)
        os.chdir(top)
        for level in range(depth + 1):
            for file_name, content in files:
                with open(file_name, 'wb') as f:
                    f.write(to_bytes(content))
            if level < depth:
                os.mkdir(name)
                os.chdir(name)
    finally:
        os.fchdir(saved)
        os.close(saved)


def remove_deep(top):
    """Removes the tree |top| whatever its depth and permissions, moving
    down with relative calls (path-based removal fails past PATH_MAX)."""
    if not os.path.lexists(top):
        return
    saved = os.open('.', os.O_RDONLY)
    try:
        os.chdir(os.path.dirname(top))
        entered = [os.path.basename(top)]
        os.chmod(entered[0], 0o700)
        os.chdir(entered[0])
        while entered:
            below = None
            for name in os.listdir('.'):
                if stat.S_ISDIR(os.lstat(name).st_mode):
                    below = name
                    break
                os.unlink(name)
            if below is None:
                os.chdir('..')
                os.rmdir(entered.pop())
            else:
                os.chmod(below, 0o700)
                os.chdir(below)
                entered.append(below)
    finally:
        os.fchdir(saved)
        os.close(saved)


class TortureTree(TempTree):
    """A temporary tree that may grow past PATH_MAX."""

    def remove(self):
        remove_deep(self.root)


class TortureTestCase(ModuleTestCase):

    def tree(self):
        tree = TortureTree()
        self.trees.append(tree)
        return tree


class ChildFailed(AssertionError):
    pass


class CannotDropPrivileges(ChildFailed):
    pass


CANNOT_DROP = 77  # the child's status when it cannot give up root


def run_with_timeout(argv, stdin_data, timeout, env=None, cwd=None):
    """Runs a program with |stdin_data| on its input (bytes, or str to be
    encoded as the file system's names are): (status, out, err), out as
    bytes, err as str (to_text). One still running after |timeout| seconds
    (a hang) is killed, which raises ChildFailed."""
    if not isinstance(stdin_data, bytes):
        stdin_data = stdin_data.encode('utf-8', 'surrogateescape')
    process = subprocess.Popen(argv, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env, cwd=cwd)
    killed = []

    def kill():
        killed.append(True)
        process.kill()
    timer = threading.Timer(timeout, kill)
    timer.start()
    try:
        out, err = process.communicate(stdin_data)
    finally:
        timer.cancel()
    err = to_text(err)
    if killed:
        raise ChildFailed('%s hung: killed after %d s\n%s'
                          % (argv[0], timeout, err))
    return process.returncode, out, err


def run_child(module, function, args=(), timeout=120, root=None, uid=None,
              limit=None):
    """Calls |module|.|function|(*args) in a fresh interpreter and returns
    what it returned. With |root| the child changes its root directory
    there first, with |uid| it drops root's privileges, with |limit| it
    sets that recursion limit. A child still running after |timeout|
    seconds (a hang) is killed; a hang, a crash or an exception in the
    child raises ChildFailed."""
    request = {'module': module, 'function': function, 'args': tuple(args),
               'root': root, 'uid': uid, 'limit': limit}
    what = '%s.%s' % (module, function)
    try:
        status, out, err = run_with_timeout(
            [sys.executable, '-c',
             'import hardening_support; hardening_support.child_main()'],
            pickle.dumps(request, 2), timeout, env=python_env(), cwd=HERE)
    except ChildFailed as failure:
        raise ChildFailed('%s: %s' % (what, failure))
    if status == CANNOT_DROP:
        raise CannotDropPrivileges(err.strip())
    if status < 0:
        raise ChildFailed('%s crashed with signal %d\n%s'
                          % (what, -status, err))
    if status != 0:
        raise ChildFailed('%s failed (status %d)\n%s' % (what, status, err))
    return pickle.loads(out)


def child_main():
    request = pickle.load(binary_stdin())
    module = __import__(request['module'])
    function = getattr(module, request['function'])
    if request['root'] is not None:
        os.chroot(request['root'])
        os.chdir('/')
    if request['uid'] is not None:
        try:
            os.setgroups([])
            os.setgid(request['uid'])
            os.setuid(request['uid'])
        except OSError as error:
            sys.stderr.write('cannot drop root privileges: %s\n' % error)
            sys.exit(CANNOT_DROP)
    if request['limit'] is not None:
        sys.setrecursionlimit(request['limit'])
    # Only the result goes to the real standard output.
    result_stream = os.fdopen(os.dup(1), 'wb')
    sys.stdout = sys.stderr
    result = function(*request['args'])
    result_stream.write(pickle.dumps(result, 2))
    result_stream.close()


def open_descriptors(settle_seconds=120):
    """The descriptors open in this process, in every thread's table, with
    what each refers to; and how many threads there are. Threads beyond
    the host's own are waited for: a worker that has been joined can stay
    listed for a moment, for long under valgrind or on a busy machine.
    |settle_seconds| only bounds a wait that would otherwise never end."""
    deadline = time.time() + settle_seconds
    while (len(os.listdir('/proc/self/task')) > threading.active_count() and
           time.time() < deadline):
        time.sleep(0.01)
    descriptors = set()
    tasks = os.listdir('/proc/self/task')
    for task in tasks:
        base = '/proc/self/task/%s/fd' % task
        try:
            names = os.listdir(base)
        except OSError:
            continue  # the thread has ended meanwhile
        for name in names:
            try:
                target = os.readlink(os.path.join(base, name))
            except OSError:
                continue  # the listing's own descriptor
            descriptors.add((int(name), target))
    return descriptors, len(tasks)


def resident_bytes():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * resource.getpagesize()


class _MallocInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        'arena', 'ordblks', 'smblks', 'hblks', 'hblkhd', 'usmblks', 'fsmblks',
        'uordblks', 'fordblks', 'keepcost')]


try:
    _mallinfo2 = ctypes.CDLL(None).mallinfo2
    _mallinfo2.restype = _MallocInfo
except AttributeError:  # a C library without it (glibc before 2.33)
    _mallinfo2 = None


def heap_in_use():
    """The bytes malloc has handed out and not had back, in every arena,
    mapped blocks included (pymalloc's arenas are such blocks); None when
    the C library cannot tell. Unlike the resident size it does not move
    with what the allocator keeps for later."""
    if _mallinfo2 is None:
        return None
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


class Sink(object):
    """A stream that forgets what is written to it."""

    def write(self, text):
        pass

    def flush(self):
        pass
