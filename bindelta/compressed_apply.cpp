// compressed_apply.cpp - the applier of the compressed form. Each window's body is checked
// first, against its place, the target's size and the header it belongs to; then its streams
// are decoded, its commands make its bytes in memory, and only when their hash agrees with the
// window's content check are they written, in one sink call. What a damaged delta lets out is
// thus the true target up to the start of its first damaged window. The decoded streams and
// the bytes of one window are all a slot holds, kept from window to window: at most
// compressed_stream_bound() each stream and the window's size; zstd is told the largest window
// it may keep.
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

// Memory from the hooks that a slot keeps from window to window, grown as a window needs more.
struct kept_buffer {
    unsigned char *data;
    int64_t capacity;
};

// Makes b hold at least size bytes (its bytes are not kept); -1 when memory runs out.
int kept_reserve(kept_buffer *b, int64_t size) {
    if (size <= b->capacity) return 0;
    auto *const grown = static_cast<unsigned char *>(engine_allocate_array(size, 1));
    if (grown == nullptr) return -1;
    engine_release(b->data);
    b->data = grown;
    b->capacity = size;
    return 0;
}

void kept_release(kept_buffer *b) {
    engine_release(b->data);
    *b = {};
}

// One window's streams: each a range, decoded into a kept buffer when it was compressed; and the
// window's target bytes, made from them.
struct window_streams {
    const unsigned char *data[STREAM_COUNT];
    int64_t size[STREAM_COUNT];
    kept_buffer decoded[STREAM_COUNT];
    kept_buffer gathered_body;  // the body, when it spans delta blocks
    kept_buffer prefix;         // the source range and the aligned source, for a prefixed
                                // literal stream
    kept_buffer target;         // the window's bytes
    int64_t range_offset;
    int64_t range_length;  // of the source range leading the prefix; 0 for none
};

void release_streams(window_streams *w) {
    for (int32_t s = 0; s < STREAM_COUNT; s++) kept_release(&w->decoded[s]);
    kept_release(&w->gathered_body);
    kept_release(&w->prefix);
    kept_release(&w->target);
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
    const char *whole;  // the source, when it lies in one range; else null
    ZSTD_DCtx *zstd;    // made when the first compressed stream comes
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

// Copies n bytes from from to to (which do not overlap). Most commands move a few dozen bytes:
// those are moved in words that may overlap each other but never leave either range, without
// a call.
inline void copy_bytes(unsigned char *to, const void *from, int64_t n) {
    auto const *in = static_cast<const unsigned char *>(from);
    if (n > 32) {
        memcpy(to, in, size_t(n));
    } else if (n >= 16) {
        unsigned char head[16], tail[16];
        memcpy(head, in, 16);
        memcpy(tail, in + n - 16, 16);
        memcpy(to, head, 16);
        memcpy(to + n - 16, tail, 16);
    } else if (n >= 8) {
        uint64_t head, tail;
        memcpy(&head, in, 8);
        memcpy(&tail, in + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, in, 4);
        memcpy(&tail, in + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else {
        for (int64_t i = 0; i < n; i++) to[i] = in[i];
    }
}

// Copies the length source bytes at offset, which lie inside the source, to out: straight from
// it when it lies in one range, else through its blocks.
inline int copy_source(compressed_applier *c, int64_t offset, int64_t length, unsigned char *out) {
    if (c->whole != nullptr) {
        copy_bytes(out, c->whole + offset, length);
        return 0;
    }
    unsigned char *at = out;
    output_sink const into = {&at, buffer_write};
    return emit_copy(c->a, &into, uint64_t(offset), uint64_t(length), c->window_at);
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

// Commands are read this many at a time ahead of running them, with the source bytes of their
// copies asked for as they are read: a window of many short copies from all over the source
// otherwise waits for each copy's bytes from memory in turn.
constexpr int32_t COMMANDS_AHEAD = 64;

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
    if (kept_reserve(&w->prefix, w->range_length + bound) < 0) return no_memory(c);
    unsigned char *at = w->prefix.data;
    if (w->range_length > 0) {
        if (copy_source(c, w->range_offset, w->range_length, at) < 0) return -1;
        at += w->range_length;
    }
    int64_t used = 0;  // of the aligned source
    command_reader r = commands_of(w);
    int64_t made = 0;
    for (bool more = true; more;) {
        // The pieces of a run of commands, their source asked for before any is copied.
        int64_t from[COMMANDS_AHEAD], length[COMMANDS_AHEAD];
        int32_t n = 0;
        while (n < COMMANDS_AHEAD) {
            bool const has_previous = r.has_previous;
            int64_t const previous_end = r.previous_end;
            command k;
            int const got = window_command(c, &r, made, &k);
            if (got < 0) return -1;
            if (got == 0) {
                more = false;
                break;
            }
            made += k.literal + k.length;
            if (k.literal == 0) continue;
            length[n] = aligned_piece(has_previous, previous_end, k.length > 0, k.offset, k.literal,
                                      a->source_size, bound - used, &from[n]);
            if (length[n] <= 0) continue;
            if (c->whole != nullptr) __builtin_prefetch(c->whole + from[n]);
            used += length[n];
            n++;
        }
        for (int32_t i = 0; i < n; i++) {
            if (copy_source(c, from[i], length[i], at) < 0) return -1;
            at += length[i];
        }
    }
    *size = w->range_length + used;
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
                if (ZSTD_isError(
                        ZSTD_DCtx_refPrefix(c->zstd, w->prefix.data, size_t(prefix_size)))) {
                    return no_memory(c);
                }
            }
            if (kept_reserve(&w->decoded[s], int64_t(decoded[s])) < 0) return no_memory(c);
            size_t const made = ZSTD_decompressDCtx(c->zstd, w->decoded[s].data, size_t(decoded[s]),
                                                    at, size_t(stored[s]));
            if (ZSTD_isError(made)) {
                if (ZSTD_getErrorCode(made) == ZSTD_error_memory_allocation) return no_memory(c);
                return malformed(c);
            }
            if (made != decoded[s]) return malformed(c);
            w->data[s] = w->decoded[s].data;
        }
        at += stored[s];
    }
    return at == end ? 0 : malformed(c);
}

// Makes the window's target bytes from its commands into w->target, checking that they make
// exactly its length and use every byte of every stream. Every check is made as a command is
// read, in the commands' order, so a fault is reported as if each command ran before the next
// was read.
int build_window(compressed_applier *c, window_streams *w) {
    if (kept_reserve(&w->target, c->window_length) < 0) return no_memory(c);
    unsigned char *out = w->target.data;
    const unsigned char *literals = w->data[STREAM_LITERALS];
    const unsigned char *added = w->data[STREAM_ADDED];
    command_reader r = commands_of(w);
    int64_t literal_at = 0;
    int64_t added_at = 0;
    int64_t made = 0;
    for (bool more = true; more;) {
        command ahead[COMMANDS_AHEAD];
        int32_t n = 0;
        while (n < COMMANDS_AHEAD) {
            command *const k = &ahead[n];
            int const got = window_command(c, &r, made, k);
            if (got < 0) return -1;
            if (got == 0) {
                more = false;
                break;
            }
            if (k->literal > w->size[STREAM_LITERALS] - literal_at) return malformed(c);
            literal_at += k->literal;
            if (k->added) {
                if (k->length > w->size[STREAM_ADDED] - added_at) return malformed(c);
                added_at += k->length;
            }
            if (k->length > 0 && c->whole != nullptr) {
                __builtin_prefetch(c->whole + k->offset);
                __builtin_prefetch(c->whole + k->offset + k->length - 1);
            }
            made += k->literal + k->length;
            n++;
        }
        for (int32_t i = 0; i < n; i++) {
            command const k = ahead[i];
            if (k.literal > 0) {
                copy_bytes(out, literals, k.literal);
                literals += k.literal;
                out += k.literal;
            }
            if (k.length == 0) continue;
            if (copy_source(c, k.offset, k.length, out) < 0) return -1;
            if (k.added) {
                for (int64_t j = 0; j < k.length; j++) {
                    out[j] = static_cast<unsigned char>(out[j] + added[j]);
                }
                added += k.length;
            }
            out += k.length;
        }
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
        if (kept_reserve(&s->w.gathered_body, s->body_size) < 0) return no_memory(c);
        reader_take(&a->reader, s->w.gathered_body.data, int32_t(s->body_size));
        s->body = s->w.gathered_body.data;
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
    if (build_window(c, &s->w) < 0) return;
    staged_hash content;
    staged_hash_reset(&content);
    staged_hash_update(&content, s->w.target.data, int32_t(c->window_length));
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
    const memfile_block *const only = a->source != nullptr ? a->source->head : nullptr;
    s->c.whole = a->source == nullptr                       ? a->source_bytes
                 : only != nullptr && only->next == nullptr ? only->data
                                                            : nullptr;
    s->c.window_start = start;
    s->c.window_length = length;
    for (int32_t k = 0; k < STREAM_COUNT; k++) {
        s->w.data[k] = nullptr;
        s->w.size[k] = 0;
    }
    s->result = -1;
}

}  // namespace

// The slots of one batch hold at most about this much, counting twice the window size a slot:
// its bytes, and its streams, which are mostly far smaller.
constexpr int64_t BATCH_MEMORY_MOST = int64_t(64) << 20;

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
    int64_t const fit = BATCH_MEMORY_MOST / (2 * int64_t(window_size));
    if (slot_count > fit) slot_count = fit < 1 ? 1 : int32_t(fit);
    window_slot one;
    window_slot *slots = &one;
    if (slot_count > 1) {
        slots = static_cast<window_slot *>(engine_allocate_array(slot_count, sizeof(window_slot)));
        if (slots == nullptr) return fail_at(a, SEAM_ERROR_NO_MEMORY, 0, 0);
    }
    for (int32_t i = 0; i < slot_count; i++) {
        slots[i].c = {nullptr, nullptr, nullptr, 0, 0, 0, window_size};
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
            if (sink_write(&a->out->sink, reinterpret_cast<const char *>(s->w.target.data),
                           int32_t(s->c.window_length)) < 0) {
                result =
                    write_failure(a, &a->out->sink, SEAM_DETAIL_DELTA_WINDOW_BODY, s->c.window_at);
            }
        }
    }
    for (int32_t i = 0; i < slot_count; i++) {
        ZSTD_freeDCtx(slots[i].c.zstd);
        release_streams(&slots[i].w);
    }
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
