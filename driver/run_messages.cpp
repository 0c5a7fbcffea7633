// run_messages.cpp - the text of the lines the seam program prints about a failed or incomplete
// run. The engine gives the reason of a failure; this adds the file or the work it is about.
#include "driver/run_messages.h"

#include <errno.h>
#include <string.h>

#include "driver/load_file.h"

namespace {

// The first failure is the one kept: later failed writes still return -1 but leave failed and
// error alone, so the message names the original cause.
int stream_sink_write(void *context, const membuf *ranges, int32_t count) {
    auto *const sink = static_cast<stream_sink *>(context);
    // Cleared first so that a stale errno from earlier work is not recorded as the reason; if the
    // write fails without setting it, error stays 0.
    errno = 0;
    if (write_to_stream(sink->stream, ranges, count) == 0) return 0;
    if (!sink->failed) {
        sink->failed = true;
        sink->error = errno;
    }
    return -1;
}

// Turns snprintf's negative error return into 0. Otherwise the length passes through unchanged,
// and it may exceed the buffer when the text was cut.
int32_t snprintf_result(int length) {
    return length < 0 ? 0 : int32_t(length);
}

// A negative size cast straight to size_t would become a huge limit. As 0 it makes snprintf write
// nothing and still return the full length.
size_t buffer_size(int32_t size) {
    return size > 0 ? size_t(size) : 0;
}

// What the command was doing, for a failure that is not about one of its files.
int32_t work_text(const command_line *cmd, char *buffer, int32_t size) {
    const char *first = cmd->operands[0];
    const char *second = cmd->operands[1];
    const char *verb = "diffing ";
    const char *joint = " and ";
    switch (cmd->command) {
        case command_kind::diff:
            break;
        case command_kind::patch:
            verb = "patching ";
            joint = " with ";
            break;
        case command_kind::bdiff:
        case command_kind::rabdiff:
            verb = "making the delta from ";
            joint = " to ";
            break;
        // The operands swap places here because the delta is the second one: operands "old" and
        // "d" give "applying d to old".
        case command_kind::bpatch:
            verb = "applying ";
            joint = " to ";
            first = cmd->operands[1];
            second = cmd->operands[0];
            break;
    }
    return snprintf_result(
        snprintf(buffer, buffer_size(size), "%s%s%s%s", verb, first, joint, second));
}

// Failures found in the patch or the delta itself, which the second operand names.
bool is_about_second_file(int32_t code) {
    switch (code) {
        case SEAM_ERROR_MALFORMED_PATCH:
        case SEAM_ERROR_NO_HUNK:
        case SEAM_ERROR_SEVERAL_FILES:
        case SEAM_ERROR_MALFORMED_DELTA:
        case SEAM_ERROR_DAMAGED_DELTA:
        case SEAM_ERROR_UNCHECKED_DELTA:
        case SEAM_ERROR_TARGET_TOO_LARGE:
            return true;
        default:
            return false;
    }
}

}  // namespace

void stream_sink_init(stream_sink *sink, FILE *stream, const char *name) {
    // The context is the record's own address, so the record must stay where it is while the sink
    // is in use. The name is kept as a pointer and must outlive it too.
    sink->sink = output_sink{sink, stream_sink_write};
    sink->stream = stream;
    sink->name = name;
    sink->failed = false;
    sink->error = 0;
}

int32_t write_failure_text(const char *name, int error, char *buffer, int32_t size) {
    // With no errno to explain, strerror(0) would print a misleading text for success, so the
    // reason is left out.
    if (error == 0) {
        return snprintf_result(snprintf(buffer, buffer_size(size), "writing %s failed", name));
    }
    return snprintf_result(
        snprintf(buffer, buffer_size(size), "writing %s: %s", name, strerror(error)));
}

int32_t call_failure_text(const command_line *cmd, const seam_error *error, char *buffer,
                          int32_t size) {
    if (error->code == SEAM_ERROR_NO_HUNK) {  // the file is the whole of the reason
        return snprintf_result(
            snprintf(buffer, buffer_size(size), "no unified hunk in %s", cmd->operands[1]));
    }
    char reason[512];
    seam_error_text(error, reason, int32_t(sizeof reason));
    if (is_about_second_file(error->code)) {
        return snprintf_result(
            snprintf(buffer, buffer_size(size), "%s: %s", cmd->operands[1], reason));
    }
    // A long pair of paths is cut to 511 bytes here, and the returned length then counts the cut
    // text.
    char work[512];
    work_text(cmd, work, int32_t(sizeof work));
    return snprintf_result(snprintf(buffer, buffer_size(size), "%s: %s", work, reason));
}

int32_t patch_summary_text(const char *patch_path, const patch_counts *counts, bool reversed,
                           char *buffer, int32_t size) {
    // Casting the first count makes every addition 64-bit, so large counts cannot overflow the
    // sum.
    int64_t const total =
        int64_t(counts->applied) + counts->inexact + counts->rejected + counts->already_applied;
    const char *hint = "";
    // Without total > 0, a run that counted no hunks would match as 0 == 0 and get the hint. With
    // 3 of 3 already applied the hint appears; with 2 of 3 it does not.
    if (total > 0 && counts->already_applied == total) {
        hint = reversed ? "; the patch may have been applied before, or go the other way "
                          "(without -R it applies as written)"
                        : "; the patch may have been applied before, or be reversed "
                          "(-R applies it in reverse)";
    }
    return snprintf_result(snprintf(
        buffer, buffer_size(size),
        "%s: %lld hunk%s: %d applied, %d inexact, %d rejected, %d already applied%s", patch_path,
        static_cast<long long>(total), total == 1 ? "" : "s", int(counts->applied),
        int(counts->inexact), int(counts->rejected), int(counts->already_applied), hint));
}
