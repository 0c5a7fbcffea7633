// load_file.h - reading a named file whole into a memfile, and the sink over a stdio stream.
#ifndef SEAM_DRIVER_LOAD_FILE_H
#define SEAM_DRIVER_LOAD_FILE_H

#include <stdio.h>

#include "seam.h"

// Fills an uninitialised memfile with everything the named file gives until its end, in one
// block (seam_read_path()). On failure prints "path: reason" to standard error ("Cannot allocate
// memory" when memory runs out; "File too large" past 2^31 - 1 bytes, where reading stops),
// leaves the memfile released and returns -1.
[[nodiscard]] int load_file(const char *path, memfile *mf);

// load_file() with another limit than 2^31 - 1 bytes, so that tests can reach it cheaply.
[[nodiscard]] int load_file_with_limit(const char *path, memfile *mf, int32_t limit);

// The write function of the driver's sinks: context is a FILE *. Writes the ranges in order and
// returns -1 as soon as one cannot be written. Empty ranges write nothing and succeed.
int write_to_stream(void *stream, const membuf *ranges, int32_t count);

#endif
