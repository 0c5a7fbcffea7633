// bdiff_encode.cpp - the block-hash delta encoder. The source is cut into blocks at offsets 0,
// B, 2B, ... and indexed by checksum; the target is walked one byte at a time and the checksum
// of the B bytes at each position (fewer at the end) is looked up. A candidate block becomes a
// copy when its bytes agree with the target for at least BDIFF_MIN_MATCH bytes; the longest
// agreement wins, the lowest source offset among equal ones. Matches start at block boundaries
// of the source and grow only forwards. Operations are written while scanning.
#include "bindelta/bdiff_encode.h"

#include <algorithm>

#include "bindelta/byte_compare.h"
#include "bindelta/delta_format.h"
#include "bindelta/encoder_input.h"
#include "memory/block_store.h"  // hash_table_bits
#include "memory/wide_size.h"
#include "seam.h"

namespace {

int32_t smaller(int64_t a, int64_t b) {
    return int32_t(a < b ? a : b);
}

// The two sums of the checksum of the target window at pos, kept up to date in constant time
// per step instead of being summed afresh over up to B bytes. With both sums starting at 0, the
// window's low sum is the sum of its bytes and its high sum weighs each byte by its distance
// from the window's end (the first byte of an n-byte window n times, the last once).
struct window_sums {
    const unsigned char *data;  // the target
    int32_t size;               // target size T
    int32_t block_size;         // B
    int32_t pos;                // start of the window
    int32_t length;             // min(B, T - pos): the window shrinks at the end of the target
    uint32_t low;
    uint32_t high;
};

void window_start(window_sums *w, int32_t pos) {
    w->pos = pos;
    w->length = smaller(w->block_size, int64_t(w->size) - pos);
    uint32_t const sum =
        w->length > 0 ? checksum_update(0, reinterpret_cast<const char *>(w->data) + pos, w->length)
                      : 0;
    w->low = sum & 0xFFFF;
    w->high = sum >> 16;
}

uint32_t window_checksum(const window_sums *w) {
    return w->high << 16 | w->low;
}

// Moves the window on by one byte. While a byte follows the window it enters as the first byte
// leaves; at the end of the target the window only loses its first byte. Both sums stay below
// ADLER_MODULUS, so each new sum is reduced by adding or subtracting the modulus at most twice.
void window_step(window_sums *w) {
    uint32_t const out = w->data[w->pos];
    // Weight of the leaving byte in the high sum: its distance from the window's end.
    uint32_t const weight = uint32_t(w->length) % ADLER_MODULUS;
    uint32_t const out_high = weight * out % ADLER_MODULUS;
    bool const entering = int64_t(w->pos) + w->length < w->size;
    uint32_t in = 0;
    if (entering) {
        in = w->data[w->pos + w->length];
    } else {
        w->length--;
    }
    // low + in - out lies in (-ADLER_MODULUS, 2 * ADLER_MODULUS).
    uint32_t low = w->low + ADLER_MODULUS - out + in;
    if (low >= ADLER_MODULUS) low -= ADLER_MODULUS;
    if (low >= ADLER_MODULUS) low -= ADLER_MODULUS;
    w->low = low;
    // high - out_high (+ low while a byte enters) lies in (-ADLER_MODULUS, 2 * ADLER_MODULUS).
    uint32_t high = w->high + ADLER_MODULUS - out_high + (entering ? low : 0);
    if (high >= ADLER_MODULUS) high -= ADLER_MODULUS;
    if (high >= ADLER_MODULUS) high -= ADLER_MODULUS;
    w->high = high;
    w->pos++;
}

// Moves the window on by count bytes, rolling when that is cheaper than summing afresh.
void window_advance(window_sums *w, int32_t count) {
    if (count >= w->length) {
        window_start(w, w->pos + count);
        return;
    }
    for (int32_t i = 0; i < count; i++) window_step(w);
}

struct block_match {
    const char *block;  // null when no candidate agrees on a byte
    int32_t length;
};

// Up to this many entries a bucket is searched entry by entry, beyond it by halving.
constexpr int32_t LINEAR_SEARCH_LIMIT = 16;

// The first position in entries[from, to) whose checksum is not below hash; the entries there
// are ordered by checksum. A checksum beyond either end of the range costs two reads whatever
// the range's length, the rest a search by halving.
int32_t first_of_checksum(const block_entry *entries, int32_t from, int32_t to, uint32_t hash) {
    if (from == to || entries[to - 1].hash < hash) return to;
    if (entries[from].hash >= hash) return from;
    while (to - from > LINEAR_SEARCH_LIMIT) {
        int32_t const middle = from + (to - from) / 2;
        if (entries[middle].hash < hash) {
            from = middle + 1;
        } else {
            to = middle;
        }
    }
    while (from < to && entries[from].hash < hash) from++;
    return from;
}

// The best candidate for the target bytes [at, at + left) whose window checksum is hash: the
// longest agreement among the first BDIFF_MAX_CANDIDATES entries of that checksum by ascending
// offset, the earliest of equal ones.
block_match best_block(const block_index *index, uint32_t hash, const char *at, int32_t left) {
    block_match best = {nullptr, 0};
    uint32_t const bucket = block_bucket(hash, index->bits);
    int32_t const to = index->bucket_starts[bucket + 1];
    int32_t i = first_of_checksum(index->entries, index->bucket_starts[bucket], to, hash);
    for (int32_t candidates = 0; i < to && index->entries[i].hash == hash; i++) {
        const char *const block = index->start + index->entries[i].offset;
        int32_t const limit = smaller(index->end - block, left);
        // Offsets ascend, so limits only fall: no later entry can do better.
        if (limit <= best.length) break;
        if (++candidates > BDIFF_MAX_CANDIDATES) break;
        // An entry that differs at distance best.length cannot agree on more bytes.
        if (block[best.length] != at[best.length]) continue;
        int32_t const length = int32_t(count_equal_forward(block, at, limit));
        if (length > best.length) best = {block, length};
    }
    return best;
}

int write_pending_literal(const output_sink *sink, const char *target, int32_t from, int32_t to) {
    if (to <= from) return 0;
    return delta_write_literal(sink, target + from, to - from);
}

int scan_target(const block_index *index, const membuf *target, int32_t block_size,
                const output_sink *sink) {
    int32_t const size = target->size;
    window_sums w = {
        reinterpret_cast<const unsigned char *>(target->data), size, block_size, 0, 0, 0, 0};
    window_start(&w, 0);
    int32_t cur = 0;
    int32_t lit = 0;
    while (cur < size) {
        block_match const m =
            best_block(index, window_checksum(&w), target->data + cur, size - cur);
        if (m.length >= BDIFF_MIN_MATCH) {
            if (write_pending_literal(sink, target->data, lit, cur) < 0) return -1;
            if (delta_write_copy(sink, int32_t(m.block - index->start), m.length) < 0) return -1;
            window_advance(&w, m.length);
            cur += m.length;
            lit = cur;
        } else {
            window_step(&w);
            cur++;
        }
    }
    return write_pending_literal(sink, target->data, lit, size);
}

bool entry_before(block_entry a, block_entry b) {
    return a.hash != b.hash ? a.hash < b.hash : a.offset < b.offset;
}

// Orders count entries that come by ascending offset by (checksum, offset): a stable
// distribution by each byte of the checksum from the lowest, skipping bytes all entries share.
// spare is room for count entries.
void order_by_checksum(block_entry *e, int32_t count, block_entry *spare) {
    block_entry *from = e;
    block_entry *to = spare;
    for (int shift = 0; shift < 32; shift += 8) {
        int32_t starts[257] = {};
        for (int32_t i = 0; i < count; i++) starts[((from[i].hash >> shift) & 0xFF) + 1]++;
        if (starts[((from[0].hash >> shift) & 0xFF) + 1] == count) continue;
        for (int b = 0; b < 256; b++) starts[b + 1] += starts[b];
        for (int32_t i = 0; i < count; i++) to[starts[(from[i].hash >> shift) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    if (from != e) std::copy(from, from + count, e);
}

// Buckets up to this many entries are ordered by insertion, which beats the general sort on the
// few entries most buckets hold.
constexpr int32_t INSERTION_SORT_LIMIT = 16;

// Entries of one bucket come out of the distribution by ascending offset; they need sorting
// only where checksums are mixed out of order. No two entries share an offset, so every way of
// sorting gives the same order.
void order_bucket(block_entry *e, int32_t count, block_entry *spare) {
    for (int32_t i = 1; i < count; i++) {
        if (e[i].hash < e[i - 1].hash) {
            if (count > INSERTION_SORT_LIMIT) {
                order_by_checksum(e, count, spare);
                return;
            }
            // e[0, i) is ordered; insert the rest one by one.
            for (; i < count; i++) {
                block_entry const moving = e[i];
                int32_t j = i;
                for (; j > 0 && entry_before(moving, e[j - 1]); j--) e[j] = e[j - 1];
                e[j] = moving;
            }
            return;
        }
    }
}

// The distribution goes in two steps so that neither writes all over the tables: first into
// 2^SUPER_BITS groups of neighbouring buckets, then, one group at a time, into the buckets of
// the group, whose starts and entries are few enough to stay in the caches.
constexpr int SUPER_BITS = 10;

// Orders the entries, which come in block order, by bucket, checksum and offset, and fills the
// bucket starts; grouped is room for as many entries, used on the way.
void fill_index(block_index *index, block_entry *grouped) {
    int const bits = index->bits;
    int const fine_bits = bits > SUPER_BITS ? bits - SUPER_BITS : 0;
    int32_t const super_count = int32_t(1) << (bits - fine_bits);
    int32_t const fine_count = int32_t(1) << fine_bits;
    int32_t *const starts = index->bucket_starts;
    block_entry *const blocks = index->entries;
    int32_t super_starts[(1 << SUPER_BITS) + 1] = {};
    for (int32_t i = 0; i < index->count; i++) {
        super_starts[(block_bucket(blocks[i].hash, bits) >> fine_bits) + 1]++;
    }
    for (int32_t g = 0; g < super_count; g++) super_starts[g + 1] += super_starts[g];
    // Stable: every group keeps ascending offsets. Each start moves on to its group's end.
    for (int32_t i = 0; i < index->count; i++) {
        grouped[super_starts[block_bucket(blocks[i].hash, bits) >> fine_bits]++] = blocks[i];
    }
    // Group g now spans [from, super_starts[g]) with from the previous group's end.
    int32_t from = 0;
    for (int32_t g = 0; g < super_count; g++) {
        int32_t const to = super_starts[g];
        int32_t *const group_starts = starts + int64_t(g) * fine_count;
        uint32_t const fine_mask = uint32_t(fine_count) - 1;
        for (int32_t i = from; i < to; i++) {
            group_starts[block_bucket(grouped[i].hash, bits) & fine_mask]++;
        }
        // Each count becomes the start of its bucket, then moves on as the bucket fills.
        int32_t at = from;
        for (int32_t b = 0; b < fine_count; b++) {
            int32_t const n = group_starts[b];
            group_starts[b] = at;
            at += n;
        }
        for (int32_t i = from; i < to; i++) {
            blocks[group_starts[block_bucket(grouped[i].hash, bits) & fine_mask]++] = grouped[i];
        }
        // Back from bucket ends to bucket starts: bucket b ended where bucket b + 1 starts.
        for (int32_t b = fine_count - 1; b > 0; b--) group_starts[b] = group_starts[b - 1];
        group_starts[0] = from;
        from = to;
    }
    int64_t const bucket_count = int64_t(1) << bits;
    starts[bucket_count] = index->count;
    for (int64_t b = 0; b < bucket_count; b++)
        order_bucket(blocks + starts[b], starts[b + 1] - starts[b], grouped);
}

}  // namespace

uint32_t block_bucket(uint32_t hash, int bits) {
    uint64_t const mask = (uint64_t(1) << bits) - 1;
    uint32_t const mixed = hash + uint32_t(uint64_t(hash) >> bits);
    return uint32_t(mixed & mask);
}

int block_index_build(const membuf *source, int32_t block_size, block_index *index) {
    int32_t const size = source->size;
    index->bits = hash_table_bits(uint32_t(size / block_size + 1));
    int64_t const bucket_count = int64_t(1) << index->bits;
    index->count = size > 0 ? (size - 1) / block_size + 1 : 0;
    index->entries = nullptr;
    index->bucket_starts =
        static_cast<int32_t *>(engine_allocate_array(bucket_count + 1, sizeof(int32_t)));
    if (index->bucket_starts == nullptr) return -1;
    for (int64_t b = 0; b <= bucket_count; b++) index->bucket_starts[b] = 0;
    if (size <= 0) {
        index->start = nullptr;
        index->end = nullptr;
        return 0;
    }
    index->start = source->data;
    index->end = source->data + size;
    index->entries =
        static_cast<block_entry *>(engine_allocate_array(index->count, sizeof(block_entry)));
    if (index->entries == nullptr) {
        block_index_release(index);
        return -1;
    }
    // The blocks in offset order, distributed through a second array of the same size.
    auto *spare = static_cast<block_entry *>(engine_allocate_array(index->count, sizeof(block_entry)));
    if (spare == nullptr) {
        block_index_release(index);
        return -1;
    }
    for (int32_t i = 0; i < index->count; i++) {
        int64_t const offset = int64_t(i) * block_size;
        index->entries[i] = {int32_t(offset), checksum_update(0, source->data + offset,
                                                             smaller(block_size, size - offset))};
    }
    fill_index(index, spare);
    engine_release(spare);
    return 0;
}

void block_index_release(block_index *index) {
    engine_release(index->entries);
    engine_release(index->bucket_starts);
    index->entries = nullptr;
    index->bucket_starts = nullptr;
}

int block_hash_encode(const membuf *source, const membuf *target, const bdiff_options *options,
                      const output_sink *sink) {
    int32_t const block_size =
        options->block_size > BDIFF_MIN_BLOCK_SIZE ? options->block_size : BDIFF_MIN_BLOCK_SIZE;
    block_index index;
    if (block_index_build(source, block_size, &index) < 0) return -1;
    int result = -1;
    if (delta_write_header(sink, membuf_checksum(source), source->size) == 0) {
        result = scan_target(&index, target, block_size, sink);
    }
    block_index_release(&index);
    return result;
}

extern "C" int bdiff_encode(memfile *source, memfile *target, const bdiff_options *options,
                            const output_sink *sink) {
    membuf source_range;
    membuf target_range;
    // Both are checked before anything is written.
    if (encoder_input_range(source, &source_range) < 0) return -1;
    if (encoder_input_range(target, &target_range) < 0) return -1;
    return block_hash_encode(&source_range, &target_range, options, sink);
}
