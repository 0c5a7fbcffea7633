// call_settings.cpp - reading a seam_call_ext, and filling one.
#include "memory/call_settings.h"

#include <stddef.h>
#include <string.h>

namespace {

// Whether a record of size bytes holds the field of field_size bytes at field_offset.
bool holds(uint32_t size, size_t field_offset, size_t field_size) {
    return size >= field_offset + field_size;
}

}  // namespace

call_settings call_settings_of(const seam_call *call) {
    call_settings settings{0, 0, 0};
    if (call == nullptr || (call->flags & SEAM_CALL_EXTENDED) == 0) return settings;
    // call is the first field of a seam_call_ext (offset 0), as SEAM_CALL_EXTENDED promises.
    auto const *ext = reinterpret_cast<const seam_call_ext *>(call);
    uint32_t const size = ext->size;
    if (holds(size, offsetof(seam_call_ext, level), sizeof ext->level)) settings.level = ext->level;
    if (holds(size, offsetof(seam_call_ext, diff_flags), sizeof ext->diff_flags))
        settings.diff_flags = ext->diff_flags;
    if (holds(size, offsetof(seam_call_ext, max_target_size), sizeof ext->max_target_size))
        settings.max_target_size = ext->max_target_size;
    return settings;
}

extern "C" void seam_call_ext_init(seam_call_ext *ext) {
    memset(ext, 0, sizeof *ext);
    seam_call_init(&ext->call);
    ext->call.flags = SEAM_CALL_EXTENDED;
    ext->size = uint32_t(sizeof *ext);
}
