// patch_apply.h - the steps of the text patcher behind patch_apply() (seam.h): matching a hunk
// at a position with a fuzz level, applying it, copying original lines and writing rejects.
//
// Direction: the sign is the low byte of the mode word, the prefix of the lines that are taken
// away from the file being patched ('-' normally, '+' in reverse); the lines with the other sign
// are written. A hunk's source side (blank and sign lines) is what must be found in the file.
#ifndef SEAM_TEXTPATCH_PATCH_APPLY_H
#define SEAM_TEXTPATCH_PATCH_APPLY_H

#include <stdint.h>

#include "seam.h"
#include "textpatch/patch_read.h"

// A fuzz level f lets up to f of the first f leading and last f trailing context lines of a
// hunk differ from the file. Longer hunks get more: min(MAX_FUZZ, source lines - 4).
inline constexpr int32_t MAX_FUZZ = 3;

// The state of one patch run.
struct patch_state {
    int32_t orig_pos;       // first original line not yet written; only moves forward
    int32_t max_fuzz;       // highest fuzz level tried for the current hunk
    line_index orig;        // the original file, without marker folding
    int64_t candidates[2];  // forward and backward position tried at one search distance
    patch_reader reader;
    int32_t inexact_hunks;  // hunks placed away from their stated line or with fuzz
};

// 1 when the two lines are equal once every carriage return and newline at their ends is
// dropped (and, with PATCH_IGNORE_BLANKS in reader->flags, leading and trailing blanks and
// tabs), else 0. patch_text is a patch line without its prefix byte.
int lines_equal(const patch_reader *reader, const char *orig_line, int32_t orig_size,
                const char *patch_text, int32_t patch_size);

// 1 when the reader's current hunk fits orig at line pos (which may be negative) with the given
// fuzz level, else 0. Fuzz only applies to context lines at the hunk's edges; lines at negative
// positions count as mismatches, trailing context beyond the end of orig counts nothing.
int match_hunk(const line_index *orig, int64_t pos, const patch_reader *reader, int sign,
               int32_t fuzz);

// Writes the original lines from state->orig_pos up to the hunk's first change (placed at pos,
// with pos + leading context >= orig_pos), then the changed region: context from the original,
// lines of the other sign from the patch. Advances orig_pos and the reader's totals. 0 or -1.
[[nodiscard]] int apply_hunk(const line_index *orig, int64_t pos, patch_reader *reader, int sign,
                             patch_state *state, const output_sink *sink);

// Writes original lines first ... last (nothing when first > last) in one sink call of one
// range per line. -1 when a line lies outside orig or the sink fails.
[[nodiscard]] int copy_lines(const line_index *orig, int64_t first, int64_t last,
                             const output_sink *sink);

// Writes the current hunk as a reject, in the direction of the run: the source range first, its
// start shifted by the net lines added so far, and in reverse the prefixes "+" and "-" swapped.
[[nodiscard]] int reject_hunk(const patch_reader *reader, int sign, const output_sink *sink);

#endif
