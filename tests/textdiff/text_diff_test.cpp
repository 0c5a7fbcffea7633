// text_diff_test.cpp - the whole diff pipeline: results and output at its ends, and a clean -1
// with nothing leaked when any one allocation fails or the sink fails.
#include <gtest/gtest.h>

#include <random>

#include "textdiff/textdiff_test_util.h"

namespace {

std::string random_text(std::mt19937 &rng, int lines, int distinct) {
    std::string text;
    for (int i = 0; i < lines; i++)
        text += "line " + std::to_string(rng() % unsigned(distinct)) + "\n";
    return text;
}

}  // namespace

TEST(TextDiffTest, DiffOfEqualFilesWritesNothingAndSucceeds) {
    test_memfile a("a\nb\n"), b("a\nb\n");
    string_sink out;
    out.fail_after = 0;  // any write would fail the call
    output_sink const sink = out.sink();
    emit_options const emit = {3};
    EXPECT_EQ(text_diff(a, b, 0, &emit, &sink), 0);
    EXPECT_EQ(out.calls, 0);
}

// Byte-identical files in blocks of the same sizes have the same lines: the diff is empty and
// nothing is even allocated. The same bytes in other blocks are other lines (see below).
TEST(TextDiffTest, IdenticalFilesLeaveWithoutPreparing) {
    test_memfile a("ab\ncd\nef", {4, 3, 1}), b("ab\ncd\nef", {4, 3, 1});
    emit_options const emit = {3};
    counting_heap heap;
    install_counting_hooks(&heap);
    string_sink out;
    output_sink const sink = out.sink();
    EXPECT_EQ(text_diff(a, b, 0, &emit, &sink), 0);
    EXPECT_EQ(text_diff(a, a, 0, &emit, &sink), 0);
    EXPECT_EQ(out.calls, 0);
    EXPECT_EQ(heap.calls, 0);
}

TEST(TextDiffTest, CompactsBothSidesBeforeTheScript) {
    // The search leaves the inserted "b" wherever it first finds it; compaction puts it last.
    EXPECT_EQ(diff_texts(letters("abc"), letters("abbc"), 0), "@@ -2,0 +3,1 @@\n+b\n");
    EXPECT_EQ(diff_texts(letters("xaaay"), letters("xaQay"), 0), "@@ -3,1 +3,1 @@\n-a\n+Q\n");
    EXPECT_EQ(diff_texts(letters("abcabc"), letters("abc"), 1),
              "@@ -3,4 +3,1 @@\n c\n-a\n-b\n-c\n");
}

TEST(TextDiffTest, MinimalOptionIsPassedToTheSearch) {
    std::mt19937 rng(21);
    std::string const a = random_text(rng, 400, 30), b = random_text(rng, 400, 30);
    std::string const plain = diff_texts(a, b, 3, 0);
    std::string const minimal = diff_texts(a, b, 3, DIFF_MINIMAL);
    EXPECT_FALSE(minimal.empty());
    auto changed_lines = [](const std::string &diff) {
        size_t count = 0;
        for (size_t at = 0; at < diff.size(); at = diff.find('\n', at) + 1) {
            count += diff[at] == '-' || diff[at] == '+';
        }
        return count;
    };
    EXPECT_LE(changed_lines(minimal), changed_lines(plain));
}

TEST(TextDiffTest, EveryAllocationFailureGivesMinusOneAndLeaksNothing) {
    std::mt19937 rng(1);
    std::string const old_text = random_text(rng, 300, 60);
    std::string const new_text = random_text(rng, 280, 60) + "tail without newline";
    std::string const expected = diff_texts(old_text, new_text);
    ASSERT_FALSE(expected.empty());
    test_memfile old_file(old_text), new_file(new_text);
    emit_options const emit = {3};
    string_sink out;
    output_sink const sink = out.sink();
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        out.out.clear();
        int const rc = text_diff(old_file, new_file, 0, &emit, &sink);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        if (rc == 0) {
            EXPECT_EQ(heap.failures, 0);
            EXPECT_EQ(out.out, expected);
            EXPECT_GT(fail_at, 20);  // the sweep did go through the changes of the script
            break;
        }
        ASSERT_EQ(rc, -1);
        EXPECT_EQ(out.out, "") << "output before the failing allocation " << fail_at;
    }
}

TEST(TextDiffTest, SinkFailureGivesMinusOneAndLeaksNothing) {
    std::mt19937 rng(2);
    std::string const old_text = random_text(rng, 200, 40), new_text = random_text(rng, 200, 40);
    test_memfile old_file(old_text), new_file(new_text);
    emit_options const emit = {2};
    for (int fail_after : {0, 1, 5, 50}) {
        counting_heap heap;
        install_counting_hooks(&heap);
        string_sink out;
        out.fail_after = fail_after;
        output_sink const sink = out.sink();
        EXPECT_EQ(text_diff(old_file, new_file, 0, &emit, &sink), -1);
        EXPECT_EQ(out.calls, fail_after);
        EXPECT_TRUE(heap.live.empty());
    }
}

// The call record tells memory running out from the sink failing, and is cleared by a call
// that succeeds.
TEST(TextDiffTest, TheCallRecordSaysWhyTheDiffFailed) {
    std::mt19937 rng(3);
    std::string const old_text = random_text(rng, 200, 40), new_text = random_text(rng, 200, 40);
    std::string const expected = diff_texts(old_text, new_text);
    test_memfile old_file(old_text), new_file(new_text);
    emit_options const emit = {3};
    int memory_failures = 0;
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        string_sink out;
        output_sink const sink = out.sink();
        seam_call call;
        seam_call_init(&call);
        call.error.code = SEAM_ERROR_SINK;  // left from an earlier call: cleared
        int const rc = text_diff_call(old_file, new_file, 0, &emit, &sink, &call);
        ASSERT_TRUE(heap.live.empty()) << fail_at;
        if (rc == 0) {
            EXPECT_EQ(call.error.code, SEAM_OK);
            EXPECT_EQ(out.out, expected);
            break;
        }
        ASSERT_EQ(rc, -1);
        EXPECT_EQ(call.error.code, SEAM_ERROR_NO_MEMORY) << fail_at;
        memory_failures++;
    }
    EXPECT_GT(memory_failures, 10);
    for (int fail_after : {0, 3}) {
        string_sink out;
        out.fail_after = fail_after;
        output_sink const sink = out.sink();
        seam_call call;
        seam_call_init(&call);
        EXPECT_EQ(text_diff_call(old_file, new_file, 0, &emit, &sink, &call), -1);
        EXPECT_EQ(call.error.code, SEAM_ERROR_SINK);
        char text[64];
        seam_error_text(&call.error, text, int32_t(sizeof text));
        EXPECT_STREQ(text, "the output could not be written");
    }
    // Without a record the results are the same.
    string_sink out;
    out.fail_after = 3;
    output_sink const sink = out.sink();
    EXPECT_EQ(text_diff_call(old_file, new_file, 0, &emit, &sink, nullptr), -1);
    EXPECT_EQ(out.calls, 3);
}

TEST(TextDiffTest, LinesSplitAcrossBlocksDiffAsTheirPieces) {
    // A memfile of several blocks: a line never runs across a block's end.
    test_memfile old_file("ab\ncd\n", {4, 2});  // "ab\nc" | "d\n": lines "ab\n", "c", "d\n"
    test_memfile new_file("ab\ncd\n");
    string_sink out;
    output_sink const sink = out.sink();
    emit_options const emit = {3};
    ASSERT_EQ(text_diff(old_file, new_file, 0, &emit, &sink), 0);
    EXPECT_EQ(out.out, "@@ -1,3 +1,2 @@\n ab\n-c\n\\ No newline at end of file\n-d\n+cd\n");
}
