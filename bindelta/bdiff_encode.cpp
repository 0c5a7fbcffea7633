// bdiff_encode.cpp - placeholder until the block-hash encoder lands: the call fails.
#include "seam.h"

extern "C" int bdiff_encode(memfile *, memfile *, const bdiff_options *, const output_sink *) {
    return -1;
}
