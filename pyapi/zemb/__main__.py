"""python -m zemb: the zemb program's command line (python -m zemb --help)."""

import signal
import sys

from zemb import _zemb


def main():
    """Runs the program with this process's arguments; its exit status."""
    # It writes to the file descriptors directly: what Python buffered
    # goes first.
    sys.stdout.flush()
    sys.stderr.flush()
    # As when a shell starts the program: a reader that goes away ends the
    # run (Python ignores SIGPIPE for its own sake).
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    return _zemb.main(sys.argv[1:])


if __name__ == '__main__':
    sys.exit(main())
