"""The ZEMB module, and on 3.8 and newer the package zemb, for "python
setup.py install", where a setuptools command is wanted instead of pip. The
build is the project's build backend (tools/build_backend/zemb_build.py,
which pip runs): the CMake build of the modules for the interpreter that
runs this file. setuptools only installs the result."""

import os
import shutil
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ROOT, 'tools', 'build_backend'))
import zemb_build  # noqa: E402


class CMakeBuild(build_ext):
    """Runs the CMake build for the extension instead of compiling it."""

    def build_extension(self, ext):
        build_dir = tempfile.mkdtemp(prefix='zemb-build-')
        try:
            built = zemb_build.build_module(build_dir)
            target = self.get_ext_fullpath(ext.name)
            self.mkpath(os.path.dirname(target))
            self.copy_file(built, target)
            # The package zemb (3.8 and newer), next to the module.
            for name, path, _ in zemb_build.package_files(build_dir):
                member = os.path.join(os.path.dirname(target), name)
                self.mkpath(os.path.dirname(member))
                self.copy_file(path, member)
        finally:
            shutil.rmtree(build_dir, ignore_errors=True)


setup(
    name=zemb_build.NAME,
    version=zemb_build.project_version(),
    description=zemb_build.SUMMARY,
    python_requires=zemb_build.REQUIRES_PYTHON,
    ext_modules=[Extension('ZEMB', sources=[])],
    cmdclass={'build_ext': CMakeBuild},
    zip_safe=False,
)
