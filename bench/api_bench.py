#!/usr/bin/env python3
"""Times zemb.count, the call alone, against the whole zemb --json run on
the same tree, in interleaved runs, and prints the medians and their ratio.

    PYTHONPATH=build/release/python python3.13 bench/api_bench.py \\
        build/release/zemb /tmp/zemb-bench/small [--runs 9]

The target: zemb.count takes at most 1.05 times as long as zemb --json.
"""

import argparse
import resource
import statistics
import subprocess
import sys
import time

import zemb


def cpu(who):
    """User and system seconds of this process (its threads) or of its
    children that have ended."""
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('zemb')
    parser.add_argument('tree')
    parser.add_argument('--runs', type=int, default=9)
    args = parser.parse_args()
    # Warm the page cache and check that both count the same.
    report = zemb.count(args.tree, keep_going=False)
    native = subprocess.run([args.zemb, '--json', args.tree], check=True,
                            stdout=subprocess.PIPE).stdout
    assert '"files": %d' % report.total.files in native.decode(), 'differ'
    calls, runs, call_cpu, run_cpu = [], [], [], []
    for _ in range(args.runs):
        before = cpu(resource.RUSAGE_SELF)
        start = time.perf_counter()
        zemb.count(args.tree, keep_going=False)
        calls.append(time.perf_counter() - start)
        call_cpu.append(cpu(resource.RUSAGE_SELF) - before)
        before = cpu(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run([args.zemb, '--json', args.tree], check=True,
                       stdout=subprocess.DEVNULL)
        runs.append(time.perf_counter() - start)
        run_cpu.append(cpu(resource.RUSAGE_CHILDREN) - before)
    call, run = statistics.median(calls), statistics.median(runs)
    print('files %d, %d runs each' % (report.total.files, args.runs))
    print('zemb.count (the call)  wall median %.4f s  min %.4f s  '
          'CPU median %.4f s' % (call, min(calls), statistics.median(call_cpu)))
    print('zemb --json (the run)  wall median %.4f s  min %.4f s  '
          'CPU median %.4f s' % (run, min(runs), statistics.median(run_cpu)))
    print('ratio %.3f (target at most 1.05)' % (call / run))
    return 0 if call <= 1.05 * run else 1


if __name__ == '__main__':
    sys.exit(main())
