// encoder_input.h - how both encoders take their inputs: each memfile must hold its bytes in a
// single block (as the driver loads files), read as one contiguous range; blocks are never
// joined.
#ifndef SEAM_BINDELTA_ENCODER_INPUT_H
#define SEAM_BINDELTA_ENCODER_INPUT_H

#include "seam.h"

// The bytes of a single-block memfile as one range (empty for a memfile without blocks).
// Returns 0, or -1 when the memfile holds more than one block.
[[nodiscard]] inline int encoder_input_range(memfile *mf, membuf *range) {
    if (!memfile_is_single_block(mf)) return -1;
    int32_t size = 0;
    char *const data = memfile_first_block(mf, &size);
    *range = data != nullptr ? membuf{data, size} : membuf{nullptr, 0};
    return 0;
}

#endif
