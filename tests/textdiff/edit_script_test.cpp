// edit_script_test.cpp - marks become ordered changes; failure releases the partial list.
#include "textdiff/edit_script.h"

#include <gtest/gtest.h>

#include "textdiff/textdiff_test_util.h"

TEST(EditScriptTest, WorkedExamples) {
    struct {
        const char *name;
        const char *old_lines, *new_lines;
        std::vector<int> old_marks, new_marks;
        std::vector<change_tuple> script;
    } const cases[] = {
        {"NoMarks", "abc", "abc", {}, {}, {}},
        {"Insertion", "abc", "abXc", {}, {2}, {{2, 2, 0, 1}}},
        {"Replacement", "aXc", "aYc", {1}, {1}, {{1, 1, 1, 1}}},
        {"EmptyOldFile", "", "ab", {}, {0, 1}, {{0, 0, 0, 2}}},
        {"EmptiedFile", "abc", "", {0, 1, 2}, {}, {{0, 0, 3, 0}}},
        {"TwoDeletionsInOrder", "aXbY", "ab", {1, 3}, {}, {{1, 1, 1, 0}, {3, 2, 1, 0}}},
        {"InsertionAtTheEnd", "ab", "abXY", {}, {2, 3}, {{2, 2, 0, 2}}},
        {"ChangesAtBothEnds", "XabY", "ZabW", {0, 3}, {0, 3}, {{0, 0, 1, 1}, {3, 3, 1, 1}}},
    };
    for (const auto &c : cases) {
        prepared_env p(letters(c.old_lines), letters(c.new_lines));
        ASSERT_TRUE(p.ok);
        p.set_marks(c.old_marks, c.new_marks);
        EXPECT_EQ(script_of(&p.env), c.script) << c.name;
    }
}

TEST(EditScriptTest, AllocationFailureReleasesThePartialList) {
    prepared_env p(letters("aXbYcZd"), letters("abcd"));
    ASSERT_TRUE(p.ok);
    // Unmarked lines lie between the three marked ones, so they can't merge and the script needs
    // three separate changes.
    p.set_marks({1, 3, 5}, {});
    // Rounds 1 to 3 each fail at a later change, with zero, one or two changes already built. In
    // round 4 the failing allocation is never reached and the loop ends.
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        diff_change *script = nullptr;
        int const rc = build_edit_script(&p.env, &script);
        if (rc == 0) {
            EXPECT_EQ(fail_at, 4);  // one allocation per change
            free_edit_script(script);
            EXPECT_TRUE(heap.live.empty());
            break;
        }
        ASSERT_EQ(rc, -1);
        // The caller gets nothing to free on failure, so the builder itself must have released the
        // earlier changes.
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
    }
    // Freeing a null list must be accepted.
    free_edit_script(nullptr);
}
