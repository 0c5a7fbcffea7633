// bdiff_chunked_scan.h - the block-hash encoder's scan of the target shared out over several
// threads, chunk by chunk, and followed on the caller's thread into the one-thread scan's delta.
#ifndef SEAM_BINDELTA_BDIFF_CHUNKED_SCAN_H
#define SEAM_BINDELTA_BDIFF_CHUNKED_SCAN_H

#include <stdint.h>

#include "bindelta/bdiff_encode.h"
#include "seam.h"

// The target scanned on several threads. The scan's path (the positions at which it looks a
// window up) depends only on where it starts: at a position it either copies and jumps past
// the copy or moves on by one byte. So the target is cut into chunks and each chunk is walked
// on a thread of its own from its first position, as if the scan started there, recording its
// copies. The caller then follows the true path from the start: where it enters a chunk at a
// position the chunk's walk visited too, the two paths are the same from there on and the
// walk's copies are taken as they are; elsewhere the caller looks positions up itself until
// it meets the walk. The delta is thus the one-thread scan's, byte for byte, and the sink is
// called from the caller alone.
//
// A walk measures a copy only up to a reach past the end of its chunk, so that a long
// agreement is not compared on every thread that meets it: a copy that would reach further
// ends the walk there, left for the caller to measure in full.
struct scan_copy {
    int32_t at;  // target position
    int32_t offset;
    int32_t length;
};

struct scan_chunk {
    int32_t from;
    int32_t to;
    int32_t end;    // where the walk stopped: at or past to, or at a copy left to the caller
    bool deferred;  // the walk stopped at end with a copy left to the caller
    bool failed;    // memory for the copies ran out
    int32_t count;
    int32_t capacity;
    scan_copy *copies;
};

struct parallel_scan {
    const block_index *index;
    const membuf *target;
    int32_t block_size;
    int32_t reach;  // bdiff_threading.scan_reach
    int32_t chunk_count;
    scan_chunk *chunks;
};

// The chunks a scan cuts the target into (1: scan on the caller's thread).
int32_t scan_chunk_count(int32_t size, const bdiff_threading *threading);

// Walks the chunks of target on up to threads threads. Returns 0, or -1 when memory runs out
// (every chunk's copies released then).
[[nodiscard]] int walk_target(parallel_scan *job, int32_t threads);

// Writes the delta's operations along the true path through the walked chunks.
[[nodiscard]] int write_walked(const parallel_scan *job, const output_sink *sink);

void release_walks(parallel_scan *job);

#endif
