// simd_memchr.cpp - memchr() for the WebAssembly build, sixteen bytes at a time with the SIMD
// instructions. It takes the place of the C library's byte-at-a-time one when the module is
// linked (the engine finds line ends with memchr(), a fifth of a text diff's time without it).
#include <stddef.h>
#include <stdint.h>
#include <wasm_simd128.h>

extern "C" void *memchr(const void *data, int byte, size_t size) {
    auto const *at = static_cast<const unsigned char *>(data);
    auto const wanted = static_cast<unsigned char>(byte);
    v128_t const pattern = wasm_i8x16_splat(static_cast<int8_t>(wanted));
    for (; size >= 16; size -= 16, at += 16) {
        uint32_t const hits = wasm_i8x16_bitmask(wasm_i8x16_eq(wasm_v128_load(at), pattern));
        if (hits != 0) return const_cast<unsigned char *>(at + __builtin_ctz(hits));
    }
    for (; size != 0; size--, at++) {
        if (*at == wanted) return const_cast<unsigned char *>(at);
    }
    return nullptr;
}
