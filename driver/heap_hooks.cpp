// heap_hooks.cpp - malloc for small blocks, pre-faulted mappings for large ones. Every block
// carries a 16-byte header that tells the two apart: 0 for a heap block, else the length of the
// mapping. A request of 0 bytes still gets a block of its own, and a resize to 0 never frees.
#include "driver/heap_hooks.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

namespace {

constexpr size_t HEADER = 16;
constexpr size_t LARGE = size_t(1) << 20;

struct block_header {
    size_t mapped;  // 0 for a heap block, else the length of the whole mapping
    size_t unused;
};

block_header *header_of(void *pointer) {
    return reinterpret_cast<block_header *>(static_cast<char *>(pointer) - HEADER);
}

void *map_large(size_t size) {
    size_t const length = size + HEADER;
    void *const map = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    static_cast<block_header *>(map)->mapped = length;
    return static_cast<char *>(map) + HEADER;
}

void *heap_allocate(void *, uint32_t size) {
    if (size >= LARGE) return map_large(size);
    auto *const header = static_cast<block_header *>(malloc(HEADER + size));
    if (header == nullptr) return nullptr;
    header->mapped = 0;
    return reinterpret_cast<char *>(header) + HEADER;
}

void heap_release(void *, void *pointer) {
    if (pointer == nullptr) return;
    block_header *const header = header_of(pointer);
    if (header->mapped != 0) {
        munmap(header, header->mapped);
    } else {
        free(header);
    }
}

void *heap_reallocate(void *context, void *pointer, uint32_t size) {
    if (pointer == nullptr) return heap_allocate(context, size);
    block_header *const header = header_of(pointer);
    if (header->mapped != 0) {
        if (size + HEADER <= header->mapped) return pointer;
        void *const moved = mremap(header, header->mapped, size + HEADER, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        static_cast<block_header *>(moved)->mapped = size + HEADER;
        return static_cast<char *>(moved) + HEADER;
    }
    if (size < LARGE) {
        auto *const grown = static_cast<block_header *>(realloc(header, HEADER + size));
        if (grown == nullptr) return nullptr;
        return reinterpret_cast<char *>(grown) + HEADER;
    }
    // A heap block growing past the threshold moves into a mapping. Heap blocks are always
    // smaller than the threshold, so all the bytes the caller had fit.
    size_t const old_size = malloc_usable_size(header) - HEADER;
    void *const moved = map_large(size);
    if (moved == nullptr) return nullptr;
    memcpy(moved, pointer, old_size < size ? old_size : size);
    free(header);
    return moved;
}

}  // namespace

const alloc_hooks DRIVER_HEAP_HOOKS = {nullptr, heap_allocate, heap_release, heap_reallocate};
