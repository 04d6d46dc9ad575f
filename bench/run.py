#!/usr/bin/env python3
"""Times zemb, the ZEMB module and their peers against the floor program.

    bench/run.py [--runs 5] [--slow-runs 1] [--corpora small,large,deep]
                 [--cores 0,1] [--no-cloc] [--no-build] [--out FILE]
    bench/run.py --memory
    bench/run.py --targets [--runs 5] [--zemb PROGRAM] [--before PROGRAM]
    bench/run.py --reports [--runs 3]

Builds the release preset, writes the corpora to $ZEMB_BENCH_DIR (default
/tmp/zemb-bench) when they are missing, warms the page cache, runs every tool
on every corpus and prints a Markdown table of medians: wall and CPU
(user + system) seconds, the peak resident set of the largest process, and
the ratios to the faster floor. The table also goes to bench/results.md and
into bench/README.md. A tool that is not there is skipped with the reason.

--memory compares the peak resident set of zemb and of the module on one file
of 5 GiB with the one on a file of 4 MiB, writes bench/results-memory.md and
fails when it grows by more than 4 MiB and half a MiB per core.

--targets measures zemb --json and the module against the floor in the same
interleaved runs: the C floor ../shared/bench/floor.c (built with the flags
its head names; -k -u -s -C 8, and with -e) beside bench/floor.cc, on
200,000 and 1,000,000 small files, on the 4 GiB tree, on two cores and on a
real tree (/usr/include + /usr/share/doc, and the copy of a clone that
--source-tree made, when there is one); zemb --json on directories of 1
and 20 files against wc -l of the same files; and the peak resident set on
walks of 200,000 and 2,000,000 files. Writes bench/results-targets.md and
fails when a target is missed. With --priority (root) every measured
program runs at nice -20, ahead of other work on the machine.

--reports measures the peak resident set of zemb --json --by-file and zemb
--format=csv --by-file on walks of 200,000 and 2,000,000 files, writes
bench/results-reports.md and fails unless each stays under 64 MiB, grows by
at most 10 % from the smaller walk to the larger, and the two formats lie
within 10 % of each other.
"""

import argparse
import atexit
import datetime
import glob
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
CORPUS_DIR = os.environ.get("ZEMB_BENCH_DIR", "/tmp/zemb-bench")
LAUNCHER = None  # the staged zemb_measure
MARKERS = ("<!-- results:begin -->", "<!-- results:end -->")


class Tool:
    """One counter: how to run it on a directory, or why it cannot run."""

    def __init__(self, name, argv, stdin=None, env=None, slow=False, skip=None):
        self.name, self.argv, self.stdin = name, argv, stdin
        self.env, self.slow, self.skip = env, slow, skip


def python27():
    try:
        prefix = subprocess.run(["pyenv", "prefix", "2.7.18"], capture_output=True,
                                text=True, check=True).stdout.strip()
        path = os.path.join(prefix, "bin", "python2.7")
    except (OSError, subprocess.CalledProcessError):
        path = shutil.which("python2.7")
    return path if path and os.access(path, os.X_OK) else None


def python3_for(module):
    """The CPython 3 a module file was built for (ZEMB.cpython-313-....so:
    3.13), as pyenv has it, or as python3.13 on the PATH; None if neither."""
    tag = re.match(r"ZEMB\.cpython-3(\d+)", os.path.basename(module))
    if not tag:
        return None
    version = "3." + tag.group(1)
    try:
        installed = subprocess.run(["pyenv", "versions", "--bare"], capture_output=True,
                                   text=True, check=True).stdout.split()
        matching = sorted((v for v in installed if v.startswith(version + ".")),
                          key=lambda v: [int(p) for p in v.split(".") if p.isdigit()])
        if matching:
            prefix = subprocess.run(["pyenv", "prefix", matching[-1]], capture_output=True,
                                    text=True, check=True).stdout.strip()
            path = os.path.join(prefix, "bin", "python" + version)
            if os.access(path, os.X_OK):
                return path
    except (OSError, subprocess.CalledProcessError):
        pass
    return shutil.which("python" + version)


def python3_module(build):
    """(interpreter, module folder, version, why not) for the newest
    CPython 3 whose module is under |build|."""
    modules = glob.glob(os.path.join(build, "**", "ZEMB.cpython-3*.so"), recursive=True)
    modules.sort(key=lambda m: int(re.match(r"ZEMB\.cpython-3(\d+)",
                                            os.path.basename(m)).group(1)))
    if not modules:
        return None, None, "3", ("no ZEMB.cpython-3*.so under %s (the build made "
                                 "the module for no CPython 3)" % build)
    for module in reversed(modules):
        python = python3_for(module)
        if python:
            version = "3." + re.match(r"ZEMB\.cpython-3(\d+)",
                                      os.path.basename(module)).group(1)
            return python, os.path.dirname(module), version, None
    return None, None, "3", "no interpreter for " + ", ".join(
        os.path.basename(m) for m in modules)


def tools(build, args):
    py2 = python27()
    no_py2 = None if py2 else "no CPython 2.7 (pyenv prefix 2.7.18 names none)"
    modules = [m for m in glob.glob(os.path.join(build, "**", "ZEMB*.so"), recursive=True)
               if os.path.basename(m) == "ZEMB.so"]
    no_module = no_py2 or (None if modules else "no ZEMB.so under " + build)
    module_env = dict(os.environ, PYTHONPATH=os.path.dirname(modules[0])) if modules else None
    py3, py3_dir, py3_version, no_py3_module = python3_module(build)
    py3_env = dict(os.environ, PYTHONPATH=py3_dir) if py3_dir else None
    floor = os.path.join(build, "bench", "zemb_floor")
    cloc_skip = ("--no-cloc given" if args.no_cloc else
                 None if shutil.which("cloc") else "cloc is not installed (apt-get install cloc)")
    return [
        Tool("zemb", lambda d: [os.path.join(build, "zemb")],
             stdin=lambda d: d + "\n\n"),
        Tool("ZEMB.dir_line_count, CPython 2.7",
             lambda d: [py2, os.path.join(BENCH, "module_peer.py"), d],
             env=module_env, skip=no_module),
        Tool("ZEMB.dir_line_count, CPython " + py3_version,
             lambda d: [py3, os.path.join(BENCH, "module_peer.py"), d],
             env=py3_env, skip=no_py3_module),
        Tool("naive CPython 2.7 walker",
             lambda d: [py2, os.path.join(BENCH, "naive_walker.py"), d],
             slow=True, skip=no_py2),
        Tool("find, xargs -P wc -l",
             lambda d: ["sh", "-c", 'find "$1" -type f -print0 | '
                        'xargs -0 -P"$(nproc)" wc -l', "sh", d]),
        # Files over 100 MB are skipped by cloc unless told otherwise.
        Tool("cloc", lambda d: ["cloc", "--quiet", "--max-file-size=100000", d],
             slow=True, skip=cloc_skip),
        Tool("floor, shared fd table", lambda d: [floor, d]),
        Tool("floor, per-thread fd tables",
             lambda d: [floor, "--per-thread-fd-table", d]),
    ]


# --priority: every measured program runs at the highest priority (nice
# -20), so that other work on the machine (a build, a test suite) gets
# little of its cores while it runs; both sides of every comparison run so.
# (Not a real-time class: with more threads than cores, as on two, a
# real-time thread would keep a woken one off its core until it blocks.)
PRIORITY = []


def measure(argv, stdin=None, env=None, timeout=900):
    """Runs argv once: (wall s, CPU s, peak RSS MiB, exit status, output)."""
    with tempfile.NamedTemporaryFile() as report, tempfile.TemporaryFile() as out:
        proc = subprocess.Popen([LAUNCHER, report.name] + PRIORITY + argv,
                                stdin=subprocess.PIPE,
                                stdout=out, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        try:
            proc.communicate(stdin.encode() if stdin else None, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        out.seek(0)
        text = out.read().decode(errors="replace")
        fields = report.read().split()
    if len(fields) != 4:
        return timeout, 0.0, 0.0, -9, text
    wall, cpu, rss_kib, status = fields
    return float(wall), float(cpu), int(rss_kib) / 1024, int(status), text


def totals(text):
    """(files, lines) that a counter printed, when it prints them."""
    m = (re.search(r"^\s*Total\s+(\d+)\s+(\d+)", text, re.M) or
         re.search(r"^files (\d+) lines (\d+)", text, re.M))
    return (int(m.group(1)), int(m.group(2))) if m else None


def build_all(build, skip):
    if skip:
        return
    subprocess.run([os.path.join(ROOT, "tools", "install-deps")], check=True)
    if build == os.path.join(ROOT, "build", "release"):
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "zemb", "zemb_floor",
                    "zemb_measure"], check=True, stdout=sys.stderr)
    # The module is built too when its target exists.
    targets = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"],
                             capture_output=True, text=True).stdout
    modules = re.findall(r"^(\S*ZEMB\S*\.so):", targets, re.M)
    if modules and subprocess.run(["ninja", "-C", build] + modules).returncode:
        print("the ZEMB module did not build; it is left out", file=sys.stderr)


def stage(build):
    """Copies the programs into a folder of their own, so that a rebuild
    while the benchmark runs cannot swap them halfway."""
    global LAUNCHER
    # One folder per run: others may benchmark their own builds beside it.
    staged = os.path.join(CORPUS_DIR, "programs.%d" % os.getpid())
    shutil.rmtree(staged, ignore_errors=True)
    atexit.register(shutil.rmtree, staged, True)
    for name in (["zemb", "bench/zemb_floor", "bench/zemb_measure"] +
                 [os.path.relpath(m, build) for m in
                  glob.glob(os.path.join(build, "**", "ZEMB*.so"), recursive=True)]):
        os.makedirs(os.path.dirname(os.path.join(staged, name)), exist_ok=True)
        shutil.copy2(os.path.join(build, name), os.path.join(staged, name))
    LAUNCHER = os.path.join(staged, "bench", "zemb_measure")
    return staged


def make_corpora(kinds):
    subprocess.run([sys.executable, os.path.join(BENCH, "make_corpus.py"),
                    CORPUS_DIR] + kinds, check=True)


def header(args, runs_note):
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = re.search(r"model name\s*:\s*(.*)", f.read()).group(1)
    except (OSError, AttributeError):
        pass
    cores = len(os.sched_getaffinity(0)) if not args.cores else len(
        os.sched_getaffinity(0) & {int(c) for c in args.cores.split(",")})
    pinned = " (taskset -c %s)" % args.cores if args.cores else ""
    if PRIORITY:
        pinned += ", every program at priority %s" % " ".join(PRIORITY)
    commit = subprocess.run(["git", "describe", "--always", "--dirty"], cwd=ROOT,
                            capture_output=True, text=True).stdout.strip()
    return ("Measured %s at %s on %d cores%s, %s, Linux %s; warm page cache; %s." %
            (datetime.date.today(), commit or "?", cores, pinned, cpu,
             platform.release(), runs_note))


def run_corpus(kind, active, args, notes):
    """Rows of one corpus. The runs go round the tools, so that a burst of
    other load on the machine falls on all of them alike."""
    corpus = os.path.join(CORPUS_DIR, kind)
    prefix = ["taskset", "-c", args.cores] if args.cores else []
    jobs = [(t, prefix + t.argv(corpus), t.stdin(corpus) if t.stdin else None)
            for t in active]
    for _ in range(2):  # the page cache and the dentry cache
        measure(jobs[-1][1])
    for tool, argv, stdin in jobs:
        if not tool.slow:
            measure(argv, stdin, tool.env)  # the program's own pages
    samples = {tool.name: [] for tool in active}
    counts = {}
    for rep in range(args.runs):
        for tool, argv, stdin in jobs:
            runs = 1 if tool.name == "cloc" else args.slow_runs if tool.slow else args.runs
            if rep >= runs:
                continue
            wall, cpu, rss, status, text = measure(argv, stdin, tool.env, args.timeout)
            if status != 0:
                notes.append("%s on %s: a run left out, exit status %d: %s" %
                             (tool.name, kind, status, text.strip()[-200:]))
                continue
            if totals(text):
                counts[tool.name] = totals(text)
            samples[tool.name].append((wall, cpu, rss))
    if len(set(counts.values())) > 1:
        notes.append("%s: the counters disagree on (files, lines): %s" % (kind, counts))
    rows = []
    for name, runs in samples.items():
        if not runs:
            continue
        rows.append([kind, name, len(runs), statistics.median(r[0] for r in runs),
                     statistics.median(r[1] for r in runs), max(r[2] for r in runs)])
        print("%-6s %-34s %8.3f s wall %8.3f s CPU %8.1f MiB" % tuple(rows[-1][:2] + rows[-1][3:]),
              file=sys.stderr, flush=True)
    floor = min((r for r in rows if r[1].startswith("floor")), key=lambda r: r[3])
    return [r + [r[3] / floor[3], r[4] / max(floor[4], 1e-3)] for r in rows]


def benchmark(args):
    build = os.path.abspath(args.build_dir)
    build_all(build, args.no_build)
    build = stage(build)
    kinds = args.corpora.split(",")
    make_corpora(kinds)
    all_tools = tools(build, args)
    notes = ["%s: skipped, %s" % (t.name, t.skip) for t in all_tools if t.skip]
    print("\n".join(notes), file=sys.stderr)
    active = [t for t in all_tools if not t.skip]
    load = os.getloadavg()[0]
    rows = [row for kind in kinds for row in run_corpus(kind, active, args, notes)]
    runs_note = ("median of %d runs (%d for the naive walker, 1 for cloc); "
                 "load average %.1f before, %.1f after" %
                 (args.runs, args.slow_runs, load, os.getloadavg()[0]))
    table = render(header(args, runs_note), rows, notes)
    print(table)
    publish(table, args.out)


def render(head, rows, notes):
    lines = [head, "",
             "| corpus | tool | runs | wall s | CPU s | peak RSS MiB | wall × floor | CPU × floor |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for kind, name, runs, wall, cpu, rss, wall_x, cpu_x in rows:
        lines.append("| %s | %s | %d | %.3f | %.3f | %.1f | %.1f | %.1f |" %
                     (kind, name, runs, wall, cpu, rss, wall_x, cpu_x))
    lines += [""] + ["- " + n for n in notes]
    return "\n".join(lines).rstrip() + "\n"


def publish(table, out):
    with open(out, "w") as f:
        f.write("# Latest benchmark results\n\n" + table)
    readme = os.path.join(BENCH, "README.md")
    if os.path.abspath(out) != os.path.join(BENCH, "results.md") or not os.path.exists(readme):
        return
    with open(readme) as f:
        text = f.read()
    begin, end = text.find(MARKERS[0]), text.find(MARKERS[1])
    if begin >= 0 and end > begin:
        text = text[:begin + len(MARKERS[0])] + "\n" + table + text[end:]
        with open(readme, "w") as f:
            f.write(text)


def memory_check(args):
    build = os.path.abspath(args.build_dir)
    build_all(build, args.no_build)
    build = stage(build)
    make_corpora(["onebig", "onesmall"])
    # Beyond a fixed allowance, a read buffer per worker thread: the large
    # file is read in chunks by all of them at once.
    allowed = 4 + len(os.sched_getaffinity(0)) / 2
    lines, failed = [], False
    for tool in tools(build, args)[:3]:  # zemb and the modules
        if tool.skip:
            lines.append("%s: skipped, %s" % (tool.name, tool.skip))
            continue
        peaks = []
        for kind in ("onesmall", "onebig"):
            corpus = os.path.join(CORPUS_DIR, kind)
            stdin = tool.stdin(corpus) if tool.stdin else None
            peaks.append(max(measure(tool.argv(corpus), stdin, tool.env)[2]
                             for _ in range(3)))
        grew = peaks[1] - peaks[0]
        failed |= grew > allowed
        lines.append("%s: peak RSS %.1f MiB on a 4 MiB file, %.1f MiB on a 5 GiB "
                     "file (%+.1f MiB, %.1f allowed): %s" %
                     (tool.name, peaks[0], peaks[1], grew, allowed,
                      "GROWS WITH FILE SIZE" if grew > allowed else "flat"))
    print("\n".join(lines))
    with open(os.path.join(BENCH, "results-memory.md"), "w") as f:
        f.write("# Peak memory against file size\n\n%s\n\n%s\n" % (
            header(args, "the largest of 3 runs each"), "\n".join("- " + l for l in lines)))
    return 1 if failed else 0


def report_check(args):
    """Peak RSS of the report formats that list every file, at 200,000 and
    2,000,000 files: written as the walk goes, they must stay flat."""
    build = os.path.abspath(args.build_dir)
    build_all(build, args.no_build)
    build = stage(build)
    make_corpora(["small", "links"])
    zemb = os.path.join(build, "zemb")
    walks = [("200,000", os.path.join(CORPUS_DIR, "small")),
             ("2,000,000", os.path.join(CORPUS_DIR, "links", "walk"))]
    formats = [("--json --by-file", ["--json", "--by-file"]),
               ("--format=csv --by-file", ["--format=csv", "--by-file"])]
    runs = min(args.runs, 3)
    rows, peaks, failed = [], {}, False
    # The walk alone, for comparison: what the lists add is the difference.
    for files, corpus in walks:
        got = [measure([zemb, "--json", corpus], timeout=args.timeout)
               for _ in range(runs)]
        rows.append("| `zemb --json` (no list of files) | %s | %.1f | %.2f | |" %
                    (files, max(g[2] for g in got),
                     statistics.median(g[0] for g in got)))
    for title, options in formats:
        for files, corpus in walks:
            got = [measure([zemb] + options + [corpus], timeout=args.timeout)
                   for _ in range(runs)]
            if any(g[3] != 0 for g in got):
                print("zemb %s %s failed: %s" % (title, corpus, got[0][4][-300:]),
                      file=sys.stderr)
                failed = True
            peak = max(g[2] for g in got)
            wall = statistics.median(g[0] for g in got)
            peaks[(title, files)] = peak
            met = peak < 64
            failed |= not met
            rows.append("| `zemb %s` | %s | %.1f | %.2f | %s |" %
                        (title, files, peak, wall, "met" if met else "MISSED"))
            print(rows[-1], file=sys.stderr, flush=True)
    notes = []
    for title, _ in formats:
        ratio = peaks[(title, "2,000,000")] / peaks[(title, "200,000")]
        failed |= ratio > 1.1
        notes.append("`%s`: 2,000,000 against 200,000 files %.2f x (<= 1.10: %s)" %
                     (title, ratio, "met" if ratio <= 1.1 else "MISSED"))
    for files, _ in walks:
        a, b = peaks[(formats[0][0], files)], peaks[(formats[1][0], files)]
        ratio = max(a, b) / min(a, b)
        failed |= ratio > 1.1
        notes.append("%s files: CSV against JSON %.2f x (within 10 %%: %s)" %
                     (files, b / a, "met" if ratio <= 1.1 else "MISSED"))
    table = "\n".join([header(args, "the largest peak of %d runs each" % runs), "",
                       "| report | files | peak RSS MiB | wall s | < 64 MiB |",
                       "|---|---:|---:|---:|---|"] + rows) + "\n\n" + \
        "\n".join("- " + n for n in notes) + "\n"
    print(table)
    with open(os.path.join(BENCH, "results-reports.md"), "w") as f:
        f.write("# Peak memory of the file-by-file reports\n\n" + table)
    return 1 if failed else 0


def call_seconds(text):
    m = re.search(r"^call seconds ([0-9.]+)", text, re.M)
    return float(m.group(1)) if m else None


def sample(jobs, runs, timeout):
    """Medians of wall, CPU, peak RSS and (for the module) the call alone,
    per job name; the runs go round the jobs."""
    for _, argv, stdin, env in jobs:  # the page cache and the program's pages
        measure(argv, stdin, env, timeout)
    got = {name: [] for name, *_ in jobs}
    for _ in range(runs):
        for name, argv, stdin, env in jobs:
            wall, cpu, rss, status, text = measure(argv, stdin, env, timeout)
            if status != 0:
                raise SystemExit("%s failed (exit status %d): %s" %
                                 (name, status, text.strip()[-300:]))
            got[name].append((wall, cpu, rss, call_seconds(text) or wall))
    return {name: (statistics.median(r[0] for r in rs),
                   statistics.median(r[1] for r in rs),
                   max(r[2] for r in rs),
                   statistics.median(r[3] for r in rs))
            for name, rs in got.items()}


def c_floor(build):
    """The C floor program (../shared/bench/floor.c beside the checkout, or
    $ZEMB_FLOOR_C), built into |build| with the flags its head names; None
    when the source is not there."""
    source = os.environ.get("ZEMB_FLOOR_C",
                            os.path.join(ROOT, "..", "shared", "bench", "floor.c"))
    if not os.path.exists(source):
        return None
    binary = os.path.join(build, "bench", "floor_c")
    subprocess.run(["cc", "-O3", "-march=native", "-pthread", "-o", binary, source],
                   check=True)
    return binary


def real_tree():
    """The largest real tree on the machine the bench knows of: /usr/include
    and /usr/share/doc together."""
    return [d for d in ("/usr/include", "/usr/share/doc") if os.path.isdir(d)]


def small_job_dirs():
    """A directory of one header file and one of 20, made once."""
    root = os.path.join(CORPUS_DIR, "few")
    headers = sorted(glob.glob("/usr/include/*.h"))[:20]
    for count in (1, 20):
        folder = os.path.join(root, str(count))
        if not os.path.isdir(folder):
            os.makedirs(folder)
            for h in headers[:count]:
                shutil.copy(h, folder)
    return [(count, os.path.join(root, str(count))) for count in (1, 20)]


def target_check(args):
    build = os.path.abspath(args.build_dir)
    build_all(build, args.no_build)
    build = stage(build)
    make_corpora(["small", "million", "large", "links"])
    zemb_tool, module = tools(build, args)[:2]
    # --zemb: another build's program in the zemb rows (a before and after).
    zemb = os.path.abspath(args.zemb) if args.zemb else os.path.join(build, "zemb")
    floor_cc = [os.path.join(build, "bench", "zemb_floor"), "--per-thread-fd-table",
                "--fstat"]
    floor_c = c_floor(build)
    before = os.path.abspath(args.before) if args.before else None
    rows, failed = [], False

    def row(measure_name, target, value, limit, shown, fmt="%.2f"):
        nonlocal failed
        met = value <= limit
        failed |= not met
        rows.append("| %s | %s | %s | %s | %s |" %
                    (measure_name, target, shown, fmt % value, "met" if met else "MISSED"))
        print(rows[-1], file=sys.stderr, flush=True)

    load = os.getloadavg()[0]
    # Small jobs: the process start included, against wc -l of the same
    # files; many runs, as each takes milliseconds.
    for count, folder in small_job_dirs():
        files = sorted(glob.glob(os.path.join(folder, "*")))
        jobs = [("wc", ["wc", "-l"] + files, None, None),
                ("zemb", [zemb, "--json", folder], None, None)]
        if before:
            jobs.append(("before", [before, "--json", folder], None, None))
        got = sample(jobs, max(args.runs, 40), args.timeout)
        z, w = got["zemb"], got["wc"]
        row("`zemb --json` on %d file%s" % (count, "" if count == 1 else "s"),
            "<= 1.20 x wc -l", z[0] / w[0], 1.2,
            "%.2f ms / %.2f ms%s" % (z[0] * 1e3, w[0] * 1e3, (
                "; before %.2f ms (%.2f x)" % (got["before"][0] * 1e3,
                                               got["before"][0] / w[0]))
                if before else ""))
    # (title, corpus dirs, cores, limit against the C floor with fstat,
    # limit against it ending small files at a short read, CPU limit)
    cases = [("200,000 small files", [os.path.join(CORPUS_DIR, "small")], None,
              1.0, 1.08, 1.1),
             ("1,000,000 small files", [os.path.join(CORPUS_DIR, "million")], None,
              1.0, 1.08, 1.1),
             ("20 files of 4 GiB", [os.path.join(CORPUS_DIR, "large")], None,
              1.03, None, None),
             ("200,000 small files, 2 cores", [os.path.join(CORPUS_DIR, "small")],
              "0,1", 1.05, None, None),
             ("real tree " + " + ".join(real_tree()), real_tree(), None,
              1.1, None, None)]
    # The largest real source tree the bench has: the copy of what git lists
    # in a clone that --source-tree made (the Linux sources, say).
    source_copy = os.path.join(CORPUS_DIR, "source-tree-pruned")
    if os.path.isdir(source_copy):
        cases.append(("real source tree " + source_copy, [source_copy], None,
                      1.1, None, None))
    calls = []
    for title, corpus, cores, limit, limit_e, limit_cpu in cases:
        prefix = ["taskset", "-c", cores] if cores else []
        jobs = [("floor.cc", prefix + floor_cc + corpus, None, None),
                ("zemb", prefix + [zemb, "--json"] + corpus, None, None)]
        if floor_c:
            jobs += [("floor.c", prefix + [floor_c, "-k", "-u", "-s", "-C", "8"] + corpus,
                      None, None),
                     ("floor.c -e", prefix + [floor_c, "-k", "-u", "-s", "-e", "-C", "8"] +
                      corpus, None, None)]
        if before:
            jobs.append(("before", prefix + [before, "--json"] + corpus, None, None))
        if not module.skip and not cores and len(corpus) == 1:
            jobs.append(("module", module.argv(corpus[0]), None, module.env))
        got = sample(jobs, args.runs, args.timeout)
        z = got["zemb"]
        f = got["floor.c"] if floor_c else got["floor.cc"]
        name = "floor.c -k -u -s -C 8" if floor_c else "floor.cc --fstat"
        was = ("; before %.3f s, %.2f x, CPU %.2f s" %
               (got["before"][0], got["before"][0] / f[0], got["before"][1])
               if before else "")
        row("`zemb --json` on " + title, "<= %.2f x %s" % (limit, name), z[0] / f[0],
            limit, "%.3f s / %.3f s (CPU %.2f / %.2f s; floor.cc %.3f s%s)" %
            (z[0], f[0], z[1], f[1], got["floor.cc"][0], was))
        if floor_c and limit_e:
            e = got["floor.c -e"]
            row("`zemb --json` on " + title, "<= %.2f x floor.c -e" % limit_e,
                z[0] / e[0], limit_e, "%.3f s / %.3f s%s" % (z[0], e[0], (
                    "; before %.2f x" % (got["before"][0] / e[0])) if before else ""))
        if limit_cpu:
            row("CPU of `zemb --json` on " + title, "<= %.2f x the floor's" % limit_cpu,
                z[1] / f[1], limit_cpu, "%.2f s / %.2f s" % (z[1], f[1]))
        if "module" in got:
            calls.append((title, got["module"][3], z[0]))
    for title, call, wall in calls:
        row("`dir_line_count` on " + title + ", the call alone", "<= 1.10 x zemb",
            call / wall, 1.1, "%.3f s / %.3f s" % (call, wall))
    walks = [("200,000", os.path.join(CORPUS_DIR, "small")),
             ("2,000,000", os.path.join(CORPUS_DIR, "links", "walk"))]
    for tool in (zemb_tool, module):
        if tool.skip:
            continue
        peaks = []
        for _, corpus in walks:
            jobs = [(tool.name, tool.argv(corpus),
                     tool.stdin(corpus) if tool.stdin else None, tool.env)]
            peaks.append(sample(jobs, min(args.runs, 3), args.timeout)[tool.name][2])
        name = "zemb" if tool is zemb_tool else "dir_line_count"
        row("peak RSS, `%s`, 2,000,000 files" % name, "< 64 MiB", peaks[1], 64,
            "%.1f MiB" % peaks[1], "%.1f MiB")
        row("peak RSS, `%s`, 2,000,000 against 200,000 files" % name, "<= 1.10 x",
            peaks[1] / peaks[0], 1.1, "%.1f / %.1f MiB" % (peaks[1], peaks[0]))
    runs_note = "median of %d runs, interleaved; load average %.1f before, %.1f after" % (
        args.runs, load, os.getloadavg()[0])
    table = "\n".join([header(args, runs_note), "",
                       "| measure | target | measured | ratio | |",
                       "|---|---|---|---:|---|"] + rows) + "\n"
    print(table)
    with open(os.path.join(BENCH, "results-targets.md"), "w") as f:
        f.write("# Targets against the floor\n\n" + table)
    return 1 if failed else 0


def source_tree_check(args):
    """zemb's default rules on a real clone against zemb --all on the same
    tree less what the rules leave out (the files git lists, copied), and
    on the whole tree. The rules must cost no more than 10 % of that walk."""
    build = os.path.abspath(args.build_dir)
    build_all(build, args.no_build)
    build = stage(build)
    zemb = os.path.join(build, "zemb")
    tree = os.path.abspath(args.source_tree)
    listed = subprocess.run(
        ["git", "-C", tree, "ls-files", "-z", "--cached", "--others",
         "--exclude-standard"], capture_output=True, check=True).stdout
    pruned = os.path.join(CORPUS_DIR, "source-tree-pruned")
    shutil.rmtree(pruned, ignore_errors=True)
    for name in listed.decode("utf-8", "surrogateescape").split("\0"):
        source = os.path.join(tree, name)
        target = os.path.join(pruned, name)
        if not name or not (os.path.islink(source) or os.path.isfile(source)):
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.islink(source):  # as git lists it: the link, not its target
            os.symlink(os.readlink(source), target)
        else:
            shutil.copyfile(source, target)
    # The same walk on the tree itself, without the rules: .git and the
    # top-level folders git ignores (build/) left out by --exclude.
    ignored = subprocess.run(
        ["git", "-C", tree, "ls-files", "-z", "--others", "--ignored",
         "--exclude-standard", "--directory"], capture_output=True,
        check=True).stdout.decode("utf-8", "surrogateescape").split("\0")
    excludes = ["--exclude=/.git/"] + [
        "--exclude=/" + name for name in ignored
        if name.endswith("/") and "/" not in name[:-1]]
    prefix = ["taskset", "-c", args.cores] if args.cores else []
    # The two rules apart: the ignore rules alone (--binary), the binary
    # test alone (--no-ignore, on the copy that has nothing to ignore).
    jobs = [("zemb, default rules", prefix + [zemb, tree]),
            ("zemb --all, the tree less what is ignored", prefix + [zemb, "--all", pruned]),
            ("zemb --all, the tree with .git and ignored top folders excluded",
             prefix + [zemb, "--all"] + excludes + [tree]),
            ("zemb --binary (ignore rules only)", prefix + [zemb, "--binary", tree]),
            ("zemb --no-ignore on the copy (binary test only)",
             prefix + [zemb, "--no-ignore", pruned]),
            ("zemb --all, the whole tree", prefix + [zemb, "--all", tree])]
    for _, argv in jobs:
        measure(argv)  # the page cache
    samples = {name: [] for name, _ in jobs}
    counts = {}
    for _ in range(args.runs):
        for name, argv in jobs:
            wall, cpu, rss, status, text = measure(argv, timeout=args.timeout)
            samples[name].append((wall, cpu, rss))
            counts[name] = totals(text)
    base = statistics.median(r[0] for r in samples[jobs[1][0]])
    lines = ["Source tree %s (%d files git lists), median of %d runs." %
             (tree, listed.count(b"\0"), args.runs), "",
             "| tool | wall s | CPU s | peak RSS MiB | (files, lines) | wall × pruned --all |",
             "|---|---:|---:|---:|---|---:|"]
    for name, _ in jobs:
        runs = samples[name]
        wall = statistics.median(r[0] for r in runs)
        lines.append("| %s | %.3f | %.3f | %.1f | %s | %.2f |" % (
            name, wall, statistics.median(r[1] for r in runs),
            max(r[2] for r in runs), counts[name], wall / base))
    table = "\n".join(lines) + "\n"
    print(table)
    publish(table, args.out if args.out != os.path.join(BENCH, "results.md")
            else os.path.join(BENCH, "results-source-tree.md"))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--slow-runs", type=int, default=1)
    parser.add_argument("--corpora", default="small,large,deep")
    parser.add_argument("--cores", help="pin every tool with taskset -c CORES")
    parser.add_argument("--priority", action="store_true",
                        help="run every measured program at nice -20 (needs root), "
                        "ahead of other work on the machine")
    parser.add_argument("--no-cloc", action="store_true")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--out", default=os.path.join(BENCH, "results.md"))
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--targets", action="store_true")
    parser.add_argument("--reports", action="store_true",
                        help="peak RSS of --json/--format=csv --by-file at 200,000 "
                             "and 2,000,000 files")
    parser.add_argument("--zemb", help="with --targets: time this zemb program instead")
    parser.add_argument("--before", help="with --targets: also time this zemb program "
                        "(an earlier build) in the same interleaved runs")
    parser.add_argument("--source-tree", metavar="CLONE",
                        help="zemb's default rules on CLONE against --all")
    args = parser.parse_args()
    if args.priority:
        if os.geteuid() != 0:
            parser.error("--priority needs root (nice -n -20)")
        PRIORITY[:] = ["nice", "-n", "-20"]
    if args.source_tree:
        sys.exit(source_tree_check(args))
    if args.targets:
        sys.exit(target_check(args))
    if args.reports:
        sys.exit(report_check(args))
    sys.exit(memory_check(args) if args.memory else benchmark(args))


if __name__ == "__main__":
    main()
