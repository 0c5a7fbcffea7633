// diff_search.h - the edit search of a text diff: a divide-and-conquer shortest-edit-script
// search over the kept lines of the two sides, cut short on large and very different inputs by
// two heuristics and a cost limit unless DIFF_MINIMAL is set. Findings are written as marks into
// the sides' changed arrays.
#ifndef SEAM_TEXTDIFF_DIFF_SEARCH_H
#define SEAM_TEXTDIFF_DIFF_SEARCH_H

#include <stdint.h>

#include "seam.h"
#include "textdiff/prepare_env.h"

// What the compare needs of one side.
struct search_view {
    int32_t count;            // kept lines
    const uint32_t *classes;  // class id of each kept line
    const int32_t *lines;     // line number of each kept line
    char *changed;            // the side's change marks, written by the compare
};

// The cost limits of one search.
struct search_limits {
    int32_t max_cost;            // a split ends at this pass: max(rough_sqrt(k1 + k2 + 3), 256)
    int32_t snake_length;        // a snake this long counts as long: 20
    int32_t heuristic_min_cost;  // the heuristics act only past this pass: 256
};

// The result of one split: the split position and whether the parts before and after it are
// solved with the minimal switch on.
struct split_point {
    int32_t old_pos;
    int32_t new_pos;
    int32_t lower_minimal;
    int32_t upper_minimal;
};

// Prepares env from the two files (prepare_env) and marks the changed kept lines. Returns 0 with
// env prepared and marked (the caller releases it with release_env), or -1 when memory runs
// out, env then released.
[[nodiscard]] int diff_search(memfile *old_file, memfile *new_file, diff_options options,
                              diff_env *env);

// The views of env's two prepared sides and the cost limits of a search over them. Returns the
// length of the reach vectors' diagonal range, k1 + k2 + 3, or -1 when that passes INT32_MAX.
int64_t search_views_of(diff_env *env, search_view *old_view, search_view *new_view,
                        search_limits *limits);

// Marks the changed lines of old elements off1..lim1-1 against new elements off2..lim2-1.
// forward_reach and backward_reach point at diagonal 0 of vectors covering the diagonals
// -(k2 + 1) .. k1 + 1. Keeps its own bounded stack of ranges, so its depth does not follow the
// input. Returns 0, or -1 when memory runs out (the marks are then incomplete).
[[nodiscard]] int compare_range(const search_view *old_view, int32_t off1, int32_t lim1,
                                const search_view *new_view, int32_t off2, int32_t lim2,
                                int32_t *forward_reach, int32_t *backward_reach, int minimal,
                                const search_limits *limits);

// diff_search() on up to threads threads: the same marks. Returns 0, or -1 when memory runs
// out (env then released).
[[nodiscard]] int diff_search_threads(memfile *old_file, memfile *new_file, diff_options options,
                                      diff_env *env, int32_t threads);

// Kept lines (of both sides) a range must hold for its compare to be shared out.
constexpr int64_t SEARCH_LINES_PER_PART = int64_t(1) << 14;

// Kept lines (of both sides) below which the search stays on one thread: on smaller inputs the
// threads' start costs more than they save.
constexpr int64_t SEARCH_THREADS_FROM = int64_t(1) << 17;

// compare_range() of the whole of both views on up to threads threads, the same marks: ranges
// of at least min_part lines that a split leaves waiting are handed to whichever thread is free,
// each compared with reach vectors of its own. Returns 0, or -1 when memory runs out (the marks
// are then incomplete).
[[nodiscard]] int compare_range_threads(const search_view *old_view, const search_view *new_view,
                                        int minimal, const search_limits *limits, int32_t threads,
                                        int64_t min_part);

// Finds the split point of a range whose both sides are non-empty and whose first and last
// elements differ on the two sides. Returns the number of passes run (at least 1).
int split_range(const uint32_t *old_classes, int32_t off1, int32_t lim1,
                const uint32_t *new_classes, int32_t off2, int32_t lim2, int32_t *forward_reach,
                int32_t *backward_reach, int minimal, split_point *split,
                const search_limits *limits);

#endif
