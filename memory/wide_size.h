// wide_size.h - allocation sizes computed in 64 bits. A size that the hooks cannot express
// (above UINT32_MAX) is an allocation failure, never a truncated request.
#ifndef SEAM_MEMORY_WIDE_SIZE_H
#define SEAM_MEMORY_WIDE_SIZE_H

#include <stdint.h>

#include "seam.h"

// engine_allocate() of count elements of element_size bytes, plus extra bytes; null when the
// total does not fit the hooks' 32-bit size or count is negative.
[[nodiscard]] inline void *engine_allocate_array(int64_t count, uint64_t element_size,
                                                 uint64_t extra = 0) {
    if (count < 0 || count > int64_t(UINT32_MAX) || element_size > UINT32_MAX) return nullptr;
    uint64_t const bytes = uint64_t(count) * element_size + extra;
    if (bytes > UINT32_MAX) return nullptr;
    return engine_allocate(uint32_t(bytes));
}

// engine_reallocate() of an array to count elements of element_size bytes; null (the old array
// untouched) when the size does not fit the hooks.
[[nodiscard]] inline void *engine_reallocate_array(void *pointer, int64_t count,
                                                   uint64_t element_size) {
    if (count < 0 || count > int64_t(UINT32_MAX) || element_size > UINT32_MAX) return nullptr;
    uint64_t const bytes = uint64_t(count) * element_size;
    if (bytes > UINT32_MAX) return nullptr;
    return engine_reallocate(pointer, uint32_t(bytes));
}

#endif
