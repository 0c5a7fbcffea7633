// bdiff_encode.h - the block-hash delta encoder behind bdiff_encode(): the source is cut into
// blocks of B bytes at offsets 0, B, 2B, ..., indexed by checksum, and the block-sized window at
// every target position is looked up; a window whose bytes agree with an indexed block for at
// least BDIFF_MIN_MATCH bytes becomes a copy, the rest becomes literals. Written while scanning.
#ifndef SEAM_BINDELTA_BDIFF_ENCODE_H
#define SEAM_BINDELTA_BDIFF_ENCODE_H

#include <stdint.h>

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

// The source's blocks by checksum, in one flat array ordered by bucket (index_bucket), within
// a bucket by checksum, and among equal checksums by ascending offset. Bucket b holds the entries from
// bucket_starts[b] up to (not including) bucket_starts[b + 1]. A lookup finds the first entry
// of its checksum inside the bucket by search and then steps only over entries of that
// checksum, however many blocks of other checksums share the bucket.
struct block_index {
    const char *start;       // first source byte; null for an empty source
    const char *end;         // one past the last source byte; null for an empty source
    int bits;                // 2^bits buckets
    int32_t count;           // number of entries: one per block
    int32_t *bucket_starts;  // 2^bits + 1 positions in entries, the last one count
    block_entry *entries;    // null for an empty source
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

// The bucket of a checksum in the index. The checksums of short blocks differ mostly in their
// high bits (the sum of 16 bytes of text spans a few hundred values), which block_bucket would
// crowd into a small part of the table; a large odd multiplier spreads them over all of it.
inline uint32_t index_bucket(uint32_t hash, int bits) {
    return bucket_with_multiplier(hash, bits, 0x9E3779B1u);
}

// The index has an eighth as many buckets as blocks (the power of two of at least S / B + 1,
// divided by 8), at least 2: with the checksums spread, a bucket holds a few entries, a cache
// line or two, and the bucket starts take at most a byte per block.
int block_index_bits(int32_t source_size, int32_t block_size);

// Indexes the blocks of source for block size block_size (>= 1). Returns 0, or -1 when memory
// runs out, having released all it took.
[[nodiscard]] int block_index_build(const membuf *source, int32_t block_size, block_index *index);

// Gives back the bucket starts and the entries of an index built by block_index_build().
void block_index_release(block_index *index);

// Writes the delta from source to target through sink. Returns 0, or -1 when memory runs out
// (nothing written) or the sink fails (what it accepted stays written).
[[nodiscard]] int block_hash_encode(const membuf *source, const membuf *target,
                                    const bdiff_options *options, const output_sink *sink);

#endif
