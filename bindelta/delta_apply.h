// delta_apply.h - what the appliers of the delta forms share: the reader that walks the delta's
// blocks, the record of one application, its failures, and the copies from the source.
#ifndef SEAM_BINDELTA_DELTA_APPLY_H
#define SEAM_BINDELTA_DELTA_APPLY_H

#include <stdint.h>

#include "memory/call_error.h"
#include "seam.h"

// A read position in the delta, walking its chain of blocks.
struct delta_reader {
    const memfile_block *block;  // the block read from; null past the last one
    int32_t at;                  // position inside block
    int64_t base;                // the delta's byte offset of the block's first byte
};

struct applier {
    memfile *source;           // null when the source is the span source_bytes
    const char *source_bytes;  // the source in one range of source_size bytes, when source is null
    int64_t source_size;
    int64_t delta_size;
    delta_reader reader;
    seam_error *error;
    watched_sink *out;        // the caller's sink, watched for failures
    int32_t threads;          // the source's checksum is summed on up to this many
    int64_t max_target_size;  // the largest target taken; 0: any
};

void reader_start(delta_reader *r, const memfile *delta);
int64_t reader_position(const delta_reader *r);

// Moves past the end of the current block (and any empty ones after it).
void reader_settle(delta_reader *r);

// Copies the next n bytes into out and moves past them. The caller has made sure they are there.
void reader_take(delta_reader *r, unsigned char *out, int32_t n);

// Records the failure in error; returns -1.
int fail_with(seam_error *error, int32_t code, int32_t detail, int64_t position);

// Records the failure in a's error; returns -1.
int fail_at(applier *a, int32_t code, int32_t detail, int64_t position);

int sink_write(const output_sink *sink, const char *data, int32_t size);

// The sink of a window's first run: every byte goes into the staged_hash that is its context.
int hash_write(void *context, const membuf *ranges, int32_t count);

// The failure of a write into sink: the caller's sink failed, or else (for a copy) the source
// ran out.
int write_failure(applier *a, const output_sink *sink, int32_t detail, int64_t position);

// Sends length source bytes from offset to sink (in place into a window's hash when the source
// is one block); fails when they do not lie inside the source.
int emit_copy(applier *a, const output_sink *sink, uint64_t offset, uint64_t length,
              int64_t op_start);

// Takes the source's size and checksum and fails when they are not those stated.
int check_source(applier *a, uint64_t stated_size, uint32_t stated_checksum);

// A compressed delta whose header (raw, its 56 bytes) has been read and whose source has been
// checked: its windows, each checked before it is written (compressed_apply.cpp).
int apply_compressed(applier *a, const delta_header *header, const unsigned char *raw);

#endif
