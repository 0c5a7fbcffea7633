// run_messages.h - the lines the seam program prints about a run: why a command failed, and what
// became of the hunks of a patch that left some unapplied.
#ifndef SEAM_DRIVER_RUN_MESSAGES_H
#define SEAM_DRIVER_RUN_MESSAGES_H

#include <stdint.h>
#include <stdio.h>

#include "driver/command_line.h"
#include "seam.h"

// A sink over a stdio stream that remembers why its first failed write failed, so that the
// message can say so after the engine has passed the failure up.
struct stream_sink {
    output_sink sink;  // context: this record; writes through write_to_stream()
    FILE *stream;
    const char *name;  // "standard output", "standard error"
    bool failed;
    int error;  // errno of the failed write, 0 when the stream set none
};

void stream_sink_init(stream_sink *sink, FILE *stream, const char *name);

// The reason a write to the named stream failed: "writing standard output: No space left on
// device". Writes into buffer as snprintf does and returns the length of the whole text.
int32_t write_failure_text(const char *name, int error, char *buffer, int32_t size);

// The reason of the failed engine call of cmd, from its error record, naming the file it is
// about: "change.diff: malformed patch at line 3 ..." for a patch or a delta, "diffing a and b:
// memory ran out" for a failure that is not about one file. A sink failure is told by
// write_failure_text() instead. Writes into buffer as snprintf does.
int32_t call_failure_text(const command_line *cmd, const seam_error *error, char *buffer,
                          int32_t size);

// The closing line of the rejects of a --patch run: the counts of what became of its hunks and,
// when every hunk was found already applied, the hint that the patch may have been applied
// before or go the other way (reversed tells whether the run had -R).
int32_t patch_summary_text(const char *patch_path, const patch_counts *counts, bool reversed,
                           char *buffer, int32_t size);

#endif
