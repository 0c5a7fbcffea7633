// line_runs.h - hashes of lines as the patcher compares them, and of runs of them. A long hunk
// that fits nowhere would cost a line by line comparison of most of its lines at every place the
// search visits; with the hash of the run of original lines at a place, and the hash of the
// hunk's lines, a place that cannot fit is left after one step, and only a place whose hashes
// agree is compared line by line.
#ifndef SEAM_TEXTPATCH_LINE_RUNS_H
#define SEAM_TEXTPATCH_LINE_RUNS_H

#include <stdint.h>

// Drops the line end (every carriage return and newline at the end) and, with blanks, the blanks
// and tabs at both ends: the part of a line that the patcher compares. Inline: the search calls
// it twice for every pair of lines it compares.
inline void trim_line(const char **text, int32_t *size, bool blanks) {
    const char *start = *text;
    const char *end = start + *size;
    while (end > start && (end[-1] == '\n' || end[-1] == '\r')) end--;
    if (blanks) {
        while (start < end && (*start == ' ' || *start == '\t')) start++;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
    }
    *text = start;
    *size = int32_t(end - start);
}

// A hash of the compared part of a line, so that lines that compare equal hash alike.
uint32_t compared_hash(const char *text, int32_t size, bool blanks);

// A run of lines hashes as a polynomial in a fixed base over the hashes of its lines, modulo the
// prime 2^61 - 1: the hash of a run appended to is run_hash_append(hash, line_hash). A prime
// modulus keeps runs that differ from hashing alike whatever their lines (modulo 2^64, runs of
// two lines in the Thue-Morse order collide for every base); the products are taken in 64-bit
// halves, so that every platform computes the same hashes.
inline constexpr uint64_t RUN_HASH_MODULUS = (uint64_t(1) << 61) - 1;

// value modulo 2^61 - 1, for any value.
inline uint64_t run_hash_reduce(uint64_t value) {
    uint64_t const folded = (value & RUN_HASH_MODULUS) + (value >> 61);
    return folded >= RUN_HASH_MODULUS ? folded - RUN_HASH_MODULUS : folded;
}

// a * b modulo 2^61 - 1, for a and b below the modulus: with a = a1 * 2^31 + a0 and b alike,
// a * b = a1 b1 2^62 + (a1 b0 + a0 b1) 2^31 + a0 b0, and 2^61 is 1 modulo 2^61 - 1.
inline uint64_t run_hash_multiply(uint64_t a, uint64_t b) {
    constexpr uint64_t LOW31 = (uint64_t(1) << 31) - 1;
    constexpr uint64_t LOW30 = (uint64_t(1) << 30) - 1;
    uint64_t const a1 = a >> 31, a0 = a & LOW31, b1 = b >> 31, b0 = b & LOW31;
    uint64_t const middle = a1 * b0 + a0 * b1;  // below 2^62
    // middle 2^31 = (middle >> 30) 2^61 + (middle & LOW30) 2^31; the sum stays below 2^63.
    return run_hash_reduce((a1 * b1 << 1) + (middle >> 30) + ((middle & LOW30) << 31) +
                           run_hash_reduce(a0 * b0));
}
uint64_t run_hash_append(uint64_t hash, uint32_t line_hash);

// The base to the power lines, which takes a run's hash past that many lines.
uint64_t run_hash_power(int64_t lines);

// The hashes of the runs that begin at line `first` of some lines, count lines of them.
struct line_runs {
    int64_t first;
    int64_t count;     // 0 when the runs cover nothing
    uint64_t *prefix;  // count + 1 entries: prefix[k] hashes lines first ... first + k - 1
    int64_t capacity;
};

// Makes runs cover count lines from first, line i hashing as line_hash(i). 0, or -1 when memory
// runs out (runs then cover nothing, and keep what they held for line_runs_release()).
template <typename LineHash>
[[nodiscard]] int line_runs_cover(line_runs *runs, int64_t first, int64_t count,
                                  LineHash &&line_hash);

// Whether runs cover the lines at ... at + lines - 1.
inline bool line_runs_hold(const line_runs *runs, int64_t at, int64_t lines) {
    return at >= runs->first && at + lines <= runs->first + runs->count;
}

// The hash of the run of lines at ... at + lines - 1, which runs must hold; power is
// run_hash_power(lines).
inline uint64_t line_runs_hash(const line_runs *runs, int64_t at, int64_t lines, uint64_t power) {
    uint64_t const end = runs->prefix[at - runs->first + lines];
    uint64_t const start = run_hash_multiply(runs->prefix[at - runs->first], power);
    return end >= start ? end - start : end + RUN_HASH_MODULUS - start;
}

void line_runs_release(line_runs *runs);

// Room for count + 1 prefixes. 0 or -1.
[[nodiscard]] int line_runs_reserve(line_runs *runs, int64_t count);

template <typename LineHash>
int line_runs_cover(line_runs *runs, int64_t first, int64_t count, LineHash &&line_hash) {
    runs->count = 0;
    if (line_runs_reserve(runs, count) < 0) return -1;
    runs->first = first;
    uint64_t hash = 0;
    runs->prefix[0] = 0;
    for (int64_t k = 0; k < count; k++) {
        hash = run_hash_append(hash, line_hash(first + k));
        runs->prefix[k + 1] = hash;
    }
    runs->count = count;
    return 0;
}

#endif
