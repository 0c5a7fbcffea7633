// binary_inputs.h - the operands of --bdiff, --rabdiff and --bpatch as spans of any size: a
// regular file is mapped read-only, never copied into the process; anything else (a pipe, a
// device) is read into memory, as the text commands read their files, up to 2^31 - 1 bytes.
#ifndef SEAM_DRIVER_BINARY_INPUTS_H
#define SEAM_DRIVER_BINARY_INPUTS_H

#include "seam.h"

struct binary_input {
    seam_span span;  // the bytes, mapped or read
    bool mapped;     // span is a mapping (seam_map_fd()); else, when read, file holds the bytes
    bool read;
    memfile file;
};

// Opens the operand at path into *input. On failure prints "path: reason" to standard error
// (for a pipe past 2^31 - 1 bytes, a line that says to give a file instead), leaves nothing to
// close and returns -1.
[[nodiscard]] int binary_input_open(const char *path, binary_input *input);

// Unmaps or releases what binary_input_open() took.
void binary_input_close(binary_input *input);

// The line that refuses a pipe operand past 2^31 - 1 bytes, as snprintf writes it.
int32_t pipe_limit_text(const char *path, char *buffer, int32_t size);

// While the inputs are guarded, a read of a mapped input past its end (the file was cut shorter
// while the run read it) does not end the process with SIGBUS: it prints "seam: PATH: the file
// shrank while it was read", removes the temporary file of -o, if any, and ends the process with
// status 2. paths and inputs must stay alive until binary_inputs_unguard().
void binary_inputs_guard(const char *const paths[2], const binary_input inputs[2]);
void binary_inputs_unguard();

#endif
