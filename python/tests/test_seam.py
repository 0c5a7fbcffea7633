"""Tests of the seam module: the same bytes as the seam command on the same inputs, round trips,
every kind of bytes-like input, threads, bad arguments and memory failures.

Run with the module importable and the command named by SEAM_CLI (CTest sets both):
    PYTHONPATH=build/python SEAM_CLI=build/seam python3 -m unittest -v test_seam
"""

import array
import contextlib
import inspect
import io
import mmap
import os
import random
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

import seam
from seam import _seam

CLI = os.environ.get("SEAM_CLI") or shutil.which("seam")
# A sanitizer runtime preloaded into the interpreter (python/CMakeLists.txt) is not the command's:
# a sanitizer build of the command carries its own.
CLI_ENVIRONMENT = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def make_text(seed, lines, line_end=b"\n"):
    """Source-like text: lines drawn from a small skewed vocabulary, so that many repeat."""
    rng = random.Random(seed)
    words = [b"int", b"x", b"return", b"if", b"(y)", b"{", b"}", b"count++;", b"free(p);", b""]
    out = []
    for _ in range(lines):
        n = rng.choice((0, 1, 2, 3, 5))
        out.append(b"    " * rng.randrange(3) + b" ".join(rng.choice(words) for _ in range(n)))
    return line_end.join(out) + line_end


def edit_text(text, seed, share):
    """text with about share of its lines removed, changed or followed by new ones."""
    rng = random.Random(seed)
    out = []
    for line in text.splitlines(keepends=True):
        r = rng.random()
        if r < share / 3:
            continue
        if r < 2 * share / 3:
            out.append(b"changed %d\n" % rng.randrange(1000))
            continue
        out.append(line)
        if r < share:
            out.append(b"added %d\n" % rng.randrange(1000))
    return b"".join(out)


def make_binary(seed, size):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(size))


def make_large_binary(seed, size):
    """size bytes of 64-byte runs drawn from a few thousand, so that blocks repeat."""
    rng = random.Random(seed)
    runs = [make_binary(seed + i, 64) for i in range(4096)]
    return b"".join(rng.choice(runs) for _ in range(size // 64))


def edit_binary(data, seed):
    """data with a few runs of bytes replaced, removed and inserted, and a block moved."""
    rng = random.Random(seed)
    out = bytearray(data)
    for _ in range(6):
        at = rng.randrange(len(out))
        kind = rng.randrange(3)
        run = rng.randrange(1, 300)
        if kind == 0:
            out[at:at + run] = make_binary(seed + at, run)
        elif kind == 1:
            del out[at:at + run]
        else:
            out[at:at] = make_binary(seed + at, run)
    cut = len(out) // 3
    return bytes(out[cut:] + out[:cut])


# Text pairs: (name, old, new). Small ones that show an edge, and larger ones whose results grow
# the output object several times.
TEXT_BASE = make_text(1, 3000)
LARGE_TEXT = make_text(8, 300000)
TEXT_PAIRS = [
    ("empty-both", b"", b""),
    ("empty-old", b"", b"one\ntwo\n"),
    ("empty-new", b"one\ntwo\n", b""),
    ("identical", TEXT_BASE, TEXT_BASE),
    ("no-final-newline", b"a\nb\nc", b"a\nB\nc"),
    ("newline-added-at-end", b"a\nb", b"a\nb\n"),
    ("crlf", make_text(2, 400, b"\r\n"), edit_text(make_text(2, 400, b"\r\n"), 3, 0.05)),
    ("one-percent", TEXT_BASE, edit_text(TEXT_BASE, 4, 0.01)),
    ("ten-percent", TEXT_BASE, edit_text(TEXT_BASE, 5, 0.10)),
    ("unrelated", make_text(6, 500), make_text(7, 500)),
    ("large", LARGE_TEXT, edit_text(LARGE_TEXT, 9, 0.01)),
]

BINARY_BASE = make_binary(10, 60000)
# Large enough that the engine's tables take blocks of several megabytes.
LARGE_BINARY = make_large_binary(12, 6 << 20)
BINARY_PAIRS = [
    ("empty-both", b"", b""),
    ("empty-source", b"", b"abc" * 50),
    ("empty-target", b"abc" * 50, b""),
    ("identical", BINARY_BASE, BINARY_BASE),
    ("edited", BINARY_BASE, edit_binary(BINARY_BASE, 11)),
    ("text", TEXT_BASE, edit_text(TEXT_BASE, 4, 0.01)),
    ("periodic", b"ab" * 5000, b"ba" * 5000),
    ("large", LARGE_BINARY, edit_binary(LARGE_BINARY, 13)),
]

# Inputs that are small together, and a large result: the target is the source 300 times over.
REPEATED_SOURCE = make_binary(14, 1000)
REPEATED_TARGET = REPEATED_SOURCE * 300
REPEATED_DELTA = seam.rabdiff(REPEATED_SOURCE, REPEATED_TARGET)

# Deltas for "abc" that the engine refuses, each with the exception it must raise. The header of
# "abc" is 26 01 4A 02 03 00 00 00.
ABC_HEADER = bytes.fromhex("26014a0203000000")
BAD_DELTAS = [
    ("shorter-than-header", ABC_HEADER[:7], seam.MalformedDeltaError),
    ("other-source-checksum", bytes.fromhex("27014a0203000000"), seam.SourceMismatchError),
    ("other-source-size", bytes.fromhex("26014a0204000000"), seam.SourceMismatchError),
    ("unknown-operation", ABC_HEADER + b"\x04", seam.MalformedDeltaError),
    ("literal-cut-off", ABC_HEADER + b"\x01\x05ab", seam.MalformedDeltaError),
    ("copy-cut-off", ABC_HEADER + b"\x02\x00\x00", seam.MalformedDeltaError),
    ("copy-past-source", ABC_HEADER + bytes.fromhex("02010000000300000000"),
     seam.MalformedDeltaError),
]

# Patches for "a\nb\nc\n" that the engine refuses: the exception, its text and its .line.
BAD_PATCHES = [
    ("bad-header", b"@@ -1,x +1 @@\n a\n", seam.MalformedPatchError,
     "line 1: the hunk header does not read as @@ -a,b +c,d @@", 1),
    ("bad-body-line", b"@@ -1,2 +1,2 @@\n a\n*b\n", seam.MalformedPatchError,
     "line 3: a line inside a hunk begins with none of ' ', '-' and '+'", 3),
    ("counts-disagree", b"@@ -1,3 +1,3 @@\n a\n-b\n+B\n", seam.MalformedPatchError,
     "line 1: the hunk ends before its header's counts are met", 1),
    ("undercounted", b"--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n c\n",
     seam.MalformedPatchError, "line 7: the hunk goes on after its header's counts were met", 7),
    ("no-hunk", b"3c3\n< c\n---\n> C\n", seam.NoHunkError, "no unified hunk in the patch", None),
    ("two-files", b"@@ -1 +1 @@\n-a\n+A\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-x\n+y\n",
     seam.SeveralFilesError,
     "line 4: the patch goes on with another file's changes; split it into one patch per file",
     4),
]


class CliTestCase(unittest.TestCase):
    """Runs the seam command on files holding the given bytes."""

    @classmethod
    def setUpClass(cls):
        if CLI is None:
            raise unittest.SkipTest("no seam command: set SEAM_CLI")
        cls.folder = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def run_cli(self, command, first, second, *options):
        paths = []
        for name, data in (("first", first), ("second", second)):
            path = os.path.join(self.folder.name, name)
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        run = subprocess.run([CLI, command, *options, *paths], capture_output=True, check=False,
                             env=CLI_ENVIRONMENT)
        return run.returncode, run.stdout, run.stderr


class CliAgreement(CliTestCase):
    """Each function gives the command's bytes; the command's failures are the exceptions."""

    def test_diff(self):
        for name, old, new in TEXT_PAIRS:
            for context in (0, 1, 3, 10, -2):
                with self.subTest(pair=name, context=context):
                    status, out, _ = self.run_cli("--diff", old, new, "-C", str(context))
                    self.assertEqual(status, 0)
                    self.assertEqual(seam.diff(old, new, context), out)
                    if context == 3:
                        self.assertEqual(seam.diff(old, new), out)

    def test_diff_modes(self):
        # Each way to compare, alone and with function lines, gives the command's bytes, and
        # its diff applies.
        modes = [({"minimal": True}, ["--minimal"]), ({"readable": True}, ["--readable"]),
                 ({"show_function": True}, ["--show-function"]),
                 ({"readable": True, "show_function": True}, ["--readable", "--show-function"])]
        for name, old, new in TEXT_PAIRS:
            for keywords, words in modes:
                with self.subTest(pair=name, words=words):
                    status, out, _ = self.run_cli("--diff", old, new, *words)
                    self.assertEqual(status, 0)
                    self.assertEqual(seam.diff(old, new, **keywords), out)
                    self.assertEqual(seam.patch(old, out)[0], new)
        with self.assertRaises(ValueError):
            seam.diff(b"a\n", b"b\n", minimal=True, readable=True)
        with self.assertRaises(TypeError):
            seam.diff(b"a\n", b"b\n", 3, True)  # keyword only
        body = b"".join(b"  step(%d);\n" % i for i in range(8))
        self.assertEqual(seam.diff(b"int f(void)\n{\n" + body + b"}\n",
                                   b"int f(void)\n{\n" + body + b"  last();\n}\n",
                                   show_function=True).split(b"\n")[0],
                         b"@@ -8,4 +8,5 @@ int f(void)")

    def test_patch(self):
        # Each diff applied to its own old text, to the old text with lines added on top (the
        # hunks then apply elsewhere), and to the new text (hunks already applied or rejected).
        for name, old, new in TEXT_PAIRS:
            patch_text = seam.diff(old, new, 1)
            for target_name, target in (("old", old), ("moved", b"x\ny\nz\n" + old),
                                        ("new", new)):
                with self.subTest(pair=name, target=target_name):
                    status, out, err = self.run_cli("--patch", target, patch_text)
                    result = seam.patch(target, patch_text)
                    self.assertEqual(result.patched, out)
                    not_applied = result.rejected + result.already_applied
                    self.assertEqual(status, 7 if not_applied else 0)
                    self.assertEqual(bool(err), bool(not_applied))
                    if not_applied:
                        # The command notes each hunk and closes with the counts; the module's
                        # rejects are the bare hunks.
                        hunks, closing = err.rsplit(b"\nseam: ", 1)
                        bare = re.sub(rb"^(@@ [^\n]* @@) (?:rejected|already applied)$", rb"\1",
                                      hunks, flags=re.M)
                        self.assertEqual(result.rejects, bare)
                        counts = tuple(int(n) for n in re.findall(rb"(\d+) [a-z]", closing)[1:])
                        self.assertEqual(counts, tuple(result[2:]))

    def test_patch_line_ends(self):
        # An LF patch on a CRLF file and a CRLF patch on an LF file: the added lines take the
        # file's line ends, in both directions and ignoring blanks, as the command writes them.
        old = make_text(13, 200)
        new = edit_text(old, 14, 0.1)
        lf_patch = seam.diff(old, new, 2)
        crlf_patch = lf_patch.replace(b"\n", b"\r\n")
        crlf = lambda text: text.replace(b"\n", b"\r\n")
        mixed = old.replace(b"\n", b"\r\n", 5)
        cases = [(old, crlf_patch, False, new), (crlf(old), lf_patch, False, crlf(new)),
                 (new, crlf_patch, True, old), (crlf(new), lf_patch, True, crlf(old)),
                 (mixed, lf_patch, False, None), (mixed, crlf_patch, False, None)]
        for i, (target, patch_text, reverse, expected) in enumerate(cases):
            for ignore_blanks in (False, True):
                with self.subTest(case=i, ignore_blanks=ignore_blanks):
                    options = (["-R"] if reverse else []) + (["-l"] if ignore_blanks else [])
                    status, out, _ = self.run_cli("--patch", target, patch_text, *options)
                    result = seam.patch(target, patch_text, reverse=reverse,
                                        ignore_blanks=ignore_blanks)
                    self.assertEqual(result.patched, out)
                    if expected is not None:
                        self.assertEqual((status, out), (0, expected))

    def test_malformed_patch(self):
        for name, patch_text, error, _, _ in BAD_PATCHES:
            with self.subTest(patch=name):
                status, out, _ = self.run_cli("--patch", b"a\nb\nc\n", patch_text)
                self.assertEqual(status, 6)
                self.assertEqual(out, b"")
                with self.assertRaises(error):
                    seam.patch(b"a\nb\nc\n", patch_text)

    def test_encoders(self):
        for name, source, target in BINARY_PAIRS:
            for block_size in (16, 4, 64):
                with self.subTest(pair=name, block_size=block_size):
                    status, out, _ = self.run_cli("--bdiff", source, target, "-B", str(block_size))
                    self.assertEqual(status, 0)
                    self.assertEqual(seam.bdiff(source, target, block_size), out)
            with self.subTest(pair=name, encoder="rabdiff"):
                status, out, _ = self.run_cli("--rabdiff", source, target)
                self.assertEqual(status, 0)
                self.assertEqual(seam.rabdiff(source, target), out)

    def test_bpatch(self):
        for name, source, target in BINARY_PAIRS:
            with self.subTest(pair=name):
                delta = self.run_cli("--rabdiff", source, target)[1]
                status, out, _ = self.run_cli("--bpatch", source, delta)
                self.assertEqual(status, 0)
                self.assertEqual(out, target)
                self.assertEqual(seam.bpatch(source, delta), out)

    def test_refused_deltas(self):
        for name, delta, error in BAD_DELTAS:
            with self.subTest(delta=name):
                status, _, _ = self.run_cli("--bpatch", b"abc", delta)
                self.assertEqual(status, 5)
                with self.assertRaises(error):
                    seam.bpatch(b"abc", delta)


class RoundTrips(unittest.TestCase):
    def test_diff_then_patch(self):
        for name, old, new in TEXT_PAIRS:
            for context in (0, 1, 3):
                with self.subTest(pair=name, context=context):
                    patch_text = seam.diff(old, new, context)
                    forward = seam.patch(old, patch_text)
                    self.assertEqual(forward.patched, new)
                    self.assertEqual((forward.rejects, forward.rejected,
                                      forward.already_applied, forward.inexact), (b"", 0, 0, 0))
                    self.assertEqual(forward.applied, patch_text.count(b"\n@@ ") +
                                     patch_text.startswith(b"@@ "))
                    self.assertEqual(seam.patch(new, patch_text, reverse=True).patched, old)

    def test_ignore_blanks(self):
        old = b"a\nb\nc\nd\n"
        patch_text = seam.diff(old, b"a\nb\nC\nd\n", 1)
        reindented = b"a\n  b \nc\n\td\n"
        self.assertEqual(seam.patch(reindented, patch_text).rejected, 1)
        result = seam.patch(reindented, patch_text, ignore_blanks=True)
        self.assertEqual(result.patched, b"a\n  b \nC\n\td\n")
        self.assertEqual((result.applied, result.rejected), (1, 0))

    def test_delta_then_bpatch(self):
        for name, source, target in BINARY_PAIRS:
            with self.subTest(pair=name):
                self.assertEqual(seam.bpatch(source, seam.bdiff(source, target)), target)
                self.assertEqual(seam.bpatch(source, seam.bdiff(source, target, 100)), target)
                self.assertEqual(seam.bpatch(source, seam.rabdiff(source, target)), target)

    def test_checked_delta_then_bpatch(self):
        for name, source, target in BINARY_PAIRS:
            with self.subTest(pair=name):
                for delta in (seam.bdiff(source, target, checked=True),
                              seam.rabdiff(source, target, checked=True)):
                    self.assertEqual(delta[:4], b"SEAM")
                    self.assertEqual(seam.bpatch(source, delta, checked_only=True), target)
        with self.assertRaises(seam.DeltaError):
            seam.bpatch(b"abc", seam.bdiff(b"abc", b"abcabc"), checked_only=True)

    def test_compressed_delta_then_bpatch(self):
        for name, source, target in BINARY_PAIRS:
            with self.subTest(pair=name):
                for level in (0, 1, 9):
                    for delta in (seam.bdiff(source, target, compress=True, level=level),
                                  seam.rabdiff(source, target, checked=True, compress=True,
                                               level=level, threads=3)):
                        self.assertEqual(delta[:4], b"SEAZ")
                        self.assertEqual(seam.bpatch(source, delta, checked_only=True), target)
        source, target = BINARY_BASE, edit_binary(BINARY_BASE, 12)
        delta = seam.rabdiff(source, target, compress=True)
        for at in range(0, len(delta), max(1, len(delta) // 100)):
            damaged = bytearray(delta)
            damaged[at] ^= 0x41
            with self.subTest(flipped=at), self.assertRaises(seam.DeltaError):
                seam.bpatch(source, bytes(damaged))
        for kwargs in ({"compress": True, "level": 10}, {"compress": True, "level": -1},
                       {"level": 3}):
            with self.subTest(**kwargs), self.assertRaises(ValueError):
                seam.rabdiff(b"abc", b"abcd", **kwargs)

    def test_damaged_checked_delta_is_refused(self):
        source, target = BINARY_BASE, edit_binary(BINARY_BASE, 11)
        delta = seam.rabdiff(source, target, checked=True)
        for at in range(0, len(delta), max(1, len(delta) // 300)):
            damaged = bytearray(delta)
            damaged[at] ^= 0x41
            with self.subTest(flipped=at), self.assertRaises(seam.DeltaError):
                seam.bpatch(source, bytes(damaged))
        for cut in (0, 8, 56, len(delta) // 2, len(delta) - 1):
            with self.subTest(cut=cut), self.assertRaises(seam.DeltaError):
                seam.bpatch(source, delta[:cut])
        with self.assertRaises(seam.SourceMismatchError):
            seam.bpatch(source[1:], delta)


class InputTypes(unittest.TestCase):
    """Every bytes-like object is read as its bytes."""

    @staticmethod
    def forms(data):
        """(name, object) for each kind of input holding data; the mmaps stay open until
        collected."""
        forms = [("bytes", data), ("bytearray", bytearray(data)), ("memoryview", memoryview(data)),
                 ("memoryview-slice", memoryview(b"<" + data + b">")[1:-1]),
                 ("array", array.array("B", data))]
        with tempfile.TemporaryFile() as f:
            f.write(data or b"\0")  # an empty file cannot be mapped
            f.flush()
            mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        forms.append(("mmap", memoryview(mapped)[:len(data)] if not data else mapped))
        return forms

    def test_each_function_reads_each_form(self):
        old, new = next(pair[1:] for pair in TEXT_PAIRS if pair[0] == "one-percent")
        patch_text = seam.diff(old, new)
        delta = seam.rabdiff(old, new)
        calls = [
            ("diff", seam.diff, old, new, patch_text),
            ("patch", lambda a, b: seam.patch(a, b).patched, old, patch_text, new),
            ("bdiff", seam.bdiff, old, new, seam.bdiff(old, new)),
            ("rabdiff", seam.rabdiff, old, new, delta),
            ("bpatch", seam.bpatch, old, delta, new),
        ]
        for call_name, call, first, second, expected in calls:
            for first_form, first_object in self.forms(first):
                for second_form, second_object in self.forms(second):
                    with self.subTest(call=call_name, first=first_form, second=second_form):
                        self.assertEqual(call(first_object, second_object), expected)

    def test_empty_forms(self):
        for name, empty in self.forms(b""):
            with self.subTest(form=name):
                self.assertEqual(seam.diff(empty, b"x\n"), b"@@ -0,0 +1,1 @@\n+x\n")
                self.assertEqual(seam.bpatch(empty, seam.bdiff(empty, b"xyz")), b"xyz")


class Threads(unittest.TestCase):
    """Calls in several threads at once give what each gives alone."""

    def test_threads_get_their_own_results(self):
        # Pairs small enough that each call keeps the GIL, and larger ones, on threads in turn.
        jobs = []
        for seed in range(8):
            old = make_text(100 + seed, 4000 if seed % 2 else 100)
            new = edit_text(old, 200 + seed, 0.05)
            jobs.append((old, new))
        jobs.append((REPEATED_SOURCE, REPEATED_TARGET))
        alone = [(seam.diff(old, new), seam.rabdiff(old, new), seam.bdiff(old, new))
                 for old, new in jobs]
        results = [[] for _ in jobs]
        barrier = threading.Barrier(len(jobs))

        def work(index):
            old, new = jobs[index]
            barrier.wait()
            for _ in range(5):
                patch_text = seam.diff(old, new)
                delta = seam.rabdiff(old, new)
                block_delta = seam.bdiff(old, new)
                results[index].append((patch_text, delta, block_delta,
                                       seam.patch(old, patch_text).patched,
                                       seam.bpatch(old, delta)))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for index, (old, new) in enumerate(jobs):
            self.assertEqual(len(results[index]), 5)
            for patch_text, delta, block_delta, patched, target in results[index]:
                self.assertEqual((patch_text, delta, block_delta), alone[index])
                self.assertEqual((patched, target), (new, new))


class ChangingInputs(unittest.TestCase):
    """A writable input that another thread rewrites while the call runs: the call gives what it
    gives on one state of the input, and (under the sanitizers) reads and writes inside its
    buffers only. Each input here is below the size up to which writable inputs are copied."""

    ROUNDS = 3

    @staticmethod
    def other_state(data):
        """data of the same length with a bit changed in every 97th byte."""
        out = bytearray(data)
        for at in range(0, len(out), 97):
            out[at] ^= 0x20
        return bytes(out)

    @staticmethod
    def outcome(call, inputs):
        try:
            return ("result", call(*inputs))
        except seam.Error as error:
            return ("error", type(error), str(error))

    @staticmethod
    def writable_forms(data):
        mapped = mmap.mmap(-1, len(data))
        mapped[:] = data
        return [("bytearray", bytearray(data)), ("memoryview", memoryview(bytearray(data))),
                ("mmap", mapped)]

    def check_changing(self, call, inputs, position):
        states = (inputs[position], self.other_state(inputs[position]))
        expected = []
        for state in states:
            changed = list(inputs)
            changed[position] = state
            expected.append(self.outcome(call, changed))
        self.assertNotEqual(expected[0], expected[1])
        for form, buffer in self.writable_forms(states[0]):
            stop = threading.Event()

            def rewrite(target=buffer):
                while not stop.is_set():
                    for state in states:
                        target[:] = state

            writer = threading.Thread(target=rewrite)
            writer.start()
            try:
                for _ in range(self.ROUNDS):
                    changing = list(inputs)
                    changing[position] = buffer
                    with self.subTest(form=form):
                        self.assertIn(self.outcome(call, changing), expected)
            finally:
                stop.set()
                writer.join()

    def test_every_function_on_either_input(self):
        old = make_text(70, 60000)
        new = edit_text(old, 71, 0.02)
        source = make_large_binary(72, 1 << 20)
        target = edit_binary(source, 73)
        calls = [
            ("diff", seam.diff, (old, new)),
            ("patch", seam.patch, (old, seam.diff(old, new))),
            ("bdiff", seam.bdiff, (source, target)),
            ("rabdiff", seam.rabdiff, (source, target)),
            ("bpatch", seam.bpatch, (source, seam.rabdiff(source, target))),
        ]
        for name, call, inputs in calls:
            for position in (0, 1):
                with self.subTest(call=name, changing=position):
                    self.check_changing(call, inputs, position)


class ThreadCounts(unittest.TestCase):
    """threads=N gives the result of threads=1, byte for byte, at every count; large inputs
    take the threads, small ones stay on the caller's."""

    COUNTS = (1, 2, 3, 8, 0)

    def setUp(self):
        self.source = make_large_binary(60, 6 << 20)
        self.target = edit_binary(self.source, 61)

    def test_every_function_at_every_count(self):
        old, new = TEXT_PAIRS[0][1], TEXT_PAIRS[0][2]
        patch_text = seam.diff(old, new)
        delta = seam.bdiff(self.source, self.target)
        calls = [
            ("diff", lambda n: seam.diff(old, new, threads=n)),
            ("patch", lambda n: seam.patch(old, patch_text, threads=n)),
            ("bdiff", lambda n: seam.bdiff(self.source, self.target, threads=n)),
            ("bdiff-64", lambda n: seam.bdiff(self.source, self.target, 64, threads=n)),
            ("rabdiff", lambda n: seam.rabdiff(self.source, self.target, threads=n)),
            ("bpatch", lambda n: seam.bpatch(self.source, delta, threads=n)),
        ]
        for name, call in calls:
            alone = call(1)
            for count in self.COUNTS:
                with self.subTest(call=name, threads=count):
                    self.assertEqual(call(count), alone)
        self.assertEqual(seam.bpatch(self.source, delta), self.target)

    def test_negative_counts_are_refused(self):
        with self.assertRaises(ValueError):
            seam.bdiff(b"a", b"b", threads=-1)
        with self.assertRaises(ValueError):
            seam.diff(b"a", b"b", threads=-2)

    def test_refusals_on_any_thread_raise_memory_error(self):
        expected = seam.bdiff(self.source, self.target)
        try:
            # Each of the first allocations in turn, then every 50th.
            for granted in list(range(40)) + list(range(40, 5000, 50)):
                _seam._refuse_allocation(granted)
                try:
                    result = seam.bdiff(self.source, self.target, threads=8)
                except MemoryError:
                    self.assertEqual(_seam._blocks_in_use(), 0, granted)
                    continue
                finally:
                    _seam._refuse_allocation(-1)
                self.assertEqual(result, expected)
                return
            self.fail("still fails after 5000 allocations")
        finally:
            _seam._refuse_allocation(-1)


class BadArguments(unittest.TestCase):
    CALLS = [
        ("diff", seam.diff),
        ("patch", seam.patch),
        ("bdiff", seam.bdiff),
        ("rabdiff", seam.rabdiff),
        ("bpatch", seam.bpatch),
    ]

    def test_not_bytes_like(self):
        for name, call in self.CALLS:
            for bad in ("text", 12, None, [1, 2]):
                with self.subTest(call=name, argument=repr(bad)):
                    with self.assertRaises(TypeError):
                        call(bad, b"")
                    with self.assertRaises(TypeError):
                        call(b"", bad)

    def test_not_contiguous(self):
        # As hashlib does: the buffer protocol's own error for a buffer that is not one range.
        strided = memoryview(b"abcdef")[::2]
        for name, call in self.CALLS:
            with self.subTest(call=name):
                with self.assertRaises(BufferError):
                    call(strided, b"")
                with self.assertRaises(BufferError):
                    call(b"", strided)

    def test_options(self):
        cases = [
            (TypeError, lambda: seam.diff(b"", b"", 1.5)),
            (TypeError, lambda: seam.diff(b"", b"", "3")),
            (OverflowError, lambda: seam.diff(b"", b"", 2**31)),
            (TypeError, lambda: seam.diff(b"", b"", lines=3)),
            (TypeError, lambda: seam.bdiff(b"", b"", None)),
            (OverflowError, lambda: seam.bdiff(b"", b"", -2**31 - 1)),
            (TypeError, lambda: seam.patch(b"", b"", True)),  # keyword only
            (TypeError, lambda: seam.rabdiff(b"")),
            (TypeError, lambda: seam.bpatch(b"", b"", b"")),
        ]
        for index, (error, call) in enumerate(cases):
            with self.subTest(case=index):
                with self.assertRaises(error):
                    call()

    def test_inputs_over_two_gigabytes(self):
        # An anonymous mapping takes no memory until it is touched: the text calls refuse its
        # size first; the binary calls read its zero pages in place.
        try:
            huge = mmap.mmap(-1, 2**31)
        except (OSError, OverflowError, MemoryError) as error:
            self.skipTest("cannot map 2 GiB: %s" % error)
        with huge:
            small = seam.rabdiff(b"", b"")
            delta = seam.rabdiff(huge, b"abc" * 1000)
            self.assertEqual(delta[:4], b"SEAZ")
            self.assertEqual(seam.bpatch(huge, delta), b"abc" * 1000)
            checked = seam.bdiff(huge, b"xyz", checked=True)
            self.assertEqual(checked[:4], b"SEAM")
            self.assertEqual(seam.bpatch(huge, checked), b"xyz")
            with self.assertRaisesRegex(seam.SourceMismatchError, "plain form"):
                seam.bpatch(huge, small)
            for name, call in self.CALLS[:2]:
                for first, second in ((huge, b""), (b"", huge), (huge, huge)):
                    with self.subTest(call=name, huge_first=first is huge,
                                      huge_second=second is huge):
                        with self.assertRaisesRegex(OverflowError, "2147483647"):
                            call(first, second)
            # the mapping could be released: no buffer was kept
        self.assertEqual(seam.rabdiff(b"", b""), small)

    def test_exception_hierarchy(self):
        self.assertTrue(issubclass(seam.Error, ValueError))
        for error in (seam.MalformedPatchError, seam.DeltaError):
            self.assertTrue(issubclass(error, seam.Error))
        for error in (seam.SourceMismatchError, seam.MalformedDeltaError):
            self.assertTrue(issubclass(error, seam.DeltaError))
        for error in (seam.NoHunkError, seam.SeveralFilesError):
            self.assertTrue(issubclass(error, seam.MalformedPatchError))


class MemoryFailures(unittest.TestCase):
    """Refusing each allocation in turn raises MemoryError and leaves nothing allocated; once
    every allocation is granted the call gives its usual result."""

    def tearDown(self):
        _seam._refuse_allocation(-1)

    def check_each_allocation(self, name, call, expected):
        for granted in range(10000):
            _seam._refuse_allocation(granted)
            try:
                result = call()
            except MemoryError:
                self.assertEqual(_seam._blocks_in_use(), 0,
                                 "%s leaks when allocation %d fails" % (name, granted))
                continue
            finally:
                _seam._refuse_allocation(-1)
            self.assertEqual(result, expected, name)
            self.assertGreater(granted, 0, "%s allocated nothing" % name)
            self.assertEqual(_seam._blocks_in_use(), 0)
            return
        self.fail("%s still fails after 10000 allocations" % name)

    def test_every_function(self):
        old = make_text(20, 300)
        new = edit_text(old, 21, 0.1)
        patch_text = seam.diff(old, new)
        delta = seam.rabdiff(old, new)
        large_target = make_binary(22, 300000)
        large_delta = seam.rabdiff(b"", large_target)
        calls = [
            ("diff", lambda: seam.diff(old, new), patch_text),
            ("patch", lambda: seam.patch(b"top\n" + old, patch_text)[:2],
             (b"top\n" + new, b"")),
            ("patch-rejects", lambda: seam.patch(new, patch_text).patched,
             seam.patch(new, patch_text).patched),
            ("bdiff", lambda: seam.bdiff(old, new), seam.bdiff(old, new)),
            ("rabdiff", lambda: seam.rabdiff(old, new), delta),
            ("bpatch", lambda: seam.bpatch(old, delta), new),
            ("writable-inputs", lambda: seam.diff(bytearray(old), memoryview(bytearray(new))),
             patch_text),
            # a result that outgrows the sink's own block and moves into a bytes object
            ("bpatch-large", lambda: seam.bpatch(b"", large_delta), large_target),
            # the same from inputs small enough that the call begins with the GIL held
            ("bpatch-small-inputs", lambda: seam.bpatch(REPEATED_SOURCE, REPEATED_DELTA),
             REPEATED_TARGET),
        ]
        for name, call, expected in calls:
            with self.subTest(call=name):
                self.check_each_allocation(name, call, expected)

    def test_refused_delta_is_not_a_memory_failure(self):
        _seam._refuse_allocation(0)
        with self.assertRaises(MemoryError):
            seam.bpatch(b"abc", ABC_HEADER + b"\x01\x03xyz")  # the result cannot grow
        _seam._refuse_allocation(-1)
        with self.assertRaises(seam.MalformedDeltaError):
            seam.bpatch(b"abc", ABC_HEADER + b"\x04")


class WorkedExamples(unittest.TestCase):
    def test_diff(self):
        self.assertEqual(seam.diff(b"a\nb\nc\n", b"a\nB\nc\n", context=1),
                         b"@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n")
        self.assertEqual(seam.diff(b"a\nb", b"a\nc", context=0),
                         b"@@ -2,1 +2,1 @@\n-b\n\\ No newline at end of file\n"
                         b"+c\n\\ No newline at end of file\n")
        self.assertEqual(seam.diff(b"same\n", b"same\n"), b"")

    def test_patch_counts(self):
        old = b"".join(b"%d\n" % i for i in range(1, 31))
        new = old.replace(b"\n5\n", b"\nfive\n").replace(b"\n25\n", b"\ntwenty-five\n")
        patch_text = seam.diff(old, new, 1)
        self.assertEqual(patch_text.count(b"@@ -"), 2)
        cases = [
            # original, patched, rejects?, (applied, inexact, rejected, already_applied)
            ("clean", old, new, False, (2, 0, 0, 0)),
            ("moved", b"top\n" + old, b"top\n" + new, False, (0, 2, 0, 0)),
            ("again", new, new, True, (0, 0, 0, 2)),
            ("half", old.replace(b"\n25\n", b"\ntwenty-five\n"), new, True, (1, 0, 0, 1)),
            ("gone", old.replace(b"\n24\n25\n26\n", b"\n"), new.replace(b"\n24\ntwenty-five\n26\n",
                                                                         b"\n"), True, (1, 0, 1, 0)),
        ]
        for name, original, patched, rejects, counts in cases:
            with self.subTest(case=name):
                result = seam.patch(original, patch_text)
                self.assertIsInstance(result, seam.PatchResult)
                self.assertEqual(result.patched, patched)
                self.assertEqual(bool(result.rejects), rejects)
                self.assertEqual((result.applied, result.inexact, result.rejected,
                                  result.already_applied), counts)
                self.assertEqual(tuple(result), (result.patched, result.rejects) + counts)

    def test_reject_text(self):
        result = seam.patch(b"x\ny\n", b"@@ -1,2 +1,2 @@\n a\n-b\n+B\n")
        self.assertEqual(result.patched, b"x\ny\n")
        self.assertEqual(result.rejects, b"@@ -1,2 +1,2 @@\n a\n-b\n+B\n")
        self.assertEqual(result[2:], (0, 0, 1, 0))

    def test_delta(self):
        # The 16-byte delta that turns "abc" into "abcabc": the header, then one literal.
        delta = bytes.fromhex("26014a02030000000106616263616263")
        self.assertEqual(seam.bpatch(b"abc", delta), b"abcabc")
        self.assertEqual(seam.bpatch(b"abc", ABC_HEADER), b"")
        # an empty literal adds nothing, before the first byte as after it
        self.assertEqual(seam.bpatch(b"abc", ABC_HEADER + b"\x01\x00"), b"")
        self.assertEqual(seam.bpatch(b"abc", ABC_HEADER + bytes.fromhex(
            "01000200000000030000000100")), b"abc")

    def test_readme_example(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            section = f.read().split("## From Python", 1)[1]
        example = section.split("```python\n", 1)[1].split("```", 1)[0]
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(example, "README.md", "exec"), {})  # pylint: disable=exec-used
        self.assertEqual(out.getvalue(), "1 0 0 0\n")

    def test_version(self):
        self.assertRegex(seam.__version__, r"^\d+\.\d+\.\d+")
        if "SEAM_VERSION" in os.environ:
            self.assertEqual(seam.__version__, os.environ["SEAM_VERSION"])

    def test_failure_reasons(self):
        for name, patch_text, error, text, line in BAD_PATCHES:
            with self.subTest(patch=name):
                with self.assertRaises(error) as caught:
                    seam.patch(b"a\nb\nc\n", patch_text)
                self.assertIsInstance(caught.exception, seam.MalformedPatchError)
                self.assertEqual(str(caught.exception), text)
                self.assertEqual(caught.exception.line, line)
        self.assertEqual(seam.patch(b"a\n", b"").patched, b"a\n")  # an empty patch applies
        with self.assertRaises(seam.SourceMismatchError) as caught:
            seam.bpatch(b"abcdefghijkl", seam.bdiff(b"abcdefghijklmn", b"x"))
        self.assertEqual(str(caught.exception),
                         "the delta was made for another source (of 14 bytes, checksum 299005a9), "
                         "not for this one (of 12 bytes, checksum 1eac04ce)")
        with self.assertRaises(seam.MalformedDeltaError) as caught:
            seam.bpatch(b"abc", ABC_HEADER[:5])
        self.assertEqual(str(caught.exception),
                         "at byte 5: the delta is shorter than its 8-byte header")
        _seam._refuse_allocation(0)
        try:
            with self.assertRaises(MemoryError) as caught:
                seam.diff(b"a\n", b"b\n")
        finally:
            _seam._refuse_allocation(-1)
        self.assertEqual(str(caught.exception), "memory ran out")

    def test_signatures(self):
        signatures = {
            "diff": "(a, b, context=3, *, minimal=False, readable=False, show_function=False, "
                    "threads=1)",
            "patch": "(original, patch, *, reverse=False, ignore_blanks=False, threads=1)",
            "bdiff": "(source, target, block_size=16, *, checked=False, compress=False, level=0, "
                     "threads=1)",
            "rabdiff": "(source, target, *, checked=False, compress=False, level=0, threads=1)",
            "bpatch": "(source, delta, *, checked_only=False, threads=1)",
            "diff_tree": "(a, b, context=3, *, threads=1)",
            "patch_tree": "(dir, patch, strip=1, *, reverse=False, threads=1)",
        }
        for name, signature in signatures.items():
            with self.subTest(name=name):
                self.assertEqual(str(inspect.signature(getattr(seam, name))), signature)

    def test_docstrings(self):
        for name in ("diff", "patch", "bdiff", "rabdiff", "bpatch", "PatchResult", "Error",
                     "MalformedPatchError", "NoHunkError", "SeveralFilesError", "DeltaError",
                     "SourceMismatchError", "MalformedDeltaError", "diff_tree", "patch_tree",
                     "TreePatchError"):
            with self.subTest(name=name):
                self.assertTrue(getattr(seam, name).__doc__)
        self.assertTrue(re.match(r"The unified diff of a against b", seam.diff.__doc__))


def tree_snapshot(root):
    """Every entry below root with its kind, permission bits and content or target."""
    entries = []
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                entries.append((relative, "link", os.readlink(path)))
            elif os.path.isdir(path):
                entries.append((relative, "folder", info.st_mode & 0o7777))
            else:
                with open(path, "rb") as f:
                    entries.append((relative, "file", info.st_mode & 0o7777, f.read()))
    return sorted(entries)


class Trees(CliTestCase):
    """diff_tree() writes the command's tree patch; patch_tree() applies one all or nothing."""

    def make_trees(self, root):
        old, new = os.path.join(root, "old"), os.path.join(root, "new")
        for folder in (old, new, os.path.join(old, "sub"), os.path.join(new, "sub"),
                       os.path.join(new, "fresh")):
            os.makedirs(folder, exist_ok=True)
        files = {
            "old/t.txt": b"one\ntwo\nthree\n", "new/t.txt": b"one\n2\nthree\n",
            "old/sub/bin": make_binary(1, 3000), "new/sub/bin": make_binary(1, 2000) + b"\0x",
            "old/gone": b"bye\n", "new/fresh/new file": b"hi\n", "new/empty": b"",
            "old/sub/\xff name": b"x\n", "new/sub/\xff name": b"y\n",
        }
        for name, data in files.items():
            with open(os.path.join(os.fsencode(root), os.fsencode(name)), "wb") as f:
                f.write(data)
        os.symlink("t.txt", os.path.join(new, "link"))
        os.chmod(os.path.join(new, "fresh", "new file"), 0o755)
        return old, new

    def test_round_trip_as_the_command(self):
        with tempfile.TemporaryDirectory() as root:
            old, new = self.make_trees(root)
            patch = seam.diff_tree(old, new)
            run = subprocess.run([CLI, "--diff", "-r", old, new], capture_output=True,
                                 check=False, env=CLI_ENVIRONMENT)
            self.assertEqual((run.returncode, patch), (0, run.stdout))
            self.assertEqual(seam.diff_tree(os.fsencode(old), new, threads=2), patch)
            copy = os.path.join(root, "copy")
            shutil.copytree(old, copy, symlinks=True)
            self.assertIsNone(seam.patch_tree(copy, bytearray(patch)))
            self.assertEqual(tree_snapshot(copy), tree_snapshot(new))
            self.assertEqual(seam.diff_tree(old, old), b"")

    def test_failures_change_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            old, new = self.make_trees(root)
            patch = seam.diff_tree(old, new)
            with open(os.path.join(old, "t.txt"), "wb") as f:
                f.write(b"changed by hand\n")
            before = tree_snapshot(old)
            with self.assertRaises(seam.TreePatchError) as caught:
                seam.patch_tree(old, patch)
            self.assertTrue(caught.exception.rejected)
            self.assertIn(b"+2", caught.exception.rejects)
            self.assertIn("t.txt: 1 hunk rejected", str(caught.exception))
            self.assertEqual(tree_snapshot(old), before)
            hostile = b"--- /dev/null\n+++ b/../escape\n@@ -0,0 +1 @@\n+x\n"
            with self.assertRaises(seam.TreePatchError) as caught:
                seam.patch_tree(old, hostile)
            self.assertFalse(caught.exception.rejected)
            self.assertIn("leaves the folder", str(caught.exception))
            self.assertEqual(tree_snapshot(old), before)
            with self.assertRaises(seam.TreePatchError):
                seam.diff_tree(old, os.path.join(root, "missing"))
            with self.assertRaises(ValueError):
                seam.patch_tree(old, patch, strip=-1)


if __name__ == "__main__":
    unittest.main()
