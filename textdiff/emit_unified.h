// emit_unified.h - the output stage of a text diff: groups the changes of an edit script into
// hunks with context lines and writes them as unified diff text.
#ifndef SEAM_TEXTDIFF_EMIT_UNIFIED_H
#define SEAM_TEXTDIFF_EMIT_UNIFIED_H

#include "seam.h"
#include "textdiff/edit_script.h"
#include "textdiff/prepare_env.h"

// Writes every hunk of script (null writes nothing) with options->context_lines lines of context
// (a negative count counts as 0). Changes whose gap on the old side is at most twice the context
// share a hunk. With show_function each header is followed by the hunk's function line (see
// function_line()). Returns 0, or -1 as soon as a sink write fails.
[[nodiscard]] int emit_unified(const diff_env *env, const diff_change *script,
                               const output_sink *sink, const emit_options *options,
                               bool show_function);

// Bytes of a function line that a hunk header shows at most.
constexpr int32_t FUNCTION_LINE_MAX = 40;

// Where function lines are looked for: old lines below searched were looked at, and found is the
// nearest of them that qualified (-1 when none did). Start at {0, -1}.
struct function_search {
    int32_t searched;
    int32_t found;
};

// The function line of a hunk whose first old line (context included) is first: the nearest old
// line before it that begins with an ASCII letter, '_' or '$', cut to FUNCTION_LINE_MAX bytes
// and stripped of its trailing blanks and line end. Returns its size (0 when there is none) with
// *text pointing at it. Hunks are asked for in order: each line is looked at once in all.
int32_t function_line(const diff_side *old_side, int32_t first, function_search *search,
                      const char **text);

#endif
