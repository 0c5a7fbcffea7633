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

// Loads first_path into first and then second_path into second as load_file() does, with the
// same messages: when the first cannot be loaded, only its reason is printed, the second is
// not kept and the result is -1; when the second cannot, its reason, first released. With
// threads other than 1, two regular files of at least LOAD_AT_ONCE_BYTES each are read at the
// same time, the second on a thread of its own (a thread that cannot start means one after the
// other), and each large one by pieces on its share of the threads, in proportion to the sizes.
// Returns 0 with both loaded, or -1 with both released.
[[nodiscard]] int load_file_pair(const char *first_path, memfile *first, const char *second_path,
                                 memfile *second, int32_t threads);

// The most bytes a regular file may hold for the text commands (--diff, --patch), which read it
// into a memfile (at most 2^31 - 1 bytes), and for the binary ones (--bdiff, --rabdiff,
// --bpatch), which map it: any size. refuse_large_files() words its message for these limits.
constexpr int64_t TEXT_FILE_LIMIT = INT32_MAX;
constexpr int64_t BINARY_FILE_LIMIT = INT64_MAX;

// The line that refuses a file of file_size bytes, past the limit of a text command (binary
// false) or of a binary one: "seam: big.img: 2,684,354,560 bytes, more than the 2,147,483,647
// that --diff and --patch take; --bdiff, --rabdiff and --bpatch take larger files" where the
// binary commands take more than the text ones. Writes into buffer as snprintf does.
int32_t file_limit_text(const char *path, int64_t file_size, bool binary, char *buffer,
                        int32_t size);

// Before either file of a run is read: the operands in order that are regular files (stat(),
// following links) are held to the limit of the command, text or binary. The first past it is
// refused with file_limit_text() on standard error and -1, nothing read; an operand that cannot
// be looked at ends the checks, so that its load says why. 0 when none is refused.
[[nodiscard]] int refuse_large_files(const char *const paths[2], bool binary);

// Files below this size are read one after the other: a thread costs more than it saves.
constexpr int64_t LOAD_AT_ONCE_BYTES = int64_t(1) << 20;

// The write function of the driver's sinks: context is a FILE *. Writes the ranges in order and
// returns -1 as soon as one cannot be written. Empty ranges write nothing and succeed.
int write_to_stream(void *stream, const membuf *ranges, int32_t count);

#endif
