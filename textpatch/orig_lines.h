// orig_lines.h - the lines of the file being patched, found only as far as the hunks need them.
// A patch that fits where it says reads the original once from front to back; instead of one
// 16-byte range per line held for the whole run, the index keeps the 4-byte offset where each
// line starts, and ranges are made only for the lines that one copy hands to the sink.
#ifndef SEAM_TEXTPATCH_ORIG_LINES_H
#define SEAM_TEXTPATCH_ORIG_LINES_H

#include <stdint.h>

#include "seam.h"

// One non-empty block of the original, at its offset in the file (the blocks one after another).
struct orig_block {
    uint32_t offset;
    int32_t size;
    const char *data;
};

// The lines found so far. Line i is the bytes starts[i] ... starts[i + 1] - 1 of the file (a
// line never spans two blocks, so they lie in one); a line ends after its newline or at the end
// of its block. Lines are looked for block by block from the first, never twice.
struct orig_lines {
    int32_t line_count;  // lines found so far: all of them when complete
    bool complete;       // the whole file has been read
    uint32_t *starts;    // capacity entries, line_count + 1 in use
    int64_t capacity;
    int32_t estimated_lines;  // the file's line count as estimated by sampling
    orig_block *blocks;
    int32_t block_count;
    int32_t scan_block;  // the block where lines are looked for next (block_count when none)
    int32_t scanned;     // bytes of it already searched for newlines
    membuf *ranges;      // the ranges of one copy to the sink
    int64_t range_capacity;
};

// Prepares the index of file: no line found yet. 0, or -1 when memory runs out (nothing stays
// allocated). The memfile must outlive the index and stay unchanged.
[[nodiscard]] int orig_lines_init(memfile *file, orig_lines *orig);

// Finds lines until line `line` is found or the file has no more (then complete is set).
// 0, or -1 when memory runs out (the index may then only be released).
[[nodiscard]] int orig_lines_find(orig_lines *orig, int64_t line);

// Finds every line; afterwards line_count is the file's line count. 0 or -1 as above.
[[nodiscard]] int orig_lines_find_all(orig_lines *orig);

// Line o, which must have been found.
membuf orig_line(const orig_lines *orig, int64_t o);

// Writes lines first ... last (found ones; nothing when first > last) in one sink call of one
// range per line. -1 when the sink fails or memory for the ranges runs out.
[[nodiscard]] int orig_lines_write(orig_lines *orig, int64_t first, int64_t last,
                                   const output_sink *sink);

// Writes every line from first (a found line, or line_count) to the end of the file, one range
// per line in sink calls of at most 4096 ranges, without adding the lines not yet found to the
// index. 0 or -1.
[[nodiscard]] int orig_lines_write_rest(orig_lines *orig, int64_t first, const output_sink *sink);

// Gives back the index's memory.
void orig_lines_release(orig_lines *orig);

#endif
