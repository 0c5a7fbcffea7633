from typing import Final, final

from _typeshed import ReadableBuffer, StrOrBytesPath

__version__: Final[str]

class Error(ValueError): ...
class MalformedPatchError(Error):
    line: int | None

class NoHunkError(MalformedPatchError): ...
class SeveralFilesError(MalformedPatchError): ...
class DeltaError(Error): ...
class SourceMismatchError(DeltaError): ...
class MalformedDeltaError(DeltaError): ...
class TreePatchError(Error):
    rejected: bool
    rejects: bytes

@final
class PatchResult(tuple[bytes, bytes, int, int, int, int]):
    @property
    def patched(self) -> bytes: ...
    @property
    def rejects(self) -> bytes: ...
    @property
    def applied(self) -> int: ...
    @property
    def inexact(self) -> int: ...
    @property
    def rejected(self) -> int: ...
    @property
    def already_applied(self) -> int: ...

def diff(
    a: ReadableBuffer,
    b: ReadableBuffer,
    context: int = 3,
    *,
    minimal: bool = False,
    readable: bool = False,
    show_function: bool = False,
    threads: int = 1,
) -> bytes: ...
def patch(
    original: ReadableBuffer,
    patch: ReadableBuffer,
    *,
    reverse: bool = False,
    ignore_blanks: bool = False,
    threads: int = 1,
) -> PatchResult: ...
def bdiff(
    source: ReadableBuffer,
    target: ReadableBuffer,
    block_size: int = 16,
    *,
    checked: bool = False,
    threads: int = 1,
) -> bytes: ...
def rabdiff(
    source: ReadableBuffer, target: ReadableBuffer, *, checked: bool = False, threads: int = 1
) -> bytes: ...
def bpatch(
    source: ReadableBuffer, delta: ReadableBuffer, *, checked_only: bool = False, threads: int = 1
) -> bytes: ...
def diff_tree(
    a: StrOrBytesPath, b: StrOrBytesPath, context: int = 3, *, threads: int = 1
) -> bytes: ...
def patch_tree(
    dir: StrOrBytesPath,
    patch: ReadableBuffer,
    strip: int = 1,
    *,
    reverse: bool = False,
    threads: int = 1,
) -> None: ...
