// load_file.h - reading a named file whole into a memfile, and the sink over a stdio stream.
#ifndef SEAM_DRIVER_LOAD_FILE_H
#define SEAM_DRIVER_LOAD_FILE_H

#include <stdio.h>

#include "seam.h"

// Fills an uninitialised memfile with the whole file, in one block. On failure prints
// "path: reason" to standard error (except when memory runs out), leaves the memfile released
// and returns -1.
[[nodiscard]] int load_file(const char *path, memfile *mf);

// The write function of the driver's sinks: context is a FILE *. Writes the ranges in order and
// returns -1 as soon as one cannot be written. Empty ranges write nothing and succeed.
int write_to_stream(void *stream, const membuf *ranges, int32_t count);

#endif
