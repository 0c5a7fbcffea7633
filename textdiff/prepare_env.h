// prepare_env.h - the prepared lines of one text diff. Each side becomes an array of line records;
// every distinct line content, over both files, gets one class id, so that later comparisons
// of lines are comparisons of integers. The common head and tail are set aside, and of the lines
// between only those that can usefully take part in the edit search are copied into the kept
// arrays; the others are marked changed here.
#ifndef SEAM_TEXTDIFF_PREPARE_ENV_H
#define SEAM_TEXTDIFF_PREPARE_ENV_H

#include <stdint.h>

#include "seam.h"

// One line of one side. The text is not copied: data points into a block of the memory file,
// which must outlive the environment.
struct line_record {
    const char *data;
    int32_t size;       // bytes of the line, its newline included when it has one
    uint32_t class_id;  // a hash of the line while the side is read, the class id afterwards
};

// One prepared side.
struct diff_side {
    int32_t line_count;
    int32_t middle_first;  // first line after the common head
    int32_t middle_last;   // last line before the common tail (middle_first - 1 when none)
    line_record *records;  // line i at index i, in one flat array
    // One byte per line, 1 = changed, addressable from -1 to line_count: the two ends are
    // sentinels that stay 0. Points one byte past the start of its block.
    char *changed;
    int32_t *kept_index;  // ascending line numbers of the lines that take part in the search
    int32_t kept_count;
    uint32_t *kept_class;  // class id of line kept_index[k], parallel to kept_index
};

struct diff_env {
    diff_side old_side;  // the first file
    diff_side new_side;  // the second file
};

// The match marks of the discard step.
enum { MATCH_NONE = 0, MATCH_SOME = 1, MATCH_MANY = 2 };

// The smallest power of two whose square exceeds n; 1 for n <= 0.
int rough_sqrt(int32_t n);

// Builds env from the two files, which must stay unchanged while env lives. Of options only
// DIFF_MINIMAL is read: with it no line that has a match is dropped from the search (the
// frequent ones are, where unmatched lines surround them), so that the search can find the
// shortest script; the search reads the options itself. The lines
// are split and classified on up to threads threads, one for every PREPARE_BYTES_PER_THREAD of
// the two files; env is the same for every count. Returns 0, or -1 when memory runs out; then
// nothing of env remains allocated.
[[nodiscard]] int prepare_env(memfile *old_file, memfile *new_file, diff_options options,
                              diff_env *env, int32_t threads);

// Bytes of the two files for each thread of line preparation: below that a thread's start and
// the passes that join the threads' work (the classes of each part merged into one table) cost
// more than the part saves. `bench/thread_scaling --scale 16M --cases diff:text-1pct` shows the
// preparation's threads at work; a build with this constant lowered shows where they stop
// paying, on the 1M pairs.
constexpr int64_t PREPARE_BYTES_PER_THREAD = int64_t(4) << 20;

// Frees all that a successful prepare_env() allocated.
void release_env(diff_env *env);
void release_side(diff_side *side);

// Whether the line i, marked MATCH_MANY, is dropped from the search: it is when unmatched lines
// lie on both sides of it and outnumber the frequent lines around it by more than three to one.
// marks are the match marks of one side, first and last the bounds of its middle.
bool discard_frequent(const char *marks, int32_t i, int32_t first, int32_t last);

#endif
