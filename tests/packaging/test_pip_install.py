"""pip install of the source tree, with the interpreter's own pip, into a
temporary prefix; the module is then imported from another folder."""

import distutils.sysconfig
import distutils.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ['ZEMB_SOURCE_DIR']

DIALOGUE = ('Path Example : /struct/numbers/files/abc\n'
            'Enter the directory path seperated by comma(,):'
            'Given path  nowhere does not exist\n'
            '**********************************COMPLETED'
            '*************************************\n')

SCRIPT = r'''
import sys
import ZEMB
print ZEMB.__file__
print ZEMB.dir_line_count(sys.argv[1])
print sorted(ZEMB.fileExtensionCount.items())
ZEMB.fileExtensionCount.clear()
ZEMB.init()
'''


def copy_source_tree(destination):
    """The tree as a fresh clone has it: without the build folders and
    without the repository's history."""
    def skipped(folder, names):
        if os.path.samefile(folder, SOURCE_DIR):
            return [name for name in names if name in ('build', '.git')]
        return [name for name in names if name.endswith('.pyc')]
    shutil.copytree(SOURCE_DIR, destination, symlinks=True, ignore=skipped)


def write(path, text):
    if not os.path.isdir(os.path.dirname(path)):
        os.makedirs(os.path.dirname(path))
    with open(path, 'w') as out:
        out.write(text)


def clean_environment():
    """No pip configuration, user site or search path of the caller's."""
    env = dict((key, value) for key, value in os.environ.items()
               if not key.startswith('PIP_') and key != 'PYTHONPATH')
    env['PIP_CONFIG_FILE'] = os.devnull
    env['PYTHONNOUSERSITE'] = '1'
    return env


class PipInstallTest(unittest.TestCase):

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='zemb-pip-test-')
        self.addCleanup(shutil.rmtree, self.scratch)

    def test_installs_into_a_prefix_and_imports_from_anywhere(self):
        source = os.path.join(self.scratch, 'zemb')
        prefix = os.path.join(self.scratch, 'prefix')
        copy_source_tree(source)
        # A build folder left over from a checkout elsewhere: pip copies it
        # along, and the build must not reuse it.
        write(os.path.join(source, 'build',
                           'temp.%s-2.7' % distutils.util.get_platform(),
                           'cmake', 'CMakeCache.txt'),
              'CMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere/zemb\n')

        pip = subprocess.Popen(
            [sys.executable, '-m', 'pip', 'install', '--no-index',
             '--disable-pip-version-check', '--ignore-installed',
             '--prefix', prefix, '.'],
            cwd=source, env=clean_environment(),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        pip_output = pip.communicate()[0]
        self.assertEqual(pip.returncode, 0, pip_output)

        # Where extension modules go below the prefix.
        site_packages = distutils.sysconfig.get_python_lib(True, False, prefix)
        tree = os.path.join(self.scratch, 'tree')
        write(os.path.join(tree, 'notes.txt'), 'one\ntwo\n')
        write(os.path.join(tree, 'src', 'main.cc'), 'int main() {}\n')
        env = clean_environment()
        env['PYTHONPATH'] = site_packages
        python = subprocess.Popen(
            [sys.executable, '-c', SCRIPT, tree], cwd='/', env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        output, errors = python.communicate('nowhere\n\n')
        self.assertEqual((python.returncode, errors), (0, ''))

        module_file, total, table, dialogue = output.split('\n', 3)
        self.assertEqual(os.path.dirname(module_file), site_packages)
        self.assertEqual(total, '3')
        self.assertEqual(table, "[('.cc', [1, 1, 14]), ('.txt', [1, 2, 8])]")
        self.assertEqual(dialogue, DIALOGUE)


if __name__ == '__main__':
    unittest.main()
