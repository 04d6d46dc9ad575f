# Counts a tree with the ZEMB extension module in CPython 2.7 and prints the
# totals the way naive_walker.py does.
#
#     PYTHONPATH=DIR_OF_ZEMB_SO python2.7 module_peer.py DIR
import sys

import ZEMB

if __name__ == '__main__':
    if hasattr(ZEMB, 'init'):
        ZEMB.init()
    ZEMB.dir_line_count(sys.argv[1])
    files, lines, size = map(sum, zip(*ZEMB.fileExtensionCount.values()))
    print 'files %d lines %d bytes %d' % (files, lines, size)
