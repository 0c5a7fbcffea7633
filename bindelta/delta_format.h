// delta_format.h - the writer rules of the binary delta, shared by both encoders so that the
// same decisions always give the same bytes. The checksum and the applier are in seam.h.
#ifndef SEAM_BINDELTA_DELTA_FORMAT_H
#define SEAM_BINDELTA_DELTA_FORMAT_H

#include <stdint.h>

#include "seam.h"

// The modulus of both sums of the source checksum; the block-hash encoder's rolling window
// must reduce by the same one to give the same values.
inline constexpr uint32_t ADLER_MODULUS = 65521;

// The 8 header bytes (checksum and size, little-endian) in one sink call.
[[nodiscard]] int delta_write_header(const output_sink *sink, uint32_t checksum, int32_t size);

// One literal run of n >= 1 target bytes, never split: the prefix 1 n for n <= 255, else
// 3 n32, then the bytes in place, both in one sink call of two ranges.
[[nodiscard]] int delta_write_literal(const output_sink *sink, const char *data, int32_t size);

// The 9 bytes 2 offset32 length32 in one sink call.
[[nodiscard]] int delta_write_copy(const output_sink *sink, int32_t offset, int32_t length);

#endif
