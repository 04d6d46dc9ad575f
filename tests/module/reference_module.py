"""ZEMB written as plain Python, for the tests to compare the module with.

The same four functions and the same table, as ordinary Python code: run
by Python 2.7 it does what the module does on 2.7, run by Python 3 what the
module must do on Python 3 (str or bytes paths, true division, round half
to even, the OSError subclasses), since the module on each behaves as this
code would. Names are looked up at each use here as in the module; the
builtins it calls are taken once, when it is imported, as the module takes
them at initialisation. It keeps no other state than fileExtensionCount.

Where the module departs from this code on purpose, this code stays as
written and the tests leave such cases out: a symbolic link back up the
walk path counts 0 in the module (here it nests until the path no longer
resolves or the recursion limit is reached), and a sub-directory that
vanishes between its two tests counts 0 after its line (here the parent's
sum fails on None).
"""

from __future__ import print_function

import os
import sys
import time

try:
    _read_line = raw_input
except NameError:  # Python 3
    _read_line = input
_open, _KeyError, _sum, _map, _print, _round = (open, KeyError, sum, map,
                                                print, round)

fileExtensionCount = {}


def item_line_count(path):
    """
    This method returns the total number of lines count in each file
    """
    if os.path.isdir(path):
        return dir_line_count(path)
    if not os.path.isfile(path):
        return 0
    with _open(path, 'rb') as f:
        count = len(f.readlines())
    file_info = os.stat(path)
    file_size = file_info.st_size
    key = os.path.splitext(path)[1].strip()
    try:
        entry = fileExtensionCount[key]
        fileExtensionCount[key] = [entry[0] + 1, entry[1] + count,
                                   entry[2] + file_size]
    except _KeyError:
        fileExtensionCount[key] = [1, count, file_size]
    return count


def convert_bytes(num):
    """
    This function will convert bytes to MB.... GB... etc
    """
    for x in ['bytes', 'KB', 'MB', 'GB', 'TB']:
        if num < 1024.0:
            return "%3.1f %s" % (num, x)
        num /= 1024.0


def dir_line_count(dir):
    if not os.path.exists(dir):
        _print("***", dir, "*** does not exist")
        return None
    return _sum(_map(lambda item: item_line_count(os.path.join(dir, item)),
                     os.listdir(dir)))


RULE = "=" * 80
HEADER = "{:3}    {:13}        {:11}       {:11}        {:11}"
ROW = "{:3}       *{:13}    {:11}       {:11}            {:11}"
TOTALS = "          {:13}    {:12}       {:11}            {:11}"


def print_path_report(path):
    _print("")
    _print("Path      : ", path)
    _print("Directory : ", os.path.basename(path))
    _print(RULE)
    _print(HEADER.format("S No.", "Extension", "No.of files",
                         "  No.of lines", "File size"))
    _print(RULE)
    filesCount = 0
    linesCount = 0
    fileSize = 0
    SNo = 1
    for k, v in sorted(fileExtensionCount.items(), key=lambda pair: pair[0]):
        _print(ROW.format(SNo, k, v[0], v[1], convert_bytes(v[2])))
        filesCount += v[0]
        linesCount += v[1]
        fileSize += v[2]
        _print("-" * 80)
        SNo += 1
    _print(RULE)
    _print(TOTALS.format("Total  ", filesCount, linesCount,
                         convert_bytes(fileSize)))
    _print(RULE)


def print_time_footer(elapsed):
    _print("Time consumed", _round(elapsed, 2), "seconds")
    _print("#" * 80)


def init():
    if "win" in sys.platform:
        _print("Path Example : C:\\programs\\hyd\\abc")
    else:
        _print("Path Example : /struct/numbers/files/abc")
    rawPath = _read_line("Enter the directory path seperated by comma(,):")
    actualPath = rawPath.split(",")
    for path in actualPath:
        if not os.path.exists(path):
            _print("Given path ", path, "does not exist")
            continue
        prev = time.time()
        dir_line_count(path)
        print_path_report(path)
        print_time_footer(time.time() - prev)
        fileExtensionCount.clear()
    _print("**********************************COMPLETED"
           "*************************************")
    _read_line()
