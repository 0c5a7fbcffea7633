// reject_notes_test.cpp - the --patch reject sink that notes what became of each hunk: driven
// by hand as the engine writes, through a real patch run, and with allocations and the inner
// sink failing.
#include "driver/reject_notes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

int write_text(reject_notes *notes, const std::string &text) {
    membuf const range = {text.data(), int32_t(text.size())};
    return notes->sink.write(notes->sink.context, &range, 1);
}

// Each hunk is held until the counts grow; the word goes before the header's line end, whatever
// came between (applied hunks counted in between, a CRLF header, a hunk the run never counted).
TEST(RejectNotesTest, EachHunkTakesTheWordOfTheCountThatGrew) {
    string_sink inner;
    output_sink const out = inner.sink();
    patch_counts counts = {0, 0, 0, 0};
    reject_notes notes;
    reject_notes_init(&notes, &out, &counts);
    ASSERT_EQ(write_text(&notes, "@@ -1,2 +1,2 @@\n"), 0);
    membuf const pieces[2] = {{"-", 1}, {"old\n", 4}};
    ASSERT_EQ(notes.sink.write(notes.sink.context, pieces, 2), 0);
    ASSERT_EQ(write_text(&notes, "+new\n"), 0);
    EXPECT_EQ(inner.out, "");  // held until the engine has counted it
    counts.rejected++;
    counts.applied += 2;
    ASSERT_EQ(write_text(&notes, "@@ -9 +9 @@\r\n"), 0);
    ASSERT_EQ(write_text(&notes, " same\n"), 0);
    EXPECT_EQ(inner.out, "@@ -1,2 +1,2 @@ rejected\n-old\n+new\n");
    counts.already_applied++;
    ASSERT_EQ(write_text(&notes, "@@ -20,1 +20,1 @@\n"), 0);
    ASSERT_EQ(write_text(&notes, "-x\n"), 0);
    ASSERT_EQ(reject_notes_flush(&notes), 0);
    ASSERT_EQ(reject_notes_flush(&notes), 0);  // nothing is held any more
    reject_notes_release(&notes);
    EXPECT_EQ(inner.out,
              "@@ -1,2 +1,2 @@ rejected\n-old\n+new\n"
              "@@ -9 +9 @@ already applied\r\n same\n"
              "@@ -20,1 +20,1 @@\n-x\n");
}

TEST(RejectNotesTest, APatchRunNotesRejectedAndAlreadyAppliedHunks) {
    install_malloc_hooks();
    test_memfile original("1\ntwo\n3\n4\n5\n6\n7\n8\n9\n");
    test_memfile patch(
        "@@ -1,3 +1,3 @@\n 1\n-2\n+two\n 3\n"
        "@@ -5,1 +5,1 @@\n-missing\n+x\n"
        "@@ -8,2 +8,2 @@\n 8\n-9\n+nine\n");
    string_sink result, inner;
    output_sink const result_sink = result.sink(), inner_sink = inner.sink();
    patch_counts counts = {0, 0, 0, 0};
    reject_notes notes;
    reject_notes_init(&notes, &inner_sink, &counts);
    seam_call call;
    seam_call_init(&call);
    int const rc =
        patch_apply_call(original, patch, PATCH_NORMAL, &result_sink, &notes.sink, &counts, &call);
    ASSERT_EQ(reject_notes_flush(&notes), 0);
    reject_notes_release(&notes);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(result.out, "1\ntwo\n3\n4\n5\n6\n7\n8\nnine\n");
    EXPECT_EQ(inner.out,
              "@@ -1,3 +1,3 @@ already applied\n 1\n-2\n+two\n 3\n"
              "@@ -5,1 +5,1 @@ rejected\n-missing\n+x\n");
    EXPECT_EQ(counts.applied, 1);
    EXPECT_EQ(counts.rejected, 1);
    EXPECT_EQ(counts.already_applied, 1);
}

// Whichever allocation fails, the run fails, the notes say memory ran out, and nothing leaks.
TEST(RejectNotesTest, EachFailingAllocationFailsTheRunWithoutLeak) {
    std::string const body(10000, 'z');
    test_memfile original("a\nb\nc\n");
    test_memfile patch("@@ -1 +1 @@\n-" + body + "\n+q\n@@ -2 +2 @@\n-b\n+B\n@@ -3 +3 @@\n-" +
                       body + body + "\n+r\n");
    int calls_without_failure = 0;
    int notes_failures = 0;
    for (int fail_at = 0; fail_at == 0 || fail_at <= calls_without_failure; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        string_sink result, inner;
        output_sink const result_sink = result.sink(), inner_sink = inner.sink();
        patch_counts counts;
        reject_notes notes;
        reject_notes_init(&notes, &inner_sink, &counts);
        int const rc = patch_apply_call(original, patch, PATCH_NORMAL, &result_sink, &notes.sink,
                                        &counts, nullptr);
        int const flushed = reject_notes_flush(&notes);
        reject_notes_release(&notes);
        EXPECT_TRUE(heap.live.empty()) << fail_at;
        if (fail_at == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(flushed, 0);
            EXPECT_FALSE(notes.out_of_memory);
            EXPECT_EQ(inner.out, "@@ -1,1 +1,1 @@ rejected\n-" + body + "\n+q\n@@ -3,1 +3,1 @@ " +
                                     "rejected\n-" + body + body + "\n+r\n");
            calls_without_failure = heap.calls;
            continue;
        }
        EXPECT_EQ(rc, -1) << fail_at;
        if (notes.out_of_memory) notes_failures++;
    }
    EXPECT_GE(notes_failures, 2);  // the first hold, and the growth for the longer hunk
}

TEST(RejectNotesTest, AFailingInnerSinkFailsTheRun) {
    install_malloc_hooks();
    test_memfile original("a\nb\n");
    test_memfile patch("@@ -1 +1 @@\n-x\n+q\n@@ -2 +2 @@\n-y\n+B\n");
    for (int fail_after : {0, 1}) {
        string_sink result, inner;
        inner.fail_after = fail_after;
        output_sink const result_sink = result.sink(), inner_sink = inner.sink();
        patch_counts counts;
        reject_notes notes;
        reject_notes_init(&notes, &inner_sink, &counts);
        int const rc = patch_apply_call(original, patch, PATCH_NORMAL, &result_sink, &notes.sink,
                                        &counts, nullptr);
        int const flushed = reject_notes_flush(&notes);
        reject_notes_release(&notes);
        // The first hunk leaves when the second header arrives, the second at the flush.
        EXPECT_EQ(fail_after == 0 ? rc : flushed, -1) << fail_after;
        EXPECT_FALSE(notes.out_of_memory);
    }
}

}  // namespace
