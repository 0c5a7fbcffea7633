// bdiff_chunked_scan.cpp - the chunked scan of the block-hash encoder: each chunk walked on a
// thread of its own, recording its copies, and the true path followed through them on the
// caller's thread.
#include "bindelta/bdiff_chunked_scan.h"

#include <stdint.h>

#include "bindelta/bdiff_scan.h"
#include "bindelta/delta_format.h"
#include "memory/min_max.h"
#include "memory/parallel.h"
#include "memory/wide_size.h"
#include "seam.h"

namespace {

// Each thread takes several chunks, for balance.
constexpr int32_t SCAN_CHUNKS_PER_THREAD = 8;

// Appends copy to the chunk's list, growing it from 0 to 256, 768, 1792 entries and so on. The new
// capacity is worked out in 64 bits, and one past INT32_MAX counts as memory running out. On -1
// the old array still belongs to the chunk.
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

// Scans one chunk as scan_target() scans the whole target, but records the copies where that one
// writes them. It writes to its own chunk alone; the index and the target are only read, so the
// walks need no lock.
void walk_chunk(void *context, int32_t part) {
    auto *job = static_cast<parallel_scan *>(context);
    scan_chunk *const chunk = &job->chunks[part];
    const block_index *const index = job->index;
    int32_t const size = job->target->size;
    const char *const data = job->target->data;
    // The sum is taken in 64 bits, as a chunk near the end of a large target could pass INT32_MAX.
    // With to at 262144 and a reach of 65536, no copy is measured past 327680.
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
            // A match that fills the whole limit may go on beyond it, and another block might then
            // agree for longer, so neither its length nor its source is settled. When reach is
            // size the target itself ends there and the match is complete.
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
    // Without a deferred copy or a failure, end is at least to, and lies past it when the last
    // copy crosses the boundary.
    chunk->end = cur;
}

// The one-thread scan's decision at pos, looked up afresh.
block_match lookup_at(const block_index *index, const membuf *target, int32_t block_size,
                      int32_t pos) {
    // Unlike a walk's lookup, this one measures up to the end of the target, so it also settles
    // the copies that walks deferred.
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
    // At pos == end the walk did arrive, so the search goes on and gives count: no recorded copy
    // is left, and the caller looks up the deferred one.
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
    // With copies at 10 (length 20) and 50, position 15 finds lo = 1 but lies inside the first
    // copy, which ends at 30, so the result is -1; position 30 gives 1.
    if (lo > 0 && int64_t(chunk->copies[lo - 1].at) + chunk->copies[lo - 1].length > pos) return -1;
    return lo;
}

}  // namespace

// Needs a walk_target() that returned 0. Bytes from lit to cur are a literal not yet written; lit
// moves only after a copy, so a literal can run on over several chunks.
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
            // The walk found no copy between its last one and end, so those bytes join the pending
            // literal without being looked up again.
            if (cur < chunk->end) cur = chunk->end;
            // Here cur is at or past the chunk's to, and the next turn picks a later chunk. A
            // deferred chunk instead goes on to the full lookup at end.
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
            // One byte on, the next turn asks again whether the chunk's walk passed here.
            cur++;
        }
    }
    return write_pending_literal(sink, target->data, lit, size);
}

int32_t scan_chunk_count(int32_t size, const bdiff_threading *threading) {
    int32_t const threads =
        threads_for_size(threading->threads, size, threading->min_bytes_per_thread);
    if (threads <= 1) return 1;
    int64_t const wanted = int64_t(threads) * SCAN_CHUNKS_PER_THREAD;
    int64_t const most = size / threading->scan_min_chunk;
    // The smaller of wanted and most, but at least one chunk per thread. With 4 threads and chunks
    // of at least 2^18 bytes, 16 MiB gives min(32, 64) = 32 and 5 MiB gives min(32, 20) = 20.
    return int32_t(wanted < most ? wanted : most > threads ? most : threads);
}

int walk_target(parallel_scan *job, int32_t threads) {
    int32_t const size = job->target->size;
    job->chunks =
        static_cast<scan_chunk *>(engine_allocate_array(job->chunk_count, sizeof(scan_chunk)));
    if (job->chunks == nullptr) return -1;
    // Every chunk is set up before any walk starts, so release_walks() finds a valid or null
    // copies pointer in each, whichever walks fail.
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
        // One failed walk spoils the whole scan, as its copies are incomplete. The chunks stay
        // with the job until release_walks(), which block_hash_encode() calls on success and
        // failure alike.
        if (job->chunks[c].failed) return -1;
    }
    return 0;
}

void release_walks(parallel_scan *job) {
    // Null when the scan ran on the caller's thread alone or the chunk array could not be had.
    if (job->chunks == nullptr) return;
    for (int32_t c = 0; c < job->chunk_count; c++) engine_release(job->chunks[c].copies);
    engine_release(job->chunks);
}
