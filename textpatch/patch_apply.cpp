// patch_apply.cpp - placeholder until the patcher lands: the call fails and writes nothing.
#include "seam.h"

extern "C" int patch_apply(memfile *, memfile *, int32_t, const output_sink *,
                           const output_sink *) {
    return -1;
}
