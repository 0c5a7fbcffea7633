// run_messages_test.cpp - the lines the program prints about a failed or incomplete run: which
// file or work each reason names, the failed stream, and the counts of a patch run.
#include "driver/run_messages.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "support/test_support.h"

namespace {

std::string reason_of(const seam_error &error) {
    char text[512];
    seam_error_text(&error, text, int32_t(sizeof text));
    return text;
}

command_line command(command_kind kind, const char *first, const char *second) {
    command_line cmd{};
    cmd.command = kind;
    cmd.operands[0] = first;
    cmd.operands[1] = second;
    return cmd;
}

// A reason found in the patch or the delta names that file; any other names the work.
TEST(RunMessagesTest, EachReasonNamesItsFileOrTheWork) {
    struct {
        command_kind kind;
        int32_t code;
        std::string lead;
    } const cases[] = {
        {command_kind::patch, SEAM_ERROR_MALFORMED_PATCH, "p.diff: "},
        {command_kind::patch, SEAM_ERROR_SEVERAL_FILES, "p.diff: "},
        {command_kind::patch, SEAM_ERROR_NO_MEMORY, "patching orig with p.diff: "},
        {command_kind::bpatch, SEAM_ERROR_MALFORMED_DELTA, "p.diff: "},
        {command_kind::bpatch, SEAM_ERROR_DAMAGED_DELTA, "p.diff: "},
        {command_kind::bpatch, SEAM_ERROR_UNCHECKED_DELTA, "p.diff: "},
        {command_kind::bpatch, SEAM_ERROR_WRONG_SOURCE, "applying p.diff to orig: "},
        {command_kind::diff, SEAM_ERROR_NO_MEMORY, "diffing orig and p.diff: "},
        {command_kind::bdiff, SEAM_ERROR_NO_MEMORY, "making the delta from orig to p.diff: "},
        {command_kind::rabdiff, SEAM_ERROR_BAD_ARGUMENT, "making the delta from orig to p.diff: "},
    };
    for (const auto &c : cases) {
        command_line const cmd = command(c.kind, "orig", "p.diff");
        seam_error const error = {c.code, SEAM_DETAIL_NONE, 12, 14, 12, 0x25d204d2, 0x189b03aa};
        char text[1024];
        int32_t const length = call_failure_text(&cmd, &error, text, int32_t(sizeof text));
        EXPECT_EQ(std::string(text), c.lead + reason_of(error));
        EXPECT_EQ(length, int32_t(strlen(text)));
    }
    // A patch without hunks: the file's name is the end of the reason.
    command_line const cmd = command(command_kind::patch, "orig", "p.diff");
    seam_error const error = {SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, 0, 0, 0, 0, 0};
    char text[256];
    call_failure_text(&cmd, &error, text, int32_t(sizeof text));
    EXPECT_STREQ(text, "no unified hunk in p.diff");
}

TEST(RunMessagesTest, WriteFailuresAndPatchCounts) {
    char text[256];
    write_failure_text("standard output", ENOSPC, text, int32_t(sizeof text));
    EXPECT_STREQ(text, "writing standard output: No space left on device");
    write_failure_text("standard error", 0, text, int32_t(sizeof text));
    EXPECT_STREQ(text, "writing standard error failed");
    struct {
        patch_counts counts;
        bool reversed;
        const char *text;
    } const cases[] = {
        {{0, 1, 1, 0},
         false,
         "t.diff: 2 hunks: 0 applied, 1 inexact, 1 rejected, 0 already applied"},
        {{0, 0, 0, 1},
         false,
         "t.diff: 1 hunk: 0 applied, 0 inexact, 0 rejected, 1 already applied; the patch may have "
         "been applied before, or be reversed (-R applies it in reverse)"},
        {{0, 0, 0, 3},
         true,
         "t.diff: 3 hunks: 0 applied, 0 inexact, 0 rejected, 3 already applied; the patch may have "
         "been applied before, or go the other way (without -R it applies as written)"},
        {{1, 0, 0, 3},
         false,
         "t.diff: 4 hunks: 1 applied, 0 inexact, 0 rejected, 3 already applied"},
        {{INT32_MAX, INT32_MAX, 1, 0},
         false,
         "t.diff: 4294967295 hunks: 2147483647 applied, 2147483647 inexact, 1 rejected, 0 already "
         "applied"},
    };
    for (const auto &c : cases) {
        patch_summary_text("t.diff", &c.counts, c.reversed, text, int32_t(sizeof text));
        EXPECT_STREQ(text, c.text);
    }
    // Cut to the buffer, and the whole length told, as snprintf does.
    char small[8];
    EXPECT_EQ(patch_summary_text("t.diff", &cases[0].counts, false, small, int32_t(sizeof small)),
              int32_t(strlen(cases[0].text)));
    EXPECT_STREQ(small, "t.diff:");
}

// The stream sink keeps the errno of its first failed write.
TEST(RunMessagesTest, StreamSinkRemembersWhyItFailed) {
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    stream_sink sink;
    stream_sink_init(&sink, full, "standard output");
    membuf const range = {"abc", 3};
    EXPECT_EQ(sink.sink.write(sink.sink.context, &range, 1), -1);
    EXPECT_TRUE(sink.failed);
    EXPECT_EQ(sink.error, ENOSPC);
    fclose(full);
}

}  // namespace
