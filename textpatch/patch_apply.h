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
#include "textpatch/line_runs.h"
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

// What spares a side of a hunk the comparison of its lines at a place, and counts the
// comparisons made: the hash of the lines the side must match in one run of the file, and the
// hashes of the file's runs, where they are kept.
struct match_aid {
    const line_runs *runs;  // null: compare line by line
    uint64_t hash;          // of the side's lines that must match in one run
    uint64_t power;         // run_hash_power() of their count
    int64_t *comparisons;   // lines compared, or null
};

// A side of at least this many lines is looked for with the hashes of runs of lines: a shorter
// one costs little more when compared line by line, and the hashes cost a pass over the lines
// near its place (and, once the search goes further, over the whole file).
inline constexpr int64_t HASHED_SIDE_LINES = 32;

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
    line_runs near_runs;          // the runs near the current hunk's start, before the index
    int32_t near_hunk_line;       // header_line of the hunk near_runs were made for, or -1
    line_runs file_runs;          // the runs of the whole file, once a long hunk needs them
    bool file_runs_built;
    match_aid source_aid;  // of the current hunk at the current fuzz level
    match_aid target_aid;
    int64_t comparisons;  // lines compared while placing hunks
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
// lines up to pos + the hunk's source lines must have been found (or all of them). Where aid
// (which may be null) holds the hash of the lines that must match and the runs of the file at
// pos, those are compared in one step first; then the edges, then the lines that must match one
// by one: a place that cannot fit costs at most 2 x fuzz line comparisons then.
int match_hunk(const orig_lines *orig, int64_t pos, const patch_reader *reader, int sign,
               int32_t fuzz, const match_aid *aid = nullptr);

// 1 when the target side of the reader's current hunk (target_lines lines) lies in orig at line
// pos, every line inside orig and equal to its line, else 0. The lines up to pos + target_lines
// must have been found (or all of them). aid as for match_hunk().
int match_target(const orig_lines *orig, int64_t pos, const patch_reader *reader, int sign,
                 int64_t target_lines, const match_aid *aid = nullptr);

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

// patch_apply_call() that also stores in *comparisons (when not null) the number of lines the
// placement of hunks compared, so that tests can bound the search's work.
[[nodiscard]] int patch_apply_measured(memfile *original, memfile *patch, int32_t mode,
                                       const output_sink *result, const output_sink *reject,
                                       patch_counts *counts, seam_call *call, int64_t *comparisons);

#endif
