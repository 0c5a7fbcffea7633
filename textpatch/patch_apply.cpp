// patch_apply.cpp - the text patcher. Each hunk is tried where its header puts it, moved by
// the distance at which the hunks before it were found (the drift), then at growing distances
// after and before that line (the later of two equal-distance places first), at fuzz levels 0
// up to the hunk's maximum; the first fit is applied, a hunk that fits nowhere goes to the
// reject sink. Without fuzz each place is also compared with the text the hunk leaves behind,
// its target side: a hunk found that way is already applied and goes to the reject sink too.
// Every write hands the sink ranges inside the two memory files.
//
// The search compares every place only near the stated line. Further out it visits only the
// places where the hunk's rarest must-match line stands (and, without fuzz, those where the
// rarest line of its target side stands), found through an index of the original's lines by
// hash, built once per run when first needed; it visits them in the same order, so it finds
// the same place, but a hunk that fits nowhere no longer costs a comparison at every line of
// the file at every fuzz level. A long hunk (a side of HASHED_SIDE_LINES or more) is compared
// at each place through the hash of the run of file lines it must match there, made from the
// prefix hashes of the lines near its start or, once the search goes further, of the whole
// file: a place is compared line by line only where the hashes agree, so that a long hunk that
// fits nowhere costs a few steps a place, not its length (bench/pathological/run, the
// patch-long-misfit cases).
//
// Positions are computed in 64 bits: headers can state any 32-bit line, the search reaches
// below line 0 by the leading context, and reject starts are shifted by the net lines added.
#include "textpatch/patch_apply.h"

#include <string.h>

#include "memory/block_store.h"
#include "memory/call_error.h"
#include "memory/min_max.h"
#include "memory/wide_size.h"
#include "unified/unified_format.h"

namespace {

int other_sign(int sign) {
    return sign == PATCH_NORMAL ? PATCH_REVERSE : PATCH_NORMAL;
}

// n: the context and sign lines of the current hunk.
int64_t source_line_count(const patch_reader *reader, int sign) {
    return int64_t(reader->context_count) +
           (sign == PATCH_NORMAL ? reader->removed_count : reader->added_count);
}

// Compares original line o with a body line of the hunk (prefix byte skipped), and counts the
// comparison in *compared.
bool line_fits(const orig_lines *orig, int64_t o, const patch_reader *reader, const membuf &body,
               int64_t *compared) {
    (*compared)++;
    membuf const line = orig_line(orig, o);
    return lines_equal(reader, line.data, line.size, body.data + 1, body.size - 1) != 0;
}

// Whether the run of lines original lines from at may hold the lines whose hash the aid has:
// false only when the aid's runs hold those lines and their hashes differ.
bool run_may_fit(const match_aid *aid, int64_t at, int64_t lines) {
    if (aid == nullptr || aid->runs == nullptr || !line_runs_hold(aid->runs, at, lines))
        return true;
    return line_runs_hash(aid->runs, at, lines, aid->power) == aid->hash;
}

// What a search found: nothing, a place to apply the hunk, a place where it stands applied.
enum placement { NOT_PLACED, PLACED, FOUND_APPLIED, SEARCH_FAILED };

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

// The candidates of one hunk at one fuzz level: forward ones at start + d, backward ones at
// start - d.
struct search_space {
    int64_t start;
    distance_range forward;
    distance_range backward;
};

int32_t bucket_of(uint32_t hash, int32_t bits) {
    return int32_t(hash >> (32 - bits));
}

void hash_index_release(line_hash_index *index) {
    engine_release(index->bucket_starts);
    engine_release(index->lines);
    engine_release(index->hashes);
}

// Hashes every line of orig and sorts the line numbers by bucket (a counting sort, so each
// bucket keeps file order). 0, or -1 when memory runs out (nothing stays allocated).
int hash_index_build(const orig_lines *orig, bool blanks, line_hash_index *index) {
    int64_t const count = orig->line_count;
    // A line count below 2^31 needs at most 2^31 buckets, so bits stays below 32.
    int32_t const bits = hash_table_bits(uint32_t(count));
    int64_t const buckets = int64_t(1) << bits;
    index->bucket_starts =
        static_cast<int32_t *>(engine_allocate_array(buckets + 1, sizeof(int32_t)));
    index->lines = static_cast<int32_t *>(engine_allocate_array(larger(count, 1), sizeof(int32_t)));
    index->hashes =
        static_cast<uint32_t *>(engine_allocate_array(larger(count, 1), sizeof(uint32_t)));
    if (index->bucket_starts == nullptr || index->lines == nullptr || index->hashes == nullptr) {
        hash_index_release(index);
        return -1;
    }
    int32_t *const starts = index->bucket_starts;
    memset(starts, 0, size_t(buckets + 1) * sizeof(int32_t));
    for (int64_t i = 0; i < count; i++) {
        membuf const line = orig_line(orig, i);
        uint32_t const hash = compared_hash(line.data, line.size, blanks);
        index->hashes[i] = hash;
        starts[bucket_of(hash, bits) + 1]++;
    }
    for (int64_t b = 0; b < buckets; b++) starts[b + 1] += starts[b];
    // Each bucket's start serves as its fill cursor, which leaves it at the next bucket's start.
    for (int64_t i = 0; i < count; i++)
        index->lines[starts[bucket_of(index->hashes[i], bits)]++] = int32_t(i);
    for (int64_t b = buckets; b > 0; b--) starts[b] = starts[b - 1];
    starts[0] = 0;
    index->bits = bits;
    return 0;
}

// Chooses an anchor of the current hunk, once per hunk and side. For the source side: of the
// source lines that must match exactly at every fuzz level up to max_fuzz (those between the
// head and tail that the highest level may forgive), the one whose bucket is smallest, so that
// a frequent line (a blank line, a lone brace) does not make every place a candidate. For the
// target side, which is only looked for without fuzz: the rarest of all its lines. Builds the
// hash index on first use. 0, or -1 when memory runs out.
int choose_anchor(patch_state *state, int sign, bool target) {
    patch_reader const *reader = &state->reader;
    search_anchor *anchor = target ? &state->target_anchor : &state->anchor;
    if (anchor->hunk_line == reader->header_line) return 0;
    membuf const *body = reader->index.lines + reader->header_line + 1;
    bool const blanks = (reader->flags & PATCH_IGNORE_BLANKS) != 0;
    int32_t const head = target ? 0 : int32_t(smaller(state->max_fuzz, reader->leading_context));
    int32_t const middle_end =
        target ? reader->body_lines
               : reader->body_lines - int32_t(smaller(state->max_fuzz, reader->trailing_context));
    int const skipped = target ? sign : other_sign(sign);
    anchor->found = false;
    int64_t fewest = 0;
    // The head lines are context lines, so the first middle line is source line head.
    int32_t side_index = head;
    for (int32_t i = head; i < middle_end; i++) {
        if (body[i].data[0] == skipped) continue;
        if (state->hashed.bits == 0 && hash_index_build(&state->orig, blanks, &state->hashed) < 0)
            return -1;
        uint32_t const hash = compared_hash(body[i].data + 1, body[i].size - 1, blanks);
        int32_t const bucket = bucket_of(hash, state->hashed.bits);
        int32_t const *const starts = state->hashed.bucket_starts;
        int64_t const size = int64_t(starts[bucket + 1]) - starts[bucket];
        if (!anchor->found || size < fewest) {
            *anchor = {reader->header_line, true, hash, bucket, side_index};
            fewest = size;
            if (size == 0) break;
        }
        side_index++;
    }
    anchor->hunk_line = reader->header_line;
    return 0;
}

// What stands at one place: the source side (the hunk can be applied there), the target side
// alone (the hunk is already applied there), or neither. Where both stand, a hunk that removes
// lines is applied, since its removed lines are still there; a pure insertion whose lines are
// there already (an append applied twice) is already applied. Without fuzz both sides of a hunk
// with context and changes are compared; with fuzz the source side.
placement fit_at(patch_state *state, int sign, const hunk_sides &sides, int32_t fuzz, int64_t pos) {
    bool const source =
        match_hunk(&state->orig, pos, &state->reader, sign, fuzz, &state->source_aid) != 0;
    if (fuzz > 0 || !sides.both) return source ? PLACED : NOT_PLACED;
    if (source && sides.removes) return PLACED;
    if (match_target(&state->orig, pos, &state->reader, sign, sides.target_lines,
                     &state->target_aid) != 0) {
        return FOUND_APPLIED;
    }
    return source ? PLACED : NOT_PLACED;
}

// The hash, as a run, of the current hunk's body lines from ... to - 1 that do not begin with
// skipped.
uint64_t body_run_hash(const patch_reader *reader, int32_t from, int32_t to, int skipped) {
    membuf const *body = reader->index.lines + reader->header_line + 1;
    bool const blanks = (reader->flags & PATCH_IGNORE_BLANKS) != 0;
    uint64_t hash = 0;
    for (int32_t i = from; i < to; i++) {
        if (body[i].data[0] == skipped) continue;
        hash = run_hash_append(hash, compared_hash(body[i].data + 1, body[i].size - 1, blanks));
    }
    return hash;
}

// Sets the aids of the current hunk's sides at fuzz level fuzz: with the hashes of the lines that
// each long side must match in one run, when the runs of the file at its places are kept (runs
// not null); else line by line. Either way they count the comparisons.
void set_aids(patch_state *state, int sign, const hunk_sides &sides, int32_t fuzz,
              const line_runs *runs) {
    patch_reader const *reader = &state->reader;
    state->source_aid = match_aid{nullptr, 0, 0, &state->comparisons};
    state->target_aid = state->source_aid;
    if (runs == nullptr) return;
    int32_t const head = int32_t(smaller(fuzz, reader->leading_context));
    int32_t const tail = int32_t(smaller(fuzz, reader->trailing_context));
    int64_t const middle = sides.source_lines - head - tail;  // as match_hunk() finds it
    if (middle >= HASHED_SIDE_LINES) {
        uint64_t const hash =
            body_run_hash(reader, head, reader->body_lines - tail, other_sign(sign));
        state->source_aid = match_aid{runs, hash, run_hash_power(middle), &state->comparisons};
    }
    if (fuzz == 0 && sides.both && sides.target_lines >= HASHED_SIDE_LINES) {
        uint64_t const hash = body_run_hash(reader, 0, reader->body_lines, sign);
        state->target_aid =
            match_aid{runs, hash, run_hash_power(sides.target_lines), &state->comparisons};
    }
}

bool is_long(const hunk_sides &sides) {
    return larger(sides.source_lines, sides.target_lines) >= HASHED_SIDE_LINES;
}

// The runs of the lines that the places near start hold, for the search that compares every
// place near the start: made once per hunk, at the cost of hashing those lines.
int cover_near_places(patch_state *state, const hunk_sides &sides, int64_t start) {
    if (state->near_hunk_line == state->reader.header_line) return 0;
    orig_lines const *orig = &state->orig;
    bool const blanks = (state->reader.flags & PATCH_IGNORE_BLANKS) != 0;
    int64_t const first = larger(0, start - PLAIN_SEARCH_DISTANCE);
    int64_t const end =
        smaller(orig->line_count,
                start + PLAIN_SEARCH_DISTANCE + larger(sides.source_lines, sides.target_lines));
    auto hash_of = [orig, blanks](int64_t line) {
        membuf const text = orig_line(orig, line);
        return compared_hash(text.data, text.size, blanks);
    };
    if (line_runs_cover(&state->near_runs, first, larger(0, end - first), hash_of) < 0) return -1;
    state->near_hunk_line = state->reader.header_line;
    return 0;
}

// The runs of the whole file, from the index's line hashes, made once per run.
int cover_file(patch_state *state) {
    if (state->file_runs_built) return 0;
    uint32_t const *hashes = state->hashed.hashes;
    auto hash_of = [hashes](int64_t line) { return hashes[line]; };
    if (line_runs_cover(&state->file_runs, 0, state->orig.line_count, hash_of) < 0) return -1;
    state->file_runs_built = true;
    return 0;
}

// Tries every valid candidate at distances from ... to, in the order of the outward search.
placement search_every_place(patch_state *state, int sign, const hunk_sides &sides,
                             const search_space &space, int32_t fuzz, int64_t from, int64_t to,
                             int64_t *place) {
    for (int64_t d = from; d <= to; d++) {
        state->candidates[0] = space.start + d;
        state->candidates[1] = space.start - d;
        for (int i = 0; i < 2; i++) {
            if (!(i == 0 ? space.forward : space.backward).holds(d)) continue;
            placement const fit = fit_at(state, sign, sides, fuzz, state->candidates[i]);
            if (fit != NOT_PLACED) {
                *place = state->candidates[i];
                return fit;
            }
        }
    }
    return NOT_PLACED;
}

// The first of the sorted lines [first, end) that is at least value.
const int32_t *first_at_least(const int32_t *first, const int32_t *end, int64_t value) {
    while (first < end) {
        const int32_t *const middle = first + (end - first) / 2;
        if (*middle < value) {
            first = middle + 1;
        } else {
            end = middle;
        }
    }
    return first;
}

// The places of one anchor line, walked outwards from the search's start in both directions.
struct anchor_walk {
    const search_anchor *anchor;
    const int32_t *bucket;
    const int32_t *bucket_end;
    const int32_t *ahead;   // next line to look at forwards
    const int32_t *behind;  // one past the next line to look at backwards
    int64_t ahead_d;        // distance of the next forward candidate, -1 when none is left
    int64_t behind_d;       // the same backwards
};

// Moves ahead to the next forward candidate whose anchor line holds the anchor's hash.
void walk_forward(const line_hash_index &index, const search_space &space, anchor_walk *walk) {
    int64_t const offset = walk->anchor->source_index;
    for (; walk->ahead_d >= 0 && walk->ahead < walk->bucket_end; walk->ahead++) {
        int64_t const d = *walk->ahead - offset - space.start;
        if (d > space.forward.last) break;
        if (index.hashes[*walk->ahead] == walk->anchor->hash) {
            walk->ahead_d = d;
            return;
        }
    }
    walk->ahead_d = -1;
}

void walk_backward(const line_hash_index &index, const search_space &space, anchor_walk *walk) {
    int64_t const offset = walk->anchor->source_index;
    for (; walk->behind_d >= 0 && walk->behind > walk->bucket; walk->behind--) {
        int64_t const d = space.start + offset - walk->behind[-1];
        if (d > space.backward.last) break;
        if (index.hashes[walk->behind[-1]] == walk->anchor->hash) {
            walk->behind_d = d;
            return;
        }
    }
    walk->behind_d = -1;
}

// Tries, from distance `from` on, only the candidates where one of the anchors' lines holds its
// hash, in the order of the outward search: by distance, the forward one first at a tie. Any
// other candidate has a line that differs where it must match on each side looked for, so
// neither side could stand there. A candidate that two anchors name is compared once.
placement search_anchor_places(patch_state *state, int sign, const hunk_sides &sides,
                               const search_space &space, int32_t fuzz, int64_t from,
                               const search_anchor *const *anchors, int anchor_count,
                               int64_t *place) {
    line_hash_index const &index = state->hashed;
    int64_t const forward_first = larger(space.forward.first, from);
    int64_t const backward_first = larger(space.backward.first, from);
    anchor_walk walks[2];
    for (int a = 0; a < anchor_count; a++) {
        anchor_walk &walk = walks[a];
        walk.anchor = anchors[a];
        walk.bucket = index.lines + index.bucket_starts[walk.anchor->bucket];
        walk.bucket_end = index.lines + index.bucket_starts[walk.anchor->bucket + 1];
        // A candidate at place p holds its anchor at line p + offset.
        int64_t const offset = walk.anchor->source_index;
        walk.ahead =
            first_at_least(walk.bucket, walk.bucket_end, space.start + offset + forward_first);
        walk.behind =
            first_at_least(walk.bucket, walk.bucket_end, space.start + offset - backward_first + 1);
        walk.ahead_d = forward_first <= space.forward.last ? 0 : -1;
        walk.behind_d = backward_first <= space.backward.last ? 0 : -1;
        walk_forward(index, space, &walk);
        walk_backward(index, space, &walk);
    }
    for (;;) {
        // The nearest remaining candidate of all walks, forwards first at equal distance.
        int64_t best_d = -1;
        bool best_forward = false;
        for (int a = 0; a < anchor_count; a++) {
            int64_t const ahead_d = walks[a].ahead_d, behind_d = walks[a].behind_d;
            if (ahead_d >= 0 &&
                (best_d < 0 || ahead_d < best_d || (ahead_d == best_d && !best_forward))) {
                best_d = ahead_d;
                best_forward = true;
            }
            if (behind_d >= 0 && (best_d < 0 || behind_d < best_d)) {
                best_d = behind_d;
                best_forward = false;
            }
        }
        if (best_d < 0) return NOT_PLACED;
        int64_t const candidate = best_forward ? space.start + best_d : space.start - best_d;
        state->candidates[best_forward ? 0 : 1] = candidate;
        for (int a = 0; a < anchor_count; a++) {
            anchor_walk &walk = walks[a];
            if (best_forward && walk.ahead_d == best_d) {
                walk.ahead++;
                walk_forward(index, space, &walk);
            } else if (!best_forward && walk.behind_d == best_d) {
                walk.behind--;
                walk_backward(index, space, &walk);
            }
        }
        placement const fit = fit_at(state, sign, sides, fuzz, candidate);
        if (fit != NOT_PLACED) {
            *place = candidate;
            return fit;
        }
    }
}

// Looks for the place of the current hunk at one fuzz level: the search's start (the stated
// line moved by the drift), then outwards. A place is acceptable only when the hunk's first
// change does not lie before orig_pos, so a hunk never goes back over lines already written,
// and never beyond the end of the file. Candidates that are invalid, unacceptable or cannot
// match are skipped without a comparison, which keeps the search bounded by the size of the
// original file whatever line the header states. Near the start every place is compared;
// further out (and for every later hunk once the hash index exists) only the places where an
// anchor line of a side looked for stands, in the same order, so the same place is found.
placement find_place(patch_state *state, int sign, const hunk_sides &sides, int64_t start,
                     int32_t fuzz, int64_t *place) {
    orig_lines *orig = &state->orig;
    patch_reader const *reader = &state->reader;
    bool const both = fuzz == 0 && sides.both;
    int64_t const lowest = int64_t(state->orig_pos) - reader->leading_context;
    set_aids(state, sign, sides, fuzz, nullptr);
    if (orig_lines_find(orig, start + larger(sides.source_lines, sides.target_lines)) < 0)
        return SEARCH_FAILED;
    // Either the lines were found up to the start or the whole file was, so a start beyond the
    // end is known as such.
    if (start >= lowest && start <= orig->line_count) {
        placement const fit = fit_at(state, sign, sides, fuzz, start);
        if (fit != NOT_PLACED) {
            *place = start;
            return fit;
        }
    }
    // The bounds of the search need the whole file.
    if (orig_lines_find_all(orig) < 0) return SEARCH_FAILED;
    int64_t const line_count = orig->line_count;
    // Forward candidates are valid while a whole side looked for fits before the end; backward
    // ones down to the lowest acceptable place.
    int64_t const fitting =
        both ? smaller(sides.source_lines, sides.target_lines) : sides.source_lines;
    search_space space = {
        start, {larger(1, lowest - start), line_count - fitting - start}, {1, start - lowest}};
    // No place lies beyond the end. At fuzz levels up to the hunk's maximum at least one source
    // line lies outside the fuzzed edges and must be found in the file, and a target side looked
    // for holds a context line, so with such lines no place at the end can match either.
    space.backward.first =
        larger(1, sides.source_lines > 0 ? start - line_count + 1 : start - line_count);
    // Either range is empty or both start at distance 1, so no gap lies between them.
    int64_t first = space.forward.empty() ? space.backward.first : space.forward.first;
    int64_t last = space.forward.empty() ? space.backward.last : space.forward.last;
    if (!space.backward.empty()) {
        first = smaller(first, space.backward.first);
        last = larger(last, space.backward.last);
    }
    if (first > last) return NOT_PLACED;
    if (state->hashed.bits == 0) {
        if (is_long(sides)) {
            if (cover_near_places(state, sides, start) < 0) return SEARCH_FAILED;
            set_aids(state, sign, sides, fuzz, &state->near_runs);
        }
        int64_t const near_last = smaller(last, PLAIN_SEARCH_DISTANCE);
        placement const found =
            search_every_place(state, sign, sides, space, fuzz, first, near_last, place);
        if (found != NOT_PLACED || near_last >= last) return found;
        first = larger(first, near_last + 1);
    }
    if (choose_anchor(state, sign, false) < 0) return SEARCH_FAILED;
    if (is_long(sides) && state->hashed.bits != 0) {
        if (cover_file(state) < 0) return SEARCH_FAILED;
        set_aids(state, sign, sides, fuzz, &state->file_runs);
    }
    if (!state->anchor.found)
        return search_every_place(state, sign, sides, space, fuzz, first, last, place);
    search_anchor const *anchors[2] = {&state->anchor, &state->target_anchor};
    int anchor_count = 1;
    if (both) {
        if (choose_anchor(state, sign, true) < 0) return SEARCH_FAILED;
        anchor_count = 2;  // a hunk with context has a target line
    }
    return search_anchor_places(state, sign, sides, space, fuzz, first, anchors, anchor_count,
                                place);
}

// Places and applies the current hunk, or writes it as a reject when it fits nowhere or stands
// applied already, and counts what became of it.
int patch_hunk(patch_state *state, int sign, const output_sink *result, const output_sink *reject) {
    patch_reader *reader = &state->reader;
    int64_t const changes = int64_t(reader->added_count) + reader->removed_count;
    hunk_sides sides;
    sides.stated = sign == PATCH_NORMAL ? reader->header.old_start : reader->header.new_start;
    sides.source_lines =
        reader->context_count +
        int64_t(sign == PATCH_NORMAL ? reader->removed_count : reader->added_count);
    sides.target_lines =
        reader->context_count +
        int64_t(sign == PATCH_NORMAL ? reader->added_count : reader->removed_count);
    sides.both = reader->context_count > 0 && changes > 0;
    sides.removes = (sign == PATCH_NORMAL ? reader->removed_count : reader->added_count) > 0;
    state->max_fuzz = int32_t(smaller(MAX_FUZZ, larger(0, sides.source_lines - 4)));
    int64_t const start = sides.stated + state->drift;
    patch_counts *counts = state->counts;
    for (int32_t fuzz = 0; fuzz <= state->max_fuzz; fuzz++) {
        int64_t place = 0;
        placement const found = find_place(state, sign, sides, start, fuzz, &place);
        if (found == SEARCH_FAILED) return -1;
        if (found == NOT_PLACED) continue;
        if (found == FOUND_APPLIED) {
            if (reject_hunk(reader, sign, reject) < 0) return -1;
            // The text after it is where the hunk's result leaves it.
            state->drift = place - sides.stated + sides.target_lines - sides.source_lines;
            counts->already_applied++;
            return 0;
        }
        if (apply_hunk(&state->orig, place, reader, sign, state, result) < 0) return -1;
        state->drift = place - sides.stated;
        if (place != sides.stated || fuzz > 0) {
            counts->inexact++;
        } else {
            counts->applied++;
        }
        return 0;
    }
    if (reject_hunk(reader, sign, reject) < 0) return -1;
    counts->rejected++;
    return 0;
}

int run_hunks(patch_state *state, int sign, const output_sink *result, const output_sink *reject) {
    patch_reader *reader = &state->reader;
    int found = next_hunk(reader, 0);
    while (found == 1) {
        if (patch_hunk(state, sign, result, reject) < 0) return -1;
        found = next_hunk(reader, reader->header_line + reader->body_lines + 1);
    }
    if (found < 0) return -1;
    if (orig_lines_write_rest(&state->orig, state->orig_pos, result) < 0) return -1;
    return state->counts->inexact;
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
    if (line.data[0] == '\n') {
        // An empty context line goes out with its blank, as a unified hunk has it.
        membuf const ranges[2] = {{" ", 1}, line};
        return write_ranges(sink, ranges, 2);
    }
    membuf const ranges[2] = {line, {NO_NEWLINE_MARKER, NO_NEWLINE_MARKER_SIZE}};
    return write_ranges(sink, ranges, line.data[line.size - 1] == '\n' ? 1 : 2);
}

// The rule for added lines' line ends, chosen at the first added line: only a patch of one kind
// of line end makes the original's kind worth looking for, and the look at the original stops
// at its first line end of the patch's kind.
added_line_end added_rule_of(patch_state *state) {
    if (state->added_rule_known) return state->added_rule;
    uint32_t const patch_seen = state->patch_line_ends;
    uint32_t file_seen = 0;
    if (patch_seen == LINE_END_LF || patch_seen == LINE_END_CRLF) {
        orig_lines const &orig = state->orig;
        for (int32_t b = 0; b < orig.block_count && (file_seen & patch_seen) == 0; b++)
            line_ends_seen(orig.blocks[b].data, orig.blocks[b].size, patch_seen, &file_seen);
    }
    state->added_rule = added_line_end_rule(patch_seen, file_seen);
    state->added_rule_known = true;
    return state->added_rule;
}

// Writes an added line without its prefix, in one sink call. A line that lost its newline to
// the marker and holds no text adds no byte. Where the original's line end is wanted, the
// patch's is replaced; in a CRLF patch, the carriage return that the marker leaves behind was
// the line's end too.
int write_added_line(patch_state *state, const membuf &line, const output_sink *sink) {
    const char *const text = line.data + 1;
    int32_t size = line.size - 1;
    if (size <= 0) return 0;
    bool const newline = text[size - 1] == '\n';
    const char *line_end = nullptr;
    int32_t line_end_size = 0;
    switch (added_rule_of(state)) {
        case ADDED_LF: {
            int32_t const carriage_return = size - (newline ? 2 : 1);
            if (carriage_return >= 0 && text[carriage_return] == '\r') {
                size = carriage_return;
                if (newline) {
                    line_end = "\n";
                    line_end_size = 1;
                }
            }
            break;
        }
        case ADDED_CRLF:
            if (newline) {
                size--;
                line_end = "\r\n";
                line_end_size = 2;
            }
            break;
        case ADDED_AS_WRITTEN:
            break;
    }
    membuf ranges[2];
    int32_t count = 0;
    // The sinks take no empty range.
    if (size > 0) ranges[count++] = membuf{text, size};
    if (line_end_size > 0) ranges[count++] = membuf{line_end, line_end_size};
    return count > 0 ? write_ranges(sink, ranges, count) : 0;
}

}  // namespace

int lines_equal(const patch_reader *reader, const char *orig_line, int32_t orig_size,
                const char *patch_text, int32_t patch_size) {
    bool const blanks = (reader->flags & PATCH_IGNORE_BLANKS) != 0;
    trim_line(&orig_line, &orig_size, blanks);
    trim_line(&patch_text, &patch_size, blanks);
    return orig_size == patch_size && memcmp(orig_line, patch_text, size_t(orig_size)) == 0;
}

namespace {

// match_hunk(), with the lines compared counted in *compared (a local of the caller, so that the
// count costs no store to memory a comparison).
int source_fits(const orig_lines *orig, int64_t pos, const patch_reader *reader, int sign,
                int32_t fuzz, const match_aid *aid, int64_t *compared) {
    membuf const *body = reader->index.lines + reader->header_line + 1;
    int32_t const head = fuzz < reader->leading_context ? fuzz : reader->leading_context;
    int32_t const tail = fuzz < reader->trailing_context ? fuzz : reader->trailing_context;
    int32_t const tail_start = reader->body_lines - tail;
    int const skipped = other_sign(sign);
    // The head and the tail are context lines, so the middle holds the other source lines, in
    // one run of the file from pos + head on. Every head line, and every line of the middle,
    // must stand inside the file.
    int64_t const middle = source_line_count(reader, sign) - head - tail;
    int64_t const middle_at = pos + head;
    if (head > 0 && middle_at > orig->line_count) return 0;
    if (middle > 0 && (middle_at < 0 || middle_at + middle > orig->line_count)) return 0;
    // The middle, in one step where its hash and the runs at the place are kept: it tells most
    // places that cannot fit.
    bool const hashed = aid != nullptr && aid->runs != nullptr && middle > 0 &&
                        line_runs_hold(aid->runs, middle_at, middle);
    if (hashed && line_runs_hash(aid->runs, middle_at, middle, aid->power) != aid->hash) return 0;
    auto middle_fits = [&]() {
        int64_t o = middle_at;
        for (int32_t i = head; i < tail_start; i++) {
            if (body[i].data[0] == skipped) continue;
            if (!line_fits(orig, o, reader, body[i], compared)) return false;
            o++;
        }
        return true;
    };
    // The edges, which may differ. Lines before the file count as mismatches, tail lines beyond
    // it as nothing. Without its hash the middle goes right after the head, since it tells most
    // places apart; with it, last, since it then fits almost surely: a place that fails at the
    // edges costs at most 2 x fuzz comparisons, whatever the middle.
    int32_t mismatches = 0;
    for (int32_t i = 0; i < head; i++) {
        if (pos + i < 0 || !line_fits(orig, pos + i, reader, body[i], compared)) mismatches++;
    }
    if (mismatches > fuzz || (!hashed && !middle_fits())) return 0;
    int64_t o = middle_at + middle;
    for (int32_t i = tail_start; i < reader->body_lines && o < orig->line_count; i++, o++) {
        if (o < 0 || !line_fits(orig, o, reader, body[i], compared)) mismatches++;
    }
    if (mismatches > fuzz) return 0;
    return hashed && !middle_fits() ? 0 : 1;
}

int target_fits(const orig_lines *orig, int64_t pos, const patch_reader *reader, int sign,
                int64_t target_lines, const match_aid *aid, int64_t *compared) {
    if (pos < 0 || pos + target_lines > orig->line_count) return 0;
    if (!run_may_fit(aid, pos, target_lines)) return 0;
    membuf const *body = reader->index.lines + reader->header_line + 1;
    int64_t o = pos;
    for (int32_t i = 0; i < reader->body_lines; i++) {
        if (body[i].data[0] == sign) continue;
        if (!line_fits(orig, o, reader, body[i], compared)) return 0;
        o++;
    }
    return 1;
}

void add_comparisons(const match_aid *aid, int64_t compared) {
    if (aid != nullptr && aid->comparisons != nullptr) *aid->comparisons += compared;
}

}  // namespace

int match_hunk(const orig_lines *orig, int64_t pos, const patch_reader *reader, int sign,
               int32_t fuzz, const match_aid *aid) {
    int64_t compared = 0;
    int const fits = source_fits(orig, pos, reader, sign, fuzz, aid, &compared);
    add_comparisons(aid, compared);
    return fits;
}

int match_target(const orig_lines *orig, int64_t pos, const patch_reader *reader, int sign,
                 int64_t target_lines, const match_aid *aid) {
    int64_t compared = 0;
    int const fits = target_fits(orig, pos, reader, sign, target_lines, aid, &compared);
    add_comparisons(aid, compared);
    return fits;
}

int apply_hunk(orig_lines *orig, int64_t pos, patch_reader *reader, int sign, patch_state *state,
               const output_sink *sink) {
    int64_t const first_change = pos + reader->leading_context;
    if (first_change < state->orig_pos) return -1;  // the lines before it are already written
    if (copy_lines(orig, state->orig_pos, first_change - 1, sink) < 0) return -1;
    // copy_lines has checked the range, so the first change lies within or just after orig.
    state->orig_pos = int32_t(first_change);
    membuf const *body = reader->index.lines + reader->header_line + 1;
    int32_t const changes_end = reader->body_lines - reader->trailing_context;
    for (int32_t i = reader->leading_context; i < changes_end; i++) {
        membuf const &line = body[i];
        // An empty line is an empty context line.
        bool const is_context = line.data[0] == ' ' || line.data[0] == '\n';
        if (is_context || line.data[0] == sign) {
            if (state->orig_pos >= orig->line_count) return -1;
            if (is_context) {
                membuf const context = orig_line(orig, state->orig_pos);
                if (write_ranges(sink, &context, 1) < 0) return -1;
            } else {
                reader->total_removed++;
            }
            state->orig_pos++;
        } else {
            if (write_added_line(state, line, sink) < 0) return -1;
            reader->total_added++;
        }
    }
    return 0;
}

int copy_lines(orig_lines *orig, int64_t first, int64_t last, const output_sink *sink) {
    return orig_lines_write(orig, first, last, sink);
}

int reject_hunk(const patch_reader *reader, int sign, const output_sink *sink) {
    hunk_header const &h = reader->header;
    int64_t const shift = int64_t(reader->total_added) - reader->total_removed;
    // The shifted start goes below line 1 when a hunk out of order follows hunks that removed
    // more lines than stood before it, and could pass the largest line a header may state: it is
    // kept to the lines a header can name, so that the reject reads back as a patch.
    int64_t const stated = sign == PATCH_NORMAL ? h.old_start : h.new_start;
    int64_t const first = smaller(larger(stated + shift + 1, 1), INT32_MAX);
    int const written =
        sign == PATCH_NORMAL
            ? emit_hunk_header(first, h.old_count, int64_t(h.new_start) + 1, h.new_count, sink)
            : emit_hunk_header(first, h.new_count, int64_t(h.old_start) + 1, h.old_count, sink);
    if (written < 0) return -1;
    membuf const *body = reader->index.lines + reader->header_line + 1;
    for (int32_t i = 0; i < reader->body_lines; i++) {
        if (write_reject_line(body[i], sign, sink) < 0) return -1;
    }
    return 0;
}

namespace {

// Fills call's error from the problem the reader found, its line counted in the patch file.
void report_problem(seam_call *call, const patch_reader *reader, memfile *patch) {
    patch_problem const &problem = reader->problem;
    int64_t line = 0;
    if (problem.code != SEAM_ERROR_NO_HUNK)
        line = patch_line_number(patch, reader->index.lines[problem.line].data);
    call_fail_at(call, problem.code, problem.detail, line);
}

}  // namespace

int patch_apply_measured(memfile *original, memfile *patch, int32_t mode, const output_sink *result,
                         const output_sink *reject, patch_counts *counts, seam_call *call,
                         int64_t *comparisons) {
    if (comparisons != nullptr) *comparisons = 0;
    call_begin(call);
    patch_counts own;
    if (counts == nullptr) counts = &own;
    *counts = patch_counts{0, 0, 0, 0};
    int const sign = int(uint32_t(mode) & 0xFF);
    if (sign != PATCH_NORMAL && sign != PATCH_REVERSE) {  // no other direction exists
        call_fail(call, SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_PATCH_DIRECTION);
        return -1;
    }
    patch_state state;
    int32_t block_size = 0;
    if (split_lines(patch, 1, &state.reader.index) < 0) {
        call_fail(call, SEAM_ERROR_NO_MEMORY, SEAM_DETAIL_NONE);
        return -1;
    }
    // A patch for several files or without a hunk is refused before anything is written.
    if (check_patch(&state.reader) < 0) {
        if (call != nullptr) report_problem(call, &state.reader, patch);
        line_index_release(&state.reader.index);
        return -1;
    }
    if (orig_lines_init(original, &state.orig) < 0) {
        call_fail(call, SEAM_ERROR_NO_MEMORY, SEAM_DETAIL_NONE);
        line_index_release(&state.reader.index);
        return -1;
    }
    state.reader.flags = uint32_t(mode) & ~uint32_t(0xFF);
    state.reader.total_added = 0;
    state.reader.total_removed = 0;
    state.reader.header_line = 0;
    state.reader.body_lines = 0;
    state.counts = counts;
    state.drift = 0;
    state.orig_pos = 0;
    state.max_fuzz = 0;
    state.candidates[0] = state.candidates[1] = 0;
    state.hashed = {0, nullptr, nullptr, nullptr};
    state.anchor.hunk_line = -1;
    state.target_anchor.hunk_line = -1;
    state.patch_line_ends = 0;
    for (const char *data = memfile_first_block(patch, &block_size); data != nullptr;
         data = memfile_next_block(patch, &block_size)) {
        line_ends_seen(data, block_size, LINE_END_LF | LINE_END_CRLF, &state.patch_line_ends);
    }
    state.added_rule_known = false;
    state.added_rule = ADDED_AS_WRITTEN;
    state.near_runs = line_runs{0, 0, nullptr, 0};
    state.near_hunk_line = -1;
    state.file_runs = line_runs{0, 0, nullptr, 0};
    state.file_runs_built = false;
    state.source_aid = state.target_aid = match_aid{nullptr, 0, 0, nullptr};
    state.comparisons = 0;
    // Besides a malformed hunk, a run fails only when a sink does or memory runs out; the sinks
    // are watched to tell which, when the caller asks.
    watched_sink watched_result, watched_reject;
    watched_sink_init(&watched_result, result);
    watched_sink_init(&watched_reject, reject);
    bool const watch = call != nullptr;
    int const rc = run_hunks(&state, sign, watch ? &watched_result.sink : result,
                             watch ? &watched_reject.sink : reject);
    if (rc < 0 && state.reader.problem.code != SEAM_OK) {
        if (call != nullptr) report_problem(call, &state.reader, patch);
    } else if (rc < 0) {
        bool const sink_failed = watched_result.failed || watched_reject.failed;
        call_fail(call, sink_failed ? SEAM_ERROR_SINK : SEAM_ERROR_NO_MEMORY, SEAM_DETAIL_NONE);
    }
    if (state.hashed.bits != 0) hash_index_release(&state.hashed);
    line_runs_release(&state.near_runs);
    line_runs_release(&state.file_runs);
    if (comparisons != nullptr) *comparisons = state.comparisons;
    line_index_release(&state.reader.index);
    orig_lines_release(&state.orig);
    return rc;
}

extern "C" int patch_apply_call(memfile *original, memfile *patch, int32_t mode,
                                const output_sink *result, const output_sink *reject,
                                patch_counts *counts, seam_call *call) {
    return patch_apply_measured(original, patch, mode, result, reject, counts, call, nullptr);
}

extern "C" int patch_apply(memfile *original, memfile *patch, int32_t mode,
                           const output_sink *result, const output_sink *reject) {
    return patch_apply_call(original, patch, mode, result, reject, nullptr, nullptr);
}
