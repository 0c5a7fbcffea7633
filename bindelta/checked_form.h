// checked_form.h - the checked delta form: a header that says what it is, names the source and
// describes the target, then the target in windows, each a checksum followed by the operations
// that make exactly that window. The layout is described in seam.h, beside the plain form.
//
// The checksums are xxHash's XXH3 (64 and 128 bits), compiled into this library as static inline
// code (XXH_INLINE_ALL): no xxHash symbol is visible outside libseam.
#ifndef SEAM_BINDELTA_CHECKED_FORM_H
#define SEAM_BINDELTA_CHECKED_FORM_H

#include <stdint.h>

#include "bindelta/delta_format.h"
#include "memory/vector_kernels.h"
#include "seam.h"

#if !SEAM_USE_SSE2 || defined(__wasm__)
// The portable scalar code, as for the engine's own kernels (and over WebAssembly, where the
// SSE2 intrinsics are emulated only as far as the engine's own kernels need).
#define XXH_VECTOR 0
#endif
#define XXH_INLINE_ALL
#include <xxhash.h>

// Where the processor has AVX2, the XXH3 of checked_hash_avx2.cpp, built for it: the same
// hashes, its accumulators taking 32 bytes a step instead of SSE2's 16 (`bench/threshold_probe
// hash` times both builds).
#if SEAM_USE_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
bool checked_hash_wide();
void checked_hash_update_wide(XXH3_state_t *state, const void *data, size_t size);
XXH128_hash_t checked_hash_wide_128(const void *data, size_t size);
#else
inline bool checked_hash_wide() {
    return false;
}
inline void checked_hash_update_wide(XXH3_state_t *state, const void *data, size_t size) {
    XXH3_128bits_update(state, data, size);
}
inline XXH128_hash_t checked_hash_wide_128(const void *data, size_t size) {
    return XXH3_128bits(data, size);
}
#endif

// XXH3-128 of size bytes, in one piece.
inline XXH128_hash_t checked_hash_128(const void *data, size_t size, bool wide) {
    return wide ? checked_hash_wide_128(data, size) : XXH3_128bits(data, size);
}

// Extends a streaming XXH3-128 over size bytes.
inline void checked_hash_update(XXH3_state_t *state, const void *data, size_t size, bool wide) {
    if (wide) {
        checked_hash_update_wide(state, data, size);
    } else {
        XXH3_128bits_update(state, data, size);
    }
}

// The first four bytes of a checked delta, "SEAM", read as a little-endian number.
inline constexpr uint32_t CHECKED_MAGIC = 0x4D414553u;
// The four bytes after the magic: the version with the top bit set. A plain delta has its
// source size there, below 2^31, so no plain delta reads as a checked one.
inline constexpr uint32_t CHECKED_FORM_FLAG = 0x80000000u;
inline constexpr uint32_t CHECKED_FORM_V1 = CHECKED_FORM_FLAG | 1u;
// Version 2, which the encoders write, ties each window to its delta: its checksum's tag also
// holds the header's own checksum, so that a window taken from another delta of the same source
// and target size fails. Version 1 (whose tag does not) is still read.
inline constexpr uint32_t CHECKED_FORM_V2 = CHECKED_FORM_FLAG | 2u;

// Offsets of the header fields; every number is little-endian, every checksum in xxHash's
// canonical (big-endian) byte order.
inline constexpr int32_t CHECKED_AT_MAGIC = 0;             // 4 bytes
inline constexpr int32_t CHECKED_AT_FORM = 4;              // 4 bytes
inline constexpr int32_t CHECKED_AT_SOURCE_CHECKSUM = 8;   // 4 bytes, as in the plain form
inline constexpr int32_t CHECKED_AT_WINDOW_SIZE = 12;      // 4 bytes
inline constexpr int32_t CHECKED_AT_SOURCE_SIZE = 16;      // 8 bytes
inline constexpr int32_t CHECKED_AT_TARGET_SIZE = 24;      // 8 bytes
inline constexpr int32_t CHECKED_AT_TARGET_CHECKSUM = 32;  // 16 bytes
inline constexpr int32_t CHECKED_AT_HEADER_CHECKSUM = 48;  // 8 bytes, of bytes 0 to 47
inline constexpr int32_t CHECKED_HEADER_SIZE = 56;

// Bytes of a window's checksum, which comes before the window's operations.
inline constexpr int32_t CHECKED_WINDOW_CHECKSUM_SIZE = 16;
// The window size the encoders write, and the largest one a delta may state: an applier that
// holds a window in memory needs no more than that.
inline constexpr int32_t CHECKED_WINDOW_SIZE = 1 << 20;
inline constexpr int32_t CHECKED_MAX_WINDOW_SIZE = 1 << 24;

// The copy of the checked form with an 8-byte source offset (then a 4-byte length), for
// sources past 4 GiB; the encoders of today never need it.
inline constexpr unsigned char DELTA_OP_COPY_WIDE = 4;

// The number of windows of a target: its size divided by the window size, rounded up.
inline int64_t checked_window_count(int64_t target_size, int32_t window_size) {
    return target_size / window_size + (target_size % window_size != 0 ? 1 : 0);
}

// A window is its operations followed by its checksum: the XXH3-128 of a tag (the window's first
// target byte and the target's size, 8 bytes each, and in version 2 the header's checksum, 8
// bytes), the code and operand bytes of each of its operations in order, and last the XXH3-128
// of the window's target bytes. Every byte of the delta is thus covered (a literal's bytes as
// target bytes), and a window moved to another place, or taken from another delta, does not
// match.

// The digest of state in xxHash's canonical byte order.
inline void hash_digest(const XXH3_state_t *state, unsigned char out[16]) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
    for (int i = 0; i < 16; i++) out[i] = canonical.digest[i];
}

// An XXH3-128 fed through a small staging buffer: operations and their pieces of target are
// often a few bytes each, and one streaming update per few bytes would cost more than hashing.
struct staged_hash {
    XXH3_state_t state;
    bool wide;  // through the AVX2 build
    int32_t used;
    unsigned char stage[1024];
};

inline void staged_hash_reset(staged_hash *h) {
    XXH3_128bits_reset(&h->state);
    h->wide = checked_hash_wide();
    h->used = 0;
}

inline void staged_hash_flush(staged_hash *h) {
    if (h->used > 0) checked_hash_update(&h->state, h->stage, size_t(h->used), h->wide);
    h->used = 0;
}

inline void staged_hash_update(staged_hash *h, const void *data, int32_t size) {
    if (size >= int32_t(sizeof h->stage) / 4) {
        staged_hash_flush(h);
        checked_hash_update(&h->state, data, size_t(size), h->wide);
        return;
    }
    if (h->used + size > int32_t(sizeof h->stage)) staged_hash_flush(h);
    // A few bytes at a time, in words that may overlap but never leave the range: a copy of
    // variable size becomes a string instruction whose start-up costs more than these pieces.
    unsigned char *const to = h->stage + h->used;
    auto const *const from = static_cast<const unsigned char *>(data);
    if (size >= 8) {
        for (int32_t i = 0; i + 8 < size; i += 8) __builtin_memcpy(to + i, from + i, 8);
        __builtin_memcpy(to + size - 8, from + size - 8, 8);
    } else if (size >= 4) {
        __builtin_memcpy(to, from, 4);
        __builtin_memcpy(to + size - 4, from + size - 4, 4);
    } else {
        for (int32_t i = 0; i < size; i++) to[i] = from[i];
    }
    h->used += size;
}

inline void staged_hash_digest(staged_hash *h, unsigned char out[16]) {
    staged_hash_flush(h);
    hash_digest(&h->state, out);
}

// delta_id: the header's checksum (8 bytes) for version 2, null for version 1.
inline void window_hash_begin(staged_hash *h, int64_t window_start, int64_t target_size,
                              const unsigned char *delta_id) {
    unsigned char tag[24];
    put_le64(tag, uint64_t(window_start));
    put_le64(tag + 8, uint64_t(target_size));
    if (delta_id != nullptr) {
        for (int i = 0; i < 8; i++) tag[16 + i] = delta_id[i];
    }
    staged_hash_reset(h);
    staged_hash_update(h, tag, delta_id != nullptr ? 24 : 16);
}

// The target's checksum is the XXH3-128 of the target size and the window size (8 bytes each)
// followed by the XXH3-128 of each window's target bytes in order: it depends on the target
// alone, and an applier gets it from the hashes it makes of the windows anyway.
inline void target_hash_begin(XXH3_state_t *state, int64_t target_size, int32_t window_size) {
    unsigned char tag[16];
    put_le64(tag, uint64_t(target_size));
    put_le64(tag + 8, uint64_t(window_size));
    XXH3_128bits_reset(state);
    XXH3_128bits_update(state, tag, sizeof tag);
}

// The header's checksum: XXH3-64 of its first 48 bytes, canonical.
inline void header_hash(const unsigned char *header, unsigned char out[8]) {
    XXH64_canonical_t canonical;
    XXH64_canonicalFromHash(&canonical, XXH3_64bits(header, CHECKED_AT_HEADER_CHECKSUM));
    for (int i = 0; i < 8; i++) out[i] = canonical.digest[i];
}

#endif
