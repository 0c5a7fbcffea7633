// heap_hooks.cpp - malloc for small blocks, pre-faulted mappings for large ones. Every block
// has a 16-byte header just before its first byte that tells the two apart: 0 for a heap block,
// else the length of the mapping and where in it the block starts. A request of 0 bytes still
// gets a block of its own, and a resize to 0 never frees.
#include "driver/heap_hooks.h"

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr size_t HEADER = 16;
constexpr size_t LARGE = size_t(1) << 20;
constexpr size_t HUGE_PAGE = size_t(2) << 20;
constexpr size_t PAGE = 4096;

// A mapped block starts one cache line into its mapping. The kernel copies a file into memory
// several times slower when the destination begins a few bytes into a page, as a block right
// behind a 16-byte header would.
constexpr size_t MAPPED_START = 64;

struct block_header {
    size_t mapped;  // 0 for a heap block, else the length of the whole mapping
    size_t start;   // for a mapped block, its distance from the start of the mapping
};

block_header *header_of(void *pointer) {
    return reinterpret_cast<block_header *>(static_cast<char *>(pointer) - HEADER);
}

void *finish_mapping(char *map, size_t length) {
    char *const block = map + MAPPED_START;
    *header_of(block) = block_header{length, MAPPED_START};
    return block;
}

// Memory of 2 MiB and more is placed on a 2 MiB boundary and asked for in huge pages: making
// them present costs a fraction of doing it page by page, and the large tables of the encoders,
// read at random, miss the address cache far less. Where the kernel cannot populate ahead of
// use the pages arrive on first touch instead.
void *map_huge(size_t length) {
    size_t const reserve = length + HUGE_PAGE - PAGE;
    void *const area = mmap(nullptr, reserve, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    auto const first = reinterpret_cast<uintptr_t>(area);
    uintptr_t const aligned = (first + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
    size_t const head = aligned - first;
    size_t const used = (length + PAGE - 1) & ~(PAGE - 1);
    if (head != 0) munmap(area, head);
    if (reserve - head > used) munmap(reinterpret_cast<char *>(aligned) + used, reserve - head - used);
    char *const map = reinterpret_cast<char *>(aligned);
    madvise(map, used, MADV_HUGEPAGE);
    if (madvise(map, used, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
        munmap(map, used);
        return nullptr;
    }
    return finish_mapping(map, used);
}

void *map_large(size_t size) {
    size_t const length = size + MAPPED_START;
    if (length >= HUGE_PAGE) return map_huge(length);
    void *const map = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    return finish_mapping(static_cast<char *>(map), length);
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
        munmap(static_cast<char *>(pointer) - header->start, header->mapped);
    } else {
        free(header);
    }
}

void *heap_reallocate(void *context, void *pointer, uint32_t size) {
    if (pointer == nullptr) return heap_allocate(context, size);
    block_header *const header = header_of(pointer);
    if (header->mapped != 0) {
        size_t const start = header->start;
        if (size + start <= header->mapped) return pointer;
        char *const map = static_cast<char *>(pointer) - start;
        void *const moved = mremap(map, header->mapped, size + start, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        char *const block = static_cast<char *>(moved) + start;
        header_of(block)->mapped = size + start;
        return block;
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
