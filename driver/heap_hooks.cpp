// heap_hooks.cpp - malloc for small blocks, mappings for large ones: pre-faulted when allocated;
// when resized, whole huge pages that grow without copying and come in only as written. Every
// block has a 16-byte header just before its first byte that tells the two apart: 0 for a heap
// block, else the length of the mapping and where in it the block starts. A request of 0 bytes
// still gets a block of its own, and a resize to 0 never frees.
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

size_t round_to_page(size_t length) {
    return (length + PAGE - 1) & ~(PAGE - 1);
}

// A reservation of length bytes on a 2 MiB boundary, asked for in huge pages; null when the
// address space is short. Nothing of it is present yet.
char *reserve_huge(size_t length) {
    size_t const reserve = length + HUGE_PAGE - PAGE;
    void *const area = mmap(nullptr, reserve, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    auto const first = reinterpret_cast<uintptr_t>(area);
    uintptr_t const aligned = (first + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
    size_t const head = aligned - first;
    if (head != 0) munmap(area, head);
    if (reserve - head > length) {
        munmap(reinterpret_cast<char *>(aligned) + length, reserve - head - length);
    }
    char *const map = reinterpret_cast<char *>(aligned);
    madvise(map, length, MADV_HUGEPAGE);
    return map;
}

// Memory of 2 MiB and more is placed on a 2 MiB boundary and asked for in huge pages: making
// them present costs a fraction of doing it page by page, and the large tables of the encoders,
// read at random, miss the address cache far less. Where the kernel cannot populate ahead of
// use the pages arrive on first touch instead.
void *map_huge(size_t length) {
    size_t const used = round_to_page(length);
    char *const map = reserve_huge(used);
    if (map == nullptr) return nullptr;
    if (madvise(map, used, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
        munmap(map, used);
        return nullptr;
    }
    return finish_mapping(map, used);
}

// A mapped block for size bytes, its pages made present at once: an allocation is filled as
// a rule (a loaded file, a table).
void *map_large(size_t size) {
    size_t const length = size + MAPPED_START;
    if (length >= HUGE_PAGE) return map_huge(length);
    void *const map = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    return finish_mapping(static_cast<char *>(map), length);
}

size_t round_to_huge_page(size_t length) {
    return (length + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
}

// A block that a resize made large: an array that doubles, which may never fill what it has.
// It lies in whole huge pages from a 2 MiB boundary, none of them present until written, so
// that every later growth keeps them whole: a huge page can only back 2 MiB that the mapping
// covers entirely and that hold no small page yet.
void *map_growing(size_t size) {
    size_t const length = round_to_huge_page(size + MAPPED_START);
    char *const map = reserve_huge(length);
    if (map == nullptr) return nullptr;
    return finish_mapping(map, length);
}

// Grows a mapped block to size bytes. One in whole huge pages grows without copying: in place
// when the addresses after it are free, else by moving its pages to another 2 MiB boundary.
// A block allocated below 2 MiB is copied into a growing block.
void *grow_mapping(void *pointer, size_t size) {
    block_header *const header = header_of(pointer);
    size_t const start = header->start;
    char *const map = static_cast<char *>(pointer) - start;
    if ((reinterpret_cast<uintptr_t>(map) & (HUGE_PAGE - 1)) != 0) {
        void *const grown = map_growing(size);
        if (grown == nullptr) return nullptr;
        memcpy(grown, pointer, header->mapped - start);
        munmap(map, header->mapped);
        return grown;
    }
    size_t const length = round_to_huge_page(size + start);
    void *moved = mremap(map, header->mapped, length, 0);
    if (moved == MAP_FAILED) {
        char *const place = reserve_huge(length);
        if (place == nullptr) return nullptr;
        moved = mremap(map, header->mapped, length, MREMAP_MAYMOVE | MREMAP_FIXED, place);
        if (moved == MAP_FAILED) {
            munmap(place, length);
            return nullptr;
        }
    }
    madvise(moved, length, MADV_HUGEPAGE);
    char *const block = static_cast<char *>(moved) + start;
    header_of(block)->mapped = length;
    return block;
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
        if (size + header->start <= header->mapped) return pointer;
        return grow_mapping(pointer, size);
    }
    if (size < LARGE) {
        auto *const grown = static_cast<block_header *>(realloc(header, HEADER + size));
        if (grown == nullptr) return nullptr;
        return reinterpret_cast<char *>(grown) + HEADER;
    }
    // A heap block growing past the threshold moves into a mapping. Heap blocks are always
    // smaller than the threshold, so all the bytes the caller had fit.
    size_t const old_size = malloc_usable_size(header) - HEADER;
    void *const moved = map_growing(size);
    if (moved == nullptr) return nullptr;
    memcpy(moved, pointer, old_size < size ? old_size : size);
    free(header);
    return moved;
}

}  // namespace

const alloc_hooks DRIVER_HEAP_HOOKS = {nullptr, heap_allocate, heap_release, heap_reallocate};
