// patch_read_test.cpp - line indexes with marker folding, hunk headers and hunk bodies.
#include "textpatch/patch_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::vector<std::string> lines_of(const line_index &index) {
    std::vector<std::string> lines;
    for (int32_t i = 0; i < index.line_count; i++) {
        lines.emplace_back(index.lines[i].data, size_t(index.lines[i].size));
    }
    return lines;
}

std::vector<std::string> split(std::string_view text, int fold,
                               const std::vector<int32_t> &blocks = {}) {
    test_memfile file = blocks.empty() ? test_memfile(text) : test_memfile(text, blocks);
    line_index index;
    EXPECT_EQ(split_lines(file, fold, &index), 0);
    std::vector<std::string> lines = lines_of(index);
    line_index_release(&index);
    return lines;
}

// A reader over patch text, indexed with folding; the memfile outlives the reader's use.
struct patch_text {
    explicit patch_text(std::string_view text) : file(text) {
        EXPECT_EQ(split_lines(file, 1, &reader.index), 0);
    }
    ~patch_text() {
        line_index_release(&reader.index);
    }
    test_memfile file;
    patch_reader reader{};
};

}  // namespace

TEST(ParseDecimalTest, ReadsTheDigitRunWithinTheLine) {
    std::string const text = "0042,7";
    const char *end = nullptr;
    EXPECT_EQ(parse_decimal(text.data(), text.data() + text.size(), &end), 42);
    EXPECT_EQ(end, text.data() + 4);
    EXPECT_EQ(parse_decimal(text.data(), text.data() + 2, &end), 0);  // stops at the bound
    EXPECT_EQ(end, text.data() + 2);
    EXPECT_EQ(parse_decimal(text.data() + 4, text.data() + text.size(), &end), 0);  // no digit
    EXPECT_EQ(end, text.data() + 4);
    EXPECT_EQ(parse_decimal(text.data() + 5, text.data() + text.size(), nullptr), 7);
}

TEST(ParseDecimalTest, NumbersBeyondThirtyTwoBitsStayAboveTheLimit) {
    std::string const max = "2147483647", over = "2147483648",
                      huge = "99999999999999999999999999999999";
    EXPECT_EQ(parse_decimal(max.data(), max.data() + max.size(), nullptr), INT32_MAX);
    EXPECT_GT(parse_decimal(over.data(), over.data() + over.size(), nullptr), INT32_MAX);
    const char *end = nullptr;
    EXPECT_GT(parse_decimal(huge.data(), huge.data() + huge.size(), &end), INT32_MAX);
    EXPECT_EQ(end, huge.data() + huge.size());
}

TEST(ParseHunkHeaderTest, ValidHeaders) {
    struct {
        const char *line;
        hunk_header expected;  // old_start, new_start, old_count, new_count
    } const cases[] = {
        {"@@ -1,3 +1,4 @@\n", {0, 0, 3, 4}},
        {"@@ -10,7 +12,6 @@ int main()\n", {9, 11, 7, 6}},
        {"@@ -5 +7 @@\n", {4, 6, 1, 1}},          // counts default to 1
        {"@@ -0 +0 @@\n", {0, 0, 1, 1}},          // a 0 stays 0
        {"@@ -0,0 +1,3 @@\n", {0, 0, 0, 3}},      // insertion into an empty file
        {"@@ -3,0 +4,2 @@\n", {3, 3, 0, 2}},      // empty range: after line 3
        {"@@ -1,2 +0,0 @@\n", {0, 0, 2, 0}},      // file emptied
        {"@@ -1,2 +1,2 @@", {0, 0, 2, 2}},        // no newline after the closing @@
        {"@@ -1,2 +1,2 @@@@ x\n", {0, 0, 2, 2}},  // anything may follow the closing @@
        {"@@ -007,01 +1,1 @@\n", {6, 0, 1, 1}},   // leading zeros
        {"@@ -2147483647,1 +2147483647,0 @@\n", {2147483646, 2147483647, 1, 0}},
        {"@@ -1,2147483647 +1,0 @@\n", {0, 1, 2147483647, 0}},
    };
    for (const auto &c : cases) {
        hunk_header h{-1, -1, -1, -1};
        std::string const line = c.line;
        ASSERT_EQ(parse_hunk_header(line.data(), int32_t(line.size()), &h), 0) << line;
        EXPECT_EQ(h.old_start, c.expected.old_start) << line;
        EXPECT_EQ(h.new_start, c.expected.new_start) << line;
        EXPECT_EQ(h.old_count, c.expected.old_count) << line;
        EXPECT_EQ(h.new_count, c.expected.new_count) << line;
    }
}

TEST(ParseHunkHeaderTest, MalformedHeaders) {
    const char *const cases[] = {
        "@@ -1,2 +1,2\n",      // no closing @@
        "@@ -1,2 +1,2 @\n",    // one @ only
        "@@ -1,2 +1,2 ",       // the line ends before the @@
        "@@ -1,2 +1,2@@\n",    // no blank before @@
        "@@ -1,2  +1,2 @@\n",  // two blanks
        "@@ -1, +1 @@\n",      // comma without count
        "@@ -,2 +1 @@\n",      // no start
        "@@ - 1 +1 @@\n",      // blank before the number
        "@@ -+1 +1 @@\n",      // sign before the number
        "@@ -1 1 @@\n",        // no "+"
        "@@ -1 +x @@\n",       // no digit after "+"
        "@@ -1,2,3 +1 @@\n",   // a second comma
        "@@ +1,2 -1,2 @@\n",   // ranges swapped
        "@@ -1\n",             // the line ends inside the old range
        "@@ -",                // nothing after the opening
        "@@-1 +1 @@\n",        // no blank after the opening @@
        "@ -1 +1 @@\n",
        "@@ -2147483648,1 +1 @@\n",  // start does not fit 32 bits
        "@@ -1,2147483648 +1 @@\n",  // count does not fit 32 bits
        "@@ -1 +99999999999999999999,1 @@\n",
    };
    for (const char *c : cases) {
        std::string const line = c;
        hunk_header h{-7, -7, -7, -7};
        EXPECT_EQ(parse_hunk_header(line.data(), int32_t(line.size()), &h), -1) << line;
        EXPECT_EQ(h.old_start, -7) << line;
    }
}

TEST(SplitLinesTest, LinesEndAfterTheirNewlineOrAtTheEndOfTheBlock) {
    EXPECT_EQ(split("", 0), std::vector<std::string>{});
    EXPECT_EQ(split("a\n\nbc\nd", 0), (std::vector<std::string>{"a\n", "\n", "bc\n", "d"}));
    EXPECT_EQ(split("\r\n\r\n", 0), (std::vector<std::string>{"\r\n", "\r\n"}));
    // A line never spans two blocks: a block boundary inside a line ends it.
    EXPECT_EQ(split("ab\ncd\nef", 0, {3, 2, 3}),
              (std::vector<std::string>{"ab\n", "cd", "\n", "ef"}));
    EXPECT_EQ(split("ab\ncd\n", 0, {0, 3, 0, 3, 0}), (std::vector<std::string>{"ab\n", "cd\n"}));
}

TEST(SplitLinesTest, MarkerFoldsIntoTheLineBefore) {
    std::string const marker = "\\ No newline at end of file\n";
    EXPECT_EQ(split("+a\n" + marker + " b\n", 1), (std::vector<std::string>{"+a", " b\n"}));
    // Only the first byte of the marker line matters.
    EXPECT_EQ(split("-a\n\\x", 1), (std::vector<std::string>{"-a"}));
    // A second marker follows a line without newline: it is an ordinary line.
    EXPECT_EQ(split("+a\n" + marker + marker, 1), (std::vector<std::string>{"+a", marker}));
    // A marker at the very start is an ordinary line.
    EXPECT_EQ(split(marker + "x\n", 1), (std::vector<std::string>{marker, "x\n"}));
    // The line before may lie in another block.
    EXPECT_EQ(split("+a\n" + marker, 1, {3, int32_t(marker.size())}),
              (std::vector<std::string>{"+a"}));
    // An empty line before a marker keeps no byte at all.
    EXPECT_EQ(split("\n" + marker, 1), (std::vector<std::string>{""}));
    // Without folding (the original file) backslash lines are ordinary.
    EXPECT_EQ(split("a\n" + marker, 0), (std::vector<std::string>{"a\n", marker}));
}

TEST(SplitLinesTest, GrowsBeyondTheSampledEstimate) {
    // 256 long lines make the estimate small; the short lines after them need several doublings.
    std::string text;
    for (int i = 0; i < 256; i++) text += std::string(200, 'x') + "\n";
    for (int i = 0; i < 5000; i++) text += std::to_string(i) + "\n";
    test_memfile file(text);
    counting_heap heap;
    install_counting_hooks(&heap);
    line_index index;
    ASSERT_EQ(split_lines(file, 0, &index), 0);
    EXPECT_GT(heap.calls, 2);  // the first allocation and at least two resizes
    ASSERT_EQ(index.line_count, 5256);
    EXPECT_EQ(std::string(index.lines[5255].data, size_t(index.lines[5255].size)), "4999\n");
    line_index_release(&index);
    EXPECT_TRUE(heap.live.empty());
}

// 300 empty lines and then one long line: the estimate expects one line per byte, but what the
// index asks for stays in proportion to the 302 real lines.
TEST(SplitLinesTest, ShortFirstLinesDoNotInflateTheArray) {
    std::string text(300, '\n');
    text += std::string(32 << 20, 'x') + "\n@@ -1 +1 @@\n";
    test_memfile file(text);
    counting_heap heap;
    heap.max_size = 2u << 20;  // sized from the estimate, the array would take 512 MiB
    install_counting_hooks(&heap);
    line_index index;
    ASSERT_EQ(split_lines(file, 1, &index), 0);
    ASSERT_EQ(index.line_count, 302);
    EXPECT_EQ(index.lines[300].size, (32 << 20) + 1);
    EXPECT_EQ(std::string(index.lines[301].data, size_t(index.lines[301].size)), "@@ -1 +1 @@\n");
    line_index_release(&index);
    EXPECT_TRUE(heap.live.empty());
}

TEST(SplitLinesTest, EachFailingAllocationReleasesEverything) {
    std::string text;
    for (int i = 0; i < 256; i++) text += std::string(100, 'y') + "\n";
    for (int i = 0; i < 3000; i++) text += "z\n";
    test_memfile file(text);
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        line_index index;
        int const rc = split_lines(file, 1, &index);
        if (rc == 0) {
            EXPECT_EQ(index.line_count, 3256);
            line_index_release(&index);
            EXPECT_TRUE(heap.live.empty());
            EXPECT_GT(fail_at, 2);
            break;
        }
        ASSERT_EQ(rc, -1);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
    }
}

TEST(NextHunkTest, SkipsLinesOutsideHunksAndCountsTheBody) {
    patch_text p(
        "--- a\n"
        "+++ b\n"
        "comment\n"
        "@@ -2,7 +2,5 @@\n"
        " c1\n"
        " c2\n"
        "-r1\n"
        "+a1\n"
        " mid\n"
        "-r2\n"
        "-r3\n"
        " t1\n"
        "\n"
        "between hunks\n"
        "@@ -20 +19,2 @@\n"
        " x\n"
        "+y\n"
        "\\ No newline at end of file\n"
        "@@ -30,2 +30,2 @@\n"
        " only\n"
        " context\n");
    patch_reader &r = p.reader;
    ASSERT_EQ(next_hunk(&r, 0), 1);
    EXPECT_EQ(r.header_line, 3);
    EXPECT_EQ(r.body_lines, 8);
    EXPECT_EQ(r.header.old_start, 1);
    EXPECT_EQ(r.context_count, 4);
    EXPECT_EQ(r.added_count, 1);
    EXPECT_EQ(r.removed_count, 3);
    EXPECT_EQ(r.leading_context, 2);
    EXPECT_EQ(r.trailing_context, 1);

    ASSERT_EQ(next_hunk(&r, r.header_line + r.body_lines + 1), 1);  // ended by the empty line
    EXPECT_EQ(r.header_line, 14);
    EXPECT_EQ(r.body_lines, 2);  // the marker folded into "+y"
    EXPECT_EQ(r.leading_context, 1);
    EXPECT_EQ(r.trailing_context, 0);
    EXPECT_EQ(r.index.lines[16].size, 2);

    ASSERT_EQ(next_hunk(&r, r.header_line + r.body_lines + 1), 1);  // ended by the next header
    EXPECT_EQ(r.leading_context, 0);  // no change: all context is trailing
    EXPECT_EQ(r.trailing_context, 2);
    EXPECT_EQ(r.body_lines, 2);  // ended by the end of the patch
    EXPECT_EQ(next_hunk(&r, r.header_line + r.body_lines + 1), 0);
}

TEST(NextHunkTest, NoHeaderMeansNoHunk) {
    for (const char *text : {"", "just text\n", "--- a\n+++ b\n", "\\ marker first\n"}) {
        patch_text p(text);
        EXPECT_EQ(next_hunk(&p.reader, 0), 0) << text;
    }
}

TEST(NextHunkTest, MalformedHunks) {
    const char *const cases[] = {
        "@@ -1 +1\n-a\n+b\n",                  // bad header is not skipped
        "@@ -1,2 +1,2 @@\n-a\n+b\nnext\n",     // a body line beginning with a letter
        "@@ -1,2 +1,2 @@\n a\n\r\n",           // carriage return line
        "@@ -1,2 +1,2 @@\n a\n\n b\n",         // the empty line is context: " b" is one too many
        "@@ -1 +1,2 @@\n-a\n+b\n--- other\n",  // "---" is removed, past the old count
        "@@ -1 +1 @@\n-a\n+b\n\\ No newline\n\\ No newline\n",  // second marker line
        "@@ -1,2 +1 @@\n-a\n+b\n",                              // old count too high
        "@@ -1 +1,3 @@\n-a\n+b\n",                              // new count too high
        "@@ -1,2147483647 +1,2147483647 @@\n a\n",              // huge counts against a short body
    };
    for (const char *text : cases) {
        patch_text p(text);
        EXPECT_EQ(next_hunk(&p.reader, 0), -1) << text;
    }
}

// A body ends where its header's counts are met: what follows is outside the hunk, unless it
// looks like more of the body.
TEST(NextHunkTest, TheBodyEndsWhereItsCountsAreMet) {
    struct {
        const char *text;
        int32_t body_lines;
        int32_t context;  // context lines, empty ones included
    } const cases[] = {
        {"@@ -1 +1 @@\n-a\n+b\nnext file\n", 2, 0},
        {"@@ -1 +1 @@\n-a\n+b\n--- other\n", 2, 0},            // a file name line
        {"@@ -1 +1 @@\n-a\n+b\n-- \n2.39.5\n", 2, 0},          // a mail signature
        {"@@ -1 +1 @@\n-a\n+b\n-- \r\n2.39.5\r\n", 2, 0},      // ... with CR LF line ends
        {"@@ -1 +1 @@\n-a\n+b\n\r\n", 2, 0},                   // a CR LF line after the body
        {"@@ -1,3 +1,3 @@\n a\n\n-c\n+C\n", 4, 2},             // an empty line is empty context
        {"@@ -1,2 +1,2 @@\n-a\n+A\n\n", 3, 1},                 // ... also the last one
        {"@@ -1,0 +1,0 @@\n\n", 0, 0},                         // no body at all
        {"@@ -1 +1 @@\n-a\n+b\n\\ No newline\n@@", 2, 0},      // the marker folded into "+b"
        {"@@ -1 +1 @@\n-a\n+b\n@@ -5 +5 @@\n-e\n+f\n", 2, 0},  // the next header
    };
    for (const auto &c : cases) {
        patch_text p(c.text);
        ASSERT_EQ(next_hunk(&p.reader, 0), 1) << c.text;
        EXPECT_EQ(p.reader.body_lines, c.body_lines) << c.text;
        EXPECT_EQ(p.reader.context_count, c.context) << c.text;
    }
}

TEST(NextHunkTest, EachRefusalSaysWhatAndWhere) {
    struct {
        const char *text;
        int32_t code;
        int32_t detail;
        int32_t line;  // 0-based, in the folded index
    } const cases[] = {
        {"x\n@@ -1 +1\n-a\n+b\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_HUNK_HEADER, 1},
        {"@@ -1,2 +1,2 @@\n a\nb\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LINE, 2},
        {"@@ -1,2 +1,2 @@\n a\n\r\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LINE, 2},
        {"@@ -1,3 +1,3 @@\n a\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_SHORT, 0},
        {"c\n@@ -1,2 +1,2 @@\n a\n@@ -5 +5 @@\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_BODY_SHORT, 1},
        // An empty line cannot be context when one side is complete: the body ends early.
        {"@@ -1 +1,2 @@\n a\n\n+b\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_SHORT, 0},
        {"@@ -1 +1,2 @@\n-a\n-b\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LONG, 2},
        {"@@ -1,2 +1 @@\n+a\n+b\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LONG, 2},
        {"@@ -1 +1,2 @@\n-a\n a\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LONG, 2},
        {"@@ -1 +1 @@\n-a\n+b\n+c\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_AFTER_COUNTS, 3},
        {"@@ -1 +1 @@\n-a\n+b\n c\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_AFTER_COUNTS, 3},
        {"@@ -1 +1 @@\n-a\n+b\n-c\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_AFTER_COUNTS, 3},
        {"@@ -1 +1 @@\n-a\n+b\n--\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_AFTER_COUNTS, 3},
        {"@@ -1 +1 @@\n-a\n+b\n-- x\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_AFTER_COUNTS,
         3},
        {"@@ -1 +1 @@\n-a\n+b\n+++ b\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_AFTER_COUNTS,
         3},
        {"@@ -1 +1 @@\n-a\n+b\n\\ x\n\\ x\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_STRAY_BACKSLASH, 3},
        {"@@ -1,2 +1,2 @@\n-a\n+b\n\\ x\n\\ x\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_STRAY_BACKSLASH, 3},
        {"@@ -1,2 +1,2 @@\n\n\\ x\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LINE, 1},
    };
    for (const auto &c : cases) {
        patch_text p(c.text);
        ASSERT_EQ(next_hunk(&p.reader, 0), -1) << c.text;
        EXPECT_EQ(p.reader.problem.code, c.code) << c.text;
        EXPECT_EQ(p.reader.problem.detail, c.detail) << c.text;
        EXPECT_EQ(p.reader.problem.line, c.line) << c.text;
    }
}

// Once a hunk has been read, the lines that begin another file's part refuse the patch; before
// the first hunk they are skipped like any other line.
TEST(CheckPatchTest, AnotherFilesPartAfterAHunkIsRefused) {
    std::string const hunk = "@@ -1 +1 @@\n-a\n+b\n";
    struct {
        std::string text;
        int result;    // hunks, or -1
        int32_t code;  // of the problem when refused
        int32_t line;  // 0-based
    } const cases[] = {
        {"diff -u a b\nIndex: f\n--- a\n+++ b\n" + hunk, 1, SEAM_OK, 0},
        {hunk + "--- a\n", 1, SEAM_OK, 0},
        {hunk + "--- a\nx\n+++ b\n", 1, SEAM_OK, 0},
        {hunk + "-- \n2.39.5\n\n", 1, SEAM_OK, 0},
        {hunk + "\n--- a/g\n+++ b/g\n" + hunk, -1, SEAM_ERROR_SEVERAL_FILES, 4},
        {hunk + "--- a/g\n+++ b/g\n", -1, SEAM_ERROR_SEVERAL_FILES, 3},
        {hunk + "diff -ruN a/g b/g\n", -1, SEAM_ERROR_SEVERAL_FILES, 3},
        {hunk + "text\nIndex: g\n", -1, SEAM_ERROR_SEVERAL_FILES, 4},
        {hunk + "Binary files a/g and b/g differ\n", -1, SEAM_ERROR_SEVERAL_FILES, 3},
        {hunk + hunk + "diff x\n", -1, SEAM_ERROR_SEVERAL_FILES, 6},
        {"", 0, SEAM_OK, 0},
        {"\n", -1, SEAM_ERROR_NO_HUNK, 0},
        {"--- a\n+++ b\n", -1, SEAM_ERROR_NO_HUNK, 0},
        // A malformed hunk is left for the patcher to meet after the hunks before it.
        {hunk + "@@ -1 +1 @@\n-a\n+b\n+c\n" + "diff x\n", 1, SEAM_OK, 0},
        {"@@ -1 +1\n", 0, SEAM_OK, 0},
    };
    for (const auto &c : cases) {
        patch_text p(c.text);
        EXPECT_EQ(check_patch(&p.reader), c.result) << c.text;
        EXPECT_EQ(p.reader.problem.code, c.code) << c.text;
        if (c.result < 0) {
            EXPECT_EQ(p.reader.problem.line, c.line) << c.text;
        }
        EXPECT_EQ(p.reader.hunks_read, 0) << c.text;
    }
}

TEST(PatchLineNumberTest, CountsTheFileLinesMarkersIncluded) {
    std::string const text = "a\n+b\n\\ No newline\nc\nd";
    struct {
        std::vector<int32_t> blocks;
        std::vector<int64_t> numbers;  // of the folded index's lines
    } const cases[] = {
        {{}, {1, 2, 4, 5}},
        // A block end also ends a line: "a" and "\n" are two lines, and so are "c\n" and "d".
        {{1, 1, 3, 0, 13, 3}, {1, 2, 3, 5, 6}},
    };
    for (const auto &c : cases) {
        test_memfile file = c.blocks.empty() ? test_memfile(text) : test_memfile(text, c.blocks);
        line_index index;
        ASSERT_EQ(split_lines(file, 1, &index), 0);
        std::vector<int64_t> numbers;
        for (int32_t i = 0; i < index.line_count; i++)
            numbers.push_back(patch_line_number(file, index.lines[i].data));
        line_index_release(&index);
        EXPECT_EQ(numbers, c.numbers);
    }
}
