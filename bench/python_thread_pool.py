#!/usr/bin/env python3
"""bench/python_thread_pool.py - many small seam.diff calls on a thread pool, against a loop.

A program that diffs file after file hands the pairs to a concurrent.futures.ThreadPoolExecutor,
one call each. Each call is short (tens of microseconds), so whatever the calls share - the GIL
taken back during a call, a lock of the allocation hooks - decides whether the pool helps.

The pairs are real files in two releases: the same module of the standard library in two
Python trees on the machine (the interpreters of pyenv and the system's /usr/lib/python3.*),
each tree paired with the next by version, every file that the two releases hold and that
differs. When the machine has fewer such pairs than --pairs, the rest are real files of those
trees and of /usr/include with a few lines removed, changed and added (see edited()).

Printed in markdown on standard output (progress on standard error): the median wall time of
--runs rounds of the plain loop and of each pool, the calls taking turns within each round, and
each pool's speed-up over the loop. Each pool is made once, before its rounds, as a program
keeps its pool. Three calls on the newer file of each pair, in the same loop and pools, are
yardsticks: hashlib.sha256, a call that releases the GIL and is about as long as seam.diff;
zlib.compress, one that releases it and is ten times longer; len(), what the pool itself costs
(a call that does nothing and keeps the GIL). --shares gives each worker one task, its share of
the pairs, so that the pool's own cost per task drops out; --below keeps the pairs of fewer
bytes than that. The goal: on a machine with 8 or more free CPUs, 8 workers are at least 4
times faster than the loop; the script exits 1 when they are not while the machine has 8 CPUs
free for them (its CPUs less its load average).

    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSEAM_TESTS=OFF -DSEAM_PYTHON=ON
    cmake --build build -j && python3 bench/python_thread_pool.py [--shares] [--below 4096]
"""

import argparse
import concurrent.futures
import glob
import hashlib
import os
import random
import re
import statistics
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GOAL_WORKERS, GOAL_SPEEDUP = 8, 4.0


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pairs", type=int, default=2000, help="pairs (default 2000)")
    parser.add_argument("--workers", default="2,4,8", help="pool sizes (default 2,4,8)")
    parser.add_argument("--runs", type=int, default=9, help="rounds (default 9)")
    parser.add_argument("--below", type=int, default=0,
                        help="only pairs of fewer bytes than this, both sides together")
    parser.add_argument("--shares", action="store_true",
                        help="one task per worker, each a share of the pairs, instead of one per pair")
    parser.add_argument("--module", default=os.path.join(ROOT, "build", "python"),
                        help="folder that holds the package seam (default build/python)")
    return parser.parse_args()


def python_trees():
    """The standard library folders of the interpreters on the machine, oldest first."""
    roots = glob.glob(os.path.expanduser("~/.pyenv/versions/*/lib/python3.*"))
    roots += glob.glob("/usr/lib/python3.*")
    trees = []
    for root in roots:
        if not os.path.isfile(os.path.join(root, "os.py")):
            continue
        # the version of the release, from pyenv's folder name or from the tree's own headers
        named = re.search(r"versions/(\d+)\.(\d+)\.(\d+)", root)
        if named is None:  # the system's: taken as the oldest release of its minor version
            named = re.search(r"python(\d+)\.(\d+)()$", root)
        trees.append((tuple(int(part or 0) for part in named.groups()), root))
    return [root for _, root in sorted(set(trees))]


def modules(root):
    found = {}
    for folder, subfolders, names in os.walk(root):
        subfolders[:] = sorted(name for name in subfolders
                               if name not in ("site-packages", "dist-packages", "__pycache__"))
        for name in names:
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                found[os.path.relpath(path, root)] = path
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


def release_pairs():
    trees = python_trees()
    pairs = []
    for older, newer in zip(trees, trees[1:]):
        old_modules, new_modules = modules(older), modules(newer)
        for name in sorted(set(old_modules) & set(new_modules)):
            old, new = read(old_modules[name]), read(new_modules[name])
            if old != new:
                pairs.append((old, new))
    return pairs


def edited(text, rng):
    """text with a few places edited as a commit does: lines removed, changed, added."""
    lines = text.splitlines(keepends=True)
    for _ in range(rng.randrange(1, 6)):
        at = rng.randrange(len(lines) + 1)
        removed = rng.randrange(0, 4)
        added = [b"    changed line %d\n" % rng.randrange(10 ** 6) for _ in range(rng.randrange(4))]
        lines[at:at + removed] = added
    return b"".join(lines)


def edited_pairs(count, rng):
    paths = sorted(glob.glob("/usr/include/**/*.h", recursive=True))
    for tree in python_trees():
        paths += sorted(modules(tree).values())
    paths = [path for path in paths if 0 < os.path.getsize(path) < (1 << 20)]
    rng.shuffle(paths)
    return [(old, edited(old, rng)) for old in map(read, paths[:count]) if old]


def make_pairs(count, below):
    rng = random.Random(33)
    pairs = [pair for pair in release_pairs() if not below or len(pair[0]) + len(pair[1]) < below]
    rng.shuffle(pairs)
    pairs = pairs[:count]
    kind = "%d changed between releases" % len(pairs)
    if len(pairs) < count:
        edits = [pair for pair in edited_pairs(count - len(pairs), rng)
                 if not below or len(pair[0]) + len(pair[1]) < below]
        kind += ", %d edited real files" % len(edits)
        pairs += edits
    return pairs, kind


def progress(text):
    print(text, file=sys.stderr, flush=True)


def run_pool(pool, workers, call, pairs, shares):
    if shares:
        tasks = [pairs[first::workers] for first in range(workers)]
        for _ in pool.map(lambda share: [call(pair) for pair in share], tasks):
            pass
    else:
        for _ in pool.map(call, pairs):
            pass


def median_times(call, pairs, pools, args):
    """{0: the loop's median time, n: the pool of n workers'}, the loop and the pools taking
    turns within each round."""
    times = {n: [] for n in [0] + list(pools)}
    for _ in range(args.runs):
        start = time.perf_counter()
        for pair in pairs:
            call(pair)
        times[0].append(time.perf_counter() - start)
        for n, pool in pools.items():
            start = time.perf_counter()
            run_pool(pool, n, call, pairs, args.shares)
            times[n].append(time.perf_counter() - start)
    return {n: statistics.median(values) for n, values in times.items()}


def main():
    args = parse_arguments()
    if os.path.isdir(os.path.join(args.module, "seam")):
        sys.path.insert(0, args.module)
    import seam  # pylint: disable=import-outside-toplevel

    pairs, kind = make_pairs(args.pairs, args.below)
    total = sum(len(old) + len(new) for old, new in pairs)
    cpus, load = len(os.sched_getaffinity(0)), os.getloadavg()[0]
    progress("seam %s from %s" % (seam.__version__, os.path.dirname(seam.__file__)))
    print("%d pairs (%s), %.1f MB; %s; %d CPUs for this process, load average %.1f at the "
          "start" % (len(pairs), kind, total / 1e6,
                     "a task per worker" if args.shares else "a task per pair", cpus, load))
    print()
    workers = [int(n) for n in args.workers.split(",")]
    calls = (("seam.diff", lambda pair: seam.diff(pair[0], pair[1])),
             ("hashlib.sha256", lambda pair: hashlib.sha256(pair[1]).digest()),
             ("zlib.compress", lambda pair: zlib.compress(pair[1])),
             ("len", lambda pair: len(pair[1])))
    pools = {n: concurrent.futures.ThreadPoolExecutor(n) for n in workers}
    verdict = 0
    try:
        print("| call | loop | " + " | ".join("%d workers | speed-up" % n for n in workers) + " |")
        print("|---|---:|" + "---:|---:|" * len(workers))
        for name, call in calls:
            progress(name)
            times = median_times(call, pairs, pools, args)
            print("| `%s` | %.1f ms |" % (name, times[0] * 1000) + "".join(
                " %.1f ms | %.1f× |" % (times[n] * 1000, times[0] / times[n]) for n in workers))
            goal = times.get(GOAL_WORKERS)
            if name == "seam.diff" and goal and times[0] / goal < GOAL_SPEEDUP and \
                    cpus - load >= GOAL_WORKERS:
                verdict = 1
    finally:
        for pool in pools.values():
            pool.shutdown()
    return verdict


if __name__ == "__main__":
    sys.exit(main())
