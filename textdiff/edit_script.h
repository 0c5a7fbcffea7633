// edit_script.h - the list of changes a text diff hands to its output: each change replaces a
// run of old lines by a run of new lines.
#ifndef SEAM_TEXTDIFF_EDIT_SCRIPT_H
#define SEAM_TEXTDIFF_EDIT_SCRIPT_H

#include <stdint.h>

#include "textdiff/prepare_env.h"

// One change. Lists are in ascending order; between two changes lie at least one and equally
// many unchanged lines on both sides.
struct diff_change {
    diff_change *next;
    int32_t start1;  // first removed old line; for an insertion, the old line it goes before
    int32_t start2;  // first inserted new line; for a deletion, the new line after the gap
    int32_t count1;  // old lines removed
    int32_t count2;  // new lines inserted
};

// Turns the change marks of env into a list of changes, stored in *script (null when there is
// none). Returns 0, or -1 when memory runs out (nothing is then left allocated).
[[nodiscard]] int build_edit_script(const diff_env *env, diff_change **script);

// Releases every change of the list; null is allowed.
void free_edit_script(diff_change *script);

#endif
