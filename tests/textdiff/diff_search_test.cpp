// diff_search_test.cpp - the middle-snake search: the worked splits, the marks of whole searches,
// a shortest script with DIFF_MINIMAL, consistent marks under the limits on large inputs, and
// marks equal to those of the plain recursive description.
#include "textdiff/diff_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "textdiff/textdiff_test_util.h"

namespace {

// Reach vectors for kept lengths k1 and k2, indexed by diagonal.
struct reach_vectors {
    // Diagonal d is old position minus new position and runs from -k2 to k1, with one spare entry
    // at either end for the sweeps' edge values. For k1 = 2 and k2 = 3 that is 8 entries, from -4
    // to 3, and the pointers sit 4 entries in. The filler is not zero, so a split that reads an
    // entry it did not set gets an odd value.
    reach_vectors(int32_t k1, int32_t k2)
        : block(2 * size_t(k1 + k2 + 3), 12345),
          forward(block.data() + k2 + 1),
          backward(block.data() + (k1 + k2 + 3) + k2 + 1) {}
    // Must be declared before the two pointers, whose initializers use its data. A copied
    // reach_vectors would still point into the block of the one it was copied from.
    std::vector<int32_t> block;
    int32_t *forward;
    int32_t *backward;
};

// The character code serves as the class, so equal letters are equal lines.
std::vector<uint32_t> classes(const std::string &letters) {
    return std::vector<uint32_t>(letters.begin(), letters.end());
}

// The cost limit grows with the square root of the input but is at least 256. The other two values
// are the snake length, 20, and the pass count after which the heuristics may act, 256.
search_limits limits_for(int32_t k1, int32_t k2) {
    int32_t const root = rough_sqrt(k1 + k2 + 3);
    return {root > 256 ? root : 256, 20, 256};
}

// Search views over plain arrays: kept position i is line i.
struct view_arrays {
    explicit view_arrays(const std::vector<uint32_t> &c)
        : ids(c), lines(c.size()), changed(c.size() + 2, 0) {
        for (size_t i = 0; i < c.size(); i++) lines[i] = int32_t(i);
    }
    // The view points into these vectors: a search writes its marks straight into changed, where
    // marks() and unmarked() read them. The object must outlive the view.
    search_view view() {
        // Moved one entry in, so that index -1 and index count are both valid; this is why the
        // readers below use i + 1.
        return {int32_t(ids.size()), ids.data(), lines.data(), changed.data() + 1};
    }
    std::vector<int> marks() const {
        std::vector<int> m;
        for (size_t i = 0; i < ids.size(); i++) {
            if (changed[i + 1]) m.push_back(int(i));
        }
        return m;
    }
    // The classes left unmarked, in order. A consistent result has the same list on both sides,
    // since these are the lines the script keeps.
    std::vector<uint32_t> unmarked() const {
        std::vector<uint32_t> u;
        for (size_t i = 0; i < ids.size(); i++) {
            if (!changed[i + 1]) u.push_back(ids[i]);
        }
        return u;
    }
    std::vector<uint32_t> ids;
    std::vector<int32_t> lines;
    std::vector<char> changed;
};

// The compare as the plain recursive description has it: lower part, then upper part. With
// honour_flags false the parts inherit the range's switch instead: a fault the tests must see.
void recursive_compare(search_view *a, int32_t off1, int32_t lim1, search_view *b, int32_t off2,
                       int32_t lim2, reach_vectors *v, int minimal, const search_limits *limits,
                       bool honour_flags = true) {
    while (off1 < lim1 && off2 < lim2 && a->classes[off1] == b->classes[off2]) off1++, off2++;
    while (off1 < lim1 && off2 < lim2 && a->classes[lim1 - 1] == b->classes[lim2 - 1]) {
        lim1--, lim2--;
    }
    // With one side used up, what remains of the other is all change. When both are used up the
    // loop runs zero times and marks nothing.
    if (off1 == lim1) {
        for (int32_t i = off2; i < lim2; i++) b->changed[b->lines[i]] = 1;
    } else if (off2 == lim2) {
        for (int32_t i = off1; i < lim1; i++) a->changed[a->lines[i]] = 1;
    } else {
        // Both ranges hold at least one line here, and their first lines differ, as do their last.
        split_point s;
        split_range(a->classes, off1, lim1, b->classes, off2, lim2, v->forward, v->backward,
                    minimal, &s, limits);
        // Both parts use the same reach vectors. That works because the split is finished with
        // them by now, and what is still needed, the point and the switches, is in the local s.
        recursive_compare(a, off1, s.old_pos, b, off2, s.new_pos, v,
                          honour_flags ? s.lower_minimal : minimal, limits, honour_flags);
        recursive_compare(a, s.old_pos, lim1, b, s.new_pos, lim2, v,
                          honour_flags ? s.upper_minimal : minimal, limits, honour_flags);
    }
}

struct search_result {
    std::vector<int> old_marks, new_marks;
    std::vector<uint32_t> old_unmarked, new_unmarked;
};

// The compare of the engine; on more than one thread with parts of as few as 8 lines, so that
// small inputs are shared out too.
search_result run_compare(const std::vector<uint32_t> &x, const std::vector<uint32_t> &y,
                          int minimal, const search_limits *given_limits = nullptr,
                          int32_t threads = 1) {
    // The engine and the recursive description start from the same arrays and limits here and in
    // run_recursive, so a difference in the results comes from the search alone.
    view_arrays a(x), b(y);
    search_view va = a.view(), vb = b.view();
    reach_vectors v(va.count, vb.count);
    search_limits const limits = given_limits ? *given_limits : limits_for(va.count, vb.count);
    if (threads == 1) {
        EXPECT_EQ(compare_range(&va, 0, va.count, &vb, 0, vb.count, v.forward, v.backward, minimal,
                                &limits),
                  0);
    } else {
        // This form is not handed the reach vectors, unlike compare_range above.
        EXPECT_EQ(compare_range_threads(&va, &vb, minimal, &limits, threads, 8), 0);
    }
    return {a.marks(), b.marks(), a.unmarked(), b.unmarked()};
}

// The equality checks run at each of these thread counts.
class DiffSearchThreadsTest : public ::testing::TestWithParam<int32_t> {};

search_result run_recursive(const std::vector<uint32_t> &x, const std::vector<uint32_t> &y,
                            int minimal, const search_limits *given_limits = nullptr,
                            bool honour_flags = true) {
    view_arrays a(x), b(y);
    search_view va = a.view(), vb = b.view();
    reach_vectors v(va.count, vb.count);
    search_limits const limits = given_limits ? *given_limits : limits_for(va.count, vb.count);
    recursive_compare(&va, 0, va.count, &vb, 0, vb.count, &v, minimal, &limits, honour_flags);
    return {a.marks(), b.marks(), a.unmarked(), b.unmarked()};
}

// Length of the longest common subsequence, computed row by row. After the pass for i, row[j] is
// the answer for the first i + 1 items of x and the first j of y. For XY against YX the rows go 0
// 0 0, then 0 0 1, then 0 1 1, giving 1. An empty side gives 0.
int lcs_length(const std::vector<uint32_t> &x, const std::vector<uint32_t> &y) {
    std::vector<int> row(y.size() + 1, 0), next(y.size() + 1, 0);
    for (size_t i = 0; i < x.size(); i++) {
        for (size_t j = 0; j < y.size(); j++) {
            // Entry 0 of both rows is never written and stays 0, which stands for an empty prefix
            // of y.
            next[j + 1] = x[i] == y[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
        }
        std::swap(row, next);
    }
    return row[y.size()];
}

// A small alphabet makes many chance matches and a large one few. It must not be 0, as it is used
// as a divisor.
std::vector<uint32_t> random_sequence(std::mt19937 &rng, int length, uint32_t alphabet) {
    std::vector<uint32_t> s(static_cast<size_t>(length));
    for (auto &c : s) c = uint32_t(rng() % alphabet);
    return s;
}

// A sequence edited from base: runs of lines replaced, dropped or inserted.
std::vector<uint32_t> edited(std::mt19937 &rng, const std::vector<uint32_t> &base, int edits,
                             uint32_t fresh_from, size_t longest_run = 30) {
    std::vector<uint32_t> s = base;
    // Stops early once the erasures have emptied the sequence, because the position below is taken
    // modulo its size.
    for (int e = 0; e < edits && !s.empty(); e++) {
        size_t const at = rng() % s.size();
        size_t const run = 1 + rng() % longest_run;
        switch (rng() % 3) {
            case 0:
                // A run that reaches past the end is cut off at the end.
                s.erase(s.begin() + long(at), s.begin() + long(std::min(s.size(), at + run)));
                break;
            case 1:
                // Each insertion goes in at the same place, so the new numbers end up in falling
                // order. Taking fresh_from above the classes of base keeps them unlike any line of
                // it, and callers give the two sides far-apart starts so that their new lines do
                // not match each other.
                for (size_t k = 0; k < run; k++) s.insert(s.begin() + long(at), fresh_from++);
                break;
            default:
                for (size_t k = at; k < std::min(s.size(), at + run); k++) s[k] = fresh_from++;
        }
    }
    return s;
}

// The split as its plain description has it: one loop over the diagonals of each sweep, both
// bounds tested at every step, the meeting tested on every diagonal. The search's own split must
// give the same point, switches and pass count on any range.
int literal_split(const uint32_t *a, int32_t off1, int32_t lim1, const uint32_t *b, int32_t off2,
                  int32_t lim2, int32_t *fwd, int32_t *bwd, int minimal, split_point *split,
                  const search_limits *limits) {
    // A diagonal d holds the points where old position minus new position is d. dmin and dmax are
    // the diagonals through the two outer corners of the range; beyond them no point lies inside.
    int32_t const dmin = off1 - lim2, dmax = lim1 - off2;
    // The forward sweep starts on the diagonal of the range's start, the backward sweep on that of
    // its end.
    int32_t const fmid = off1 - off2, bmid = lim1 - lim2;
    // The number of edits between the corners has the parity of the distance between these two
    // diagonals. When it is odd the sweeps can only meet during a forward step, when even only
    // during a backward one.
    bool const odd = ((fmid - bmid) & 1) != 0;
    int32_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    int32_t const snake = limits->snake_length;
    // fwd[d] is the farthest old position the forward sweep has reached on diagonal d, and bwd[d]
    // the lowest the backward sweep has reached. The new position follows as i1 - d.
    fwd[fmid] = off1;
    bwd[bmid] = lim1;
    // Each pass allows both sweeps one more edit, so c is the cost so far of either sweep.
    for (int32_t c = 1;; c++) {
        bool long_snake = false;
        // The window widens by one diagonal until it touches the edge of the range and then
        // shrinks by one. Either way its parity flips, so the loop's step of 2 visits just the
        // diagonals reachable with c edits. The -1 placed outside the window is lower than any
        // real position, so that neighbour is not chosen.
        if (fmin > dmin) {
            fwd[--fmin - 1] = -1;
        } else {
            fmin++;
        }
        if (fmax < dmax) {
            fwd[++fmax + 1] = -1;
        } else {
            fmax--;
        }
        for (int32_t d = fmax; d >= fmin; d -= 2) {
            // Coming from d - 1 passes over an old line, so i1 grows by one; coming from d + 1
            // passes over a new line and leaves i1 as it is. A tie goes to the old line. Changing
            // that would move the split point.
            int32_t i1 = fwd[d - 1] >= fwd[d + 1] ? fwd[d - 1] + 1 : fwd[d + 1];
            int32_t i2 = i1 - d;
            int32_t const start = i1;
            while (i1 < lim1 && i2 < lim2 && a[i1] == b[i2]) i1++, i2++;
            if (i1 - start > snake) long_snake = true;
            fwd[d] = i1;
            // bwd still holds the previous pass here, so the meeting costs 2c - 1 edits. The
            // window test comes first because entries outside it are not positions of the backward
            // sweep. Both switches are 1 since neither part was cut short.
            if (odd && bmin <= d && d <= bmax && bwd[d] <= i1) {
                *split = {i1, i2, 1, 1};
                return c;
            }
        }
        if (bmin > dmin) {
            // INT32_MAX is the edge value for this sweep, which looks for the lowest position, as
            // -1 is for the forward one.
            bwd[--bmin - 1] = INT32_MAX;
        } else {
            bmin++;
        }
        if (bmax < dmax) {
            bwd[++bmax + 1] = INT32_MAX;
        } else {
            bmax--;
        }
        for (int32_t d = bmax; d >= bmin; d -= 2) {
            // The mirror of the forward step: from d - 1 it passes back over a new line, from d +
            // 1 over an old one, and a tie again goes to the old line.
            int32_t i1 = bwd[d - 1] < bwd[d + 1] ? bwd[d - 1] : bwd[d + 1] - 1;
            int32_t i2 = i1 - d;
            int32_t const start = i1;
            while (i1 > off1 && i2 > off2 && a[i1 - 1] == b[i2 - 1]) i1--, i2--;
            if (start - i1 > snake) long_snake = true;
            bwd[d] = i1;
            // fwd is from this same pass, so the meeting costs 2c edits.
            if (!odd && fmin <= d && d <= fmax && i1 <= fwd[d]) {
                *split = {i1, i2, 1, 1};
                return c;
            }
        }
        // With the switch on, neither the heuristics nor the cost limit is tried, and only a
        // meeting ends the loop.
        if (minimal) continue;
        // long_snake is reset in each pass, so a long run found earlier does not count. With a
        // minimum of 256 the first pass that can cut here is 257.
        if (long_snake && c > limits->heuristic_min_cost) {
            int64_t best = 0;
            for (int32_t d = fmax; d >= fmin; d -= 2) {
                int32_t const i1 = fwd[d], i2 = i1 - d;
                // Lines passed on both sides, less the distance from the starting diagonal. At
                // pass 300 a point 700 old and 690 new lines in lies 10 diagonals off and scores
                // 1380, which beats the required 1200.
                int64_t const v = int64_t(i1 - off1) + (i2 - off2) - std::abs(int64_t(d) - fmid);
                // The point must lie inside the range with a full snake length behind it on both
                // sides, which also keeps the compare on the next line within the range.
                bool ends = off1 + snake <= i1 && i1 < lim1 && off2 + snake <= i2 && i2 < lim2;
                for (int32_t k = 1; ends && k <= snake; k++) ends = a[i1 - k] == b[i2 - k];
                // Only a strictly better score replaces the best, so among equals the highest
                // diagonal wins. The chosen split keeps the switch on for the lower part, which
                // the sweep has already crossed, and off for the upper.
                if (v > 4 * int64_t(c) && v > best && ends) {
                    best = v;
                    *split = {i1, i2, 1, 0};
                }
            }
            // A forward candidate is taken at once; the backward sweep is consulted only when
            // there is none, even if it would score higher.
            if (best > 0) return c;
            for (int32_t d = bmax; d >= bmin; d -= 2) {
                int32_t const i1 = bwd[d], i2 = i1 - d;
                int64_t const v = int64_t(lim1 - i1) + (lim2 - i2) - std::abs(int64_t(d) - bmid);
                // Mirrors the forward test: the equal run must begin at the point, with a full
                // snake length ahead of it.
                bool starts = off1 < i1 && i1 <= lim1 - snake && off2 < i2 && i2 <= lim2 - snake;
                for (int32_t k = 0; starts && k < snake; k++) starts = a[i1 + k] == b[i2 + k];
                if (v > 4 * int64_t(c) && v > best && starts) {
                    best = v;
                    *split = {i1, i2, 0, 1};
                }
            }
            if (best > 0) return c;
        }
        // The last resort: no meeting and no good diagonal, so the split goes to the point where
        // one sweep has got farthest.
        if (c >= limits->max_cost) {
            int64_t fbest = -1, bbest = INT32_MAX;
            int32_t fbest_old = 0, bbest_old = 0;
            for (int32_t d = fmax; d >= fmin; d -= 2) {
                // A step can carry a position one past the end of the old side, so it is pulled
                // back to the limit. If the new position is then beyond its own limit, the next
                // line moves the point back along the same diagonal.
                int32_t i1 = std::min(fwd[d], lim1), i2 = i1 - d;
                if (i2 > lim2) i1 = lim2 + d, i2 = lim2;
                if (int64_t(i1) + i2 > fbest) fbest = int64_t(i1) + i2, fbest_old = i1;
            }
            for (int32_t d = bmax; d >= bmin; d -= 2) {
                // The same clamping for the backward sweep, towards the start of the range, where
                // the smallest sum is the farthest advance.
                int32_t i1 = std::max(bwd[d], off1), i2 = i1 - d;
                if (i2 < off2) i1 = off2 + d, i2 = off2;
                if (int64_t(i1) + i2 < bbest) bbest = int64_t(i1) + i2, bbest_old = i1;
            }
            // Compares what the two sweeps have covered. In a range of 1000 by 1000, a forward
            // best of 700 beats a backward best of 1400, which has covered 600. A tie goes to the
            // backward point.
            if ((int64_t(lim1) + lim2) - bbest < fbest - (int64_t(off1) + off2)) {
                *split = {fbest_old, int32_t(fbest - fbest_old), 1, 0};
            } else {
                *split = {bbest_old, int32_t(bbest - bbest_old), 0, 1};
            }
            return c;
        }
    }
}

}  // namespace

// In the first row, the forward sweep of pass 1 follows the common Y on diagonal 1 to old position
// 2. The diagonals differ by 0, an even number, so the meeting waits for the backward sweep, which
// comes down the same Y to old 1, new 0. That is at or below 2, and the split is found in one
// pass.
TEST(SplitRangeTest, WorkedSplits) {
    struct {
        const char *old_classes, *new_classes;
        int passes, old_pos, new_pos;
    } const cases[] = {
        {"XY", "YX", 1, 1, 0},
        {"XYZXYYX", "ZYXYXZ", 3, 5, 2},
    };
    for (const auto &c : cases) {
        std::vector<uint32_t> const a = classes(c.old_classes), b = classes(c.new_classes);
        reach_vectors v(int32_t(a.size()), int32_t(b.size()));
        search_limits const limits = limits_for(int32_t(a.size()), int32_t(b.size()));
        split_point s;
        int const passes = split_range(a.data(), 0, int32_t(a.size()), b.data(), 0,
                                       int32_t(b.size()), v.forward, v.backward, 0, &s, &limits);
        EXPECT_EQ(passes, c.passes) << c.old_classes;
        EXPECT_EQ(s.old_pos, c.old_pos) << c.old_classes;
        EXPECT_EQ(s.new_pos, c.new_pos) << c.old_classes;
        EXPECT_EQ(s.lower_minimal, 1);
        EXPECT_EQ(s.upper_minimal, 1);
    }
}

TEST(DiffSearchTest, WorkedSearchesMarkTheDescribedLines) {
    struct {
        const char *old_text, *new_text;
        std::vector<int> old_marks, new_marks;
    } const cases[] = {
        {"XY", "YX", {0}, {1}},
        {"XYZ", "ZYX", {0, 1}, {1, 2}},
        {"XYZXYYX", "ZYXYXZ", {0, 1, 3}, {2, 5}},
        {"abc", "abc", {}, {}},
        {"", "abc", {}, {0, 1, 2}},
        {"abc", "", {0, 1, 2}, {}},
    };
    for (const auto &c : cases) {
        test_memfile old_file(letters(c.old_text));
        test_memfile new_file(letters(c.new_text));
        diff_env env;
        ASSERT_EQ(diff_search(old_file, new_file, 0, &env), 0);
        EXPECT_EQ(prepared_env::marks_of(env.old_side), c.old_marks) << c.old_text;
        EXPECT_EQ(prepared_env::marks_of(env.new_side), c.new_marks) << c.old_text;
        release_env(&env);
    }
}

// An empty side has no diagonals to sweep, so the whole of the other side must be marked directly.
TEST(DiffSearchTest, EmptyKeptSideMarksTheOtherWithoutSplit) {
    std::vector<uint32_t> const none;
    search_result const r = run_compare(none, classes("abcd"), 0);
    EXPECT_EQ(r.new_marks, (std::vector<int>{0, 1, 2, 3}));
    search_result const s = run_compare(classes("ab"), none, 0);
    EXPECT_EQ(s.old_marks, (std::vector<int>{0, 1}));
}

TEST(DiffSearchTest, MinimalSwitchGivesAShortestScript) {
    std::mt19937 rng(7);
    for (int round = 0; round < 400; round++) {
        uint32_t const alphabet = 2 + uint32_t(rng() % 6);
        std::vector<uint32_t> const x = random_sequence(rng, int(rng() % 60), alphabet);
        std::vector<uint32_t> const y = random_sequence(rng, int(rng() % 60), alphabet);
        search_result const r = run_compare(x, y, 1);
        int const lcs = lcs_length(x, y);
        // A shortest script marks exactly the lines outside a longest common subsequence: lengths
        // 10 and 8 with 6 lines in common leave 6 marks. The next check is still needed, since a
        // right count alone does not show that the unmarked lines pair up.
        EXPECT_EQ(r.old_marks.size() + r.new_marks.size(), x.size() + y.size() - 2 * size_t(lcs))
            << "round " << round;
        EXPECT_EQ(r.old_unmarked, r.new_unmarked) << "round " << round;
    }
}

TEST(DiffSearchTest, MinimalOptionReachesTheSearch) {
    // Through the entry point: the flag word's DIFF_MINIMAL bit turns the limits off.
    std::mt19937 rng(11);
    std::vector<std::string> old_lines, new_lines;
    for (int i = 0; i < 300; i++) old_lines.push_back(std::to_string(rng() % 40));
    for (int i = 0; i < 300; i++) new_lines.push_back(std::to_string(rng() % 40));
    test_memfile old_file(text_of(old_lines));
    test_memfile new_file(text_of(new_lines));
    diff_env env;
    ASSERT_EQ(diff_search(old_file, new_file, DIFF_MINIMAL, &env), 0);
    // Only the kept lines went through the search, so the expected length is worked out from their
    // classes and not from the whole files.
    std::vector<uint32_t> x(env.old_side.kept_class,
                            env.old_side.kept_class + env.old_side.kept_count);
    std::vector<uint32_t> y(env.new_side.kept_class,
                            env.new_side.kept_class + env.new_side.kept_count);
    size_t marked_kept = 0;
    for (int32_t k = 0; k < env.old_side.kept_count; k++) {
        // kept_index turns a kept position into a line number, which is what changed is indexed
        // by.
        marked_kept += size_t(env.old_side.changed[env.old_side.kept_index[k]]);
    }
    for (int32_t k = 0; k < env.new_side.kept_count; k++) {
        marked_kept += size_t(env.new_side.changed[env.new_side.kept_index[k]]);
    }
    EXPECT_EQ(marked_kept, x.size() + y.size() - 2 * size_t(lcs_length(x, y)));
    release_env(&env);
}

TEST_P(DiffSearchThreadsTest, MarksEqualThoseOfTheRecursiveDescription) {
    std::mt19937 rng(3);
    for (int round = 0; round < 300; round++) {
        uint32_t const alphabet = 2 + uint32_t(rng() % 20);
        std::vector<uint32_t> const x = random_sequence(rng, int(rng() % 200), alphabet);
        std::vector<uint32_t> const y =
            rng() % 2 ? random_sequence(rng, int(rng() % 200), alphabet) : edited(rng, x, 5, 1000);
        // Both switch values run on the same input: on inputs this short the limits rarely matter,
        // but the switch must not alter agreement with the description.
        for (int minimal = 0; minimal <= 1; minimal++) {
            search_result const r = run_compare(x, y, minimal, nullptr, GetParam());
            search_result const expected = run_recursive(x, y, minimal);
            ASSERT_EQ(r.old_marks, expected.old_marks) << "round " << round;
            ASSERT_EQ(r.new_marks, expected.new_marks) << "round " << round;
        }
    }
}

// Inputs of about 40,000 kept lines a side, far apart: the splits run into the heuristics and
// the cost limit. The unmarked lines must still pair up in order.
TEST_P(DiffSearchThreadsTest, LimitsKeepUnmarkedLinesEqualOnLargeInputs) {
    std::mt19937 rng(5);
    std::vector<uint32_t> const base = random_sequence(rng, 40000, 4000);
    struct {
        const char *name;
        std::vector<uint32_t> x, y;
    } const cases[] = {
        {"ManyEdits", edited(rng, base, 3000, 100000), edited(rng, base, 3000, 200000)},
        {"Unrelated", random_sequence(rng, 40000, 50), random_sequence(rng, 40000, 50)},
    };
    for (const auto &c : cases) {
        search_result const r = run_compare(c.x, c.y, 0, nullptr, GetParam());
        EXPECT_EQ(r.old_unmarked, r.new_unmarked) << c.name;
        search_result const expected = run_recursive(c.x, c.y, 0);
        // Equal unmarked lists could also come from a different valid script, so the marks
        // themselves are compared too.
        EXPECT_EQ(r.old_marks, expected.old_marks) << c.name;
        EXPECT_EQ(r.new_marks, expected.new_marks) << c.name;
    }
}

TEST(SplitRangeTest, HeuristicsAndCostLimitCutLongSplits) {
    std::mt19937 rng(9);
    // Common runs of about 60 lines between edits: the sweeps would meet only after some 3,000
    // passes, but from pass 257 on a well-advanced diagonal ends a long snake.
    std::vector<uint32_t> const base = random_sequence(rng, 40000, 1000000);
    std::vector<uint32_t> const x = edited(rng, base, 300, 2000000, 8);
    std::vector<uint32_t> const y = edited(rng, base, 300, 3000000, 8);
    // Unrelated sequences: no snake is long; the cost limit ends the split.
    std::vector<uint32_t> const u = random_sequence(rng, 40000, 30);
    std::vector<uint32_t> const w = random_sequence(rng, 40000, 30);
    struct {
        const char *name;
        const std::vector<uint32_t> &a, &b;
    } const cases[] = {{"Heuristic", x, y}, {"CostLimit", u, w}};
    for (const auto &c : cases) {
        int32_t const k1 = int32_t(c.a.size()), k2 = int32_t(c.b.size());
        reach_vectors v(k1, k2);
        search_limits const limits = limits_for(k1, k2);
        // The bounds on the pass count below hold only for this cost limit, so a change in the
        // limit's formula stops the test here.
        ASSERT_EQ(limits.max_cost, 512);
        split_point s;
        // The range leaves out one line at either end of both arrays, so a split that used the
        // array's ends in place of the range's could be noticed.
        int32_t const off = 1, lim1 = k1 - 1, lim2 = k2 - 1;
        int const passes = split_range(c.a.data(), off, lim1, c.b.data(), off, lim2, v.forward,
                                       v.backward, 0, &s, &limits);
        EXPECT_GT(passes, 256) << c.name;
        EXPECT_LE(passes, 512) << c.name;
        // A split that was cut short hands down exactly one switch that is on, for the part its
        // sweep has crossed; a real meeting sets both.
        EXPECT_NE(s.lower_minimal, s.upper_minimal) << c.name;
        EXPECT_TRUE(off <= s.old_pos && s.old_pos <= lim1) << c.name;
        EXPECT_TRUE(off <= s.new_pos && s.new_pos <= lim2) << c.name;
        if (std::string(c.name) == "CostLimit") {
            EXPECT_EQ(passes, 512);
        } else {
            EXPECT_LT(passes, 512);
        }
        if (std::string(c.name) != "Heuristic") continue;
        // The same range with the minimal switch on runs until the sweeps really meet.
        split_point m;
        int const minimal_passes = split_range(c.a.data(), off, lim1, c.b.data(), off, lim2,
                                               v.forward, v.backward, 1, &m, &limits);
        EXPECT_GT(minimal_passes, passes) << c.name;
        EXPECT_EQ(m.lower_minimal + m.upper_minimal, 2) << c.name;
    }
}

TEST(DiffSearchTest, VectorAllocationFailureReleasesTheEnvironment) {
    test_memfile old_file(letters("abcdef"));
    test_memfile new_file(letters("abXdeY"));
    // Moves the failing allocation on by one each round until the search gets through, so the
    // number of allocations need not be known. The memfiles are built before the heap, and so are
    // not among its live blocks.
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        diff_env env;
        int const rc = diff_search(old_file, new_file, 0, &env);
        if (rc == 0) {
            release_env(&env);
            EXPECT_TRUE(heap.live.empty());
            break;
        }
        ASSERT_EQ(rc, -1);
        // release_env is not called on this path: a failed search must already have given
        // everything back.
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
    }
}

// From k1 + k2 + 3 = 262,144 on the cost limit is 1024, the first size at which the parts below a
// real meeting of the sweeps can need more than 256 passes.
TEST_P(DiffSearchThreadsTest, MarksEqualThoseOfTheRecursiveDescriptionWhereTheCostLimitIs1024) {
    std::mt19937 rng(13);
    std::vector<uint32_t> const base = random_sequence(rng, 140000, 5000);
    // 100 edits of at most 8 lines can remove no more than 800, so each side keeps at least
    // 139,200 lines and the sum stays above 262,144.
    std::vector<uint32_t> const x = edited(rng, base, 100, 1000000, 8);
    std::vector<uint32_t> const y = edited(rng, base, 100, 2000000, 8);
    ASSERT_EQ(limits_for(int32_t(x.size()), int32_t(y.size())).max_cost, 1024);
    search_result const r = run_compare(x, y, 0, nullptr, GetParam());
    EXPECT_EQ(r.old_unmarked, r.new_unmarked);
    search_result const expected = run_recursive(x, y, 0);
    EXPECT_EQ(r.old_marks, expected.old_marks);
    EXPECT_EQ(r.new_marks, expected.new_marks);
}

// The parts of a split are solved with the switches the split hands down. Real inputs need a
// quarter of a million kept lines before that shows; limits that let the heuristics act from
// pass 3 on show it on small ones.
TEST_P(DiffSearchThreadsTest, PartsAreSolvedWithTheSwitchesTheSplitHandsDown) {
    // The sequences have fewer than 400 lines, so the sweeps meet well before pass 1024 and only
    // the heuristics can cut a split.
    search_limits const limits = {1024, 20, 2};
    int flag_sensitive = 0;
    for (int seed = 0; seed < 120; seed++) {
        std::mt19937 rng{uint32_t(seed)};
        uint32_t const alphabet = 2 + uint32_t(rng() % 30);
        std::vector<uint32_t> x = random_sequence(rng, 100 + int(rng() % 300), alphabet);
        std::vector<uint32_t> y = random_sequence(rng, 100 + int(rng() % 300), alphabet);
        for (int block = int(rng() % 40); block > 0; block--) {  // shared runs: long snakes
            // At least 21 lines, since a snake counts as long only when it exceeds 20. The
            // longest, 60, is still shorter than the shortest sequence, which keeps the divisors
            // below above zero.
            size_t const length = 21 + rng() % 40;
            size_t const at_x = rng() % (x.size() - length), at_y = rng() % (y.size() - length);
            for (size_t t = 0; t < length; t++)
                x[at_x + t] = y[at_y + t] = 1000 + uint32_t(rng() % 99999);
        }
        search_result const r = run_compare(x, y, 0, &limits, GetParam());
        search_result const expected = run_recursive(x, y, 0, &limits);
        ASSERT_EQ(r.old_marks, expected.old_marks) << "seed " << seed;
        ASSERT_EQ(r.new_marks, expected.new_marks) << "seed " << seed;
        EXPECT_EQ(r.old_unmarked, r.new_unmarked) << "seed " << seed;
        // The same compare with the switches ignored. Where its marks differ, the input would
        // expose an engine that did not pass them on.
        search_result const inherited = run_recursive(x, y, 0, &limits, false);
        if (inherited.old_marks != r.old_marks || inherited.new_marks != r.new_marks) {
            flag_sensitive++;
        }
    }
    EXPECT_GT(flag_sensitive, 5);  // the inputs do tell handed-down switches from inherited ones
}

// Long ranges go on from the sweeps of the splits before them. With limits that cut after a few
// passes, such splits come often on small inputs: sweeps far apart and close together, cut by
// the heuristics on either side or by the cost limit, and far longer sides than the limit.
TEST_P(DiffSearchThreadsTest, LongRangesSplitAsTheRecursiveDescriptionSplitsThem) {
    search_limits const tight[] = {{12, 3, 2}, {40, 5, 8}, {16, 20, 4}};
    for (int seed = 0; seed < 90; seed++) {
        std::mt19937 rng{uint32_t(seed)};
        search_limits const &limits = tight[seed % 3];
        uint32_t const alphabet = 2 + uint32_t(rng() % (seed % 2 ? 8 : 300));
        std::vector<uint32_t> const base = random_sequence(rng, 200 + int(rng() % 3000), alphabet);
        std::vector<uint32_t> x = edited(rng, base, 1 + int(rng() % 200), 100000, 8);
        std::vector<uint32_t> y = edited(rng, base, 1 + int(rng() % 200), 200000, 8);
        // Every fifth seed sets two unrelated sequences against each other, which have few long
        // runs for the heuristics to find.
        if (seed % 5 == 0) y = random_sequence(rng, int(x.size()), alphabet);
        search_result const r = run_compare(x, y, 0, &limits, GetParam());
        search_result const expected = run_recursive(x, y, 0, &limits);
        ASSERT_EQ(r.old_marks, expected.old_marks) << "seed " << seed;
        ASSERT_EQ(r.new_marks, expected.new_marks) << "seed " << seed;
        EXPECT_EQ(r.old_unmarked, r.new_unmarked) << "seed " << seed;
    }
}

// Ranges anywhere inside two sequences, of both parities, short and long, near and far apart,
// with limits that let the heuristics and the cost limit cut after a few passes as well as the
// real ones: the split equals the plain one in point, switches and passes.
TEST(SplitRangeTest, SplitsEqualThoseOfThePlainDescription) {
    std::mt19937 rng(21);
    search_limits const tight = {12, 3, 2};
    int cut = 0, met = 0;
    for (int round = 0; round < 3000; round++) {
        uint32_t const alphabet = 2 + uint32_t(rng() % (round % 3 == 0 ? 400 : 12));
        std::vector<uint32_t> const x = random_sequence(rng, 1 + int(rng() % 300), alphabet);
        std::vector<uint32_t> const y = rng() % 2
                                            ? random_sequence(rng, 1 + int(rng() % 300), alphabet)
                                            : edited(rng, x, 1 + int(rng() % 12), 1000, 8);
        // The edits may have erased everything, and a split needs at least one line on either
        // side.
        if (y.empty()) continue;
        int32_t const k1 = int32_t(x.size()), k2 = int32_t(y.size());
        int32_t const off1 = int32_t(rng() % uint32_t(k1)), off2 = int32_t(rng() % uint32_t(k2));
        // The limit lies at least one past the offset and at most at the end: for 10 lines and
        // offset 7 it is 8, 9 or 10. Unlike in the compare, the ends are not trimmed first, so
        // ranges that begin or end with equal lines are covered too.
        int32_t const lim1 = off1 + 1 + int32_t(rng() % uint32_t(k1 - off1));
        int32_t const lim2 = off2 + 1 + int32_t(rng() % uint32_t(k2 - off2));
        search_limits const real = limits_for(k1, k2);
        const search_limits *const limits = rng() % 2 ? &tight : &real;
        int const minimal = int(rng() % 4 == 0);
        // Each split gets its own vectors, so neither can profit from entries the other left
        // behind.
        reach_vectors v(k1, k2), w(k1, k2);
        split_point s, expected;
        int const passes = split_range(x.data(), off1, lim1, y.data(), off2, lim2, v.forward,
                                       v.backward, minimal, &s, limits);
        int const expected_passes =
            literal_split(x.data(), off1, lim1, y.data(), off2, lim2, w.forward, w.backward,
                          minimal, &expected, limits);
        ASSERT_EQ(passes, expected_passes) << "round " << round;
        ASSERT_EQ(s.old_pos, expected.old_pos) << "round " << round;
        ASSERT_EQ(s.new_pos, expected.new_pos) << "round " << round;
        ASSERT_EQ(s.lower_minimal, expected.lower_minimal) << "round " << round;
        ASSERT_EQ(s.upper_minimal, expected.upper_minimal) << "round " << round;
        (s.lower_minimal && s.upper_minimal ? met : cut)++;
    }
    EXPECT_GT(met, 500);  // both ways of ending a split are well covered
    EXPECT_GT(cut, 500);
}

// The first splits of a minimal compare on threads are run by all the threads together, each
// pass of a sweep cut into chunks of diagonals. Parts and chunks as small as min_part share out
// small inputs of every shape; the largest case shares out chunks of the size a real diff uses.
TEST_P(DiffSearchThreadsTest, MinimalSplitsSharedByTheThreadsEqualThoseOfOneThread) {
    std::mt19937 rng(34);
    std::vector<uint32_t> const base = random_sequence(rng, 3000, 300);
    std::vector<uint32_t> const large = random_sequence(rng, 70000, 100000);
    struct {
        const char *name;
        std::vector<uint32_t> x, y;
        int64_t min_part;
    } const cases[] = {
        {"BothEmpty", {}, {}, 2},
        {"OldEmpty", {}, random_sequence(rng, 900, 5), 2},
        {"NewEmpty", random_sequence(rng, 900, 5), {}, 2},
        {"OneLineEach", {7}, {8}, 2},
        {"AllEqual", base, base, 2},
        {"AllDifferent", random_sequence(rng, 2000, 50), std::vector<uint32_t>(2100, 99), 2},
        {"FewClasses", random_sequence(rng, 2500, 2), random_sequence(rng, 2400, 2), 8},
        {"OddDistance", base, edited(rng, base, 200, 1000), 3},
        {"EvenDistance", edited(rng, base, 150, 1000), edited(rng, base, 151, 5000), 4},
        {"Unrelated", random_sequence(rng, 3000, 40), random_sequence(rng, 2999, 40), 16},
        {"FullChunks", edited(rng, large, 4000, 200000, 4), edited(rng, large, 4000, 300000, 4),
         SEARCH_LINES_PER_PART},
    };
    for (const auto &c : cases) {
        view_arrays a(c.x), b(c.y);
        search_view va = a.view(), vb = b.view();
        search_limits const limits = limits_for(va.count, vb.count);
        ASSERT_EQ(compare_range_threads(&va, &vb, 1, &limits, GetParam(), c.min_part), 0) << c.name;
        search_result const one = run_compare(c.x, c.y, 1);
        EXPECT_EQ(a.marks(), one.old_marks) << c.name;
        EXPECT_EQ(b.marks(), one.new_marks) << c.name;
        EXPECT_EQ(a.unmarked(), b.unmarked()) << c.name;
    }
}

// The parts' reach vectors are allocated on the threads: a failure of any of them fails the
// compare, with everything given back.
TEST_P(DiffSearchThreadsTest, FailedAllocationOnAThreadFailsTheCompareAndLeaksNothing) {
    std::mt19937 rng(21);
    std::vector<uint32_t> const x = random_sequence(rng, 1200, 40);
    std::vector<uint32_t> const y = edited(rng, x, 80, 1000);
    for (int minimal = 0; minimal <= 1; minimal++) {
        search_result const expected = run_recursive(x, y, minimal);
        for (int fail_at = 1;; fail_at++) {
            view_arrays a(x), b(y);
            search_view va = a.view(), vb = b.view();
            reach_vectors v(va.count, vb.count);
            search_limits const limits = limits_for(va.count, vb.count);
            counting_heap heap;
            heap.fail_at = fail_at;
            install_counting_hooks(&heap);
            int const rc = compare_range_threads(&va, &vb, minimal, &limits, GetParam(), 32);
            ASSERT_TRUE(heap.live.empty()) << minimal << " " << fail_at;
            if (heap.failures == 0) {
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(a.marks(), expected.old_marks) << minimal;
                EXPECT_EQ(b.marks(), expected.new_marks) << minimal;
                break;
            }
            ASSERT_EQ(rc, -1) << minimal << " " << fail_at;
        }
    }
}

// One thread takes the plain compare_range path in run_compare, while the allocation test calls
// the threaded form even then.
INSTANTIATE_TEST_SUITE_P(ThreadCounts, DiffSearchThreadsTest, ::testing::Values(1, 2, 3, 8));
