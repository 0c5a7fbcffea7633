// reject_notes.h - the reject sink of the seam program's --patch: each hunk it receives is held
// back until the engine has counted it, then written with a word after its header's closing
// "@@" that says what became of it ("@@ -8,6 +8,7 @@ rejected", "... already applied"). Patch
// readers ignore the text after a header's "@@", so the rejects stay a patch that can be
// applied again.
#ifndef SEAM_DRIVER_REJECT_NOTES_H
#define SEAM_DRIVER_REJECT_NOTES_H

#include <stdint.h>

#include "seam.h"

struct reject_notes {
    output_sink sink;            // the reject sink to hand to the engine; context: this record
    const output_sink *inner;    // where the noted hunks go
    const patch_counts *counts;  // the counts the engine updates as it deals with each hunk
    patch_counts at_header;      // the counts when the held hunk's header arrived
    char *held;                  // the held hunk: its header, then its body lines
    int32_t held_size;
    int32_t held_capacity;
    int32_t header_size;
    bool holding;
    bool out_of_memory;  // the sink failed because memory ran out, not because inner failed
};

// Starts an empty record over inner, reading counts (which the engine call fills).
void reject_notes_init(reject_notes *notes, const output_sink *inner, const patch_counts *counts);

// Writes the held hunk, if any, to inner: with its word when the counts tell what became of it,
// bare when they do not (a run that failed before counting it). 0, or -1 when inner fails.
int reject_notes_flush(reject_notes *notes);

// Gives back the memory of the held hunk; the record is initialised again before any reuse.
void reject_notes_release(reject_notes *notes);

#endif
