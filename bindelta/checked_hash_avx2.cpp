// checked_hash_avx2.cpp - the XXH3 of the checked deltas built a second time for AVX2, whose
// registers take 32 bytes a step where the SSE2 build that every x86-64 processor runs takes 16
// (`bench/threshold_probe hash` times both); checked_form.h takes it when the processor has
// AVX2. Both give the same hashes. Only this file is built for AVX2 (by target pragmas, so no
// build needs a flag of its own), and nothing reaches it on a processor without.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "memory/vector_kernels.h"

#if SEAM_USE_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include <immintrin.h>
#define XXH_INLINE_ALL
#define XXH_VECTOR 2  // XXH_AVX2
#include <xxhash.h>

bool checked_hash_wide() {
    return __builtin_cpu_supports("avx2");
}

void checked_hash_update_wide(XXH3_state_t *state, const void *data, size_t size) {
    XXH3_128bits_update(state, data, size);
}

XXH128_hash_t checked_hash_wide_128(const void *data, size_t size) {
    return XXH3_128bits(data, size);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
