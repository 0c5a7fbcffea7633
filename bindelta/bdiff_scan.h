// bdiff_scan.h - what the block-hash encoder's scans do at each target position: the
// checksum of the window there, kept up to date as the window moves, the lookup of that checksum
// in the index with the lookups just ahead started early, and the longest agreement among the
// candidates. The scan of the whole target on the caller's thread (bdiff_encode.cpp) and the
// walks of its chunks on several threads (bdiff_chunked_scan.cpp) share them, inlined in both.
#ifndef SEAM_BINDELTA_BDIFF_SCAN_H
#define SEAM_BINDELTA_BDIFF_SCAN_H

#include <stdint.h>

#include "bindelta/bdiff_encode.h"
#include "bindelta/delta_format.h"
#include "memory/byte_compare.h"
#include "memory/min_max.h"
#include "seam.h"

// The two sums of the checksum of the target window at pos, kept up to date in constant time
// per step instead of being summed afresh over up to B bytes. With both sums starting at 0, the
// window's low sum is the sum of its bytes and its high sum weighs each byte by its distance
// from the window's end (the first byte of an n-byte window n times, the last once).
struct window_sums {
    const unsigned char *data;  // the target
    int32_t size;               // target size T
    int32_t block_size;         // B
    int32_t pos;                // start of the window
    int32_t length;             // min(B, T - pos): the window shrinks at the end of the target
    uint32_t low;
    uint32_t high;
};

inline void window_start(window_sums *w, int32_t pos) {
    w->pos = pos;
    w->length = int32_t(smaller(w->block_size, int64_t(w->size) - pos));
    uint32_t const sum =
        w->length > 0 ? checksum_update(0, reinterpret_cast<const char *>(w->data) + pos, w->length)
                      : 0;
    w->low = sum & 0xFFFF;
    w->high = sum >> 16;
}

inline uint32_t window_checksum(const window_sums *w) {
    return w->high << 16 | w->low;
}

// Moves the window on by one byte. While a byte follows the window it enters as the first byte
// leaves; at the end of the target the window only loses its first byte. Both sums stay below
// ADLER_MODULUS, so each new sum is reduced by adding or subtracting the modulus at most twice.
inline void window_step(window_sums *w) {
    uint32_t const out = w->data[w->pos];
    // Weight of the leaving byte in the high sum: its distance from the window's end.
    uint32_t const weight = uint32_t(w->length) % ADLER_MODULUS;
    uint32_t const out_high = weight * out % ADLER_MODULUS;
    bool const entering = int64_t(w->pos) + w->length < w->size;
    uint32_t in = 0;
    if (entering) {
        in = w->data[w->pos + w->length];
    } else {
        w->length--;
    }
    // low + in - out lies in (-ADLER_MODULUS, 2 * ADLER_MODULUS).
    uint32_t low = w->low + ADLER_MODULUS - out + in;
    if (low >= ADLER_MODULUS) low -= ADLER_MODULUS;
    if (low >= ADLER_MODULUS) low -= ADLER_MODULUS;
    w->low = low;
    // high - out_high (+ low while a byte enters) lies in (-ADLER_MODULUS, 2 * ADLER_MODULUS).
    uint32_t high = w->high + ADLER_MODULUS - out_high + (entering ? low : 0);
    if (high >= ADLER_MODULUS) high -= ADLER_MODULUS;
    if (high >= ADLER_MODULUS) high -= ADLER_MODULUS;
    w->high = high;
    w->pos++;
}

// Moves the window on by count bytes, rolling when that is cheaper than summing afresh.
inline void window_advance(window_sums *w, int32_t count) {
    if (count >= w->length) {
        window_start(w, w->pos + count);
        return;
    }
    for (int32_t i = 0; i < count; i++) window_step(w);
}

struct block_match {
    const char *block;  // null when no candidate agrees on a byte
    int32_t length;
};

// Up to this many entries a bucket is searched entry by entry, beyond it by halving.
inline constexpr int32_t LINEAR_SEARCH_LIMIT = 16;

// The first position in keys [from, to) of one bucket whose high part is not below high; the
// keys there are ordered by it. A high part beyond either end of the range costs two reads
// whatever the range's length, the rest a search by halving.
inline int32_t first_of_checksum(const block_index *index, int32_t from, int32_t to,
                                 uint32_t high) {
    if (from == to || key_high_part(index, index_key(index, to - 1)) < high) return to;
    if (key_high_part(index, index_key(index, from)) >= high) return from;
    while (to - from > LINEAR_SEARCH_LIMIT) {
        int32_t const middle = from + (to - from) / 2;
        if (key_high_part(index, index_key(index, middle)) < high) {
            from = middle + 1;
        } else {
            to = middle;
        }
    }
    while (from < to && key_high_part(index, index_key(index, from)) < high) from++;
    return from;
}

// Where the keys of one checksum lie: from first on, while their high part is the checksum's
// and the bucket, which ends before to, lasts.
struct checksum_entries {
    uint32_t hash;
    uint32_t high;  // checksum_high_part of hash
    int32_t first;
    int32_t to;
};

inline const char *key_block(const block_index *index, int32_t i) {
    return index->start + key_offset(index, index_key(index, i));
}

inline const unsigned char *key_address(const block_index *index, int32_t i) {
    return index->keys + int64_t(i) * BLOCK_KEY_BYTES;
}

// The source bytes of this many candidates are asked for ahead of their comparison.
inline constexpr int32_t CANDIDATES_AHEAD = 4;

// The best candidate for the target bytes [at, at + left) among the entries of one checksum:
// the longest agreement among the first BDIFF_MAX_CANDIDATES of them by ascending offset, the
// earliest of equal ones.
inline block_match best_block(const block_index *index, checksum_entries found, const char *at,
                              int32_t left) {
    block_match best = {nullptr, 0};
    int32_t const to = found.to;
    int32_t i = found.first;
    for (int32_t candidates = 0; i < to; i++) {
        uint64_t const key = index_key(index, i);
        if (key_high_part(index, key) != found.high) break;
        if (i + CANDIDATES_AHEAD < to) __builtin_prefetch(key_block(index, i + CANDIDATES_AHEAD));
        const char *const block = index->start + key_offset(index, key);
        int32_t const limit = int32_t(smaller(index->end - block, left));
        // Offsets ascend, so limits only fall: no later entry can do better.
        if (limit <= best.length) break;
        if (++candidates > BDIFF_MAX_CANDIDATES) break;
        // An entry that differs at distance best.length cannot agree on more bytes.
        if (block[best.length] != at[best.length]) continue;
        int32_t const length = int32_t(count_equal_forward(block, at, limit));
        if (length > best.length) best = {block, length};
    }
    return best;
}

// The lookups of the target positions just ahead of the scan are started early, in three
// steps a few positions apart, each fetching into the caches what the next one reads: the
// window's checksum and its bucket's start, then the bucket's bounds and its entries, then the
// first entry of the checksum and the source bytes it points at. When the scan reaches a
// position, its lookup mostly finds everything at hand. Lookups are the same as without the
// steps; only the memory is read sooner.
inline constexpr int32_t LOOKAHEAD = 32;  // a power of two

struct lookahead {
    window_sums window;  // at the next position to be hashed: those below have their checksum
    int32_t bounded;     // positions below this one have their bucket's bounds too
    int32_t found;       // ... and the first entry of their checksum
    checksum_entries ring[LOOKAHEAD];
};

inline checksum_entries *slot_of(lookahead *ahead, int32_t pos) {
    return &ahead->ring[pos & (LOOKAHEAD - 1)];
}

inline void hash_next(lookahead *ahead, const block_index *index) {
    uint32_t const hash = window_checksum(&ahead->window);
    *slot_of(ahead, ahead->window.pos) = {hash, checksum_high_part(hash, index->bits), 0, 0};
    __builtin_prefetch(&index->bucket_starts[index_bucket(hash, index->bits)]);
    window_step(&ahead->window);
}

inline void bound_next(lookahead *ahead, const block_index *index) {
    checksum_entries *const slot = slot_of(ahead, ahead->bounded);
    uint32_t const bucket = index_bucket(slot->hash, index->bits);
    slot->first = index->bucket_starts[bucket];
    slot->to = index->bucket_starts[bucket + 1];
    if (slot->first < slot->to) {
        __builtin_prefetch(key_address(index, slot->first));
        __builtin_prefetch(key_address(index, slot->to - 1));
    }
    ahead->bounded++;
}

inline void find_next(lookahead *ahead, const block_index *index) {
    checksum_entries *const slot = slot_of(ahead, ahead->found);
    slot->first = first_of_checksum(index, slot->first, slot->to, slot->high);
    for (int32_t i = slot->first; i < slot->to && i < slot->first + CANDIDATES_AHEAD; i++) {
        uint64_t const key = index_key(index, i);
        if (key_high_part(index, key) != slot->high) break;
        __builtin_prefetch(index->start + key_offset(index, key));
    }
    ahead->found++;
}

// Brings the lookups on for the scan at cur: each step at most two positions further, up to
// its distance ahead of cur, and never past the step before it; the lookup of cur itself is
// always complete afterwards. The distances grow with the literal run the scan is in, run
// bytes so far: right after a copy the next positions are often covered by another copy, and
// work ahead of them would be lost.
inline void look_ahead(lookahead *ahead, const block_index *index, int32_t cur, int32_t size,
                       int32_t run) {
    if (ahead->window.pos < cur) window_advance(&ahead->window, cur - ahead->window.pos);
    if (ahead->bounded < cur) ahead->bounded = cur;
    if (ahead->found < cur) ahead->found = cur;
    // Each distance ahead is measured from cur, which all three have reached: cur plus the
    // distance would pass what 32 bits hold at the end of a target of 2^31 - 1 bytes.
    int32_t const reach = run < LOOKAHEAD - 1 ? run + 1 : LOOKAHEAD;
    for (int k = 0; k < 2 && ahead->window.pos < size && ahead->window.pos - cur < reach; k++) {
        hash_next(ahead, index);
    }
    for (int k = 0;
         k < 2 && ahead->bounded < ahead->window.pos && ahead->bounded - cur <= reach / 2; k++) {
        bound_next(ahead, index);
    }
    for (int k = 0; k < 2 && ahead->found < ahead->bounded && ahead->found - cur <= reach / 4;
         k++) {
        find_next(ahead, index);
    }
}

inline int write_pending_literal(const output_sink *sink, const char *target, int32_t from,
                                 int32_t to) {
    if (to <= from) return 0;
    return delta_write_literal(sink, target + from, to - from);
}

#endif
