// byte_compare.h - how far two byte ranges agree, forwards from their starts or backwards from
// their ends, eight bytes at a time. Both encoders widen matches with these.
#ifndef SEAM_BINDELTA_BYTE_COMPARE_H
#define SEAM_BINDELTA_BYTE_COMPARE_H

#include <stdint.h>
#include <string.h>

#include <bit>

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

// The number of bytes, at most limit, for which a[i] == b[i] from i = 0 on without a break.
inline int64_t count_equal_forward(const char *a, const char *b, int64_t limit) {
    using namespace byte_compare_detail;
    int64_t count = 0;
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

#endif
