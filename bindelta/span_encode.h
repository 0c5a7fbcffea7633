// span_encode.h - the encoder of bdiff_encode_span() and rabdiff_encode_span() for inputs past
// 2^31 - 1 bytes, in memory bounded by the source's size (see span_encode.cpp).
#ifndef SEAM_BINDELTA_SPAN_ENCODE_H
#define SEAM_BINDELTA_SPAN_ENCODE_H

#include <stdint.h>

#include "seam.h"

// Writes the compressed delta (the checked one when call asks for SEAM_CALL_CHECKED_DELTA
// alone) from source to target, whatever their sizes, with anchors on average at least
// block_size bytes apart. Returns 0, or -1 with the reason in call (or null).
[[nodiscard]] int large_span_encode(const seam_span *source, const seam_span *target,
                                    int64_t block_size, const output_sink *sink, seam_call *call);

#endif
