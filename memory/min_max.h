// min_max.h - the smaller and the larger of two values. Both are taken as 64-bit values, so a
// 32-bit size and a 64-bit position or a distance between pointers compare as they are, with
// no cast at the call; a caller that needs 32 bits narrows the result where it knows it fits.
#ifndef SEAM_MEMORY_MIN_MAX_H
#define SEAM_MEMORY_MIN_MAX_H

#include <stdint.h>

inline int64_t smaller(int64_t a, int64_t b) {
    return a < b ? a : b;
}

inline int64_t larger(int64_t a, int64_t b) {
    return a > b ? a : b;
}

#endif
