// patch_apply_test.cpp - placing, applying and rejecting hunks: worked examples with exact bytes
// for the search, fuzz, directions, line ends, rejects, malformed patches and failures.
#include "textpatch/patch_apply.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct patch_run {
    int rc;
    std::string out;
    std::string rejects;
};

patch_run run_patch(std::string_view original, std::string_view patch,
                    int32_t mode = PATCH_NORMAL) {
    test_memfile orig_file(original), patch_file(patch);
    string_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    int const rc = patch_apply(orig_file, patch_file, mode, &result_sink, &reject_sink);
    return {rc, result.out, reject.out};
}

// "l<first>\n" ... "l<last>\n", with the lines in `replaced` written as "zz\n" instead.
std::string numbered(int first, int last, const std::set<int> &replaced = {}) {
    std::string text;
    for (int i = first; i <= last; i++) {
        text += replaced.count(i) != 0 ? "zz\n" : "l" + std::to_string(i) + "\n";
    }
    return text;
}

const std::string marker = "\\ No newline at end of file\n";

}  // namespace

TEST(LinesEqualTest, LineEndsNeverMatterBlanksOnlyWhenAsked) {
    struct {
        const char *orig;
        const char *patch;
        uint32_t flags;
        bool equal;
    } const cases[] = {
        {"abc\n", "abc\n", 0, true},
        {"abc\r\n", "abc\n", 0, true},
        {"abc", "abc\n", 0, true},        // unterminated last line
        {"abc\r\r\n\n", "abc", 0, true},  // any number and order of line-end bytes
        {"\n", "", 0, true},
        {"abc\n", "abd\n", 0, false},
        {"abc\n", "ab\n", 0, false},
        {"\tx\n", "    x\n", 0, false},
        {"\tx\n", "    x\n", PATCH_IGNORE_BLANKS, true},
        {"x \t\r\n", "x\n", PATCH_IGNORE_BLANKS, true},
        {"x\r \n", "x\n", PATCH_IGNORE_BLANKS, false},  // the CR is not at the end any more
        {"a b\n", "ab\n", PATCH_IGNORE_BLANKS, false},  // inner blanks count
        {" \t \n", "\n", PATCH_IGNORE_BLANKS, true},
    };
    for (const auto &c : cases) {
        patch_reader reader{};
        reader.flags = c.flags;
        std::string const orig = c.orig, patch = c.patch;
        EXPECT_EQ(lines_equal(&reader, orig.data(), int32_t(orig.size()), patch.data(),
                              int32_t(patch.size())),
                  c.equal ? 1 : 0)
            << orig << "|" << patch << "|" << c.flags;
    }
}

TEST(PatchApplyTest, EmptyPatchCopiesTheOriginalAndOneWithoutHunksIsRefused) {
    for (const char *original : {"", "a\nb\n", "a\nno newline"}) {
        patch_run const empty = run_patch(original, "");
        EXPECT_EQ(empty.rc, 0);
        EXPECT_EQ(empty.out, original);
        EXPECT_EQ(empty.rejects, "");
        for (const char *patch : {"--- a\n+++ b\n", "just a comment\n", "\\ marker\n", "\n"}) {
            patch_run const r = run_patch(original, patch);
            EXPECT_EQ(r.rc, -1) << patch;
            EXPECT_EQ(r.out, "") << patch;
            EXPECT_EQ(r.rejects, "") << patch;
        }
    }
}

TEST(PatchApplyTest, HunkThatFitsWhereStatedIsExact) {
    std::string const patch =
        "--- a\n+++ b\n"
        "@@ -3,5 +3,6 @@\n l3\n l4\n-l5\n+L5\n+new\n l6\n l7\n"
        "@@ -9,2 +10,1 @@\n l9\n-l10\n";
    patch_run const r = run_patch(numbered(1, 10), patch);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, numbered(1, 4) + "L5\nnew\n" + numbered(6, 9));
    EXPECT_EQ(r.rejects, "");
}

TEST(PatchApplyTest, ResultLinesComeOneRangePerLine) {
    test_memfile orig_file(numbered(1, 6)), patch_file("@@ -3,3 +3,3 @@\n l3\n-l4\n+L4\n l5\n");
    string_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    ASSERT_EQ(patch_apply(orig_file, patch_file, PATCH_NORMAL, &result_sink, &reject_sink), 0);
    EXPECT_EQ(result.out, "l1\nl2\nl3\nL4\nl5\nl6\n");
    // l1..l3 in one call, the added line, then l5..l6 in one call.
    EXPECT_EQ(result.range_counts, (std::vector<int32_t>{3, 1, 2}));
}

TEST(PatchApplyTest, OutwardSearchFindsMovedLines) {
    std::string const patch = "@@ -3,5 +3,5 @@\n l3\n l4\n-l5\n+L5\n l6\n l7\n";
    // Five lines were inserted before: the hunk fits 5 lines further down.
    patch_run const down = run_patch("x1\nx2\nx3\nx4\nx5\n" + numbered(1, 10), patch);
    EXPECT_EQ(down.rc, 1);
    EXPECT_EQ(down.out, "x1\nx2\nx3\nx4\nx5\n" + numbered(1, 4) + "L5\n" + numbered(6, 10));
    // Two lines were removed before: the hunk fits 2 lines further up.
    patch_run const up = run_patch(numbered(3, 10), patch);
    EXPECT_EQ(up.rc, 1);
    EXPECT_EQ(up.out, numbered(3, 4) + "L5\n" + numbered(6, 10));
}

TEST(PatchApplyTest, LaterOfTwoEqualDistancePlacesWins) {
    patch_run const r = run_patch("a\nq\na\n", "@@ -2 +2 @@\n-a\n+A\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "a\nq\nA\n");
}

TEST(PatchApplyTest, BackwardSearchStopsAtLinesAlreadyWritten) {
    // The second hunk's line only stands before the first hunk's change: rejected.
    patch_run const r = run_patch("a\nb\nc\nd\ne\n", "@@ -4 +4 @@\n-d\n+D\n@@ -5 +5 @@\n-b\n+B\n");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "a\nb\nc\nD\ne\n");
    EXPECT_EQ(r.rejects, "@@ -5,1 +5,1 @@\n-b\n+B\n");
}

TEST(PatchApplyTest, StatedPlaceBeforeWrittenLinesIsSkipped) {
    // Hunks out of order: the second hunk fits where it is stated, but that line is already
    // written. The search goes on and finds the same line further down.
    std::string const patch = "@@ -4 +4 @@\n-d\n+D\n@@ -2 +2 @@\n-x\n+X\n";
    patch_run const moved = run_patch("a\nx\nc\nd\nx\nf\n", patch);
    EXPECT_EQ(moved.rc, 1);
    EXPECT_EQ(moved.out, "a\nx\nc\nD\nX\nf\n");
    EXPECT_EQ(moved.rejects, "");
    // Without a later place the hunk is rejected and no written line is touched again.
    patch_run const rejected = run_patch("a\nx\nc\nd\ne\n", patch);
    EXPECT_EQ(rejected.rc, 0);
    EXPECT_EQ(rejected.out, "a\nx\nc\nD\ne\n");
    EXPECT_EQ(rejected.rejects, "@@ -2,1 +2,1 @@\n-x\n+X\n");
    // An insertion stated before the written lines goes right after them.
    patch_run const inserted =
        run_patch("a\nb\nc\nd\ne\n", "@@ -4 +4 @@\n-d\n+D\n@@ -1,0 +2 @@\n+i\n");
    EXPECT_EQ(inserted.rc, 1);
    EXPECT_EQ(inserted.out, "a\nb\nc\nD\ni\ne\n");
}

TEST(PatchApplyTest, FuzzToleratesOnlyEdgeContextByHunkSize) {
    // Each hunk turns the lines in `changed` to upper case; the original has the lines in
    // `differing` replaced. When the hunk applies, the original's version of them is kept.
    const std::string seven = "@@ -5,7 +5,7 @@\n l5\n l6\n l7\n-l8\n+L8\n l9\n l10\n l11\n";
    const std::string five = "@@ -5,5 +5,5 @@\n l5\n l6\n-l7\n+L7\n l8\n l9\n";
    const std::string four = "@@ -5,4 +5,4 @@\n l5\n-l6\n+L6\n l7\n l8\n";
    const std::string two_changes =
        "@@ -4,9 +4,9 @@\n l4\n l5\n l6\n-l7\n+L7\n l8\n-l9\n+L9\n l10\n l11\n l12\n";
    struct {
        const std::string &hunk;
        std::set<int> changed;
        std::set<int> differing;
        bool applies;
    } const cases[] = {
        {seven, {8}, {}, true},
        {seven, {8}, {5}, true},
        {seven, {8}, {11}, true},
        {seven, {8}, {5, 6, 7}, true},  // three leading lines at fuzz 3
        {seven, {8}, {5, 6, 11}, true},
        {seven, {8}, {9}, true},             // the first trailing line is an edge line at fuzz 3
        {seven, {8}, {5, 6, 7, 11}, false},  // four of the six differ
        {seven, {8}, {8}, false},            // a removed line never differs
        {five, {7}, {5}, true},
        {five, {7}, {9}, true},
        {five, {7}, {6}, false},  // only the outermost line of each edge at fuzz 1
        {five, {7}, {5, 9}, false},
        {four, {6}, {}, true},
        {four, {6}, {5}, false},  // up to 4 source lines: no fuzz
        {four, {6}, {8}, false},
        {two_changes, {7, 9}, {4, 12}, true},
        {two_changes, {7, 9}, {8}, false},  // context between changes never differs
    };
    for (const auto &c : cases) {
        std::set<int> upper = c.changed;
        std::string expected;
        for (int i = 1; i <= 20; i++) {
            if (c.differing.count(i) != 0) {
                expected += "zz\n";
            } else {
                expected += (upper.count(i) != 0 ? "L" : "l") + std::to_string(i) + "\n";
            }
        }
        patch_run const r = run_patch(numbered(1, 20, c.differing), c.hunk);
        std::string const label = c.hunk + " differing " + std::to_string(c.differing.size());
        if (c.applies) {
            EXPECT_EQ(r.rc, c.differing.empty() ? 0 : 1) << label;
            EXPECT_EQ(r.out, expected) << label;
            EXPECT_EQ(r.rejects, "") << label;
        } else {
            EXPECT_EQ(r.rc, 0) << label;
            EXPECT_EQ(r.out, numbered(1, 20, c.differing)) << label;
            EXPECT_EQ(r.rejects, c.hunk) << label;
        }
    }
}

TEST(PatchApplyTest, TrailingContextBeyondTheEndNeedsFuzzOne) {
    // The original lost its last line l9.
    patch_run const six =
        run_patch(numbered(1, 8), "@@ -4,6 +4,6 @@\n l4\n l5\n l6\n-l7\n+L7\n l8\n l9\n");
    EXPECT_EQ(six.rc, 1);
    EXPECT_EQ(six.out, numbered(1, 6) + "L7\nl8\n");
    std::string const four = "@@ -6,4 +6,4 @@\n l6\n-l7\n+L7\n l8\n l9\n";
    patch_run const short_hunk = run_patch(numbered(1, 8), four);
    EXPECT_EQ(short_hunk.rc, 0);
    EXPECT_EQ(short_hunk.out, numbered(1, 8));
    EXPECT_EQ(short_hunk.rejects, four);
}

TEST(PatchApplyTest, MissingLeadingContextMatchesAtNegativePosition) {
    // The original lost h1, the first line the hunk expects.
    patch_run const r = run_patch("h2\nh3\nx\nc1\nc2\nc3\n",
                                  "@@ -1,7 +1,7 @@\n h1\n h2\n h3\n-x\n+X\n c1\n c2\n c3\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "h2\nh3\nX\nc1\nc2\nc3\n");
    EXPECT_EQ(r.rejects, "");
}

TEST(PatchApplyTest, RejectStartIsShiftedByTheNetLinesAdded) {
    std::string const patch =
        "@@ -2,3 +2,5 @@\n l2\n-l3\n+A\n+B\n+C\n l4\n"   // +3 -1
        "@@ -8,3 +10,4 @@\n l8\n-l9\n+D\n+E\n l10\n"     // +2 -1
        "@@ -15,3 +18,3 @@\n l15\n-nothere\n+F\n l17\n"  // rejected
        "@@ -19,0 +22 @@\n+G\n";                         // still applies after the reject
    patch_run const r = run_patch(numbered(1, 20), patch);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out,
              "l1\nl2\nA\nB\nC\n" + numbered(4, 8) + "D\nE\n" + numbered(10, 19) + "G\nl20\n");
    EXPECT_EQ(r.rejects, "@@ -18,3 +18,3 @@\n l15\n-nothere\n+F\n l17\n");
}

TEST(PatchApplyTest, ReverseDirectionTurnsTheNewFileBack) {
    std::string const patch =
        "@@ -3,5 +3,6 @@\n l3\n l4\n-l5\n+L5\n+new\n l6\n l7\n"
        "@@ -9,2 +10,1 @@\n l9\n-l10\n";
    std::string const old_file = numbered(1, 10);
    std::string const new_file = numbered(1, 4) + "L5\nnew\n" + numbered(6, 9);
    patch_run const r = run_patch(new_file, patch, PATCH_REVERSE);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, old_file);
    EXPECT_EQ(r.rejects, "");
}

TEST(PatchApplyTest, ReverseRejectSwapsRangesAndPrefixes) {
    std::string const patch =
        "@@ -1,2 +1,3 @@\n a\n+b\n c\n"                  // reverse: removes b
        "@@ -5,3 +6,4 @@\n l5\n-l6\n+L6\n+more\n l7\n";  // not in the file: rejected
    patch_run const r = run_patch("a\nb\nc\nd\n", patch, PATCH_REVERSE);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "a\nc\nd\n");
    // The new range comes first, shifted by the one line taken away; "+" and "-" swapped.
    EXPECT_EQ(r.rejects, "@@ -5,4 +5,3 @@\n l5\n+l6\n-L6\n-more\n l7\n");
}

TEST(PatchApplyTest, RejectedLinesWithoutNewlineGetTheMarker) {
    std::string const patch = "@@ -1,2 +1,2 @@\n q\n-x\n" + marker + "+\n" + marker;
    // Normal direction: the lines are written as they stand, each followed by the marker.
    patch_run const normal = run_patch("a\n", patch);
    EXPECT_EQ(normal.rc, 0);
    EXPECT_EQ(normal.rejects, "@@ -1,2 +1,2 @@\n q\n-x\n" + marker + "+\n" + marker);
    // Reverse: "-x" becomes "+x" with the marker; the "+" line that holds only its prefix
    // becomes "-" and keeps its marker, so the next line does not run into it.
    patch_run const reverse = run_patch("a\n", patch, PATCH_REVERSE);
    EXPECT_EQ(reverse.rc, 0);
    EXPECT_EQ(reverse.rejects, "@@ -1,2 +1,2 @@\n q\n+x\n" + marker + "-\n" + marker);
}

TEST(PatchApplyTest, AddedLineWithMarkerEndsTheResultWithoutNewline) {
    patch_run const r = run_patch("a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n" + marker);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "a\nc");
    // And the other way: an unterminated last line gains its newline.
    patch_run const back = run_patch("a\nc", "@@ -1,2 +1,2 @@\n a\n-c\n" + marker + "+c\n");
    EXPECT_EQ(back.rc, 0);
    EXPECT_EQ(back.out, "a\nc\n");
}

TEST(PatchApplyTest, IgnoreBlanksMatchesIndentationAndKeepsTheOriginal) {
    std::string const original = "\tint x;\n  y  \nz\n";
    std::string const patch = "@@ -1,3 +1,3 @@\n     int x;\n-y\n+Y\n z\n";
    patch_run const blanks = run_patch(original, patch, PATCH_NORMAL | PATCH_IGNORE_BLANKS);
    EXPECT_EQ(blanks.rc, 0);
    EXPECT_EQ(blanks.out, "\tint x;\nY\nz\n");
    patch_run const exact = run_patch(original, patch);
    EXPECT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.out, original);
    EXPECT_EQ(exact.rejects, patch);
}

TEST(PatchApplyTest, CrlfOriginalAcceptsLfPatch) {
    patch_run const r = run_patch("a\r\nb\r\nc\r\nd\r\n", "@@ -1,4 +1,4 @@\n a\n-b\n+B\n c\n d\n");
    EXPECT_EQ(r.rc, 0);
    // Context keeps the original's line ends; the added line takes them too, since the patch is
    // all LF and the original all CRLF.
    EXPECT_EQ(r.out, "a\r\nB\r\nc\r\nd\r\n");
}

namespace {

// The line end of line i in a text of the style "\n", "\r\n", or "m" for mixed: the first line
// CRLF, the others LF.
std::string end_of(const std::string &style, size_t i) {
    if (style != "m") return style;
    return i == 0 ? "\r\n" : "\n";
}

// lines joined with the style's line ends, the last one without when unterminated is set.
std::string with_ends(const std::vector<std::string> &lines, const std::string &style,
                      bool unterminated = false) {
    std::string text;
    for (size_t i = 0; i < lines.size(); i++) {
        text += lines[i];
        if (i + 1 < lines.size() || !unterminated) text += end_of(style, i);
    }
    return text;
}

}  // namespace

// Added lines take the original's line end when the original and the patch each have one kind
// of line end and the two differ; otherwise they are written as the patch has them. The patch's
// kind counts every line: a mixed patch here is one whose first header line alone is CRLF.
TEST(PatchApplyTest, AddedLinesTakeTheOriginalsLineEndWhenBothAreOfOneKind) {
    struct {
        std::string original;
        std::string patch;
        std::string added;  // the line end of the added line
    } const cases[] = {
        {"\n", "\n", "\n"},     {"\n", "\r\n", "\n"},     {"\n", "m", "\n"},
        {"\r\n", "\n", "\r\n"}, {"\r\n", "\r\n", "\r\n"}, {"\r\n", "m", "\n"},
        {"m", "\n", "\n"},      {"m", "\r\n", "\r\n"},    {"m", "m", "\n"},
    };
    for (const auto &c : cases) {
        std::string const label = "original " + c.original + " patch " + c.patch;
        std::string const patch =
            with_ends({"--- a", "+++ b", "@@ -1,3 +1,3 @@", " a", "-b", "+B", " c"}, c.patch);
        std::string const a = "a" + end_of(c.original, 0), c_line = "c" + end_of(c.original, 2);
        patch_run const forward = run_patch(with_ends({"a", "b", "c"}, c.original), patch);
        EXPECT_EQ(forward.rc, 0) << label;
        EXPECT_EQ(forward.out, a + "B" + c.added + c_line) << label;
        patch_run const backward =
            run_patch(with_ends({"a", "B", "c"}, c.original), patch, PATCH_REVERSE);
        EXPECT_EQ(backward.rc, 0) << label;
        EXPECT_EQ(backward.out, a + "b" + c.added + c_line) << label;
        // A line without a newline stays without one. Before the marker of a CRLF patch, the
        // carriage return was the line's end: dropped where added lines take the LF of the file.
        std::string const marked =
            with_ends({"--- a", "+++ b", "@@ -1,3 +1,3 @@", " a", " b", "-c",
                       "\\ No newline at end of file", "+C", "\\ No newline at end of file"},
                      c.patch);
        std::string const kept = c.patch == "\r\n" && c.original != "\n" ? "\r" : "";
        std::string const two_lines = a + "b" + end_of(c.original, 1);
        patch_run const last = run_patch(with_ends({"a", "b", "c"}, c.original, true), marked);
        EXPECT_EQ(last.rc, 0) << label;
        EXPECT_EQ(last.out, two_lines + "C" + kept) << label;
        patch_run const last_back =
            run_patch(with_ends({"a", "b", "C"}, c.original, true), marked, PATCH_REVERSE);
        EXPECT_EQ(last_back.rc, 0) << label;
        EXPECT_EQ(last_back.out, two_lines + "c" + kept) << label;
    }
}

// An out-of-order hunk after a hunk that removed 20 lines: its start, moved by the lines removed,
// would fall below line 1; the reject states line 1 instead, a header that patch readers take.
// Worked examples of the line-end rule: a -U0 patch that adds a CRLF line to an LF file has LF
// headers, so it is mixed and the line stays as written; the -U0 diff of a CRLF file whose only
// change is an added LF line is all LF, so the line is written with CRLF.
TEST(PatchApplyTest, LineEndsOfAddedLinesInOneLinePatches) {
    struct {
        const char *original, *patch, *result;
    } const cases[] = {
        {"a\nb\n", "--- a\n+++ b\n@@ -1,0 +2 @@\n+x\r\n", "a\nx\r\nb\n"},
        {"a\r\nb\r\n", "@@ -1,0 +2 @@\n+x\n", "a\r\nx\r\nb\r\n"},
        {"a\r\nb\r\n", "@@ -1,0 +2 @@\r\n+x\r\n", "a\r\nx\r\nb\r\n"},
        {"a\nb\n", "@@ -1,0 +2 @@\r\n+x\r\n", "a\nx\nb\n"},
        {"a\nb\n", "@@ -1,0 +2 @@\r\n+\r\n", "a\n\nb\n"},  // an empty line
        {"a\nb", "@@ -1,0 +2 @@\r\n+x\r\n", "a\nx\nb"},
        {"a", "@@ -1 +1 @@\r\n-a\r\n+x\r\n", "x\r\n"},  // no newline in the original
    };
    for (const auto &c : cases) {
        patch_run const r = run_patch(c.original, c.patch);
        EXPECT_EQ(r.rc, 0) << c.patch;
        EXPECT_EQ(r.out, c.result) << c.patch;
    }
}

TEST(PatchApplyTest, RejectStartStaysAtLineOneOrAbove) {
    std::string original, removal = "@@ -50,20 +49,0 @@\n";
    for (int i = 1; i <= 100; i++) original += std::to_string(i) + "\n";
    for (int i = 50; i < 70; i++) removal += "-" + std::to_string(i) + "\n";
    struct {
        const char *hunk;
        const char *reject;
    } const cases[] = {
        {"@@ -5,1 +5,1 @@\n-zzz\n+yyy\n", "@@ -1,1 +5,1 @@\n-zzz\n+yyy\n"},
        {"@@ -5,1 +5,2 @@\n zzz\n+yyy\n", "@@ -1,1 +5,2 @@\n zzz\n+yyy\n"},
        {"@@ -30,2 +30,1 @@\n-zzz\n-30\n+yyy\n", "@@ -10,2 +30,1 @@\n-zzz\n-30\n+yyy\n"},
    };
    for (const auto &c : cases) {
        patch_run const r = run_patch(original, removal + c.hunk);
        EXPECT_EQ(r.rc, 0) << c.hunk;
        EXPECT_EQ(r.rejects, c.reject) << c.hunk;
        // The reject reads back: applied, it is rejected again, not refused.
        EXPECT_EQ(run_patch(r.out, r.rejects).rc, 0) << c.hunk;
    }
}

TEST(PatchApplyTest, EmptyOriginalTakesAnInsertion) {
    patch_run const r = run_patch("", "@@ -0,0 +1,2 @@\n+x\n+y\n");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "x\ny\n");
    patch_run const mid = run_patch(numbered(1, 5), "@@ -3,0 +4 @@\n+ins\n");
    EXPECT_EQ(mid.rc, 0);
    EXPECT_EQ(mid.out, numbered(1, 3) + "ins\n" + numbered(4, 5));
}

TEST(PatchApplyTest, InsertionBeyondTheEndGoesAtTheEnd) {
    // A hunk without source lines fits anywhere, but no place lies beyond the end of the file:
    // the nearest one is the end, applied there and counted inexact; later hunks still apply.
    patch_run const r = run_patch("a\n", "@@ -5,0 +6 @@\n+x\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "a\nx\n");
    patch_run const two = run_patch("a\nb\n", "@@ -9,0 +10 @@\n+x\n@@ -12,0 +14 @@\n+y\n");
    EXPECT_EQ(two.rc, 2);
    EXPECT_EQ(two.out, "a\nb\nx\ny\n");
    EXPECT_EQ(two.rejects, "");
}

TEST(PatchApplyTest, StartFarBeyondTheEndIsSearchedFromTheFileEnd) {
    // The search skips the places past the end that cannot match: the hunk is found at the top
    // (the same place a step by step search would reach) or rejected, without walking 2e9 lines.
    patch_run const found =
        run_patch("a\nb\nd\n", "@@ -2000000000,3 +2000000000,3 @@\n a\n-b\n+c\n d\n");
    EXPECT_EQ(found.rc, 1);
    EXPECT_EQ(found.out, "a\nc\nd\n");
    patch_run const reverse =
        run_patch("a\nc\nd\n", "@@ -1,3 +2147483647,3 @@\n a\n-b\n+c\n d\n", PATCH_REVERSE);
    EXPECT_EQ(reverse.rc, 1);
    EXPECT_EQ(reverse.out, "a\nb\nd\n");
    // Rejected after a line was added: the shifted start would go past 32 bits, which no header
    // may state; it stays at the largest start a patch reader takes.
    patch_run const rejected =
        run_patch("a\n", "@@ -0,0 +1 @@\n+new\n@@ -2147483647 +2147483647 @@\n-q\n+r\n");
    EXPECT_EQ(rejected.rc, 0);
    EXPECT_EQ(rejected.out, "new\na\n");
    EXPECT_EQ(rejected.rejects, "@@ -2147483647,1 +2147483647,1 @@\n-q\n+r\n");
}

TEST(PatchApplyTest, MalformedHunkFailsAndKeepsWhatWasWritten) {
    std::string const first = "@@ -3,5 +3,6 @@\n l3\n l4\n-l5\n+L5\n+new\n l6\n l7\n";
    const char *const bad[] = {
        "@@ -9,2 +10,2 @@\n-l9\njunk\n+L9\n",  // body line with another prefix
        "@@ -9,2 +10,2 @@\n-l9\n\r\n+L9\n",    // carriage return line
        "@@ -9 +10 @@\n-l9\n+L9\n+more\n",     // a body line after the counts were met
        "@@ -9,2 +10 @@\n-l9\n+L9\n",          // counts disagree
        "@@ -9 +10\n-l9\n+L9\n",               // header without closing @@
        "@@ -2147483648 +10 @@\n-l9\n+L9\n",   // number beyond 32 bits
    };
    for (const char *b : bad) {
        patch_run const r = run_patch(numbered(1, 10), first + b);
        EXPECT_EQ(r.rc, -1) << b;
        // Up to the first hunk's last change; its trailing context was not written yet.
        EXPECT_EQ(r.out, numbered(1, 4) + "L5\nnew\n") << b;
    }
}

TEST(PatchApplyTest, UnknownDirectionFails) {
    EXPECT_EQ(run_patch("a\n", "").rc, 0);
    EXPECT_EQ(run_patch("a\n", "", 'x').rc, -1);
    EXPECT_EQ(run_patch("a\n", "", 0).rc, -1);
}

TEST(PatchApplyTest, LinesInSeveralBlocksApplyAlike) {
    std::string const original = numbered(1, 6);  // 3 bytes per line
    std::string const patch = "@@ -2,3 +2,3 @@\n l2\n-l3\n+L3\n l4\n";
    test_memfile orig_file(original, {6, 0, 9, 3}), patch_file(patch, {16, 4, 4, 4, 4});
    string_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    EXPECT_EQ(patch_apply(orig_file, patch_file, PATCH_NORMAL, &result_sink, &reject_sink), 0);
    EXPECT_EQ(result.out, "l1\nl2\nL3\nl4\nl5\nl6\n");
}

TEST(PatchApplyTest, FailingSinkFailsTheRun) {
    std::string const patch =
        "@@ -3,5 +3,6 @@\n l3\n l4\n-l5\n+L5\n+new\n l6\n l7\n"
        "@@ -12 +13 @@\n-x\n" +
        marker + "+y\n";  // rejected
    patch_run const whole = run_patch(numbered(1, 10), patch);
    ASSERT_EQ(whole.rc, 0);
    ASSERT_EQ(whole.rejects, "@@ -13,1 +13,1 @@\n-x\n" + marker + "+y\n");
    for (int which = 0; which < 2; which++) {
        for (int fail_after = 0;; fail_after++) {
            test_memfile orig_file(numbered(1, 10)), patch_file(patch);
            string_sink result, reject;
            (which == 0 ? result : reject).fail_after = fail_after;
            output_sink const result_sink = result.sink(), reject_sink = reject.sink();
            int const rc =
                patch_apply(orig_file, patch_file, PATCH_NORMAL, &result_sink, &reject_sink);
            if (rc == 0) {
                EXPECT_EQ(result.out, whole.out);
                EXPECT_EQ(reject.out, whole.rejects);
                EXPECT_GE(fail_after, 3);
                break;
            }
            ASSERT_EQ(rc, -1) << which << " " << fail_after;
        }
    }
}

TEST(PatchApplyTest, EachFailingAllocationReturnsMinusOneWithoutLeak) {
    // Enough lines after sampled long ones that both indexes must grow.
    std::string original, patch = "@@ -300,3 +300,3 @@\n 300\n-301\n+new\n 302\n";
    for (int i = 0; i < 256; i++) original += std::string(60, 'o') + "\n";
    for (int i = 256; i < 2000; i++) original += std::to_string(i) + "\n";
    std::string long_lines;
    for (int i = 0; i < 256; i++) long_lines += "comment " + std::string(60, 'c') + "\n";
    for (int i = 0; i < 1000; i++) long_lines += "c\n";
    patch = long_lines + patch;
    std::string expected = original;
    expected.replace(expected.find("\n301\n") + 1, 3, "new");
    test_memfile orig_file(original), patch_file(patch);
    for (int fail_at = 1;; fail_at++) {
        string_sink result, reject;
        output_sink const result_sink = result.sink(), reject_sink = reject.sink();
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        int const rc = patch_apply(orig_file, patch_file, PATCH_NORMAL, &result_sink, &reject_sink);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        if (heap.failures == 0) {
            EXPECT_EQ(rc, 1);  // placed one line further down than stated
            EXPECT_EQ(result.out, expected);
            EXPECT_GT(fail_at, 4);
            break;
        }
        ASSERT_EQ(rc, -1) << fail_at;
        // The original's lines are found as the hunks need them: what was written before the
        // failure is the start of the result.
        EXPECT_EQ(expected.compare(0, result.out.size(), result.out), 0) << fail_at;
    }
}

// The lines after the last hunk leave in bounded calls, so a long tail needs no range array as
// large as the file; the bytes are the original's, one range a line.
TEST(PatchApplyTailTest, LinesAfterTheLastHunkLeaveInBoundedCalls) {
    std::string original;
    for (int i = 0; i < 10000; i++) original += "line " + std::to_string(i) + "\n";
    original += "last without newline";
    test_memfile orig(original);
    test_memfile no_hunks("");
    string_sink out, rejects;
    output_sink out_sink = out.sink(), reject_sink = rejects.sink();
    ASSERT_EQ(patch_apply(orig, no_hunks, PATCH_NORMAL, &out_sink, &reject_sink), 0);
    EXPECT_EQ(out.out, original);
    EXPECT_EQ(out.range_counts, (std::vector<int32_t>{4096, 4096, 1809}));

    string_sink failing;
    failing.fail_after = 1;
    output_sink failing_sink = failing.sink();
    EXPECT_EQ(patch_apply(orig, no_hunks, PATCH_NORMAL, &failing_sink, &reject_sink), -1);
    EXPECT_EQ(failing.calls, 1);
}

// An empty line inside a body is an empty context line whose blank was stripped: it matches an
// empty line of the file in both directions, and a rejected hunk gives it its blank back.
TEST(PatchApplyTest, EmptyContextLineAppliesAndIsRejectedWithItsBlank) {
    std::string const patch = "@@ -1,4 +1,4 @@\n a\n\n-b\n+B\n c\n";
    patch_run const forward = run_patch("a\n\nb\nc\n", patch);
    EXPECT_EQ(forward.rc, 0);
    EXPECT_EQ(forward.out, "a\n\nB\nc\n");
    patch_run const backward = run_patch("a\n\nB\nc\n", patch, PATCH_REVERSE);
    EXPECT_EQ(backward.rc, 0);
    EXPECT_EQ(backward.out, "a\n\nb\nc\n");
    patch_run const rejected = run_patch("x\ny\n", patch);
    EXPECT_EQ(rejected.rc, 0);
    EXPECT_EQ(rejected.out, "x\ny\n");
    EXPECT_EQ(rejected.rejects, "@@ -1,4 +1,4 @@\n a\n \n-b\n+B\n c\n");
    patch_run const reversed = run_patch("x\ny\n", patch, PATCH_REVERSE);
    EXPECT_EQ(reversed.rejects, "@@ -1,4 +1,4 @@\n a\n \n+b\n-B\n c\n");
}
