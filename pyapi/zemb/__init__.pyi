import os
from typing import (Any, AnyStr, Callable, Dict, Generic, Iterable, Optional,
                    Tuple, Union)

__version__: str

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Patterns = Union[str, bytes, Iterable[Union[str, bytes]]]

class Row(Generic[AnyStr]):
    key: AnyStr
    files: int
    lines: int
    bytes: int
    code: Optional[int]
    comment: Optional[int]
    blank: Optional[int]
    def __init__(self, key: AnyStr, files: int, lines: int, bytes: int,
                 code: Optional[int] = ..., comment: Optional[int] = ...,
                 blank: Optional[int] = ...) -> None: ...
    def _asdict(self) -> Dict[str, Any]: ...

class Total:
    files: int
    lines: int
    bytes: int
    code: Optional[int]
    comment: Optional[int]
    blank: Optional[int]
    def __init__(self, files: int, lines: int, bytes: int,
                 code: Optional[int] = ..., comment: Optional[int] = ...,
                 blank: Optional[int] = ...) -> None: ...
    def _asdict(self) -> Dict[str, Any]: ...

class CountedFile(Generic[AnyStr]):
    path: AnyStr
    lines: int
    bytes: int
    language: Optional[AnyStr]
    extension: Optional[AnyStr]
    code: Optional[int]
    comment: Optional[int]
    blank: Optional[int]
    def __init__(self, path: AnyStr, lines: int, bytes: int,
                 language: Optional[AnyStr] = ...,
                 extension: Optional[AnyStr] = ...,
                 code: Optional[int] = ..., comment: Optional[int] = ...,
                 blank: Optional[int] = ...) -> None: ...
    def _asdict(self) -> Dict[str, Any]: ...

class SkippedItem(Generic[AnyStr]):
    path: AnyStr
    errno: int
    message: str
    def __init__(self, path: AnyStr, errno: int, message: str) -> None: ...
    def exception(self) -> OSError: ...
    def _asdict(self) -> Dict[str, Any]: ...

class Skipped:
    ignored: Optional[int]
    binary: Optional[int]
    def __init__(self, ignored: Optional[int] = ...,
                 binary: Optional[int] = ...) -> None: ...
    def _asdict(self) -> Dict[str, Any]: ...

class Progress(Generic[AnyStr]):
    files: int
    lines: int
    bytes: int
    folder: AnyStr
    def __init__(self, files: int, lines: int, bytes: int,
                 folder: AnyStr) -> None: ...
    def _asdict(self) -> Dict[str, Any]: ...

class PathReport(Generic[AnyStr]):
    path: AnyStr
    exists: bool
    rows: Tuple[Row[AnyStr], ...]
    total: Total
    files: Optional[Tuple[CountedFile[AnyStr], ...]]
    errors: Tuple[SkippedItem[AnyStr], ...]
    skipped: Skipped
    missing: Tuple[AnyStr, ...]
    seconds: float
    def _asdict(self) -> Dict[str, Any]: ...

class Report(Generic[AnyStr]):
    paths: Tuple[PathReport[AnyStr], ...]
    rows: Tuple[Row[AnyStr], ...]
    total: Total
    by_file: bool
    keep_going: bool
    languages: bool
    def to_dict(self, total: bool = ...) -> Dict[str, Any]: ...
    def to_json(self, total: bool = ...) -> str: ...
    def _asdict(self) -> Dict[str, Any]: ...

def count(*paths: _Path,
          ignore: bool = ...,
          binary: bool = ...,
          follow: bool = ...,
          unique: bool = ...,
          exclude: _Patterns = ...,
          exclude_dir: _Patterns = ...,
          include_ext: Optional[Iterable[str]] = ...,
          exclude_ext: Optional[Iterable[str]] = ...,
          git: bool = ...,
          languages: bool = ...,
          by_file: bool = ...,
          keep_going: bool = ...,
          threads: Optional[int] = ...,
          progress: Optional[Callable[[Progress[Any]], object]] = ...,
          ) -> Report[Any]: ...
