// span_encode.h - the encoder of bdiff_encode_span() and rabdiff_encode_span() for large inputs,
// in memory bounded by the source's size (see span_encode.cpp).
#ifndef SEAM_BINDELTA_SPAN_ENCODE_H
#define SEAM_BINDELTA_SPAN_ENCODE_H

#include <stdint.h>

#include "seam.h"

// The largest input that the span encoders hand to the in-memory encoders, when neither is
// larger (SEAM_SPAN_IN_MEMORY_MOST, 160 MiB). Up to there the in-memory encoders' indexes (at the
// default block size) stay within 64 MiB plus 1/32 of the source, the bound of the encoder below:
// 48 MiB for the rolling one's table and 68 MiB for the block-hash one's keys and buckets at 160
// MiB, where a source one chunk larger doubles the rolling table to 96 MiB. The in-memory encoders
// also keep every copy of the whole target until they write, which the bound on the target's size
// bounds too.
constexpr int64_t SPAN_IN_MEMORY_MOST = SEAM_SPAN_IN_MEMORY_MOST;
static_assert(SPAN_IN_MEMORY_MOST == int64_t(160) << 20);

// Writes the delta from source to target, whatever their sizes, with anchors on average at least
// block_size bytes apart: of the form call asks for (SEAM_CALL_COMPRESSED_DELTA, else
// SEAM_CALL_CHECKED_DELTA), else of the plain form when both are below 2^31 bytes and of the
// compressed form when either is not. Returns 0, or -1 with the reason in call (or null).
[[nodiscard]] int large_span_encode(const seam_span *source, const seam_span *target,
                                    int64_t block_size, const output_sink *sink, seam_call *call);

// bdiff_encode_span() (rolling false, with options) or rabdiff_encode_span() (rolling true),
// with in_memory_most in place of SPAN_IN_MEMORY_MOST: inputs of at most in_memory_most bytes
// each (and below 2^31) go to the in-memory encoders, others to large_span_encode(). Tests reach
// the bounded path on small inputs through it.
[[nodiscard]] int span_encode_routed(const seam_span *source, const seam_span *target,
                                     const bdiff_options *options, bool rolling,
                                     int64_t in_memory_most, const output_sink *sink,
                                     seam_call *call);

#endif
