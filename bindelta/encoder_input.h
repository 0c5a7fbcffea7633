// encoder_input.h - how both encoders take their inputs: as one contiguous range each. A memfile
// of one block (as the driver loads files) is read in place; one of several blocks is first
// copied into a single temporary block, so that a match or a literal may span the caller's
// block ends while the scans see plain ranges.
#ifndef SEAM_BINDELTA_ENCODER_INPUT_H
#define SEAM_BINDELTA_ENCODER_INPUT_H

#include "seam.h"

struct encoder_input {
    membuf range;  // the bytes of the memfile, in one piece (empty for a memfile without blocks)
    char *copy;    // the temporary block holding them when the memfile has several; else null
};

// Makes input->range the bytes of mf: its block in place, or a copy of all its blocks joined.
// Does not move the read cursor. Returns 0, or -1 when memory runs out (input then holds nothing
// to release).
[[nodiscard]] int encoder_input_open(memfile *mf, encoder_input *input);

// Gives back the temporary block, if any.
void encoder_input_close(encoder_input *input);

// Both inputs of one encoding, taken together before anything is written.
struct encoder_inputs {
    encoder_input source;
    encoder_input target;
};

// Opens both; -1 when memory runs out (nothing then is left to close).
[[nodiscard]] int encoder_inputs_open(memfile *source, memfile *target, encoder_inputs *inputs);

// Closes both, the target first.
void encoder_inputs_close(encoder_inputs *inputs);

#endif
