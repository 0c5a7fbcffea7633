// compressed_write.cpp - the compressed delta form written around either encoder: the encoder's
// plain header becomes the compressed header, and its operations are gathered window by window
// and turned into each window's four streams, compressed with zstd where that makes them
// smaller.
#include "bindelta/compressed_write.h"

#include <string.h>

#include "bindelta/approximate_match.h"
#include "bindelta/checked_form.h"
#include "bindelta/checked_write.h"
#include "bindelta/compressed_form.h"
#include "bindelta/compressed_plan.h"
#include "bindelta/delta_format.h"
#include "memory/call_error.h"
#include "memory/parallel.h"
#include "memory/wide_size.h"
#include "seam.h"

#ifdef SEAM_WITH_ZSTD

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

// A growing byte buffer from the hooks.
struct byte_buffer {
    unsigned char *data;
    int64_t size;
    int64_t capacity;
};

// What encoding a window takes, kept from window to window for the whole call, so that its memory
// is taken, and its pages made present, once rather than for every window: zstd's context, the
// window's raw streams, its aligned source and its bytes as written.
struct window_coder {
    ZSTD_CCtx *context;  // made when the first stream worth compressing comes
    byte_buffer streams[STREAM_COUNT];
    byte_buffer prefix;  // the source range (range_length bytes from range_offset), then the
                         // aligned source
    int64_t range_offset;
    int64_t range_length;  // 0 for none
    byte_buffer bytes;     // the encoded window: framing, body and body check
};

namespace {

// The zstd level of each seam level, from 1 on.
constexpr int32_t ZSTD_LEVELS[SEAM_COMPRESS_LEVEL_MAX] = {1, 2, 3, 6, 9, 12, 15, 17, 19};
// The most bytes of source range a window's literals are compressed beside, at each seam level:
// zstd indexes them for every window, at the speed of its level.
constexpr int64_t SOURCE_RANGE_MOST[SEAM_COMPRESS_LEVEL_MAX] = {
    0, 0, 64 << 10, 128 << 10, 256 << 10, 256 << 10, 256 << 10, 256 << 10, 512 << 10};

// The highest seam level this build writes: a build whose zstd leaves strategies out (below)
// offers fewer levels, and leaves out the top level's matching with them.
#ifdef SEAM_COMPRESS_LEVELS_OFFERED
constexpr int32_t LEVEL_TOP = SEAM_COMPRESS_LEVELS_OFFERED;
#else
constexpr int32_t LEVEL_TOP = SEAM_COMPRESS_LEVEL_MAX;
#endif
constexpr bool MATCHES_ANEW = LEVEL_TOP == SEAM_COMPRESS_LEVEL_MAX;

#ifdef SEAM_ZSTD_TOP_LEVEL
// A zstd built with fewer strategies (the WebAssembly engine's, js/tools/build-wasm), whose
// levels above SEAM_ZSTD_TOP_LEVEL would silently fall back to weaker ones: the seam levels that
// such a build offers (1 to SEAM_COMPRESS_LEVELS_OFFERED) stay at or below it.
static_assert(ZSTD_LEVELS[SEAM_COMPRESS_LEVELS_OFFERED - 1] <= SEAM_ZSTD_TOP_LEVEL,
              "a level offered needs a zstd strategy that this build leaves out");
#endif

// The coders of one batch hold at most this share of the inputs (which the encoder holds
// anyway): past it, a batch takes fewer windows than there are threads.
constexpr int64_t BATCH_SHARE_OF_INPUTS = 5;

// Streams shorter than this are stored: a zstd frame of fewer bytes seldom pays for its header.
constexpr int64_t SMALLEST_COMPRESSED_STREAM = 16;

[[nodiscard]] int buffer_reserve(byte_buffer *b, int64_t more) {
    if (b->size + more <= b->capacity) return 0;
    int64_t capacity = b->capacity * 2 + 4096;
    if (capacity < b->size + more) capacity = b->size + more;
    void *grown = engine_reallocate_array(b->data, capacity, 1);
    if (grown == nullptr) return -1;
    b->data = static_cast<unsigned char *>(grown);
    b->capacity = capacity;
    return 0;
}

[[nodiscard]] int buffer_varint(byte_buffer *b, uint64_t value) {
    if (buffer_reserve(b, 10) < 0) return -1;
    b->size += put_varint(b->data + b->size, value);
    return 0;
}

// One window to encode, and what came of it.
struct window_job {
    window_operation *ops;  // the writer's, merged through changes in place
    int64_t op_count;
    int64_t start;   // of the window's first target byte
    int64_t length;  // of its target bytes
    const unsigned char *content_hash;
    window_coder *coder;
    bool failed;
};

struct batch_job {
    const compressed_writer *writer;
    window_job *windows;
};

// Adds the aligned source of a literal run of length bytes to prefix, whose aligned source
// begins at aligned_from.
int add_aligned(const compressed_writer *writer, byte_buffer *prefix, int64_t aligned_from,
                bool has_previous, int64_t previous_end, bool has_next, int64_t next_offset,
                int64_t length) {
    int64_t from;
    int64_t const n = aligned_piece(
        has_previous, previous_end, has_next, next_offset, length, writer->source_size,
        compressed_prefix_bound(writer->window_size) - (prefix->size - aligned_from), &from);
    if (n <= 0) return 0;
    if (buffer_reserve(prefix, n) < 0) return -1;
    memcpy(prefix->data + prefix->size, writer->source + from, size_t(n));
    prefix->size += n;
    return 0;
}

// The raw streams of the count operations at ops, and the window's aligned source after what
// prefix holds.
int write_streams(const compressed_writer *writer, const window_operation *ops, int64_t count,
                  byte_buffer streams[STREAM_COUNT], byte_buffer *prefix) {
    int64_t const aligned_from = prefix->size;
    int64_t literal = 0;  // literal bytes waiting for the next copy
    int64_t previous_end = 0;
    bool has_previous = false;
    byte_buffer *const lengths = &streams[STREAM_LENGTHS];
    for (int64_t i = 0; i < count; i++) {
        window_operation const op = ops[i];
        if (op.offset < 0) {
            byte_buffer *const literals = &streams[STREAM_LITERALS];
            if (buffer_reserve(literals, op.length) < 0) return -1;
            memcpy(literals->data + literals->size, writer->target + op.at, size_t(op.length));
            literals->size += op.length;
            literal += op.length;
            continue;
        }
        if (buffer_varint(lengths, uint64_t(literal)) < 0 ||
            buffer_varint(lengths, uint64_t(op.length) << 1 | (op.added ? 1 : 0)) < 0 ||
            buffer_varint(&streams[STREAM_ADDRESSES], zigzag(op.offset - previous_end)) < 0) {
            return -1;
        }
        if (literal > 0 && add_aligned(writer, prefix, aligned_from, has_previous, previous_end,
                                       true, op.offset, literal) < 0) {
            return -1;
        }
        if (op.added) {
            byte_buffer *const added = &streams[STREAM_ADDED];
            if (buffer_reserve(added, op.length) < 0) return -1;
            for (int64_t k = 0; k < op.length; k++) {
                added->data[added->size + k] = static_cast<unsigned char>(
                    writer->target[op.at + k] - writer->source[op.offset + k]);
            }
            added->size += op.length;
        }
        previous_end = op.offset + op.length;
        has_previous = true;
        literal = 0;
    }
    if (literal > 0 &&
        (buffer_varint(lengths, uint64_t(literal)) < 0 || buffer_varint(lengths, 0) < 0 ||
         add_aligned(writer, prefix, aligned_from, has_previous, previous_end, false, 0, literal) <
             0)) {
        return -1;
    }
    return 0;
}

// Exact copies up to this long between two changes join the copy with differences around them:
// their zeros cost zstd less than the commands of a copy of their own.
constexpr int64_t JOINED_COPY_MOST = 256;

// Adds op, a copy with differences, to out: joined to the copy before it when that one is
// contiguous in the source and has differences or is short.
void add_changed(window_operation *out, int64_t *n, window_operation op) {
    window_operation *const last = *n > 0 ? &out[*n - 1] : nullptr;
    if (last != nullptr && last->offset >= 0 && last->offset + last->length == op.offset &&
        (last->added || last->length <= JOINED_COPY_MOST)) {
        last->length += op.length;
        last->added = true;
        return;
    }
    out[(*n)++] = op;
}

// The bytes of target at at that equal those of source at from, of length.
int64_t equal_bytes(const compressed_writer *writer, int64_t at, int64_t from, int64_t length) {
    auto const *source = reinterpret_cast<const unsigned char *>(writer->source);
    auto const *target = reinterpret_cast<const unsigned char *>(writer->target);
    int64_t equal = 0;
    for (int64_t k = 0; k < length; k++) equal += source[from + k] == target[at + k] ? 1 : 0;
    return equal;
}

// Where a literal run follows a copy and at least half of its bytes equal the source bytes
// right after that copy - a change that kept the layout, such as the moved addresses of an
// executable - or fills a gap of its own size before the next copy, the run becomes a copy from
// there that stores its differences from the source, mostly zeros, which zstd makes almost
// nothing of; a run that the copy after it explains so, from the source bytes before that copy,
// does the same. Short exact copies between such runs join them. Writes the window's operations
// so merged into out (room for as many as the window has) and returns their count. out may be
// the window's own operations: none is written before it has been read, nor one it looks ahead to.
int64_t merge_through_changes(const compressed_writer *writer, const window_job *w,
                              window_operation *out) {
    int64_t n = 0;
    for (int64_t i = 0; i < w->op_count; i++) {
        window_operation const op = w->ops[i];
        window_operation *const last = n > 0 ? &out[n - 1] : nullptr;
        if (op.offset < 0 && last != nullptr && last->offset >= 0) {
            int64_t const from = last->offset + last->length;
            bool const gap = i + 1 < w->op_count && w->ops[i + 1].offset == from + op.length;
            if (op.length <= writer->source_size - from &&
                (gap || 2 * equal_bytes(writer, op.at, from, op.length) >= op.length)) {
                add_changed(out, &n, {op.at, from, op.length, true});
                continue;
            }
        } else if (op.offset >= 0 && last != nullptr && last->offset < 0 &&
                   last->length <= op.offset) {
            int64_t const from = op.offset - last->length;
            if (2 * equal_bytes(writer, last->at, from, last->length) >= last->length) {
                window_operation const run = {last->at, from, last->length, true};
                n--;
                add_changed(out, &n, run);
            }
        }
        window_operation *const before = n > 0 ? &out[n - 1] : nullptr;
        if (op.offset >= 0 && before != nullptr && before->added &&
            before->offset + before->length == op.offset && op.length <= JOINED_COPY_MOST) {
            before->length += op.length;
            continue;
        }
        out[n++] = op;
    }
    return n;
}

// The source range that leads a window's prefix: as many bytes as the level takes for the
// literals the window has (none below LEAST_SOURCE_RANGE), centred on the source offset of the
// last copy in the window's first half (else of its first copy, else on the window's start).
constexpr int64_t SOURCE_RANGE_PER_LITERAL = 8;
constexpr int64_t LEAST_SOURCE_RANGE = 4096;

void choose_source_range(const compressed_writer *writer, const window_job *w,
                         const window_operation *ops, int64_t count, window_coder *coder) {
    coder->range_length = 0;
    int64_t literals = 0;
    int64_t centre = -1;
    for (int64_t i = 0; i < count; i++) {
        if (ops[i].offset < 0) {
            literals += ops[i].length;
        } else if (centre < 0 || ops[i].at < w->start + w->length / 2) {
            centre = ops[i].offset;
        }
    }
    int64_t length = literals * SOURCE_RANGE_PER_LITERAL;
    if (length > writer->source_range_most) length = writer->source_range_most;
    if (length > writer->source_size) length = writer->source_size;
    if (length > compressed_range_bound(writer->window_size)) {
        length = compressed_range_bound(writer->window_size);
    }
    if (length < LEAST_SOURCE_RANGE || literals < SMALLEST_COMPRESSED_STREAM) return;
    if (centre < 0) centre = w->start;
    int64_t offset = centre - length / 2;
    if (offset > writer->source_size - length) offset = writer->source_size - length;
    if (offset < 0) offset = 0;
    coder->range_offset = offset;
    coder->range_length = length;
}

// The raw streams of a window, from its operations without the copies that cost more than
// their bytes, merged through changes, and its prefix (its source range, then its aligned
// source), into the coder's buffers. At the top level the window is matched anew, and the
// encoder's operations are not used.
int build_streams(const compressed_writer *writer, window_job *w, window_coder *coder) {
    for (int32_t s = 0; s < STREAM_COUNT; s++) coder->streams[s].size = 0;
    coder->prefix.size = 0;
    coder->range_length = 0;
    window_operation *matched = nullptr;
    window_operation *ops = w->ops;
    int64_t count;
    if (MATCHES_ANEW && writer->matcher != nullptr) {
        count =
            approximate_operations(writer->matcher, writer->target, w->start, w->length, &matched);
        if (count < 0) return -1;
        ops = matched;
    } else {
        if (w->op_count == 0) return 0;
        w->op_count = drop_costly_copies(w->ops, w->op_count, w->ops);
        count = merge_through_changes(writer, w, w->ops);
    }
    choose_source_range(writer, w, ops, count, coder);
    int result = 0;
    if (coder->range_length > 0) {
        result = buffer_reserve(&coder->prefix, coder->range_length);
        if (result == 0) {
            memcpy(coder->prefix.data, writer->source + coder->range_offset,
                   size_t(coder->range_length));
            coder->prefix.size = coder->range_length;
        }
    }
    if (result == 0) result = write_streams(writer, ops, count, coder->streams, &coder->prefix);
    engine_release(matched);
    return result;
}

ZSTD_CCtx *compression_context(int32_t zstd_level) {
    ZSTD_customMem const hooks = {zstd_allocate, zstd_release, nullptr};
    ZSTD_CCtx *const context = ZSTD_createCCtx_advanced(hooks);
    if (context == nullptr) return nullptr;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, zstd_level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_format, ZSTD_f_zstd1_magicless)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0))) {
        ZSTD_freeCCtx(context);
        return nullptr;
    }
    return context;
}

// The most bytes of a body's modes, source range and stream sizes: a byte, and two varints for
// the range and for each stream.
constexpr int32_t BODY_SIZES_MOST = 1 + 20 + STREAM_COUNT * 20;

// Puts stream at out (room for ZSTD_compressBound() of it), compressed with prefix (when not
// null) as the bytes its matches may reach back into when that makes it smaller, else as it is:
// *packed says which. Returns the bytes put, or -1 when memory runs out.
int64_t put_stream(ZSTD_CCtx **context, int32_t zstd_level, const byte_buffer *stream,
                   const byte_buffer *prefix, unsigned char *out, bool *packed) {
    *packed = false;
    if (stream->size >= SMALLEST_COMPRESSED_STREAM) {
        if (*context == nullptr) *context = compression_context(zstd_level);
        if (*context == nullptr) return -1;
        if (prefix != nullptr &&
            ZSTD_isError(ZSTD_CCtx_refPrefix(*context, prefix->data, size_t(prefix->size)))) {
            return -1;
        }
        size_t const made = ZSTD_compress2(*context, out, ZSTD_compressBound(size_t(stream->size)),
                                           stream->data, size_t(stream->size));
        if (ZSTD_isError(made)) return -1;  // memory ran out: nothing else can fail here
        if (int64_t(made) < stream->size) {
            *packed = true;
            return int64_t(made);
        }
    }
    if (stream->size > 0) memcpy(out, stream->data, size_t(stream->size));
    return stream->size;
}

// Encodes the window into its coder's bytes: body size, content check, body (modes, sizes,
// streams) and body check. The streams are put where the largest sizes would end, and moved
// up to their place once the sizes are known.
int encode_window(const compressed_writer *writer, window_job *w) {
    window_coder *const coder = w->coder;
    if (build_streams(writer, w, coder) < 0) return -1;
    const byte_buffer *const streams = coder->streams;
    int64_t room = COMPRESSED_AT_BODY + BODY_SIZES_MOST + 8;
    for (int32_t s = 0; s < STREAM_COUNT; s++) {
        room += int64_t(ZSTD_compressBound(size_t(streams[s].size)));
    }
    byte_buffer *const bytes = &coder->bytes;
    bytes->size = 0;
    if (buffer_reserve(bytes, room) < 0) return -1;
    bool const prefixed = coder->prefix.size > 0;
    unsigned modes = 0;
    int64_t put[STREAM_COUNT];
    unsigned char *const first = bytes->data + COMPRESSED_AT_BODY + BODY_SIZES_MOST;
    unsigned char *at = first;
    for (int32_t s = 0; s < STREAM_COUNT; s++) {
        const byte_buffer *const with = s == STREAM_LITERALS && prefixed ? &coder->prefix : nullptr;
        bool packed;
        put[s] = put_stream(&coder->context, writer->zstd_level, &streams[s], with, at, &packed);
        if (put[s] < 0) return -1;
        if (packed) modes |= 1u << s;
        at += put[s];
    }
    bool const ranged = coder->range_length > 0 && (modes >> STREAM_LITERALS & 1) != 0;
    if (prefixed && (modes >> STREAM_LITERALS & 1) != 0) modes |= STREAM_LITERALS_PREFIXED;
    if (ranged) modes |= STREAM_LITERALS_SOURCE_RANGE;
    unsigned char sizes[BODY_SIZES_MOST];
    sizes[0] = static_cast<unsigned char>(modes);
    int32_t n = 1;
    if (ranged) {
        n += put_varint(sizes + n, uint64_t(coder->range_offset));
        n += put_varint(sizes + n, uint64_t(coder->range_length));
    }
    for (int32_t s = 0; s < STREAM_COUNT; s++) {
        n += put_varint(sizes + n, uint64_t(streams[s].size));
        if ((modes >> s & 1) != 0) n += put_varint(sizes + n, uint64_t(put[s]));
    }
    int64_t const stored = at - first;
    int64_t const body_size = n + stored;
    if (body_size > compressed_body_bound(writer->window_size)) return -1;
    unsigned char *const out = bytes->data;
    unsigned char *const body = out + COMPRESSED_AT_BODY;
    if (stored > 0) memmove(body + n, first, size_t(stored));
    memcpy(body, sizes, size_t(n));
    put_le32(out, uint32_t(body_size));
    memcpy(out + 4, w->content_hash, 8);
    unsigned char tag[24];
    compressed_tag(tag, w->start, writer->target_size, writer->header);
    compressed_body_check(tag, out, body, body_size, body + body_size);
    bytes->size = body_size + COMPRESSED_WINDOW_FRAMING;
    return 0;
}

void encode_window_part(void *context, int32_t part) {
    auto *job = static_cast<batch_job *>(context);
    window_job *const w = &job->windows[part];
    w->failed = encode_window(job->writer, w) < 0;
}

// The memory a coder holds.
int64_t coder_bytes(const window_coder *coder) {
    int64_t bytes = coder->prefix.capacity + coder->bytes.capacity;
    for (int32_t s = 0; s < STREAM_COUNT; s++) bytes += coder->streams[s].capacity;
    if (coder->context != nullptr) bytes += int64_t(ZSTD_sizeof_CCtx(coder->context));
    return bytes;
}

// A coder is counted at no less than this many times the window size: about what zstd's context
// and the streams of a window of many literals come to, so that a first batch, whose coders hold
// nothing yet, or one after windows of few literals, does not take more windows than fit.
constexpr int64_t CODER_WINDOWS_LEAST = 4;

// The windows the next batch may hold: as many as the writer's threads, but no more than keep
// the coders of a batch within batch_bytes, each counted at what the largest one has come to
// hold (at least CODER_WINDOWS_LEAST windows' length); always one.
int64_t batch_windows(const compressed_writer *writer) {
    int64_t each = CODER_WINDOWS_LEAST * writer->window_size;
    for (int32_t i = 0; i < writer->batch; i++) {
        int64_t const held = coder_bytes(&writer->coders[i]);
        if (held > each) each = held;
    }
    int64_t const fit = writer->batch_bytes / each;
    if (fit < 1) return 1;
    return fit < writer->batch ? fit : writer->batch;
}

// Encodes the complete windows [next_window, next_window + count) on the writer's threads and
// writes them in order, then keeps only the operations of the window after them.
int write_windows(compressed_writer *writer, int64_t count) {
    if (count == 0) return 0;
    window_job windows[PARALLEL_MAX_THREADS];
    for (int64_t i = 0; i < count; i++) {
        int64_t const window = writer->next_window + i;
        int64_t const start = window * writer->window_size;
        int64_t const left = writer->target_size - start;
        int64_t const first = writer->first_op_of[i];
        windows[i] = {writer->ops + first,
                      writer->first_op_of[i + 1] - first,
                      start,
                      left < writer->window_size ? left : writer->window_size,
                      writer->content_hashes + 16 * window,
                      &writer->coders[i],
                      false};
    }
    batch_job job = {writer, windows};
    parallel_run(threads_for_size(writer->threads, count, 1), int32_t(count), encode_window_part,
                 &job);
    writer->batches++;
    int result = 0;
    for (int64_t i = 0; i < count && result == 0; i++) {
        if (windows[i].failed) {
            writer->out_of_memory = true;
            result = -1;
            break;
        }
        const byte_buffer *const bytes = &writer->coders[i].bytes;
        membuf const range = {reinterpret_cast<const char *>(bytes->data), int32_t(bytes->size)};
        if (writer->inner->write(writer->inner->context, &range, 1) < 0) result = -1;
    }
    // The operations of the window under way move to the front.
    int64_t const kept_from = writer->first_op_of[count];
    int64_t const kept = writer->op_count - kept_from;
    if (kept > 0 && kept_from > 0) {
        memmove(writer->ops, writer->ops + kept_from, size_t(kept) * sizeof(window_operation));
    }
    writer->op_count = kept;
    writer->first_op_of[0] = 0;
    writer->next_window += count;
    return result;
}

[[nodiscard]] int add_operation(compressed_writer *writer, window_operation op) {
    if (writer->op_count == writer->op_capacity) {
        int64_t const capacity = writer->op_capacity * 2 + 1024;
        void *grown = engine_reallocate_array(writer->ops, capacity, sizeof(window_operation));
        if (grown == nullptr) {
            writer->out_of_memory = true;
            return -1;
        }
        writer->ops = static_cast<window_operation *>(grown);
        writer->op_capacity = capacity;
    }
    writer->ops[writer->op_count++] = op;
    return 0;
}

}  // namespace

int compressed_writer_take(compressed_writer *writer, int64_t offset, int64_t length) {
    if (length > writer->target_size - writer->written) return -1;
    while (length > 0) {
        int64_t const room = writer->window_size - writer->written % writer->window_size;
        int64_t const piece = length < room ? length : room;
        if (add_operation(writer, {writer->written, offset, piece, false}) < 0) return -1;
        if (offset >= 0) offset += piece;
        writer->written += piece;
        length -= piece;
        if (piece == room || writer->written == writer->target_size) {
            int64_t const complete =
                (writer->written + writer->window_size - 1) / writer->window_size -
                writer->next_window;
            writer->first_op_of[complete] = writer->op_count;
            if (complete >= batch_windows(writer) && write_windows(writer, complete) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

int compressed_writer_begin(compressed_writer *writer, uint32_t source_checksum,
                            int64_t source_size) {
    unsigned char *const header = writer->header;
    put_le32(header + CHECKED_AT_MAGIC, COMPRESSED_MAGIC);
    put_le32(header + CHECKED_AT_FORM, COMPRESSED_FORM_V1);
    put_le32(header + CHECKED_AT_SOURCE_CHECKSUM, source_checksum);
    put_le32(header + CHECKED_AT_WINDOW_SIZE, uint32_t(writer->window_size));
    put_le64(header + CHECKED_AT_SOURCE_SIZE, uint64_t(source_size));
    put_le64(header + CHECKED_AT_TARGET_SIZE, uint64_t(writer->target_size));
    header_hash(header, header + CHECKED_AT_HEADER_CHECKSUM);
    writer->header_done = true;
    membuf const range = {reinterpret_cast<const char *>(header), COMPRESSED_HEADER_SIZE};
    return writer->inner->write(writer->inner->context, &range, 1) < 0 ? -1 : 0;
}

namespace {

int write_header(compressed_writer *writer, const membuf *plain) {
    if (plain->size != DELTA_HEADER_SIZE) return -1;
    auto const *bytes = reinterpret_cast<const unsigned char *>(plain->data);
    return compressed_writer_begin(writer, get_le32(bytes), get_le32(bytes + 4));
}

// The sink the encoder writes to, as checked_write.cpp's framing_write reads it.
int gathering_write(void *context, const membuf *ranges, int32_t count) {
    auto *writer = static_cast<compressed_writer *>(context);
    if (count < 1) return -1;
    if (!writer->header_done) return count == 1 ? write_header(writer, &ranges[0]) : -1;
    if (ranges[0].size < 1) return -1;
    auto const *op = reinterpret_cast<const unsigned char *>(ranges[0].data);
    if (op[0] == DELTA_OP_INSERT_SHORT || op[0] == DELTA_OP_INSERT_LONG) {
        if (count != 2 || ranges[1].size < 1) return -1;
        return compressed_writer_take(writer, -1, ranges[1].size);
    }
    if (op[0] == DELTA_OP_COPY && count == 1 && ranges[0].size == 9) {
        return compressed_writer_take(writer, get_le32(op + 1), get_le32(op + 5));
    }
    return -1;
}

}  // namespace

void *zstd_allocate(void *, size_t size) {
    return size > UINT32_MAX ? nullptr : engine_allocate(uint32_t(size));
}

void zstd_release(void *, void *pointer) {
    engine_release(pointer);
}

int32_t compressed_zstd_level(int32_t level) {
    if (level == 0) level = SEAM_COMPRESS_LEVEL_DEFAULT;
    return ZSTD_LEVELS[level - 1];
}

int compressed_settings_refused(int32_t level, seam_call *call) {
    if (level >= 0 && level <= LEVEL_TOP) return 0;
    call_fail(call, SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_COMPRESS_LEVEL);
    return -1;
}

int compressed_writer_init(compressed_writer *writer, const membuf *source, const membuf *target,
                           int32_t window_size, int32_t level, int32_t threads,
                           const output_sink *inner) {
    return compressed_writer_init_span(writer, source->data, source->size > 0 ? source->size : 0,
                                       target->data, target->size > 0 ? target->size : 0,
                                       window_size, level, threads, inner);
}

int compressed_writer_init_span(compressed_writer *writer, const char *source, int64_t source_size,
                                const char *target, int64_t target_size, int32_t window_size,
                                int32_t level, int32_t threads, const output_sink *inner) {
    memset(writer, 0, sizeof *writer);
    writer->source = source;
    writer->source_size = source_size;
    writer->sink = output_sink{writer, gathering_write};
    writer->inner = inner;
    writer->target = target;
    writer->target_size = target_size;
    writer->window_size = window_size;
    writer->window_count = checked_window_count(writer->target_size, window_size);
    writer->zstd_level = compressed_zstd_level(level);
    writer->source_range_most =
        SOURCE_RANGE_MOST[(level == 0 ? SEAM_COMPRESS_LEVEL_DEFAULT : level) - 1];
    writer->threads = threads;
    writer->batch = threads < 1 ? 1 : threads;
    if (writer->batch > PARALLEL_MAX_THREADS) writer->batch = PARALLEL_MAX_THREADS;
    writer->batch_bytes = (source_size + target_size) / BATCH_SHARE_OF_INPUTS;
    writer->first_op_of =
        static_cast<int64_t *>(engine_allocate_array(writer->batch + 1, sizeof(int64_t)));
    writer->coders =
        static_cast<window_coder *>(engine_allocate_array(writer->batch, sizeof(window_coder)));
    if (writer->coders != nullptr) {
        memset(writer->coders, 0, size_t(writer->batch) * sizeof(window_coder));
    }
    unsigned char target_checksum[16];
    if (writer->first_op_of == nullptr || writer->coders == nullptr ||
        target_window_hashes_span(target, target_size, window_size, threads,
                                  &writer->content_hashes, target_checksum) < 0) {
        compressed_writer_release(writer);
        return -1;
    }
    writer->first_op_of[0] = 0;
    memcpy(writer->header + CHECKED_AT_TARGET_CHECKSUM, target_checksum, 16);
    if (MATCHES_ANEW && approximate_level(level, source_size)) {
        writer->matcher =
            static_cast<approximate_index *>(engine_allocate(sizeof(approximate_index)));
        if (writer->matcher == nullptr ||
            approximate_index_build(writer->matcher, source, source_size) < 0) {
            compressed_writer_release(writer);
            return -1;
        }
    }
    return 0;
}

int compressed_writer_finish(compressed_writer *writer) {
    if (!writer->header_done || writer->written != writer->target_size) return -1;
    int64_t const complete = writer->window_count - writer->next_window;
    return write_windows(writer, complete);
}

void compressed_writer_release(compressed_writer *writer) {
    if (MATCHES_ANEW && writer->matcher != nullptr) approximate_index_release(writer->matcher);
    engine_release(writer->matcher);
    writer->matcher = nullptr;
    for (int32_t i = 0; writer->coders != nullptr && i < writer->batch; i++) {
        window_coder *const coder = &writer->coders[i];
        ZSTD_freeCCtx(coder->context);
        for (int32_t s = 0; s < STREAM_COUNT; s++) engine_release(coder->streams[s].data);
        engine_release(coder->prefix.data);
        engine_release(coder->bytes.data);
    }
    engine_release(writer->coders);
    writer->coders = nullptr;
    engine_release(writer->content_hashes);
    engine_release(writer->first_op_of);
    engine_release(writer->ops);
    writer->content_hashes = nullptr;
    writer->first_op_of = nullptr;
    writer->ops = nullptr;
}

#else  // a build without zstd (SEAM_WITH_ZSTD unset) writes no compressed delta

void *zstd_allocate(void *, size_t) {
    return nullptr;
}

void zstd_release(void *, void *) {}

int32_t compressed_zstd_level(int32_t level) {
    return level;
}

int compressed_settings_refused(int32_t, seam_call *call) {
    call_fail(call, SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_COMPRESSED_NOT_BUILT);
    return -1;
}

int compressed_writer_init(compressed_writer *writer, const membuf *, const membuf *, int32_t,
                           int32_t, int32_t, const output_sink *) {
    memset(writer, 0, sizeof *writer);
    return -1;
}

int compressed_writer_init_span(compressed_writer *writer, const char *, int64_t, const char *,
                                int64_t, int32_t, int32_t, int32_t, const output_sink *) {
    memset(writer, 0, sizeof *writer);
    return -1;
}

int compressed_writer_begin(compressed_writer *, uint32_t, int64_t) {
    return -1;
}

int compressed_writer_take(compressed_writer *, int64_t, int64_t) {
    return -1;
}

int compressed_writer_finish(compressed_writer *) {
    return -1;
}

void compressed_writer_release(compressed_writer *) {}

#endif
