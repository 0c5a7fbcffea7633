// compressed_apply.cpp - the applier of the compressed form. Each window's body is checked
// first, against its place, the target's size and the header it belongs to; then its streams
// are decoded and its commands run into the window's content check, and only when that agrees
// run again into the sink. What a damaged delta lets out is thus the true target up to the start
// of its first damaged window. The decoded streams of one window are all it holds, at most
// compressed_stream_bound() each; zstd is told the largest window it may keep.
#include <string.h>

#include "bindelta/checked_form.h"
#include "bindelta/compressed_form.h"
#include "bindelta/delta_apply.h"
#include "bindelta/delta_format.h"
#include "memory/parallel.h"
#include "memory/wide_size.h"
#include "seam.h"

#ifdef SEAM_WITH_ZSTD

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace {

// One window's streams: each a range, decoded into owned memory when it was compressed.
struct window_streams {
    const unsigned char *data[STREAM_COUNT];
    int64_t size[STREAM_COUNT];
    unsigned char *owned[STREAM_COUNT];
    unsigned char *gathered_body;  // the body, when it spans delta blocks
    unsigned char *prefix;         // the source range and the aligned source, for a prefixed
                                   // literal stream
    int64_t range_offset;
    int64_t range_length;  // of the source range leading the prefix; 0 for none
};

void release_streams(window_streams *w) {
    for (int32_t s = 0; s < STREAM_COUNT; s++) {
        engine_release(w->owned[s]);
        w->owned[s] = nullptr;
    }
    engine_release(w->gathered_body);
    engine_release(w->prefix);
    w->gathered_body = nullptr;
    w->prefix = nullptr;
}

// The commands of a window, read one at a time from its lengths and addresses.
struct command_reader {
    const unsigned char *lengths;
    const unsigned char *lengths_end;
    const unsigned char *addresses;
    const unsigned char *addresses_end;
    int64_t previous_end;  // of the window's previous copy; 0 before the first
    bool has_previous;
};

struct command {
    int64_t literal;
    int64_t length;  // of the copy; 0 for none
    int64_t offset;
    bool added;
};

enum class command_read { got, end, malformed, outside };

command_reader commands_of(const window_streams *w) {
    return {w->data[STREAM_LENGTHS],
            w->data[STREAM_LENGTHS] + w->size[STREAM_LENGTHS],
            w->data[STREAM_ADDRESSES],
            w->data[STREAM_ADDRESSES] + w->size[STREAM_ADDRESSES],
            0,
            false};
}

// The next command of a window of window_length bytes, of which made are made, whose copies
// must lie inside a source of source_size bytes.
command_read next_command(command_reader *r, int64_t window_length, int64_t made,
                          int64_t source_size, command *c) {
    if (r->lengths == r->lengths_end) return command_read::end;
    uint64_t literal, copy;
    if (!get_varint(&r->lengths, r->lengths_end, &literal) ||
        !get_varint(&r->lengths, r->lengths_end, &copy) ||
        literal > uint64_t(window_length - made)) {
        return command_read::malformed;
    }
    c->literal = int64_t(literal);
    c->added = (copy & 1) != 0;
    uint64_t const length = copy >> 1;
    c->length = 0;
    c->offset = 0;
    if (length == 0) return c->added || literal == 0 ? command_read::malformed : command_read::got;
    uint64_t step;
    if (length > uint64_t(window_length - made) - literal ||
        !get_varint(&r->addresses, r->addresses_end, &step)) {
        return command_read::malformed;
    }
    int64_t const move = unzigzag(step);
    // previous_end lies in [0, source size]: the offset is inside the source or refused.
    if (move < -r->previous_end || move >= source_size - r->previous_end ||
        length > uint64_t(source_size - (r->previous_end + move))) {
        return command_read::outside;
    }
    c->offset = r->previous_end + move;
    c->length = int64_t(length);
    r->previous_end = c->offset + c->length;
    r->has_previous = true;
    return command_read::got;
}

// A sink that appends to a buffer whose room its writer has made sure of.
int buffer_write(void *context, const membuf *ranges, int32_t count) {
    auto **at = static_cast<unsigned char **>(context);
    for (int32_t i = 0; i < count; i++) {
        memcpy(*at, ranges[i].data, size_t(ranges[i].size));
        *at += ranges[i].size;
    }
    return 0;
}

struct compressed_applier {
    applier *a;
    ZSTD_DCtx *zstd;  // made when the first compressed stream comes
    int64_t window_at;
    int64_t window_start;
    int64_t window_length;
    int32_t window_size;  // the header's, which bounds every window's aligned source
};

int malformed(compressed_applier *c) {
    return fail_at(c->a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_WINDOW_BODY, c->window_at);
}

// The window's next command into k, its faults reported in the call: 1, or 0 at the end of the
// window, or -1 when the command is malformed or copies from outside the source.
int window_command(compressed_applier *c, command_reader *r, int64_t made, command *k) {
    command_read const got = next_command(r, c->window_length, made, c->a->source_size, k);
    if (got == command_read::end) return 0;
    if (got == command_read::malformed) return malformed(c);
    if (got == command_read::outside) {
        return fail_at(c->a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_COPY_OUTSIDE,
                       c->window_at);
    }
    return 1;
}

int no_memory(compressed_applier *c) {
    return fail_at(c->a, SEAM_ERROR_NO_MEMORY, 0, 0);
}

int decoder(compressed_applier *c) {
    if (c->zstd != nullptr) return 0;
    ZSTD_customMem const hooks = {zstd_allocate, zstd_release, nullptr};
    c->zstd = ZSTD_createDCtx_advanced(hooks);
    if (c->zstd == nullptr) return no_memory(c);
    if (ZSTD_isError(
            ZSTD_DCtx_setParameter(c->zstd, ZSTD_d_windowLogMax, COMPRESSED_ZSTD_WINDOW_LOG_MAX)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(c->zstd, ZSTD_d_format, ZSTD_f_zstd1_magicless))) {
        return no_memory(c);
    }
    return 0;
}

// The window's prefix: its source range, then its aligned source, from its lengths and
// addresses (decoded already), into w->prefix; *size its length.
int build_prefix(compressed_applier *c, window_streams *w, int64_t *size) {
    applier *const a = c->a;
    // The bound is the header's window size's, also for a last, shorter window, as the writer
    // cuts it; the allocation needs no more than each run's piece, at most its length and
    // PREFIX_SPARE, and each run takes two bytes of the lengths stream at least.
    int64_t bound = compressed_prefix_bound(c->window_size);
    int64_t const needed = c->window_length + PREFIX_SPARE * (w->size[STREAM_LENGTHS] / 2 + 1);
    if (needed < bound) bound = needed;
    w->prefix = static_cast<unsigned char *>(engine_allocate_array(w->range_length + bound, 1));
    if (w->prefix == nullptr) return no_memory(c);
    unsigned char *at = w->prefix;
    output_sink const into = {&at, buffer_write};
    if (w->range_length > 0 && emit_copy(a, &into, uint64_t(w->range_offset),
                                         uint64_t(w->range_length), c->window_at) < 0) {
        return -1;
    }
    unsigned char *const aligned = at;
    command_reader r = commands_of(w);
    int64_t made = 0;
    for (;;) {
        bool const has_previous = r.has_previous;
        int64_t const previous_end = r.previous_end;
        command k;
        int const got = window_command(c, &r, made, &k);
        if (got <= 0) {
            if (got < 0) return -1;
            break;
        }
        made += k.literal + k.length;
        if (k.literal == 0) continue;
        int64_t from;
        int64_t const n = aligned_piece(has_previous, previous_end, k.length > 0, k.offset,
                                        k.literal, a->source_size, bound - (at - aligned), &from);
        if (n > 0 && emit_copy(a, &into, uint64_t(from), uint64_t(n), c->window_at) < 0) {
            return -1;
        }
    }
    *size = at - w->prefix;
    return 0;
}

// Reads the body's modes and sizes and decodes its streams.
int decode_body(compressed_applier *c, const unsigned char *body, int64_t body_size,
                window_streams *w) {
    const unsigned char *at = body;
    const unsigned char *const end = body + body_size;
    if (at == end) return malformed(c);
    unsigned const modes = *at++;
    bool const prefixed = (modes & STREAM_LITERALS_PREFIXED) != 0;
    bool const ranged = (modes & STREAM_LITERALS_SOURCE_RANGE) != 0;
    if ((modes & ~(STREAM_MODE_MASK | STREAM_LITERALS_PREFIXED | STREAM_LITERALS_SOURCE_RANGE)) !=
            0 ||
        (prefixed && (modes >> STREAM_LITERALS & 1) == 0) || (ranged && !prefixed)) {
        return malformed(c);
    }
    w->range_length = 0;
    if (ranged) {
        uint64_t offset, length;
        if (!get_varint(&at, end, &offset) || !get_varint(&at, end, &length) || length == 0 ||
            length > uint64_t(compressed_range_bound(c->window_size)) ||
            length > uint64_t(c->a->source_size) || offset > uint64_t(c->a->source_size) - length) {
            return malformed(c);
        }
        w->range_offset = int64_t(offset);
        w->range_length = int64_t(length);
    }
    uint64_t stored[STREAM_COUNT];
    uint64_t decoded[STREAM_COUNT];
    for (int32_t s = 0; s < STREAM_COUNT; s++) {
        if (!get_varint(&at, end, &decoded[s]) ||
            decoded[s] > uint64_t(compressed_stream_bound(s, c->window_length))) {
            return malformed(c);
        }
        stored[s] = decoded[s];
        if ((modes >> s & 1) != 0 && !get_varint(&at, end, &stored[s])) return malformed(c);
    }
    for (int32_t s = 0; s < STREAM_COUNT; s++) {
        if (stored[s] > uint64_t(end - at)) return malformed(c);
        w->size[s] = int64_t(decoded[s]);
        if ((modes >> s & 1) == 0) {
            w->data[s] = at;
        } else {
            if (decoder(c) < 0) return -1;
            if (decoded[s] == 0) return malformed(c);
            if (s == STREAM_LITERALS && prefixed) {
                int64_t prefix_size = 0;
                if (build_prefix(c, w, &prefix_size) < 0) return -1;
                if (ZSTD_isError(ZSTD_DCtx_refPrefix(c->zstd, w->prefix, size_t(prefix_size)))) {
                    return no_memory(c);
                }
            }
            w->owned[s] =
                static_cast<unsigned char *>(engine_allocate_array(int64_t(decoded[s]), 1));
            if (w->owned[s] == nullptr) return no_memory(c);
            size_t const made = ZSTD_decompressDCtx(c->zstd, w->owned[s], size_t(decoded[s]), at,
                                                    size_t(stored[s]));
            if (ZSTD_isError(made)) {
                if (ZSTD_getErrorCode(made) == ZSTD_error_memory_allocation) return no_memory(c);
                return malformed(c);
            }
            if (made != decoded[s]) return malformed(c);
            w->data[s] = w->owned[s];
        }
        at += stored[s];
    }
    return at == end ? 0 : malformed(c);
}

// A sink that adds the next bytes of a stream to every byte it passes on.
struct adding_sink {
    const output_sink *inner;
    const unsigned char *added;
};

int adding_write(void *context, const membuf *ranges, int32_t count) {
    auto *adder = static_cast<adding_sink *>(context);
    for (int32_t r = 0; r < count; r++) {
        for (int32_t done = 0; done < ranges[r].size;) {
            char piece[4096];
            int32_t const n = ranges[r].size - done < 4096 ? ranges[r].size - done : 4096;
            for (int32_t i = 0; i < n; i++) {
                piece[i] =
                    char(static_cast<unsigned char>(ranges[r].data[done + i]) + adder->added[i]);
            }
            adder->added += n;
            done += n;
            if (sink_write(adder->inner, piece, n) < 0) return -1;
        }
    }
    return 0;
}

// Runs the window's commands into sink, checking that they make exactly its target bytes and
// use every byte of every stream.
int run_commands(compressed_applier *c, const window_streams *w, const output_sink *sink) {
    applier *const a = c->a;
    command_reader r = commands_of(w);
    int64_t literal_at = 0;
    int64_t added_at = 0;
    int64_t made = 0;
    for (;;) {
        command k;
        int const got = window_command(c, &r, made, &k);
        if (got <= 0) {
            if (got < 0) return -1;
            break;
        }
        if (k.literal > w->size[STREAM_LITERALS] - literal_at) return malformed(c);
        if (k.literal > 0) {
            if (sink_write(sink,
                           reinterpret_cast<const char *>(w->data[STREAM_LITERALS]) + literal_at,
                           int32_t(k.literal)) < 0) {
                return write_failure(a, sink, SEAM_DETAIL_DELTA_WINDOW_BODY, c->window_at);
            }
            literal_at += k.literal;
            made += k.literal;
        }
        if (k.length == 0) continue;
        if (!k.added) {
            if (emit_copy(a, sink, uint64_t(k.offset), uint64_t(k.length), c->window_at) < 0) {
                return -1;
            }
        } else {
            if (k.length > w->size[STREAM_ADDED] - added_at) return malformed(c);
            adding_sink adder = {sink, w->data[STREAM_ADDED] + added_at};
            output_sink const adding = {&adder, adding_write};
            if (emit_copy(a, &adding, uint64_t(k.offset), uint64_t(k.length), c->window_at) < 0) {
                if (a->out->failed) return fail_at(a, SEAM_ERROR_SINK, 0, c->window_at);
                return -1;
            }
            added_at += k.length;
        }
        made += k.length;
    }
    if (made != c->window_length || literal_at != w->size[STREAM_LITERALS] ||
        added_at != w->size[STREAM_ADDED] || r.addresses != r.addresses_end) {
        return malformed(c);
    }
    return 0;
}

int damaged_window(compressed_applier *c, const unsigned char *stated, const unsigned char *made) {
    c->a->error->actual_size = c->window_start;
    c->a->error->expected_checksum = get_le64(stated);
    c->a->error->actual_checksum = get_le64(made);
    return fail_at(c->a, SEAM_ERROR_DAMAGED_DELTA, SEAM_DETAIL_DAMAGED_WINDOW, c->window_at);
}

// One window of a batch: where it lies, its body, and what checking it found. A slot has its
// own copy of the applier (its own cursor in the source, its own error record) and its own
// zstd decoder, so that the windows of a batch are checked on several threads at once.
struct window_slot {
    applier a;
    memfile source;  // the copy a.source points to, when the source is a memfile
    seam_error error;
    compressed_applier c;
    window_streams w;
    unsigned char framing[COMPRESSED_AT_BODY];
    unsigned char stated[8];
    const unsigned char *body;
    int64_t body_size;
    unsigned char content[16];  // the window's content check, as made
    int result;
};

// Takes the next window's framing and body from the reader (on the caller's thread); a failure
// goes into the slot's error.
int read_window(applier *a, window_slot *s, int32_t window_size) {
    compressed_applier *const c = &s->c;
    c->window_at = reader_position(&a->reader);
    if (a->delta_size - c->window_at < COMPRESSED_AT_BODY) {
        return fail_with(&s->error, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_WINDOW_CUT,
                         a->delta_size);
    }
    reader_take(&a->reader, s->framing, COMPRESSED_AT_BODY);
    s->body_size = get_le32(s->framing);
    if (s->body_size > compressed_body_bound(window_size)) return malformed(c);
    if (a->delta_size - reader_position(&a->reader) < s->body_size + 8) {
        return fail_with(&s->error, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_WINDOW_CUT,
                         a->delta_size);
    }
    reader_settle(&a->reader);
    if (s->body_size == 0) {
        s->body = s->framing;
    } else if (a->reader.block->size - a->reader.at >= s->body_size) {
        s->body = reinterpret_cast<const unsigned char *>(a->reader.block->data) + a->reader.at;
        a->reader.at += int32_t(s->body_size);
    } else {
        s->w.gathered_body = static_cast<unsigned char *>(engine_allocate_array(s->body_size, 1));
        if (s->w.gathered_body == nullptr) return no_memory(c);
        reader_take(&a->reader, s->w.gathered_body, int32_t(s->body_size));
        s->body = s->w.gathered_body;
    }
    reader_take(&a->reader, s->stated, 8);
    return 0;
}

// What the threads checking one batch share.
struct batch_job {
    window_slot *slots;
    const unsigned char *header;
    int64_t target_size;
};

// Checks one window (on any thread): its body against its check, then its decoded commands
// against its content check; the streams stay decoded for the write.
void check_window(void *context, int32_t part) {
    auto *job = static_cast<batch_job *>(context);
    window_slot *const s = &job->slots[part];
    compressed_applier *const c = &s->c;
    s->result = -1;
    unsigned char tag[24], made[16];
    compressed_tag(tag, c->window_start, job->target_size, job->header);
    compressed_body_check(tag, s->framing, s->body, s->body_size, made);
    if (memcmp(s->stated, made, 8) != 0) {
        damaged_window(c, s->stated, made);
        return;
    }
    if (decode_body(c, s->body, s->body_size, &s->w) < 0) return;
    staged_hash content;
    staged_hash_reset(&content);
    output_sink const hasher = {&content, hash_write};
    if (run_commands(c, &s->w, &hasher) < 0) return;
    staged_hash_digest(&content, s->content);
    if (memcmp(s->framing + 4, s->content, 8) != 0) {
        damaged_window(c, s->framing + 4, s->content);
        return;
    }
    s->result = 0;
}

// Makes slot s ready for the window at start.
void slot_begin(window_slot *s, const applier *a, int64_t start, int64_t length) {
    s->a = *a;
    if (a->source != nullptr) {
        s->source = *a->source;
        s->a.source = &s->source;
    }
    s->error = *a->error;
    s->a.error = &s->error;
    s->c.a = &s->a;
    s->c.window_start = start;
    s->c.window_length = length;
    s->w = {};
    s->result = -1;
}

}  // namespace

// The windows are taken a batch at a time, one per thread: read from the delta on the caller's
// thread, checked and decoded on the call's threads, then written in order from the caller's
// thread, each only when it and every window before it checked. A failure stops the output at
// the start of the first window that failed, as on one thread.
int apply_compressed(applier *a, const delta_header *header, const unsigned char *raw) {
    int32_t const window_size = header->window_size;
    unsigned char checksum[16];
    int64_t const target_size = header->target_size;
    int64_t const windows = target_size > 0 ? (target_size - 1) / window_size + 1 : 0;
    int32_t slot_count = a->threads < 1 ? 1 : a->threads;
    if (slot_count > PARALLEL_MAX_THREADS) slot_count = PARALLEL_MAX_THREADS;
    if (windows < slot_count) slot_count = windows < 1 ? 1 : int32_t(windows);
    window_slot one;
    window_slot *slots = &one;
    if (slot_count > 1) {
        slots = static_cast<window_slot *>(engine_allocate_array(slot_count, sizeof(window_slot)));
        if (slots == nullptr) return fail_at(a, SEAM_ERROR_NO_MEMORY, 0, 0);
    }
    for (int32_t i = 0; i < slot_count; i++) {
        slots[i].c = {nullptr, nullptr, 0, 0, 0, window_size};
        slots[i].w = {};
    }
    XXH3_state_t target_state;
    target_hash_begin(&target_state, target_size, window_size);
    batch_job job = {slots, raw, target_size};
    int result = 0;
    for (int64_t start = 0; start < target_size && result == 0;) {
        int32_t filled = 0;
        int32_t read = 0;
        while (filled < slot_count && start < target_size) {
            int64_t const length =
                target_size - start < int64_t(window_size) ? target_size - start : window_size;
            slot_begin(&slots[filled], a, start, length);
            int const got = read_window(a, &slots[filled], window_size);
            filled++;
            if (got < 0) break;
            read++;
            start += window_size;
        }
        parallel_run(a->threads, read, check_window, &job);
        for (int32_t i = 0; i < filled && result == 0; i++) {
            window_slot *const s = &slots[i];
            if (i == read || s->result < 0) {
                *a->error = s->error;
                result = -1;
                break;
            }
            XXH3_128bits_update(&target_state, s->content, 16);
            compressed_applier writer = s->c;
            writer.a = a;
            result = run_commands(&writer, &s->w, &a->out->sink);
        }
        for (int32_t i = 0; i < filled; i++) release_streams(&slots[i].w);
    }
    for (int32_t i = 0; i < slot_count; i++) ZSTD_freeDCtx(slots[i].c.zstd);
    if (slots != &one) engine_release(slots);
    if (result < 0) return -1;
    int64_t const end = reader_position(&a->reader);
    if (end != a->delta_size) {
        return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_TRAILING, end);
    }
    hash_digest(&target_state, checksum);
    if (memcmp(checksum, header->target_checksum, 16) != 0) {
        return fail_at(a, SEAM_ERROR_DAMAGED_DELTA, SEAM_DETAIL_DAMAGED_TARGET,
                       CHECKED_AT_TARGET_CHECKSUM);
    }
    return 0;
}

#else  // a build without zstd (SEAM_WITH_ZSTD unset) reads no compressed delta

int apply_compressed(applier *a, const delta_header *, const unsigned char *) {
    return fail_at(a, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_COMPRESSED_NOT_BUILT,
                   CHECKED_AT_FORM);
}

#endif
