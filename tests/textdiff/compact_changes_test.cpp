// compact_changes_test.cpp - change compaction on the worked examples: groups slide over equal
// lines to their lowest place, merge with groups they touch, and line up with the other side.
#include "textdiff/compact_changes.h"

#include <gtest/gtest.h>

#include "textdiff/textdiff_test_util.h"

TEST(CompactChangesTest, WorkedExamples) {
    struct {
        const char *name;
        const char *old_lines, *new_lines;
        std::vector<int> old_marks, new_marks;
        std::vector<int> old_after, new_after;
        std::vector<change_tuple> script;
    } const cases[] = {
        {"EqualFiles", "abc", "abc", {}, {}, {}, {}, {}},
        {"InsertionSlidesDown", "abc", "abbc", {}, {1}, {}, {2}, {{2, 2, 0, 1}}},
        {"AlignmentRuleMovesBackUp", "xaaay", "xaQay", {1}, {2}, {2}, {2}, {{2, 2, 1, 1}}},
        {"GroupAbsorbsTheGroupBelow", "xaaYz", "xaz", {1, 3}, {}, {2, 3}, {}, {{2, 2, 2, 0}}},
        {"RepeatedBlockSlidesToTheEnd",
         "abcabc",
         "abc",
         {0, 1, 2},
         {},
         {3, 4, 5},
         {},
         {{3, 3, 3, 0}}},
        {"SlidesUntilTheLinesDiffer", "xaxb", "xb", {0, 1}, {}, {1, 2}, {}, {{1, 1, 2, 0}}},
        {"EmptyOldFile", "", "ab", {}, {0, 1}, {}, {0, 1}, {{0, 0, 0, 2}}},
        {"EmptiedFile", "abc", "", {0, 1, 2}, {}, {0, 1, 2}, {}, {{0, 0, 3, 0}}},
        {"GroupAtTheTopSlidesUpToLineZero", "aab", "ab", {1}, {}, {1}, {}, {{1, 1, 1, 0}}},
    };
    for (const auto &c : cases) {
        prepared_env p(letters(c.old_lines), letters(c.new_lines));
        ASSERT_TRUE(p.ok);
        p.set_marks(c.old_marks, c.new_marks);
        EXPECT_EQ(compact_changes(&p.env.old_side, &p.env.new_side), 0);
        EXPECT_EQ(compact_changes(&p.env.new_side, &p.env.old_side), 0);
        EXPECT_EQ(prepared_env::marks_of(p.env.old_side), c.old_after) << c.name;
        EXPECT_EQ(prepared_env::marks_of(p.env.new_side), c.new_after) << c.name;
        EXPECT_EQ(script_of(&p.env), c.script) << c.name;
        EXPECT_EQ(p.env.old_side.changed[-1], 0);
        EXPECT_EQ(p.env.old_side.changed[p.env.old_side.line_count], 0);
    }
}

TEST(CompactChangesTest, WithoutAnAlignedRunTheGroupEndsAtItsLowestPlace) {
    // The same old side as the alignment example, with the new side's change elsewhere.
    prepared_env p(letters("xaaayQ"), letters("xaayR"));
    ASSERT_TRUE(p.ok);
    p.set_marks({1, 5}, {4});
    compact_changes(&p.env.old_side, &p.env.new_side);
    EXPECT_EQ(prepared_env::marks_of(p.env.old_side), (std::vector<int>{3, 5}));
}

TEST(CompactChangesTest, ComparesLineBytesNotOnlyClasses) {
    // Lines equal in class are equal in bytes; a group never slides over a differing line,
    // however it hashes.
    prepared_env p("ap\ng6\nap\n", "ap\n");
    ASSERT_TRUE(p.ok);
    p.set_marks({1, 2}, {});
    compact_changes(&p.env.old_side, &p.env.new_side);
    EXPECT_EQ(prepared_env::marks_of(p.env.old_side), (std::vector<int>{1, 2}));
}
