"""What the tests of the Python API zemb share: temporary trees, the zemb
program's JSON for the same tree, and children run with the fault shim.

CTest runs them with the build's python/ folder on PYTHONPATH and the
program and shim in ZEMB_NATIVE and ZEMB_FAULT_SHIM."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

NATIVE = os.environ.get('ZEMB_NATIVE', '')
FAULT_SHIM = os.environ.get('ZEMB_FAULT_SHIM', '')
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))


class TempTree(object):
    """A folder of its own, removed at the end; files made by relative
    path (str or bytes)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='zemb-api-')

    def path(self, *parts):
        return os.path.join(self.root, *[os.fsdecode(p) for p in parts])

    def file(self, relative, content=b''):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, str):
            content = content.encode('utf-8')
        with open(path, 'wb') as out:
            out.write(content)
        return path

    def dir(self, relative):
        path = self.path(relative)
        os.makedirs(path, exist_ok=True)
        return path

    def remove(self):
        for folder, subfolders, _ in os.walk(self.root):
            for name in subfolders:
                try:
                    os.chmod(os.path.join(folder, name), 0o755)
                except OSError:
                    pass
        shutil.rmtree(self.root, ignore_errors=True)


def native_json(args, cwd=None):
    """(status, the document zemb --json writes as text, standard error)."""
    process = subprocess.Popen([NATIVE, '--json'] + list(args), cwd=cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    return process.returncode, out.decode('utf-8'), err.decode('utf-8',
                                                               'replace')


def without_seconds(document):
    """A JSON document (text or parsed) with every "seconds" set to 0."""
    if isinstance(document, str):
        document = json.loads(document)
    for entry in document['paths']:
        if 'seconds' in entry:
            entry['seconds'] = 0
    if 'total' in document:
        document['total']['seconds'] = 0
    return document


def run_child(code, args=(), env=None, **popen):
    """Starts |code| in a fresh interpreter that imports zemb; returns the
    Popen (standard output and error piped)."""
    child_env = dict(os.environ)
    child_env.update(env or {})
    return subprocess.Popen([sys.executable, '-c', code] + list(args),
                            env=child_env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **popen)


def gate_environment(tree):
    """What a child needs to have its reads of *.gated held until
    release_gate(tree)."""
    return {'LD_PRELOAD': FAULT_SHIM, 'ZEMB_ENDLESS': '.gated',
            'ZEMB_ENDLESS_RELEASE': tree.path('.release')}


def release_gate(tree):
    open(tree.path('.release'), 'w').close()


class TreeTestCase(unittest.TestCase):

    def setUp(self):
        self.tree = TempTree()
        self.addCleanup(self.tree.remove)
