// bdiff_encode.cpp - the block-hash delta encoder. The source is cut into blocks at offsets 0,
// B, 2B, ... and indexed by checksum; the target is walked one byte at a time and the checksum
// of the B bytes at each position (fewer at the end) is looked up. A candidate block becomes a
// copy when its bytes agree with the target for at least BDIFF_MIN_MATCH bytes; the longest
// agreement wins, the lowest source offset among equal ones. Matches start at block boundaries
// of the source and grow only forwards. Operations are written while scanning.
#include "bindelta/bdiff_encode.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <bit>

#include "bindelta/checked_write.h"
#include "bindelta/delta_format.h"
#include "bindelta/encoder_input.h"
#include "memory/block_store.h"  // hash_table_bits
#include "memory/byte_compare.h"
#include "memory/call_error.h"
#include "memory/min_max.h"
#include "memory/parallel.h"
#include "memory/vector_kernels.h"
#include "memory/wide_size.h"
#include "seam.h"

namespace {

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
    w->length = int32_t(smaller(w->block_size, int64_t(w->size) - pos));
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

// The first position in keys [from, to) of one bucket whose high part is not below high; the
// keys there are ordered by it. A high part beyond either end of the range costs two reads
// whatever the range's length, the rest a search by halving.
int32_t first_of_checksum(const block_index *index, int32_t from, int32_t to, uint32_t high) {
    if (from == to || key_high_part(index, index_key(index, to - 1)) < high) return to;
    if (key_high_part(index, index_key(index, from)) >= high) return from;
    while (to - from > LINEAR_SEARCH_LIMIT) {
        int32_t const middle = from + (to - from) / 2;
        if (key_high_part(index, index_key(index, middle)) < high) {
            from = middle + 1;
        } else {
            to = middle;
        }
    }
    while (from < to && key_high_part(index, index_key(index, from)) < high) from++;
    return from;
}

// Where the keys of one checksum lie: from first on, while their high part is the checksum's
// and the bucket, which ends before to, lasts.
struct checksum_entries {
    uint32_t hash;
    uint32_t high;  // checksum_high_part of hash
    int32_t first;
    int32_t to;
};

const char *key_block(const block_index *index, int32_t i) {
    return index->start + key_offset(index, index_key(index, i));
}

const unsigned char *key_address(const block_index *index, int32_t i) {
    return index->keys + int64_t(i) * BLOCK_KEY_BYTES;
}

// The source bytes of this many candidates are asked for ahead of their comparison.
constexpr int32_t CANDIDATES_AHEAD = 4;

// The best candidate for the target bytes [at, at + left) among the entries of one checksum:
// the longest agreement among the first BDIFF_MAX_CANDIDATES of them by ascending offset, the
// earliest of equal ones.
block_match best_block(const block_index *index, checksum_entries found, const char *at,
                       int32_t left) {
    block_match best = {nullptr, 0};
    int32_t const to = found.to;
    int32_t i = found.first;
    for (int32_t candidates = 0; i < to; i++) {
        uint64_t const key = index_key(index, i);
        if (key_high_part(index, key) != found.high) break;
        if (i + CANDIDATES_AHEAD < to) __builtin_prefetch(key_block(index, i + CANDIDATES_AHEAD));
        const char *const block = index->start + key_offset(index, key);
        int32_t const limit = int32_t(smaller(index->end - block, left));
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

// The lookups of the target positions just ahead of the scan are started early, in three
// steps a few positions apart, each fetching into the caches what the next one reads: the
// window's checksum and its bucket's start, then the bucket's bounds and its entries, then the
// first entry of the checksum and the source bytes it points at. When the scan reaches a
// position, its lookup mostly finds everything at hand. Lookups are the same as without the
// steps; only the memory is read sooner.
constexpr int32_t LOOKAHEAD = 32;  // a power of two

struct lookahead {
    window_sums window;  // at the next position to be hashed: those below have their checksum
    int32_t bounded;     // positions below this one have their bucket's bounds too
    int32_t found;       // ... and the first entry of their checksum
    checksum_entries ring[LOOKAHEAD];
};

checksum_entries *slot_of(lookahead *ahead, int32_t pos) {
    return &ahead->ring[pos & (LOOKAHEAD - 1)];
}

void hash_next(lookahead *ahead, const block_index *index) {
    uint32_t const hash = window_checksum(&ahead->window);
    *slot_of(ahead, ahead->window.pos) = {hash, checksum_high_part(hash, index->bits), 0, 0};
    __builtin_prefetch(&index->bucket_starts[index_bucket(hash, index->bits)]);
    window_step(&ahead->window);
}

void bound_next(lookahead *ahead, const block_index *index) {
    checksum_entries *const slot = slot_of(ahead, ahead->bounded);
    uint32_t const bucket = index_bucket(slot->hash, index->bits);
    slot->first = index->bucket_starts[bucket];
    slot->to = index->bucket_starts[bucket + 1];
    if (slot->first < slot->to) {
        __builtin_prefetch(key_address(index, slot->first));
        __builtin_prefetch(key_address(index, slot->to - 1));
    }
    ahead->bounded++;
}

void find_next(lookahead *ahead, const block_index *index) {
    checksum_entries *const slot = slot_of(ahead, ahead->found);
    slot->first = first_of_checksum(index, slot->first, slot->to, slot->high);
    for (int32_t i = slot->first; i < slot->to && i < slot->first + CANDIDATES_AHEAD; i++) {
        uint64_t const key = index_key(index, i);
        if (key_high_part(index, key) != slot->high) break;
        __builtin_prefetch(index->start + key_offset(index, key));
    }
    ahead->found++;
}

// Brings the lookups on for the scan at cur: each step at most two positions further, up to
// its distance ahead of cur, and never past the step before it; the lookup of cur itself is
// always complete afterwards. The distances grow with the literal run the scan is in, run
// bytes so far: right after a copy the next positions are often covered by another copy, and
// work ahead of them would be lost.
void look_ahead(lookahead *ahead, const block_index *index, int32_t cur, int32_t size,
                int32_t run) {
    if (ahead->window.pos < cur) window_advance(&ahead->window, cur - ahead->window.pos);
    if (ahead->bounded < cur) ahead->bounded = cur;
    if (ahead->found < cur) ahead->found = cur;
    // Each distance ahead is measured from cur, which all three have reached: cur plus the
    // distance would pass what 32 bits hold at the end of a target of 2^31 - 1 bytes.
    int32_t const reach = run < LOOKAHEAD - 1 ? run + 1 : LOOKAHEAD;
    for (int k = 0; k < 2 && ahead->window.pos < size && ahead->window.pos - cur < reach; k++) {
        hash_next(ahead, index);
    }
    for (int k = 0;
         k < 2 && ahead->bounded < ahead->window.pos && ahead->bounded - cur <= reach / 2; k++) {
        bound_next(ahead, index);
    }
    for (int k = 0; k < 2 && ahead->found < ahead->bounded && ahead->found - cur <= reach / 4;
         k++) {
        find_next(ahead, index);
    }
}

int write_pending_literal(const output_sink *sink, const char *target, int32_t from, int32_t to) {
    if (to <= from) return 0;
    return delta_write_literal(sink, target + from, to - from);
}

int scan_target(const block_index *index, const membuf *target, int32_t block_size,
                const output_sink *sink) {
    int32_t const size = target->size;
    lookahead ahead;
    ahead.window = {
        reinterpret_cast<const unsigned char *>(target->data), size, block_size, 0, 0, 0, 0};
    window_start(&ahead.window, 0);
    ahead.bounded = ahead.found = 0;
    int32_t cur = 0;
    int32_t lit = 0;
    while (cur < size) {
        look_ahead(&ahead, index, cur, size, cur - lit);
        block_match const m =
            best_block(index, *slot_of(&ahead, cur), target->data + cur, size - cur);
        if (m.length >= BDIFF_MIN_MATCH) {
            if (write_pending_literal(sink, target->data, lit, cur) < 0) return -1;
            if (delta_write_copy(sink, int32_t(m.block - index->start), m.length) < 0) return -1;
            cur += m.length;
            lit = cur;
        } else {
            cur++;
        }
    }
    return write_pending_literal(sink, target->data, lit, size);
}

// The target scanned on several threads. The scan's path (the positions at which it looks a
// window up) depends only on where it starts: at a position it either copies and jumps past
// the copy or moves on by one byte. So the target is cut into chunks and each chunk is walked
// on a thread of its own from its first position, as if the scan started there, recording its
// copies. The caller then follows the true path from the start: where it enters a chunk at a
// position the chunk's walk visited too, the two paths are the same from there on and the
// walk's copies are taken as they are; elsewhere the caller looks positions up itself until
// it meets the walk. The delta is thus the one-thread scan's, byte for byte, and the sink is
// called from the caller alone.
//
// A walk measures a copy only up to a reach past the end of its chunk, so that a long
// agreement is not compared on every thread that meets it: a copy that would reach further
// ends the walk there, left for the caller to measure in full.
struct scan_copy {
    int32_t at;  // target position
    int32_t offset;
    int32_t length;
};

struct scan_chunk {
    int32_t from;
    int32_t to;
    int32_t end;    // where the walk stopped: at or past to, or at a copy left to the caller
    bool deferred;  // the walk stopped at end with a copy left to the caller
    bool failed;    // memory for the copies ran out
    int32_t count;
    int32_t capacity;
    scan_copy *copies;
};

// Each thread takes several chunks, for balance.
constexpr int32_t SCAN_CHUNKS_PER_THREAD = 8;

struct parallel_scan {
    const block_index *index;
    const membuf *target;
    int32_t block_size;
    int32_t reach;  // bdiff_threading.scan_reach
    int32_t chunk_count;
    scan_chunk *chunks;
};

[[nodiscard]] int add_scan_copy(scan_chunk *chunk, scan_copy copy) {
    if (chunk->count == chunk->capacity) {
        int64_t const capacity = int64_t(chunk->capacity) * 2 + 256;
        auto *copies = static_cast<scan_copy *>(
            capacity > INT32_MAX ? nullptr
                                 : engine_reallocate_array(chunk->copies, capacity, sizeof copy));
        if (copies == nullptr) return -1;
        chunk->copies = copies;
        chunk->capacity = int32_t(capacity);
    }
    chunk->copies[chunk->count++] = copy;
    return 0;
}

void walk_chunk(void *context, int32_t part) {
    auto *job = static_cast<parallel_scan *>(context);
    scan_chunk *const chunk = &job->chunks[part];
    const block_index *const index = job->index;
    int32_t const size = job->target->size;
    const char *const data = job->target->data;
    int32_t const reach = int32_t(smaller(size, int64_t(chunk->to) + job->reach));
    lookahead ahead;
    ahead.window = {
        reinterpret_cast<const unsigned char *>(data), size, job->block_size, 0, 0, 0, 0};
    window_start(&ahead.window, chunk->from);
    ahead.bounded = ahead.found = chunk->from;
    int32_t cur = chunk->from;
    int32_t lit = cur;
    while (cur < chunk->to) {
        look_ahead(&ahead, index, cur, size, cur - lit);
        block_match const m = best_block(index, *slot_of(&ahead, cur), data + cur, reach - cur);
        if (m.length >= BDIFF_MIN_MATCH) {
            if (m.length == reach - cur && reach < size) {
                chunk->deferred = true;
                break;
            }
            if (add_scan_copy(chunk, {cur, int32_t(m.block - index->start), m.length}) < 0) {
                chunk->failed = true;
                break;
            }
            cur += m.length;
            lit = cur;
        } else {
            cur++;
        }
    }
    chunk->end = cur;
}

// The one-thread scan's decision at pos, looked up afresh.
block_match lookup_at(const block_index *index, const membuf *target, int32_t block_size,
                      int32_t pos) {
    window_sums w = {reinterpret_cast<const unsigned char *>(target->data),
                     target->size,
                     block_size,
                     0,
                     0,
                     0,
                     0};
    window_start(&w, pos);
    checksum_entries found;
    found.hash = window_checksum(&w);
    found.high = checksum_high_part(found.hash, index->bits);
    uint32_t const bucket = index_bucket(found.hash, index->bits);
    found.to = index->bucket_starts[bucket + 1];
    found.first = first_of_checksum(index, index->bucket_starts[bucket], found.to, found.high);
    return best_block(index, found, target->data + pos, target->size - pos);
}

// The first copy of chunk at or after pos, or -1 when the chunk's walk did not pass pos: pos
// lies inside one of its copies or after a copy it left to the caller.
int32_t walk_meets(const scan_chunk *chunk, int32_t pos) {
    if (chunk->deferred && pos > chunk->end) return -1;
    int32_t lo = 0;
    int32_t hi = chunk->count;
    while (lo < hi) {
        int32_t const middle = lo + (hi - lo) / 2;
        if (chunk->copies[middle].at < pos) {
            lo = middle + 1;
        } else {
            hi = middle;
        }
    }
    if (lo > 0 && int64_t(chunk->copies[lo - 1].at) + chunk->copies[lo - 1].length > pos) return -1;
    return lo;
}

// Writes the delta's operations along the true path through the walked chunks.
int write_walked(const parallel_scan *job, const output_sink *sink) {
    const membuf *const target = job->target;
    int32_t const size = target->size;
    int32_t cur = 0;
    int32_t lit = 0;
    int32_t c = 0;
    while (cur < size) {
        while (cur >= job->chunks[c].to) c++;
        const scan_chunk *const chunk = &job->chunks[c];
        int32_t i = walk_meets(chunk, cur);
        if (i >= 0) {
            for (; i < chunk->count; i++) {
                scan_copy const copy = chunk->copies[i];
                if (write_pending_literal(sink, target->data, lit, copy.at) < 0) return -1;
                if (delta_write_copy(sink, copy.offset, copy.length) < 0) return -1;
                cur = copy.at + copy.length;
                lit = cur;
            }
            if (cur < chunk->end) cur = chunk->end;
            if (!chunk->deferred) continue;
        }
        block_match const m = lookup_at(job->index, target, job->block_size, cur);
        if (m.length >= BDIFF_MIN_MATCH) {
            if (write_pending_literal(sink, target->data, lit, cur) < 0) return -1;
            if (delta_write_copy(sink, int32_t(m.block - job->index->start), m.length) < 0) {
                return -1;
            }
            cur += m.length;
            lit = cur;
        } else {
            cur++;
        }
    }
    return write_pending_literal(sink, target->data, lit, size);
}

// The chunks a scan cuts the target into (1: scan on the caller's thread).
int32_t scan_chunk_count(int32_t size, const bdiff_threading *threading) {
    int32_t const threads =
        threads_for_size(threading->threads, size, threading->min_bytes_per_thread);
    if (threads <= 1) return 1;
    int64_t const wanted = int64_t(threads) * SCAN_CHUNKS_PER_THREAD;
    int64_t const most = size / threading->scan_min_chunk;
    return int32_t(wanted < most ? wanted : most > threads ? most : threads);
}

// Walks the chunks of target on up to threads threads. Returns 0, or -1 when memory runs out
// (every chunk's copies released then).
int walk_target(parallel_scan *job, int32_t threads) {
    int32_t const size = job->target->size;
    job->chunks =
        static_cast<scan_chunk *>(engine_allocate_array(job->chunk_count, sizeof(scan_chunk)));
    if (job->chunks == nullptr) return -1;
    for (int32_t c = 0; c < job->chunk_count; c++) {
        scan_chunk *const chunk = &job->chunks[c];
        chunk->from = int32_t(part_start(size, job->chunk_count, c));
        chunk->to = int32_t(part_start(size, job->chunk_count, c + 1));
        chunk->end = chunk->from;
        chunk->deferred = chunk->failed = false;
        chunk->count = chunk->capacity = 0;
        chunk->copies = nullptr;
    }
    parallel_run(threads, job->chunk_count, walk_chunk, job);
    for (int32_t c = 0; c < job->chunk_count; c++) {
        if (job->chunks[c].failed) return -1;
    }
    return 0;
}

void release_walks(parallel_scan *job) {
    if (job->chunks == nullptr) return;
    for (int32_t c = 0; c < job->chunk_count; c++) engine_release(job->chunks[c].copies);
    engine_release(job->chunks);
}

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

int block_hash_encode(const membuf *source, const membuf *target, const bdiff_options *options,
                      const output_sink *sink, const bdiff_threading *threading) {
    int32_t const block_size =
        options->block_size > BDIFF_MIN_BLOCK_SIZE ? options->block_size : BDIFF_MIN_BLOCK_SIZE;
    uint32_t const checksum =
        membuf_checksum_threads(source, threading->threads, threading->min_bytes_per_thread);
    block_index index;
    if (block_index_build_threads(source, block_size, &index, threading) < 0) return -1;
    parallel_scan job = {&index,
                         target,
                         block_size,
                         std::max(threading->scan_reach, BDIFF_MIN_MATCH),
                         scan_chunk_count(target->size, threading),
                         nullptr};
    int result = -1;
    if (job.chunk_count <= 1) {
        if (delta_write_header(sink, checksum, source->size) == 0) {
            result = scan_target(&index, target, block_size, sink);
        }
    } else if (walk_target(&job, threading->threads) == 0 &&
               delta_write_header(sink, checksum, source->size) == 0) {
        result = write_walked(&job, sink);
    }
    release_walks(&job);
    block_index_release(&index);
    return result;
}

namespace {

int encode_blocks(memfile *source, memfile *target, const bdiff_options *options,
                  const output_sink *sink, const bdiff_threading *threading) {
    encoder_inputs inputs;
    if (encoder_inputs_open(source, target, &inputs) < 0) return -1;
    int const result =
        block_hash_encode(&inputs.source.range, &inputs.target.range, options, sink, threading);
    encoder_inputs_close(&inputs);
    return result;
}

}  // namespace

extern "C" int bdiff_encode(memfile *source, memfile *target, const bdiff_options *options,
                            const output_sink *sink) {
    bdiff_threading const one = bdiff_threading_for(1);
    return encode_blocks(source, target, options, sink, &one);
}

extern "C" int bdiff_encode_call(memfile *source, memfile *target, const bdiff_options *options,
                                 const output_sink *sink, seam_call *call) {
    call_begin(call);
    encoder_output out;
    if (encoder_output_begin(&out, target, sink, call) < 0) return -1;
    bdiff_threading const threading = bdiff_threading_for(call_thread_count(call));
    return encoder_output_end(&out, encode_blocks(source, target, options, out.sink, &threading),
                              call);
}
