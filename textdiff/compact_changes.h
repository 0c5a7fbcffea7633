// compact_changes.h - moves every run of changed lines of one side to one definite place among
// equal lines, merging runs that come to touch and preferring a place that lines up with a run
// of changed lines of the other side.
#ifndef SEAM_TEXTDIFF_COMPACT_CHANGES_H
#define SEAM_TEXTDIFF_COMPACT_CHANGES_H

#include "textdiff/prepare_env.h"

// Moves the marks of side; reads but never changes those of other. The unchanged lines of the
// two sides must be equally many (they pair up in order). Returns 0.
int compact_changes(diff_side *side, const diff_side *other);

#endif
