"""Every example session shown in the README and in docs/ gives, today, the
output it shows: each ```console block is run against the fixture tree
tests/fixtures/tree and compared byte for byte, so no number can go stale.

In a block, a line "$ COMMAND" is run with bash in tests/fixtures, with
`zemb` the program under test and the ZEMB module and the package zemb
(MODULE_DIR/python) on PYTHONPATH; the lines up to the next "$ " or the end
of the block are its standard output and standard error together. "Time
consumed N seconds" matches any N, and a CSV line's CRLF end is shown as LF.

Usage: docs_test.py SOURCE_DIR ZEMB MODULE_DIR
"""

import glob
import os
import re
import subprocess
import sys
import tempfile

SOURCE, ZEMB, MODULE_DIR = (os.path.abspath(a) for a in sys.argv[1:4])
FIXTURES = os.path.join(SOURCE, "tests", "fixtures")
TIME = re.compile(rb"Time consumed -?[0-9.e+-]+ seconds")


def sessions(path):
    """(line number, command, expected output) of each example in |path|."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    out, block, i = [], False, 0
    for number, line in enumerate(lines, 1):
        if line.startswith(b"```"):
            block = line.strip() == b"```console"
            continue
        if not block:
            continue
        if line.startswith(b"$ "):
            out.append([number, line[2:], b""])
        elif out and out[-1][0] is not None:
            out[-1][2] += line + b"\n"
    return out


def module_works(env):
    return subprocess.run(["python3", "-c", "import ZEMB"], env=env,
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def main():
    bin_dir = tempfile.mkdtemp()
    os.symlink(ZEMB, os.path.join(bin_dir, "zemb"))
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
               PYTHONPATH=MODULE_DIR + os.pathsep +
               os.path.join(MODULE_DIR, "python"), LC_ALL="C.UTF-8")
    have_module = module_works(env)
    docs = [os.path.join(SOURCE, "README.md")] + sorted(
        glob.glob(os.path.join(SOURCE, "docs", "*.md")))
    failures = count = 0
    for doc in docs:
        for number, command, want in sessions(doc):
            if b"python" in command and not have_module:
                print("skipped (no ZEMB for python3): %s:%d" % (doc, number))
                continue
            got = subprocess.run(["bash", "-c", command], cwd=FIXTURES, env=env,
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT).stdout
            count += 1
            got = got.replace(b"\r\n", b"\n")
            if TIME.sub(b"T", got) != TIME.sub(b"T", want):
                failures += 1
                print("%s:%d: $ %s\n--- shown\n%s--- printed\n%s" % (
                    os.path.relpath(doc, SOURCE), number, command.decode(),
                    want.decode(errors="replace"), got.decode(errors="replace")))
    os.unlink(os.path.join(bin_dir, "zemb"))
    os.rmdir(bin_dir)
    print("%d examples, %d differ" % (count, failures))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
