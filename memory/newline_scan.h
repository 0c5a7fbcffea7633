// newline_scan.h - finding the newlines of text. Splitting text into lines with one memchr
// call per line pays the call's set-up on every short line; the SSE2 builds instead compare 64
// bytes with the newline byte and take the places of all the newlines among them from one mask.
// The scalar builds find newlines with memchr alone. The text diff's splitter reads the masks
// itself; the patcher's line indexes go through scan_newlines().
#ifndef SEAM_MEMORY_NEWLINE_SCAN_H
#define SEAM_MEMORY_NEWLINE_SCAN_H

#include <stdint.h>
#include <string.h>

#include <bit>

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

// Calls take(line_end) for every newline in data ... end, line_end pointing just after it, in
// order; stops at the first call that returns a negative value. The newlines of 64 bytes are
// taken from one mask, memchr finds those of the last bytes. 0, or -1 when a take() failed.
template <typename Take>
[[nodiscard]] int scan_newlines(const char *data, const char *end, Take &&take) {
#if SEAM_USE_SSE2
    for (; end - data >= 64; data += 64) {
        for (uint64_t mask = newline_mask_64(data); mask != 0; mask &= mask - 1) {
            if (take(data + std::countr_zero(mask) + 1) < 0) return -1;
        }
    }
#endif
    while (data < end) {
        auto const *found = static_cast<const char *>(memchr(data, '\n', size_t(end - data)));
        if (found == nullptr) break;
        data = found + 1;
        if (take(data) < 0) return -1;
    }
    return 0;
}

#endif
