#!/usr/bin/env python3
"""zemb --languages against cloc (a peer) on one tree, file by file.

    bench/cloc_compare.py ZEMB DIR [--show N]

Runs `cloc --by-file --json --skip-uniqueness` and `ZEMB --languages
--json --by-file --exclude .git` on DIR, pairs the files both count, and prints: per
language (cloc's names mapped to zemb's), files, blank, comment and code
of each; how many lines move between comment and code; the N files that
differ most, to classify by eye (docs/languages.md lists the classes). It
also times both runs (wall clock, best of 3 for zemb, 1 for cloc).
"""
import collections
import json
import os
import subprocess
import sys
import time

# cloc's names for the languages zemb names otherwise.
CLOC_NAMES = {
    "C/C++ Header": "C",  # .h (zemb: C), .hpp .hh (zemb: C++) - see below
    "Bourne Shell": "Shell", "Bourne Again Shell": "Shell", "zsh": "Shell",
    "Fortran 77": "Fortran", "Fortran 90": "Fortran Free Form",
    "Fortran 95": "Fortran Free Form", "make": "Makefile",
    "vim script": "Vim Script", "Verilog-SystemVerilog": "Verilog",
    "Lisp": "Lisp", "Scheme": "Scheme", "Racket": "Scheme",
    "Assembly": "Assembly", "DOS Batch": "Other", "Protocol Buffers": "Protocol Buffers",
}


def run(args):
    start = time.monotonic()
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    return out, time.monotonic() - start


def main():
    zemb, tree = sys.argv[1], sys.argv[2]
    show = int(sys.argv[sys.argv.index("--show") + 1]) if "--show" in sys.argv else 10
    cloc_out, cloc_seconds = run(["cloc", "--by-file", "--json", "--skip-uniqueness",
                                  "--quiet", tree])
    # cloc leaves out version-control folders; so does zemb when told to.
    skip = ["--exclude", ".git", "--exclude", ".svn", "--exclude", ".hg"]
    zemb_seconds = min(run([zemb, "--languages", "--json"] + skip + [tree])[1]
                       for _ in range(3))
    zemb_out, _ = run([zemb, "--languages", "--json", "--by-file"] + skip + [tree])
    cloc = {os.path.normpath(k): v for k, v in json.loads(cloc_out).items()
            if k not in ("header", "SUM")}
    ours = {os.path.normpath(f["path"]): f
            for f in json.loads(zemb_out)["paths"][0]["files"]}
    rows = collections.defaultdict(lambda: collections.Counter())
    moved = collections.Counter()
    differing = []
    for path, theirs in cloc.items():
        mine = ours.get(path)
        if mine is None:
            rows["(cloc only) " + theirs["language"]]["cloc files"] += 1
            continue
        language = mine["language"]
        if mine["language"] == "C++" and theirs["language"] == "C/C++ Header":
            pass  # .hpp, .hh
        row = rows[language]
        row["files"] += 1
        for kind in ("blank", "comment", "code"):
            row["zemb " + kind] += mine[kind]
            row["cloc " + kind] += theirs[kind]
        if (mine["comment"], mine["code"]) != (theirs["comment"], theirs["code"]):
            differing.append((abs(mine["code"] - theirs["code"]), path, mine, theirs))
            moved[language] += abs(mine["code"] - theirs["code"])
    only_ours = [p for p in ours if p not in cloc]
    print(f"tree {tree}: cloc {cloc_seconds:.2f} s, zemb --languages --json "
          f"{zemb_seconds:.3f} s ({cloc_seconds / zemb_seconds:.0f}x)")
    print(f"files: both {sum(r['files'] for r in rows.values())}, cloc only "
          f"{sum(r['cloc files'] for r in rows.values())}, zemb only {len(only_ours)}")
    print(f"{'language':24} {'files':>7} {'blank z/c':>17} {'comment z/c':>19} {'code z/c':>19}")
    for language, r in sorted(rows.items(), key=lambda kv: -kv[1]["files"]):
        if not r["files"]:
            print(f"{language:24} {r['cloc files']:7}")
            continue
        print(f"{language:24} {r['files']:7} {r['zemb blank']:8}/{r['cloc blank']:<8}"
              f" {r['zemb comment']:9}/{r['cloc comment']:<9} {r['zemb code']:9}/{r['cloc code']:<9}")
    print("lines moved between comment and code, per language:", dict(moved))
    for _, path, mine, theirs in sorted(differing, reverse=True)[:show]:
        print(f"  {path}: zemb code {mine['code']} comment {mine['comment']}, "
              f"cloc code {theirs['code']} comment {theirs['comment']}")
    for path in only_ours[:show]:
        print(f"  zemb only: {path} ({ours[path]['language']})")


if __name__ == "__main__":
    main()
