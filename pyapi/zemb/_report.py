"""The records zemb.count returns: immutable, equal by value, hashable
and picklable, with a readable repr."""

import json
import os

__all__ = ['Row', 'Total', 'CountedFile', 'SkippedItem', 'Skipped',
           'Progress', 'PathReport', 'Report']


class _Record(object):
    """A fixed set of named, read-only fields, given in order or by name."""

    __slots__ = ()
    _fields = ()
    _defaults = {}
    # Fields that the repr leaves out while they are None.
    _quiet = ()

    def __init__(self, *values, **named):
        cls = type(self).__name__
        if len(values) > len(self._fields):
            raise TypeError('%s takes at most %d values, %d given'
                            % (cls, len(self._fields), len(values)))
        for name, value in zip(self._fields, values):
            if name in named:
                raise TypeError('%s got %s twice' % (cls, name))
            named[name] = value
        for name in self._fields:
            if name in named:
                value = named.pop(name)
            elif name in self._defaults:
                value = self._defaults[name]
            else:
                raise TypeError('%s needs %s' % (cls, name))
            object.__setattr__(self, name, value)
        if named:
            raise TypeError('%s has no field %s' % (cls, sorted(named)[0]))

    def _values(self):
        return tuple(getattr(self, name) for name in self._fields)

    def __setattr__(self, name, value):
        raise AttributeError('%s is immutable' % type(self).__name__)

    def __delattr__(self, name):
        raise AttributeError('%s is immutable' % type(self).__name__)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self._values() == other._values()

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __hash__(self):
        return hash((type(self).__name__,) + self._values())

    def __reduce__(self):
        return (type(self), self._values())

    def __repr__(self):
        shown = ('%s=%r' % (name, getattr(self, name))
                 for name in self._fields
                 if not (name in self._quiet and getattr(self, name) is None))
        return '%s(%s)' % (type(self).__name__, ', '.join(shown))

    def _asdict(self):
        """The fields as a dict, in order."""
        return dict(zip(self._fields, self._values()))


class Row(_Record):
    """The files of one key: an extension (".py", "" for none) or, with
    languages=True, a language; code, comment and blank only then."""
    __slots__ = ('key', 'files', 'lines', 'bytes', 'code', 'comment', 'blank')
    _fields = __slots__
    _defaults = {'code': None, 'comment': None, 'blank': None}
    _quiet = ('code', 'comment', 'blank')


class Total(_Record):
    """The sums of some rows."""
    __slots__ = ('files', 'lines', 'bytes', 'code', 'comment', 'blank')
    _fields = __slots__
    _defaults = {'code': None, 'comment': None, 'blank': None}
    _quiet = ('code', 'comment', 'blank')


class CountedFile(_Record):
    """One counted file (by_file=True), its path as the walk joined it;
    with languages=True its language (extension for an "Other" one),
    code, comment and blank lines too."""
    __slots__ = ('path', 'lines', 'bytes', 'language', 'extension', 'code',
                 'comment', 'blank')
    _fields = __slots__
    _defaults = {'language': None, 'extension': None, 'code': None,
                 'comment': None, 'blank': None}
    _quiet = ('language', 'extension', 'code', 'comment', 'blank')


class SkippedItem(_Record):
    """What keep_going skipped: the path, the errno and its message."""
    __slots__ = ('path', 'errno', 'message')
    _fields = __slots__

    def exception(self):
        """The OSError (of the errno's own subclass) the item would have
        raised without keep_going."""
        return OSError(self.errno, self.message, self.path)


class Skipped(_Record):
    """How many entries the walk left out on purpose, and why: by the
    ignore rules, as binary files; None where it did not look for them."""
    __slots__ = ('ignored', 'binary')
    _fields = __slots__
    _defaults = {'ignored': None, 'binary': None}
    _quiet = __slots__


class Progress(_Record):
    """What progress is given: the sums so far over all paths of the call,
    and the folder of the latest file counted."""
    __slots__ = ('files', 'lines', 'bytes', 'folder')
    _fields = __slots__


def _total(rows, languages=False):
    sums = [sum(getattr(row, name) for row in rows)
            for name in ('files', 'lines', 'bytes')]
    if languages:
        sums += [sum(getattr(row, name) for row in rows)
                 for name in ('code', 'comment', 'blank')]
    return Total(*sums)


def _json_text(text):
    """(text, hex): a path or key as zemb's JSON writes it. Each byte that
    is not part of a well-formed UTF-8 sequence shows as U+FFFD, and hex
    then keeps every byte."""
    data = os.fsencode(text)
    try:
        return data.decode('utf-8'), None
    except UnicodeDecodeError:
        pass
    pieces = []
    while data:
        try:
            pieces.append(data.decode('utf-8'))
            break
        except UnicodeDecodeError as error:
            # One U+FFFD a byte, also for a sequence cut short (which the
            # codec's own 'replace' would give one for).
            pieces.append(data[:error.start].decode('utf-8'))
            pieces.append('\ufffd' * (error.end - error.start))
            data = data[error.end:]
    return ''.join(pieces), os.fsencode(text).hex()


def _set_text(entry, name, text):
    entry[name], hexed = _json_text(text)
    if hexed is not None:
        entry[name + '_hex'] = hexed


_LANGUAGE_COUNTS = ('files', 'code', 'comment', 'blank', 'lines', 'bytes')


def _rows_dict(entry, rows, total, languages=False):
    if languages:
        entry['languages'] = [
            dict([('language', os.fsdecode(row.key))] +
                 [(name, getattr(row, name)) for name in _LANGUAGE_COUNTS])
            for row in rows]
        entry['total'] = dict((name, getattr(total, name))
                              for name in _LANGUAGE_COUNTS)
        return
    extensions = []
    for row in rows:
        item = {}
        _set_text(item, 'extension', row.key)
        item.update(files=row.files, lines=row.lines, bytes=row.bytes)
        extensions.append(item)
    entry['extensions'] = extensions
    entry['total'] = {'files': total.files, 'lines': total.lines,
                      'bytes': total.bytes}


class PathReport(_Record):
    """What one path gave. path is as given (os.fspath of it); paths and
    keys below it are of its type, str or bytes. A path that does not
    exist has exists False and nothing else. files is None unless
    by_file=True; errors holds what keep_going skipped; missing the
    folders that vanished during the walk."""
    __slots__ = ('path', 'exists', 'rows', 'total', 'files', 'errors',
                 'skipped', 'missing', 'seconds')
    _fields = __slots__

    def __repr__(self):
        if not self.exists:
            return '<PathReport %r: does not exist>' % (self.path,)
        return '<PathReport %r: %d files, %d lines, %d bytes in %d rows>' % (
            self.path, self.total.files, self.total.lines, self.total.bytes,
            len(self.rows))

    def _skipped_dict(self):
        skipped = [(reason, count)
                   for reason, count in zip(Skipped._fields,
                                            self.skipped._values())
                   if count is not None]
        return dict(skipped) if skipped else None

    def _json(self, by_file, keep_going, languages):
        entry = {}
        _set_text(entry, 'path', self.path)
        entry['exists'] = self.exists
        if not self.exists:
            return entry
        _rows_dict(entry, self.rows, self.total, languages)
        if languages:
            # zemb --languages writes it ahead of "missing".
            entry['skipped'] = self._skipped_dict()
        missing = []
        for folder in self.missing:
            item = {}
            _set_text(item, 'path', folder)
            missing.append(item)
        entry['missing'] = missing
        entry['seconds'] = self.seconds
        if not languages and self._skipped_dict() is not None:
            entry['skipped'] = self._skipped_dict()
        if by_file:
            files = []
            for counted in self.files:
                item = {}
                _set_text(item, 'path', counted.path)
                if languages:
                    item['language'] = os.fsdecode(counted.language)
                    if counted.extension is not None:
                        _set_text(item, 'extension', counted.extension)
                    for name in _LANGUAGE_COUNTS[1:]:
                        item[name] = getattr(counted, name)
                else:
                    item.update(lines=counted.lines, bytes=counted.bytes)
                files.append(item)
            entry['files'] = files
        if keep_going:
            errors = []
            for skipped in self.errors:
                item = {}
                _set_text(item, 'path', skipped.path)
                item.update(errno=skipped.errno, message=skipped.message)
                errors.append(item)
            entry['errors'] = errors
        return entry


class Report(_Record):
    """What zemb.count gave: paths, one PathReport per path in the order
    given; rows and total, over all of them. by_file, keep_going and
    languages are the options it was counted with, which shape to_dict()."""
    __slots__ = ('paths', 'rows', 'total', 'by_file', 'keep_going',
                 'languages')
    _fields = __slots__
    _defaults = {'languages': False}

    def __repr__(self):
        return '<Report of %d paths: %d files, %d lines, %d bytes in %d rows>' % (
            len(self.paths), self.total.files, self.total.lines,
            self.total.bytes, len(self.rows))

    def to_dict(self, total=False):
        """The document `zemb --json` writes for the same paths and options
        (as json.loads reads it); with total, as `zemb --json --total`."""
        document = {'paths': [path._json(self.by_file, self.keep_going,
                                         self.languages)
                              for path in self.paths]}
        if total:
            entry = {}
            _rows_dict(entry, self.rows, self.total, self.languages)
            entry['seconds'] = sum(path.seconds for path in self.paths
                                   if path.exists)
            document['total'] = entry
        return document

    def to_json(self, total=False):
        """to_dict() as the text `zemb --json` writes: indented by two
        blanks, UTF-8 text as it stands, a line end at the end."""
        return json.dumps(self.to_dict(total), indent=2,
                          ensure_ascii=False) + '\n'


for _cls in (Row, Total, CountedFile, SkippedItem, Skipped, Progress,
             PathReport, Report):
    _cls.__module__ = 'zemb'
del _cls
