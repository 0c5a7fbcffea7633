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
#include "textpatch/line_ends.h"
#include "textpatch/orig_lines.h"
#include "textpatch/patch_read.h"

// A fuzz level f lets up to f of the first f leading and last f trailing context lines of a
// hunk differ from the file. Longer hunks get more: min(MAX_FUZZ, source lines - 4).
inline constexpr int32_t MAX_FUZZ = 3;

// The original's lines grouped by a hash of their compared form (what lines_equal compares), so
// that the search for a misplaced hunk only visits the places where one of its lines stands.
// Built the first time a hunk is not found near its stated line; bits is 0 until then.
struct line_hash_index {
    int32_t bits;            // the table has 2^bits buckets, chosen by a hash's high bits
    int32_t *bucket_starts;  // 2^bits + 1 entries: bucket b is lines[starts[b] .. starts[b + 1])
    int32_t *lines;          // the original's line numbers by bucket, ascending within each
    uint32_t *hashes;        // the hash of every original line, by line number
};

// The line that every place of the current hunk must hold exactly, at every fuzz level: the
// must-match line of one side of the hunk that stands least often in the original.
struct search_anchor {
    int32_t hunk_line;     // header_line of the hunk it was chosen for; -1 for none yet
    bool found;            // false when the hunk has no line that must match (no source line)
    uint32_t hash;         // the anchor's hash
    int32_t bucket;        // its bucket
    int32_t source_index;  // its index among the lines of its side: the offset from a place
};

// The state of one patch run.
struct patch_state {
    int32_t orig_pos;       // first original line not yet written; only moves forward
    int32_t max_fuzz;       // highest fuzz level tried for the current hunk
    orig_lines orig;        // the original file's lines, found as the hunks need them
    int64_t candidates[2];  // forward and backward position tried at one search distance
    patch_reader reader;
    patch_counts *counts;         // what became of the hunks so far; counts->inexact is the result
    int64_t drift;                // how far the hunks so far were found from their stated lines
    line_hash_index hashed;       // built on demand by the search
    search_anchor anchor;         // of the source side
    search_anchor target_anchor;  // of the target side, for the search for an applied hunk
    uint32_t patch_line_ends;     // LINE_END_ bits of the kinds the whole patch text holds
    bool added_rule_known;        // added_rule has been chosen (at the first added line)
    added_line_end added_rule;    // how added lines get their line end
};

// The two sides of the current hunk: the source side (blank and sign lines) that must be found
// in the file, and the target side (blank and other-sign lines) that the hunk leaves behind.
struct hunk_sides {
    int64_t stated;        // the source side's stated position
    int64_t source_lines;  // n
    int64_t target_lines;  // t
    bool both;             // context and changes: the target side tells an applied hunk apart
    bool removes;          // the hunk takes at least one line away
};

// Up to this distance from the stated line the search compares every place; beyond it, only the
// places where the hunk's anchor line stands, through the hash index.
inline constexpr int64_t PLAIN_SEARCH_DISTANCE = 64;

// 1 when the two lines are equal once every carriage return and newline at their ends is
// dropped (and, with PATCH_IGNORE_BLANKS in reader->flags, leading and trailing blanks and
// tabs), else 0. patch_text is a patch line without its prefix byte.
int lines_equal(const patch_reader *reader, const char *orig_line, int32_t orig_size,
                const char *patch_text, int32_t patch_size);

// 1 when the reader's current hunk fits orig at line pos (which may be negative) with the given
// fuzz level, else 0. Fuzz only applies to context lines at the hunk's edges; lines at negative
// positions count as mismatches, trailing context beyond the end of orig counts nothing. The
// lines up to pos + the hunk's source lines must have been found (or all of them).
int match_hunk(const orig_lines *orig, int64_t pos, const patch_reader *reader, int sign,
               int32_t fuzz);

// 1 when the target side of the reader's current hunk (target_lines lines) lies in orig at line
// pos, every line inside orig and equal to its line, else 0. The lines up to pos + target_lines
// must have been found (or all of them).
int match_target(const orig_lines *orig, int64_t pos, const patch_reader *reader, int sign,
                 int64_t target_lines);

// Writes the original lines from state->orig_pos up to the hunk's first change (placed at pos,
// with pos + leading context >= orig_pos), then the changed region: context from the original,
// lines of the other sign from the patch, with the original's line end when the patch and the
// original each have one kind of line end and the two differ. Advances orig_pos and the
// reader's totals. 0 or -1.
[[nodiscard]] int apply_hunk(orig_lines *orig, int64_t pos, patch_reader *reader, int sign,
                             patch_state *state, const output_sink *sink);

// Writes original lines first ... last (nothing when first > last) in one sink call of one
// range per line. -1 when a line lies outside the lines found, the sink fails or memory for the
// ranges runs out.
[[nodiscard]] int copy_lines(orig_lines *orig, int64_t first, int64_t last,
                             const output_sink *sink);

// Writes the current hunk as a reject, in the direction of the run: the source range first, its
// start shifted by the net lines added so far, and in reverse the prefixes "+" and "-" swapped.
[[nodiscard]] int reject_hunk(const patch_reader *reader, int sign, const output_sink *sink);

#endif
