// rabdiff_encode.cpp - placeholder until the fingerprint encoder lands: the call fails.
#include "seam.h"

extern "C" int rabdiff_encode(memfile *, memfile *, const output_sink *) {
    return -1;
}
