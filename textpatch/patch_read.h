// patch_read.h - reading unified diff text for the patcher: line indexes over memory files, hunk
// headers and hunk bodies. The reader is lenient outside hunks (lines that do not begin with "@"
// are skipped, so file name lines and comments do no harm) and strict inside them.
#ifndef SEAM_TEXTPATCH_PATCH_READ_H
#define SEAM_TEXTPATCH_PATCH_READ_H

#include <stdint.h>
#include <string.h>

#include "memory/newline_scan.h"
#include "seam.h"

// The lines of one memory file, in file order. Each entry points into a block of the memfile,
// which must outlive the index; a line ends after its newline or at the end of its block, so it
// never spans two blocks. With marker folding a line may have lost its newline. The array comes
// from the allocation hooks and is released with line_index_release() by whoever built it.
struct line_index {
    int32_t line_count;
    membuf *lines;
};

// The numbers of one hunk header, starts 0-based: the index of a range's first line, or for an
// empty range the number of lines before the place where it lies.
struct hunk_header {
    int32_t old_start;
    int32_t new_start;
    int32_t old_count;
    int32_t new_count;
};

// The patch text and the facts of the current hunk. The body is the lines header_line + 1 ...
// header_line + body_lines of index; its lines are read in place, by their first byte.
struct patch_reader {
    line_index index;  // built with marker folding
    hunk_header header;
    int32_t context_count;     // body lines beginning with a blank
    int32_t added_count;       // ... with "+"
    int32_t removed_count;     // ... with "-"
    int32_t leading_context;   // blank lines before the first "+" or "-" line (0 without any)
    int32_t trailing_context;  // blank lines after the last "+" or "-" line (all without any)
    int32_t header_line;
    int32_t body_lines;
    uint32_t flags;       // option bits of the patch run, kept by the patcher
    int32_t total_added;  // running totals of the patcher; the reader never touches them
    int32_t total_removed;
};

// Reads the run of decimal digits at text, stopping at end or at the first other byte, and
// stores the position after the run in *out_end when out_end is not null. No sign, no blanks;
// no digit gives 0. A value above INT32_MAX tells that the number does not fit 32 bits (the
// value then saturates somewhere above INT32_MAX instead of overflowing).
int64_t parse_decimal(const char *text, const char *end, const char **out_end);

// Reads "@@ -a[,b] +c[,d] @@..." from the size bytes at line into *header: counts default to 1,
// starts become 0-based. Returns 0, or -1 when the line is not a valid hunk header (including
// a number that does not fit a signed 32-bit value); *header is then unchanged.
[[nodiscard]] int parse_hunk_header(const char *line, int32_t size, hunk_header *header);

// Splits file into lines. With fold_marker 1 (patch text) a line that begins with a backslash
// and follows a line ending in a newline is the no-newline marker: that line loses its newline
// and the marker line is dropped. Returns 0, or -1 when memory runs out (nothing stays
// allocated). Moves the memfile's block walk.
[[nodiscard]] int split_lines(memfile *file, int fold_marker, line_index *index);

// Hands count ranges to the sink in one call; -1 when the sink fails.
inline int write_ranges(const output_sink *sink, const membuf *ranges, int64_t count) {
    return sink->write(sink->context, ranges, int32_t(count)) < 0 ? -1 : 0;
}

// Gives back the line array of an index built by split_lines().
void line_index_release(line_index *index);

// Finds the next hunk header at or after from_line, reads it and walks its body. Returns 1 when
// a hunk was read into reader, 0 when no header line is left, -1 when the hunk is malformed: a
// bad header, a body line beginning with another byte than blank, "+", "-", or counts that
// disagree with the header. A body ends before a line beginning with "@" or a newline (or an
// empty line), or at the end of the patch.
[[nodiscard]] int next_hunk(patch_reader *reader, int32_t from_line);

#endif
