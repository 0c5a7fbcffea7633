// rabdiff_encode.h - the rolling-fingerprint delta encoder behind rabdiff_encode(): chunks of
// FP_WINDOW source bytes at offsets 0, 20, 40, ... are stored in a table addressed by their
// 64-bit polynomial fingerprint; a 20-byte window rolled over the target looks them up, hits are
// widened backwards and forwards into matches, overlaps between matches are settled, and only
// then is the delta written.
#ifndef SEAM_BINDELTA_RABDIFF_ENCODE_H
#define SEAM_BINDELTA_RABDIFF_ENCODE_H

#include <stdint.h>
#include <string.h>

#include <bit>

#include "seam.h"

// Bytes of a chunk and of the rolling window.
constexpr int32_t FP_WINDOW = 20;
// The shortest copy.
constexpr int32_t RABDIFF_MIN_MATCH = 12;
// The irreducible polynomial of degree 61 over GF(2) (bit i: coefficient of x^i) modulo which
// fingerprints are taken.
constexpr uint64_t FP_POLY = 0x36F7381AF4D70D33;

// T[i] = ((i * 2^61) mod 2^64) XOR ((i(x) * x^61) mod FP_POLY): cancels the bits that a left
// shift by 8 carries above bit 60 and reduces the eight bits that leave the top.
extern const uint64_t FP_SHIFT_TABLE[256];
// U[b] = (b(x) * x^152) mod FP_POLY: what a byte pushed 19 pushes ago contributes.
extern const uint64_t FP_DROP_TABLE[256];

// Leading bytes of a 20-byte chunk whose share of its fingerprint is looked up when the chunk is
// fingerprinted at once; the last FP_WINDOW - FP_CHUNK_TABLE_BYTES (7) bytes stand below bit 56
// and need no reduction.
constexpr int FP_CHUNK_TABLE_BYTES = 13;
// share[i][b] = (b(x) * x^(8 * (19 - i))) mod FP_POLY: what byte b at place i of a chunk
// contributes to its fingerprint.
struct fp_chunk_shares {
    uint64_t share[FP_CHUNK_TABLE_BYTES][256];
};
extern const fp_chunk_shares FP_CHUNK_TABLE;

// The fingerprint of the FP_WINDOW bytes from p on, equal to what FP_WINDOW pushes of them leave
// in a window. The fingerprint is linear in the bytes, so their shares are independent lookups
// rather than a chain of twenty dependent steps.
inline uint64_t fp_chunk(const unsigned char *p) {
    uint64_t raw;
    memcpy(&raw, p + FP_CHUNK_TABLE_BYTES - 1, sizeof raw);
    if constexpr (std::endian::native == std::endian::little) raw = __builtin_bswap64(raw);
    uint64_t fp = raw & ((uint64_t(1) << 56) - 1);
    for (int i = 0; i < FP_CHUNK_TABLE_BYTES; i++) fp ^= FP_CHUNK_TABLE.share[i][p[i]];
    return fp;
}

// The backward widening of one fp_find_matches() call may take this many steps (t and p lowered
// together) for a target of target_size bytes. Once they are spent, a widening stops at the end
// of the last appended match: periodic data ("abab...") would otherwise widen every match back
// to the start of the target, in quadratic time. Ordinary inputs never come near it.
constexpr int64_t RABDIFF_BACKWARD_BUDGET(int32_t target_size) {
    return 16 * int64_t(target_size) + 65536;
}

// The last FP_WINDOW bytes pushed and their fingerprint.
struct fp_window {
    unsigned char ring[FP_WINDOW];  // all 0 at the start
    int32_t pos;                    // where the next byte goes; it holds the byte that leaves
    uint64_t fp;                    // always below 2^61
};

void fp_window_init(fp_window *w);

// Pushes byte b: the byte pushed FP_WINDOW pushes earlier (0 at first) leaves the fingerprint.
inline void fp_push(fp_window *w, unsigned char b) {
    uint64_t fp = w->fp ^ FP_DROP_TABLE[w->ring[w->pos]];
    w->fp = FP_SHIFT_TABLE[fp >> 53] ^ ((fp << 8) | b);
    w->ring[w->pos] = b;
    w->pos = w->pos == FP_WINDOW - 1 ? 0 : w->pos + 1;
}

// Source chunks by fingerprint: one chunk per slot, a later store replacing an earlier one.
// Slot i is empty (0) or holds the end offset (start + 20) of a chunk of the source. Chunks
// start at multiples of 20, so a slot keeps the end offset divided by 20, in as few bytes as
// the source needs: three for sources below 20 * 2^24 bytes (320 MiB), else four.
struct fp_index {
    int32_t slot_count;    // a power of two, at least 2 * (source_size / 20) and at least 1
    int32_t slot_bytes;    // 3 or 4: bytes per slot, least significant first
    unsigned char *slots;  // slot_count slots, then three bytes that any read may touch
    const char *source;
    int32_t source_size;
};

// Bytes per slot for a source of size bytes: enough for the largest end offset / 20.
inline int32_t fp_slot_bytes(int32_t size) {
    return size / FP_WINDOW < (int32_t(1) << 24) ? 3 : 4;
}

// The value of a slot of slot_bytes (3 or 4) bytes: 0 when empty, else a chunk's end offset.
template <int slot_bytes>
inline int32_t fp_slot_value(const unsigned char *slots, uint64_t slot) {
    uint32_t word;
    memcpy(&word, slots + slot * slot_bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    if constexpr (slot_bytes == 3) word &= 0xFFFFFF;
    return int32_t(word) * FP_WINDOW;
}

// The value of slot (below slot_count): 0 when empty, else a chunk's end offset.
inline int32_t fp_slot(const fp_index *index, uint64_t slot) {
    return index->slot_bytes == 3 ? fp_slot_value<3>(index->slots, slot)
                                  : fp_slot_value<4>(index->slots, slot);
}

// Target bytes [target_offset, target_offset + length) equal the source bytes from
// source_offset on. A length of 0 marks a match dropped when overlaps are settled.
struct fp_match {
    int32_t source_offset;
    int32_t target_offset;
    int32_t length;
};

// Matches in the order found, ascending in the target position at which they were found.
struct fp_match_list {
    int32_t count;
    int32_t capacity;
    fp_match *items;
};

// Fills index from source. Returns 0, or -1 when the slots cannot be allocated.
[[nodiscard]] int fp_index_build(const membuf *source, fp_index *index);

// fp_index_build() with the new table cleared on up to threads threads: the same table.
[[nodiscard]] int fp_index_build_threads(const membuf *source, fp_index *index, int32_t threads);
void fp_index_release(fp_index *index);

// Stores the chunks of index->source into the cleared slots of index as fp_index_build() does,
// on up to threads threads, batch_chunks chunks at a time (tests make both small to reach every
// path). Returns 0, or -1 when memory runs out (the slots are then the caller's to release).
[[nodiscard]] int fp_index_fill_split(fp_index *index, int32_t threads, int32_t batch_chunks);

// Fills list (initialised here) with the matches of target against index. Returns 0, or -1
// when the list cannot grow (its array is then released).
[[nodiscard]] int fp_find_matches(const membuf *target, const fp_index *index, fp_match_list *list);
void fp_match_list_release(fp_match_list *list);

// fp_find_matches() with the target cut into part_count ranges scanned ahead on up to threads
// threads, each recording at most one window in windows_per_event of its own (past them its
// range is scanned on the caller's thread), then replayed in order on the caller's thread: the
// same matches, the same failures.
[[nodiscard]] int fp_find_matches_split(const membuf *target, const fp_index *index,
                                        fp_match_list *list, int32_t threads, int32_t part_count,
                                        int64_t windows_per_event);

// From the last match to the first: a match that starts inside a later one is cut to end where
// the later one starts (dropped when that leaves fewer than RABDIFF_MIN_MATCH bytes), one that
// starts at or after it is dropped. Leaves the kept matches ascending and disjoint.
void fp_settle_overlaps(fp_match_list *list, int32_t target_size);

// Writes the delta from source to target through sink, on up to threads threads (the delta is
// the same for any count; the sink is called from the caller's thread). Returns 0, or -1 when
// memory runs out (nothing written) or the sink fails (what it accepted stays written).
[[nodiscard]] int fingerprint_encode(const membuf *source, const membuf *target,
                                     const output_sink *sink, int32_t threads);

#endif
