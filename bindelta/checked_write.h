// checked_write.h - writing the checked delta form around either encoder. The encoders write the
// plain form through a sink; a checked_writer is such a sink: it takes their header and
// operations as they come, and writes the checked header, each window's checksum and the same
// operations, split where they cross a window boundary, to the caller's sink.
#ifndef SEAM_BINDELTA_CHECKED_WRITE_H
#define SEAM_BINDELTA_CHECKED_WRITE_H

#include <stdint.h>

#include "bindelta/checked_form.h"
#include "bindelta/compressed_write.h"
#include "bindelta/encoder_input.h"
#include "memory/call_error.h"
#include "seam.h"

struct checked_writer {
    output_sink sink;  // hand this one to the encoder
    const output_sink *inner;
    int64_t target_size;
    int32_t window_size;
    int64_t window_count;
    unsigned char *content_hashes;  // XXH3-128 of each window's target bytes; null when empty
    unsigned char target_checksum[16];
    int64_t written;  // target bytes covered by the operations passed on so far
    bool header_done;
    unsigned char delta_id[8];  // the header's checksum, in every window's tag
    staged_hash window_state;   // the checksum of the window being written
};

// The XXH3-128 of each window of window_size bytes of target, hashed on up to threads threads,
// into *hashes (taken from the hooks, 16 bytes a window; null for an empty target), and the
// target's checksum made of them. Returns 0, or -1 when memory runs out (nothing taken).
[[nodiscard]] int target_window_hashes(const membuf *target, int32_t window_size, int32_t threads,
                                       unsigned char **hashes, unsigned char checksum[16]);

// target_window_hashes() of the size bytes at target, of any size.
[[nodiscard]] int target_window_hashes_span(const char *target, int64_t size, int32_t window_size,
                                            int32_t threads, unsigned char **hashes,
                                            unsigned char checksum[16]);

// Prepares writer to frame a delta of target (the encoder's input, one range) with windows of
// window_size bytes (1 to CHECKED_MAX_WINDOW_SIZE): hashes every window's target bytes now, on
// up to threads threads, since the header that comes first holds the target's checksum. Returns
// 0, or -1 when memory runs out (nothing taken).
[[nodiscard]] int checked_writer_init(checked_writer *writer, const membuf *target,
                                      int32_t window_size, int32_t threads,
                                      const output_sink *inner);

// checked_writer_init() of the target_size bytes at target, of any size.
[[nodiscard]] int checked_writer_init_span(checked_writer *writer, const char *target,
                                           int64_t target_size, int32_t window_size,
                                           int32_t threads, const output_sink *inner);

// For an encoder that gives the writer its header and operations directly rather than through
// its sink: writes the header of a delta for a source of source_size bytes and checksum.
[[nodiscard]] int checked_writer_begin(checked_writer *writer, uint32_t source_checksum,
                                       int64_t source_size);

// Passes on one operation that makes length target bytes: a literal of the bytes at literal, or
// (literal null) a copy from source_offset, written with the 8-byte offset past 2^32 - 1. Where
// the operation crosses a window boundary it is split there, and every window ends with its
// checksum. 0, or -1 when it runs past the target or the inner sink fails.
[[nodiscard]] int checked_writer_take(checked_writer *writer, const char *literal,
                                      int64_t source_offset, int64_t length);

// Gives back what checked_writer_init() took.
void checked_writer_release(checked_writer *writer);

// After the encoder returned 0: 0 when its operations covered the whole target (an empty target
// included, whose delta is the header alone), else -1.
[[nodiscard]] int checked_writer_finish(const checked_writer *writer);

// Where an encoder's _call twin sends its delta: the caller's sink, watched for failures, and
// framed by a checked_writer when the call asks for the checked form (SEAM_CALL_CHECKED_DELTA),
// or by a compressed_writer for the compressed form (SEAM_CALL_COMPRESSED_DELTA, which wins).
struct encoder_output {
    watched_sink watched;
    encoder_input target;  // the target's bytes in one range, for the checked framing
    encoder_input source;  // the source's, for the compressed form
    checked_writer writer;
    compressed_writer packer;
    bool checked;
    bool compressed;
    const output_sink *sink;  // hand this one to the encoder
};

// Prepares out for an encoder of target; call may be null. Returns 0, or -1 when memory runs
// out or the level is refused (recorded in call; nothing written).
[[nodiscard]] int encoder_output_begin(encoder_output *out, memfile *source, memfile *target,
                                       const output_sink *sink, seam_call *call);

// After the encoder returned result: releases what out took, records why the call failed in
// call, and returns result (or -1 when the checked framing did not cover the target).
int encoder_output_end(encoder_output *out, int result, seam_call *call);

#endif
