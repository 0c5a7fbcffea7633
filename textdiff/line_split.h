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

// The bytes of a piece of a block that one thread splits at a time.
constexpr int32_t SPLIT_PIECE_BYTES = int32_t(1) << 20;

// Reads the lines of both files into the records of env's two sides on up to threads threads,
// both files at once, each record's class_id its hint. Each side's records array is allocated
// at its exact line count, and *old_groups and *new_groups receive one byte per line of each
// side, the line's group among groups (at most 256) taken from its hint, arrays the caller
// releases. Returns 0, or -1 when memory runs out; then nothing of it stays allocated.
[[nodiscard]] int read_sides_threads(memfile *old_file, memfile *new_file, int32_t threads,
                                     int32_t groups, diff_env *env, uint8_t **old_groups,
                                     uint8_t **new_groups);

// The group among groups of a line of this hint.
inline uint8_t hint_group(uint32_t hint, int32_t groups) {
    return uint8_t((uint64_t(hint) * uint32_t(groups)) >> 32);
}

#endif
