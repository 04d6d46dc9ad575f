"""The module as pip installs it, for the interpreter that runs this test:
the build backend's source archive of the tree is unpacked, the wheel is
built from it (by pip through the backend on 3.x; by the backend run as a
program on 2.7, whose pip cannot load a backend from the tree), checked,
installed with pip --target and imported from another folder."""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import unittest
import zipfile

SOURCE_DIR = os.environ['ZEMB_SOURCE_DIR']
BACKEND = os.path.join(SOURCE_DIR, 'tools', 'build_backend', 'zemb_build.py')

DIALOGUE = ('Path Example : /struct/numbers/files/abc\n'
            'Enter the directory path seperated by comma(,):'
            'Given path  nowhere does not exist\n'
            '**********************************COMPLETED'
            '*************************************\n')

SCRIPT = r'''
import sys
import ZEMB
print(ZEMB.__file__)
print(ZEMB.dir_line_count(sys.argv[1]))
print(sorted(ZEMB.fileExtensionCount.items()))
ZEMB.fileExtensionCount.clear()
ZEMB.init()
'''


def write(path, text):
    if not os.path.isdir(os.path.dirname(path)):
        os.makedirs(os.path.dirname(path))
    with open(path, 'w') as out:
        out.write(text)


def clean_environment():
    """No pip configuration, package index, user site or search path of the
    caller's."""
    env = dict((key, value) for key, value in os.environ.items()
               if not key.startswith('PIP_') and key != 'PYTHONPATH')
    env['PIP_CONFIG_FILE'] = os.devnull
    env['PIP_NO_INDEX'] = '1'
    env['PIP_DISABLE_PIP_VERSION_CHECK'] = '1'
    env['PYTHONNOUSERSITE'] = '1'
    return env


def run(command, cwd, stdin=None):
    """(status, standard output, standard error) as text."""
    process = subprocess.Popen(command, cwd=cwd, env=clean_environment(),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    output, errors = process.communicate(stdin and stdin.encode('utf-8'))
    return (process.returncode, output.decode('utf-8', 'replace'),
            errors.decode('utf-8', 'replace'))


API_SCRIPT = r'''
import sys
import zemb
print(zemb.__file__)
report = zemb.count(sys.argv[1])
print(report.total)
print([row.key for row in report.rows])
'''

# The Python API, on 3.8 and newer.
HAS_API = sys.version_info[:2] >= (3, 8)


def module_file_name():
    var = sysconfig.get_config_var
    return 'ZEMB' + (var('EXT_SUFFIX') or var('SO'))


def package_file_names():
    """The package zemb's files in the wheel (none before 3.8)."""
    if not HAS_API:
        return []
    return ['zemb/' + name for name in (
        '__init__.py', '__init__.pyi', '__main__.py', '_report.py',
        'py.typed', '_zemb' + sysconfig.get_config_var('EXT_SUFFIX'))]


class PipInstallTest(unittest.TestCase):

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='zemb-pip-test-')
        self.addCleanup(shutil.rmtree, self.scratch)

    def source_archive(self):
        """The backend's source archive of the tree, unpacked; returns the
        unpacked folder."""
        status, output, errors = run(
            [sys.executable, BACKEND, 'sdist', self.scratch], SOURCE_DIR)
        self.assertEqual(status, 0, errors)
        archive = output.strip()
        self.assertTrue(re.match(r'zemb-[0-9.]+\.tar\.gz$',
                                 os.path.basename(archive)), archive)
        with tarfile.open(archive) as sdist:
            names = sdist.getnames()
            top = os.path.basename(archive)[:-len('.tar.gz')]
            for name in names:
                self.assertTrue(name.startswith(top + '/'), name)
                self.assertFalse(re.search(r'/(build|\.git|__pycache__)/',
                                           name), name)
            for needed in ('PKG-INFO', 'pyproject.toml', 'CMakeLists.txt',
                           'module/CMakeLists.txt',
                           'tools/build_backend/zemb_build.py'):
                self.assertIn(top + '/' + needed, names)
            sdist.extractall(self.scratch)
        return os.path.join(self.scratch, top)

    def build_wheel(self, source):
        wheels = os.path.join(self.scratch, 'wheels')
        if sys.version_info[0] == 2:
            command = [sys.executable, BACKEND, 'wheel', wheels]
            # The backend as the source archive holds it.
            command[1] = os.path.join(source, 'tools', 'build_backend',
                                      'zemb_build.py')
        else:
            command = [sys.executable, '-m', 'pip', 'wheel', '--no-deps',
                       '--wheel-dir', wheels, '.']
        status, output, errors = run(command, source)
        self.assertEqual(status, 0, output + errors)
        made = os.listdir(wheels)
        self.assertEqual(len(made), 1, made)
        return os.path.join(wheels, made[0])

    def check_wheel(self, wheel):
        """The interpreter's module at the top, the package zemb, and
        dist-info whose RECORD lists every other file with its hash and
        size."""
        with zipfile.ZipFile(wheel) as archive:
            names = archive.namelist()
            records = [name for name in names if name.endswith('.dist-info/RECORD')]
            self.assertEqual(len(records), 1, names)
            dist_info = records[0][:-len('/RECORD')]
            self.assertEqual(
                sorted(names),
                sorted([module_file_name(), dist_info + '/METADATA',
                        dist_info + '/WHEEL', dist_info + '/RECORD'] +
                       package_file_names()))
            listed = {}
            for line in archive.read(records[0]).decode('utf-8').splitlines():
                path, digest, size = line.split(',')
                listed[path] = (digest, size)
            self.assertEqual(sorted(listed), sorted(names))
            self.assertEqual(listed[records[0]], ('', ''))
            for name in names:
                if name == records[0]:
                    continue
                data = archive.read(name)
                digest = base64.urlsafe_b64encode(
                    hashlib.sha256(data).digest()).decode('ascii').rstrip('=')
                self.assertEqual(listed[name],
                                 ('sha256=' + digest, str(len(data))), name)
            wheel_file = archive.read(dist_info + '/WHEEL').decode('utf-8')
            tag = re.search(r'^Tag: (.*)$', wheel_file, re.M).group(1)
            self.assertIn('Root-Is-Purelib: false', wheel_file)
            self.assertTrue(os.path.basename(wheel).endswith('-%s.whl' % tag))
            self.assertTrue(tag.startswith('cp%d%d-' % sys.version_info[:2]),
                            tag)
            metadata = archive.read(dist_info + '/METADATA').decode('utf-8')
            self.assertIn('Name: zemb\n', metadata)
            for name in [module_file_name()] + package_file_names()[-1:]:
                mode = archive.getinfo(name).external_attr >> 16
                self.assertEqual(mode & 0o777, 0o755, name)

    def test_wheel_from_the_source_archive_installs_and_imports(self):
        wheel = self.build_wheel(self.source_archive())
        self.check_wheel(wheel)

        # pip refuses a wheel whose tag its interpreter does not take.
        target = os.path.join(self.scratch, 'target')
        status, output, errors = run(
            [sys.executable, '-m', 'pip', 'install', '--target', target,
             wheel], self.scratch)
        self.assertEqual(status, 0, output + errors)
        self.assertTrue(
            os.path.isfile(os.path.join(target, module_file_name())),
            os.listdir(target))

        tree = os.path.join(self.scratch, 'tree')
        write(os.path.join(tree, 'notes.txt'), 'one\ntwo\n')
        write(os.path.join(tree, 'src', 'main.cc'), 'int main() {}\n')
        env = clean_environment()
        env['PYTHONPATH'] = target
        python = subprocess.Popen(
            [sys.executable, '-c', SCRIPT, tree], cwd='/', env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        output, errors = python.communicate(b'nowhere\n\n')
        output, errors = output.decode('utf-8'), errors.decode('utf-8')
        self.assertEqual((python.returncode, errors), (0, ''))

        module_file, total, table, dialogue = output.split('\n', 3)
        self.assertEqual(module_file, os.path.join(target, module_file_name()))
        self.assertEqual(total, '3')
        self.assertEqual(table, "[('.cc', [1, 1, 14]), ('.txt', [1, 2, 8])]")
        self.assertEqual(dialogue, DIALOGUE)
        if not HAS_API:
            return

        # Both modules import from the target, wherever the caller is.
        status, output, errors = self.run_installed(
            [sys.executable, '-c', API_SCRIPT, tree], target)
        self.assertEqual((status, errors), (0, ''))
        self.assertEqual(output.split('\n'), [
            os.path.join(target, 'zemb', '__init__.py'),
            'Total(files=2, lines=3, bytes=22)', "['.cc', '.txt']", ''])
        status, output, errors = self.run_installed(
            [sys.executable, '-m', 'zemb', '--json', tree], target)
        self.assertEqual((status, errors), (0, ''))
        self.assertIn('"extension": ".cc"', output)

    def run_installed(self, command, target):
        """(status, output, errors) of |command| run from / with |target|
        as its only search path beyond the standard library."""
        env = clean_environment()
        env['PYTHONPATH'] = target
        process = subprocess.Popen(command, cwd='/', env=env,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        output, errors = process.communicate()
        return (process.returncode, output.decode('utf-8'),
                errors.decode('utf-8'))


if __name__ == '__main__':
    unittest.main()
