// slide_changes.cpp - readable placing. The walk keeps the two sides in step as compaction's
// does: at an unchanged line i of side, p is the unchanged line of other that pairs with it. A
// run of side at [start, end) with no change of other at its gap p slides up by one when the line
// above it equals its last line, and down by one when the line below it equals its first: the
// lines of the run stay the same lines, only which copies are marked changes. So its least
// indentation is the same at every place, and each place is scored by its edges.
#include "textdiff/slide_changes.h"

#include <string.h>

namespace {

bool same_line(const diff_side *side, int32_t x, int32_t y) {
    const line_record *const a = &side->records[x];
    const line_record *const b = &side->records[y];
    return a->class_id == b->class_id && a->size == b->size &&
           memcmp(a->data, b->data, size_t(a->size)) == 0;
}

int32_t least_indent(const diff_side *side, int32_t start, int32_t end) {
    int32_t least = -1;
    for (int32_t i = start; i < end; i++) {
        int32_t const indent = line_indent(&side->records[i]);
        if (indent >= 0 && (least < 0 || indent < least)) least = indent;
    }
    return least;
}

// Places up from the run at [start, end) whose gap in other is p: how many it can move up.
int32_t reach_up(const diff_side *side, const char *o, int32_t start, int32_t end, int32_t p) {
    const char *const r = side->changed;
    int32_t t = 0;
    while (t < SLIDE_REACH) {
        int32_t const s = start - t, e = end - t, g = p - t;
        // The line above must equal the last, and the lines above that stay unchanged on both.
        if (s == 0 || g == 0 || !same_line(side, s - 1, e - 1) || r[s - 2] || o[g - 2]) break;
        t++;
    }
    return t;
}

int32_t reach_down(const diff_side *side, const char *o, int32_t m, int32_t start, int32_t end,
                   int32_t p) {
    const char *const r = side->changed;
    int32_t const n = side->line_count;
    int32_t t = 0;
    while (t < SLIDE_REACH) {
        int32_t const s = start + t, e = end + t, g = p + t;
        if (e == n || g == m || !same_line(side, s, e) || r[e + 1] || o[g + 1]) break;
        t++;
    }
    return t;
}

}  // namespace

int32_t line_indent(const line_record *record) {
    int32_t indent = 0;
    for (int32_t i = 0; i < record->size; i++) {
        char const c = record->data[i];
        if (c == ' ') {
            indent++;
        } else if (c == '\t') {
            indent = (indent / 8 + 1) * 8;
        } else if (c != '\r' && c != '\n') {
            return indent;
        }
    }
    return -1;
}

int place_score(const diff_side *side, int32_t first, int32_t last, int32_t min_indent) {
    const line_record *const lines = side->records;
    bool const top =
        first == 0 || line_indent(&lines[first - 1]) < 0 || line_indent(&lines[first]) < 0;
    bool const bottom = last + 1 == side->line_count || line_indent(&lines[last + 1]) < 0 ||
                        line_indent(&lines[last]) < 0;
    int32_t lead = -1;
    for (int32_t i = first; i <= last && lead < 0; i++) lead = line_indent(&lines[i]);
    return (top ? 2 : 0) + (bottom ? 2 : 0) + (lead >= 0 && lead == min_indent ? 1 : 0);
}

void slide_changes(diff_side *side, const diff_side *other_side) {
    char *const r = side->changed;
    const char *const o = other_side->changed;
    int32_t const n = side->line_count;
    int32_t const m = other_side->line_count;
    int32_t i = 0;
    int32_t p = 0;
    for (;;) {
        while (i < n && !r[i]) {
            while (o[p]) p++;
            p++;
            i++;
        }
        if (i == n) return;
        int32_t const start = i;
        int32_t end = i + 1;
        while (r[end]) end++;
        i = end;
        // A run that faces a change of other is half of a replacement: it stays.
        if (o[p]) continue;
        int32_t const up = reach_up(side, o, start, end, p);
        int32_t const down = reach_down(side, o, m, start, end, p);
        if (up == 0 && down == 0) continue;
        int32_t const indent = least_indent(side, start, end);
        int32_t best = -up;
        int best_score = -1;
        for (int32_t t = -up; t <= down; t++) {
            int const score = place_score(side, start + t, end + t - 1, indent);
            if (score >= best_score) {
                best_score = score;
                best = t;
            }
        }
        if (best == 0) continue;
        memset(r + start, 0, size_t(end - start));
        memset(r + start + best, 1, size_t(end - start));
        i = end + best;
        p += best;
    }
}
