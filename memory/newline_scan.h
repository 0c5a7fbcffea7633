// newline_scan.h - the newlines of 64 bytes at once. Splitting text into lines with one memchr
// call per line pays the call's set-up on every short line; the SSE2 builds instead compare 64
// bytes with the newline byte and take the places of all the newlines among them from one mask.
// The scalar builds find newlines with memchr alone.
#ifndef SEAM_MEMORY_NEWLINE_SCAN_H
#define SEAM_MEMORY_NEWLINE_SCAN_H

#include <stdint.h>

#include "memory/vector_kernels.h"
#if SEAM_USE_SSE2
#include <emmintrin.h>

// Bit k is set when p[k] is a newline, for k from 0 to 63; all 64 bytes must be readable.
inline uint64_t newline_mask_64(const char *p) {
    __m128i const newline = _mm_set1_epi8('\n');
    uint64_t mask = 0;
    for (int k = 0; k < 4; k++) {
        __m128i const bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        mask |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)))) << (16 * k);
    }
    return mask;
}
#endif

#endif
