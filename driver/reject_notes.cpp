// reject_notes.cpp - holds each rejected hunk until the engine has counted it. The engine writes
// a hunk's header in one call of one range (it begins with "@") and each body line in a call of
// its own (beginning with a blank, "+" or "-"), and counts the hunk once all its lines are
// written; so when the next header or the end of the run comes, the counts that grew since the
// held header tell whether that hunk was rejected or found already applied.
#include "driver/reject_notes.h"

#include <string.h>

namespace {

bool is_header(const membuf *ranges, int32_t count) {
    return count == 1 && ranges[0].size > 0 && ranges[0].data[0] == '@';
}

int hold(reject_notes *notes, const membuf *ranges, int32_t count) {
    int64_t needed = notes->held_size;
    for (int32_t i = 0; i < count; i++) needed += ranges[i].size > 0 ? ranges[i].size : 0;
    if (needed > INT32_MAX) {
        notes->out_of_memory = true;
        return -1;
    }
    if (needed > notes->held_capacity) {
        int64_t capacity = notes->held_capacity > 0 ? notes->held_capacity : 4096;
        while (capacity < needed) capacity *= 2;
        if (capacity > INT32_MAX) capacity = INT32_MAX;
        auto *const grown = static_cast<char *>(engine_reallocate(notes->held, uint32_t(capacity)));
        if (grown == nullptr) {
            notes->out_of_memory = true;
            return -1;
        }
        notes->held = grown;
        notes->held_capacity = int32_t(capacity);
    }
    for (int32_t i = 0; i < count; i++) {
        if (ranges[i].size <= 0) continue;
        memcpy(notes->held + notes->held_size, ranges[i].data, size_t(ranges[i].size));
        notes->held_size += ranges[i].size;
    }
    return 0;
}

const char *note_of(const reject_notes *notes) {
    if (notes->counts->rejected > notes->at_header.rejected) return " rejected";
    if (notes->counts->already_applied > notes->at_header.already_applied) {
        return " already applied";
    }
    return "";
}

int notes_write(void *context, const membuf *ranges, int32_t count) {
    auto *const notes = static_cast<reject_notes *>(context);
    if (is_header(ranges, count)) {
        if (reject_notes_flush(notes) < 0) return -1;
        notes->at_header = *notes->counts;
        if (hold(notes, ranges, count) < 0) return -1;
        notes->header_size = notes->held_size;
        notes->holding = true;
        return 0;
    }
    if (!notes->holding) return notes->inner->write(notes->inner->context, ranges, count);
    return hold(notes, ranges, count);
}

}  // namespace

void reject_notes_init(reject_notes *notes, const output_sink *inner, const patch_counts *counts) {
    notes->sink = output_sink{notes, notes_write};
    notes->inner = inner;
    notes->counts = counts;
    notes->at_header = patch_counts{0, 0, 0, 0};
    notes->held = nullptr;
    notes->held_size = 0;
    notes->held_capacity = 0;
    notes->header_size = 0;
    notes->holding = false;
    notes->out_of_memory = false;
}

int reject_notes_flush(reject_notes *notes) {
    if (!notes->holding) return 0;
    notes->holding = false;
    // The note goes before the header's line end.
    int32_t line = notes->header_size;
    if (line > 0 && notes->held[line - 1] == '\n') line--;
    if (line > 0 && notes->held[line - 1] == '\r') line--;
    const char *const note = note_of(notes);
    membuf const ranges[4] = {
        {notes->held, line},
        {note, int32_t(strlen(note))},
        {notes->held + line, notes->header_size - line},
        {notes->held + notes->header_size, notes->held_size - notes->header_size}};
    notes->held_size = 0;
    notes->header_size = 0;
    return notes->inner->write(notes->inner->context, ranges, 4);
}

void reject_notes_release(reject_notes *notes) {
    if (notes->held != nullptr) engine_release(notes->held);
}
