// readable_search.h - the search of a readable diff: the kept lines are matched first on anchors,
// lines that occur once in a range on both sides, and the ranges between anchors are compared
// again the same way; a range left without anchors goes to the shortest-script search. A block
// moved or copied keeps its own lines matched, where the shortest script may match the frequent
// lines around it instead.
#ifndef SEAM_TEXTDIFF_READABLE_SEARCH_H
#define SEAM_TEXTDIFF_READABLE_SEARCH_H

#include <stdint.h>

#include "seam.h"
#include "textdiff/diff_search.h"

// Prepares env from the two files (every line with a match kept) and marks the changed kept
// lines, on up to threads threads: the same marks at every count. Returns 0 with env prepared
// and marked (the caller releases it with release_env), or -1 when memory runs out, env then
// released.
[[nodiscard]] int readable_search_threads(memfile *old_file, memfile *new_file, diff_env *env,
                                          int32_t threads);

// Lines (of both sides) up to which a range without anchors gets the shortest script; a larger
// one gets the search with its cost limit, whose time does not grow with the square of the range.
constexpr int64_t READABLE_MINIMAL_LINES = int64_t(1) << 13;

// The anchored marks are checked against the shortest script where finding it takes at most
// this many steps (a few tenths of a second), and give way to it when they change more than
// READABLE_EXCESS_PERCENT percent more lines.
constexpr int64_t READABLE_CHECK_STEPS = int64_t(1) << 27;
constexpr int64_t READABLE_EXCESS_PERCENT = 5;

#endif
