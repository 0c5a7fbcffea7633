// prefetch.h - a hint that the bytes at an address are read soon, so that their fetch from
// memory starts ahead of the read. Built for WebAssembly, which has no prefetch instruction, it
// is a load of the byte whose value nothing uses: the processor starts the fetch and goes on
// with the instructions after it (the hash table lookups of line preparation took a fifth less
// time so in Node). Such a load is checked against the module's memory like any other, so only
// addresses of objects in use are given, never one past an end.
#ifndef SEAM_MEMORY_PREFETCH_H
#define SEAM_MEMORY_PREFETCH_H

inline void prefetch_read(const void *address) {
#if defined(__wasm__)
    __asm__ volatile("local.get %0\n\ti32.load8_u 0\n\tdrop" : : "r"(address));
#else
    __builtin_prefetch(address);
#endif
}

#endif
