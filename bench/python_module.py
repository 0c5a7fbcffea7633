#!/usr/bin/env python3
"""bench/python_module.py - the seam Python module against what Python programs use today.

Two tables, in markdown on standard output (progress on standard error):
  1. seam.diff against difflib.unified_diff (through difflib.diff_bytes, on the lines of the
     same bytes) on the text-1pct pair at each scale, the two called in turn so that each ratio
     compares calls made at the same moment;
  2. seam.rabdiff and seam.bpatch against the seam command on the same files: the command's
     whole run (start, load, engine, output written to a file) beside the module's call on
     bytes already in memory, and the call on mmap objects of the two files, mapping included
     (the module reads a buffer in place, so the files are read as the engine goes).

Every figure is the median wall time of --runs runs (one run of each diff at 128M, where difflib
takes minutes); the speed-up is the median of the rounds' ratios, beside the least and greatest. The module comes from --module (a folder holding the package seam, as
the in-tree build makes it) or from where Python finds it; the command is --seam.

    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSEAM_TESTS=OFF -DSEAM_PYTHON=ON
    cmake --build build -j && bench/make_corpus --scale 1M,16M,128M
    python3 bench/python_module.py --scale 1M,16M,128M
"""

import argparse
import difflib
import mmap
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", default="1M,16M", help="corpus scales (1M,16M,128M)")
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (default 5)")
    parser.add_argument("--corpus", default=os.path.join(HERE, "corpus"),
                        help="corpus folder (default bench/corpus, see bench/make_corpus)")
    parser.add_argument("--module", default=os.path.join(ROOT, "build", "python"),
                        help="folder that holds the package seam (default build/python)")
    parser.add_argument("--seam", default=os.path.join(ROOT, "build", "seam"),
                        help="the seam command (default build/seam)")
    parser.add_argument("--binary-pairs", default="tar-mix,random-blocks",
                        help="pairs for the delta table")
    return parser.parse_args()


def median_time(function, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pair_paths(corpus, scale, pair):
    paths = [os.path.join(corpus, scale, pair + suffix) for suffix in (".a", ".b")]
    for path in paths:
        if not os.path.exists(path):
            sys.exit("%s is missing: run bench/make_corpus --scale %s" % (path, scale))
    return paths


def seconds(value):
    return "%.1f ms" % (value * 1000) if value < 1 else "%.2f s" % value


def progress(text):
    print(text, file=sys.stderr, flush=True)


def difflib_diff(old, new):
    lines = difflib.diff_bytes(difflib.unified_diff, old.splitlines(True),
                               new.splitlines(True), b"", b"", n=3)
    return b"".join(lines)


def paired_times(first, second, runs):
    """Calls first and second in turn, runs times: their median times, and the median, least and
    greatest of first's time over second's in the same round. A slow spell of the machine then
    weighs on both sides of a ratio alike."""
    first_times, second_times, ratios = [], [], []
    for _ in range(runs):
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        end = time.perf_counter()
        first_times.append(middle - start)
        second_times.append(end - middle)
        ratios.append((middle - start) / (end - middle))
    return (statistics.median(first_times), statistics.median(second_times),
            statistics.median(ratios), min(ratios), max(ratios))


def diff_table(seam, args, scales):
    print("| pair | size | `difflib.unified_diff` | `seam.diff` | speed-up | least–greatest |")
    print("|---|---:|---:|---:|---:|---:|")
    for scale in scales:
        old_path, new_path = pair_paths(args.corpus, scale, "text-1pct")
        old, new = read(old_path), read(new_path)
        progress("diff %s" % scale)
        seam.diff(old, new)
        difflib_time, seam_time, ratio, least, greatest = paired_times(
            lambda: difflib_diff(old, new), lambda: seam.diff(old, new),
            1 if scale == "128M" else args.runs)
        spread = "%.0f–%.0f×" % (least, greatest) if least != greatest else "—"
        print("| text-1pct | %s | %s | %s | %.0f× | %s |" % (
            scale, seconds(difflib_time), seconds(seam_time), ratio, spread))


def cli_time(args, command, first, second, runs):
    argv = [args.seam, command, first, second]
    with tempfile.TemporaryFile() as out:
        def run():
            out.seek(0)
            out.truncate()
            subprocess.run(argv, stdout=out, check=True)
        return median_time(run, runs)


def call_on_mappings(call, first_path, second_path):
    with open(first_path, "rb") as first, open(second_path, "rb") as second:
        with mmap.mmap(first.fileno(), 0, access=mmap.ACCESS_READ) as first_map, \
                mmap.mmap(second.fileno(), 0, access=mmap.ACCESS_READ) as second_map:
            return call(first_map, second_map)


def delta_table(seam, args, scales):
    print("| call | pair | size | `seam` command, whole run | module call | module call on "
          "`mmap`s of the files |")
    print("|---|---|---:|---:|---:|---:|")
    for scale in scales:
        for pair in args.binary_pairs.split(","):
            source_path, target_path = pair_paths(args.corpus, scale, pair)
            source, target = read(source_path), read(target_path)
            delta = seam.rabdiff(source, target)
            with tempfile.NamedTemporaryFile(prefix="seam-delta-", delete=False) as f:
                f.write(delta)
                delta_path = f.name
            try:
                for name, call, command, second_path, second in (
                        ("rabdiff", seam.rabdiff, "--rabdiff", target_path, target),
                        ("bpatch", seam.bpatch, "--bpatch", delta_path, delta)):
                    progress("%s %s %s" % (name, scale, pair))
                    second_data = second
                    module = median_time(lambda: call(source, second_data), args.runs)
                    with_reading = median_time(
                        lambda: call_on_mappings(call, source_path, second_path), args.runs)
                    command_time = cli_time(args, command, source_path, second_path, args.runs)
                    print("| `%s` | %s | %s | %s | %s | %s |" % (
                        name, pair, scale, seconds(command_time), seconds(module),
                        seconds(with_reading)))
            finally:
                os.remove(delta_path)


def main():
    args = parse_arguments()
    if os.path.isdir(os.path.join(args.module, "seam")):
        sys.path.insert(0, args.module)
    import seam  # pylint: disable=import-outside-toplevel
    progress("seam %s from %s" % (seam.__version__, os.path.dirname(seam.__file__)))
    scales = args.scale.split(",")
    diff_table(seam, args, scales)
    print()
    delta_table(seam, args, scales)


if __name__ == "__main__":
    main()
