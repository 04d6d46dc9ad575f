"""zemb: count the files, lines and bytes below folders, per extension.

    import zemb
    report = zemb.count('src', 'tests', exclude=['build'])
    for row in report.rows:
        print(row.key, row.files, row.lines, row.bytes)
    print(report.total)

count() walks with the native core of the zemb program, without the
interpreter lock, and returns a Report; nothing is printed and nothing is
kept between calls.
"""

import os

from zemb._zemb import __version__
from zemb import _zemb
from zemb._report import (CountedFile, PathReport, Progress, Report, Row,
                          Skipped, SkippedItem, Total, _total)

__all__ = ['count', 'Report', 'PathReport', 'Row', 'Total', 'CountedFile',
           'SkippedItem', 'Skipped', 'Progress', '__version__']

def _patterns(name, value):
    """A tuple of patterns; one str or bytes alone is one pattern."""
    if isinstance(value, (str, bytes)):
        return (value,)
    try:
        return tuple(value)
    except TypeError:
        raise TypeError('%s must be a pattern or an iterable of them, not %s'
                        % (name, type(value).__name__))


def _extensions(name, value):
    """A tuple of report keys: "c", ".c" and "*.c" are ".c"; "" is the key
    of files without an extension. None: no list."""
    if value is None:
        return ()
    keys = []
    for ext in _patterns(name, value):
        ext = os.fsdecode(ext)
        if ext.startswith('*'):
            ext = ext[1:]
        if ext and not ext.startswith('.'):
            ext = '.' + ext
        keys.append(ext)
    if not keys:
        raise ValueError('%s is empty: it would leave every file out or none'
                         % name)
    return tuple(keys)


def count(*paths, ignore=True, binary=False, follow=True, unique=False,
          exclude=(), exclude_dir=(), include_ext=None, exclude_ext=None,
          git=False, languages=False, by_file=False, keep_going=True,
          threads=None, progress=None):
    """Counts the files below each of paths, as `zemb --json` does, and
    returns a Report.

    paths are str, bytes or os.PathLike, all str or all bytes; the
    report's paths and keys are of the same type. A path that does not
    exist is reported so (exists False); a file is counted as a tree of
    one file.

    exclude: names (shell patterns) of files and folders to leave out.
    git: only what each path's Git index tracks.
    languages: rows per language (as zemb --languages), with code,
        comment and blank lines; binary files are left out (skipped).
    by_file: each path's counted files in its report's files.
    keep_going: what cannot be read is skipped and listed in errors;
        without it the first such failure raises its OSError (with
        filename).
    threads: how many threads walk (default: every processor).
    progress: called about ten times a second at most, during long walks,
        with a Progress (files, lines and bytes so far, the current
        folder), with the interpreter lock held; an exception it raises
        stops the walk and propagates.
    ignore: leave out VCS folders and what .gitignore, .ignore and Git's
        other ignore files leave out (zemb's default; --no-ignore).
    binary: count binary files (a NUL in the first block) too (--binary).
    follow: follow symbolic links (the default; False: zemb -P).
    unique: count each file (device and inode) once a path (--unique).
    exclude_dir: names (shell patterns) of folders to leave out.
    include_ext, exclude_ext: extensions ("c", ".c" and "*.c" alike; ""
        for none) to count only, or not to count.

    The interpreter lock is released while the walk runs, so other threads
    run meanwhile and several may count at once. Ctrl-C stops the walk with
    KeyboardInterrupt.
    """
    exclude = _patterns('exclude', exclude)
    exclude_dir = _patterns('exclude_dir', exclude_dir)
    include_ext = _extensions('include_ext', include_ext)
    exclude_ext = _extensions('exclude_ext', exclude_ext)
    if progress is not None:
        if not callable(progress):
            raise TypeError('progress must be callable or None, not %s'
                            % type(progress).__name__)
        user_progress = progress

        def progress(files, lines, bytes_, folder):
            user_progress(Progress(files, lines, bytes_, folder))

    by_file = bool(by_file)
    keep_going = bool(keep_going)
    languages = bool(languages)
    results, all_rows = _zemb.count(
        paths, exclude, git=bool(git), by_file=by_file,
        keep_going=keep_going, threads=threads, progress=progress,
        languages=languages, ignore=bool(ignore), binary=bool(binary),
        follow=bool(follow), unique=bool(unique), exclude_dir=exclude_dir,
        include_ext=include_ext, exclude_ext=exclude_ext)
    reports = []
    for (path, exists, rows, missing, seconds, files, errors,
         skipped) in results:
        rows = tuple(Row(*row) for row in rows)
        reports.append(PathReport(
            path=path, exists=exists, rows=rows, total=_total(rows, languages),
            files=(None if files is None
                   else tuple(CountedFile(*item) for item in files)),
            errors=tuple(SkippedItem(*item) for item in errors),
            skipped=Skipped(**dict(skipped)), missing=tuple(missing),
            seconds=seconds))
    all_rows = tuple(Row(*row) for row in all_rows)
    return Report(paths=tuple(reports), rows=all_rows,
                  total=_total(all_rows, languages), by_file=by_file,
                  keep_going=keep_going, languages=languages)
