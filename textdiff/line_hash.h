// line_hash.h - the hashes of one line. A line's hint places it in the classifier of line
// preparation: it reads the line many bytes at a time, each line hashed without a branch on its
// size. line_hash() is the byte-at-a-time hash of a line's content, which the engine does not use.
#ifndef SEAM_TEXTDIFF_LINE_HASH_H
#define SEAM_TEXTDIFF_LINE_HASH_H

#include <stdint.h>
#include <string.h>

#include "memory/vector_kernels.h"
#if SEAM_USE_SSE2
#include <emmintrin.h>
#endif

#include "textdiff/prepare_env.h"

constexpr uint64_t HASH_SEED = 0x243f6a8885a308d3ull;
constexpr uint64_t HASH_MULTIPLIER = 0x9e3779b97f4a7c15ull;

// Eight bytes at p as a word whose first byte is the lowest.
inline uint64_t load8(const char *p) {
    uint64_t w;
    memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

// The 128-bit product of x and y folded to 64 bits: every bit of either factor reaches every
// bit of the result. WebAssembly has no multiplication to 128 bits, and its compilers make one
// of __int128 a call to a library function: the four products below, inline, cost less.
inline uint64_t fold_multiply(uint64_t x, uint64_t y) {
#if defined(__SIZEOF_INT128__) && !defined(__wasm__)
    __extension__ typedef unsigned __int128 wide;
    wide const product = wide(x) * y;
    return uint64_t(product) ^ uint64_t(product >> 64);
#else
    uint64_t const lo = (x & 0xffffffffu) * (y & 0xffffffffu);
    uint64_t const mid1 = (x >> 32) * (y & 0xffffffffu);
    uint64_t const mid2 = (x & 0xffffffffu) * (y >> 32);
    uint64_t const cross = (lo >> 32) + (mid1 & 0xffffffffu) + (mid2 & 0xffffffffu);
    uint64_t const hi = (x >> 32) * (y >> 32) + (mid1 >> 32) + (mid2 >> 32) + (cross >> 32);
    return ((lo & 0xffffffffu) | cross << 32) ^ hi;
#endif
}

// 64 bytes of 0xff, then 64 of 0: the 64 bytes from 64 - s on keep the first s bytes of a run
// of 64.
struct byte_window {
    char bytes[128];
};
constexpr byte_window make_byte_window() {
    byte_window window{};
    for (int k = 0; k < 64; k++) window.bytes[k] = char(0xff);
    return window;
}
alignas(64) constexpr byte_window BYTE_WINDOW = make_byte_window();

// Keys of the four runs of 16 bytes at the head of a line, two words each.
constexpr uint64_t HEAD_KEYS[8] = {
    0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull,
    0x452821e638d01377ull, 0xbe5466cf34e90c6cull, 0xc0ac29b7c97c50ddull, 0x3f84d5b5b5470917ull,
};

// A line's hint is made of its first 64 bytes, the head, those past the line's end read as 0,
// then of the bytes after them for a longer line, and its size. Each word of the head is keyed
// by its place and multiplied by its other half, and the products are summed with the words, so
// that no word waits for another; the sums, the rest of the line and the size are then folded
// together. The hint never decides a class, it only places the line in the classifier: it only
// has to be the same for the same bytes on this machine.
//
// The sums of the head at p, of which the first size bytes (all when size >= 64) are the line's;
// all 64 must be readable.
struct head_sums {
    uint64_t first;
    uint64_t second;
};
inline head_sums sum_head(const char *p, int32_t size) {
    const char *const mask = BYTE_WINDOW.bytes + 64 - (size < 64 ? size : 64);
#if SEAM_USE_SSE2
    __m128i sum = _mm_setzero_si128();
    for (int k = 0; k < 4; k++) {
        __m128i const bytes =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(mask + 16 * k)));
        __m128i const keyed = _mm_xor_si128(
            bytes, _mm_set_epi64x(int64_t(HEAD_KEYS[2 * k + 1]), int64_t(HEAD_KEYS[2 * k])));
        __m128i const product = _mm_mul_epu32(keyed, _mm_srli_epi64(keyed, 32));
        sum = _mm_add_epi64(
            sum, _mm_add_epi64(product, _mm_shuffle_epi32(bytes, _MM_SHUFFLE(1, 0, 3, 2))));
    }
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), sum);
    return {lanes[0], lanes[1]};
#else
    head_sums sums = {0, 0};
    for (int k = 0; k < 4; k++) {
        uint64_t const first = load8(p + 16 * k) & load8(mask + 16 * k);
        uint64_t const second = load8(p + 16 * k + 8) & load8(mask + 16 * k + 8);
        uint64_t const first_keyed = first ^ HEAD_KEYS[2 * k];
        uint64_t const second_keyed = second ^ HEAD_KEYS[2 * k + 1];
        sums.first += (first_keyed & 0xffffffffu) * (first_keyed >> 32) + second;
        sums.second += (second_keyed & 0xffffffffu) * (second_keyed >> 32) + first;
    }
    return sums;
#endif
}

// What the bytes of a line from 64 on add to its hint, in runs of 16 bytes folded through one
// multiplication each, the sum rotated before each so that the runs count by their place. The
// place is counted in 64 bits: the step past the last run of a line of 2^31 - 1 bytes goes
// beyond what 32 bits hold.
inline uint64_t sum_tail(const char *p, int32_t size) {
    uint64_t sum = 0;
    for (int64_t at = 64; at < size; at += 16) {
        const char *run = p + at;
        char last[16] = {};
        if (size - at < 16) {
            memcpy(last, run, size_t(size - at));
            run = last;
        }
        sum = ((sum << 23) | (sum >> 41)) +
              fold_multiply(load8(run) ^ HEAD_KEYS[1], load8(run + 8) ^ HEAD_KEYS[2]);
    }
    return sum;
}

inline uint32_t finish_hint(head_sums head, uint64_t tail, int32_t size) {
    uint64_t const h = fold_multiply(head.first ^ HASH_SEED ^ uint64_t(uint32_t(size)),
                                     head.second ^ tail ^ HASH_MULTIPLIER);
    return uint32_t(h ^ (h >> 32));
}

// The hint of a line of size bytes at p that has 64 readable bytes from its start.
inline uint32_t line_hint_wide(const char *p, int32_t size) {
    return finish_hint(sum_head(p, size), size > 64 ? sum_tail(p, size) : 0, size);
}

// The hint of a line of size bytes at p, reading no byte past it: its head is copied first.
inline uint32_t line_hint(const char *p, int32_t size) {
    char head[64] = {};
    memcpy(head, p, size < 64 ? size_t(size) : 64);
    return finish_hint(sum_head(head, size), size > 64 ? sum_tail(p, size) : 0, size);
}

// Gives each of count records its hint; their lines lie in a run of bytes that ends at end.
void hint_lines(line_record *records, int32_t count, const char *end);

// The hash of the line at *cursor, its newline not hashed, with bytes counted as signed values;
// moves *cursor past the line, which ends after a newline or at end. The engine does not use it:
// the classifier places lines by a hash of its own that reads them many bytes at a time, since
// class ids depend only on line bytes and order of appearance.
uint32_t line_hash(const char **cursor, const char *end);

#endif
