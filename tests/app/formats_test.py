"""Every report format of zemb, read back by a real parser, says what the
JSON form says: the same rows and files, in the same order, for every
--sort and -r, on a tree of names that need quoting or escaping.

Usage: formats_test.py ZEMB
"""

import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ZEMB = os.path.abspath(sys.argv[1])

# Names that CSV must quote, TSV and Markdown must escape, and bytes that
# are not UTF-8.
FILES = {
    b"proj/a,b.c": b"1\n2\n",
    b'proj/say "hi".c': b"1\n",
    b"proj/tab\there.py": b"1\n2\n3\n",
    b"proj/new\nline.py": b"\n",
    b"proj/bad\xff.x\xfe": b"1\n2\n3\n4\n5\n",
    b"proj/pipe|star*.md": b"12345678",
    b"proj/back\\slash.md": b"",
    b"proj/sub/deep.c": b"1\n2\n3\n",
    b"d\xff,\"x\"/y.TXT": b"1\n",
}


def name(entry, key):
    """The bytes of a JSON name: its hex when there is one."""
    if key + "_hex" in entry:
        return bytes.fromhex(entry[key + "_hex"])
    return entry[key].encode("utf-8")


def run(root, args):
    proc = subprocess.run([ZEMB.encode()] + [a.encode() for a in args] +
                          [b"proj", b'd\xff,"x"'],
                          cwd=root, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    assert proc.returncode == 0, (args, proc.stderr)
    assert proc.stderr == b"", proc.stderr
    return proc.stdout


def json_rows(out, by_file):
    doc = json.loads(out.decode("utf-8"))
    rows = []
    for entry in doc["paths"]:
        d = name(entry, "path")
        if by_file:
            rows += [(d, name(f, "path"), f["lines"], f["bytes"])
                     for f in entry["files"]]
        else:
            rows += [(d, name(r, "extension"), r["files"], r["lines"],
                      r["bytes"]) for r in entry["extensions"]]
    return rows


def cell_name(text, hex_text):
    return bytes.fromhex(hex_text) if hex_text else text.encode("utf-8")


def delimited_rows(records, by_file):
    rows = []
    for r in records:
        if by_file:
            rows.append((cell_name(r[0], r[1]), cell_name(r[2], r[3]),
                         int(r[4]), int(r[5])))
        else:
            rows.append((cell_name(r[0], r[1]), cell_name(r[2], r[3]),
                         int(r[4]), int(r[5]), int(r[6])))
    return rows


def csv_rows(out, by_file):
    text = out.decode("utf-8")
    assert text.endswith("\r\n"), text
    records = list(csv.reader(io.StringIO(text, newline="")))
    head = ["dir", "dir_hex", "path", "path_hex", "lines", "bytes"] if by_file \
        else ["dir", "dir_hex", "extension", "extension_hex", "files",
              "lines", "bytes"]
    assert records[0] == head, records[0]
    return delimited_rows(records[1:], by_file)


TSV_ESCAPES = {"\\\\": "\\", "\\t": "\t", "\\n": "\n", "\\r": "\r"}


def tsv_field(field):
    return re.sub(r"\\[\\tnr]", lambda m: TSV_ESCAPES[m.group(0)], field)


def tsv_rows(out, by_file):
    lines = out.decode("utf-8").split("\n")
    assert lines[-1] == ""
    records = [[tsv_field(f) for f in line.split("\t")] for line in lines[1:-1]]
    return delimited_rows(records, by_file)


MD_ESCAPES = {"t": "\t", "n": "\n", "r": "\r"}


def md_cells(line):
    """The cells of a table row, unescaped, split at unescaped "|"."""
    cells, cell, i = [], "", 1
    while i < len(line):
        c = line[i]
        if c == "\\":
            cell += MD_ESCAPES.get(line[i + 1], line[i + 1])
            i += 2
            continue
        if c == "|":
            cells.append(cell.strip())
            cell = ""
        else:
            cell += c
        i += 1
    return cells


def md_name(cell):
    m = re.fullmatch(r"(.*) \(hex ([0-9a-f]+)\)", cell, re.S)
    return bytes.fromhex(m.group(2)) if m else cell.encode("utf-8")


def markdown_rows(out, by_file):
    rows, d, table = [], None, None
    for line in out.decode("utf-8").split("\n"):
        if line.startswith("### "):
            d = md_name(md_cells("|" + line[4:] + " |")[0])
        elif line.startswith("| Extension |"):
            table = "ext"
        elif line.startswith("| Lines |"):
            table = "files"
        elif line.startswith("|:") or line.startswith("|-"):
            continue
        elif line.startswith("| **Total**"):
            continue
        elif line.startswith("|"):
            cells = md_cells(line)
            if table == "ext" and not by_file:
                rows.append((d, md_name(cells[0]), int(cells[1]),
                             int(cells[2]), int(cells[3])))
            elif table == "files" and by_file:
                rows.append((d, md_name(cells[2]), int(cells[0]),
                             int(cells[1])))
    return rows


def text_rows(out):
    """The rows of the text report: key, files, lines."""
    rows = []
    for line in out.split(b"\n"):
        m = re.fullmatch(rb" *\d+       \*(.*?) +(\d+) +(\d+) +\S+ \S+ *", line)
        if m:
            rows.append((m.group(1), int(m.group(2)), int(m.group(3))))
    return rows


def expected_order(rows, sort, reverse, by_file):
    """What --sort and -r must make of rows in their default order."""
    column = {"ext": None, "files": 2, "lines": 3, "bytes": 4}[sort]
    if by_file:
        column = {"lines": 2, "bytes": 3}.get(sort)
    out = []
    for d in dict.fromkeys(r[0] for r in rows):
        group = [r for r in rows if r[0] == d]
        if column is not None:
            group = sorted(group, key=lambda r: -r[column])  # stable
        if reverse:
            group.reverse()
        out += group
    return out


def main():
    root = tempfile.mkdtemp()
    try:
        for path, data in FILES.items():
            full = os.path.join(root.encode(), path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        parsers = {"csv": csv_rows, "tsv": tsv_rows, "markdown": markdown_rows}
        failures = 0
        for by_file in (False, True):
            extra = ["--by-file"] if by_file else []
            plain = json_rows(run(root, ["--json"] + extra), by_file)
            assert len(plain) == (9 if by_file else 5), plain
            for sort in ("ext", "files", "lines", "bytes"):
                for reverse in (False, True):
                    args = extra + ["--sort=" + sort] + (["-r"] if reverse else [])
                    want = json_rows(run(root, ["--json"] + args), by_file)
                    if want != expected_order(plain, sort, reverse, by_file):
                        print("FAIL json order", args, want)
                        failures += 1
                    for fmt, parse in parsers.items():
                        got = parse(run(root, ["--format=" + fmt] + args), by_file)
                        if got != want:
                            print("FAIL", fmt, args, "\n got", got, "\nwant", want)
                            failures += 1
                    if not by_file:
                        text = text_rows(run(root, args))
                        if text != [(r[1], r[2], r[3]) for r in want]:
                            print("FAIL text", args, text)
                            failures += 1
        return 1 if failures else 0
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    sys.exit(main())
