// line_runs.cpp - line hashes, and polynomial hashes of runs of lines modulo 2^61 - 1.
#include "textpatch/line_runs.h"

#include <string.h>

#include "memory/grow_array.h"

namespace {

// Reduced up front because run_hash_multiply() takes only factors below the modulus.
constexpr uint64_t BASE = 0x0F3D5B79A2C4E681u % RUN_HASH_MODULUS;

}  // namespace

uint32_t compared_hash(const char *text, int32_t size, bool blanks) {
    trim_line(&text, &size, blanks);
    uint64_t const multiplier = 0x9E3779B97F4A7C15u;
    // Seeding with the trimmed size keeps a short tail distinct from the same tail followed by
    // zero bytes, which load as the same word below.
    uint64_t hash = uint64_t(uint32_t(size)) * multiplier;
    for (; size >= 8; text += 8, size -= 8) {
        uint64_t word;
        memcpy(&word, text, 8);
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 29;
    }
    if (size > 0) {
        // The 1 to 7 bytes left over are padded with zeros: 11 bytes make one full word and a tail
        // of 3.
        uint64_t word = 0;
        memcpy(&word, text, size_t(size));
        hash = (hash ^ word) * multiplier;
    }
    hash ^= hash >> 32;
    hash *= 0xD6E8FEB86659FD93u;
    return uint32_t(hash >> 32);
}

uint64_t run_hash_append(uint64_t hash, uint32_t line_hash) {
    // + 1: a line that hashes as 0 still moves the run's hash.
    return run_hash_reduce(run_hash_multiply(hash, BASE) + line_hash + 1);
}

// Square and multiply: for 5 lines, binary 101, it multiplies BASE^1 by BASE^4; 0 lines give 1.
uint64_t run_hash_power(int64_t lines) {
    uint64_t power = 1, square = BASE;
    for (uint64_t rest = uint64_t(lines); rest != 0; rest >>= 1) {
        if ((rest & 1) != 0) power = run_hash_multiply(power, square);
        square = run_hash_multiply(square, square);
    }
    return power;
}

int line_runs_reserve(line_runs *runs, int64_t count) {
    // The extra entry is prefix[0], the hash of the empty run.
    return grow_array(&runs->prefix, &runs->capacity, count + 1);
}

void line_runs_release(line_runs *runs) {
    engine_release(runs->prefix);
}
