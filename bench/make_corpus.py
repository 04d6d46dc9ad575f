#!/usr/bin/env python3
"""Writes the benchmark corpora, deterministically from a seed.

    make_corpus.py OUT_DIR [KIND ...] [--seed N]

Kinds (each goes to OUT_DIR/KIND):
  small    about 200,000 files of 100 B to 8 KiB laid out like a shelf of
           source repositories, in about 20 extensions (and names without one)
  large    20 files of 4 GiB together, text lines repeated from a 1 MiB block
  deep     a chain of 1,000 directories with one-letter names, a small file
           at every level; 1,000 keeps every absolute path (about 2,000
           bytes) well under PATH_MAX (4,096) wherever OUT_DIR is
  million  as small, with 1,000,000 files
  links    links/tree, 250,000 files as in small, and links/walk, eight
           symbolic links to it: a walk of 2,000,000 files
  onebig   one file of 5 GiB, for the peak-memory check
  onesmall one file of 4 MiB, its counterpart

A kind is skipped when OUT_DIR/KIND.stamp records the same parameters.
"""

import argparse
import json
import os
import random
import shutil

GIB = 1 << 30
MIB = 1 << 20

WORDS = ("parser lexer token buffer stream cache index config server client "
         "request response handler router session store table column query "
         "value error status result option thread worker queue event loop "
         "timer socket file path node tree graph edge vertex matrix vector "
         "render widget layout style color image font scale frame").split()

# Per language: (weight, extension) of the files in a source directory.
LANGUAGES = {
    "c": [(6, ".c"), (4, ".h"), (1, ".md")],
    "cpp": [(6, ".cpp"), (4, ".hpp"), (1, ".h"), (1, ".txt")],
    "python": [(8, ".py"), (1, ".txt"), (1, ".json")],
    "web": [(4, ".js"), (4, ".ts"), (2, ".html"), (2, ".css"), (1, ".json")],
    "go": [(8, ".go"), (1, ".md"), (1, ".yml")],
    "rust": [(8, ".rs"), (1, ".toml"), (1, ".md")],
    "java": [(8, ".java"), (1, ".xml"), (1, ".properties")],
}


def text_lines(rng, count):
    """Lines of source-like lengths: many short, some blank, few long."""
    lines = []
    for _ in range(count):
        width = min(int(rng.expovariate(1 / 32)), 160)
        indent = " " * rng.choice((0, 0, 2, 4, 4, 8, 12))
        words, size = [], 0
        while size < width:
            word = rng.choice(WORDS)
            words.append(word)
            size += len(word) + 1
        lines.append((indent + " ".join(words)).rstrip() + "\n")
    return "".join(lines).encode()


def write_file(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


class SmallTree:
    """Repositories of nested packages of small files, until |count| files."""

    def __init__(self, root, rng, count):
        self.root, self.rng, self.left = root, rng, count
        self.pool = text_lines(rng, 200_000)

    def body(self):
        # Log-uniform sizes from 100 B to 8 KiB, cut at line ends, and one
        # file in ten without its final LF.
        size = int(100 * (8192 / 100) ** self.rng.random())
        start = self.pool.index(b"\n", self.rng.randrange(len(self.pool) - 9000)) + 1
        data = self.pool[start:start + size]
        cut = data.rfind(b"\n") + 1
        if cut >= 100:
            data = data[:cut]
        if self.rng.random() < 0.1:
            data = data.rstrip(b"\n")
        return data

    def files(self, folder, names):
        os.makedirs(folder, exist_ok=True)
        for name in names:
            if self.left == 0:
                return
            write_file(os.path.join(folder, name), self.body())
            self.left -= 1

    def package(self, folder, language, depth):
        rng = self.rng
        kinds = LANGUAGES[language]
        weights = [w for w, _ in kinds]
        count = rng.randint(4, 24)
        exts = rng.choices([e for _, e in kinds], weights, k=count)
        self.files(folder, ["%s_%d%s" % (rng.choice(WORDS), i, e)
                            for i, e in enumerate(exts)])
        if depth < 4:
            for i in range(rng.choice((0, 1, 2, 3, 4))):
                sub = "%s%d" % (rng.choice(WORDS), i)
                self.package(os.path.join(folder, sub), language, depth + 1)

    def repository(self, index):
        rng = self.rng
        language = rng.choice(sorted(LANGUAGES))
        repo = os.path.join(self.root, "repo%03d_%s" % (index, language))
        self.files(repo, ["README.md", "Makefile", ".gitignore", "LICENSE"])
        self.files(os.path.join(repo, ".github", "workflows"), ["ci.yml"])
        self.files(os.path.join(repo, "scripts"),
                   ["%s.sh" % w for w in rng.sample(WORDS, 3)])
        self.files(os.path.join(repo, "docs"),
                   ["%s.md" % w for w in rng.sample(WORDS, 5)] + ["notes.txt"])
        for i in range(rng.randint(4, 12)):
            self.package(os.path.join(repo, "src", "%s%d" % (rng.choice(WORDS), i)),
                         language, 1)
        for i in range(rng.randint(1, 3)):
            self.package(os.path.join(repo, "tests", "case%d" % i), language, 3)

    def build(self):
        index = 0
        while self.left > 0:
            self.repository(index)
            index += 1


def make_small(root, rng, files=200_000):
    SmallTree(root, rng, files).build()


def repeat_block(path, size, block):
    """Writes |size| bytes of real data: |block| over and over."""
    with open(path, "wb", buffering=0) as f:
        for _ in range(size // len(block)):
            f.write(block)
        f.write(block[:size % len(block)])


def make_block(rng):
    block = text_lines(rng, 40_000)[:MIB]
    return block[:block.rindex(b"\n") + 1].ljust(MIB, b"x")[:MIB - 1] + b"\n"


def make_large(root, rng, files=20, total=4 * GIB):
    os.makedirs(root)
    block = make_block(rng)
    exts = [".log", ".csv", ".txt", ".json", ".sql"]
    for i in range(files):
        size = total // files + (total % files if i == files - 1 else 0)
        repeat_block(os.path.join(root, "data%02d%s" % (i, exts[i % len(exts)])),
                     size, block)


def make_deep(root, rng, levels=1000):
    folder = root
    for level in range(levels):
        os.makedirs(folder)
        write_file(os.path.join(folder, "f%d.txt" % level),
                   text_lines(rng, rng.randint(2, 40)))
        folder = os.path.join(folder, "d")


def make_links(root, rng, files=250_000, links=8):
    """One tree of |files| small files and |links| symbolic links to it: a
    walk of |links| times as many files that costs the disk one tree."""
    tree = os.path.join(root, "tree")
    os.makedirs(root)
    make_small(tree, rng, files)
    os.makedirs(os.path.join(root, "walk"))
    for i in range(links):
        os.symlink(os.path.join("..", "tree"), os.path.join(root, "walk", "link%d" % i))


def make_one(root, rng, size):
    os.makedirs(root)
    repeat_block(os.path.join(root, "one.txt"), size, make_block(rng))


KINDS = {
    "small": make_small,
    "large": make_large,
    "deep": make_deep,
    "million": lambda root, rng: make_small(root, rng, 1_000_000),
    "links": make_links,
    "onebig": lambda root, rng: make_one(root, rng, 5 * GIB),
    "onesmall": lambda root, rng: make_one(root, rng, 4 * MIB),
}
VERSION = 1  # bump when a generator changes what it writes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("kinds", nargs="*", default=["small", "large", "deep"],
                        choices=sorted(KINDS))
    parser.add_argument("--seed", type=int, default=2024)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for kind in args.kinds:
        root = os.path.join(args.out, kind)
        stamp = root + ".stamp"
        params = json.dumps({"kind": kind, "seed": args.seed, "version": VERSION})
        if os.path.exists(stamp) and open(stamp).read() == params:
            print("%s: up to date" % root)
            continue
        print("%s: writing" % root, flush=True)
        if os.path.exists(stamp):
            os.remove(stamp)
        shutil.rmtree(root, ignore_errors=True)
        KINDS[kind](root, random.Random("%s/%d" % (kind, args.seed)))
        with open(stamp, "w") as f:
            f.write(params)


if __name__ == "__main__":
    main()
