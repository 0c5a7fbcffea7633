// block_store.cpp - a pool of fixed-size records carved from equal chunks: one engine_allocate()
// per chunk, one release walk, every record given back at once. The engine does not use the
// pool: line preparation keeps the records of a side in one flat array that doubles
// (memory/grow_array.h), which costs no pointer per record and reads in order.
#include "memory/block_store.h"

#include <stddef.h>

#include "memory/wide_size.h"
#include "seam.h"

namespace {
// Elements start after the chunk's fields, rounded up so that pointers inside them stay aligned.
constexpr uint64_t CHUNK_HEADER = (sizeof(block_store_chunk) + alignof(max_align_t) - 1) /
                                  alignof(max_align_t) * alignof(max_align_t);
}  // namespace

int block_store_init(block_store *store, int32_t element_size, int32_t elements_per_chunk) {
    int64_t const bytes = int64_t(element_size) * elements_per_chunk;
    store->head = nullptr;
    store->tail = nullptr;
    store->element_size = element_size;
    // A chunk that the hooks could not express is remembered as -1: its allocation will fail.
    store->chunk_bytes = bytes > INT32_MAX ? -1 : int32_t(bytes);
    store->alloc_chunk = nullptr;
    return 0;
}

void *block_store_alloc(block_store *store) {
    block_store_chunk *chunk = store->alloc_chunk;
    if (chunk == nullptr || chunk->used >= store->chunk_bytes) {
        if (store->chunk_bytes < store->element_size) return nullptr;
        chunk = static_cast<block_store_chunk *>(
            engine_allocate_array(store->chunk_bytes, 1, CHUNK_HEADER));
        if (chunk == nullptr) return nullptr;
        chunk->next = nullptr;
        chunk->used = 0;
        if (store->tail != nullptr) {
            store->tail->next = chunk;
        } else {
            store->head = chunk;
        }
        store->tail = chunk;
        store->alloc_chunk = chunk;
    }
    void *const element = reinterpret_cast<char *>(chunk) + CHUNK_HEADER + chunk->used;
    chunk->used += store->element_size;
    return element;
}

void block_store_release(block_store *store) {
    block_store_chunk *chunk = store->head;
    while (chunk != nullptr) {
        block_store_chunk *const next = chunk->next;
        engine_release(chunk);
        chunk = next;
    }
}

int hash_table_bits(uint32_t size) {
    if (size <= 1) return 1;
    int bits = 0;
    uint64_t value = 1;
    while (bits < 32 && value < size) {
        value *= 2;
        bits++;
    }
    return bits;
}
