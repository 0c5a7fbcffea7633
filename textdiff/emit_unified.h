// emit_unified.h - the output stage of a text diff: groups the changes of an edit script into
// hunks with context lines and writes them as unified diff text.
#ifndef SEAM_TEXTDIFF_EMIT_UNIFIED_H
#define SEAM_TEXTDIFF_EMIT_UNIFIED_H

#include "seam.h"
#include "textdiff/edit_script.h"
#include "textdiff/prepare_env.h"

// Writes every hunk of script (null writes nothing) with options->context_lines lines of context
// (a negative count counts as 0). Changes whose gap on the old side is at most twice the context
// share a hunk. Returns 0, or -1 as soon as a sink write fails.
[[nodiscard]] int emit_unified(const diff_env *env, const diff_change *script,
                               const output_sink *sink, const emit_options *options);

#endif
