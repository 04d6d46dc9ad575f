"""The project's own build backend for pip (PEP 517), with no build
requirements, so that "python3.X -m pip install ." needs no package index
and no setuptools.

It builds the ZEMB module, and on 3.8 and newer the package zemb (the
Python API), with the project's CMake build for the interpreter that runs it
(the one that runs pip) and writes the wheel itself. The same
file runs on CPython 2.7, whose pip 19.2 cannot load a backend from the
source tree; there it is run as a program and pip installs the wheel it
writes:

    python2.7 tools/build_backend/zemb_build.py wheel dist
    python2.7 -m pip install dist/zemb-*-cp27-*.whl

Environment: CMAKE names the cmake to run (default: cmake on PATH).
"""

from __future__ import print_function

import base64
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
NAME = 'zemb'
SUMMARY = ('Counts files, lines and bytes per file extension below '
           'directories (CPython modules ZEMB and zemb)')
REQUIRES_PYTHON = '>=2.7, ' + ', '.join('!=3.%d.*' % minor
                                        for minor in range(8))

# What a source archive holds: what the CMake build of the module reads.
SDIST_FILES = ('CMakeLists.txt', 'README.md', 'pyproject.toml', 'setup.py')
SDIST_FOLDERS = ('app', 'bench', 'core', 'frontend', 'module', 'pyapi',
                 'source', 'system', 'tools/build_backend')


class BuildError(Exception):
    pass


def project_version():
    with io.open(os.path.join(ROOT, 'CMakeLists.txt'),
                 encoding='utf-8') as cmake_lists:
        found = re.search(r'project\(\s*zemb\s+VERSION\s+([0-9.]+)',
                          cmake_lists.read())
    if not found:
        raise BuildError('no project version in CMakeLists.txt')
    return found.group(1)


def wheel_tag():
    """The running interpreter's tag, e.g. cp313-cp313-linux_x86_64 or
    cp27-cp27mu-linux_x86_64 (2.7 with four-byte unicode)."""
    var = sysconfig.get_config_var
    implementation = 'cp%d%d' % sys.version_info[:2]
    abi = implementation
    if var('Py_DEBUG'):
        abi += 'd'
    if sys.version_info[0] == 2:
        if var('WITH_PYMALLOC'):
            abi += 'm'
        if sys.maxunicode > 0xFFFF:
            abi += 'u'
    elif var('Py_GIL_DISABLED'):
        abi += 't'
    platform = re.sub(r'[-.]', '_', sysconfig.get_platform())
    return '%s-%s-%s' % (implementation, abi, platform)


def module_file_name():
    """ZEMB.so on 2.7, ZEMB.cpython-313-x86_64-linux-gnu.so on 3.13."""
    var = sysconfig.get_config_var
    return 'ZEMB' + (var('EXT_SUFFIX') or var('SO'))


def dist_info_name():
    return '%s-%s.dist-info' % (NAME, project_version())


def metadata_text():
    return ('Metadata-Version: 2.1\n'
            'Name: %s\n'
            'Version: %s\n'
            'Summary: %s\n'
            'Requires-Python: %s\n'
            % (NAME, project_version(), SUMMARY, REQUIRES_PYTHON))


def wheel_text():
    return ('Wheel-Version: 1.0\n'
            'Generator: zemb_build\n'
            'Root-Is-Purelib: false\n'
            'Tag: %s\n' % wheel_tag())


def find_program(name):
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def api_wanted():
    """Whether this interpreter gets the Python API zemb too (3.8 and
    newer) besides ZEMB."""
    return sys.version_info[:2] >= (3, 8)


def build_module(build_dir):
    """Runs the CMake build of the modules for this interpreter in
    build_dir and returns the ZEMB module file's path; on 3.8 and newer
    the package zemb is then in build_dir/python/zemb (package_files)."""
    cmake = os.environ.get('CMAKE') or 'cmake'
    configure = [cmake, '-S', ROOT, '-B', build_dir,
                 '-DCMAKE_BUILD_TYPE=Release',
                 '-DZEMB_PYTHON=' + sys.executable,
                 '-DZEMB_BUILD_MODULE=ON',
                 '-DZEMB_BUILD_API=' + ('ON' if api_wanted() else 'OFF'),
                 '-DZEMB_BUILD_PROGRAM=OFF',
                 '-DZEMB_BUILD_TESTS=OFF',
                 '-DZEMB_WERROR=OFF']
    if 'CMAKE_GENERATOR' not in os.environ and find_program('ninja'):
        configure += ['-G', 'Ninja']
    targets = ['ZEMB']
    if api_wanted():
        targets.append('zemb_api_py%d%d' % sys.version_info[:2])
    # pip shows this output only when the build fails or when asked to
    # (-v); it goes to standard error so that it never mixes with a
    # backend's answers.
    for command in (configure,
                    [cmake, '--build', build_dir, '--target'] + targets):
        print(' '.join(command), file=sys.stderr)
        sys.stderr.flush()
        try:
            status = subprocess.call(command, stdout=sys.stderr.fileno())
        except OSError as error:
            raise BuildError('cannot run %s: %s' % (command[0], error))
        if status != 0:
            raise BuildError('%s failed with status %d'
                             % (' '.join(command[:2]), status))
    built = os.path.join(build_dir, module_file_name())
    if not os.path.isfile(built):
        raise BuildError('the CMake build made no %s' % built)
    return built


def package_files(build_dir):
    """The package zemb as build_module left it in build_dir: (name in the
    wheel, path, executable?) for each file, its extension for this
    interpreter only. Empty before 3.8."""
    if not api_wanted():
        return []
    var = sysconfig.get_config_var
    extension = '_zemb' + var('EXT_SUFFIX')
    folder = os.path.join(build_dir, 'python', 'zemb')
    files = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(('.py', '.pyi')) or name in ('py.typed', extension):
            files.append(('zemb/' + name, os.path.join(folder, name),
                          name == extension))
    if not any(executable for _, _, executable in files):
        raise BuildError('the CMake build made no %s' % extension)
    return files


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
    return '%s,sha256=%s,%d\n' % (path, digest.decode('ascii').rstrip('='),
                                  len(data))


def zip_time():
    """SOURCE_DATE_EPOCH when set, for reproducible wheels; else now."""
    epoch = os.environ.get('SOURCE_DATE_EPOCH')
    stamp = time.gmtime(int(epoch)) if epoch else time.localtime()
    return max(stamp[:6], (1980, 1, 1, 0, 0, 0))


def write_wheel(path, entries):
    """entries: (name in the wheel, bytes, executable?); RECORD is added
    last, with each entry's hash and size."""
    record_name = dist_info_name() + '/RECORD'
    record = ''.join(record_line(name, data) for name, data, _ in entries)
    record += record_name + ',,\n'
    entries = list(entries) + [(record_name, record.encode('utf-8'), False)]
    date_time = zip_time()
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as wheel:
        for name, data, executable in entries:
            info = zipfile.ZipInfo(name, date_time)
            mode = 0o755 if executable else 0o644
            info.external_attr = (stat.S_IFREG | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)


# The PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    folder = os.path.join(metadata_directory, dist_info_name())
    if not os.path.isdir(folder):
        os.makedirs(folder)
    for name, text in (('METADATA', metadata_text()), ('WHEEL', wheel_text())):
        with open(os.path.join(folder, name), 'wb') as out:
            out.write(text.encode('utf-8'))
    return dist_info_name()


def build_wheel(wheel_directory, config_settings=None,
                metadata_directory=None):
    # A fresh folder each time: pip may hand over a tree copied from
    # elsewhere, with build folders that belong to another tree.
    build_dir = tempfile.mkdtemp(prefix='zemb-build-')
    try:
        with open(build_module(build_dir), 'rb') as module:
            entries = [(module_file_name(), module.read(), True)]
        for name, path, executable in package_files(build_dir):
            with open(path, 'rb') as member:
                entries.append((name, member.read(), executable))
    finally:
        shutil.rmtree(build_dir, ignore_errors=True)
    dist_info = dist_info_name()
    name = '%s-%s-%s.whl' % (NAME, project_version(), wheel_tag())
    if not os.path.isdir(wheel_directory):
        os.makedirs(wheel_directory)
    write_wheel(os.path.join(wheel_directory, name), entries + [
        (dist_info + '/METADATA', metadata_text().encode('utf-8'), False),
        (dist_info + '/WHEEL', wheel_text().encode('utf-8'), False),
    ])
    return name


def sdist_members():
    """The source archive's files, relative to the tree's root."""
    members = [name for name in SDIST_FILES
               if os.path.isfile(os.path.join(ROOT, name))]
    for top in SDIST_FOLDERS:
        for folder, subfolders, files in os.walk(os.path.join(ROOT, top)):
            subfolders[:] = sorted(name for name in subfolders
                                   if name != '__pycache__')
            for name in sorted(files):
                if not name.endswith(('.pyc', '.pyo')):
                    members.append(os.path.relpath(os.path.join(folder, name),
                                                   ROOT))
    return members


def build_sdist(sdist_directory, config_settings=None):
    base = '%s-%s' % (NAME, project_version())
    name = base + '.tar.gz'
    if not os.path.isdir(sdist_directory):
        os.makedirs(sdist_directory)
    with tarfile.open(os.path.join(sdist_directory, name), 'w:gz',
                      format=tarfile.PAX_FORMAT) as archive:
        for member in sdist_members():
            archive.add(os.path.join(ROOT, member), base + '/' + member,
                        recursive=False)
        pkg_info = metadata_text().encode('utf-8')
        info = tarfile.TarInfo(base + '/PKG-INFO')
        info.size = len(pkg_info)
        info.mtime = int(time.time())
        info.mode = 0o644
        archive.addfile(info, io.BytesIO(pkg_info))
    return name


def main(argv):
    if len(argv) not in (2, 3) or argv[1] not in ('wheel', 'sdist'):
        print('usage: %s wheel|sdist [FOLDER]\n'
              'Builds the ZEMB wheel for this interpreter, or the source '
              'archive, into FOLDER (default: dist).' % argv[0],
              file=sys.stderr)
        return 2
    folder = os.path.abspath(argv[2] if len(argv) == 3 else 'dist')
    try:
        made = (build_wheel if argv[1] == 'wheel' else build_sdist)(folder)
    except BuildError as error:
        print('zemb_build: %s' % error, file=sys.stderr)
        return 1
    print(os.path.join(folder, made))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
