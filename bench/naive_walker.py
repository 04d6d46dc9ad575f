# A naive line counter in pure CPython 2.7 (it runs on 3.x too), a peer in
# the benchmarks: it follows the counting rules line by line, with
# os.listdir, os.path and readlines, and prints only the totals.
#
#     python2.7 naive_walker.py DIR
import os
import sys

fileExtensionCount = {}


def item_line_count(path):
    if os.path.isdir(path):
        return dir_line_count(path)
    if not os.path.isfile(path):
        return 0
    with open(path, 'rb') as f:
        lines = len(f.readlines())
    size = os.stat(path).st_size
    key = os.path.splitext(path)[1].strip()
    counts = fileExtensionCount.setdefault(key, [0, 0, 0])
    counts[0] += 1
    counts[1] += lines
    counts[2] += size
    return lines


def dir_line_count(dir):
    return sum(map(item_line_count,
                   [os.path.join(dir, item) for item in os.listdir(dir)]))


if __name__ == '__main__':
    # Two frames per level: the default limit of 1000 stops short of the
    # deep corpus.
    sys.setrecursionlimit(10000)
    dir_line_count(sys.argv[1])
    files, lines, size = map(sum, zip(*fileExtensionCount.values()))
    sys.stdout.write('files %d lines %d bytes %d\n' % (files, lines, size))
