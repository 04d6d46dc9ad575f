"""Builds and installs the ZEMB extension module with pip:

    python2.7 -m pip install .

The module is built by the project's own CMake build (target ZEMB), against
the interpreter that runs this file; setuptools only installs the result.
"""

import os
import re
import shutil
import subprocess
import sys

from distutils.errors import DistutilsSetupError
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

if sys.version_info[:2] != (2, 7):
    sys.exit('ZEMB is a module for CPython 2.7: run this with python2.7')

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(ROOT, 'CMakeLists.txt')) as cmake_lists:
        found = re.search(r'project\(\s*zemb\s+VERSION\s+([0-9.]+)',
                          cmake_lists.read())
    return found.group(1)


def cache_source_dir(build_dir):
    """The source folder a CMake build folder was configured for, or None."""
    try:
        with open(os.path.join(build_dir, 'CMakeCache.txt')) as cache:
            for line in cache:
                if line.startswith('CMAKE_HOME_DIRECTORY:'):
                    return line.split('=', 1)[1].strip()
    except IOError:
        pass
    return None


class CMakeBuild(build_ext):
    """Runs the CMake build for each extension instead of compiling it."""

    def build_extension(self, ext):
        cmake = os.environ.get('CMAKE', 'cmake')
        build_dir = os.path.abspath(os.path.join(self.build_temp, 'cmake'))
        # pip builds in a copy of the source folder, and a build folder
        # copied along with it belongs to another source folder.
        configured_for = cache_source_dir(build_dir)
        if configured_for and os.path.realpath(configured_for) != \
                os.path.realpath(ROOT):
            shutil.rmtree(build_dir)
        subprocess.check_call([
            cmake, '-S', ROOT, '-B', build_dir, '-G', 'Ninja',
            '-DCMAKE_BUILD_TYPE=Release',
            '-DZEMB_BUILD_TESTS=OFF',
            '-DZEMB_BUILD_PROGRAM=OFF',
            '-DZEMB_BUILD_MODULE=ON',
            '-DZEMB_WERROR=OFF',
            '-DZEMB_PYTHON=' + sys.executable])
        subprocess.check_call([cmake, '--build', build_dir, '--target', 'ZEMB'])
        built = os.path.join(build_dir, 'ZEMB.so')
        if not os.path.isfile(built):
            raise DistutilsSetupError(
                'the CMake build made no ZEMB.so (are the CPython 2.7 '
                'development files there?)')
        target = self.get_ext_fullpath(ext.name)
        self.mkpath(os.path.dirname(target))
        self.copy_file(built, target)


setup(
    name='zemb',
    version=project_version(),
    description='Counts files, lines and bytes per file extension '
                'below directories (CPython 2.7 module ZEMB)',
    python_requires='>=2.7, <3',
    ext_modules=[Extension('ZEMB', sources=[])],
    cmdclass={'build_ext': CMakeBuild},
    zip_safe=False,
)
