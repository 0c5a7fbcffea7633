// slide_changes.h - the placing of a readable diff: a run of changed lines that equal lines let
// slide, and that faces no change of the other side, is moved to where a reader looks for it:
// with its edges on blank lines, the blocks it adds or removes whole, and else beginning at its
// own least indentation.
#ifndef SEAM_TEXTDIFF_SLIDE_CHANGES_H
#define SEAM_TEXTDIFF_SLIDE_CHANGES_H

#include <stdint.h>

#include "textdiff/prepare_env.h"

// Moves the marks of side, after compact_changes(); reads but never changes those of other. A
// run moves only where it stays apart from the side's other runs and from the other side's
// changes, so the hunks keep their changes. Among the places it can take, it takes the one of
// the best place_score(), the lowest of those; a run looks at most SLIDE_REACH places up and down.
void slide_changes(diff_side *side, const diff_side *other);

// How far a run looks from where compaction left it.
constexpr int32_t SLIDE_REACH = 256;

// How well a run of lines first .. last of side is placed, higher for better: 2 for each of its
// edges that lies on a blank line (the line outside it or its own line at that edge is blank,
// or the edge is the file's), and 1 when its first line that is not blank is at min_indent, the
// least indentation of its lines that are not blank.
int place_score(const diff_side *side, int32_t first, int32_t last, int32_t min_indent);

// The indentation of a line (tabs to the next multiple of 8), or -1 when it is blank: spaces,
// tabs, carriage returns and its line end only.
int32_t line_indent(const line_record *record);

#endif
