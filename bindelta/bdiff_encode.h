// bdiff_encode.h - the block-hash delta encoder behind bdiff_encode(): the source is cut into
// blocks of B bytes at offsets 0, B, 2B, ..., indexed by checksum, and the block-sized window at
// every target position is looked up; a window whose bytes agree with an indexed block for at
// least BDIFF_MIN_MATCH bytes becomes a copy, the rest becomes literals. Written while scanning.
#ifndef SEAM_BINDELTA_BDIFF_ENCODE_H
#define SEAM_BINDELTA_BDIFF_ENCODE_H

#include <stdint.h>
#include <string.h>

#include <bit>

#include "seam.h"

// The shortest copy; agreements of 1 to 8 bytes count as no match.
constexpr int32_t BDIFF_MIN_MATCH = 9;
// Smaller block sizes (0 and negative ones included) count as this one.
constexpr int32_t BDIFF_MIN_BLOCK_SIZE = 16;
// At one target position only the first this many entries of the window's checksum, in
// ascending offset order, are candidates. It keeps sources made of one repeated block
// (zero-filled images) from making the scan quadratic; below the bound the result is that of
// comparing every entry of the checksum.
constexpr int32_t BDIFF_MAX_CANDIDATES = 128;

// One indexed block of the source.
struct block_entry {
    int32_t offset;  // of the block's first byte in the source
    uint32_t hash;   // delta checksum of the block's bytes, started from 0
};

// Bytes of a key of the index, least significant first.
constexpr int BLOCK_KEY_BYTES = 6;

// The source's blocks by checksum, ordered by bucket (index_bucket), within a bucket by
// checksum, and among equal checksums by ascending offset. Bucket b holds the keys from
// bucket_starts[b] up to (not including) bucket_starts[b + 1]. A lookup finds the first key of
// its checksum inside the bucket by search and then steps only over keys of that checksum,
// however many blocks of other checksums share the bucket.
//
// A key is a block's checksum_high_part above its block number (offset / block size) in the
// low block_bits bits. Within a bucket the high part tells the checksums apart (the bucket and
// the high part give the low bits back), so a key holds what a block needs in fewer bytes than
// an offset and a checksum: at most 32 - bits high bits and bits + 3 block bits (the block
// count is at most 8 << bits).
struct block_index {
    const char *start;  // first source byte; null for an empty source
    const char *end;    // one past the last source byte; null for an empty source
    int bits;           // 2^bits buckets
    int block_bits;     // bits of the block number at the bottom of a key
    int32_t block_size;
    int32_t count;           // number of keys: one per block
    int32_t *bucket_starts;  // 2^bits + 1 positions in keys, the last one count
    unsigned char *keys;     // count keys, then room for an eight-byte read of the last one;
                             // null for an empty source
};

// The bits of a checksum above the low bits of a table of 2^bits buckets.
inline uint32_t checksum_high_part(uint32_t hash, int bits) {
    return bits < 32 ? hash >> bits : 0;
}

// The low bits of hash plus multiplier times its high part, modulo 2^bits. For a given bucket
// and high part the low bits are fixed, so the checksums of one bucket are told apart by their
// high parts alone and ascend with them.
inline uint32_t bucket_with_multiplier(uint32_t hash, int bits, uint32_t multiplier) {
    uint64_t const mask = (uint64_t(1) << bits) - 1;
    return uint32_t((hash + checksum_high_part(hash, bits) * multiplier) & mask);
}

// The bucket of a checksum: the low bits of hash + (hash >> bits), taken modulo 2^32. The engine
// does not use it: the index places checksums with index_bucket() below.
inline uint32_t block_bucket(uint32_t hash, int bits) {
    return bucket_with_multiplier(hash, bits, 1);
}

// The checksums of short blocks differ mostly in their high bits (the sum of 16 bytes of text
// spans a few hundred values), which block_bucket would crowd into a small part of the table;
// a large odd multiplier spreads them over all of it.
constexpr uint32_t INDEX_MULTIPLIER = 0x9E3779B1u;

// The bucket of a checksum in the index.
inline uint32_t index_bucket(uint32_t hash, int bits) {
    return bucket_with_multiplier(hash, bits, INDEX_MULTIPLIER);
}

// The checksum of bucket (below 2^bits, bits below 32) and high part: the one whose
// index_bucket is bucket and whose checksum_high_part is high.
inline uint32_t checksum_of(uint32_t bucket, uint32_t high, int bits) {
    uint32_t const mask = (uint32_t(1) << bits) - 1;
    return high << bits | ((bucket - high * INDEX_MULTIPLIER) & mask);
}

// Key i of an array of keys followed by room for an eight-byte read.
inline uint64_t load_key(const unsigned char *keys, int64_t i) {
    uint64_t word;
    memcpy(&word, keys + i * BLOCK_KEY_BYTES, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word & ((uint64_t(1) << (8 * BLOCK_KEY_BYTES)) - 1);
}

// Key i of the index.
inline uint64_t index_key(const block_index *index, int32_t i) {
    return load_key(index->keys, i);
}

inline uint32_t key_high_part(const block_index *index, uint64_t key) {
    return uint32_t(key >> index->block_bits);
}

inline int32_t key_offset(const block_index *index, uint64_t key) {
    return int32_t(key & ((uint64_t(1) << index->block_bits) - 1)) * index->block_size;
}

// Entry i of the index, which lies in bucket.
inline block_entry index_entry(const block_index *index, uint32_t bucket, int32_t i) {
    uint64_t const key = index_key(index, i);
    return {key_offset(index, key), checksum_of(bucket, key_high_part(index, key), index->bits)};
}

// The index has an eighth as many buckets as blocks (the power of two of at least S / B + 1,
// divided by 8), at least 2: with the checksums spread, a bucket holds a few entries, a cache
// line or two, and the bucket starts take at most a byte per block.
int block_index_bits(int32_t source_size, int32_t block_size);

// The index is built through groups of 2^block_index_fine_bits(bits) neighbouring buckets,
// 2^10 groups up to 2^23 buckets and more beyond, so that a key waiting in its group also
// holds the bucket within the group: at most 8 * BLOCK_KEY_BYTES - 35 bits.
int block_index_fine_bits(int bits);

// Indexes the blocks of source for block size block_size (>= 1). Returns 0, or -1 when memory
// runs out, having released all it took.
[[nodiscard]] int block_index_build(const membuf *source, int32_t block_size, block_index *index);

// How the encoder shares its work out: the threads it may use, and the least work that pays
// for a thread. The delta is the same whatever these values.
struct bdiff_threading {
    int32_t threads;
    int32_t scan_min_chunk;        // fewest target bytes in a chunk of the scan (>= 1)
    int32_t scan_reach;            // how far past its chunk a chunk's walk measures a copy (>= 9)
    int64_t min_bytes_per_thread;  // fewest bytes of input per thread, for each piece of work
};

// The values measured to pay on ordinary machines, for up to threads threads.
bdiff_threading bdiff_threading_for(int32_t threads);

// block_index_build() shared out as threading says: the same index.
[[nodiscard]] int block_index_build_threads(const membuf *source, int32_t block_size,
                                            block_index *index, const bdiff_threading *threading);

// Gives back the bucket starts and the keys of an index built by block_index_build().
void block_index_release(block_index *index);

// Writes the delta from source to target through sink, its work shared out as threading says
// (the delta is the same for any count; the sink is called from the caller's thread). Returns 0, or
// -1 when memory runs out (nothing written) or the sink fails (what it accepted stays written).
[[nodiscard]] int block_hash_encode(const membuf *source, const membuf *target,
                                    const bdiff_options *options, const output_sink *sink,
                                    const bdiff_threading *threading);

#endif
