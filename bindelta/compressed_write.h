// compressed_write.h - writing the compressed delta form around either encoder. A
// compressed_writer is the sink the encoder writes its plain header and operations to: it
// writes the header at once, gathers each window's operations (split where they cross a window
// boundary) and, a batch of complete windows at a time, encodes the windows on the call's
// threads and writes them in order. Each window depends on its own operations alone, so the
// delta is the same at every thread count. A batch takes one window a thread, but no more than
// keep the memory of its coders (each window's zstd context and buffers, kept from batch to
// batch) within batch_bytes; at least one.
#ifndef SEAM_BINDELTA_COMPRESSED_WRITE_H
#define SEAM_BINDELTA_COMPRESSED_WRITE_H

#include <stdint.h>

#include "bindelta/compressed_form.h"
#include "seam.h"

// One operation piece of a window: a literal of the target bytes at at (offset < 0) or a copy
// from the source.
struct window_operation {
    int64_t at;  // of its first target byte
    int64_t offset;
    int64_t length;
    bool added;  // a copy whose bytes differ from the source's: the differences are stored
};

struct approximate_index;

// What encoding one window takes (zstd's context and the window's buffers), kept for the call.
struct window_coder;

struct compressed_writer {
    output_sink sink;  // hand this one to the encoder
    const output_sink *inner;
    const char *source;  // for the windows' aligned source
    int64_t source_size;
    const char *target;
    int64_t target_size;
    int32_t window_size;
    int64_t window_count;
    int32_t zstd_level;
    int64_t source_range_most;  // bytes of source before a window's aligned source, at most
    int32_t threads;
    int32_t batch;                  // the most windows encoded together
    int64_t batch_bytes;            // the most memory the coders of a batch hold (tests may set it)
    window_coder *coders;           // batch of them
    int64_t batches;                // batches written so far
    unsigned char *content_hashes;  // XXH3-128 of each window's target bytes; null when empty
    unsigned char header[COMPRESSED_HEADER_SIZE];
    bool header_done;
    int64_t written;       // target bytes covered by the operations taken so far
    int64_t next_window;   // the first window not yet written
    int64_t *first_op_of;  // batch + 1: where each pending window's operations begin in ops
    window_operation *ops;
    int64_t op_count;
    int64_t op_capacity;
    bool out_of_memory;
    approximate_index *matcher;  // at the top level: each window is matched anew with it
};

// The zstd level of a seam level (1 to SEAM_COMPRESS_LEVEL_MAX; 0 for the default).
int32_t compressed_zstd_level(int32_t level);

// 0 when a compressed delta can be written at level (0 to SEAM_COMPRESS_LEVEL_MAX); otherwise
// -1 with call's failure set: SEAM_DETAIL_COMPRESS_LEVEL, or, in a build without zstd
// (SEAM_WITH_ZSTD unset), SEAM_DETAIL_COMPRESSED_NOT_BUILT.
int compressed_settings_refused(int32_t level, seam_call *call);

// Prepares writer to write the delta from source to target (the encoder's inputs, one range each)
// in windows of window_size bytes (1 to COMPRESSED_MAX_WINDOW_SIZE) at seam level level, its
// windows encoded on up to threads threads: hashes every window's target bytes now. Returns 0, or
// -1 when memory runs out (nothing taken).
[[nodiscard]] int compressed_writer_init(compressed_writer *writer, const membuf *source,
                                         const membuf *target, int32_t window_size, int32_t level,
                                         int32_t threads, const output_sink *inner);

// compressed_writer_init() of the source_size bytes at source and the target_size bytes at
// target, of any size.
[[nodiscard]] int compressed_writer_init_span(compressed_writer *writer, const char *source,
                                              int64_t source_size, const char *target,
                                              int64_t target_size, int32_t window_size,
                                              int32_t level, int32_t threads,
                                              const output_sink *inner);

// For an encoder that gives the writer its header and operations directly rather than through
// its sink: writes the header of a delta for a source of source_size bytes and checksum.
[[nodiscard]] int compressed_writer_begin(compressed_writer *writer, uint32_t source_checksum,
                                          int64_t source_size);

// Takes one operation that makes length target bytes: a literal (offset < 0) or a copy from
// offset, split at window boundaries; a batch of complete windows is written as it fills. 0, or
// -1 when it runs past the target, memory runs out or the inner sink fails.
[[nodiscard]] int compressed_writer_take(compressed_writer *writer, int64_t offset, int64_t length);

// After the encoder returned 0: writes the windows still pending. 0 when the operations covered
// the whole target, else -1 (memory ran out, or the inner sink failed).
[[nodiscard]] int compressed_writer_finish(compressed_writer *writer);

// Gives back what the writer took.
void compressed_writer_release(compressed_writer *writer);

#endif
