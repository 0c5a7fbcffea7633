// byte_compare.h - comparisons of byte ranges: whether two ranges are equal, how far they agree
// forwards from their starts or backwards from their ends, and whether eight bytes are all 0.
// They read words, or 16 bytes at once with the SSE2 kernels, where a byte loop would cost a
// branch per byte. Line preparation compares lines and runs of lines with them, the encoders
// widen matches, and the text diff passes runs of unchanged lines eight marks at a time.
//
// Every step is taken while the bytes left allow it, so no index passes the size it counts up
// to, even for ranges of 2^31 - 1 bytes.
#ifndef SEAM_MEMORY_BYTE_COMPARE_H
#define SEAM_MEMORY_BYTE_COMPARE_H

#include <stdint.h>
#include <string.h>

#include <bit>

#include "memory/vector_kernels.h"
#if SEAM_USE_SSE2
#include <emmintrin.h>
#endif

namespace byte_compare_detail {

inline uint64_t load64(const char *at) {
    uint64_t word;
    memcpy(&word, at, sizeof word);
    return word;
}

// The number of equal bytes at the low-address end of two words that differ.
inline int64_t leading_equal_bytes(uint64_t difference) {
    if constexpr (std::endian::native == std::endian::little) {
        return std::countr_zero(difference) / 8;
    } else {
        return std::countl_zero(difference) / 8;
    }
}

// The number of equal bytes at the high-address end of two words that differ.
inline int64_t trailing_equal_bytes(uint64_t difference) {
    if constexpr (std::endian::native == std::endian::little) {
        return std::countl_zero(difference) / 8;
    } else {
        return std::countr_zero(difference) / 8;
    }
}

}  // namespace byte_compare_detail

// Whether the size bytes at x and at y are equal, eight at a time; the last word of a range of
// eight bytes or more is the one that ends with its last byte.
inline bool same_bytes(const char *x, const char *y, int32_t size) {
    using namespace byte_compare_detail;
    if (size < 8) {
        for (int32_t k = 0; k < size; k++) {
            if (x[k] != y[k]) return false;
        }
        return true;
    }
    for (int32_t k = 0; size - k > 8; k += 8) {
        if (load64(x + k) != load64(y + k)) return false;
    }
    return load64(x + size - 8) == load64(y + size - 8);
}

// The number of bytes, at most limit, for which a[i] == b[i] from i = 0 on without a break.
inline int64_t count_equal_forward(const char *a, const char *b, int64_t limit) {
    using namespace byte_compare_detail;
    int64_t count = 0;
#if SEAM_USE_SSE2
    while (limit - count >= 16) {
        __m128i const u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + count));
        __m128i const v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + count));
        uint32_t const differ = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(u, v))) ^ 0xffffu;
        if (differ != 0) return count + std::countr_zero(differ);
        count += 16;
    }
#endif
    while (limit - count >= 8) {
        uint64_t const difference = load64(a + count) ^ load64(b + count);
        if (difference != 0) return count + leading_equal_bytes(difference);
        count += 8;
    }
    while (count < limit && a[count] == b[count]) count++;
    return count;
}

// The number of bytes, at most limit, for which a[-1 - i] == b[-1 - i] from i = 0 on without a
// break: how far the ranges ending just before a and b agree backwards.
inline int64_t count_equal_backward(const char *a, const char *b, int64_t limit) {
    using namespace byte_compare_detail;
    int64_t count = 0;
    while (limit - count >= 8) {
        uint64_t const difference = load64(a - count - 8) ^ load64(b - count - 8);
        if (difference != 0) return count + trailing_equal_bytes(difference);
        count += 8;
    }
    while (count < limit && a[-1 - count] == b[-1 - count]) count++;
    return count;
}

// Whether the eight bytes from p on are all 0.
inline bool zero_word(const char *p) {
    return byte_compare_detail::load64(p) == 0;
}

#endif
