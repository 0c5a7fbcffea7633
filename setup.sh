#!/usr/bin/env bash
# setup.sh - the whole set-up on a fresh Debian or Ubuntu machine, from the top of a clone:
#   bash setup.sh           installs what the build lacks, builds the release binary in build/
#                           and runs a first diff
#   bash setup.sh --tests   the same with the test suite: installs what the tests lack too, then
#                           builds in build/ and runs every test
# What is missing is installed with apt-get, as root or through sudo; nothing that is present is
# installed again, so a second run only builds. SEAM_JOBS sets the build and test jobs (default:
# every CPU).
set -euo pipefail
cd "$(dirname "$0")"

tests=OFF
case "${1:-}" in
    "") ;;
    --tests) tests=ON ;;
    *) echo "use: bash setup.sh [--tests]" >&2; exit 1 ;;
esac
jobs=${SEAM_JOBS:-$(nproc)}

# What the build needs: CMake with a build tool, a C++20 compiler, xxHash's header (compiled into
# libseam for the checked deltas) and zstd's static library (linked into it for the compressed
# ones); the tests add GoogleTest, and GNU diff, patch and the zstd tool, which the
# interoperability tests and README's recipes run (they are skipped without them).
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v make >/dev/null || command -v ninja >/dev/null || missing+=(make)
command -v c++ >/dev/null || command -v g++ >/dev/null || missing+=(g++)
[ -f /usr/include/xxhash.h ] || missing+=(libxxhash-dev)
any_file() { local file; for file in "$@"; do [ -f "$file" ] && return 0; done; return 1; }
[ -f /usr/include/zstd.h ] && any_file /usr/lib/*/libzstd.a /usr/lib/libzstd.a || missing+=(libzstd-dev)
if [ "$tests" = ON ]; then
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    command -v diff >/dev/null || missing+=(diffutils)
    command -v patch >/dev/null || missing+=(patch)
    command -v zstd >/dev/null || missing+=(zstd)
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    if [ "$(id -u)" = 0 ]; then
        as_root=()
    elif command -v sudo >/dev/null; then
        as_root=(sudo)
    else
        echo "setup.sh: ${missing[*]} must be installed, as root: apt-get install ${missing[*]}" >&2
        exit 1
    fi
    command -v apt-get >/dev/null || {
        echo "setup.sh: no apt-get here; install the packages that give ${missing[*]}" >&2
        exit 1
    }
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSEAM_TESTS="$tests"
cmake --build build -j "$jobs"
if [ "$tests" = ON ]; then
    ctest --test-dir build --output-on-failure -j "$jobs"
else
    ./build/seam --diff examples/old.txt examples/new.txt
fi
