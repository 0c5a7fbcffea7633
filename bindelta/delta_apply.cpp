// delta_apply.cpp - the applier of the plain and the checked forms, and the reading of every
// form's header (the compressed form's windows are applied in compressed_apply.cpp). The plain form
// is checked against its source and its operations streamed to the sink as they are read. The
// checked form is taken window by window: the window's operations are first run into its checksum,
// and only when that agrees run again into the sink, so no byte that was not checked is ever
// written, and memory stays what it was for the plain form (none). Either form may be split into
// delta blocks anywhere, an operation across blocks included.
#include "bindelta/delta_apply.h"

#include "bindelta/checked_form.h"
#include "bindelta/compressed_form.h"
#include "bindelta/delta_format.h"
#include "memory/call_error.h"
#include "memory/call_settings.h"
#include "memory/parallel.h"
#include "memory/wide_size.h"
#include "seam.h"

void reader_start(delta_reader *r, const memfile *delta) {
    r->block = delta->head;
    r->at = 0;
    r->base = 0;
}

int64_t reader_position(const delta_reader *r) {
    return r->base + r->at;
}

// Moves past the end of the current block (and any empty ones after it).
void reader_settle(delta_reader *r) {
    while (r->block != nullptr && r->at >= r->block->size) {
        r->base += r->block->size;
        r->block = r->block->next;
        r->at = 0;
    }
}

// Copies the next n bytes into out and moves past them. The caller has made sure they are there.
void reader_take(delta_reader *r, unsigned char *out, int32_t n) {
    while (n > 0) {
        reader_settle(r);
        int32_t const left = r->block->size - r->at;
        int32_t const piece = n < left ? n : left;
        for (int32_t i = 0; i < piece; i++)
            out[i] = static_cast<unsigned char>(r->block->data[r->at + i]);
        out += piece;
        r->at += piece;
        n -= piece;
    }
}

// Source bytes each thread sums at least.
constexpr int64_t SOURCE_SUM_BYTES_PER_THREAD = int64_t(4) << 20;

int fail_with(seam_error *error, int32_t code, int32_t detail, int64_t position) {
    error->code = code;
    error->detail = detail;
    error->position = position;
    return -1;
}

int fail_at(applier *a, int32_t code, int32_t detail, int64_t position) {
    return fail_with(a->error, code, detail, position);
}

int sink_write(const output_sink *sink, const char *data, int32_t size) {
    membuf const range = {data, size};
    return sink->write(sink->context, &range, 1) < 0 ? -1 : 0;
}

// The sink of a checked window's first run: every byte goes into the window's checksum.
int hash_write(void *context, const membuf *ranges, int32_t count) {
    auto *hash = static_cast<staged_hash *>(context);
    for (int32_t i = 0; i < count; i++) staged_hash_update(hash, ranges[i].data, ranges[i].size);
    return 0;
}

// The failure of a write into sink: the caller's sink failed, or else (for a copy) the source
// ran out.
int write_failure(applier *a, const output_sink *sink, int32_t detail, int64_t position) {
    if (sink == &a->out->sink && a->out->failed) return fail_at(a, SEAM_ERROR_SINK, 0, position);
    return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, detail, position);
}

namespace {

// Sends the literal of length bytes at the reader to sink, one call per delta block it touches.
int emit_literal(applier *a, const output_sink *sink, int64_t length, int64_t op_start) {
    if (length == 0)
        return sink_write(sink, nullptr, 0) < 0 ? write_failure(a, sink, 0, op_start) : 0;
    while (length > 0) {
        reader_settle(&a->reader);
        int32_t const left = a->reader.block->size - a->reader.at;
        auto const piece = int32_t(length < left ? length : left);
        if (sink_write(sink, a->reader.block->data + a->reader.at, piece) < 0) {
            return write_failure(a, sink, 0, op_start);
        }
        a->reader.at += piece;
        length -= piece;
    }
    return 0;
}

}  // namespace

namespace {

// The largest piece of a copy from a span source in one sink call.
constexpr uint64_t SPAN_COPY_PIECE = uint64_t(1) << 30;

// emit_copy() from a span source: as from a memfile, a copy that runs past the source's end
// hands over what the source holds, then fails, unless it is longer than any memfile copy.
int emit_span_copy(applier *a, const output_sink *sink, uint64_t offset, uint64_t length,
                   int64_t op_start) {
    auto const size = uint64_t(a->source_size);
    if (offset >= size || (length > size - offset && length > uint64_t(INT32_MAX))) {
        return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_COPY_OUTSIDE, op_start);
    }
    bool const short_source = length > size - offset;
    if (short_source) length = size - offset;
    while (length > 0) {
        uint64_t const piece = length < SPAN_COPY_PIECE ? length : SPAN_COPY_PIECE;
        const char *const from = a->source_bytes + offset;
        if (sink->write == hash_write) {
            staged_hash_update(static_cast<staged_hash *>(sink->context), from, int32_t(piece));
        } else if (sink_write(sink, from, int32_t(piece)) < 0) {
            return write_failure(a, sink, SEAM_DETAIL_DELTA_COPY_OUTSIDE, op_start);
        }
        offset += piece;
        length -= piece;
    }
    if (short_source) return write_failure(a, sink, SEAM_DETAIL_DELTA_COPY_OUTSIDE, op_start);
    return 0;
}

}  // namespace

int emit_copy(applier *a, const output_sink *sink, uint64_t offset, uint64_t length,
              int64_t op_start) {
    if (a->source == nullptr) return emit_span_copy(a, sink, offset, length, op_start);
    // Into a window's checksum, a copy from a source of one block is hashed in place: most of the
    // cost of a delta of many short copies is the walk to the bytes, not the hashing.
    const memfile_block *const only = a->source->head;
    if (sink->write == hash_write && only != nullptr && only->next == nullptr &&
        offset < uint64_t(only->size) && length <= uint64_t(only->size) - offset) {
        staged_hash_update(static_cast<staged_hash *>(sink->context), only->data + offset,
                           int32_t(length));
        return 0;
    }
    if (offset >= uint64_t(a->source_size) || length > uint64_t(INT32_MAX) ||
        memfile_seek(a->source, int32_t(offset)) < 0) {
        return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_COPY_OUTSIDE, op_start);
    }
    // A copy that runs past the source's end hands over what the source holds, then fails.
    if (memfile_copy_to_sink(a->source, int32_t(length), sink) != int32_t(length)) {
        return write_failure(a, sink, SEAM_DETAIL_DELTA_COPY_OUTSIDE, op_start);
    }
    return 0;
}

// Takes the source's size and checksum and fails when they are not those stated.
int check_source(applier *a, uint64_t stated_size, uint32_t stated_checksum) {
    uint32_t const checksum =
        a->source != nullptr
            ? memfile_checksum_threads(a->source, a->threads, SOURCE_SUM_BYTES_PER_THREAD)
            : span_checksum_threads(a->source_bytes, a->source_size, a->threads,
                                    SOURCE_SUM_BYTES_PER_THREAD);
    if (stated_size == uint64_t(a->source_size) && stated_checksum == checksum) return 0;
    a->error->expected_size = stated_size > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(stated_size);
    a->error->actual_size = a->source_size;
    a->error->expected_checksum = stated_checksum;
    a->error->actual_checksum = checksum;
    return fail_at(a, SEAM_ERROR_WRONG_SOURCE, 0, 0);
}

namespace {

// Runs operations from the reader into sink: up to the end of the delta (limit < 0), or until
// exactly limit target bytes have been made (a checked window, which also takes the wide copy).
// op_hash, when not null, receives the code and operand bytes of each operation.
int run_operations(applier *a, const output_sink *sink, int64_t limit, staged_hash *op_hash) {
    bool const windowed = limit >= 0;
    int64_t made = 0;
    for (;;) {
        if (windowed && made == limit) return 0;
        reader_settle(&a->reader);
        if (a->reader.block == nullptr) {
            if (!windowed) return 0;
            return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_WINDOW_CUT,
                           a->delta_size);
        }
        int64_t const op_start = reader_position(&a->reader);
        auto const *in_place =
            reinterpret_cast<const unsigned char *>(a->reader.block->data) + a->reader.at;
        unsigned char const code = in_place[0];
        int32_t operands;
        if (code == DELTA_OP_INSERT_SHORT) {
            operands = 2;
        } else if (code == DELTA_OP_INSERT_LONG) {
            operands = 5;
        } else if (code == DELTA_OP_COPY) {
            operands = 9;
        } else if (code == DELTA_OP_COPY_WIDE && windowed) {
            operands = 13;
        } else {
            return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_OPERATION, op_start);
        }
        if (a->delta_size - op_start < operands) {
            return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_CUT_OFF, op_start);
        }
        // The code and operands, in place when the block holds them, else gathered.
        unsigned char gathered[13];
        const unsigned char *op = in_place;
        if (a->reader.block->size - a->reader.at >= operands) {
            a->reader.at += operands;
        } else {
            reader_take(&a->reader, gathered, operands);
            op = gathered;
        }
        if (op_hash != nullptr) staged_hash_update(op_hash, op, operands);
        uint64_t length;
        if (code == DELTA_OP_INSERT_SHORT) {
            length = op[1];
        } else if (code == DELTA_OP_INSERT_LONG || code == DELTA_OP_COPY) {
            length = get_le32(op + operands - 4);
        } else {
            length = get_le32(op + 9);
        }
        bool const literal = code == DELTA_OP_INSERT_SHORT || code == DELTA_OP_INSERT_LONG;
        if (literal && length > uint64_t(a->delta_size - reader_position(&a->reader))) {
            return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_CUT_OFF, op_start);
        }
        if (windowed && length > uint64_t(limit - made)) {
            return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_WINDOW_CROSSED,
                           op_start);
        }
        // The plain form states no target size: an operation that would take the output past
        // the limit is refused before any of its bytes are written.
        if (!windowed && a->max_target_size > 0 && length > uint64_t(a->max_target_size - made)) {
            a->error->expected_size = made + int64_t(length);
            a->error->actual_size = a->max_target_size;
            return fail_at(a, SEAM_ERROR_TARGET_TOO_LARGE, SEAM_DETAIL_TARGET_GROWN, op_start);
        }
        int rc;
        if (literal) {
            rc = emit_literal(a, sink, int64_t(length), op_start);
        } else {
            uint64_t const offset = code == DELTA_OP_COPY ? get_le32(op + 1) : get_le64(op + 1);
            rc = emit_copy(a, sink, offset, length, op_start);
        }
        if (rc < 0) return -1;
        made += int64_t(length);
    }
}

// Reads the header at the reader into *header and moves past it; fails when it is cut off,
// of a later version, damaged or out of range. Reads nothing else of the delta. raw, when not
// null, receives the bytes of a checked or compressed header.
int read_header(delta_reader *reader, int64_t delta_size, delta_header *header, seam_error *error,
                unsigned char *raw) {
    *header = delta_header{};
    if (delta_size < DELTA_HEADER_SIZE) {
        return fail_with(error, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_SHORT, delta_size);
    }
    unsigned char bytes[CHECKED_HEADER_SIZE];
    delta_reader const start = *reader;
    reader_take(reader, bytes, DELTA_HEADER_SIZE);
    uint32_t const form = get_le32(bytes + CHECKED_AT_FORM);
    bool const compressed = get_le32(bytes) == COMPRESSED_MAGIC;
    if ((get_le32(bytes) != CHECKED_MAGIC && !compressed) || (form & CHECKED_FORM_FLAG) == 0) {
        header->form = SEAM_DELTA_PLAIN;
        header->header_size = DELTA_HEADER_SIZE;
        header->source_checksum = get_le32(bytes);
        header->source_size = get_le32(bytes + 4);
        header->target_size = -1;
        return 0;
    }
    if (compressed ? form != COMPRESSED_FORM_V1
                   : form != CHECKED_FORM_V1 && form != CHECKED_FORM_V2) {
        return fail_with(error, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_VERSION,
                         CHECKED_AT_FORM);
    }
    if (delta_size < CHECKED_HEADER_SIZE) {
        return fail_with(error, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_HEADER_CUT,
                         delta_size);
    }
    *reader = start;
    reader_take(reader, bytes, CHECKED_HEADER_SIZE);
    unsigned char checksum[8];
    header_hash(bytes, checksum);
    for (int i = 0; i < 8; i++) {
        if (checksum[i] != bytes[CHECKED_AT_HEADER_CHECKSUM + i]) {
            return fail_with(error, SEAM_ERROR_DAMAGED_DELTA, SEAM_DETAIL_DAMAGED_HEADER,
                             CHECKED_AT_HEADER_CHECKSUM);
        }
    }
    uint32_t const window_size = get_le32(bytes + CHECKED_AT_WINDOW_SIZE);
    if (window_size < 1 || window_size > uint32_t(CHECKED_MAX_WINDOW_SIZE)) {
        return fail_with(error, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_HEADER_FIELD,
                         CHECKED_AT_WINDOW_SIZE);
    }
    uint64_t const target_size = get_le64(bytes + CHECKED_AT_TARGET_SIZE);
    if (target_size > uint64_t(INT64_MAX)) {
        return fail_with(error, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_HEADER_FIELD,
                         CHECKED_AT_TARGET_SIZE);
    }
    uint64_t const source_size = get_le64(bytes + CHECKED_AT_SOURCE_SIZE);
    header->form = compressed ? SEAM_DELTA_COMPRESSED : SEAM_DELTA_CHECKED;
    header->version = int32_t(form & ~CHECKED_FORM_FLAG);
    header->header_size = CHECKED_HEADER_SIZE;
    header->window_size = int32_t(window_size);
    header->source_size = source_size > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(source_size);
    header->source_checksum = get_le32(bytes + CHECKED_AT_SOURCE_CHECKSUM);
    header->target_size = int64_t(target_size);
    for (int i = 0; i < 16; i++) header->target_checksum[i] = bytes[CHECKED_AT_TARGET_CHECKSUM + i];
    if (raw != nullptr) {
        for (int i = 0; i < CHECKED_HEADER_SIZE; i++) raw[i] = bytes[i];
    }
    return 0;
}

// A checked delta whose header has been read: its windows, each checked before it is written.
int apply_checked(applier *a, const delta_header *header, const unsigned char *raw) {
    // Version 2 ties each window to this delta by the header's checksum.
    const unsigned char *const delta_id =
        header->version >= 2 ? raw + CHECKED_AT_HEADER_CHECKSUM : nullptr;
    int64_t const target_size = header->target_size;
    int32_t const window_size = header->window_size;
    XXH3_state_t target_state;  // over the hashes of the windows' target bytes
    staged_hash window_state;   // over the tag and the operations of one window
    staged_hash content_state;  // over the target bytes of one window
    unsigned char checksum[16];
    target_hash_begin(&target_state, target_size, window_size);
    output_sink const hasher = {&content_state, hash_write};
    for (int64_t start = 0; start < target_size; start += window_size) {
        int64_t const length =
            target_size - start < int64_t(window_size) ? target_size - start : window_size;
        int64_t const window_at = reader_position(&a->reader);
        delta_reader const operations = a->reader;
        window_hash_begin(&window_state, start, target_size, delta_id);
        staged_hash_reset(&content_state);
        if (run_operations(a, &hasher, length, &window_state) < 0) return -1;
        if (a->delta_size - reader_position(&a->reader) < CHECKED_WINDOW_CHECKSUM_SIZE) {
            return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_WINDOW_CUT,
                           a->delta_size);
        }
        unsigned char stated[CHECKED_WINDOW_CHECKSUM_SIZE];
        reader_take(&a->reader, stated, CHECKED_WINDOW_CHECKSUM_SIZE);
        delta_reader const after = a->reader;
        unsigned char content[16];
        staged_hash_digest(&content_state, content);
        staged_hash_update(&window_state, content, sizeof content);
        XXH3_128bits_update(&target_state, content, sizeof content);
        staged_hash_digest(&window_state, checksum);
        for (int i = 0; i < CHECKED_WINDOW_CHECKSUM_SIZE; i++) {
            if (checksum[i] != stated[i]) {
                a->error->actual_size = start;
                a->error->expected_checksum = get_le64(stated);
                a->error->actual_checksum = get_le64(checksum);
                return fail_at(a, SEAM_ERROR_DAMAGED_DELTA, SEAM_DETAIL_DAMAGED_WINDOW, window_at);
            }
        }
        // Checked: the same operations again, into the caller's sink.
        a->reader = operations;
        if (run_operations(a, &a->out->sink, length, nullptr) < 0) return -1;
        a->reader = after;
    }
    int64_t const end = reader_position(&a->reader);
    if (end != a->delta_size) {
        return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_TRAILING, end);
    }
    hash_digest(&target_state, checksum);
    for (int i = 0; i < 16; i++) {
        if (checksum[i] != header->target_checksum[i]) {
            return fail_at(a, SEAM_ERROR_DAMAGED_DELTA, SEAM_DETAIL_DAMAGED_TARGET,
                           CHECKED_AT_TARGET_CHECKSUM);
        }
    }
    return 0;
}

// A target stated past the limit: refused before anything is written.
int target_too_large(applier *a, int64_t target_size) {
    a->error->expected_size = target_size;
    a->error->actual_size = a->max_target_size;
    return fail_at(a, SEAM_ERROR_TARGET_TOO_LARGE, SEAM_DETAIL_TARGET_STATED,
                   CHECKED_AT_TARGET_SIZE);
}

// The source of one application: a memfile, or (source null) a span.
struct apply_source {
    memfile *source;
    const char *bytes;
    int64_t size;
};

int apply_delta(const apply_source *source, const memfile_block *delta, int64_t delta_size,
                const output_sink *sink, uint32_t flags, int64_t max_target_size, seam_error *error,
                int32_t threads) {
    watched_sink watched;
    watched_sink_init(&watched, sink);
    applier a = {source->source, source->bytes, source->size, delta_size,     {},
                 error,          &watched,      threads,      max_target_size};
    if (max_target_size < 0) {
        return fail_at(&a, SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_LIMIT_NEGATIVE, 0);
    }
    a.reader = delta_reader{delta, 0, 0};
    delta_header header;
    unsigned char raw[CHECKED_HEADER_SIZE];
    if (read_header(&a.reader, a.delta_size, &header, error, raw) < 0) return -1;
    if (header.form == SEAM_DELTA_PLAIN && (flags & SEAM_CALL_CHECKED_ONLY) != 0) {
        return fail_at(&a, SEAM_ERROR_UNCHECKED_DELTA, 0, 0);
    }
    if (header.target_size >= 0 && max_target_size > 0 && header.target_size > max_target_size) {
        return target_too_large(&a, header.target_size);
    }
    // A plain header holds the source size in 32 bits, and no encoder writes that form past
    // 2^31 - 1 bytes: a larger source is not the one any plain delta was made for.
    if (header.form == SEAM_DELTA_PLAIN && a.source_size > INT32_MAX) {
        error->actual_size = a.source_size;
        return fail_at(&a, SEAM_ERROR_WRONG_SOURCE, SEAM_DETAIL_PLAIN_LARGE_SOURCE, 0);
    }
    if (check_source(&a, uint64_t(header.source_size), uint32_t(header.source_checksum)) < 0) {
        return -1;
    }
    if (header.form == SEAM_DELTA_CHECKED) return apply_checked(&a, &header, raw);
    if (header.form == SEAM_DELTA_COMPRESSED) return apply_compressed(&a, &header, raw);
    return run_operations(&a, &watched.sink, -1, nullptr);
}

}  // namespace

extern "C" int bpatch_apply(memfile *source, memfile *delta, const output_sink *sink) {
    seam_error error;
    apply_source const from = {source, nullptr, memfile_size(source)};
    return apply_delta(&from, delta->head, memfile_size(delta), sink, 0, 0, &error, 1);
}

extern "C" int bpatch_apply_call(memfile *source, memfile *delta, const output_sink *sink,
                                 seam_call *call) {
    call_begin(call);
    seam_error error = {SEAM_OK, SEAM_DETAIL_NONE, 0, 0, 0, 0, 0};
    apply_source const from = {source, nullptr, memfile_size(source)};
    int const rc = apply_delta(
        &from, delta->head, memfile_size(delta), sink, call != nullptr ? call->flags : 0,
        call_settings_of(call).max_target_size, &error, call_thread_count(call));
    if (call != nullptr && rc < 0) call->error = error;
    return rc;
}

namespace {

// The delta reader walks blocks of 32-bit sizes: a span delta is read as a chain of borrowed
// blocks of at most this many bytes.
constexpr int64_t SPAN_DELTA_BLOCK = int64_t(1) << 30;
// Chains up to this many blocks are kept on the stack; longer ones come from the hooks.
constexpr int64_t SPAN_DELTA_STACK_BLOCKS = 8;

}  // namespace

extern "C" int bpatch_apply_span(const seam_span *source, const seam_span *delta,
                                 const output_sink *sink, seam_call *call) {
    call_begin(call);
    if (source->size < 0 || delta->size < 0) {
        call_fail(call, SEAM_ERROR_BAD_ARGUMENT, 0);
        return -1;
    }
    int64_t const count = (delta->size + SPAN_DELTA_BLOCK - 1) / SPAN_DELTA_BLOCK;
    memfile_block on_stack[SPAN_DELTA_STACK_BLOCKS];
    memfile_block *blocks = on_stack;
    if (count > SPAN_DELTA_STACK_BLOCKS) {
        blocks = static_cast<memfile_block *>(engine_allocate_array(count, sizeof(memfile_block)));
        if (blocks == nullptr) {
            call_fail(call, SEAM_ERROR_NO_MEMORY, 0);
            return -1;
        }
    }
    for (int64_t i = 0; i < count; i++) {
        int64_t const at = i * SPAN_DELTA_BLOCK;
        auto const size =
            int32_t(delta->size - at < SPAN_DELTA_BLOCK ? delta->size - at : SPAN_DELTA_BLOCK);
        blocks[i] = {i + 1 < count ? &blocks[i + 1] : nullptr, size, size,
                     const_cast<char *>(delta->data + at)};
    }
    seam_error error = {SEAM_OK, SEAM_DETAIL_NONE, 0, 0, 0, 0, 0};
    apply_source const from = {nullptr, source->size > 0 ? source->data : nullptr, source->size};
    int const rc = apply_delta(
        &from, count > 0 ? blocks : nullptr, delta->size, sink, call != nullptr ? call->flags : 0,
        call_settings_of(call).max_target_size, &error, call_thread_count(call));
    if (blocks != on_stack) engine_release(blocks);
    if (call != nullptr && rc < 0) call->error = error;
    return rc;
}

extern "C" int delta_header_read(const memfile *delta, delta_header *header, seam_call *call) {
    call_begin(call);
    seam_error error = {SEAM_OK, SEAM_DETAIL_NONE, 0, 0, 0, 0, 0};
    delta_reader reader;
    reader_start(&reader, delta);
    int const rc = read_header(&reader, memfile_size(delta), header, &error, nullptr);
    if (call != nullptr && rc < 0) call->error = error;
    return rc;
}
