// emit_unified_test.cpp - hunk assembly, checked as exact bytes of whole diffs: ranges of empty
// sides, grouping by twice the context, clipped context, the no-newline marker, sink failures.
#include "textdiff/emit_unified.h"

#include <gtest/gtest.h>

#include "textdiff/textdiff_test_util.h"

namespace {

// One row of the table below: diffing old_text against new_text with context lines around each
// change must give expected byte for byte. context is signed and 32 bits wide so that rows can
// pass -5 as well as 2147483647, whose double no longer fits in the type.
struct output_case {
    const char *name;
    std::string old_text;
    std::string new_text;
    int32_t context;
    std::string expected;
};

// Both ends are included, and a from above to gives an empty text.
std::string numbered(int from, int to) {  // lines "from\n" .. "to\n"
    std::string text;
    for (int i = from; i <= to; i++) text += std::to_string(i) + "\n";
    return text;
}

}  // namespace

TEST(EmitUnifiedTest, WritesTheDescribedHunks) {
    output_case const cases[] = {
        {"EmptyOldFile", "", "a\nb\n", 3, "@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"EmptiedFile", "a\nb\nc\n", "", 3, "@@ -1,3 +0,0 @@\n-a\n-b\n-c\n"},
        {"InsertionBeforeFirstLineWithoutContext", "a\nb\n", "X\na\nb\n", 0,
         "@@ -0,0 +1,1 @@\n+X\n"},
        {"InsertionAfterLineFiveWithoutContext", numbered(1, 8),
         numbered(1, 5) + "X\n" + numbered(6, 8), 0, "@@ -5,0 +6,1 @@\n+X\n"},
        {"DeletionWithoutContext", numbered(1, 8), numbered(1, 4) + numbered(6, 8), 0,
         "@@ -5,1 +4,0 @@\n-5\n"},
        {"ChangeAtTheStartShortensLeadingContext", "a\nb\nc\nd\ne\nf\n", "X\nb\nc\nd\ne\nf\n", 3,
         "@@ -1,4 +1,4 @@\n-a\n+X\n b\n c\n d\n"},
        {"ChangeNearTheEndShortensTrailingContext", "a\nb\nc\nd\ne\nf\n", "a\nb\nc\nd\nX\nf\n", 3,
         "@@ -2,5 +2,5 @@\n b\n c\n d\n-e\n+X\n f\n"},
        {"OneLineChangeInTheMiddle", numbered(1, 20), numbered(1, 9) + "X\n" + numbered(11, 20), 3,
         "@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+X\n 11\n 12\n 13\n"},
        {"GapOfTwiceTheContextJoins", numbered(1, 12), "1\n2\nX\n4\n5\n6\n7\n8\n9\nY\n11\n12\n", 3,
         "@@ -1,12 +1,12 @@\n 1\n 2\n-3\n+X\n 4\n 5\n 6\n 7\n 8\n 9\n-10\n+Y\n 11\n 12\n"},
        {"GapOfTwiceTheContextPlusOneSeparates", numbered(1, 13),
         "1\n2\nX\n4\n5\n6\n7\n8\n9\n10\nY\n12\n13\n", 3,
         "@@ -1,6 +1,6 @@\n 1\n 2\n-3\n+X\n 4\n 5\n 6\n"
         "@@ -8,6 +8,6 @@\n 8\n 9\n 10\n-11\n+Y\n 12\n 13\n"},
        {"GapWithoutContextJoinsOnlyTouching", "a\nb\nc\n", "X\nb\nY\n", 0,
         "@@ -1,1 +1,1 @@\n-a\n+X\n@@ -3,1 +3,1 @@\n-c\n+Y\n"},
        {"NegativeContextCountsAsZero", "a\nb\nc\n", "a\nX\nc\n", -5, "@@ -2,1 +2,1 @@\n-b\n+X\n"},
        {"HugeContextShowsTheWholeFile", "a\nb\nc\n", "a\nX\nc\n", 2147483647,
         "@@ -1,3 +1,3 @@\n a\n-b\n+X\n c\n"},
        {"MarkerAfterRemovedLine", "a\nb", "a\n", 3,
         "@@ -1,2 +1,1 @@\n a\n-b\n\\ No newline at end of file\n"},
        {"MarkerAfterAddedLine", "a\n", "a\nb", 3,
         "@@ -1,1 +1,2 @@\n a\n+b\n\\ No newline at end of file\n"},
        {"MarkerAfterSharedLastLineOnce", "a\nb\nc", "X\nb\nc", 3,
         "@@ -1,3 +1,3 @@\n-a\n+X\n b\n c\n\\ No newline at end of file\n"},
        {"NewlineAddedAtTheEnd", "a\nb\nc", "a\nb\nc\n", 3,
         "@@ -1,3 +1,3 @@\n a\n b\n-c\n\\ No newline at end of file\n+c\n"},
        {"NewlineRemovedAtTheEnd", "c\n", "c", 3,
         "@@ -1,1 +1,1 @@\n-c\n+c\n\\ No newline at end of file\n"},
        {"CarriageReturnsAreLineBytes", "a\r\nb\r\n", "a\r\nc\r\n", 1,
         "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(diff_texts(c.old_text, c.new_text, c.context), c.expected) << c.name;
    }
}

TEST(EmitUnifiedTest, EqualFilesWriteNothing) {
    EXPECT_EQ(diff_texts("a\nb\n", "a\nb\n"), "");
    EXPECT_EQ(diff_texts("", ""), "");
    // A missing final newline shared by both files is no change, so not even the marker appears.
    EXPECT_EQ(diff_texts("x", "x"), "");
}

TEST(EmitUnifiedTest, EachHeaderAndBodyLineIsOneSinkCall) {
    test_memfile old_file("a\nb\nc");
    test_memfile new_file("a\nX\nc");
    string_sink out;
    output_sink const sink = out.sink();
    emit_options const emit = {3};
    ASSERT_EQ(text_diff(old_file, new_file, 0, &emit, &sink), 0);
    EXPECT_EQ(out.out, "@@ -1,3 +1,3 @@\n a\n-b\n+X\n c\n\\ No newline at end of file\n");
    // Five calls: the header as one range, then four body lines. The last has three ranges because
    // the marker travels in the same call as the line it belongs to.
    EXPECT_EQ(out.range_counts, (std::vector<int32_t>{1, 2, 2, 2, 3}));
}

TEST(EmitUnifiedTest, SinkFailureStopsAtOnce) {
    std::string const old_text = numbered(1, 30);
    std::string const new_text = "X\n" + numbered(2, 19) + "Y\n" + numbered(21, 30);
    std::string const whole = diff_texts(old_text, new_text);
    prepared_env prepared(old_text, new_text);
    ASSERT_TRUE(prepared.ok);
    prepared.set_marks({0, 19}, {0, 19});
    diff_change *script = nullptr;
    ASSERT_EQ(build_edit_script(&prepared.env, &script), 0);
    emit_options const emit = {3};
    // The loop needs no bound: it ends at the first fail_after large enough for the whole diff to
    // be written. Every round emits the same script again, so emitting must leave it unchanged.
    for (int fail_after = 0;; fail_after++) {
        string_sink out;
        out.fail_after = fail_after;
        output_sink const sink = out.sink();
        int const rc = emit_unified(&prepared.env, script, &sink, &emit, false);
        if (rc == 0) {
            EXPECT_EQ(out.out, whole);
            break;
        }
        ASSERT_EQ(rc, -1);
        // The failed call is not counted: with fail_after at 0 the count stays 0.
        EXPECT_EQ(out.calls, fail_after) << "a write after the failed one";
        // Whatever arrived before the failure must be an exact beginning of the full diff.
        EXPECT_EQ(out.out, whole.substr(0, out.out.size()));
    }
    free_edit_script(script);
}

TEST(EmitUnifiedTest, NullScriptWritesNothing) {
    // The texts differ on purpose: the output follows the script alone, and a null script means no
    // changes, which is success.
    prepared_env prepared("a\n", "b\n");
    ASSERT_TRUE(prepared.ok);
    string_sink out;
    output_sink const sink = out.sink();
    emit_options const emit = {3};
    EXPECT_EQ(emit_unified(&prepared.env, nullptr, &sink, &emit, false), 0);
    EXPECT_EQ(out.calls, 0);
}
