// span_encode.cpp - the encoders of spans: inputs of any size, read in place. Inputs of up to
// SPAN_IN_MEMORY_MOST bytes go to the memfile encoders, so that their deltas stay what they
// were. Larger ones are encoded in memory that does not grow with the target and is a bounded
// share of the source:
//  - the source is indexed at content-defined anchors: the ends of 32-byte windows whose
//    fingerprint falls below a threshold, on average one per `spacing` bytes, no two closer than
//    a window, in a table of 8-byte entries (a few check bits of the fingerprint and the offset)
//    whose size is what the bound allows; among the anchors that fall on one entry, the lowest
//    offset keeps it, whatever the order the threads insert them in;
//  - the target is cut into segments of 8 MiB, each scanned on its own: at each of its anchors
//    the entry of the fingerprint is a candidate, confirmed against the source's bytes, then
//    widened forwards to the segment's end and backwards to the end of the segment's previous
//    operation;
//  - the segments' operations are handed in order to the caller's sink (the plain form) or to
//    the writer of the compressed (or checked) form, which splits them at its windows. Each
//    segment depends only on the index and its own bytes, so the delta is the same at every
//    thread count.
#include "bindelta/span_encode.h"

#include <stdint.h>
#include <string.h>

#include "bindelta/checked_write.h"
#include "bindelta/compressed_write.h"
#include "bindelta/delta_format.h"
#include "memory/byte_compare.h"
#include "memory/call_error.h"
#include "memory/call_settings.h"
#include "memory/parallel.h"
#include "memory/wide_size.h"
#include "seam.h"

namespace {

// Bytes of the fingerprint's window; also the least distance between two anchors.
constexpr int64_t ANCHOR_WINDOW = 32;
// The shortest copy written.
constexpr int64_t SPAN_MIN_COPY = 32;
// The fewest bytes per anchor, on average, however much index the bound allows.
constexpr int64_t LEAST_SPACING = 64;
// The whole encoding takes at most FIXED_BOUND plus 1/32 of the source's size.
constexpr int64_t FIXED_BOUND = int64_t(64) << 20;
// For the compressed form the index takes this share of the source's size, and no more than
// leaves CODERS_AT_8_THREADS of the bound to the writer: the coders of a batch of windows on 8
// threads (each window's zstd context and buffers, about 10 MiB), the operations and the window
// checksums. It takes at least SMALLEST_INDEX.
constexpr int64_t INDEX_SHARE = 36;
constexpr int64_t CODERS_AT_8_THREADS = int64_t(88) << 20;
constexpr int64_t SMALLEST_INDEX = int64_t(8) << 20;
// The plain and the checked forms hold no window of their own: their index takes 1/32 of the
// source plus this much of FIXED_BOUND, the rest being left for the operations of the segments
// in flight and the checked form's window checksums.
constexpr int64_t WRITER_FREE_INDEX = int64_t(32) << 20;
// What the compressed writer's batch may hold beside the index: the bound less this margin for
// the rest (the operations, the window checksums, a first coder's larger buffers). Where that is
// less than a batch of one window a thread, batches take fewer windows; the delta is the same.
constexpr int64_t BESIDE_CODERS = int64_t(8) << 20;

// The source is indexed, and the target scanned, in pieces of these sizes: fixed, so that the
// anchors and the operations do not depend on the thread count.
constexpr int64_t SOURCE_CHUNK = int64_t(64) << 20;
constexpr int64_t TARGET_SEGMENT = int64_t(8) << 20;
// Segments scanned together, per thread.
constexpr int32_t SEGMENTS_PER_THREAD = 2;
// The shortest run of one byte value that the index points into.
constexpr int64_t RUN_LEAST = 4096;
// Source bytes each thread sums at least, for the checksum.
constexpr int64_t SUM_BYTES_PER_THREAD = int64_t(4) << 20;

// The rolling fingerprint: the bytes of the window as the digits of a number in base
// ROLL_BASE, modulo 2^64.
constexpr uint64_t ROLL_BASE = 0x9E3779B97F4A7C15ull;

constexpr uint64_t roll_base_power() {
    uint64_t power = 1;
    for (int64_t i = 0; i < ANCHOR_WINDOW; i++) power *= ROLL_BASE;
    return power;
}
constexpr uint64_t ROLL_OUT = roll_base_power();

// An entry: the check bits above the offset plus one in the low OFFSET_BITS bits; 0 is empty.
constexpr int OFFSET_BITS = 40;
constexpr uint64_t OFFSET_MASK = (uint64_t(1) << OFFSET_BITS) - 1;

inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

inline uint64_t roll_start(const unsigned char *at) {
    uint64_t h = 0;
    for (int64_t i = 0; i < ANCHOR_WINDOW; i++) h = h * ROLL_BASE + at[i];
    return h;
}

// Entries per bucket of the index: the anchors of one fingerprint, or of fingerprints that share
// a bucket, keep the two lowest offsets among them, so that a window that the source holds more
// than once has two candidates, of which the longer copy is taken.
constexpr uint64_t BUCKET_WAYS = 2;

struct anchor_index {
    uint64_t *entries;
    uint64_t slots;      // entries, BUCKET_WAYS per bucket
    uint64_t threshold;  // a window is an anchor when its mixed fingerprint's top half is below
};

inline bool is_anchor(const anchor_index *index, uint64_t mixed) {
    return (mixed >> 32) < index->threshold;
}

// The first entry of the bucket of a fingerprint.
inline uint64_t bucket_of(const anchor_index *index, uint64_t mixed) {
    return ((mixed & 0xFFFFFFFFu) * (index->slots / BUCKET_WAYS)) >> 32 << 1;
}

inline uint64_t check_of(uint64_t h) {
    return mix(h ^ 0x5851F42D4C957F2Dull) >> OFFSET_BITS;
}

struct span_inputs {
    const char *source;
    int64_t source_size;
    const char *target;
    int64_t target_size;
};

struct index_job {
    anchor_index *index;
    const span_inputs *in;
};

// Puts value in entry unless a value of a lower offset holds it. Returns the value that lost:
// the one put out, value itself, or 0 when the entry was empty.
uint64_t keep_lower(uint64_t *entry, uint64_t value) {
    uint64_t current = __atomic_load_n(entry, __ATOMIC_RELAXED);
    while (current == 0 || (current & OFFSET_MASK) > (value & OFFSET_MASK)) {
        if (__atomic_compare_exchange_n(entry, &current, value, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            return current;
        }
    }
    return value;
}

// Keeps the anchor whose window begins at offset in its bucket when it is among the two lowest
// offsets that fall there. Whatever the order the threads insert in, the first entry ends with
// the lowest of them all and the second with the lowest of those that lost the first, which is
// every other one: the second lowest.
void index_insert(anchor_index *index, uint64_t h, uint64_t mixed, int64_t offset) {
    if (uint64_t(offset) + 1 > OFFSET_MASK) return;
    uint64_t *const bucket = &index->entries[bucket_of(index, mixed)];
    uint64_t const lost =
        keep_lower(&bucket[0], check_of(h) << OFFSET_BITS | (uint64_t(offset) + 1));
    if (lost != 0) keep_lower(&bucket[1], lost);
}

void index_chunk(void *context, int32_t part) {
    auto const *job = static_cast<const index_job *>(context);
    int64_t const from = int64_t(part) * SOURCE_CHUNK;
    int64_t const left = job->in->source_size - from;
    int64_t const to = from + (left < SOURCE_CHUNK ? left : SOURCE_CHUNK);
    if (to - from < ANCHOR_WINDOW) return;
    auto const *bytes = reinterpret_cast<const unsigned char *>(job->in->source);
    uint64_t h = roll_start(bytes + from);
    int64_t last = from;
    int64_t run_end = from;  // the end of the last run of one byte measured
    for (int64_t p = from + ANCHOR_WINDOW;; p++) {
        uint64_t const mixed = mix(h);
        if (p - last >= ANCHOR_WINDOW && is_anchor(job->index, mixed)) {
            int64_t const at = p - ANCHOR_WINDOW;
            const char *const window = job->in->source + at;
            // A window of one byte repeated (zeros, most often) is indexed only at the start of
            // a run of RUN_LEAST bytes or more: its entry then leads a run in the target to a
            // long run here, not to the first short one.
            if (bytes[at] == bytes[p - 1] &&
                count_equal_forward(window, window + 1, ANCHOR_WINDOW - 1) == ANCHOR_WINDOW - 1) {
                if (at >= run_end) {
                    run_end = at + 1 + count_equal_forward(window, window + 1, to - at - 1);
                    if (run_end - at >= RUN_LEAST) index_insert(job->index, h, mixed, at);
                }
            } else {
                index_insert(job->index, h, mixed, at);
            }
            last = p;
        }
        if (p == to) break;
        h = h * ROLL_BASE + bytes[p] - bytes[p - ANCHOR_WINDOW] * ROLL_OUT;
    }
}

// One operation of a segment: a literal (offset < 0) or a copy, of length target bytes.
struct span_operation {
    int64_t offset;
    int64_t length;
};

struct segment_scan {
    span_operation *ops;
    int64_t count;
    int64_t capacity;
    bool failed;
};

[[nodiscard]] int add_op(segment_scan *scan, int64_t offset, int64_t length) {
    if (scan->count == scan->capacity) {
        int64_t const capacity = scan->capacity * 2 + 256;
        void *grown = engine_reallocate_array(scan->ops, capacity, sizeof(span_operation));
        if (grown == nullptr) return -1;
        scan->ops = static_cast<span_operation *>(grown);
        scan->capacity = capacity;
    }
    scan->ops[scan->count++] = {offset, length};
    return 0;
}

struct scan_job {
    const anchor_index *index;
    const span_inputs *in;
    int64_t first_segment;
    segment_scan *scans;
};

// The operations of the target's bytes [from, to).
int scan_segment(const anchor_index *index, const span_inputs *in, int64_t from, int64_t to,
                 segment_scan *scan) {
    auto const *bytes = reinterpret_cast<const unsigned char *>(in->target);
    int64_t literal = from;  // the first byte no operation covers yet
    int64_t start = from;    // where the fingerprint's windows begin again
    while (to - start >= ANCHOR_WINDOW) {
        uint64_t h = roll_start(bytes + start);
        int64_t last = start;
        bool copied = false;
        for (int64_t p = start + ANCHOR_WINDOW;; p++) {
            uint64_t const mixed = mix(h);
            if (p - last >= ANCHOR_WINDOW && is_anchor(index, mixed)) {
                last = p;
                const uint64_t *const bucket = &index->entries[bucket_of(index, mixed)];
                uint64_t const check = check_of(h);
                int64_t const t = p - ANCHOR_WINDOW;
                int64_t best_offset = -1;
                int64_t best_back = 0;
                int64_t best_ahead = 0;
                for (uint64_t way = 0; way < BUCKET_WAYS; way++) {
                    uint64_t const entry = bucket[way];
                    if (entry == 0 || entry >> OFFSET_BITS != check) continue;
                    int64_t const o = int64_t(entry & OFFSET_MASK) - 1;
                    const char *const s = in->source + o;
                    const char *const d = in->target + t;
                    int64_t const room =
                        in->source_size - o < to - t ? in->source_size - o : to - t;
                    int64_t const ahead = count_equal_forward(s, d, room);
                    if (ahead < ANCHOR_WINDOW) continue;
                    int64_t const back_room = o < t - literal ? o : t - literal;
                    int64_t const back = count_equal_backward(s, d, back_room);
                    if (back + ahead > best_back + best_ahead) {
                        best_offset = o;
                        best_back = back;
                        best_ahead = ahead;
                    }
                }
                if (best_offset >= 0 && best_back + best_ahead >= SPAN_MIN_COPY) {
                    if (t - best_back > literal && add_op(scan, -1, t - best_back - literal) < 0) {
                        return -1;
                    }
                    if (add_op(scan, best_offset - best_back, best_back + best_ahead) < 0) {
                        return -1;
                    }
                    literal = t + best_ahead;
                    start = literal;
                    copied = true;
                    break;
                }
            }
            if (p == to) break;
            h = h * ROLL_BASE + bytes[p] - bytes[p - ANCHOR_WINDOW] * ROLL_OUT;
        }
        if (!copied) break;
    }
    if (to > literal && add_op(scan, -1, to - literal) < 0) return -1;
    return 0;
}

void scan_part(void *context, int32_t part) {
    auto const *job = static_cast<const scan_job *>(context);
    int64_t const from = (job->first_segment + part) * TARGET_SEGMENT;
    int64_t const left = job->in->target_size - from;
    int64_t const to = from + (left < TARGET_SEGMENT ? left : TARGET_SEGMENT);
    segment_scan *const scan = &job->scans[part];
    if (scan_segment(job->index, job->in, from, to, scan) < 0) scan->failed = true;
}

// The forms the operations are written in.
enum class span_form { plain, checked, compressed };

// The form call asks for, or the default of inputs of these sizes: the plain form for inputs
// below 2^31 bytes each, whose header and operations hold 32-bit sizes; the compressed form
// beyond.
span_form form_of(const seam_call *call, int64_t source_size, int64_t target_size) {
    uint32_t const flags = call != nullptr ? call->flags : 0;
    if ((flags & SEAM_CALL_COMPRESSED_DELTA) != 0) return span_form::compressed;
    if ((flags & SEAM_CALL_CHECKED_DELTA) != 0) return span_form::checked;
    return source_size <= INT32_MAX && target_size <= INT32_MAX ? span_form::plain
                                                                : span_form::compressed;
}

// Where the operations go: the caller's sink (the plain form), or the writer of the compressed
// or of the checked form.
struct span_writer {
    span_form form;
    const output_sink *sink;
    compressed_writer packer;
    checked_writer framer;
    const char *target;
    int64_t at;  // target bytes handed on so far
    // An operation held back, so that a copy that runs on across a segment's end is one.
    int64_t pending_offset;
    int64_t pending_length;
};

int hand_on(span_writer *w, int64_t offset, int64_t length) {
    int rc;
    switch (w->form) {
        case span_form::compressed:
            rc = compressed_writer_take(&w->packer, offset, length);
            break;
        case span_form::checked:
            rc = checked_writer_take(&w->framer, offset < 0 ? w->target + w->at : nullptr,
                                     offset < 0 ? 0 : offset, length);
            break;
        default:  // both inputs, and so every offset and length, are below 2^31
            rc = offset < 0 ? delta_write_literal(w->sink, w->target + w->at, int32_t(length))
                            : delta_write_copy(w->sink, int32_t(offset), int32_t(length));
    }
    w->at += length;
    return rc;
}

int take_op(span_writer *w, span_operation op) {
    if (w->pending_length > 0) {
        bool const joins = op.offset < 0 ? w->pending_offset < 0
                                         : w->pending_offset >= 0 &&
                                               w->pending_offset + w->pending_length == op.offset;
        if (joins) {
            w->pending_length += op.length;
            return 0;
        }
        if (hand_on(w, w->pending_offset, w->pending_length) < 0) return -1;
    }
    w->pending_offset = op.offset;
    w->pending_length = op.length;
    return 0;
}

int flush_ops(span_writer *w) {
    if (w->pending_length == 0) return 0;
    int const rc = hand_on(w, w->pending_offset, w->pending_length);
    w->pending_length = 0;
    return rc;
}

// The budget of the index: the entries, and the anchor spacing that fills them about once.
anchor_index index_shape(int64_t source_size, int64_t block_size, span_form form) {
    int64_t budget = source_size / 32 + WRITER_FREE_INDEX;
    if (form == span_form::compressed) {
        int64_t const beside_coders = FIXED_BOUND + source_size / 32 - CODERS_AT_8_THREADS;
        budget =
            source_size / INDEX_SHARE < beside_coders ? source_size / INDEX_SHARE : beside_coders;
    }
    // No more than two entries for each anchor of the densest spacing.
    int64_t const most = source_size / LEAST_SPACING * 2 * int64_t(sizeof(uint64_t));
    if (budget > most) budget = most;
    if (budget < SMALLEST_INDEX) budget = SMALLEST_INDEX;
    anchor_index index = {nullptr,
                          uint64_t(budget) / (sizeof(uint64_t) * BUCKET_WAYS) * BUCKET_WAYS, 0};
    int64_t spacing = (source_size + int64_t(index.slots) - 1) / int64_t(index.slots);
    if (spacing < LEAST_SPACING) spacing = LEAST_SPACING;
    if (spacing < block_size) spacing = block_size;
    index.threshold = (uint64_t(1) << 32) / uint64_t(spacing);
    if (index.threshold == 0) index.threshold = 1;
    return index;
}

}  // namespace

int large_span_encode(const seam_span *source, const seam_span *target, int64_t block_size,
                      const output_sink *sink, seam_call *call) {
    call_begin(call);
    span_inputs const inputs = {source->data, source->size, target->data, target->size};
    span_inputs const *const in = &inputs;
    span_form const form = form_of(call, in->source_size, in->target_size);
    int32_t const level = call_settings_of(call).level;
    if (form == span_form::compressed && compressed_settings_refused(level, call) < 0) return -1;
    int32_t const threads = call_thread_count(call);
    watched_sink watched;
    watched_sink_init(&watched, sink);
    span_writer w = {};
    w.form = form;
    w.sink = &watched.sink;
    w.target = in->target;
    int result = 0;
    if (form == span_form::compressed) {
        result = compressed_writer_init_span(&w.packer, in->source, in->source_size, in->target,
                                             in->target_size, COMPRESSED_WINDOW_SIZE, level,
                                             threads, &watched.sink);
    } else if (form == span_form::checked) {
        result = checked_writer_init_span(&w.framer, in->target, in->target_size,
                                          CHECKED_WINDOW_SIZE, threads, &watched.sink);
    }
    anchor_index index = index_shape(in->source_size, block_size, form);
    if (form == span_form::compressed) {
        int64_t const left = FIXED_BOUND + in->source_size / 32 -
                             int64_t(index.slots * sizeof(uint64_t)) - BESIDE_CODERS;
        if (left < w.packer.batch_bytes) w.packer.batch_bytes = left;
    }
    if (result == 0) {
        index.entries =
            static_cast<uint64_t *>(engine_allocate_array(int64_t(index.slots), sizeof(uint64_t)));
        if (index.entries == nullptr) result = -1;
    }
    if (result == 0) {
        memset(index.entries, 0, size_t(index.slots) * sizeof(uint64_t));
        index_job job = {&index, in};
        int64_t const chunks = (in->source_size + SOURCE_CHUNK - 1) / SOURCE_CHUNK;
        parallel_run(threads_for_size(threads, in->source_size, SOURCE_CHUNK), int32_t(chunks),
                     index_chunk, &job);
        uint32_t const checksum =
            span_checksum_threads(in->source, in->source_size, threads, SUM_BYTES_PER_THREAD);
        switch (form) {
            case span_form::compressed:
                result = compressed_writer_begin(&w.packer, checksum, in->source_size);
                break;
            case span_form::checked:
                result = checked_writer_begin(&w.framer, checksum, in->source_size);
                break;
            default:
                result = delta_write_header(&watched.sink, checksum, int32_t(in->source_size));
        }
    }
    int64_t const segments = (in->target_size + TARGET_SEGMENT - 1) / TARGET_SEGMENT;
    int64_t const batch = int64_t(threads) * SEGMENTS_PER_THREAD;
    segment_scan *scans = nullptr;
    if (result == 0) {
        scans = static_cast<segment_scan *>(engine_allocate_array(batch, sizeof(segment_scan)));
        if (scans == nullptr) result = -1;
    }
    for (int64_t first = 0; result == 0 && first < segments; first += batch) {
        int64_t const count = segments - first < batch ? segments - first : batch;
        for (int64_t i = 0; i < count; i++) scans[i] = segment_scan{nullptr, 0, 0, false};
        scan_job job = {&index, in, first, scans};
        parallel_run(threads_for_size(threads, count, 1), int32_t(count), scan_part, &job);
        for (int64_t i = 0; i < count; i++) {
            if (scans[i].failed) result = -1;
            for (int64_t k = 0; result == 0 && k < scans[i].count; k++) {
                result = take_op(&w, scans[i].ops[k]);
            }
            engine_release(scans[i].ops);
        }
    }
    if (result == 0) result = flush_ops(&w);
    if (result == 0 && form == span_form::compressed) {
        result = compressed_writer_finish(&w.packer);
    } else if (result == 0 && form == span_form::checked) {
        result = checked_writer_finish(&w.framer);
    }
    engine_release(scans);
    engine_release(index.entries);
    if (form == span_form::compressed) {
        compressed_writer_release(&w.packer);
    } else if (form == span_form::checked) {
        checked_writer_release(&w.framer);
    }
    if (result < 0) {
        call_fail(call, watched.failed ? SEAM_ERROR_SINK : SEAM_ERROR_NO_MEMORY, 0);
    }
    return result;
}

int span_encode_routed(const seam_span *source, const seam_span *target,
                       const bdiff_options *options, bool rolling, int64_t in_memory_most,
                       const output_sink *sink, seam_call *call) {
    call_begin(call);
    if (source->size < 0 || target->size < 0) {
        call_fail(call, SEAM_ERROR_BAD_ARGUMENT, 0);
        return -1;
    }
    bool const bounded = (call != nullptr && (call->flags & SEAM_CALL_BOUNDED_MEMORY) != 0);
    int64_t const most = in_memory_most < INT32_MAX ? in_memory_most : INT32_MAX;
    if (!bounded && source->size <= most && target->size <= most) {
        memfile_block source_block;
        memfile_block target_block;
        memfile source_file;
        memfile target_file;
        if (memfile_init_borrowed(&source_file, &source_block, source->data,
                                  int32_t(source->size)) < 0 ||
            memfile_init_borrowed(&target_file, &target_block, target->data,
                                  int32_t(target->size)) < 0) {
            call_fail(call, SEAM_ERROR_BAD_ARGUMENT, 0);
            return -1;
        }
        return rolling ? rabdiff_encode_call(&source_file, &target_file, sink, call)
                       : bdiff_encode_call(&source_file, &target_file, options, sink, call);
    }
    int64_t const block_size = !rolling && options != nullptr ? options->block_size : 0;
    return large_span_encode(source, target, block_size, sink, call);
}

extern "C" int bdiff_encode_span(const seam_span *source, const seam_span *target,
                                 const bdiff_options *options, const output_sink *sink,
                                 seam_call *call) {
    return span_encode_routed(source, target, options, false, SPAN_IN_MEMORY_MOST, sink, call);
}

extern "C" int rabdiff_encode_span(const seam_span *source, const seam_span *target,
                                   const output_sink *sink, seam_call *call) {
    return span_encode_routed(source, target, nullptr, true, SPAN_IN_MEMORY_MOST, sink, call);
}
