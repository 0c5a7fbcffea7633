// bdiff_index.cpp - the index of the block-hash encoder: the source's blocks by checksum, built
// by distributions, on the caller's thread or shared out over several.
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <bit>

#include "bindelta/bdiff_encode.h"
#include "bindelta/delta_format.h"
#include "memory/block_store.h"  // hash_table_bits
#include "memory/min_max.h"
#include "memory/parallel.h"
#include "memory/vector_kernels.h"
#include "memory/wide_size.h"
#include "seam.h"

namespace {

// Ordering by (bucket, checksum_high_part) is ordering by (bucket, checksum), since within a
// bucket the checksums ascend with their high parts (bucket_with_multiplier); a stable
// ordering keeps equal checksums by ascending offset.

// The index is built by distributions only: first into 2^SUPER_BITS groups of neighbouring
// buckets, then, one group at a time, by bucket and checksum, in a scratch area small enough
// for the caches on ordinary data. Neither step writes all over the tables. While the keys
// wait in their groups, each holds its bucket within the group above its high part, above its
// block number, so that ordering a group's keys by value orders them by bucket, checksum and
// offset; a key has room for MAX_FINE_BITS bucket bits, 32 - bits high bits and bits + 3
// block bits. Sources of more than 2^23 buckets take more groups.
constexpr int SUPER_BITS = 10;
constexpr int MAX_FINE_BITS = 8 * BLOCK_KEY_BYTES - 35;

struct index_layout {
    int bits;
    int fine_bits;  // bucket bits below the group's
};

int64_t group_of(uint32_t hash, const index_layout *layout) {
    return int64_t(index_bucket(hash, layout->bits) >> layout->fine_bits);
}

void store_key(unsigned char *keys, int64_t i, uint64_t key) {
    unsigned char *const at = keys + i * BLOCK_KEY_BYTES;
    auto low = uint32_t(key);
    auto high = uint16_t(key >> 32);
    if constexpr (std::endian::native == std::endian::big) {
        low = __builtin_bswap32(low);
        high = __builtin_bswap16(high);
    }
    memcpy(at, &low, sizeof low);
    memcpy(at + sizeof low, &high, sizeof high);
}

// Room through which a group's keys are distributed, taken when a group first needs it, for
// the keys of the largest group and an eight-byte read. Sources whose groups are all in order
// already (one block repeated throughout) never take it.
struct scratch_area {
    unsigned char *keys;
    int32_t size;  // keys of the largest group
};

// A key's bucket within its group and its high part take at most 32 bits: four bytes.
constexpr int MAX_TAG_BYTES = 4;

// Orders the keys [from, to) of group g, each still holding its bucket within the group, into
// final keys, and fills the group's bucket starts. The keys are distinct and came in block
// order; ordered by value they are in index order. Returns 0, or -1 when the scratch area is
// needed and cannot be had.
int order_keys_of_group(block_index *index, int32_t from, int32_t to, int64_t g,
                        const index_layout *layout, scratch_area *scratch) {
    int const fine_bits = layout->fine_bits;
    int32_t const fine_count = int32_t(1) << fine_bits;
    int const high_bits = 32 - layout->bits;
    int const block_bits = index->block_bits;
    int const tag_bytes = (fine_bits + high_bits + 7) / 8;
    int32_t const count = to - from;
    unsigned char *const group = index->keys + int64_t(from) * BLOCK_KEY_BYTES;
    // By value, a byte at a time from the lowest byte above the block number (the block
    // numbers already ascend), to and fro between the group's place and the scratch area.
    // One pass counts every byte; a byte that all keys share moves nothing.
    int32_t starts[MAX_TAG_BYTES][257] = {};
    for (int32_t i = 0; i < count; i++) {
        uint64_t const tag = load_key(group, i) >> block_bits;
        for (int d = 0; d < tag_bytes; d++) starts[d][((tag >> (8 * d)) & 0xFF) + 1]++;
    }
    unsigned char *in = group;
    for (int d = 0; d < tag_bytes && count > 1; d++) {
        int32_t *const digit_starts = starts[d];
        uint64_t const first_tag = load_key(group, 0) >> block_bits;
        if (digit_starts[((first_tag >> (8 * d)) & 0xFF) + 1] == count) continue;
        for (int v = 0; v < 256; v++) digit_starts[v + 1] += digit_starts[v];
        if (scratch->keys == nullptr) {
            scratch->keys = static_cast<unsigned char *>(
                engine_allocate_array(scratch->size, BLOCK_KEY_BYTES, 8 - BLOCK_KEY_BYTES));
            if (scratch->keys == nullptr) return -1;
        }
        unsigned char *const out = in == group ? scratch->keys : group;
        int const shift = block_bits + 8 * d;
        for (int32_t i = 0; i < count; i++) {
            uint64_t const key = load_key(in, i);
            store_key(out, digit_starts[(key >> shift) & 0xFF]++, key);
        }
        in = out;
    }
    // The bucket within the group leaves the keys, back in the group's place; its counts
    // become the buckets' starts.
    int32_t *const group_starts = index->bucket_starts + (g << fine_bits);
    for (int32_t b = 0; b < fine_count; b++) group_starts[b] = 0;
    uint64_t const high_mask = (uint64_t(1) << high_bits) - 1;
    uint64_t const block_mask = (uint64_t(1) << block_bits) - 1;
    for (int32_t i = 0; i < count; i++) {
        uint64_t const key = load_key(in, i);
        uint64_t const tag = key >> block_bits;
        group_starts[tag >> high_bits]++;
        store_key(group, i, (tag & high_mask) << block_bits | (key & block_mask));
    }
    int32_t at = from;
    for (int32_t b = 0; b < fine_count; b++) {
        int32_t const n = group_starts[b];
        group_starts[b] = at;
        at += n;
    }
    return 0;
}

#if SEAM_USE_SSE2
// The checksums of count whole blocks of 16 bytes from data on. Neither sum of 16 bytes reaches
// the modulus (at most 16 * 255 and 136 * 255), so no reduction is needed.
void checksums_of_16(const char *data, int32_t count, uint32_t *hashes) {
    auto const *bytes = reinterpret_cast<const unsigned char *>(data);
    for (int32_t i = 0; i < count; i++) {
        uint32_t plain;
        uint32_t weighted;
        sums_of_16(bytes + 16 * int64_t(i), &plain, &weighted);
        hashes[i] = weighted << 16 | plain;
    }
}
#endif

// The checksums of the count blocks from block first on, in block order.
void block_checksums(const membuf *source, int32_t block_size, int32_t first, int32_t count,
                     uint32_t *hashes) {
    int32_t i = 0;
#if SEAM_USE_SSE2
    if (block_size == 16) {
        int64_t const whole = source->size / 16 - int64_t(first);
        i = int32_t(whole < count ? whole : count);
        checksums_of_16(source->data + 16 * int64_t(first), i, hashes);
    }
#endif
    for (; i < count; i++) {
        int64_t const offset = (int64_t(first) + i) * block_size;
        hashes[i] = checksum_update(0, source->data + offset,
                                    int32_t(smaller(block_size, source->size - offset)));
    }
}

// The checksums are computed twice, a chunk at a time, rather than kept in a table of their own:
// once to count the groups, once to distribute the entries.
constexpr int32_t CHECKSUM_CHUNK = 4096;

// Fills the keys of the blocks of source, ordered by bucket, checksum and offset, and the
// bucket starts (all 0 before). Returns 0, or -1 when the scratch area cannot be had.
int fill_index(block_index *index, const membuf *source, int32_t block_size) {
    index_layout layout = {};
    layout.bits = index->bits;
    layout.fine_bits = block_index_fine_bits(layout.bits);
    int const fine_bits = layout.fine_bits;
    int const block_bits = index->block_bits;
    int64_t const bucket_count = int64_t(1) << layout.bits;
    int64_t const group_count = bucket_count >> fine_bits;
    int32_t const count = index->count;
    // The last group_count bucket starts count the keys of each group, then hold where its
    // next key goes and finally where it ends. Ordering group g fills the starts of its own
    // buckets only, which hold no count of a later group.
    int32_t *const group_ends = index->bucket_starts + (bucket_count - group_count);
    uint32_t hashes[CHECKSUM_CHUNK];
    for (int32_t first = 0; first < count; first += CHECKSUM_CHUNK) {
        int32_t const n = int32_t(smaller(CHECKSUM_CHUNK, int64_t(count) - first));
        block_checksums(source, block_size, first, n, hashes);
        for (int32_t i = 0; i < n; i++) group_ends[group_of(hashes[i], &layout)]++;
    }
    scratch_area scratch = {nullptr, 0};
    int32_t at = 0;
    for (int64_t g = 0; g < group_count; g++) {
        int32_t const n = group_ends[g];
        scratch.size = std::max(scratch.size, n);
        group_ends[g] = at;
        at += n;
    }
    uint32_t const fine_mask = (uint32_t(1) << fine_bits) - 1;
    for (int32_t first = 0; first < count; first += CHECKSUM_CHUNK) {
        int32_t const n = int32_t(smaller(CHECKSUM_CHUNK, int64_t(count) - first));
        block_checksums(source, block_size, first, n, hashes);
        for (int32_t i = 0; i < n; i++) {
            uint32_t const bucket = index_bucket(hashes[i], layout.bits);
            uint64_t const tag = uint64_t(bucket & fine_mask) << (32 - layout.bits) |
                                 checksum_high_part(hashes[i], layout.bits);
            store_key(index->keys, group_ends[bucket >> fine_bits]++,
                      tag << block_bits | uint32_t(first + i));
        }
    }
    // Group g now spans [from, group_ends[g]) with from the previous group's end.
    int32_t from = 0;
    for (int64_t g = 0; g < group_count; g++) {
        int32_t const to = group_ends[g];
        if (order_keys_of_group(index, from, to, g, &layout, &scratch) < 0) {
            engine_release(scratch.keys);
            return -1;
        }
        from = to;
    }
    index->bucket_starts[bucket_count] = count;
    engine_release(scratch.keys);
    return 0;
}

// The index built on several threads, with the same keys in the same order as fill_index():
// each thread takes a range of blocks, counts them by group, and then stores them after the
// blocks of the same group from the ranges before its own, so every group holds its keys in
// block order; the groups are then ordered, a range of groups per thread.
struct parallel_index {
    block_index *index;
    const membuf *source;
    int32_t block_size;
    index_layout layout;
    int64_t group_count;
    int32_t block_parts;    // ranges of blocks
    int32_t *group_counts;  // per range of blocks and group: its count, then its next place
    int32_t *group_bounds;  // group_count + 1 starts of the groups in keys
    int32_t group_parts;    // ranges of groups
    int64_t *group_splits;  // group_parts + 1 first groups of the ranges of groups
    std::atomic<bool> failed;
};

void count_groups_of_part(void *context, int32_t part) {
    auto *job = static_cast<parallel_index *>(context);
    int32_t *const counts = job->group_counts + job->group_count * part;
    int32_t const first = int32_t(part_start(job->index->count, job->block_parts, part));
    int32_t const end = int32_t(part_start(job->index->count, job->block_parts, part + 1));
    uint32_t hashes[CHECKSUM_CHUNK];
    for (int32_t at = first; at < end; at += CHECKSUM_CHUNK) {
        int32_t const n = int32_t(smaller(CHECKSUM_CHUNK, int64_t(end) - at));
        block_checksums(job->source, job->block_size, at, n, hashes);
        for (int32_t i = 0; i < n; i++) counts[group_of(hashes[i], &job->layout)]++;
    }
}

void distribute_part(void *context, int32_t part) {
    auto *job = static_cast<parallel_index *>(context);
    block_index *const index = job->index;
    int32_t *const places = job->group_counts + job->group_count * part;
    int const bits = job->layout.bits;
    int const fine_bits = job->layout.fine_bits;
    uint32_t const fine_mask = (uint32_t(1) << fine_bits) - 1;
    int32_t const first = int32_t(part_start(index->count, job->block_parts, part));
    int32_t const end = int32_t(part_start(index->count, job->block_parts, part + 1));
    uint32_t hashes[CHECKSUM_CHUNK];
    for (int32_t at = first; at < end; at += CHECKSUM_CHUNK) {
        int32_t const n = int32_t(smaller(CHECKSUM_CHUNK, int64_t(end) - at));
        block_checksums(job->source, job->block_size, at, n, hashes);
        for (int32_t i = 0; i < n; i++) {
            uint32_t const bucket = index_bucket(hashes[i], bits);
            uint64_t const tag =
                uint64_t(bucket & fine_mask) << (32 - bits) | checksum_high_part(hashes[i], bits);
            store_key(index->keys, places[bucket >> fine_bits]++,
                      tag << index->block_bits | uint32_t(at + i));
        }
    }
}

// The group that holds the last key of range part of groups, or -1 when the range holds none.
// Reading a group's last key reads two bytes of the key after it, so this group is ordered
// once the next range is done.
int64_t last_group_of_part(const parallel_index *job, int32_t part) {
    for (int64_t g = job->group_splits[part + 1] - 1; g >= job->group_splits[part]; g--) {
        if (job->group_bounds[g] < job->group_bounds[g + 1]) return g;
    }
    return -1;
}

void order_group_range(parallel_index *job, int64_t from, int64_t to, int64_t skipped) {
    // Scratch for the largest group of this range alone: a thread that orders small groups
    // takes little memory beside one that orders a crowded one.
    scratch_area scratch = {nullptr, 0};
    for (int64_t g = from; g < to; g++) {
        if (g != skipped) {
            scratch.size = std::max(scratch.size, job->group_bounds[g + 1] - job->group_bounds[g]);
        }
    }
    for (int64_t g = from; g < to; g++) {
        if (g == skipped) continue;
        if (job->failed.load(std::memory_order_relaxed)) break;
        if (order_keys_of_group(job->index, job->group_bounds[g], job->group_bounds[g + 1], g,
                                &job->layout, &scratch) < 0) {
            job->failed.store(true, std::memory_order_relaxed);
        }
    }
    engine_release(scratch.keys);
}

void order_groups_of_part(void *context, int32_t part) {
    auto *job = static_cast<parallel_index *>(context);
    order_group_range(job, job->group_splits[part], job->group_splits[part + 1],
                      last_group_of_part(job, part));
}

// Ranges of groups per thread (for balance).
constexpr int32_t GROUP_PARTS_PER_THREAD = 4;

// fill_index() on up to threads threads; the bucket starts need not be 0 before. Returns 0, or
// -1 when memory runs out.
int fill_index_threads(block_index *index, const membuf *source, int32_t block_size,
                       int32_t threads) {
    parallel_index job;
    job.index = index;
    job.source = source;
    job.block_size = block_size;
    job.layout.bits = index->bits;
    job.layout.fine_bits = block_index_fine_bits(index->bits);
    int64_t const bucket_count = int64_t(1) << index->bits;
    job.group_count = bucket_count >> job.layout.fine_bits;
    job.block_parts = threads;
    job.group_parts = threads * GROUP_PARTS_PER_THREAD;
    job.failed.store(false, std::memory_order_relaxed);
    job.group_counts =
        static_cast<int32_t *>(engine_allocate_array(job.group_count * threads, sizeof(int32_t)));
    job.group_bounds =
        static_cast<int32_t *>(engine_allocate_array(job.group_count + 1, sizeof(int32_t)));
    job.group_splits =
        static_cast<int64_t *>(engine_allocate_array(job.group_parts + 1, sizeof(int64_t)));
    int result = -1;
    if (job.group_counts != nullptr && job.group_bounds != nullptr && job.group_splits != nullptr) {
        memset(job.group_counts, 0, size_t(job.group_count * threads) * sizeof(int32_t));
        parallel_run(threads, job.block_parts, count_groups_of_part, &job);
        // Each range's keys of group g go after those of the ranges before it.
        int32_t at = 0;
        for (int64_t g = 0; g < job.group_count; g++) {
            job.group_bounds[g] = at;
            for (int32_t p = 0; p < job.block_parts; p++) {
                int32_t *const count = &job.group_counts[job.group_count * p + g];
                int32_t const n = *count;
                *count = at;
                at += n;
            }
        }
        job.group_bounds[job.group_count] = at;
        parallel_run(threads, job.block_parts, distribute_part, &job);
        // Ranges of groups holding about as many keys each.
        int64_t g = 0;
        for (int32_t p = 0; p <= job.group_parts; p++) {
            int64_t const keys = part_start(index->count, job.group_parts, p);
            while (g < job.group_count && job.group_bounds[g] < keys) g++;
            job.group_splits[p] = p == job.group_parts ? job.group_count : g;
        }
        parallel_run(threads, job.group_parts, order_groups_of_part, &job);
        for (int32_t p = 0; p < job.group_parts; p++) {
            int64_t const last = last_group_of_part(&job, p);
            if (last >= 0) order_group_range(&job, last, last + 1, -1);
        }
        index->bucket_starts[bucket_count] = index->count;
        if (!job.failed.load(std::memory_order_relaxed)) result = 0;
    }
    engine_release(job.group_splits);
    engine_release(job.group_bounds);
    engine_release(job.group_counts);
    return result;
}

}  // namespace

int block_index_fine_bits(int bits) {
    return bits > SUPER_BITS ? std::min(bits - SUPER_BITS, MAX_FINE_BITS) : 0;
}

int block_index_bits(int32_t source_size, int32_t block_size) {
    int const bits = hash_table_bits(uint32_t(source_size / block_size + 1));
    return bits > 4 ? bits - 3 : 1;
}

bdiff_threading bdiff_threading_for(int32_t threads) {
    return {threads, int32_t(1) << 18, int32_t(1) << 16, int64_t(1) << 20};
}

int block_index_build(const membuf *source, int32_t block_size, block_index *index) {
    bdiff_threading const one = bdiff_threading_for(1);
    return block_index_build_threads(source, block_size, index, &one);
}

int block_index_build_threads(const membuf *source, int32_t block_size, block_index *index,
                              const bdiff_threading *threading) {
    int32_t const size = source->size;
    index->bits = block_index_bits(size, block_size);
    int64_t const bucket_count = int64_t(1) << index->bits;
    index->count = size > 0 ? (size - 1) / block_size + 1 : 0;
    index->block_bits = index->count > 1 ? int(std::bit_width(uint32_t(index->count - 1))) : 0;
    index->block_size = block_size;
    index->keys = nullptr;
    index->bucket_starts =
        static_cast<int32_t *>(engine_allocate_array(bucket_count + 1, sizeof(int32_t)));
    if (index->bucket_starts == nullptr) return -1;
    int32_t const threads = threads_for_size(threading->threads, index->count,
                                             threading->min_bytes_per_thread / block_size + 1);
    // Ordering the groups on several threads fills every bucket start.
    if (threads <= 1 || size <= 0) {
        for (int64_t b = 0; b <= bucket_count; b++) index->bucket_starts[b] = 0;
    }
    if (size <= 0) {
        index->start = nullptr;
        index->end = nullptr;
        return 0;
    }
    index->start = source->data;
    index->end = source->data + size;
    // An eight-byte read of the last key reaches past it.
    index->keys = static_cast<unsigned char *>(
        engine_allocate_array(index->count, BLOCK_KEY_BYTES, 8 - BLOCK_KEY_BYTES));
    if (index->keys == nullptr) {
        block_index_release(index);
        return -1;
    }
    int const filled = threads > 1 ? fill_index_threads(index, source, block_size, threads)
                                   : fill_index(index, source, block_size);
    if (filled < 0) {
        block_index_release(index);
        return -1;
    }
    return 0;
}

void block_index_release(block_index *index) {
    engine_release(index->keys);
    engine_release(index->bucket_starts);
    index->keys = nullptr;
    index->bucket_starts = nullptr;
}
