// text_diff.cpp - placeholder until the diff pipeline lands: the call fails and writes nothing.
#include "seam.h"

extern "C" int text_diff(memfile *, memfile *, diff_options, const emit_options *,
                         const output_sink *) {
    return -1;
}
