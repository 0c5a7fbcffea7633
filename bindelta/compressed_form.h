// compressed_form.h - the compressed delta form: checked like the checked form, its windows stand
// alone and each carries its operations as four streams, compressed with zstd where that pays.
// The layout is described in seam.h, beside the other two forms.
//
// zstd comes from the system's static archive, linked into this library with its symbols made
// local (cmake/join_engine.cmake); every allocation it makes goes through the engine's hooks.
#ifndef SEAM_BINDELTA_COMPRESSED_FORM_H
#define SEAM_BINDELTA_COMPRESSED_FORM_H

#include <stddef.h>
#include <stdint.h>

#include "bindelta/checked_form.h"
#include "seam.h"

// The first four bytes, "SEAZ", read as a little-endian number; the four after them are the
// version with the top bit set, as in the checked form.
inline constexpr uint32_t COMPRESSED_MAGIC = 0x5A414553u;
inline constexpr uint32_t COMPRESSED_FORM_V1 = CHECKED_FORM_FLAG | 1u;

// The header has the checked header's layout and size (CHECKED_AT_...), with its own magic.
inline constexpr int32_t COMPRESSED_HEADER_SIZE = CHECKED_HEADER_SIZE;

// The window size the encoders write, and the largest a delta may state. An applier holds the
// decoded streams of one window at a time: at most COMPRESSED_STREAM_BOUND_FACTOR times the
// window size (plus a few bytes), whatever the delta says.
inline constexpr int32_t COMPRESSED_WINDOW_SIZE = 8 << 20;
inline constexpr int32_t COMPRESSED_MAX_WINDOW_SIZE = CHECKED_MAX_WINDOW_SIZE;

// A window: its body size (4 bytes), its content check (8 bytes: the first 8 bytes of the
// canonical XXH3-128 of its target bytes), its body, and its body check (8 bytes: XXH3-64 of a
// 24-byte tag - the window's first target byte, the target size and the header's checksum, 8
// bytes each - followed by the body size, the content check and the body).
inline constexpr int32_t COMPRESSED_AT_BODY = 12;  // from the window's first byte
inline constexpr int32_t COMPRESSED_WINDOW_FRAMING = 20;

// The streams of a window's body, in their order.
enum compressed_stream {
    STREAM_LENGTHS = 0,    // per command: varint literal length, varint (copy length << 1 | added)
    STREAM_ADDRESSES = 1,  // per copy: zigzag varint of its source offset less the end of the
                           // window's previous copy (0 for the first)
    STREAM_LITERALS = 2,   // the literal bytes
    STREAM_ADDED = 3,      // per added copy: its length of bytes, each added to its source byte
    STREAM_COUNT = 4
};

// A body: one byte whose bit s says that stream s is compressed (the other bits are 0), then
// for each stream its decoded size (varint) and, when compressed, its stored size (varint), then
// the stored bytes of each stream in order. A compressed stream is a zstd frame without its
// magic number, holding its decoded size.
inline constexpr unsigned STREAM_MODE_MASK = (1u << STREAM_COUNT) - 1;
// A further mode bit: the literal stream's frame was made with the window's aligned source (below)
// as its prefix, the bytes its matches may reach back into.
inline constexpr unsigned STREAM_LITERALS_PREFIXED = 1u << STREAM_COUNT;
// A further mode bit, beside STREAM_LITERALS_PREFIXED: the prefix begins with a range of the
// source, stated right after the modes byte as two varints (the offset of its first byte, and
// its length: 1 to compressed_range_bound() of the header's window size), and the aligned
// source follows it. New text among the literals compresses better beside old text of its kind
// than beside the few bytes it replaced.
inline constexpr unsigned STREAM_LITERALS_SOURCE_RANGE = 1u << (STREAM_COUNT + 1);

inline int64_t compressed_range_bound(int64_t window_size) {
    return window_size;
}

// The aligned source of a window: for each literal run in order, the source bytes where the run
// would have been had the target not changed there - those after the end of the previous copy of
// the window, or, before its first copy, those before that copy - with a few bytes to spare,
// joined, and cut at compressed_prefix_bound() of the header's window size (also in the last
// window, which may be shorter). A changed run is mostly its old bytes with a few differences,
// which zstd then codes as long matches at the same few distances.
inline constexpr int64_t PREFIX_SPARE = 32;

inline int64_t compressed_prefix_bound(int64_t window_size) {
    return window_size + 4096;
}

// The piece of source for a literal run of length bytes: after previous_end when the window had
// a copy before it (has_previous), else before next_offset when a copy follows it (has_next),
// else none; clipped to the source and to room bytes. Sets *from and returns its length.
inline int64_t aligned_piece(bool has_previous, int64_t previous_end, bool has_next,
                             int64_t next_offset, int64_t length, int64_t source_size, int64_t room,
                             int64_t *from) {
    int64_t want = length + PREFIX_SPARE;
    if (want > room) want = room;
    if (has_previous) {
        *from = previous_end;
        return source_size - previous_end < want ? source_size - previous_end : want;
    }
    if (has_next) {
        *from = next_offset > want ? next_offset - want : 0;
        return next_offset - *from;
    }
    *from = 0;
    return 0;
}

// The most a stream of a window of window_size bytes may decode to. The encoders stay far below
// (a command makes at least one target byte, and each of theirs but a few at the window's ends
// makes a copy of 9 bytes or more).
inline int64_t compressed_stream_bound(int32_t stream, int64_t window_size) {
    return stream == STREAM_LITERALS || stream == STREAM_ADDED ? window_size : 2 * window_size + 64;
}

// The largest body of a window: every stream at its bound, stored, with its sizes (and a source
// range's two varints, inside the spare bytes).
inline int64_t compressed_body_bound(int64_t window_size) {
    return 6 * window_size + 1 + STREAM_COUNT * 20 + 128;
}

// The most bytes a zstd frame of a stream may ask the decoder to keep as its window: past what
// any stream of the largest window decodes to, so that a hostile frame cannot make it allocate
// more.
inline constexpr int COMPRESSED_ZSTD_WINDOW_LOG_MAX = 26;

// Varints: 7 bits a byte, least significant first, the top bit set on every byte but the last.
inline int32_t put_varint(unsigned char *out, uint64_t value) {
    int32_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<unsigned char>(value);
    return n;
}

// The bytes that put_varint() writes for value.
inline int32_t varint_size(uint64_t value) {
    int32_t n = 1;
    for (; value >= 0x80; value >>= 7) n++;
    return n;
}

// Reads a varint from [*at, end); false when it runs past end or past 64 bits.
inline bool get_varint(const unsigned char **at, const unsigned char *end, uint64_t *value) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (*at == end) return false;
        unsigned char const byte = *(*at)++;
        if (shift == 63 && byte > 1) return false;
        v |= uint64_t(byte & 0x7F) << shift;
        if (byte < 0x80) {
            *value = v;
            return true;
        }
    }
    return false;
}

inline uint64_t zigzag(int64_t value) {
    return (uint64_t(value) << 1) ^ uint64_t(value >> 63);
}

inline int64_t unzigzag(uint64_t value) {
    return int64_t(value >> 1) ^ -int64_t(value & 1);
}

// The body check's tag.
inline void compressed_tag(unsigned char tag[24], int64_t window_start, int64_t target_size,
                           const unsigned char *header) {
    put_le64(tag, uint64_t(window_start));
    put_le64(tag + 8, uint64_t(target_size));
    for (int i = 0; i < 8; i++) tag[16 + i] = header[CHECKED_AT_HEADER_CHECKSUM + i];
}

// The body check of a window whose first 12 bytes are at framing and whose body at body.
inline void compressed_body_check(const unsigned char tag[24], const unsigned char *framing,
                                  const unsigned char *body, int64_t body_size,
                                  unsigned char out[8]) {
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    XXH3_64bits_update(&state, tag, 24);
    XXH3_64bits_update(&state, framing, COMPRESSED_AT_BODY);
    XXH3_64bits_update(&state, body, size_t(body_size));
    XXH64_canonical_t canonical;
    XXH64_canonicalFromHash(&canonical, XXH3_64bits_digest(&state));
    for (int i = 0; i < 8; i++) out[i] = canonical.digest[i];
}

// zstd's allocations through the engine's hooks.
void *zstd_allocate(void *opaque, size_t size);
void zstd_release(void *opaque, void *pointer);

#endif
