"""seam: text diffs, text patches and binary deltas of bytes held in memory.

The functions take any bytes-like object (bytes, bytearray, memoryview, mmap, ...); each input
may hold up to 2**31 - 1 bytes. Bytes and read-only buffers are read in place, without a copy.
A writable buffer of up to 256 MiB is copied when the call begins, so that other threads may
write into it meanwhile; a larger one is read in place and must not change until the call
returns. They return bytes, or a PatchResult for patch(). The engine runs without the GIL, so
threads work in parallel (a call on less than 4 KiB of input keeps it: it takes microseconds).

    >>> import seam
    >>> d = seam.diff(b"a\\nb\\nc\\n", b"a\\nB\\nc\\n")
    >>> d
    b'@@ -1,3 +1,3 @@\\n a\\n-b\\n+B\\n c\\n'
    >>> seam.patch(b"a\\nb\\nc\\n", d).patched
    b'a\\nB\\nc\\n'
    >>> delta = seam.rabdiff(b"old bytes", b"new bytes")
    >>> seam.bpatch(b"old bytes", delta)
    b'new bytes'

diff_tree(a, b) and patch_tree(dir, patch) do the same for whole folders, as `seam --diff -r`
and `seam --patch -r`; patch_tree() changes the folder all or nothing.

Failures: seam.Error (a ValueError) for input the engine refuses, with MalformedPatchError
(and below it NoHunkError and SeveralFilesError; .line is the patch line), DeltaError,
SourceMismatchError and MalformedDeltaError below it; MemoryError when memory runs out;
OverflowError for an input of diff() or patch() over 2**31 - 1 bytes (the binary calls take
inputs of any size, an mmap of a large file among them); TypeError for an argument that is not
bytes-like. Each exception's text is the reason that the seam command gives.
"""

from ._seam import (
    DeltaError,
    Error,
    MalformedDeltaError,
    MalformedPatchError,
    NoHunkError,
    PatchResult,
    SeveralFilesError,
    SourceMismatchError,
    TreePatchError,
    __version__,
    bdiff,
    bpatch,
    diff,
    diff_tree,
    patch,
    patch_tree,
    rabdiff,
)

__all__ = [
    "DeltaError",
    "Error",
    "MalformedDeltaError",
    "MalformedPatchError",
    "NoHunkError",
    "PatchResult",
    "SeveralFilesError",
    "SourceMismatchError",
    "TreePatchError",
    "__version__",
    "bdiff",
    "bpatch",
    "diff",
    "diff_tree",
    "patch",
    "patch_tree",
    "rabdiff",
]
