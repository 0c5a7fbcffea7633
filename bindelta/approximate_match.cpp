// approximate_match.cpp - the walk that makes a window's operations from copies with
// differences, and the index of source positions it looks its matches up in.
//
// A window's target is walked from its start. While a copy is under way, its bytes are compared
// with the source's at the copy's shift (source offset less target offset); each byte that
// agrees scores one and each that differs loses one. Where a byte differs, a match elsewhere is
// looked up: when its exact length exceeds, by a margin, what the copy under way makes of the
// same bytes, the copy ends where its score was best and the new copy begins, extended back
// through changed bytes while that pays, the two meeting where together they agree most. A copy
// whose score falls well below its best ends there, and its shift is kept among the recent ones,
// which are tried first at every lookup: code that changed a little goes on at a shift seen
// before. What no copy covers is literal.
#include "bindelta/approximate_match.h"

#include <string.h>

#include <bit>

#include "bindelta/checked_form.h"  // xxHash, inlined
#include "memory/byte_compare.h"
#include "memory/wide_size.h"
#include "seam.h"

namespace {

constexpr int64_t KEY_BYTES = 8;       // the bytes a position is indexed by
constexpr int64_t CHAIN_DEPTH = 24;    // chain positions tried at a lookup
constexpr int64_t STALE_MOST = 8;      // and no more once this many in a row made nothing better
constexpr int64_t COMPARE_MOST = 512;  // bytes a candidate is compared over at a lookup
constexpr int64_t MARGIN = 8;          // what a new copy must make beyond the one under way
constexpr int64_t ADDRESS_COST = 10;   // and more for each 7 bits of its address
constexpr int64_t DROP = 32;           // how far a copy's score may fall below its best
constexpr int64_t SHORTEST_COPY = 8;   // shorter copies are written as literals
constexpr int64_t EXACT_RUN = 256;     // equal bytes a copy with differences leaves out
constexpr int64_t SKIP_SHIFT = 5;      // outside a copy, lookups thin out after 2^5 misses
constexpr int64_t SKIP_MOST = 16;      // up to one in 16 bytes
constexpr int RECENT = 4;              // shifts kept for the lookups
constexpr int64_t LOOKAHEAD = 128;     // bytes after a match that its value counts

uint64_t load64(const unsigned char *at) {
    uint64_t word;
    memcpy(&word, at, sizeof word);
    return word;
}

uint32_t bucket_of(const unsigned char *at, int bits) {
    return uint32_t(XXH3_64bits(at, size_t(KEY_BYTES)) >> (64 - bits));
}

// The number of positions k below length where a[k] == b[k].
int64_t equal_count(const unsigned char *a, const unsigned char *b, int64_t length) {
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
    int64_t equal = 0;
    int64_t k = 0;
    for (; length - k >= 8; k += 8) {
        uint64_t const x = load64(a + k) ^ load64(b + k);
        // The top bit of each byte of x that is not 0.
        uint64_t const differ = (((x & low7) + low7) | x) & ~low7;
        equal += 8 - int64_t(((differ >> 7) * 0x0101010101010101ULL) >> 56);
    }
    for (; k < length; k++) equal += a[k] == b[k] ? 1 : 0;
    return equal;
}

struct walk {
    const approximate_index *index;
    const unsigned char *source;
    int64_t source_size;
    const unsigned char *target;
    int64_t end;  // of the window's target bytes
    window_operation *ops;
    int64_t count;
    int64_t capacity;
    int64_t recent[RECENT];  // the most recent first
    int recent_count;
    int64_t pending;  // the first target byte that no operation makes yet
    bool in_copy;     // a copy from pending at shift is under way
    int64_t shift;
    int64_t score;  // of the copy's bytes so far
    int64_t best;   // its best score, reached at best_end
    int64_t best_end;
};

// How many bytes from target offset at on agree with the source at shift, at most limit.
int64_t agree(const walk *w, int64_t at, int64_t shift, int64_t limit) {
    int64_t const from = at + shift;
    if (from < 0 || from >= w->source_size) return 0;
    int64_t most = w->end - at;
    if (most > limit) most = limit;
    if (most > w->source_size - from) most = w->source_size - from;
    return count_equal_forward(reinterpret_cast<const char *>(w->source + from),
                               reinterpret_cast<const char *>(w->target + at), most);
}

// How many of the length target bytes from at equal the source's at shift (those without a
// source byte do not).
int64_t matches(const walk *w, int64_t at, int64_t shift, int64_t length) {
    int64_t from = at + shift;
    int64_t to = from + length;
    if (from < 0) from = 0;
    if (to > w->source_size) to = w->source_size;
    if (to <= from) return 0;
    return equal_count(w->source + from, w->target + from - shift, to - from);
}

int64_t distance(int64_t a, int64_t b) {
    return a > b ? a - b : b - a;
}

// What a copy at shift would make of the target from at on, its exact part being exact bytes
// long: those bytes, and the score of the LOOKAHEAD bytes after them when it is above 0.
int64_t value_of(const walk *w, int64_t at, int64_t shift, int64_t exact) {
    int64_t n = w->end - at - exact;
    if (n > LOOKAHEAD) n = LOOKAHEAD;
    int64_t const after = 2 * matches(w, at + exact, shift, n) - n;
    return exact + (after > 0 ? after : 0);
}

// The best match at target offset at, whose exact part is at least KEY_BYTES long: its shift,
// its exact length (0 when there is none) and its value_of(). The recent shifts are tried
// first, then the chain of the target's next eight bytes; of equal values, the shift nearest
// the last one used wins.
struct found_match {
    int64_t shift;
    int64_t exact;
    int64_t value;
};

found_match find_match(const walk *w, int64_t at) {
    found_match best = {0, 0, 0};
    int64_t const near = w->recent_count > 0 ? w->recent[0] : 0;
    auto consider = [&](int64_t candidate, int64_t exact) {
        if (exact < KEY_BYTES) return;
        int64_t const value = value_of(w, at, candidate, exact);
        if (value > best.value ||
            (value == best.value && distance(candidate, near) < distance(best.shift, near))) {
            best = {candidate, exact, value};
        }
    };
    for (int i = 0; i < w->recent_count; i++) {
        consider(w->recent[i], agree(w, at, w->recent[i], COMPARE_MOST));
    }
    const approximate_index *const index = w->index;
    if (index->heads != nullptr && w->end - at >= KEY_BYTES) {
        uint64_t const key = load64(w->target + at);
        int32_t c = index->heads[bucket_of(w->target + at, index->bits)];
        int64_t stale = 0;
        for (int32_t depth = 0;
             c >= 0 && depth < CHAIN_DEPTH && best.exact < COMPARE_MOST && stale < STALE_MOST;
             depth++, c = index->next[c]) {
            if (load64(w->source + c) != key) continue;
            int64_t const candidate = int64_t(c) - at;
            int64_t const before = best.value;
            consider(candidate,
                     KEY_BYTES + agree(w, at + KEY_BYTES, candidate, COMPARE_MOST - KEY_BYTES));
            stale = best.value > before ? 0 : stale + 1;
        }
    }
    return best;
}

// The bytes of a copy's address at shift, as the distance from the nearest recent shift reckons
// them: 0 for a recent shift, 1 for one within 63 bytes of it, and so on; 5 when there is none.
int64_t address_bytes(const walk *w, int64_t shift) {
    if (w->recent_count == 0) return 5;
    uint64_t nearest = UINT64_MAX;
    for (int i = 0; i < w->recent_count; i++) {
        uint64_t const d = uint64_t(distance(shift, w->recent[i]));
        if (d < nearest) nearest = d;
    }
    return nearest == 0 ? 0 : varint_size(nearest << 1);
}

[[nodiscard]] int push(walk *w, window_operation op) {
    if (w->count > 0) {
        window_operation *const last = &w->ops[w->count - 1];
        bool const literals = last->offset < 0 && op.offset < 0;
        bool const copies = last->offset >= 0 && op.offset >= 0 &&
                            last->offset + last->length == op.offset && last->added == op.added;
        if (last->at + last->length == op.at && (literals || copies)) {
            last->length += op.length;
            return 0;
        }
    }
    if (w->count == w->capacity) {
        int64_t const capacity = w->capacity * 2 + 256;
        void *const grown = engine_reallocate_array(w->ops, capacity, sizeof(window_operation));
        if (grown == nullptr) return -1;
        w->ops = static_cast<window_operation *>(grown);
        w->capacity = capacity;
    }
    w->ops[w->count++] = op;
    return 0;
}

[[nodiscard]] int add_literal(walk *w, int64_t from, int64_t to) {
    return to > from ? push(w, {from, -1, to - from, false}) : 0;
}

// The copy of target bytes [from, to) at shift; a short one is written as a literal. Runs of
// EXACT_RUN equal bytes or more within it are copies of their own, the rest copies with
// differences: a run of zeros costs zstd more than the commands that leave it out.
[[nodiscard]] int add_copy(walk *w, int64_t from, int64_t to, int64_t shift) {
    if (to - from < SHORTEST_COPY) return add_literal(w, from, to);
    int64_t changed = from;  // the start of the part with differences under way
    int64_t at = from;
    while (at < to) {
        int64_t const n = agree(w, at, shift, to - at);
        if (n >= EXACT_RUN || (at + n == to && changed == at)) {
            if (at > changed && push(w, {changed, changed + shift, at - changed, true}) < 0) {
                return -1;
            }
            if (push(w, {at, at + shift, n, false}) < 0) return -1;
            changed = at + n;
        }
        at += n + 1;
    }
    return changed < to ? push(w, {changed, changed + shift, to - changed, true}) : 0;
}

void remember(walk *w, int64_t shift) {
    int i = 0;
    while (i < w->recent_count && w->recent[i] != shift) i++;
    if (i == w->recent_count && w->recent_count < RECENT) w->recent_count++;
    if (i == RECENT) i = RECENT - 1;
    for (; i > 0; i--) w->recent[i] = w->recent[i - 1];
    w->recent[0] = shift;
}

// Where a copy at shift whose exact part starts at target offset at begins, extended back
// through changed bytes while they agree more than they differ, down to lowest at most.
int64_t extend_back(const walk *w, int64_t at, int64_t shift, int64_t lowest) {
    int64_t score = 0;
    int64_t best = 0;
    int64_t best_at = at;
    for (int64_t b = at - 1; b >= lowest && b + shift >= 0; b--) {
        score += w->source[b + shift] == w->target[b] ? 1 : -1;
        if (score > best) {
            best = score;
            best_at = b;
        } else if (score < best - DROP) {
            break;
        }
    }
    return best_at;
}

// Where, in [from, to), the copy at old_shift before it should hand over to the one at
// new_shift after it: the place where together they agree with the most bytes.
int64_t hand_over(const walk *w, int64_t from, int64_t to, int64_t old_shift, int64_t new_shift) {
    int64_t run = 0;
    int64_t top = 0;
    int64_t at = from;
    for (int64_t k = from; k < to; k++) {
        int64_t const s = k + old_shift;
        bool const old_agrees = s >= 0 && s < w->source_size && w->source[s] == w->target[k];
        bool const new_agrees = w->source[k + new_shift] == w->target[k];
        run += (old_agrees ? 1 : 0) - (new_agrees ? 1 : 0);
        if (run > top) {
            top = run;
            at = k + 1;
        }
    }
    return at;
}

// Begins the copy at shift whose exact part is the length bytes from at: the copy under way,
// if any, ends where the two meet, and whatever neither covers since pending is literal.
[[nodiscard]] int begin_copy(walk *w, int64_t at, int64_t shift, int64_t length) {
    int64_t start = extend_back(w, at, shift, w->pending);
    if (w->in_copy) {
        int64_t end = w->best_end;
        if (start < end) end = start = hand_over(w, start, end, w->shift, shift);
        if (add_copy(w, w->pending, end, w->shift) < 0) return -1;
        remember(w, w->shift);
        if (add_literal(w, end, start) < 0) return -1;
    } else if (add_literal(w, w->pending, start) < 0) {
        return -1;
    }
    w->pending = start;
    w->in_copy = true;
    w->shift = shift;
    w->score = 2 * matches(w, start, shift, at - start) - (at - start) + length;
    w->best = w->score;
    w->best_end = at + length;
    return 0;
}

// Ends the copy under way where its score was best.
[[nodiscard]] int end_copy(walk *w) {
    if (add_copy(w, w->pending, w->best_end, w->shift) < 0) return -1;
    remember(w, w->shift);
    w->pending = w->best_end;
    w->in_copy = false;
    return 0;
}

int run_walk(walk *w, int64_t start) {
    int64_t at = start;
    int64_t misses = 0;  // lookups in a row that found nothing, outside a copy
    while (at < w->end) {
        if (w->in_copy) {
            int64_t const n = agree(w, at, w->shift, w->end - at);
            if (n > 0) {
                at += n;
                w->score += n;
                if (w->score > w->best) {
                    w->best = w->score;
                    w->best_end = at;
                }
                continue;
            }
        }
        // Byte at is not the source's at the shift of a copy under way, or there is none.
        found_match const m = find_match(w, at);
        int64_t const least = ADDRESS_COST * address_bytes(w, m.shift);
        bool take = m.exact > 0 && m.value >= KEY_BYTES + least;
        if (take && w->in_copy) {
            // What the copy under way makes of the same bytes, reckoned the same way.
            int64_t const old = 2 * matches(w, at, w->shift, m.exact) - m.exact +
                                value_of(w, at, w->shift, m.exact) - m.exact;
            take = m.shift != w->shift && m.value - old > 2 * (MARGIN + least);
        }
        if (take) {
            if (begin_copy(w, at, m.shift, m.exact) < 0) return -1;
            misses = 0;
            at += m.exact;
            continue;
        }
        if (w->in_copy) {
            at++;
            if (--w->score < w->best - DROP && end_copy(w) < 0) return -1;
            misses = 0;
        } else {
            // Steps of one length would miss a match that recurs at the same period.
            int64_t step = 1 + (misses >> SKIP_SHIFT);
            if (step > SKIP_MOST) step = SKIP_MOST - (misses & 1);
            at += step;
            misses++;
        }
    }
    if (w->in_copy && end_copy(w) < 0) return -1;
    return add_literal(w, w->pending, w->end);
}

}  // namespace

bool approximate_level(int32_t level, int64_t source_size) {
    if (level == 0) level = SEAM_COMPRESS_LEVEL_DEFAULT;
    return level == SEAM_COMPRESS_LEVEL_MAX && source_size <= APPROXIMATE_MOST_SOURCE;
}

int approximate_index_build(approximate_index *index, const char *source, int64_t source_size) {
    memset(index, 0, sizeof *index);
    index->source = reinterpret_cast<const unsigned char *>(source);
    index->source_size = source_size;
    if (source_size < KEY_BYTES || source_size > APPROXIMATE_MOST_SOURCE) return 0;
    int bits = 10;
    while ((int64_t(1) << (bits + 2)) <= source_size) bits++;
    int64_t const positions = source_size - KEY_BYTES + 1;
    index->heads = static_cast<int32_t *>(engine_allocate_array(int64_t(1) << bits, 4));
    index->next = static_cast<int32_t *>(engine_allocate_array(positions, 4));
    if (index->heads == nullptr || index->next == nullptr) {
        approximate_index_release(index);
        return -1;
    }
    index->bits = bits;
    memset(index->heads, 0xff, size_t(4) << bits);
    const unsigned char *const s = index->source;
    // Each bucket is read ahead of its write, so that the misses overlap.
    constexpr int64_t AHEAD = 16;
    uint32_t ahead[AHEAD];
    for (int64_t p = 0; p < positions && p < AHEAD; p++) ahead[p] = bucket_of(s + p, bits);
    for (int64_t p = 0; p < positions; p++) {
        uint32_t const h = ahead[p % AHEAD];
        if (p + AHEAD < positions) {
            uint32_t const later = bucket_of(s + p + AHEAD, bits);
            ahead[p % AHEAD] = later;
            __builtin_prefetch(&index->heads[later], 1);
        }
        uint64_t const key = load64(s + p);
        if ((p >= 1 && key == load64(s + p - 1)) || (p >= 2 && key == load64(s + p - 2)) ||
            (p >= 4 && key == load64(s + p - 4))) {
            continue;
        }
        index->next[p] = index->heads[h];
        index->heads[h] = int32_t(p);
    }
    return 0;
}

void approximate_index_release(approximate_index *index) {
    engine_release(index->heads);
    engine_release(index->next);
    index->heads = nullptr;
    index->next = nullptr;
}

int64_t approximate_operations(const approximate_index *index, const char *target, int64_t start,
                               int64_t length, window_operation **ops) {
    walk w = {};
    w.index = index;
    w.source = index->source;
    w.source_size = index->source_size;
    w.target = reinterpret_cast<const unsigned char *>(target);
    w.end = start + length;
    w.pending = start;
    if (run_walk(&w, start) < 0) {
        engine_release(w.ops);
        *ops = nullptr;
        return -1;
    }
    *ops = w.ops;
    return w.count;
}
