// approximate_match.h - the compressed form's matcher at its top level: copies that run on
// through changed bytes, their differences from the source stored beside them. When a program is
// rebuilt, its code and data move and the addresses inside them change, so an exact match stops
// every few bytes; copied through the changes, the differences are mostly zeros and repeat,
// which zstd makes almost nothing of. The matches are found with an index of every source
// position, built once for the call and read by every window's walk.
#ifndef SEAM_BINDELTA_APPROXIMATE_MATCH_H
#define SEAM_BINDELTA_APPROXIMATE_MATCH_H

#include <stdint.h>

#include "bindelta/compressed_write.h"

// Every source position but the last few, by its first eight bytes, in chains: heads gives the
// last position of each bucket, next the position before each in its chain (-1 ends a chain).
// Positions inside a run of one byte or of a pattern of two or four bytes are left out but the
// run's first ones, so that a chain leads to the start of such a run.
struct approximate_index {
    const unsigned char *source;
    int64_t source_size;
    int32_t *heads;
    int32_t *next;
    int bits;
};

// The largest source the index is built for: its chains take four bytes a position, and its
// heads two more.
inline constexpr int64_t APPROXIMATE_MOST_SOURCE = int64_t(1) << 29;

// Whether the compressed form at seam level level (1 to SEAM_COMPRESS_LEVEL_MAX) matches with
// the index, for a source of source_size bytes.
bool approximate_level(int32_t level, int64_t source_size);

// Builds the index of the source_size bytes at source (at most APPROXIMATE_MOST_SOURCE). 0, or
// -1 when memory runs out (nothing kept).
[[nodiscard]] int approximate_index_build(approximate_index *index, const char *source,
                                          int64_t source_size);

void approximate_index_release(approximate_index *index);

// The operations that make the target bytes [start, start + length) of the target at target, in
// order, copies with differences among them: written to *ops (from the hooks, released by the
// caller; null when there are none). A copy that does not go on from the one before it in the
// source is at least 8 bytes long. Returns their count, or -1 when memory runs out.
[[nodiscard]] int64_t approximate_operations(const approximate_index *index, const char *target,
                                             int64_t start, int64_t length, window_operation **ops);

#endif
