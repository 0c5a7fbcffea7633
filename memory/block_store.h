// block_store.h - a pool of fixed-size records handed out from equal chunks and given back all
// at once (which the engine does not use any more: see block_store.cpp), and the sizing of
// power-of-two hash tables.
#ifndef SEAM_MEMORY_BLOCK_STORE_H
#define SEAM_MEMORY_BLOCK_STORE_H

#include <stdint.h>

struct block_store_chunk {
    block_store_chunk *next;
    int32_t used;  // bytes handed out so far
    // chunk_bytes bytes of elements follow, suitably aligned
};

struct block_store {
    block_store_chunk *head;
    block_store_chunk *tail;
    int32_t element_size;
    int32_t chunk_bytes;  // element_size x elements per chunk
    block_store_chunk *alloc_chunk;
};

// Prepares an empty store; takes no memory until the first element. Both counts are >= 1.
// A chunk size beyond 32 bits makes every later block_store_alloc() fail. Returns 0.
int block_store_init(block_store *store, int32_t element_size, int32_t elements_per_chunk);

// element_size fresh (not cleared) bytes that keep their address until the store is released;
// null when a new chunk is needed and cannot be allocated (the store is then unchanged).
[[nodiscard]] void *block_store_alloc(block_store *store);

// Gives back every chunk. The store must be initialised again before further use.
void block_store_release(block_store *store);

// Bits of a power-of-two table for size entries: the smallest b with 2^b >= size, in 1..32.
int hash_table_bits(uint32_t size);

#endif
