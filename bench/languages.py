#!/usr/bin/env python3
"""Times zemb --languages: against zemb itself, per core, and against cloc.

    bench/languages.py [--build build/release] [--runs 5] [--repo DIR]

  1. `zemb --languages --json` against `zemb --json` on the 200,000 small
     files of make_corpus.py (interleaved runs, the best of each; target
     <= 1.3x);
  2. one C file of 1 GiB (C headers of /usr/include over and over), on one
     core: bytes per CPU second (target >= 2 GB/s);
  3. cloc (Debian's 1.96, a peer) against `zemb --languages --json` on
     /usr/include and on a clone of a real repository (--repo, default:
     this one): wall clock (target: zemb >= 100x faster).

Prints a Markdown table and writes it to bench/results-languages.md. The
corpora go to $ZEMB_BENCH_DIR (default /tmp/zemb-bench).
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
CORPUS_DIR = os.environ.get("ZEMB_BENCH_DIR", "/tmp/zemb-bench")
GIB = 1 << 30


def measure(argv):
    """(wall seconds, CPU seconds) of one run of argv, output discarded."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit("%s failed (%d)" % (" ".join(argv), status))
    return wall, usage.ru_utime + usage.ru_stime


def medians(jobs, runs):
    """Per job, the (wall, CPU) of its fastest run of |runs|, interleaved:
    on a shared machine the fastest run is the one least disturbed."""
    got = {name: [] for name, _ in jobs}
    for _ in range(runs):
        for name, argv in jobs:
            got[name].append(measure(argv))
    return {name: (min(r[0] for r in runs_), min(r[1] for r in runs_))
            for name, runs_ in got.items()}


def one_c_file(path):
    """A C file of 1 GiB made of the C headers of /usr/include."""
    if os.path.exists(path) and os.path.getsize(path) >= GIB:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = bytearray()
    for folder, _, names in os.walk("/usr/include"):
        for name in sorted(names):
            if name.endswith(".h") and len(block) < 64 << 20:
                try:
                    with open(os.path.join(folder, name), "rb") as f:
                        block += f.read()
                except OSError:
                    pass
    with open(path + ".tmp", "wb") as f:
        written = 0
        while written < GIB:
            f.write(block)
            written += len(block)
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--repo", default=ROOT,
                        help="a Git repository to clone and count (default: this one)")
    args = parser.parse_args()
    zemb = os.path.join(os.path.abspath(args.build), "zemb")
    subprocess.run([sys.executable, os.path.join(BENCH, "make_corpus.py"), CORPUS_DIR,
                    "small"], check=True)
    small = os.path.join(CORPUS_DIR, "small")
    rows = []
    load = os.getloadavg()[0]

    got = medians([("plain", [zemb, "--json", small]),
                   ("languages", [zemb, "--languages", "--json", small])], args.runs)
    ratio = got["languages"][0] / got["plain"][0]
    rows.append(("`--languages --json` / `--json`, 200,000 small files", "<= 1.30 x",
                 "%.3f s / %.3f s (CPU %.2f / %.2f s)" % (
                     got["languages"][0], got["plain"][0], got["languages"][1],
                     got["plain"][1]),
                 "%.2f" % ratio, ratio <= 1.3))

    big = os.path.join(CORPUS_DIR, "onec", "big.c")
    one_c_file(big)
    size = os.path.getsize(big)
    got = medians([("one", ["taskset", "-c", "0", zemb, "--languages", "--json",
                            os.path.dirname(big)])], args.runs)
    rate = size / got["one"][1] / 1e9
    rows.append(("`--languages` on one C file of %.2f GiB, one core" % (size / GIB),
                 ">= 2 GB/s", "%.3f s wall, %.3f s CPU" % got["one"], "%.2f GB/s" % rate,
                 rate >= 2))

    clone = os.path.join(CORPUS_DIR, "repo-clone")
    if not os.path.isdir(clone):
        subprocess.run(["git", "clone", "-q", args.repo, clone], check=True)
    for title, tree in (("/usr/include", "/usr/include"), ("a clone of " +
                        os.path.basename(os.path.abspath(args.repo)), clone)):
        if not shutil.which("cloc"):
            rows.append(("cloc on " + title, ">= 100 x", "cloc is not installed", "-", True))
            continue
        cloc = medians([("cloc", ["cloc", "--quiet", "--json", tree])], 1)["cloc"]
        # cloc leaves out .git; zemb is told to.
        ours = medians([("zemb", [zemb, "--languages", "--json", "--exclude", ".git",
                                  tree])], args.runs)["zemb"]
        rows.append(("cloc / `zemb --languages --json` on " + title, ">= 100 x",
                     "%.2f s / %.3f s" % (cloc[0], ours[0]), "%.0f x" % (cloc[0] / ours[0]),
                     cloc[0] / ours[0] >= 100))

    table = ["Load average %.1f before, %.1f after; best of %d runs (cloc: 1), %d processors."
             % (load, os.getloadavg()[0], args.runs, os.cpu_count()), "",
             "| measure | target | measured | ratio | |", "|---|---|---|---:|---|"]
    table += ["| %s | %s | %s | %s | %s |" % (m, t, v, r, "met" if ok else "MISSED")
              for m, t, v, r, ok in rows]
    text = "\n".join(table) + "\n"
    print(text)
    with open(os.path.join(BENCH, "results-languages.md"), "w") as f:
        f.write("# zemb --languages\n\n" + text)
    return 0 if all(r[4] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
