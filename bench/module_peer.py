# Counts a tree with the ZEMB extension module in the CPython that runs it
# (2.7 or 3.x) and prints the totals the way naive_walker.py does.
# (ZEMB.init would run the dialogue.)
#
#     PYTHONPATH=DIR_OF_THE_MODULE python2.7 module_peer.py DIR
#     PYTHONPATH=DIR_OF_THE_MODULE python3.13 module_peer.py DIR
import sys
import time

import ZEMB

if __name__ == '__main__':
    # As for the naive walker: the deep corpus needs more than 1000 frames.
    sys.setrecursionlimit(10000)
    start = time.time()
    ZEMB.dir_line_count(sys.argv[1])
    call = time.time() - start
    files, lines, size = map(sum, zip(*ZEMB.fileExtensionCount.values()))
    sys.stdout.write('files %d lines %d bytes %d\n' % (files, lines, size))
    # The call alone, without starting CPython and loading the module.
    sys.stdout.write('call seconds %.6f\n' % call)
