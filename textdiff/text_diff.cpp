// text_diff.cpp - the text diff from start to end: search, compaction of both sides, edit script,
// unified output, and the release of all it made on the way.
#include <string.h>

#include "memory/call_error.h"
#include "memory/call_settings.h"
#include "memory/parallel.h"
#include "seam.h"
#include "textdiff/compact_changes.h"
#include "textdiff/diff_search.h"
#include "textdiff/edit_script.h"
#include "textdiff/emit_unified.h"
#include "textdiff/readable_search.h"
#include "textdiff/slide_changes.h"

namespace {

// Whether the two files hold the same bytes in blocks of the same sizes. Lines end at block ends,
// so only then are their lines the same, and their diff is empty.
bool same_blocks(memfile *old_file, memfile *new_file) {
    if (old_file == new_file) return true;  // one read cursor could not walk both
    int32_t old_size = 0;
    int32_t new_size = 0;
    const char *a = memfile_first_block(old_file, &old_size);
    const char *b = memfile_first_block(new_file, &new_size);
    while (a != nullptr && b != nullptr) {
        if (old_size != new_size || (a != b && memcmp(a, b, size_t(old_size)) != 0)) return false;
        a = memfile_next_block(old_file, &old_size);
        b = memfile_next_block(new_file, &new_size);
    }
    return a == nullptr && b == nullptr;
}

// The diff itself; every failure is memory running out or the sink failing.
int run_diff(memfile *old_file, memfile *new_file, diff_options options, const emit_options *emit,
             const output_sink *sink, int32_t threads, uint32_t flags) {
    // Byte-identical files have no differences: nothing is written, nothing needs preparing.
    if (same_blocks(old_file, new_file)) return 0;
    if ((flags & SEAM_DIFF_MINIMAL) != 0) options |= DIFF_MINIMAL;
    bool const readable = (flags & SEAM_DIFF_READABLE) != 0;
    diff_env env;
    if ((readable ? readable_search_threads(old_file, new_file, &env, threads)
                  : diff_search_threads(old_file, new_file, options, &env, threads)) < 0) {
        return -1;
    }
    // The new side is compacted against the marks the old side was left with.
    compact_changes(&env.old_side, &env.new_side);
    compact_changes(&env.new_side, &env.old_side);
    if (readable) {
        slide_changes(&env.old_side, &env.new_side);
        slide_changes(&env.new_side, &env.old_side);
    }
    diff_change *script;
    if (build_edit_script(&env, &script) < 0) {
        release_env(&env);
        return -1;
    }
    int rc = 0;
    if (script != nullptr) {
        rc = emit_unified(&env, script, sink, emit, (flags & SEAM_DIFF_SHOW_FUNCTION) != 0);
        free_edit_script(script);
    }
    release_env(&env);
    return rc < 0 ? -1 : 0;
}

}  // namespace

extern "C" int text_diff_call(memfile *old_file, memfile *new_file, diff_options options,
                              const emit_options *emit, const output_sink *sink, seam_call *call) {
    if (call == nullptr) return run_diff(old_file, new_file, options, emit, sink, 1, 0);
    call_begin(call);
    uint32_t const flags = call_settings_of(call).diff_flags;
    if ((flags & SEAM_DIFF_MINIMAL) != 0 && (flags & SEAM_DIFF_READABLE) != 0) {
        call_fail(call, SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_DIFF_MODES);
        return -1;
    }
    // The sink is watched to tell its failure from memory running out.
    watched_sink watched;
    watched_sink_init(&watched, sink);
    int const rc =
        run_diff(old_file, new_file, options, emit, &watched.sink, call_thread_count(call), flags);
    if (rc < 0) call_fail(call, watched.failed ? SEAM_ERROR_SINK : SEAM_ERROR_NO_MEMORY, 0);
    return rc;
}

extern "C" int text_diff(memfile *old_file, memfile *new_file, diff_options options,
                         const emit_options *emit, const output_sink *sink) {
    return text_diff_call(old_file, new_file, options, emit, sink, nullptr);
}
