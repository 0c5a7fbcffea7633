// line_split.h - the lines of one memory file as the records of a side, with or without
// their hints.
#ifndef SEAM_TEXTDIFF_LINE_SPLIT_H
#define SEAM_TEXTDIFF_LINE_SPLIT_H

#include <stdint.h>

#include "textdiff/prepare_env.h"

// The records array starts at the line estimate plus one. The estimate samples the first lines
// only, and a file that opens with short lines would have it far too high; the start is capped
// and the array doubles from there as the lines come.
int64_t starting_capacity(memfile *file);

// Reads the lines of file into side's records, an array with room for capacity records at
// first, each record's class_id its hint when hash is set (0 otherwise). Returns 0, or -1 when
// memory runs out; then nothing of it stays allocated.
[[nodiscard]] int read_side(memfile *file, int64_t capacity, diff_side *side, bool hash);

#endif
