// readable_search.cpp - the anchored compare. A range is stripped of its equal ends; the lines
// whose class occurs exactly once in the range on each side are candidate anchors, and the
// longest chain of them in the same order on both sides (patience sorting) is matched. Each
// stretch between two anchors is a range of its own, in which lines that were frequent in the
// whole may now be unique. A range without candidates is handed to the edit search.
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
// candidate anchor, its positions and its place in the patience piles.
struct anchor_scratch {
    uint8_t *old_count;
    uint8_t *new_count;
    int32_t *new_at;
    int32_t *cand_old;
    int32_t *cand_new;
    int32_t *pile_top;  // per pile length, the candidate ending the best chain of that length
    int32_t *chain;     // per candidate, the one before it in its chain (-1: none)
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
    int64_t const diagonals = int64_t(a->count) + b->count + 3;
    // One block: the three class tables, the four candidate arrays, the two reach vectors.
    int64_t const words = classes + 4 * fewer + 2 * diagonals;
    int64_t const bytes = 4 * words + 2 * classes;
    s->block = engine_allocate_array(bytes, 1);
    if (s->block == nullptr) return -1;
    auto *const words_at = static_cast<int32_t *>(s->block);
    s->new_at = words_at;
    s->cand_old = s->new_at + classes;
    s->cand_new = s->cand_old + fewer;
    s->pile_top = s->cand_new + fewer;
    s->chain = s->pile_top + fewer;
    int32_t *const vectors = s->chain + fewer;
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

// The candidate anchors of r, in old order; returns their count. The class tables are left
// zero, as they were found.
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
    for (int32_t i = r.off1; i < r.lim1; i++) {
        uint32_t const k = a->classes[i];
        if (s->old_count[k] == 1 && s->new_count[k] == 1) {
            s->cand_old[count] = i;
            s->cand_new[count] = s->new_at[k];
            count++;
        }
    }
    for (int32_t i = r.off1; i < r.lim1; i++) s->old_count[a->classes[i]] = 0;
    for (int32_t j = r.off2; j < r.lim2; j++) s->new_count[b->classes[j]] = 0;
    return count;
}

// The longest chain of candidates whose new positions rise with their old ones: patience
// sorting, each candidate on the leftmost pile whose top is above it. Leaves the chain's
// candidates, in order, at the front of cand_old and cand_new and returns its length.
int32_t longest_chain(anchor_scratch *s, int32_t count) {
    int32_t piles = 0;
    for (int32_t c = 0; c < count; c++) {
        int32_t const at = s->cand_new[c];
        int32_t lo = 0, hi = piles;
        while (lo < hi) {
            int32_t const mid = lo + (hi - lo) / 2;
            if (s->cand_new[s->pile_top[mid]] < at) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        s->chain[c] = lo > 0 ? s->pile_top[lo - 1] : -1;
        s->pile_top[lo] = c;
        if (lo == piles) piles++;
    }
    // Walked back from the last pile; chain[] is spent as the list of the chain's members.
    int32_t c = s->pile_top[piles - 1];
    for (int32_t k = piles - 1; k >= 0; k--) {
        s->pile_top[k] = c;
        c = s->chain[c];
    }
    for (int32_t k = 0; k < piles; k++) {
        int32_t const member = s->pile_top[k];
        s->cand_old[k] = s->cand_old[member];
        s->cand_new[k] = s->cand_new[member];
    }
    return piles;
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
        int32_t const anchors = longest_chain(s, count);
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

}  // namespace

int readable_search_threads(memfile *old_file, memfile *new_file, diff_env *env, int32_t threads) {
    if (prepare_env(old_file, new_file, DIFF_MINIMAL, env, threads) < 0) return -1;
    int32_t const k1 = env->old_side.kept_count;
    int32_t const k2 = env->new_side.kept_count;
    int64_t const n = int64_t(k1) + k2 + 3;
    if (n > INT32_MAX) {
        release_env(env);
        return -1;
    }
    int32_t const root = rough_sqrt(int32_t(n));
    search_limits const limits = {root > 256 ? root : 256, 20, 256};
    search_view const old_view = {k1, env->old_side.kept_class, env->old_side.kept_index,
                                  env->old_side.changed};
    search_view const new_view = {k2, env->new_side.kept_class, env->new_side.kept_index,
                                  env->new_side.changed};
    anchor_scratch scratch;
    if (init_scratch(&scratch, &old_view, &new_view) < 0) {
        release_env(env);
        return -1;
    }
    int const rc = compare_anchored(&old_view, &new_view, &limits, &scratch);
    release_scratch(&scratch);
    if (rc < 0) release_env(env);
    return rc;
}
