// rabdiff_encode.cpp - the rolling-fingerprint delta encoder. Source chunks of 20 bytes at every
// 20th offset go into a table addressed by fingerprint, one chunk per slot (a long run of one
// byte value takes a single slot). A window rolled over the target looks every position up; a
// hit whose last byte agrees is widened backwards and forwards byte by byte and kept when it
// covers at least RABDIFF_MIN_MATCH bytes. All matches are collected first, overlaps are settled
// in one backward pass (the later match keeps its extent), and only then is the delta written.
#include "bindelta/rabdiff_encode.h"

#include <string.h>

#include <bit>

#include "bindelta/checked_write.h"
#include "bindelta/delta_format.h"
#include "bindelta/encoder_input.h"
#include "memory/byte_compare.h"
#include "memory/call_error.h"
#include "memory/grow_array.h"
#include "memory/min_max.h"
#include "memory/parallel.h"
#include "memory/wide_size.h"
#include "seam.h"

namespace {

// What is known, while the table is built, of the longest run of each byte value found at a
// chunk start: its length after its first byte, the end of its first chunk and that chunk's
// fingerprint. Only the longest run of a value gets an entry, and only one.
struct run_records {
    int32_t length[256];
    int32_t end[256];
    uint64_t fingerprint[256];
};

// Puts a chunk's end offset into a slot of slot_bytes bytes.
template <int slot_bytes>
void store_slot(unsigned char *slots, uint64_t slot, int32_t end) {
    auto const value = uint32_t(end / FP_WINDOW);
    unsigned char *const at = slots + slot * slot_bytes;
    if constexpr (slot_bytes == 4) {
        uint32_t const word =
            std::endian::native == std::endian::big ? __builtin_bswap32(value) : value;
        memcpy(at, &word, sizeof word);
        return;
    }
    auto low = uint16_t(value);
    if constexpr (std::endian::native == std::endian::big) low = __builtin_bswap16(low);
    memcpy(at, &low, sizeof low);
    at[2] = static_cast<unsigned char>(value >> 16);
}

// Stores the chunks of a source of more than FP_WINDOW bytes into slots of slot_bytes bytes. A
// chunk is stored only when at least one source byte follows it.
template <int slot_bytes>
void index_chunks(fp_index *index, run_records *runs) {
    auto const *src = reinterpret_cast<const unsigned char *>(index->source);
    int32_t const size = index->source_size;
    uint64_t const mask = uint64_t(index->slot_count) - 1;
    // The run of equal bytes counted last ends just before counted_end. A chunk starting inside
    // it takes its length from there instead of counting the run again.
    int32_t counted_end = 0;
    int32_t pos = 0;
    do {
        uint64_t const fp = fp_chunk(src + pos);
        unsigned char const c = src[pos];
        int32_t next = pos + FP_WINDOW;
        bool recorded = false;
        if (src[pos + FP_WINDOW - 1] == c) {
            if (pos >= counted_end) {
                // Bytes equal to the one before them, from pos + 1 on: the run of c.
                auto const *from = reinterpret_cast<const char *>(src + pos);
                counted_end =
                    pos + 1 + int32_t(count_equal_forward(from + 1, from, size - pos - 1));
            }
            int32_t const r = counted_end - pos - 1;  // equal bytes after the one at pos
            if (r > FP_WINDOW && r > runs->length[c]) {
                runs->length[c] = r;
                runs->end[c] = pos + FP_WINDOW;
                runs->fingerprint[c] = fp;
                next = pos + FP_WINDOW * (r / FP_WINDOW);
                recorded = true;
            }
        }
        if (!recorded) store_slot<slot_bytes>(index->slots, fp & mask, pos + FP_WINDOW);
        pos = next;
    } while (int64_t(pos) + FP_WINDOW < size);
    // The recorded runs last, overriding what the scan put in their slots.
    for (int c = 0; c < 256; c++) {
        if (runs->length[c] != 0) {
            store_slot<slot_bytes>(index->slots, runs->fingerprint[c] & mask, runs->end[c]);
        }
    }
}

[[nodiscard]] int append_match(fp_match_list *list, fp_match match) {
    if (list->count == list->capacity) {
        int64_t const capacity = int64_t(list->capacity) * 2 + 1024;
        auto *items = static_cast<fp_match *>(
            capacity > INT32_MAX
                ? nullptr
                : engine_reallocate_array(list->items, capacity, sizeof(fp_match)));
        if (items == nullptr) return -1;
        list->items = items;
        list->capacity = int32_t(capacity);
    }
    list->items[list->count++] = match;
    return 0;
}

int write_literal_run(const output_sink *sink, const membuf *target, int32_t from, int32_t to) {
    if (to <= from) return 0;
    return delta_write_literal(sink, target->data + from, to - from);
}

int write_delta(const membuf *source, const membuf *target, uint32_t checksum,
                const fp_match_list *list, const output_sink *sink) {
    if (delta_write_header(sink, checksum, source->size) < 0) return -1;
    int32_t e = 0;
    for (int32_t i = 0; i < list->count; i++) {
        fp_match const &m = list->items[i];
        if (m.length == 0) continue;
        if (write_literal_run(sink, target, e, m.target_offset) < 0) return -1;
        if (delta_write_copy(sink, m.source_offset, m.length) < 0) return -1;
        e = m.target_offset + m.length;
    }
    return write_literal_run(sink, target, e, target->size);
}

}  // namespace

void fp_window_init(fp_window *w) {
    memset(w->ring, 0, sizeof w->ring);
    w->pos = 0;
    w->fp = 0;
}

namespace {

// Bytes of new memory each thread clears at least: fresh pages cost the kernel's time to make
// present, which several threads share out.
constexpr int64_t CLEAR_BYTES_PER_THREAD = int64_t(4) << 20;
// Source bytes each thread sums at least.
constexpr int64_t SUM_BYTES_PER_THREAD = int64_t(4) << 20;
// Target bytes each thread scans ahead at least, and ranges per thread (a thread that finishes
// early takes another). A range records at most one window in SCAN_WINDOWS_PER_EVENT of its
// own: ordinary data records about one in a thousand, while data that a scan ahead cannot
// help (periodic data hits at nearly every window) soon fills the list and is scanned on the
// caller's thread, as with one thread, without holding more than a few bytes per window.
constexpr int64_t SCAN_BYTES_PER_THREAD = int64_t(4) << 20;
constexpr int32_t SCAN_PARTS_PER_THREAD = 4;
constexpr int64_t SCAN_WINDOWS_PER_EVENT = 128;
// The recorded windows of all ranges together take at most this much per thread (twice that
// while a list grows), whatever the target's size: a range that reaches its share is replayed
// window by window from there, as with one thread.
constexpr int64_t SCAN_EVENT_BYTES_PER_THREAD = int64_t(2) << 20;
// Chunks each thread of the table's build takes at least (about 4 MiB of source), and chunks
// fingerprinted at a time: their slot numbers take 8 MiB.
constexpr int64_t SPLIT_CHUNKS_PER_THREAD = int64_t(1) << 18;
constexpr int32_t SPLIT_BATCH_CHUNKS = int32_t(1) << 21;

struct clear_job {
    unsigned char *bytes;
    int64_t size;
    int32_t parts;
};

void clear_part(void *context, int32_t part) {
    auto *job = static_cast<clear_job *>(context);
    int64_t const from = part_start(job->size, job->parts, part);
    int64_t const to = part_start(job->size, job->parts, part + 1);
    memset(job->bytes + from, 0, size_t(to - from));
}

}  // namespace

namespace {

// The threaded build. The serial scan visits the chunks at multiples of 20 in ascending order,
// and a slot ends up holding the last chunk stored into it: so the chunks may be fingerprinted
// in any order, as long as each slot then takes its chunks in ascending order. What the scan
// skips depends only on the runs of one byte value: of a run, only its first chunk that is
// followed by more than FP_WINDOW equal bytes (its head) can be recorded, and it is recorded
// when it beats the longest run recorded for its value so far. So each batch of chunks is
// fingerprinted by ranges, its heads are collected by the same threads, the heads are decided
// in order on the caller's thread, and then each thread stores the chunks of its own range of
// slots, in chunk order.

// A slot number that no slot has: the chunk is not stored by the scan.
constexpr uint32_t NOT_STORED = UINT32_MAX;

// The first chunk of a run that more than FP_WINDOW equal bytes follow.
struct run_head {
    int32_t chunk;   // chunk index (the chunk starts at FP_WINDOW * chunk)
    int32_t length;  // equal bytes after the chunk's first
};

struct head_list {
    run_head *items;
    int64_t count;
    int64_t capacity;
    bool failed;  // the list could not grow: the build fails
};

struct split_build {
    const unsigned char *src;
    int32_t size;
    uint64_t mask;
    unsigned char *slots;
    int32_t slot_bytes;
    uint32_t *slot_of;  // per chunk of the batch: its slot, or NOT_STORED
    int32_t first;      // the batch's first chunk
    int32_t chunks;     // chunks in the batch
    int32_t parts;      // ranges of chunks, then ranges of slots
    int64_t slot_count;
    head_list heads[PARALLEL_MAX_THREADS];  // per range of chunks, ascending
};

// Fingerprints the chunks of one range of the batch and collects the heads among them.
void fingerprint_part(void *context, int32_t part) {
    auto *job = static_cast<split_build *>(context);
    const unsigned char *const src = job->src;
    int32_t const size = job->size;
    auto const from = int32_t(part_start(job->chunks, job->parts, part));
    auto const to = int32_t(part_start(job->chunks, job->parts, part + 1));
    head_list *const heads = &job->heads[part];
    heads->count = 0;
    // Chunks that start before counted_end lie in a run counted from an earlier chunk of this
    // range, or in one that began before the range: none of them is a head.
    int64_t counted_end = 0;
    int64_t const range_end = int64_t(job->first + to) * FP_WINDOW;
    for (int32_t j = from; j < to; j++) {
        int32_t const chunk = job->first + j;
        int32_t const pos = chunk * FP_WINDOW;
        job->slot_of[j] = uint32_t(fp_chunk(src + pos) & job->mask);
        unsigned char const c = src[pos];
        if (src[pos + FP_WINDOW - 1] != c || pos < counted_end) continue;
        auto const *at = reinterpret_cast<const char *>(src + pos);
        if (j == from && pos >= FP_WINDOW &&
            count_equal_forward(at - FP_WINDOW, at - FP_WINDOW + 1, FP_WINDOW) == FP_WINDOW) {
            // The run began in the chunk before: its head, if any, lies further back. Only
            // the rest of this range needs to know where the run ends.
            counted_end = pos + 1 + count_equal_forward(at + 1, at, range_end - pos - 1);
            continue;
        }
        int64_t const r = count_equal_forward(at + 1, at, size - pos - 1);
        counted_end = pos + 1 + r;
        if (r <= FP_WINDOW) continue;
        if (heads->count == heads->capacity &&
            grow_array(&heads->items, &heads->capacity, heads->count + 1) < 0) {
            heads->failed = true;
            return;
        }
        heads->items[heads->count++] = run_head{chunk, int32_t(r)};
    }
}

// Stores, in chunk order, the chunks of the batch whose slot lies in this part's range.
template <int slot_bytes>
void store_part(split_build *job, int32_t part) {
    auto const low = uint32_t(part_start(job->slot_count, job->parts, part));
    uint32_t const span = uint32_t(part_start(job->slot_count, job->parts, part + 1)) - low;
    uint32_t const *const slot_of = job->slot_of;
    int32_t end = (job->first + 1) * FP_WINDOW;
    for (int32_t j = 0; j < job->chunks; j++, end += FP_WINDOW) {
        uint32_t const slot = slot_of[j];
        if (slot - low < span) store_slot<slot_bytes>(job->slots, slot, end);
    }
}

void store_part_any(void *context, int32_t part) {
    auto *job = static_cast<split_build *>(context);
    if (job->slot_bytes == 3) {
        store_part<3>(job, part);
    } else {
        store_part<4>(job, part);
    }
}

void release_heads(split_build *job) {
    for (head_list &list : job->heads) engine_release(list.items);
}

}  // namespace

int fp_index_fill_split(fp_index *index, int32_t threads, int32_t batch_chunks) {
    int32_t const size = index->source_size;
    if (size <= FP_WINDOW) return 0;
    int32_t const chunk_count = (size - 1) / FP_WINDOW;
    if (batch_chunks > chunk_count) batch_chunks = chunk_count;
    if (threads > PARALLEL_MAX_THREADS) threads = PARALLEL_MAX_THREADS;
    auto *const slot_of =
        static_cast<uint32_t *>(engine_allocate_array(batch_chunks, sizeof(uint32_t)));
    if (slot_of == nullptr) return -1;
    split_build job;
    job.src = reinterpret_cast<const unsigned char *>(index->source);
    job.size = size;
    job.mask = uint64_t(index->slot_count) - 1;
    job.slots = index->slots;
    job.slot_bytes = index->slot_bytes;
    job.slot_of = slot_of;
    job.slot_count = index->slot_count;
    for (head_list &list : job.heads) list = head_list{nullptr, 0, 0, false};
    run_records runs;
    memset(runs.length, 0, sizeof runs.length);
    int32_t skip_to = 0;  // chunks below this lie in a recorded run: not stored now
    int result = 0;
    for (int32_t first = 0; first < chunk_count && result == 0; first += batch_chunks) {
        job.first = first;
        job.chunks = chunk_count - first < batch_chunks ? chunk_count - first : batch_chunks;
        job.parts = threads < job.chunks ? threads : job.chunks;
        parallel_run(job.parts, job.parts, fingerprint_part, &job);
        // A run recorded in an earlier batch may reach into this one.
        if (skip_to > first) {
            int32_t const stop = skip_to - first < job.chunks ? skip_to - first : job.chunks;
            for (int32_t j = 0; j < stop; j++) job.slot_of[j] = NOT_STORED;
        }
        // The heads in chunk order, each decided as the serial scan decides it.
        for (int32_t part = 0; part < job.parts && result == 0; part++) {
            head_list const &heads = job.heads[part];
            if (heads.failed) {
                result = -1;
                break;
            }
            for (int64_t i = 0; i < heads.count; i++) {
                run_head const head = heads.items[i];
                unsigned char const c = job.src[int64_t(head.chunk) * FP_WINDOW];
                if (head.length <= runs.length[c]) continue;
                int32_t const pos = head.chunk * FP_WINDOW;
                runs.length[c] = head.length;
                runs.end[c] = pos + FP_WINDOW;
                runs.fingerprint[c] = fp_chunk(job.src + pos);
                // The head itself and the chunks up to where the scan lands are not stored.
                int32_t const to = head.chunk + head.length / FP_WINDOW;
                job.slot_of[head.chunk - first] = NOT_STORED;
                skip_to = to > skip_to ? to : skip_to;
                int32_t const batch_end = first + job.chunks;
                int32_t const stop = to < batch_end ? to : batch_end;
                for (int32_t chunk = head.chunk + 1; chunk < stop; chunk++) {
                    job.slot_of[chunk - first] = NOT_STORED;
                }
            }
        }
        if (result < 0) break;
        parallel_run(job.parts, job.parts, store_part_any, &job);
    }
    release_heads(&job);
    engine_release(slot_of);
    if (result < 0) return -1;
    for (int c = 0; c < 256; c++) {
        if (runs.length[c] == 0) continue;
        if (index->slot_bytes == 3) {
            store_slot<3>(index->slots, runs.fingerprint[c] & job.mask, runs.end[c]);
        } else {
            store_slot<4>(index->slots, runs.fingerprint[c] & job.mask, runs.end[c]);
        }
    }
    return 0;
}

int fp_index_build(const membuf *source, fp_index *index) {
    return fp_index_build_threads(source, index, 1);
}

int fp_index_build_threads(const membuf *source, fp_index *index, int32_t threads) {
    int32_t const size = source->size;
    int64_t const wanted = 2 * int64_t(size / FP_WINDOW);
    int64_t slot_count = 1;
    while (slot_count < wanted) slot_count *= 2;
    int32_t const slot_bytes = fp_slot_bytes(size);
    // A four-byte read of the last slot reaches up to three bytes past the slots.
    int64_t const bytes = slot_count * slot_bytes + 3;
    index->slots = static_cast<unsigned char *>(engine_allocate_array(bytes, 1));
    if (index->slots == nullptr) return -1;
    clear_job clear = {index->slots, bytes,
                       threads_for_size(threads, bytes, CLEAR_BYTES_PER_THREAD)};
    parallel_run(clear.parts, clear.parts, clear_part, &clear);
    index->slot_count = int32_t(slot_count);
    index->slot_bytes = slot_bytes;
    index->source = source->data;
    index->source_size = size;
    int32_t const parts = threads_for_size(threads, size / FP_WINDOW, SPLIT_CHUNKS_PER_THREAD);
    if (parts > 1) {
        if (fp_index_fill_split(index, parts, SPLIT_BATCH_CHUNKS) == 0) return 0;
        engine_release(index->slots);
        return -1;
    }
    if (size > FP_WINDOW) {
        run_records runs;
        memset(runs.length, 0, sizeof runs.length);
        if (slot_bytes == 3) {
            index_chunks<3>(index, &runs);
        } else {
            index_chunks<4>(index, &runs);
        }
    }
    return 0;
}

void fp_index_release(fp_index *index) {
    engine_release(index->slots);
}

namespace {

// The state of the serial scan between two of its windows.
struct replay {
    const char *tgt;
    int32_t size;
    const char *src;
    int32_t source_size;
    const fp_index *index;
    int64_t budget;
    int64_t steps;     // backward steps taken
    int32_t last_end;  // where the last appended match ended
    int32_t k;         // the next window ends here
    uint64_t fp;       // the fingerprint of the window ending at fp_k
    int32_t fp_k;
    fp_match_list *list;
};

void replay_start(replay *r, const membuf *target, const fp_index *index, fp_match_list *list) {
    *r = replay{target->data,
                target->size,
                index->source,
                index->source_size,
                index,
                RABDIFF_BACKWARD_BUDGET(target->size),
                0,
                0,
                FP_WINDOW,
                0,
                -1,
                list};
}

// Scans the windows from r->k on, as fp_find_matches() does, until the next window ends at
// until or later. Returns 0, or -1 when the list cannot grow.
template <int slot_bytes>
int scan_serial(replay *r, int32_t until) {
    int32_t k = r->k;
    if (k >= until || k > r->size) return 0;
    int32_t const size = r->size;
    int32_t const source_size = r->source_size;
    const char *const tgt = r->tgt;
    const char *const src = r->src;
    const unsigned char *const slots = r->index->slots;
    uint64_t const mask = uint64_t(r->index->slot_count) - 1;
    auto const *bytes = reinterpret_cast<const unsigned char *>(tgt);
    if (until > size + 1) until = size + 1;
    int64_t const budget = r->budget;
    int64_t steps = r->steps;
    int32_t last_end = r->last_end;
    uint64_t fp = r->fp;
    if (r->fp_k == k - 1) {
        fp ^= FP_DROP_TABLE[bytes[k - 1 - FP_WINDOW]];
        fp = FP_SHIFT_TABLE[fp >> 53] ^ ((fp << 8) | bytes[k - 1]);
    } else {
        fp = fp_chunk(bytes + k - FP_WINDOW);
    }
    int result = 0;
    for (;;) {
        int32_t const s = fp_slot_value<slot_bytes>(slots, fp & mask);
        // The fingerprints themselves are not compared: the bytes decide.
        if (s != 0 && tgt[k - 1] == src[s - 1]) {
            // Backwards from t = k - 1, p = s - 1, down to the start of either input, or once
            // the budget is spent down to the end of the last match.
            int32_t const floor = steps >= budget ? last_end : 0;
            int32_t const back = int32_t(
                count_equal_backward(tgt + k - 1, src + s - 1, smaller(k - 1 - floor, s - 1)));
            steps += back;
            int32_t const t = k - 1 - back;
            int32_t const p = s - 1 - back;
            int32_t const e =
                k + int32_t(count_equal_forward(tgt + k, src + s,
                                                smaller(size - k, int64_t(source_size) - s)));
            if (e - t >= RABDIFF_MIN_MATCH) {
                if (append_match(r->list, fp_match{p, t, e - t}) < 0) {
                    result = -1;
                    break;
                }
                last_end = e;
                // Resume right after the match, the window holding its last 20 bytes.
                k = e + 1;
                if (k >= until) break;
                fp = fp_chunk(bytes + k - FP_WINDOW);
                continue;
            }
        }
        k++;
        if (k >= until) break;
        fp ^= FP_DROP_TABLE[bytes[k - 1 - FP_WINDOW]];
        fp = FP_SHIFT_TABLE[fp >> 53] ^ ((fp << 8) | bytes[k - 1]);
    }
    r->k = k;
    r->fp_k = -1;
    r->steps = steps;
    r->last_end = last_end;
    return result;
}

// fp_find_matches() over slots of slot_bytes bytes.
template <int slot_bytes>
int find_matches(const membuf *target, const fp_index *index, fp_match_list *list) {
    replay r;
    replay_start(&r, target, index, list);
    if (scan_serial<slot_bytes>(&r, target->size + 1) == 0) return 0;
    fp_match_list_release(list);
    return -1;
}

}  // namespace

int fp_find_matches(const membuf *target, const fp_index *index, fp_match_list *list) {
    list->count = 0;
    list->capacity = 0;
    list->items = nullptr;
    return index->slot_bytes == 3 ? find_matches<3>(target, index, list)
                                  : find_matches<4>(target, index, list);
}

namespace {

// The threaded scan. The serial scan's only state at a window is its position k (the window is
// the FP_WINDOW target bytes before k) and, for the backward widening, the steps taken so far
// and where the last match ended. So the target is cut into ranges, and each range is scanned
// ahead on its own thread as if the serial scan entered it at its start, with its widening
// floored at its own last match. Only the windows whose outcome or whose steps could depend on
// what came before are recorded: every match, every rejected hit whose widening reached that
// floor, and every other hit that widened backwards at all (its steps count towards the
// budget). Between two recorded windows the true scan takes no backward step.
// The caller's thread then replays the ranges in order with the true floor and budget: between
// two recorded windows the outcomes are the same, a recorded one is decided again (its widening
// continued past the floor where the true floor lies lower), and where the two scans part ways
// (a decision came out otherwise, or the true scan enters a range inside a match found ahead)
// it scans window by window until it meets a window that the scan ahead also visited.

// One recorded window of a scan ahead.
struct scan_event {
    int32_t k;      // the window ends here: the bytes [k - FP_WINDOW, k)
    int32_t slot;   // the slot's value: the end of the source chunk hit
    int32_t back;   // bytes the widening went backwards
    int32_t end;    // where the forward widening stopped
    bool accepted;  // a match: the scan ahead went on at end + 1
    bool at_floor;  // the widening stopped at the floor, not at a difference
};

struct scan_part {
    int32_t from;      // the first window of the range ends here
    int32_t to;        // the range's windows end before to
    int32_t valid_to;  // the events describe the windows before this (the list may fill up)
    scan_event *events;
    int64_t count;
    int64_t capacity;
    int64_t most;  // the list stops growing at this many: the rest is replayed window by window
    bool failed;   // memory ran out: the call fails
};

struct scan_job {
    const membuf *target;
    const fp_index *index;
    scan_part *parts;
};

// Scans one range ahead.
template <int slot_bytes>
void scan_ahead(const scan_job *job, scan_part *part) {
    const char *const tgt = job->target->data;
    auto const *bytes = reinterpret_cast<const unsigned char *>(tgt);
    int32_t const size = job->target->size;
    const char *const src = job->index->source;
    int32_t const source_size = job->index->source_size;
    const unsigned char *const slots = job->index->slots;
    uint64_t const mask = uint64_t(job->index->slot_count) - 1;
    part->count = 0;
    part->valid_to = part->to;
    int32_t k = part->from;
    int32_t floor = k == FP_WINDOW ? 0 : k - 1;
    uint64_t fp = fp_chunk(bytes + k - FP_WINDOW);
    for (;;) {
        int32_t const s = fp_slot_value<slot_bytes>(slots, fp & mask);
        if (s != 0 && tgt[k - 1] == src[s - 1]) {
            int64_t const limit = smaller(k - 1 - floor, s - 1);
            auto const back = int32_t(count_equal_backward(tgt + k - 1, src + s - 1, limit));
            bool const at_floor = back == k - 1 - floor && back < s - 1;
            int32_t const e =
                k + int32_t(count_equal_forward(tgt + k, src + s,
                                                smaller(size - k, int64_t(source_size) - s)));
            bool const accepted = e - (k - 1 - back) >= RABDIFF_MIN_MATCH;
            // A hit too short to keep still spends the budget the steps it widened.
            if (accepted || at_floor || back > 0) {
                if (part->count == part->capacity) {
                    if (part->count >= part->most) {
                        part->valid_to = k;
                        return;
                    }
                    if (grow_array(&part->events, &part->capacity, part->count + 1) < 0) {
                        part->failed = true;
                        return;
                    }
                }
                part->events[part->count++] = scan_event{k, s, back, e, accepted, at_floor};
            }
            if (accepted) {
                floor = e;
                k = e + 1;
                if (k >= part->to || k > size) return;
                fp = fp_chunk(bytes + k - FP_WINDOW);
                continue;
            }
        }
        k++;
        if (k >= part->to) return;
        fp ^= FP_DROP_TABLE[bytes[k - 1 - FP_WINDOW]];
        fp = FP_SHIFT_TABLE[fp >> 53] ^ ((fp << 8) | bytes[k - 1]);
    }
}

void scan_ahead_part(void *context, int32_t part) {
    auto *job = static_cast<scan_job *>(context);
    if (job->index->slot_bytes == 3) {
        scan_ahead<3>(job, &job->parts[part]);
    } else {
        scan_ahead<4>(job, &job->parts[part]);
    }
}

// Decides the window ending at r->k, whose slot holds s, as the serial scan does, given that
// back bytes backwards are known to agree and, unless at_floor, that the next ones differ (or
// the source begins). e is the end of its forward widening.
int decide(replay *r, int32_t s, int32_t back, bool at_floor, int32_t e) {
    int32_t const k = r->k;
    int32_t const floor = r->steps >= r->budget ? r->last_end : 0;
    int64_t const limit = smaller(k - 1 - floor, s - 1);
    int64_t widened = back < limit ? back : limit;
    if (at_floor && limit > back) {
        widened =
            back + count_equal_backward(r->tgt + k - 1 - back, r->src + s - 1 - back, limit - back);
    }
    r->steps += widened;
    auto const t = int32_t(k - 1 - widened);
    if (e - t < RABDIFF_MIN_MATCH) {
        r->k = k + 1;
        return 0;
    }
    if (append_match(r->list, fp_match{int32_t(s - 1 - widened), t, e - t}) < 0) return -1;
    r->last_end = e;
    r->k = e + 1;
    return 0;
}

template <int slot_bytes>
int replay_parts(replay *r, const scan_part *parts, int32_t part_count) {
    for (int32_t n = 0; n < part_count; n++) {
        scan_part const &part = parts[n];
        int64_t i = 0;
        int32_t jumped_to = -1;  // the scan ahead skipped the windows up to this one
        while (r->k < part.to && r->k <= r->size) {
            while (i < part.count && part.events[i].k < r->k) {
                if (part.events[i].accepted) jumped_to = part.events[i].end;
                i++;
            }
            if (r->k > jumped_to && r->k < part.valid_to) {
                // In step with the scan ahead: on to its next recorded window.
                int32_t const next = i < part.count ? part.events[i].k : part.valid_to;
                if (next > r->k) {
                    r->k = next;
                    continue;
                }
                scan_event const &event = part.events[i];
                if (decide(r, event.slot, event.back, event.at_floor, event.end) < 0) return -1;
                continue;
            }
            // Apart: window by window until past the jump ahead, or to the range's end.
            int32_t const until = r->k >= part.valid_to ? part.to : jumped_to + 1;
            if (scan_serial<slot_bytes>(r, until) < 0) return -1;
        }
    }
    return 0;
}

}  // namespace

int fp_find_matches_split(const membuf *target, const fp_index *index, fp_match_list *list,
                          int32_t threads, int32_t part_count, int64_t windows_per_event) {
    list->count = 0;
    list->capacity = 0;
    list->items = nullptr;
    int32_t const size = target->size;
    if (size < FP_WINDOW) return 0;
    int64_t const windows = int64_t(size) - FP_WINDOW + 1;
    if (part_count > windows) part_count = int32_t(windows);
    auto *const parts =
        static_cast<scan_part *>(engine_allocate_array(part_count, sizeof(scan_part)));
    if (parts == nullptr) return -1;
    int64_t const share =
        SCAN_EVENT_BYTES_PER_THREAD * threads / part_count / int64_t(sizeof(scan_event));
    for (int32_t n = 0; n < part_count; n++) {
        auto const from = int32_t(FP_WINDOW + part_start(windows, part_count, n));
        auto const to = int32_t(FP_WINDOW + part_start(windows, part_count, n + 1));
        int64_t const most = (to - from) / windows_per_event;
        parts[n] = scan_part{from, to, 0, nullptr, 0, 0, most < share ? most : share, false};
    }
    scan_job job = {target, index, parts};
    parallel_run(threads, part_count, scan_ahead_part, &job);
    int result = 0;
    for (int32_t n = 0; n < part_count; n++) {
        if (parts[n].failed) result = -1;
    }
    if (result == 0) {
        replay r;
        replay_start(&r, target, index, list);
        result = index->slot_bytes == 3 ? replay_parts<3>(&r, parts, part_count)
                                        : replay_parts<4>(&r, parts, part_count);
    }
    for (int32_t n = 0; n < part_count; n++) engine_release(parts[n].events);
    engine_release(parts);
    if (result < 0) fp_match_list_release(list);
    return result;
}

void fp_match_list_release(fp_match_list *list) {
    engine_release(list->items);
    list->items = nullptr;
}

void fp_settle_overlaps(fp_match_list *list, int32_t target_size) {
    int32_t bound = target_size;
    for (int32_t i = list->count - 1; i >= 0; i--) {
        fp_match &m = list->items[i];
        if (m.target_offset >= bound) {
            m.length = 0;
        } else if (int64_t(m.target_offset) + m.length <= bound) {
            bound = m.target_offset;
        } else if (bound - m.target_offset >= RABDIFF_MIN_MATCH) {
            m.length = bound - m.target_offset;
            bound = m.target_offset;
        } else {
            m.length = 0;
        }
    }
}

int fingerprint_encode(const membuf *source, const membuf *target, const output_sink *sink,
                       int32_t threads) {
    uint32_t const checksum = membuf_checksum_threads(source, threads, SUM_BYTES_PER_THREAD);
    fp_index index;
    if (fp_index_build_threads(source, &index, threads) < 0) return -1;
    fp_match_list list;
    int32_t const scanners = threads_for_size(threads, target->size, SCAN_BYTES_PER_THREAD);
    int const found = scanners > 1 ? fp_find_matches_split(target, &index, &list, scanners,
                                                           scanners * SCAN_PARTS_PER_THREAD,
                                                           SCAN_WINDOWS_PER_EVENT)
                                   : fp_find_matches(target, &index, &list);
    if (found < 0) {
        fp_index_release(&index);
        return -1;
    }
    fp_settle_overlaps(&list, target->size);
    fp_index_release(&index);
    int const result = write_delta(source, target, checksum, &list, sink);
    fp_match_list_release(&list);
    return result;
}

namespace {

int encode_fingerprints(memfile *source, memfile *target, const output_sink *sink,
                        int32_t threads) {
    encoder_inputs inputs;
    if (encoder_inputs_open(source, target, &inputs) < 0) return -1;
    int const result =
        fingerprint_encode(&inputs.source.range, &inputs.target.range, sink, threads);
    encoder_inputs_close(&inputs);
    return result;
}

}  // namespace

extern "C" int rabdiff_encode(memfile *source, memfile *target, const output_sink *sink) {
    return encode_fingerprints(source, target, sink, 1);
}

extern "C" int rabdiff_encode_call(memfile *source, memfile *target, const output_sink *sink,
                                   seam_call *call) {
    call_begin(call);
    encoder_output out;
    if (encoder_output_begin(&out, source, target, sink, call) < 0) return -1;
    return encoder_output_end(
        &out, encode_fingerprints(source, target, out.sink, call_thread_count(call)), call);
}
