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

// Why next_hunk() refused the patch: a SEAM_ERROR_ code and SEAM_DETAIL_ value, and the line of
// the index where it was found (for a body cut short, the hunk's header line).
struct patch_problem {
    int32_t code;
    int32_t detail;
    int32_t line;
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
    int32_t hunks_read;     // hunks read so far; start at 0 for a new walk over the patch
    patch_problem problem;  // set when next_hunk() returns -1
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
// a hunk was read into reader, 0 when no header line is left, -1 with reader->problem set when
// the patch is refused.
//
// Lines outside hunks are skipped, but once a hunk has been read, a line that begins with
// "diff ", "Index: " or "Binary files ", or a "--- " line followed by a "+++ " line, starts
// another file's part of the patch: SEAM_ERROR_SEVERAL_FILES. A line that begins with "@"
// must be a valid header. The body ends where the header's counts are met: each line that begins
// with " " counts on both sides, "-" on the old side, "+" on the new one, and an empty line,
// while both sides still want lines, is an empty context line. The body is malformed when it
// ends first (at a header line, an empty line that cannot be context, or the end of the patch),
// when a line would go past a count, or when a line begins with any other byte. The line right
// after a complete body must not begin with " ", "+" or "-" (an undercounted hunk) unless it is
// a mail signature ("-- " alone) or a "--- " line, nor be a no-newline marker that had no line
// to fold into.
[[nodiscard]] int next_hunk(patch_reader *reader, int32_t from_line);

// Reads the hunks of the patch in reader->index from the start, as the patcher will, so that a
// patch for several files, or one that holds lines but no hunk (SEAM_ERROR_NO_HUNK), is refused
// before anything is written. The walk stops at a malformed hunk, which the patcher meets in its
// turn, after the hunks before it. Returns the number of hunks read, or -1 with reader->problem
// set. Leaves hunks_read at 0 and problem.code at SEAM_OK for the walk that follows.
[[nodiscard]] int check_patch(patch_reader *reader);

// The 1-based line of file (as split_lines() read it, before folding) that begins at
// line_start, a position inside one of its blocks; marker lines count as lines. Moves the
// memfile's block walk.
int64_t patch_line_number(memfile *file, const char *line_start);

#endif
