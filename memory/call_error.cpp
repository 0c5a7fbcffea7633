// call_error.cpp - the per-call record of settings and failure reason, and the text of a reason.
#include "memory/call_error.h"

#include <stdio.h>

#include "seam.h"

extern "C" void seam_call_init(seam_call *call) {
    call->threads = 1;
    call->flags = 0;
    call->error = seam_error{SEAM_OK, SEAM_DETAIL_NONE, 0, 0, 0, 0, 0};
}

extern "C" int32_t seam_error_text(const seam_error *error, char *buffer, int32_t size) {
    const char *text = "unknown failure";
    switch (error->code) {
        case SEAM_OK:
            text = "no failure";
            break;
        case SEAM_ERROR_NO_MEMORY:
            text = "memory ran out";
            break;
        case SEAM_ERROR_SINK:
            text = "the output could not be written";
            break;
        case SEAM_ERROR_BAD_ARGUMENT:
            text = "an argument was refused";
            break;
        case SEAM_ERROR_MALFORMED_PATCH:
            text = "malformed patch";
            break;
        case SEAM_ERROR_NO_HUNK:
            text = "no unified hunk in the patch";
            break;
        case SEAM_ERROR_SEVERAL_FILES:
            text = "a patch for more than one file";
            break;
        case SEAM_ERROR_WRONG_SOURCE:
            text = "the delta was made for another source";
            break;
        case SEAM_ERROR_MALFORMED_DELTA:
            text = "malformed delta";
            break;
        case SEAM_ERROR_DAMAGED_DELTA:
            text = "damaged delta";
            break;
        case SEAM_ERROR_UNCHECKED_DELTA:
            text = "not a checked delta";
            break;
        default:
            break;
    }
    int const length = snprintf(buffer, size > 0 ? size_t(size) : 0, "%s", text);
    return length < 0 ? 0 : length;
}

namespace {
int watched_write(void *context, const membuf *ranges, int32_t count) {
    auto *watched = static_cast<watched_sink *>(context);
    int const rc = watched->inner->write(watched->inner->context, ranges, count);
    if (rc < 0) watched->failed = true;
    return rc;
}
}  // namespace

void watched_sink_init(watched_sink *watched, const output_sink *inner) {
    watched->sink = output_sink{watched, watched_write};
    watched->inner = inner;
    watched->failed = false;
}

void call_fail(seam_call *call, int32_t code, int32_t detail) {
    if (call == nullptr) return;
    call->error.code = code;
    call->error.detail = detail;
}

void call_begin(seam_call *call) {
    if (call != nullptr) call->error = seam_error{SEAM_OK, SEAM_DETAIL_NONE, 0, 0, 0, 0, 0};
}
