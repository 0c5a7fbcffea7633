// grow_array.h - arrays that start from an estimate of their final size and double when it was
// low. An estimate can be far too high (the line estimate samples only the first lines), so the
// start is capped: what is reserved up front stays small whatever the estimate, and an array
// costs in proportion to the elements really stored.
#ifndef SEAM_MEMORY_GROW_ARRAY_H
#define SEAM_MEMORY_GROW_ARRAY_H

#include <stdint.h>

#include "memory/wide_size.h"

// The most bytes an array sized from an estimate starts with; beyond that it doubles as it
// fills, so a wrong estimate costs at most this much.
constexpr int64_t GROW_ARRAY_START_BYTES = int64_t(1) << 19;

// The starting capacity for an estimated count of elements of element_size bytes: the estimate
// (at least 1), capped at GROW_ARRAY_START_BYTES of elements.
inline int64_t grow_array_start(int64_t estimate, uint64_t element_size) {
    int64_t const most = GROW_ARRAY_START_BYTES / int64_t(element_size);
    int64_t const capped = estimate < most ? estimate : most;
    return capped > 0 ? capped : 1;
}

// Makes room for needed elements of element_size bytes in *array (null for none yet, then it is
// allocated), doubling *capacity until it suffices, never past what the hooks can express.
// 0, or -1 when memory runs out or the size cannot be expressed (array and capacity unchanged).
[[nodiscard]] inline int grow_array(void **array, int64_t *capacity, int64_t needed,
                                    uint64_t element_size) {
    if (needed <= *capacity && *array != nullptr) return 0;
    int64_t const most = int64_t(UINT32_MAX / element_size);
    if (needed > most) return -1;
    int64_t grown = *capacity > 0 ? *capacity : 1;
    while (grown < needed) grown *= 2;
    if (grown > most) grown = most;
    void *const resized = *array == nullptr ? engine_allocate_array(grown, element_size)
                                            : engine_reallocate_array(*array, grown, element_size);
    if (resized == nullptr) return -1;
    *array = resized;
    *capacity = grown;
    return 0;
}

// The same for a typed array.
template <typename T>
[[nodiscard]] inline int grow_array(T **array, int64_t *capacity, int64_t needed) {
    void *untyped = *array;
    if (grow_array(&untyped, capacity, needed, sizeof(T)) < 0) return -1;
    *array = static_cast<T *>(untyped);
    return 0;
}

#endif
