// memfile_fill.h - filling a memfile whose final size is not known in advance, as the loader
// does with a pipe: the last block grows, possibly moving, until the input ends, so the content
// still lies in one contiguous block.
#ifndef SEAM_MEMORY_MEMFILE_FILL_H
#define SEAM_MEMORY_MEMFILE_FILL_H

#include <stdint.h>

#include "seam.h"

// Gives the last block of mf room for capacity bytes in all (a first block when there is none),
// resizing it; the block and its bytes may move, so nothing may point into it yet. Returns the
// block's data, or null when memory runs out or capacity is below the bytes in use (mf is then
// unchanged). The room beyond the used bytes is taken by a later memfile_append_space() that
// fits it.
[[nodiscard]] char *memfile_grow_last_block(memfile *mf, int32_t capacity);

#endif
