// checked_write.cpp - the checked delta form written around either encoder: the encoder's plain
// header becomes the checked header, and its operations pass through in order, each split where
// it crosses a window boundary, with every window's checksum written before the window's first
// operation. The operations themselves are those the encoder chose, so both forms of one delta
// rebuild the same target.
#include "bindelta/checked_write.h"

#include "bindelta/checked_form.h"
#include "bindelta/delta_format.h"
#include "bindelta/encoder_input.h"
#include "memory/call_error.h"
#include "memory/call_settings.h"
#include "memory/parallel.h"
#include "seam.h"

namespace {

// Sends one range to the caller's sink and turns any negative answer into -1, so the callers here
// need to test for one failure value only.
int pass_on(const checked_writer *writer, const unsigned char *bytes, int32_t size) {
    membuf const range = {reinterpret_cast<const char *>(bytes), size};
    return writer->inner->write(writer->inner->context, &range, 1) < 0 ? -1 : 0;
}

// The checked header, from the plain header's source checksum and size.
int write_header(checked_writer *writer, const membuf *plain) {
    // The two reads below take bytes 0 to 7, so a header of any other size is refused before it is
    // read.
    if (plain->size != DELTA_HEADER_SIZE) return -1;
    auto const *bytes = reinterpret_cast<const unsigned char *>(plain->data);
    // The plain header holds the source size in 32 bits; an encoder with a larger source calls
    // checked_writer_begin() itself with the 64-bit size.
    return checked_writer_begin(writer, get_le32(bytes), get_le32(bytes + 4));
}

}  // namespace

// Must run before the first checked_writer_take(), which needs the delta_id and window_state set
// here.
int checked_writer_begin(checked_writer *writer, uint32_t source_checksum, int64_t source_size) {
    unsigned char header[CHECKED_HEADER_SIZE];
    put_le32(header + CHECKED_AT_MAGIC, CHECKED_MAGIC);
    put_le32(header + CHECKED_AT_FORM, CHECKED_FORM_V2);
    put_le32(header + CHECKED_AT_SOURCE_CHECKSUM, source_checksum);
    put_le32(header + CHECKED_AT_WINDOW_SIZE, uint32_t(writer->window_size));
    put_le64(header + CHECKED_AT_SOURCE_SIZE, uint64_t(source_size));
    put_le64(header + CHECKED_AT_TARGET_SIZE, uint64_t(writer->target_size));
    for (int i = 0; i < 16; i++)
        header[CHECKED_AT_TARGET_CHECKSUM + i] = writer->target_checksum[i];
    // Runs only after every other field is in place, as the checksum is made from the header as it
    // stands.
    header_hash(header, header + CHECKED_AT_HEADER_CHECKSUM);
    // Kept before the first window is begun, since each window_hash_begin() takes it; this ties a
    // window's checksum to this one delta.
    for (int i = 0; i < 8; i++) writer->delta_id[i] = header[CHECKED_AT_HEADER_CHECKSUM + i];
    writer->header_done = true;
    // An empty target has no windows, so no window state is begun for it.
    if (writer->target_size > 0) {
        window_hash_begin(&writer->window_state, 0, writer->target_size, writer->delta_id);
    }
    return pass_on(writer, header, CHECKED_HEADER_SIZE);
}

// Cuts the operation at window boundaries and closes each window as it fills. With windows of 100
// bytes, 70 written and a length of 150, the pieces are 30, 100 and 20: the first ends window 0,
// the second ends window 1, and the third leaves window 2 open for the next call, unless the
// target ends there. A length of 0 writes nothing and returns 0.
int checked_writer_take(checked_writer *writer, const char *literal, int64_t source_offset,
                        int64_t length) {
    // Compared with what is left rather than by adding length to written, so a huge length cannot
    // overflow the sum.
    if (length > writer->target_size - writer->written) return -1;
    while (length > 0) {
        // Lies between 1 and window_size: on a boundary the remainder is 0 and the whole window is
        // free. Each piece is therefore at least 1 byte and fits an int32_t.
        int64_t const room = writer->window_size - writer->written % writer->window_size;
        auto const piece = int32_t(length < room ? length : room);
        // Room for the longest form, the wide copy: 1 byte of opcode, 8 of offset and 4 of length.
        // The plain copy takes 1 + 4 + 4 = 9.
        unsigned char op[13];
        int32_t op_size = 9;
        // Decided for each piece, as the offset moves on between pieces. A copy from 4294967200
        // whose first piece is 100 bytes starts in the plain form and goes on at 4294967300, past
        // UINT32_MAX, in the wide one.
        if (literal == nullptr && uint64_t(source_offset) > UINT32_MAX) {
            op[0] = DELTA_OP_COPY_WIDE;
            put_le64(op + 1, uint64_t(source_offset));
            put_le32(op + 9, uint32_t(piece));
            op_size = 13;
        } else if (literal == nullptr) {
            delta_copy_operation(op, uint32_t(source_offset), uint32_t(piece));
        } else {
            op_size = delta_literal_prefix(op, piece);
        }
        // Only the operation's own bytes go in here. Literal bytes are covered through the
        // window's content hash, added when the window closes.
        staged_hash_update(&writer->window_state, op, op_size);
        // For a copy the second range holds a null pointer, so the count of 1 below must keep it
        // from the sink.
        membuf const ranges[2] = {{reinterpret_cast<const char *>(op), op_size}, {literal, piece}};
        if (writer->inner->write(writer->inner->context, ranges, literal != nullptr ? 2 : 1) < 0) {
            return -1;
        }
        if (literal != nullptr) {
            literal += piece;
        } else {
            source_offset += piece;
        }
        writer->written += piece;
        length -= piece;
        // The first test finds a full window, the second a last window that is shorter than the
        // others.
        if (piece == room || writer->written == writer->target_size) {
            // The window just ended. With windows of 100 bytes and 200 written, 199 / 100 gives 1,
            // where 200 / 100 would already name the next one; a short last window ending at 250
            // gives 2.
            int64_t const window = (writer->written - 1) / writer->window_size;
            staged_hash_update(&writer->window_state, writer->content_hashes + 16 * window, 16);
            unsigned char checksum[CHECKED_WINDOW_CHECKSUM_SIZE];
            staged_hash_digest(&writer->window_state, checksum);
            // The checksum follows the operations of its window, because it is made from them.
            if (pass_on(writer, checksum, CHECKED_WINDOW_CHECKSUM_SIZE) < 0) return -1;
            // After the last window this state goes unused: any further byte is refused at the top
            // of the function.
            window_hash_begin(&writer->window_state, writer->written, writer->target_size,
                              writer->delta_id);
        }
    }
    return 0;
}

namespace {

// The sink the encoder writes to: the header first, then each operation in one call, as the
// writer rules of delta_format.h make them.
int framing_write(void *context, const membuf *ranges, int32_t count) {
    auto *writer = static_cast<checked_writer *>(context);
    if (count < 1) return -1;
    // The first call is taken as the plain header whatever it holds, and it must come as a single
    // range.
    if (!writer->header_done) return count == 1 ? write_header(writer, &ranges[0]) : -1;
    if (ranges[0].size < 1) return -1;
    auto const *op = reinterpret_cast<const unsigned char *>(ranges[0].data);
    // The length comes from the second range, not from the encoder's prefix, which is dropped:
    // checked_writer_take() makes a new prefix for each piece.
    if (op[0] == DELTA_OP_INSERT_SHORT || op[0] == DELTA_OP_INSERT_LONG) {
        if (count != 2) return -1;
        return checked_writer_take(writer, ranges[1].data, 0, ranges[1].size);
    }
    if (op[0] == DELTA_OP_COPY && count == 1 && ranges[0].size == 9) {
        return checked_writer_take(writer, nullptr, get_le32(op + 1), get_le32(op + 5));
    }
    // Anything else fails the encoder's write rather than reaching the delta unframed.
    return -1;
}

// The hashing of the target's windows, shared out over threads: window part of target into
// the part-th 16 bytes of hashes.
struct window_hashing {
    const char *target;
    int64_t target_size;
    int32_t window_size;
    bool wide;
    unsigned char *hashes;
};

// Runs on several threads at once without a lock: the job is only read, and each part writes its
// own 16 bytes of hashes.
void hash_window(void *context, int32_t part) {
    auto const *job = static_cast<const window_hashing *>(context);
    int64_t const start = int64_t(part) * job->window_size;
    int64_t const left = job->target_size - start;
    XXH128_canonical_t canonical;
    // The canonical form has a fixed byte order, so the stored hashes do not depend on the
    // machine's.
    XXH128_canonicalFromHash(
        &canonical,
        checked_hash_128(job->target + start,
                         size_t(left < job->window_size ? left : job->window_size), job->wide));
    for (int i = 0; i < 16; i++) job->hashes[16 * part + i] = canonical.digest[i];
}

// Target bytes each thread hashes at least.
constexpr int64_t HASH_BYTES_PER_THREAD = int64_t(8) << 20;

}  // namespace

int target_window_hashes(const membuf *target, int32_t window_size, int32_t threads,
                         unsigned char **hashes, unsigned char checksum[16]) {
    return target_window_hashes_span(target->data, target->size > 0 ? target->size : 0, window_size,
                                     threads, hashes, checksum);
}

// The target's checksum is made from the window hashes, not from a second pass over the target, so
// the costly part can be shared among threads.
int target_window_hashes_span(const char *target, int64_t size, int32_t window_size,
                              int32_t threads, unsigned char **hashes, unsigned char checksum[16]) {
    int64_t const count = checked_window_count(size, window_size);
    *hashes = nullptr;
    if (count > 0) {
        // Keeps 16 * count within the uint32_t that the allocation takes.
        if (count > int64_t(UINT32_MAX / 16)) return -1;
        *hashes = static_cast<unsigned char *>(engine_allocate(uint32_t(16 * count)));
        if (*hashes == nullptr) return -1;
        window_hashing job = {target, size, window_size, checked_hash_wide(), *hashes};
        // The job lives on this stack and the hashes are read just below, so every part must be
        // done when this returns.
        parallel_run(threads_for_size(threads, size, HASH_BYTES_PER_THREAD), int32_t(count),
                     hash_window, &job);
    }
    XXH3_state_t target_state;
    target_hash_begin(&target_state, size, window_size);
    XXH3_128bits_update(&target_state, *hashes, size_t(16 * count));
    hash_digest(&target_state, checksum);
    return 0;
}

int checked_writer_init(checked_writer *writer, const membuf *target, int32_t window_size,
                        int32_t threads, const output_sink *inner) {
    return checked_writer_init_span(writer, target->data, target->size > 0 ? target->size : 0,
                                    window_size, threads, inner);
}

int checked_writer_init_span(checked_writer *writer, const char *target, int64_t target_size,
                             int32_t window_size, int32_t threads, const output_sink *inner) {
    // The sink points back at the writer, so the writer must stay where it is from here on. The
    // inner sink is held by pointer too and must outlive it.
    writer->sink = output_sink{writer, framing_write};
    writer->inner = inner;
    writer->target_size = target_size;
    writer->window_size = window_size;
    writer->window_count = checked_window_count(writer->target_size, window_size);
    writer->written = 0;
    writer->header_done = false;
    return target_window_hashes_span(target, target_size, window_size, threads,
                                     &writer->content_hashes, writer->target_checksum);
}

void checked_writer_release(checked_writer *writer) {
    engine_release(writer->content_hashes);
    writer->content_hashes = nullptr;
}

int checked_writer_finish(const checked_writer *writer) {
    // The header is tested by itself because an empty target has written equal to target_size from
    // the start.
    return writer->header_done && writer->written == writer->target_size ? 0 : -1;
}

// Builds the chain of sinks from its far end: the caller's sink, the watched sink around it, then
// the packer or the writer if a form was asked for. These point into out, which must not be moved
// until encoder_output_end().
int encoder_output_begin(encoder_output *out, memfile *source, memfile *target,
                         const output_sink *sink, seam_call *call) {
    watched_sink_init(&out->watched, sink);
    out->sink = &out->watched.sink;
    out->checked = false;
    out->compressed = false;
    uint32_t const flags = call != nullptr ? call->flags : 0;
    if ((flags & (SEAM_CALL_CHECKED_DELTA | SEAM_CALL_COMPRESSED_DELTA)) == 0) return 0;
    int32_t const level = call_settings_of(call).level;
    // Tested before anything is opened, so a refusal has nothing to give back.
    if ((flags & SEAM_CALL_COMPRESSED_DELTA) != 0 && compressed_settings_refused(level, call) < 0) {
        return -1;
    }
    // A target of several blocks is joined here for the window checksums (the encoder joins its
    // own copy); one block is read in place.
    if (encoder_input_open(target, &out->target) < 0) {
        call_fail(call, SEAM_ERROR_NO_MEMORY, 0);
        return -1;
    }
    if ((flags & SEAM_CALL_COMPRESSED_DELTA) != 0) {
        if (encoder_input_open(source, &out->source) < 0) {
            // Each failure path closes what was opened before it: the flags are still false, so
            // encoder_output_end() would release nothing.
            encoder_input_close(&out->target);
            call_fail(call, SEAM_ERROR_NO_MEMORY, 0);
            return -1;
        }
        if (compressed_writer_init(&out->packer, &out->source.range, &out->target.range,
                                   COMPRESSED_WINDOW_SIZE, level, call_thread_count(call),
                                   &out->watched.sink) < 0) {
            // The packer is released even when its init failed, unlike the checked writer, whose
            // failed init leaves nothing taken.
            compressed_writer_release(&out->packer);
            encoder_input_close(&out->source);
            encoder_input_close(&out->target);
            call_fail(call, SEAM_ERROR_NO_MEMORY, 0);
            return -1;
        }
        out->compressed = true;
        out->sink = &out->packer.sink;
        return 0;
    }
    if (checked_writer_init(&out->writer, &out->target.range, CHECKED_WINDOW_SIZE,
                            call_thread_count(call), &out->watched.sink) < 0) {
        encoder_input_close(&out->target);
        call_fail(call, SEAM_ERROR_NO_MEMORY, 0);
        return -1;
    }
    // Set only once everything is held, since encoder_output_end() decides by this flag what to
    // finish and release.
    out->checked = true;
    out->sink = &out->writer.sink;
    return 0;
}

int encoder_output_end(encoder_output *out, int result, seam_call *call) {
    if (out->compressed) {
        // Finishing comes before the release and only after a successful encode; a failure here
        // turns the result into -1.
        if (result == 0 && compressed_writer_finish(&out->packer) < 0) result = -1;
        compressed_writer_release(&out->packer);
        encoder_input_close(&out->source);
        encoder_input_close(&out->target);
    }
    if (out->checked) {
        if (result == 0 && checked_writer_finish(&out->writer) < 0) result = -1;
        checked_writer_release(&out->writer);
        encoder_input_close(&out->target);
    }
    if (result < 0) {
        // The watched sink remembers whether the caller's sink failed, which the encoder's bare -1
        // cannot tell; every other failure is recorded as lack of memory.
        call_fail(call, out->watched.failed ? SEAM_ERROR_SINK : SEAM_ERROR_NO_MEMORY, 0);
    }
    return result;
}
