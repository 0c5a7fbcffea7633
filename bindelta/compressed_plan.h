// compressed_plan.h - the choices the compressed form makes over a window's operations before
// its streams are written: which of the encoder's copies are worth their commands once the
// literals are entropy-coded.
#ifndef SEAM_BINDELTA_COMPRESSED_PLAN_H
#define SEAM_BINDELTA_COMPRESSED_PLAN_H

#include <stdint.h>

#include "bindelta/compressed_write.h"

// Writes to out (room for count operations) the count operations at ops - a window's, none of
// them a copy with differences - with every copy that costs more as commands than its bytes
// would as literals turned into a literal, and runs of literals joined; returns how many it
// wrote. out may be ops: none is written before it has been read, nor one it looks ahead to.
// A short copy from far away costs two far addresses (there and back) and a command,
// where its bytes, most often common ones found in many places, compress to a few bits each.
int64_t drop_costly_copies(const window_operation *ops, int64_t count, window_operation *out);

#endif
