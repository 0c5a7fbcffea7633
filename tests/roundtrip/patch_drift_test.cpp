// patch_drift_test.cpp - patching files that moved on: the distance at which earlier hunks were
// found carries to the next ones, no hunk goes beyond the end, hunks already applied are found
// and left alone, and the counts of patch_apply_call() tell what became of every hunk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seam.h"
#include "support/test_support.h"

namespace {

// What one patching run left behind, copied out of the sinks and memfiles so that a test can
// compare it after they are gone.
struct counted_run {
    // The number of hunks placed inexactly, or -1 when the run fails. Rejected and already applied
    // hunks do not show in it, so a run can return 0 and still have rejects.
    int rc;
    std::string out;
    // Holds the already applied hunks as well as the rejected ones; only the counts tell the two
    // apart.
    std::string rejects;
    patch_counts counts;
};

// Runs the patch in memory through patch_apply_call(). It checks nothing itself, so tests can use
// it for runs that are meant to fail.
counted_run run_counted(std::string_view original, std::string_view patch,
                        int32_t mode = PATCH_NORMAL) {
    test_memfile orig_file(original), patch_file(patch);
    string_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    // Starts at -1, a value no test expects, so a call that returns early without zeroing the
    // counts is noticed. The unknown direction case below depends on this.
    patch_counts counts = {-1, -1, -1, -1};
    int const rc =
        patch_apply_call(orig_file, patch_file, mode, &result_sink, &reject_sink, &counts, nullptr);
    return {rc, result.out, reject.out, counts};
}

// Makes the patches from real diffs instead of hand-written hunks. A context of 0 gives hunks that
// can be placed by line number alone where they only insert.
std::string diff_of(std::string_view a, std::string_view b, int32_t context) {
    test_memfile old_file(a), new_file(b);
    string_sink out;
    output_sink const sink = out.sink();
    emit_options const emit = {context};
    EXPECT_EQ(text_diff(old_file, new_file, 0, &emit, &sink), 0);
    return out.out;
}

// "<prefix><first>\n" ... "<prefix><last>\n".
std::string lines(int first, int last, const std::string &prefix = "l") {
    // Stays empty when last is below first. An empty prefix gives bare numbers: lines(9, 10, "")
    // is "9\n10\n".
    std::string text;
    for (int i = first; i <= last; i++) text += prefix + std::to_string(i) + "\n";
    return text;
}

std::string repeated(const std::string &text, int times) {
    std::string all;
    for (int i = 0; i < times; i++) all += text;
    return all;
}

void expect_counts(const patch_counts &got, const patch_counts &want, const std::string &label) {
    EXPECT_EQ(got.applied, want.applied) << label;
    EXPECT_EQ(got.inexact, want.inexact) << label;
    EXPECT_EQ(got.rejected, want.rejected) << label;
    EXPECT_EQ(got.already_applied, want.already_applied) << label;
}

// One patching run and all it must produce. The return code has no field of its own, as
// check_cases() takes it from counts.inexact; a case whose run fails therefore does not fit here.
struct placement_case {
    const char *name;
    std::string original;
    std::string patch;
    int32_t mode;
    std::string out;
    std::string rejects;
    patch_counts counts;  // applied, inexact, rejected, already applied
};

// Uses checks that do not stop the test, so one wrong case does not hide the results of those
// after it; the name in each message tells which case it was.
void check_cases(const std::vector<placement_case> &cases) {
    for (const auto &c : cases) {
        counted_run const r = run_counted(c.original, c.patch, c.mode);
        EXPECT_EQ(r.rc, c.counts.inexact) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.rejects, c.rejects) << c.name;
        expect_counts(r.counts, c.counts, c.name);
    }
}

// The file the diffs are made from: a unique head, a run of a 5-line pattern (so that a hunk
// inside it also fits 5 lines before and after its place), a unique tail.
const std::string base = lines(1, 9) + repeated("p\nq\nr\ns\nt\n", 6) + lines(40, 44);
// Line 2 changed near the top, a line inserted inside the 4th repetition of the pattern.
const std::string changed = "l1\ntwo\n" + lines(3, 9) + repeated("p\nq\nr\ns\nt\n", 3) +
                            "p\nq\nr\nNEW\ns\nt\n" + repeated("p\nq\nr\ns\nt\n", 2) + lines(40, 44);
// The number of lines matters, not their text: with 3 of them a wrong repetition of the 5-line
// pattern lies nearer to the stated line than the right one. With 5 the stated line itself would
// fall on a repetition.
const std::string moved_on = "x\ny\nz\n";  // lines added on top since the diff was made

}  // namespace

TEST(PatchDriftTest, MovedHunksCarryTheirDistanceToTheNext) {
    // Three lines were added on top. The first hunk is found 3 lines down; without that
    // distance the second would fit 2 lines up (a nearer repetition) instead of 3 down.
    for (int32_t context : {0, 1, 3}) {
        std::string const label = "-C " + std::to_string(context);
        std::string const patch = diff_of(base, changed, context);
        counted_run const forward = run_counted(moved_on + base, patch);
        EXPECT_EQ(forward.out, moved_on + changed) << label;
        EXPECT_EQ(forward.rejects, "") << label;
        // Both hunks count as inexact although their text matches in full: being found away from
        // the stated line is enough.
        expect_counts(forward.counts, {0, 2, 0, 0}, label);
        EXPECT_EQ(forward.rc, 2) << label;
        // In reverse the lines added by the patch are the ones searched for, so the distance has
        // to carry over on that side too.
        counted_run const backward = run_counted(moved_on + changed, patch, PATCH_REVERSE);
        EXPECT_EQ(backward.out, moved_on + base) << label;
        EXPECT_EQ(backward.rejects, "") << label;
        expect_counts(backward.counts, {0, 2, 0, 0}, label);
    }
}

TEST(PatchDriftTest, ReappliedPatchLeavesTheTextUnchanged) {
    // The first hunk adds three lines, so the second stands applied 3 lines further down than
    // stated; 2 lines up stands a repetition where its source side fits.
    std::string const grown =
        "l1\ntwo\nand\nmore\nstill\n" + changed.substr(std::string("l1\ntwo\n").size());
    // Context 0 is left out on purpose of the check: an insertion without context cannot be
    // recognised as applied and would go in again, as a case of AlreadyAppliedHunksAreLeftAlone
    // shows.
    for (int32_t context : {1, 3}) {
        std::string const label = "-C " + std::to_string(context);
        std::string const patch = diff_of(base, grown, context);
        // Drops whatever stands before the first hunk, since the reject output is expected to hold
        // hunks only.
        std::string const hunks = patch.substr(patch.find("@@"));
        counted_run const again = run_counted(grown, patch);
        EXPECT_EQ(again.out, grown) << label;
        EXPECT_EQ(again.rejects, hunks) << label;
        expect_counts(again.counts, {0, 0, 0, 2}, label);
        // The old text is what a reversed patch leads to, so both hunks count as done here. The
        // rejects are not compared with hunks, because a reversed run writes them with their sides
        // swapped.
        counted_run const back_again = run_counted(base, patch, PATCH_REVERSE);
        EXPECT_EQ(back_again.out, base) << label;
        expect_counts(back_again.counts, {0, 0, 0, 2}, label);
    }
}

TEST(PatchDriftTest, PlacementWorkedExamples) {
    // Hunk 2 of 5 source lines: its copy 5 lines before fits with one edge line differing, and
    // so does its real place 3 lines down, whose first context line was edited.
    std::string const fuzz_patch =
        "@@ -2 +2 @@\n-l2\n+two\n"
        "@@ -10,5 +10,5 @@\n A\n B\n-X\n+Y\n D\n E\n";
    std::string const fuzz_moved =
        moved_on + "l1\nl2\nl3\nl4\nZ\nB\nX\nD\nE\nA'\nB\nX\nD\nE\nl15\n";
    std::vector<placement_case> const cases = {
        {"the first example: a moved -U0 insertion after a moved change",
         moved_on + lines(1, 10, ""),
         "@@ -2 +2 @@\n-2\n+two\n@@ -8,0 +9 @@\n+NEW\n",
         PATCH_NORMAL,
         moved_on + "1\ntwo\n" + lines(3, 8, "") + "NEW\n9\n10\n",
         "",
         {0, 2, 0, 0}},
        {"drift with fuzz",
         fuzz_moved,
         fuzz_patch,
         PATCH_NORMAL,
         moved_on + "l1\ntwo\nl3\nl4\nZ\nB\nX\nD\nE\nA'\nB\nY\nD\nE\nl15\n",
         "",
         {0, 2, 0, 0}},
        {"drift moves the stated line of every hunk, also in place",
         lines(3, 12),
         "@@ -3 +3 @@\n-l3\n+L3\n@@ -5 +5 @@\n-l5\n+L5\n",
         PATCH_NORMAL,
         "L3\nl4\nL5\n" + lines(6, 12),
         "",
         {0, 2, 0, 0}},
        {"a rejected hunk leaves the drift as it was",
         moved_on + lines(1, 10),
         "@@ -2 +2 @@\n-l2\n+L2\n@@ -5 +5 @@\n-gone\n+G\n@@ -8,0 +9 @@\n+new\n",
         PATCH_NORMAL,
         moved_on + "l1\nL2\n" + lines(3, 8) + "new\n" + lines(9, 10),
         "@@ -5,1 +5,1 @@\n-gone\n+G\n",
         {0, 2, 1, 0}},
        {"out of order: a hunk before lines already written is rejected",
         lines(1, 30),
         "@@ -20,3 +20,3 @@\n l20\n-l21\n+L21\n l22\n@@ -5,3 +5,3 @@\n l5\n-l6\n+L6\n l7\n",
         PATCH_NORMAL,
         lines(1, 20) + "L21\n" + lines(22, 30),
         "@@ -5,3 +5,3 @@\n l5\n-l6\n+L6\n l7\n",
         {1, 0, 1, 0}},
        {"out of order after a moved block: the drift does not send it back",
         lines(11, 30) + lines(1, 10),
         "@@ -5,3 +5,3 @@\n l5\n-l6\n+L6\n l7\n@@ -20,3 +20,3 @@\n l20\n-l21\n+L21\n l22\n",
         PATCH_NORMAL,
         lines(11, 30) + "l1\nl2\nl3\nl4\nl5\nL6\n" + lines(7, 10),
         "@@ -20,3 +20,3 @@\n l20\n-l21\n+L21\n l22\n",
         {0, 1, 1, 0}},
        {"the fourth example: a -U0 insertion stated beyond the end goes at the end",
         "a\nb\nc\n",
         "@@ -10,0 +11 @@\n+added\n",
         PATCH_NORMAL,
         "a\nb\nc\nadded\n",
         "",
         {0, 1, 0, 0}},
        {"beyond the end, and in reverse",
         "a\nb\nc\n",
         "@@ -11 +10,0 @@\n-added\n",
         PATCH_REVERSE,
         "a\nb\nc\nadded\n",
         "",
         {0, 1, 0, 0}},
    };
    check_cases(cases);
}

// For each hunk both sides are looked for: the source side means it is still to be applied, the
// target side that it is done. These cases fix which one wins when both are found.
TEST(PatchDriftTest, AlreadyAppliedHunksAreLeftAlone) {
    std::string const four_hunks =
        "@@ -2,2 +2,3 @@\n l2\n+ins\n l3\n"
        "@@ -6,3 +7,3 @@\n l6\n-l7\n+L7\n l8\n"
        "@@ -11,3 +12,3 @@\n l11\n-l12\n+L12\n l13\n"
        "@@ -16,3 +17,3 @@\n l16\n-l17\n+L17\n l18\n";
    std::string const all_four = "l1\nl2\nins\n" + lines(3, 6) + "L7\n" + lines(8, 11) + "L12\n" +
                                 lines(13, 16) + "L17\n" + lines(18, 20);
    std::string const half = "l1\nl2\nins\n" + lines(3, 11) + "L12\n" + lines(13, 20);
    // Hunks 1 and 3 of four_hunks again, word for word, as the half applied case expects them in
    // its rejects.
    std::string const h1 = "@@ -2,2 +2,3 @@\n l2\n+ins\n l3\n";
    std::string const h3 = "@@ -11,3 +12,3 @@\n l11\n-l12\n+L12\n l13\n";
    // The nearer side wins: stated at 8, the source at 6 beats targets at 1 and 13. When both fit
    // on one line, "x y z" is done for a hunk adding z, but still to be applied for one removing
    // it. In the far case the target is found at 101 instead of 2, so the next hunk is looked for
    // at 7 + 99 = 106, where l3 stands.
    std::vector<placement_case> const cases = {
        {"the whole patch a second time",
         all_four,
         four_hunks,
         PATCH_NORMAL,
         all_four,
         four_hunks,
         {0, 0, 0, 4}},
        {"the whole patch a second time, in reverse",
         lines(1, 20),
         four_hunks,
         PATCH_REVERSE,
         lines(1, 20),
         "@@ -2,3 +2,2 @@\n l2\n-ins\n l3\n@@ -7,3 +6,3 @@\n l6\n+l7\n-L7\n l8\n"
         "@@ -12,3 +11,3 @@\n l11\n+l12\n-L12\n l13\n@@ -17,3 +16,3 @@\n l16\n+l17\n-L17\n l18\n",
         {0, 0, 0, 4}},
        {"half applied: the rest is applied",
         half,
         four_hunks,
         PATCH_NORMAL,
         all_four,
         h1 + h3,
         {0, 2, 0, 2}},
        {"the target side farther away than the source side: applied as before",
         "a\nc\nd\nq\nq\na\nb\nd\nq\nq\nq\nq\na\nc\nd\n",
         "@@ -8,3 +8,3 @@\n a\n-b\n+c\n d\n",
         PATCH_NORMAL,
         "a\nc\nd\nq\nq\na\nc\nd\nq\nq\nq\nq\na\nc\nd\n",
         "",
         {0, 1, 0, 0}},
        {"the target side nearer than the source side: already applied",
         "q\nq\na\nc\nd\nq\nq\nq\nq\nq\na\nb\nd\n",
         "@@ -1,3 +1,3 @@\n a\n-b\n+c\n d\n",
         PATCH_NORMAL,
         "q\nq\na\nc\nd\nq\nq\nq\nq\nq\na\nb\nd\n",
         "@@ -1,3 +1,3 @@\n a\n-b\n+c\n d\n",
         {0, 0, 0, 1}},
        {"an append at the end",
         "x\ny\n",
         "@@ -1,2 +1,3 @@\n x\n y\n+z\n",
         PATCH_NORMAL,
         "x\ny\nz\n",
         "",
         {1, 0, 0, 0}},
        {"an append at the end, re-applied",
         "x\ny\nz\n",
         "@@ -1,2 +1,3 @@\n x\n y\n+z\n",
         PATCH_NORMAL,
         "x\ny\nz\n",
         "@@ -1,2 +1,3 @@\n x\n y\n+z\n",
         {0, 0, 0, 1}},
        {"an insertion repeating its context",
         "a\nb\nc\n",
         "@@ -1,2 +1,3 @@\n a\n+b\n b\n",
         PATCH_NORMAL,
         "a\nb\nb\nc\n",
         "",
         {1, 0, 0, 0}},
        {"an insertion repeating its context, re-applied",
         "a\nb\nb\nc\n",
         "@@ -1,2 +1,3 @@\n a\n+b\n b\n",
         PATCH_NORMAL,
         "a\nb\nb\nc\n",
         "@@ -1,2 +1,3 @@\n a\n+b\n b\n",
         {0, 0, 0, 1}},
        {"a removal at the end is applied, not taken as done",
         "x\ny\nz\n",
         "@@ -2,2 +2 @@\n y\n-z\n",
         PATCH_NORMAL,
         "x\ny\n",
         "",
         {1, 0, 0, 0}},
        {"a removal at the end, re-applied",
         "x\ny\n",
         "@@ -2,2 +2 @@\n y\n-z\n",
         PATCH_NORMAL,
         "x\ny\n",
         "@@ -2,2 +2,1 @@\n y\n-z\n",
         {0, 0, 0, 1}},
        {"without context nothing tells an applied hunk apart: applied again",
         "a\nnew\nb\n",
         "@@ -1,0 +2 @@\n+new\n",
         PATCH_NORMAL,
         "a\nnew\nnew\nb\n",
         "",
         {1, 0, 0, 0}},
        {"context alone changes nothing and is applied",
         "a\nb\n",
         "@@ -1,2 +1,2 @@\n a\n b\n",
         PATCH_NORMAL,
         "a\nb\n",
         "",
         {1, 0, 0, 0}},
        {"found applied far from its stated line, the drift follows its result",
         lines(1, 100, "f") + "a\nC\nd\n" + lines(1, 10),
         "@@ -2,3 +2,3 @@\n a\n-b\n+C\n d\n@@ -7 +7 @@\n-l3\n+L3\n",
         PATCH_NORMAL,
         lines(1, 100, "f") + "a\nC\nd\nl1\nl2\nL3\n" + lines(4, 10),
         "@@ -2,3 +2,3 @@\n a\n-b\n+C\n d\n",
         {0, 1, 0, 1}},
        {"lines ends and blanks count as for the source side",
         "a\r\n  c\r\nd\r\n",
         "@@ -1,3 +1,3 @@\n a\n-b\n+c\n d\n",
         PATCH_NORMAL | PATCH_IGNORE_BLANKS,
         "a\r\n  c\r\nd\r\n",
         "@@ -1,3 +1,3 @@\n a\n-b\n+c\n d\n",
         {0, 0, 0, 1}},
    };
    check_cases(cases);
}

// Hunks are counted as they are dealt with, so a failure later in the patch does not take back the
// counts of those before it.
TEST(PatchDriftTest, CountsAreZeroedAndKeptUpToAFailure) {
    // The third hunk is malformed: the two before it are counted, the run fails.
    counted_run const r = run_counted(
        lines(1, 10), "@@ -1 +1 @@\n-l1\n+L1\n@@ -3 +3 @@\n-gone\n+x\n@@ -5 +5 @@\n-l5\n?\n");
    EXPECT_EQ(r.rc, -1);
    expect_counts(r.counts, {1, 0, 1, 0}, "malformed third hunk");
    // The mode is refused before any hunk is dealt with, yet the counts must read 0 and not the -1
    // that run_counted() put there.
    counted_run const direction = run_counted("a\n", "@@ -1 +1 @@\n-a\n+b\n", 'x');
    EXPECT_EQ(direction.rc, -1);
    expect_counts(direction.counts, {0, 0, 0, 0}, "unknown direction");
}

TEST(PatchDriftTest, EachFailingAllocationReturnsMinusOneWithoutLeak) {
    // The hunks are found far from their stated lines, one of them already applied, so that
    // the search builds its line index and the anchors of both sides.
    std::string original;
    // Every third line is the same "}", so the last context line of both hunks occurs a thousand
    // times and only the numbered lines tell a place apart.
    for (int i = 0; i < 3000; i++)
        original += i % 3 == 0 ? "}\n" : "line " + std::to_string(i) + "\n";
    std::string const patch =
        "@@ -10,3 +10,3 @@\n line 2002\n-line 2003\n+changed\n }\n"
        "@@ -20,3 +20,3 @@\n line 2500\n-gone\n+line 2501\n }\n";
    std::string expected = original;
    expected.replace(expected.find("line 2003\n"), 9, "changed");
    test_memfile orig_file(original), patch_file(patch);
    // Fails the first allocation, then the second, and so on. The loop has no upper bound: it ends
    // with the first run that needs fewer allocations than fail_at and so completes.
    for (int fail_at = 1;; fail_at++) {
        string_sink result, reject;
        output_sink const result_sink = result.sink(), reject_sink = reject.sink();
        patch_counts counts;
        // A new heap for each round, so that counting starts again and live holds the blocks of
        // this run only.
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        int const rc = patch_apply_call(orig_file, patch_file, PATCH_NORMAL, &result_sink,
                                        &reject_sink, &counts, nullptr);
        // Checked before the result is looked at, so the run that completes must also have given
        // back all its memory.
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        if (heap.failures == 0) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(result.out, expected);
            EXPECT_EQ(reject.out, "@@ -20,3 +20,3 @@\n line 2500\n-gone\n+line 2501\n }\n");
            expect_counts(counts, {0, 1, 0, 1}, "whole run");
            // Makes sure that at least four different allocations were failed; otherwise the loop
            // could end early and prove little.
            EXPECT_GT(fail_at, 4);
            break;
        }
        ASSERT_EQ(rc, -1) << fail_at;
        // Output may have been written before the failure, but it has to be a beginning of the
        // right result, never wrong text.
        EXPECT_EQ(expected.compare(0, result.out.size(), result.out), 0) << fail_at;
    }
}
