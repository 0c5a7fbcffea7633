// readable_search.cpp - the anchored compare. A range is stripped of its equal ends; the lines
// whose class occurs exactly once in the range on each side are candidate anchors, each weighed
// by the run of equal lines through it, and the heaviest chain of them in the same order on
// both sides is matched. Weighing by runs rather than counting anchors keeps a block of few
// distinct lines from losing to a smaller block of many when one of them moved. Each stretch
// between two anchors is a range of its own, in which lines that were frequent in the whole may
// now be unique. A range without candidates is handed to the edit search.
//
// The ranges are disjoint, and each is compared the same way whenever it is taken up, so the
// order in which they are taken changes no mark.
#include "textdiff/readable_search.h"

#include <string.h>

#include "memory/grow_array.h"
#include "memory/wide_size.h"

namespace {

struct anchor_range {
    int32_t off1, lim1, off2, lim2;
};

// What the compare of one range needs beyond the views: per class, its count in the range on
// each side (0, 1, or 2 for more) and the new position of its last occurrence there; per
// candidate anchor, its positions, its weight and its place in the chains.
struct anchor_scratch {
    uint8_t *old_count;
    uint8_t *new_count;
    int32_t *new_at;
    int32_t *cand_old;
    int32_t *cand_new;
    int32_t *weight;   // per candidate, the lines of the run of equal lines through it
    int32_t *chain;    // per candidate, the one before it in the heaviest chain to it (-1: none)
    int64_t *best;     // per new position, a Fenwick tree of the heaviest chain ending below it
    int32_t *best_at;  // the candidate that ends that chain
    int32_t *forward_reach;
    int32_t *backward_reach;
    anchor_range *pending;
    int64_t pending_capacity;
    void *block;
};

int64_t largest_class(const search_view *a, const search_view *b) {
    uint32_t top = 0;
    for (int32_t i = 0; i < a->count; i++) top = a->classes[i] > top ? a->classes[i] : top;
    for (int32_t i = 0; i < b->count; i++) top = b->classes[i] > top ? b->classes[i] : top;
    return int64_t(top);
}

int init_scratch(anchor_scratch *s, const search_view *a, const search_view *b) {
    int64_t const classes = largest_class(a, b) + 1;
    int64_t const fewer = (a->count < b->count ? a->count : b->count) + int64_t(1);
    int64_t const tree = int64_t(b->count) + 1;
    int64_t const diagonals = int64_t(a->count) + b->count + 3;
    // One block: the chain tree, the class table of positions, the four candidate arrays, the
    // tree's candidates, the two reach vectors, the two class tables of counts.
    int64_t const words = classes + 4 * fewer + tree + 2 * diagonals;
    int64_t const bytes = 8 * tree + 4 * words + 2 * classes;
    s->block = engine_allocate_array(bytes, 1);
    if (s->block == nullptr) return -1;
    s->best = static_cast<int64_t *>(s->block);
    s->new_at = reinterpret_cast<int32_t *>(s->best + tree);
    s->cand_old = s->new_at + classes;
    s->cand_new = s->cand_old + fewer;
    s->weight = s->cand_new + fewer;
    s->chain = s->weight + fewer;
    s->best_at = s->chain + fewer;
    int32_t *const vectors = s->best_at + tree;
    s->forward_reach = vectors + b->count + 1;
    s->backward_reach = vectors + diagonals + b->count + 1;
    s->old_count = reinterpret_cast<uint8_t *>(vectors + 2 * diagonals);
    s->new_count = s->old_count + classes;
    memset(s->old_count, 0, size_t(2 * classes));
    s->pending = nullptr;
    s->pending_capacity = 0;
    return 0;
}

void release_scratch(anchor_scratch *s) {
    if (s->pending != nullptr) engine_release(s->pending);
    engine_release(s->block);
}

void mark_all(const search_view *view, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; i++) view->changed[view->lines[i]] = 1;
}

// The run of equal lines through the candidate at old i, new j, inside r: its lines, at most
// RUN_REACH each way.
constexpr int32_t RUN_REACH = 4096;

int32_t run_through(const search_view *a, const search_view *b, const anchor_range &r, int32_t i,
                    int32_t j, int32_t *run_end) {
    int32_t back = 0;
    while (back < RUN_REACH && i - back > r.off1 && j - back > r.off2 &&
           a->classes[i - back - 1] == b->classes[j - back - 1]) {
        back++;
    }
    int32_t ahead = 1;
    while (ahead < RUN_REACH && i + ahead < r.lim1 && j + ahead < r.lim2 &&
           a->classes[i + ahead] == b->classes[j + ahead]) {
        ahead++;
    }
    *run_end = i + ahead;
    return back + ahead;
}

// The candidate anchors of r, in old order: lines whose class occurs once in r on each side,
// the first of each run of equal lines standing for the run, weighed by its length. Returns
// their count. The class tables are left zero, as they were found.
int32_t find_candidates(const search_view *a, const search_view *b, const anchor_range &r,
                        anchor_scratch *s) {
    for (int32_t i = r.off1; i < r.lim1; i++) {
        uint8_t *const c = &s->old_count[a->classes[i]];
        *c = uint8_t(*c < 2 ? *c + 1 : 2);
    }
    for (int32_t j = r.off2; j < r.lim2; j++) {
        uint32_t const k = b->classes[j];
        s->new_count[k] = uint8_t(s->new_count[k] < 2 ? s->new_count[k] + 1 : 2);
        s->new_at[k] = j;
    }
    int32_t count = 0;
    int32_t run_end = r.off1;  // of the last candidate's run
    int32_t run_diagonal = 0;
    for (int32_t i = r.off1; i < r.lim1; i++) {
        uint32_t const k = a->classes[i];
        if (s->old_count[k] != 1 || s->new_count[k] != 1) continue;
        int32_t const j = s->new_at[k];
        if (count > 0 && i < run_end && i - j == run_diagonal) continue;  // inside that run
        s->cand_old[count] = i;
        s->cand_new[count] = j;
        s->weight[count] = run_through(a, b, r, i, j, &run_end);
        run_diagonal = i - j;
        count++;
    }
    for (int32_t i = r.off1; i < r.lim1; i++) s->old_count[a->classes[i]] = 0;
    for (int32_t j = r.off2; j < r.lim2; j++) s->new_count[b->classes[j]] = 0;
    return count;
}

// The heaviest chain of candidates whose new positions rise with their old ones, by the lines
// of their runs: for each candidate in old order, the heaviest chain that ends below it in new
// order, from a Fenwick tree of maxima over the new positions of r. Leaves the chain's
// candidates, in order, at the front of cand_old and cand_new and returns its length.
int32_t heaviest_chain(anchor_scratch *s, const anchor_range &r, int32_t count) {
    int32_t const size = r.lim2 - r.off2;
    for (int32_t x = 1; x <= size; x++) {
        s->best[x] = 0;
        s->best_at[x] = -1;
    }
    int64_t top = -1;
    int32_t top_at = -1;
    for (int32_t c = 0; c < count; c++) {
        int32_t const at = s->cand_new[c] - r.off2 + 1;  // 1-based place in the tree
        int64_t below = 0;
        int32_t below_at = -1;
        for (int32_t x = at - 1; x > 0; x -= x & -x) {
            if (s->best[x] > below) {
                below = s->best[x];
                below_at = s->best_at[x];
            }
        }
        s->chain[c] = below_at;
        int64_t const total = below + s->weight[c];
        for (int32_t x = at; x <= size; x += x & -x) {
            if (total > s->best[x]) {
                s->best[x] = total;
                s->best_at[x] = c;
            }
        }
        if (total > top) {
            top = total;
            top_at = c;
        }
    }
    // The chain walked back from its end, then turned to old order.
    int32_t length = 0;
    for (int32_t c = top_at; c >= 0; c = s->chain[c]) s->weight[length++] = c;
    for (int32_t k = 0; k < length; k++) {
        int32_t const member = s->weight[length - 1 - k];
        s->cand_old[k] = s->cand_old[member];
        s->cand_new[k] = s->cand_new[member];
    }
    return length;
}

int push_range(anchor_scratch *s, int64_t *depth, anchor_range r) {
    if (grow_array(&s->pending, &s->pending_capacity, *depth + 1) < 0) return -1;
    s->pending[(*depth)++] = r;
    return 0;
}

int compare_anchored(const search_view *a, const search_view *b, const search_limits *limits,
                     anchor_scratch *s) {
    int64_t depth = 0;
    if (push_range(s, &depth, anchor_range{0, a->count, 0, b->count}) < 0) return -1;
    while (depth > 0) {
        anchor_range r = s->pending[--depth];
        while (r.off1 < r.lim1 && r.off2 < r.lim2 && a->classes[r.off1] == b->classes[r.off2]) {
            r.off1++;
            r.off2++;
        }
        while (r.off1 < r.lim1 && r.off2 < r.lim2 &&
               a->classes[r.lim1 - 1] == b->classes[r.lim2 - 1]) {
            r.lim1--;
            r.lim2--;
        }
        if (r.off1 == r.lim1 || r.off2 == r.lim2) {
            mark_all(a, r.off1, r.lim1);
            mark_all(b, r.off2, r.lim2);
            continue;
        }
        int32_t const count = find_candidates(a, b, r, s);
        if (count == 0) {
            int64_t const lines = int64_t(r.lim1 - r.off1) + (r.lim2 - r.off2);
            int const minimal = lines <= READABLE_MINIMAL_LINES ? 1 : 0;
            if (compare_range(a, r.off1, r.lim1, b, r.off2, r.lim2, s->forward_reach,
                              s->backward_reach, minimal, limits) < 0) {
                return -1;
            }
            continue;
        }
        int32_t const anchors = heaviest_chain(s, r, count);
        // The stretches before each anchor and after the last; taken last one first.
        int32_t from1 = r.off1, from2 = r.off2;
        for (int32_t k = 0; k <= anchors; k++) {
            int32_t const to1 = k < anchors ? s->cand_old[k] : r.lim1;
            int32_t const to2 = k < anchors ? s->cand_new[k] : r.lim2;
            if ((from1 < to1 || from2 < to2) &&
                push_range(s, &depth, anchor_range{from1, to1, from2, to2}) < 0) {
                return -1;
            }
            from1 = to1 + 1;
            from2 = to2 + 1;
        }
    }
    return 0;
}

int64_t kept_marks(const search_view *view) {
    int64_t marks = 0;
    for (int32_t i = 0; i < view->count; i++) marks += view->changed[view->lines[i]];
    return marks;
}

void set_kept_marks(const search_view *view, const char *from) {
    for (int32_t i = 0; i < view->count; i++) {
        view->changed[view->lines[i]] = from == nullptr ? 0 : from[i];
    }
}

void save_kept_marks(const search_view *view, char *to) {
    for (int32_t i = 0; i < view->count; i++) to[i] = view->changed[view->lines[i]];
}

// The anchored marks changing more than READABLE_EXCESS_PERCENT percent more lines than the
// shortest script are replaced by its marks, where that script costs few enough steps to find:
// its search takes about (k1 + k2) x its cost steps, and the anchored marks bound its cost.
int check_against_shortest(const search_view *a, const search_view *b, const search_limits *limits,
                           anchor_scratch *s) {
    int64_t const anchored = kept_marks(a) + kept_marks(b);
    if ((int64_t(a->count) + b->count) * anchored > READABLE_CHECK_STEPS) return 0;
    auto *const saved =
        static_cast<char *>(engine_allocate_array(int64_t(a->count) + b->count, 1, 1));
    if (saved == nullptr) return -1;
    save_kept_marks(a, saved);
    save_kept_marks(b, saved + a->count);
    set_kept_marks(a, nullptr);
    set_kept_marks(b, nullptr);
    if (compare_range(a, 0, a->count, b, 0, b->count, s->forward_reach, s->backward_reach, 1,
                      limits) < 0) {
        engine_release(saved);
        return -1;
    }
    int64_t const shortest = kept_marks(a) + kept_marks(b);
    if (anchored * 100 <= shortest * (100 + READABLE_EXCESS_PERCENT)) {
        set_kept_marks(a, saved);
        set_kept_marks(b, saved + a->count);
    }
    engine_release(saved);
    return 0;
}

}  // namespace

int readable_search_threads(memfile *old_file, memfile *new_file, diff_env *env, int32_t threads) {
    if (prepare_env(old_file, new_file, DIFF_MINIMAL, env, threads) < 0) return -1;
    search_view old_view, new_view;
    search_limits limits;
    if (search_views_of(env, &old_view, &new_view, &limits) < 0) {
        release_env(env);
        return -1;
    }
    anchor_scratch scratch;
    if (init_scratch(&scratch, &old_view, &new_view) < 0) {
        release_env(env);
        return -1;
    }
    int rc = compare_anchored(&old_view, &new_view, &limits, &scratch);
    if (rc == 0) rc = check_against_shortest(&old_view, &new_view, &limits, &scratch);
    release_scratch(&scratch);
    if (rc < 0) release_env(env);
    return rc;
}
