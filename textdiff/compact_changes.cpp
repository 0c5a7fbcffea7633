// compact_changes.cpp - change compaction. Each group of changed lines is slid up as far as equal
// lines allow, then down as far as they allow, absorbing the groups it comes to touch, until it
// stops growing; it ends at its lowest place unless its end lined up with a changed run of the
// other side on the way, and then at the lowest such place. The cursor p walks the other side's
// marks in step: it stays at the unchanged line of other that pairs with line end of side.
#include "textdiff/compact_changes.h"

#include <string.h>

#include "memory/byte_compare.h"

namespace {

bool lines_equal(const diff_side *side, int32_t x, int32_t y) {
    const line_record *const a = &side->records[x];
    const line_record *const b = &side->records[y];
    return a->class_id == b->class_id && a->size == b->size &&
           memcmp(a->data, b->data, size_t(a->size)) == 0;
}

// p moves to the previous unchanged line of other.
int32_t move_back(const char *other, int32_t p) {
    p--;
    while (other[p]) p--;
    return p;
}

}  // namespace

int compact_changes(diff_side *side, const diff_side *other_side) {
    char *const r = side->changed;
    const char *const o = other_side->changed;
    int32_t const n = side->line_count;
    int32_t const m = other_side->line_count;
    int32_t i = 0;
    int32_t p = 0;
    for (;;) {
        while (i < n && !r[i]) {
            // Eight unchanged lines on both sides at once; each passes one line of the other.
            if (n - i >= 8 && m - p >= 8 && zero_word(r + i) && zero_word(o + p)) {
                i += 8;
                p += 8;
                continue;
            }
            while (o[p++]) {
            }
            i++;
        }
        if (i == n) return 0;

        int32_t start = i;
        int32_t end = i + 1;
        while (r[end]) end++;
        while (o[p]) p++;

        int32_t aligned;
        int32_t length;
        do {
            length = end - start;
            while (start > 0 && lines_equal(side, start - 1, end - 1)) {
                r[--start] = 1;
                r[--end] = 0;
                while (r[start - 1]) start--;
                p = move_back(o, p);
            }
            aligned = o[p - 1] ? end : n;
            while (end < n && lines_equal(side, start, end)) {
                r[start++] = 0;
                r[end++] = 1;
                while (r[end]) end++;
                p++;
                if (o[p]) {
                    aligned = end;
                    while (o[p]) p++;
                }
            }
        } while (end - start != length);

        while (aligned < end) {
            r[--start] = 1;
            r[--end] = 0;
            p = move_back(o, p);
        }
        i = end;
    }
}
