// patch_apply.cpp - the text patcher. Each hunk is tried where its header puts it, then at
// growing distances after and before that line (the later of two equal-distance places first),
// at fuzz levels 0 up to the hunk's maximum; the first fit is applied, a hunk that fits nowhere
// goes to the reject sink. Every write hands the sink ranges inside the two memory files.
//
// Positions are computed in 64 bits: headers can state any 32-bit line, the search reaches
// below line 0 by the leading context, and reject starts are shifted by the net lines added.
#include "textpatch/patch_apply.h"

#include <string.h>

#include "textdiff/unified_format.h"

namespace {

int other_sign(int sign) {
    return sign == PATCH_NORMAL ? PATCH_REVERSE : PATCH_NORMAL;
}

int64_t smaller(int64_t a, int64_t b) {
    return a < b ? a : b;
}

int64_t larger(int64_t a, int64_t b) {
    return a > b ? a : b;
}

int write_ranges(const output_sink *sink, const membuf *ranges, int32_t count) {
    return sink->write(sink->context, ranges, count) < 0 ? -1 : 0;
}

// Drops line ends and, when asked, the blanks and tabs around the text.
void trim_line(const char **text, int32_t *size, bool blanks) {
    const char *start = *text;
    const char *end = start + *size;
    while (end > start && (end[-1] == '\n' || end[-1] == '\r')) end--;
    if (blanks) {
        while (start < end && (*start == ' ' || *start == '\t')) start++;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
    }
    *text = start;
    *size = int32_t(end - start);
}

// Compares original line o with a body line of the hunk (prefix byte skipped).
bool line_fits(const line_index *orig, int64_t o, const patch_reader *reader, const membuf &body) {
    membuf const &line = orig->lines[o];
    return lines_equal(reader, line.data, line.size, body.data + 1, body.size - 1) != 0;
}

enum placement { NOT_PLACED, PLACED_AS_STATED, PLACED_BY_SEARCH };

// The distances d of one search direction worth trying: first > last when there are none.
struct distance_range {
    int64_t first;
    int64_t last;
    bool holds(int64_t d) const {
        return d >= first && d <= last;
    }
    bool empty() const {
        return first > last;
    }
};

// Looks for the place of the current hunk at one fuzz level: the stated line, then outwards.
// A place is acceptable only when the hunk's first change does not lie before orig_pos, so a
// hunk never goes back over lines already written. Candidates that are invalid, unacceptable
// or cannot match are skipped without a comparison, which keeps the search bounded by the
// size of the original file whatever line the header states.
placement find_place(patch_state *state, int sign, int64_t stated, int64_t source_lines,
                     int32_t fuzz, int64_t *place) {
    line_index const *orig = &state->orig;
    patch_reader const *reader = &state->reader;
    int64_t const lowest = int64_t(state->orig_pos) - reader->leading_context;
    int64_t const line_count = orig->line_count;
    if (stated >= lowest && match_hunk(orig, stated, reader, sign, fuzz) != 0) {
        *place = stated;
        return PLACED_AS_STATED;
    }
    // Forward candidates are valid while the whole source side fits before the end; backward
    // ones down to the lowest acceptable place.
    distance_range const forward = {larger(1, lowest - stated), line_count - source_lines - stated};
    distance_range backward = {1, stated - lowest};
    // At fuzz levels up to the hunk's maximum at least one source line lies outside the fuzzed
    // edges and must be found in the file, so no place at or past its end can match.
    if (source_lines > 0) backward.first = larger(1, stated - line_count + 1);
    // Either range is empty or both start at distance 1, so no gap lies between them.
    int64_t first = forward.empty() ? backward.first : forward.first;
    int64_t last = forward.empty() ? backward.last : forward.last;
    if (!backward.empty()) {
        first = smaller(first, backward.first);
        last = larger(last, backward.last);
    }
    for (int64_t d = first; d <= last; d++) {
        state->candidates[0] = stated + d;
        state->candidates[1] = stated - d;
        for (int i = 0; i < 2; i++) {
            if (!(i == 0 ? forward : backward).holds(d)) continue;
            if (match_hunk(orig, state->candidates[i], reader, sign, fuzz) != 0) {
                *place = state->candidates[i];
                return PLACED_BY_SEARCH;
            }
        }
    }
    return NOT_PLACED;
}

// Places and applies the current hunk, or writes it as a reject.
int patch_hunk(patch_state *state, int sign, const output_sink *result, const output_sink *reject) {
    patch_reader *reader = &state->reader;
    int64_t const source_lines =
        int64_t(reader->context_count) +
        (sign == PATCH_NORMAL ? reader->removed_count : reader->added_count);
    state->max_fuzz = int32_t(smaller(MAX_FUZZ, larger(0, source_lines - 4)));
    int64_t const stated =
        sign == PATCH_NORMAL ? reader->header.old_start : reader->header.new_start;
    for (int32_t fuzz = 0; fuzz <= state->max_fuzz; fuzz++) {
        int64_t place = 0;
        placement const found = find_place(state, sign, stated, source_lines, fuzz, &place);
        if (found == NOT_PLACED) continue;
        if (apply_hunk(&state->orig, place, reader, sign, state, result) < 0) return -1;
        if (found == PLACED_BY_SEARCH || fuzz > 0) state->inexact_hunks++;
        return 0;
    }
    return reject_hunk(reader, sign, reject);
}

int run_hunks(patch_state *state, int sign, const output_sink *result, const output_sink *reject) {
    patch_reader *reader = &state->reader;
    int found = next_hunk(reader, 0);
    while (found == 1) {
        if (patch_hunk(state, sign, result, reject) < 0) return -1;
        found = next_hunk(reader, reader->header_line + reader->body_lines + 1);
    }
    if (found < 0) return -1;
    if (copy_lines(&state->orig, state->orig_pos, int64_t(state->orig.line_count) - 1, result) < 0)
        return -1;
    return state->inexact_hunks;
}

// A reverse reject line: the text behind the swapped prefix. A line that lost its newline to the
// marker and holds nothing but its prefix still gets the marker, so that the next line does not
// run into it.
int write_swapped_line(const membuf &line, const char *prefix, const output_sink *sink) {
    if (line.size > 1) return emit_line(line.data + 1, line.size - 1, prefix, 1, sink);
    membuf const ranges[2] = {{prefix, 1}, {NO_NEWLINE_MARKER, NO_NEWLINE_MARKER_SIZE}};
    return write_ranges(sink, ranges, 2);
}

int write_reject_line(const membuf &line, int sign, const output_sink *sink) {
    if (sign == PATCH_REVERSE && line.data[0] == '+') return write_swapped_line(line, "-", sink);
    if (sign == PATCH_REVERSE && line.data[0] == '-') return write_swapped_line(line, "+", sink);
    membuf const ranges[2] = {line, {NO_NEWLINE_MARKER, NO_NEWLINE_MARKER_SIZE}};
    return write_ranges(sink, ranges, line.data[line.size - 1] == '\n' ? 1 : 2);
}

}  // namespace

int lines_equal(const patch_reader *reader, const char *orig_line, int32_t orig_size,
                const char *patch_text, int32_t patch_size) {
    bool const blanks = (reader->flags & PATCH_IGNORE_BLANKS) != 0;
    trim_line(&orig_line, &orig_size, blanks);
    trim_line(&patch_text, &patch_size, blanks);
    return orig_size == patch_size && memcmp(orig_line, patch_text, size_t(orig_size)) == 0;
}

int match_hunk(const line_index *orig, int64_t pos, const patch_reader *reader, int sign,
               int32_t fuzz) {
    membuf const *body = reader->index.lines + reader->header_line + 1;
    int32_t const head = fuzz < reader->leading_context ? fuzz : reader->leading_context;
    int32_t const tail = fuzz < reader->trailing_context ? fuzz : reader->trailing_context;
    int32_t const tail_start = reader->body_lines - tail;
    int const skipped = other_sign(sign);
    int64_t o = pos;
    int32_t mismatches = 0;
    int32_t i = 0;
    for (; i < head && i < tail_start && o < orig->line_count; i++, o++) {
        if (o < 0 || !line_fits(orig, o, reader, body[i])) mismatches++;
    }
    if (mismatches > fuzz) return 0;
    for (; i < tail_start; i++) {
        if (body[i].data[0] == skipped) continue;
        if (o < 0 || o >= orig->line_count || !line_fits(orig, o, reader, body[i])) return 0;
        o++;
    }
    for (; i < reader->body_lines && o < orig->line_count; i++, o++) {
        if (o < 0 || !line_fits(orig, o, reader, body[i])) mismatches++;
    }
    return mismatches <= fuzz ? 1 : 0;
}

int apply_hunk(const line_index *orig, int64_t pos, patch_reader *reader, int sign,
               patch_state *state, const output_sink *sink) {
    int64_t const first_change = pos + reader->leading_context;
    if (first_change < state->orig_pos) return -1;  // the lines before it are already written
    if (copy_lines(orig, state->orig_pos, first_change - 1, sink) < 0) return -1;
    // copy_lines has checked the range, so the first change lies within or just after orig.
    state->orig_pos = int32_t(first_change);
    membuf const *body = reader->index.lines + reader->header_line + 1;
    int32_t const changes_end = reader->body_lines - reader->trailing_context;
    for (int32_t i = reader->leading_context; i < changes_end; i++) {
        membuf const &line = body[i];
        if (line.data[0] == ' ' || line.data[0] == sign) {
            if (state->orig_pos >= orig->line_count) return -1;
            if (line.data[0] == ' ') {
                if (write_ranges(sink, &orig->lines[state->orig_pos], 1) < 0) return -1;
            } else {
                reader->total_removed++;
            }
            state->orig_pos++;
        } else {
            // A line that lost its newline to the marker and holds no text adds no byte.
            membuf const text = {line.data + 1, line.size - 1};
            if (text.size > 0 && write_ranges(sink, &text, 1) < 0) return -1;
            reader->total_added++;
        }
    }
    return 0;
}

int copy_lines(const line_index *orig, int64_t first, int64_t last, const output_sink *sink) {
    if (first > last) return 0;
    if (first < 0 || last >= orig->line_count) return -1;
    // The index already is an array of one range per line.
    return write_ranges(sink, orig->lines + first, int32_t(last - first + 1));
}

int reject_hunk(const patch_reader *reader, int sign, const output_sink *sink) {
    hunk_header const &h = reader->header;
    int64_t const shift = int64_t(reader->total_added) - reader->total_removed;
    int const written = sign == PATCH_NORMAL
                            ? emit_hunk_header(h.old_start + shift + 1, h.old_count,
                                               int64_t(h.new_start) + 1, h.new_count, sink)
                            : emit_hunk_header(h.new_start + shift + 1, h.new_count,
                                               int64_t(h.old_start) + 1, h.old_count, sink);
    if (written < 0) return -1;
    membuf const *body = reader->index.lines + reader->header_line + 1;
    for (int32_t i = 0; i < reader->body_lines; i++) {
        if (write_reject_line(body[i], sign, sink) < 0) return -1;
    }
    return 0;
}

extern "C" int patch_apply(memfile *original, memfile *patch, int32_t mode,
                           const output_sink *result, const output_sink *reject) {
    int const sign = int(uint32_t(mode) & 0xFF);
    if (sign != PATCH_NORMAL && sign != PATCH_REVERSE) return -1;  // no other direction exists
    patch_state state;
    if (split_lines(original, 0, &state.orig) < 0) return -1;
    if (split_lines(patch, 1, &state.reader.index) < 0) {
        line_index_release(&state.orig);
        return -1;
    }
    state.reader.flags = uint32_t(mode) & ~uint32_t(0xFF);
    state.reader.total_added = 0;
    state.reader.total_removed = 0;
    state.reader.header_line = 0;
    state.reader.body_lines = 0;
    state.inexact_hunks = 0;
    state.orig_pos = 0;
    state.max_fuzz = 0;
    state.candidates[0] = state.candidates[1] = 0;
    int const rc = run_hunks(&state, sign, result, reject);
    line_index_release(&state.reader.index);
    line_index_release(&state.orig);
    return rc;
}
