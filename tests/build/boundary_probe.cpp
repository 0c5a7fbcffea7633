// boundary_probe.cpp - a throwaway program compiled with the headers one module sees and linked
// with what that module links, reaching for one thing (chosen by a PROBE_ macro). Reaching the
// wrong way must fail to compile or to link; see CMakeLists.txt for the cases.
#include <stdint.h>

#include "seam.h"

#if defined(PROBE_INCLUDE_DIFF_SEARCH)
#include "textdiff/diff_search.h"
#elif defined(PROBE_INCLUDE_EMIT_UNIFIED)
#include "textdiff/emit_unified.h"
#elif defined(PROBE_INCLUDE_PREPARE_ENV)
#include "textdiff/prepare_env.h"
#elif defined(PROBE_INCLUDE_BLOCK_STORE)
#include "memory/block_store.h"
#elif defined(PROBE_UNIFIED_WRITERS)
#include "unified/unified_format.h"
#elif defined(PROBE_ROUGH_SQRT)
int rough_sqrt(int32_t n);  // the text diff's, declared as textdiff/prepare_env.h does
#elif defined(PROBE_HASH_TABLE_BITS)
int hash_table_bits(uint32_t size);  // memory's, declared as memory/block_store.h does
#endif

namespace {

// Keeps a reference to f through a volatile store, so that the program must link it.
template <typename F>
int reference(F *f) {
    F *volatile kept = f;
    return kept == nullptr ? 1 : 0;
}

}  // namespace

int main() {
#if defined(PROBE_TEXT_DIFF)
    return reference(&text_diff);
#elif defined(PROBE_PATCH_APPLY)
    return reference(&patch_apply);
#elif defined(PROBE_UNIFIED_WRITERS)
    return reference(&format_decimal);
#elif defined(PROBE_ROUGH_SQRT)
    return reference(&rough_sqrt);
#elif defined(PROBE_HASH_TABLE_BITS)
    return reference(&hash_table_bits);
#else
    return reference(&memfile_size);
#endif
}
