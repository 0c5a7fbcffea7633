// call_settings.h - the settings of one call beyond seam_call's own fields. A caller passes them
// in a seam_call_ext whose first field is the seam_call handed to the entry point; the engine
// reads them here, once, and nowhere else, so that a record from an older (smaller) seam.h gives
// the defaults for the fields it does not hold.
#ifndef SEAM_MEMORY_CALL_SETTINGS_H
#define SEAM_MEMORY_CALL_SETTINGS_H

#include <stdint.h>

#include "seam.h"

struct call_settings {
    int32_t level;            // compressed deltas: 0 for the default
    uint32_t diff_flags;      // SEAM_DIFF_ flags
    int64_t max_target_size;  // 0: no limit
};

// The settings of call: the defaults (every field 0) for a null call, a call without
// SEAM_CALL_EXTENDED, or the fields that its record's size does not reach.
call_settings call_settings_of(const seam_call *call);

#endif
