// emmintrin.h for the WebAssembly build: the SSE2 intrinsics that the engine's kernels use,
// each made of WebAssembly SIMD instructions with the same result, so that the module runs the
// engine's vector kernels instead of their scalar forms. tools/build-wasm puts this folder
// ahead of the compiler's own headers and defines __SSE2__ for the engine's sources.
#ifndef SEAM_WASM_EMMINTRIN_H
#define SEAM_WASM_EMMINTRIN_H

#include <stdint.h>
#include <wasm_simd128.h>

typedef v128_t __m128i;

#define SEAM_SSE2_INLINE static inline __attribute__((always_inline))

SEAM_SSE2_INLINE __m128i _mm_loadu_si128(const __m128i *p) {
    return wasm_v128_load(p);
}

SEAM_SSE2_INLINE void _mm_storeu_si128(__m128i *p, __m128i a) {
    wasm_v128_store(p, a);
}

SEAM_SSE2_INLINE __m128i _mm_setzero_si128(void) {
    return wasm_i64x2_splat(0);
}

SEAM_SSE2_INLINE __m128i _mm_set1_epi8(char b) {
    return wasm_i8x16_splat((int8_t)b);
}

SEAM_SSE2_INLINE __m128i _mm_set_epi64x(int64_t high, int64_t low) {
    return wasm_i64x2_make(low, high);
}

SEAM_SSE2_INLINE __m128i _mm_setr_epi16(short e0, short e1, short e2, short e3, short e4, short e5,
                                        short e6, short e7) {
    return wasm_i16x8_make(e0, e1, e2, e3, e4, e5, e6, e7);
}

SEAM_SSE2_INLINE __m128i _mm_and_si128(__m128i a, __m128i b) {
    return wasm_v128_and(a, b);
}

SEAM_SSE2_INLINE __m128i _mm_xor_si128(__m128i a, __m128i b) {
    return wasm_v128_xor(a, b);
}

SEAM_SSE2_INLINE __m128i _mm_add_epi32(__m128i a, __m128i b) {
    return wasm_i32x4_add(a, b);
}

SEAM_SSE2_INLINE __m128i _mm_add_epi64(__m128i a, __m128i b) {
    return wasm_i64x2_add(a, b);
}

SEAM_SSE2_INLINE __m128i _mm_cmpeq_epi8(__m128i a, __m128i b) {
    return wasm_i8x16_eq(a, b);
}

SEAM_SSE2_INLINE __m128i _mm_cmpeq_epi32(__m128i a, __m128i b) {
    return wasm_i32x4_eq(a, b);
}

SEAM_SSE2_INLINE int _mm_cvtsi128_si32(__m128i a) {
    return wasm_i32x4_extract_lane(a, 0);
}

SEAM_SSE2_INLINE int _mm_movemask_epi8(__m128i a) {
    return (int)wasm_i8x16_bitmask(a);
}

// Signed 16-bit products, adjacent pairs summed into 32 bits (pmaddwd, wrapping alike).
SEAM_SSE2_INLINE __m128i _mm_madd_epi16(__m128i a, __m128i b) {
    return wasm_i32x4_dot_i16x8(a, b);
}

// The low 32 bits of each 64-bit lane multiplied, unsigned, into 64 bits.
SEAM_SSE2_INLINE __m128i _mm_mul_epu32(__m128i a, __m128i b) {
    __m128i const low = wasm_i64x2_splat(0xffffffff);
    return wasm_i64x2_mul(wasm_v128_and(a, low), wasm_v128_and(b, low));
}

// The sums of the absolute differences of the bytes of each 8-byte half, in its 64-bit lane.
SEAM_SSE2_INLINE __m128i _mm_sad_epu8(__m128i a, __m128i b) {
    __m128i const difference = wasm_v128_or(wasm_u8x16_sub_sat(a, b), wasm_u8x16_sub_sat(b, a));
    __m128i const quads =
        wasm_u32x4_extadd_pairwise_u16x8(wasm_u16x8_extadd_pairwise_u8x16(difference));
    return wasm_i64x2_add(wasm_v128_and(quads, wasm_i64x2_splat(0xffffffff)),
                          wasm_u64x2_shr(quads, 32));
}

SEAM_SSE2_INLINE __m128i _mm_srli_epi64(__m128i a, int count) {
    return count > 63 ? _mm_setzero_si128() : wasm_u64x2_shr(a, (uint32_t)count);
}

SEAM_SSE2_INLINE __m128i _mm_unpacklo_epi8(__m128i a, __m128i b) {
    return wasm_i8x16_shuffle(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}

SEAM_SSE2_INLINE __m128i _mm_unpackhi_epi8(__m128i a, __m128i b) {
    return wasm_i8x16_shuffle(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}

#define _MM_SHUFFLE(z, y, x, w) (((z) << 6) | ((y) << 4) | ((x) << 2) | (w))

// The lanes named by the constant order, lane 0 from its low two bits.
#define _mm_shuffle_epi32(a, order)                                                 \
    wasm_i32x4_shuffle((a), (a), (order)&3, ((order) >> 2) & 3, ((order) >> 4) & 3, \
                       ((order) >> 6) & 3)

// The register shifted right by the constant count of bytes (at most 16), zeros shifted in.
#define _mm_srli_si128(a, count)                                                           \
    wasm_i8x16_shuffle((a), wasm_i64x2_splat(0), (count) + 0, (count) + 1, (count) + 2,    \
                       (count) + 3, (count) + 4, (count) + 5, (count) + 6, (count) + 7,    \
                       (count) + 8, (count) + 9, (count) + 10, (count) + 11, (count) + 12, \
                       (count) + 13, (count) + 14, (count) + 15)

#endif
