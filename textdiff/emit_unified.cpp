// emit_unified.cpp - hunk assembly: each hunk is a header, leading context, the removed and added
// lines of its changes with the unchanged lines between them, and trailing context. Context is
// always taken from the old file. Lines leave as they are walked; nothing is assembled in memory.
#include "textdiff/emit_unified.h"

#include "unified/unified_format.h"

namespace {

// Writes the half-open range from..to, counted from 0, with prefix before each line. An empty
// range writes nothing and succeeds, so callers need no test for missing context or for a pure
// insertion or deletion.
int emit_lines(const diff_side *side, int64_t from, int64_t to, const char *prefix,
               const output_sink *sink) {
    for (int64_t i = from; i < to; i++) {
        const line_record *const record = &side->records[i];
        if (emit_line(record->data, record->size, prefix, 1, sink) < 0) return -1;
    }
    return 0;
}

int64_t min3(int64_t x, int64_t y, int64_t z) {
    int64_t const m = x < y ? x : y;
    return m < z ? m : z;
}

// The size test must come first, since an empty record has no first byte to read.
bool starts_function(const line_record *record) {
    if (record->size == 0) return false;
    unsigned char const c = static_cast<unsigned char>(record->data[0]);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Writes the hunk of the changes first .. last; search is null without function lines.
int emit_hunk(const diff_env *env, const diff_change *first, const diff_change *last, int64_t k,
              function_search *search, const output_sink *sink) {
    const diff_side *const a = &env->old_side;
    const diff_side *const b = &env->new_side;
    // Both starts are cut back equally: before the script's first change the two sides have
    // equally many lines, and before a later hunk's first change more than 2 * k unchanged lines
    // lie on each side.
    int64_t const s1 = first->start1 - k > 0 ? first->start1 - k : 0;
    int64_t const s2 = first->start2 - k > 0 ? first->start2 - k : 0;
    int64_t const last_end1 = int64_t(last->start1) + last->count1;
    int64_t const last_end2 = int64_t(last->start2) + last->count2;
    // Trailing context stops at the end of the files: with k = 3, 10 old lines and a last change
    // ending at 8, at most 2 lines follow.
    int64_t const t = min3(k, a->line_count - last_end1, b->line_count - last_end2);
    int64_t const e1 = last_end1 + t;
    int64_t const e2 = last_end2 + t;
    const char *text = nullptr;
    int32_t const text_size = search == nullptr ? 0 : function_line(a, int32_t(s1), search, &text);
    if (emit_hunk_header_text(s1 + 1, int32_t(e1 - s1), s2 + 1, int32_t(e2 - s2), text, text_size,
                              sink) < 0) {
        return -1;
    }
    if (emit_lines(a, s1, first->start1, " ", sink) < 0) return -1;
    for (const diff_change *x = first;; x = x->next) {
        if (emit_lines(a, x->start1, int64_t(x->start1) + x->count1, "-", sink) < 0) return -1;
        if (emit_lines(b, x->start2, int64_t(x->start2) + x->count2, "+", sink) < 0) return -1;
        // The list may go on into the next hunk, so the walk ends at last rather than at null, and
        // before x->next is read.
        if (x == last) break;
        // The unchanged lines up to the next change of the hunk, as context.
        if (emit_lines(a, int64_t(x->start1) + x->count1, x->next->start1, " ", sink) < 0) {
            return -1;
        }
    }
    return emit_lines(a, last_end1, e1, " ", sink);
}

}  // namespace

int32_t function_line(const diff_side *old_side, int32_t first, function_search *search,
                      const char **text) {
    for (int32_t i = first - 1; i >= search->searched; i--) {
        if (starts_function(&old_side->records[i])) {
            search->found = i;
            break;
        }
    }
    // Lines skipped by an early break count as searched too, because found lies nearer to every
    // later hunk than they do.
    if (first > search->searched) search->searched = first;
    if (search->found < 0) return 0;
    const line_record *const record = &old_side->records[search->found];
    int32_t size = record->size < FUNCTION_LINE_MAX ? record->size : FUNCTION_LINE_MAX;
    while (size > 0 && is_blank(record->data[size - 1])) size--;
    *text = record->data;
    return size;
}

int emit_unified(const diff_env *env, const diff_change *script, const output_sink *sink,
                 const emit_options *options, bool show_function) {
    int64_t const k = options->context_lines > 0 ? options->context_lines : 0;
    function_search search = {0, -1};
    const diff_change *first = script;
    while (first != nullptr) {
        const diff_change *last = first;
        // With k = 3, a change ending at 10 joins one starting at 16, as their contexts would
        // touch; one starting at 17 opens a new hunk.
        while (last->next != nullptr &&
               int64_t(last->next->start1) - (int64_t(last->start1) + last->count1) <= 2 * k) {
            last = last->next;
        }
        if (emit_hunk(env, first, last, k, show_function ? &search : nullptr, sink) < 0) return -1;
        first = last->next;
    }
    return 0;
}
