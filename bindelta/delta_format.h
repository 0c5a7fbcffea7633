// delta_format.h - the writer rules of the binary delta, shared by both encoders so that the
// same decisions always give the same bytes. The checksum and the applier are in seam.h.
#ifndef SEAM_BINDELTA_DELTA_FORMAT_H
#define SEAM_BINDELTA_DELTA_FORMAT_H

#include <stdint.h>

#include "memory/vector_kernels.h"
#include "seam.h"

#if SEAM_USE_SSE2
#include <emmintrin.h>
#endif

// The modulus of both sums of the source checksum; the block-hash encoder's rolling window
// must reduce by the same one to give the same values.
inline constexpr uint32_t ADLER_MODULUS = 65521;

#if SEAM_USE_SSE2
// The plain sum of the 16 bytes at bytes and their sum weighted 16, 15, ..., 1 (the first byte
// 16 times): the two sums of a 16-byte checksum from 0, neither of them reduced.
inline void sums_of_16(const unsigned char *bytes, uint32_t *plain, uint32_t *weighted) {
    __m128i const zero = _mm_setzero_si128();
    __m128i const weights_low = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    __m128i const weights_high = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i const a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    __m128i sums = _mm_sad_epu8(a, zero);
    sums = _mm_add_epi32(sums, _mm_srli_si128(sums, 8));
    __m128i w = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(a, zero), weights_low),
                              _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), weights_high));
    w = _mm_add_epi32(w, _mm_srli_si128(w, 8));
    w = _mm_add_epi32(w, _mm_srli_si128(w, 4));
    *plain = uint32_t(_mm_cvtsi128_si32(sums));
    *weighted = uint32_t(_mm_cvtsi128_si32(w));
}
#endif

// The checksum of two byte runs joined, from the checksum of each (both started from 0) and
// the size of the second.
uint32_t checksum_join(uint32_t first, uint32_t second, int64_t second_size);

// membuf_checksum() of range, summed by parts on up to threads threads, each of at least
// bytes_per_thread bytes.
uint32_t membuf_checksum_threads(const membuf *range, int32_t threads, int64_t bytes_per_thread);

// The checksum of the size bytes at data, of any size, summed as membuf_checksum_threads() does.
uint32_t span_checksum_threads(const char *data, int64_t size, int32_t threads,
                               int64_t bytes_per_thread);

// memfile_checksum() of mf (moving its cursor the same way), each block summed by parts on up to
// threads threads, each part of at least bytes_per_thread bytes.
uint32_t memfile_checksum_threads(memfile *mf, int32_t threads, int64_t bytes_per_thread);

// Every number of a delta is little-endian.
inline void put_le32(unsigned char *out, uint32_t value) {
    for (int i = 0; i < 4; i++) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void put_le64(unsigned char *out, uint64_t value) {
    for (int i = 0; i < 8; i++) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint32_t get_le32(const unsigned char *in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

inline uint64_t get_le64(const unsigned char *in) {
    return uint64_t(get_le32(in)) | uint64_t(get_le32(in + 4)) << 32;
}

// The operation bytes in front of a literal of size bytes: 1 n for size <= 255, else 3 n32.
// Returns their count, 2 or 5.
inline int32_t delta_literal_prefix(unsigned char *out, int32_t size) {
    if (size <= 255) {
        out[0] = DELTA_OP_INSERT_SHORT;
        out[1] = static_cast<unsigned char>(size);
        return 2;
    }
    out[0] = DELTA_OP_INSERT_LONG;
    put_le32(out + 1, uint32_t(size));
    return 5;
}

// The 9 bytes of a copy: 2 offset32 length32.
inline void delta_copy_operation(unsigned char *out, uint32_t offset, uint32_t length) {
    out[0] = DELTA_OP_COPY;
    put_le32(out + 1, offset);
    put_le32(out + 5, length);
}

// The 8 header bytes (checksum and size, little-endian) in one sink call.
[[nodiscard]] int delta_write_header(const output_sink *sink, uint32_t checksum, int32_t size);

// One literal run of n >= 1 target bytes, never split: the prefix 1 n for n <= 255, else
// 3 n32, then the bytes in place, both in one sink call of two ranges.
[[nodiscard]] int delta_write_literal(const output_sink *sink, const char *data, int32_t size);

// The 9 bytes 2 offset32 length32 in one sink call.
[[nodiscard]] int delta_write_copy(const output_sink *sink, int32_t offset, int32_t length);

#endif
