// slide_changes_test.cpp - the placing of a readable diff: a block added next to one that ends
// as it does is shown whole, after the blank line, where compaction alone leaves it straddling
// the two; the scores of a place; and every allocation of a readable diff failing in turn.
#include "textdiff/slide_changes.h"

#include <gtest/gtest.h>

#include "textdiff/textdiff_test_util.h"

namespace {

std::string diff_with(const std::string &a, const std::string &b, uint32_t flags) {
    test_memfile old_file(a), new_file(b);
    string_sink out;
    output_sink const sink = out.sink();
    emit_options const emit = {3};
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.diff_flags = flags;
    EXPECT_EQ(text_diff_call(old_file, new_file, 0, &emit, &sink, &ext.call), 0);
    return out.out;
}

TEST(SlideChangesTest, ReadableShowsAnAddedBlockWholeAfterTheBlankLine) {
    struct {
        const char *a;
        const char *b;
        const char *by_default;
        const char *readable;
    } const cases[] = {
        {"const b = 2;\n\nexport {\n\tx as y,\n};\n",
         "const b = 2;\n\nexport {\n\ta,\n} from \"./a.js\";\n\nexport {\n\tx as y,\n};\n",
         "@@ -1,5 +1,9 @@\n const b = 2;\n \n export {\n+\ta,\n+} from \"./a.js\";\n+\n+export {\n"
         " \tx as y,\n };\n",
         "@@ -1,5 +1,9 @@\n const b = 2;\n \n+export {\n+\ta,\n+} from \"./a.js\";\n+\n export {\n"
         " \tx as y,\n };\n"},
        {"  }\n\n  /**\n   * Get one.\n   */\n  one() {\n    return 1;\n  }\n",
         "  }\n\n  /**\n   * Get two.\n   */\n  two() {\n    return 2;\n  }\n\n  /**\n   * Get "
         "one.\n   */\n  one() {\n    return 1;\n  }\n",
         "@@ -1,6 +1,13 @@\n   }\n \n   /**\n+   * Get two.\n+   */\n+  two() {\n+    return "
         "2;\n+  }\n+\n+  /**\n    * Get one.\n    */\n   one() {\n",
         "@@ -1,5 +1,12 @@\n   }\n \n+  /**\n+   * Get two.\n+   */\n+  two() {\n+    return "
         "2;\n+  }\n+\n   /**\n    * Get one.\n    */\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(diff_with(c.a, c.b, 0), c.by_default);
        EXPECT_EQ(diff_with(c.a, c.b, SEAM_DIFF_READABLE), c.readable);
        // Removed, the same block is placed the same way.
        std::string flipped = c.readable;
        for (size_t at = 0; (at = flipped.find("\n+", at)) != std::string::npos; at++) {
            flipped[at + 1] = '-';
        }
        std::string const reversed = diff_with(c.b, c.a, SEAM_DIFF_READABLE);
        EXPECT_EQ(reversed.substr(reversed.find('\n')), flipped.substr(flipped.find('\n')));
    }
}

TEST(SlideChangesTest, LineIndentCountsBlanksAndTabsAndTellsBlankLines) {
    struct {
        const char *line;
        int32_t indent;
    } const cases[] = {{"x\n", 0}, {"  x\n", 2},     {"\tx\n", 8}, {"  \tx", 8}, {"\t  x\n", 10},
                       {"\n", -1}, {"  \t\r\n", -1}, {"", -1},     {"\r\n", -1}};
    for (const auto &c : cases) {
        line_record const record = {c.line, int32_t(strlen(c.line)), 0};
        EXPECT_EQ(line_indent(&record), c.indent) << c.line;
    }
}

TEST(SlideChangesTest, APlaceScoresItsBlankEdgesAndItsIndentation) {
    // 0 "a", 1 "", 2 "  b", 3 "c", 4 "  d", 5 "" .
    const char *const texts[] = {"a\n", "\n", "  b\n", "c\n", "  d\n", "\n"};
    line_record records[6];
    for (int i = 0; i < 6; i++) records[i] = {texts[i], int32_t(strlen(texts[i])), 0};
    diff_side side = {};
    side.line_count = 6;
    side.records = records;
    struct {
        int32_t first, last, min_indent;
        int score;
    } const cases[] = {
        {0, 1, 0, 5},  // the file's start, its own blank last line, "a" at its least indentation
        {2, 3, 0, 2},  // after a blank line; "  b" deeper than "c"
        {3, 4, 0, 3},  // "c" at its least, the blank line after it
        {3, 3, 0, 1},  // no blank edge: its indentation only
        {4, 5, 2, 3},  // a blank last line at the file's end
        {1, 2, 2, 3},  // its own blank first line
    };
    for (const auto &c : cases) {
        EXPECT_EQ(place_score(&side, c.first, c.last, c.min_indent), c.score) << c.first;
    }
}

TEST(SlideChangesTest, EachFailedAllocationOfAReadableDiffIsClean) {
    std::string a, b;
    for (int i = 0; i < 300; i++) {
        a += "line " + std::to_string(i % 37) + "\n";
        if (i % 9 != 0) b += "line " + std::to_string(i % 37) + "\n";
        if (i % 13 == 0) b += "new " + std::to_string(i) + "\n";
    }
    std::string const expected = diff_with(a, b, SEAM_DIFF_READABLE | SEAM_DIFF_SHOW_FUNCTION);
    test_memfile old_file(a), new_file(b);
    emit_options const emit = {3};
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        string_sink out;
        output_sink const sink = out.sink();
        seam_call_ext ext;
        seam_call_ext_init(&ext);
        ext.diff_flags = SEAM_DIFF_READABLE | SEAM_DIFF_SHOW_FUNCTION;
        int const rc = text_diff_call(old_file, new_file, 0, &emit, &sink, &ext.call);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        if (rc == 0) {
            EXPECT_EQ(out.out, expected);
            break;
        }
        ASSERT_EQ(rc, -1);
        EXPECT_EQ(ext.call.error.code, SEAM_ERROR_NO_MEMORY);
        EXPECT_EQ(out.out, "");
    }
}

}  // namespace
