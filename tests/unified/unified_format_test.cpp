// unified_format_test.cpp - the writing primitives shared with the patcher: decimal numbers,
// hunk headers and body lines with the no-newline marker.
#include "unified/unified_format.h"

#include <gtest/gtest.h>
#include <string.h>

#include "support/test_support.h"

// Runs the number, hunk header and line writers over tables of inputs and exact expected text. The
// emitters write to a string_sink, which keeps the bytes in out and a count of ranges in
// range_counts, so a test checks both the text and how it was handed over. The last test makes the
// sink fail and expects -1 from both emitters.
TEST(FormatDecimalTest, WritesDigitsAndTheZeroByte) {
    struct {
        int64_t value;
        const char *text;
    } const cases[] = {{0, "0"},
                       {7, "7"},
                       {10, "10"},
                       {-1, "-1"},
                       {2147483647, "2147483647"},
                       {-2147483648LL, "-2147483648"},
                       {2147483648LL, "2147483648"},
                       {INT64_MIN, "-9223372036854775808"}};
    for (const auto &c : cases) {
        char buffer[32];
        // The filler leaves no zero byte behind, so the terminator that EXPECT_STREQ needs must
        // come from format_decimal itself.
        memset(buffer, 'x', sizeof buffer);
        int const length = format_decimal(buffer, c.value);
        EXPECT_STREQ(buffer, c.text);
        // The returned length leaves out the zero byte: 2 for "-1".
        EXPECT_EQ(length, int(strlen(c.text)));
    }
}

TEST(EmitHunkHeaderTest, EmptyRangesCarryTheLineBefore) {
    struct {
        // With a count of 0 the printed start is one less than the one passed: 6,0 gives "-5,0",
        // while 7,1 stays "-7,1".
        int64_t old_first;
        int32_t old_count;
        int64_t new_first;
        int32_t new_count;
        const char *text;
    } const cases[] = {
        {1, 0, 1, 2, "@@ -0,0 +1,2 @@\n"},
        {1, 3, 1, 0, "@@ -1,3 +0,0 @@\n"},
        {6, 0, 6, 1, "@@ -5,0 +6,1 @@\n"},
        {7, 1, 7, 1, "@@ -7,1 +7,1 @@\n"},
        {-3, 2, 1, 2, "@@ --3,2 +1,2 @@\n"},  // the reject writer's negative start
        {2147483648LL, 0, 2147483648LL, 1, "@@ -2147483647,0 +2147483648,1 @@\n"},
        {-2147483647LL, 2147483647, -2147483647LL, 2147483647,
         "@@ --2147483647,2147483647 +-2147483647,2147483647 @@\n"},
    };
    for (const auto &c : cases) {
        string_sink out;
        output_sink const sink = out.sink();
        ASSERT_EQ(emit_hunk_header(c.old_first, c.old_count, c.new_first, c.new_count, &sink), 0);
        EXPECT_EQ(out.out, c.text);
        // The braces make a vector of one element with value 1, not a vector of that size.
        EXPECT_EQ(out.range_counts, std::vector<int32_t>{1});
    }
}

TEST(EmitLineTest, MarkerFollowsALineWithoutNewline) {
    struct {
        std::string line;
        const char *prefix;
        std::string text;
        // Prefix and line make 2 ranges; the marker adds a third.
        int32_t ranges;
    } const cases[] = {
        {"abc\n", "-", "-abc\n", 2},
        {"abc", "+", "+abc\n\\ No newline at end of file\n", 3},
        {"\n", " ", " \n", 2},
    };
    for (const auto &c : cases) {
        string_sink out;
        output_sink const sink = out.sink();
        ASSERT_EQ(emit_line(c.line.data(), int32_t(c.line.size()), c.prefix, 1, &sink), 0);
        EXPECT_EQ(out.out, c.text);
        EXPECT_EQ(out.range_counts, std::vector<int32_t>{c.ranges});
    }
    // 27 characters of text plus the newline before, which ends the unfinished line, and the one
    // after.
    EXPECT_EQ(NO_NEWLINE_MARKER_SIZE, 29);
}

TEST(EmitLineTest, SinkFailureIsReported) {
    string_sink out;
    out.fail_after = 0;
    output_sink const sink = out.sink();
    EXPECT_EQ(emit_line("a\n", 2, " ", 1, &sink), -1);
    EXPECT_EQ(emit_hunk_header(1, 1, 1, 1, &sink), -1);
    EXPECT_EQ(out.out, "");
}
