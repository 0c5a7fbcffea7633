// call_error.h - filling the failure reason of one call (seam.h's seam_call and seam_error).
#ifndef SEAM_MEMORY_CALL_ERROR_H
#define SEAM_MEMORY_CALL_ERROR_H

#include "seam.h"

// A sink that passes every piece on to another and remembers whether that one failed, so that a
// call can tell a failed write from its own failures.
struct watched_sink {
    output_sink sink;  // hand this one to the engine
    const output_sink *inner;
    bool failed;
};

void watched_sink_init(watched_sink *watched, const output_sink *inner);

// Records code (and detail) in call's error, when call is not null.
void call_fail(seam_call *call, int32_t code, int32_t detail);

// Records code, detail and position (a patch line, a delta byte) in call's error, when call is
// not null.
void call_fail_at(seam_call *call, int32_t code, int32_t detail, int64_t position);

// Clears call's error, when call is not null.
void call_begin(seam_call *call);

#endif
