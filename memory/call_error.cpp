// call_error.cpp - the per-call record of settings and failure reason, and the text of a reason.
// Every text lives in one table, so that the command, the bindings and any embedding program
// give the same words for the same failure.
#include "memory/call_error.h"

#include <stdio.h>

#include "seam.h"

namespace {

// What goes before a reason's text: nothing, the patch line or the delta byte of the failure.
enum reason_place { PLACE_NONE, PLACE_LINE, PLACE_BYTE };

struct reason {
    int32_t code;
    int32_t detail;  // SEAM_DETAIL_NONE: the text of the code when no detail of it matches
    reason_place place;
    const char *text;
};

// The order of the rows does not matter, since find_reason() compares both keys; one detail may
// serve two codes with different texts, as SEAM_DETAIL_COMPRESSED_NOT_BUILT does.
// SEAM_ERROR_WRONG_SOURCE, SEAM_ERROR_TARGET_TOO_LARGE and SEAM_DETAIL_DAMAGED_WINDOW have no row,
// because their texts carry further numbers from the error and seam_error_text() handles them
// before the lookup.
constexpr reason reasons[] = {
    {SEAM_OK, SEAM_DETAIL_NONE, PLACE_NONE, "no failure"},
    {SEAM_ERROR_NO_MEMORY, SEAM_DETAIL_NONE, PLACE_NONE, "memory ran out"},
    {SEAM_ERROR_SINK, SEAM_DETAIL_NONE, PLACE_NONE, "the output could not be written"},
    {SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_NONE, PLACE_NONE, "an argument was refused"},
    {SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_PATCH_DIRECTION, PLACE_NONE,
     "the patch direction is neither PATCH_NORMAL nor PATCH_REVERSE"},
    {SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_DIFF_MODES, PLACE_NONE,
     "SEAM_DIFF_MINIMAL and SEAM_DIFF_READABLE were both asked for"},
    {SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_NONE, PLACE_LINE, "malformed patch"},
    {SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_HUNK_HEADER, PLACE_LINE,
     "the hunk header does not read as @@ -a,b +c,d @@"},
    {SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LINE, PLACE_LINE,
     "a line inside a hunk begins with none of ' ', '-' and '+'"},
    {SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_SHORT, PLACE_LINE,
     "the hunk ends before its header's counts are met"},
    {SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LONG, PLACE_LINE,
     "the hunk holds more old or new lines than its header counts"},
    {SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_AFTER_COUNTS, PLACE_LINE,
     "the hunk goes on after its header's counts were met"},
    {SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_STRAY_BACKSLASH, PLACE_LINE,
     "a no-newline marker that follows no hunk line with a newline"},
    {SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_TREE_HEADER, PLACE_LINE,
     "a file header line of the tree patch does not read"},
    {SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, PLACE_NONE, "no unified hunk in the patch"},
    {SEAM_ERROR_SEVERAL_FILES, SEAM_DETAIL_NONE, PLACE_LINE,
     "the patch goes on with another file's changes; split it into one patch per file"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_NONE, PLACE_BYTE, "malformed delta"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_SHORT, PLACE_BYTE,
     "the delta is shorter than its 8-byte header"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_OPERATION, PLACE_BYTE,
     "an unknown operation code"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_CUT_OFF, PLACE_BYTE,
     "an operation cut off at the end of the delta"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_COPY_OUTSIDE, PLACE_BYTE,
     "a copy from outside the source"},
    {SEAM_ERROR_DAMAGED_DELTA, SEAM_DETAIL_NONE, PLACE_BYTE,
     "the delta is damaged: its checksum disagrees"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_VERSION, PLACE_BYTE,
     "a checked delta of a later version than this library reads"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_HEADER_CUT, PLACE_BYTE,
     "the delta ends inside its 56-byte checked header"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_HEADER_FIELD, PLACE_BYTE,
     "the header's window size or target size is out of range"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_WINDOW_CROSSED, PLACE_BYTE,
     "an operation runs past the end of its window"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_WINDOW_CUT, PLACE_BYTE,
     "the delta ends before its last window is complete"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_TRAILING, PLACE_BYTE,
     "bytes follow the last window"},
    {SEAM_ERROR_DAMAGED_DELTA, SEAM_DETAIL_DAMAGED_HEADER, PLACE_BYTE,
     "the delta is damaged: its header's checksum disagrees"},
    {SEAM_ERROR_DAMAGED_DELTA, SEAM_DETAIL_DAMAGED_TARGET, PLACE_BYTE,
     "the delta is damaged: its target checksum disagrees with its windows"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_WINDOW_BODY, PLACE_BYTE,
     "a compressed window's streams do not make its target bytes"},
    {SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_COMPRESS_LEVEL, PLACE_NONE,
     "the compression level is outside 1 to 9"},
    {SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_COMPRESSED_NOT_BUILT, PLACE_NONE,
     "the compressed delta form is not built into this engine"},
    {SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_COMPRESSED_NOT_BUILT, PLACE_BYTE,
     "a compressed delta, a form not built into this engine"},
    {SEAM_ERROR_UNCHECKED_DELTA, SEAM_DETAIL_NONE, PLACE_NONE,
     "the delta is of the plain form, and only checked or compressed deltas are taken"},
    {SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_LIMIT_NEGATIVE, PLACE_NONE,
     "the target size limit is negative"},
};

// The texts of a target past the limit, which name both sizes.
int target_too_large_text(const seam_error *error, char *out, size_t room) {
    // For this code the two size fields are reused: expected_size holds the target's size and
    // actual_size the limit. The casts match %lld whatever type int64_t is on the platform.
    auto const target = static_cast<long long>(error->expected_size);
    auto const limit = static_cast<long long>(error->actual_size);
    switch (error->detail) {
        case SEAM_DETAIL_TARGET_STATED:
            return snprintf(out, room,
                            "the delta's target of %lld bytes is past the limit of %lld bytes",
                            target, limit);
        // Here the target's size is only a lower bound, hence "at least", and the limit is printed
        // first, so the two arguments change places against the case above.
        case SEAM_DETAIL_TARGET_GROWN:
            return snprintf(out, room,
                            "the delta's target grows past the limit of %lld bytes, to %lld bytes "
                            "at least",
                            limit, target);
        default:
            return snprintf(out, room, "the delta's target is past the limit of %lld bytes", limit);
    }
}

// The entry of code and detail, or of code alone when the detail has none; null for a code
// that has no entry.
const reason *find_reason(int32_t code, int32_t detail) {
    // Keeps the row of the code alone while the scan goes on, as the row with the exact detail may
    // come later. For SEAM_ERROR_BAD_ARGUMENT with a detail that has no row under that code, the
    // scan runs to the end and yields "an argument was refused".
    const reason *general = nullptr;
    for (const reason &r : reasons) {
        if (r.code != code) continue;
        if (r.detail == detail) return &r;
        if (r.detail == SEAM_DETAIL_NONE) general = &r;
    }
    return general;
}

}  // namespace

// threads starts at 1, not 0, which call_thread_count() reads as every CPU available, and flags at
// 0 makes call_settings_of() return its defaults without reading past the seam_call. As flags is
// overwritten here, seam_call_ext_init() sets its own flag only after calling this.
extern "C" void seam_call_init(seam_call *call) {
    call->threads = 1;
    call->flags = 0;
    call->error = seam_error{SEAM_OK, SEAM_DETAIL_NONE, 0, 0, 0, 0, 0};
}

// Returns the length of the whole text without its terminating null, even when the buffer was too
// small: a result of size or more means that the text was cut. A caller can pass size 0 to learn
// the length, then call again with room for one byte more.
extern "C" int32_t seam_error_text(const seam_error *error, char *buffer, int32_t size) {
    // A size of 0 or below becomes a room of 0 with a null pointer; snprintf() then writes nothing
    // but still counts, so buffer is not touched.
    size_t const room = size > 0 ? size_t(size) : 0;
    char *const out = room > 0 ? buffer : nullptr;
    long long const position = error->position;
    int length = 0;
    // This case must be tested before the code alone, whose branch would otherwise take it and
    // print the wrong-source text with its checksums.
    if (error->code == SEAM_ERROR_WRONG_SOURCE && error->detail == SEAM_DETAIL_PLAIN_LARGE_SOURCE) {
        length = snprintf(out, room,
                          "a delta of the plain form is made for sources below 2^31 bytes, and "
                          "this source has %lld bytes",
                          static_cast<long long>(error->actual_size));
    } else if (error->code == SEAM_ERROR_WRONG_SOURCE) {
        // %08llx pads a checksum to at least eight hex digits, so 0x1a2b prints as 00001a2b, and a
        // wider value prints in full.
        length = snprintf(out, room,
                          "the delta was made for another source (of %lld bytes, checksum %08llx), "
                          "not for this one (of %lld bytes, checksum %08llx)",
                          static_cast<long long>(error->expected_size),
                          static_cast<unsigned long long>(error->expected_checksum),
                          static_cast<long long>(error->actual_size),
                          static_cast<unsigned long long>(error->actual_checksum));
    } else if (error->code == SEAM_ERROR_DAMAGED_DELTA &&
               error->detail == SEAM_DETAIL_DAMAGED_WINDOW) {
        // Two different offsets are printed: position counts bytes of the delta, while actual_size
        // is reused for the place in the target where the window starts.
        length =
            snprintf(out, room,
                     "at byte %lld: the delta is damaged: the checksum of its window of target "
                     "bytes from %lld on disagrees",
                     position, static_cast<long long>(error->actual_size));
    } else if (error->code == SEAM_ERROR_TARGET_TOO_LARGE) {
        length = target_too_large_text(error, out, room);
    } else if (const reason *r = find_reason(error->code, error->detail); r == nullptr) {
        // r stays in scope for the branches below, which may follow it because the null case ends
        // here.
        length = snprintf(out, room, "unknown failure (code %d)", int(error->code));
    } else if (r->place == PLACE_LINE) {
        length = snprintf(out, room, "line %lld: %s", position, r->text);
    } else if (r->place == PLACE_BYTE) {
        length = snprintf(out, room, "at byte %lld: %s", position, r->text);
    } else {
        length = snprintf(out, room, "%s", r->text);
    }
    return length < 0 ? 0 : length;
}

namespace {
// context is the watched_sink itself, as set by watched_sink_init().
int watched_write(void *context, const membuf *ranges, int32_t count) {
    auto *watched = static_cast<watched_sink *>(context);
    int const rc = watched->inner->write(watched->inner->context, ranges, count);
    // The flag is not cleared by a later write that succeeds, so one failure stays on record. The
    // result is also passed back unchanged, so the writer sees the failure at once.
    if (rc < 0) watched->failed = true;
    return rc;
}
}  // namespace

// The sink's context points back at watched, so the record must stay at its address while the sink
// is in use; a copied sink would still report to the original. inner is kept as a pointer and must
// live as long.
void watched_sink_init(watched_sink *watched, const output_sink *inner) {
    watched->sink = output_sink{watched, watched_write};
    watched->inner = inner;
    watched->failed = false;
}

// Position, sizes and checksums keep their values, so a code whose text prints them needs them
// filled in separately.
void call_fail(seam_call *call, int32_t code, int32_t detail) {
    if (call == nullptr) return;
    call->error.code = code;
    call->error.detail = detail;
}

void call_fail_at(seam_call *call, int32_t code, int32_t detail, int64_t position) {
    if (call == nullptr) return;
    call->error.code = code;
    call->error.detail = detail;
    call->error.position = position;
}

// Unlike seam_call_init(), this resets the error alone, so the caller's threads and flags survive.
void call_begin(seam_call *call) {
    if (call != nullptr) call->error = seam_error{SEAM_OK, SEAM_DETAIL_NONE, 0, 0, 0, 0, 0};
}
