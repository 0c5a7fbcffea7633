// output_file.h - the result of a run written into a named file (-o FILE) whole or not at all:
// into a temporary file in the folder of the file it replaces, renamed over it when the run
// succeeds, removed when the run fails or a signal ends it.
#ifndef SEAM_DRIVER_OUTPUT_FILE_H
#define SEAM_DRIVER_OUTPUT_FILE_H

#include <limits.h>
#include <stdio.h>

struct output_file {
    const char *path;          // as the command line names it
    char target[PATH_MAX];     // the file replaced: path, or where its symbolic links lead
    char temporary[PATH_MAX];  // the file written, beside target; empty when written in place
    FILE *stream;              // open for writing; null once committed or discarded
};

// Opens the output for a run. A path that names a regular file, or nothing yet, gets a new
// temporary file beside the file it will replace (following symbolic links, a dangling one
// included), with the mode that file has, or 0666 less the umask for a new one; a path that names
// a device or a FIFO is opened and written in place, as nothing can be renamed over it. From
// here on until output_file_commit() or output_file_discard(), a signal that ends the process
// removes the temporary file. Returns 0, or -1 with errno set (EISDIR for a folder).
[[nodiscard]] int output_file_open(output_file *out, const char *path);

// Flushes the stream, makes its bytes durable, closes it and renames the temporary file over
// the target. Returns 0, or -1 with errno set and the temporary file removed.
[[nodiscard]] int output_file_commit(output_file *out);

// Closes the stream and removes the temporary file, leaving the target as it was.
void output_file_discard(output_file *out);

// From a signal handler that ends the process: removes the temporary file of the output under
// way, if any (async-signal-safe).
void output_file_remove_pending();

#endif
