// patch_call_test.cpp - what patch_apply_call() tells of a run: the patch forms that apply, the
// ones refused with their reason, patch line and text, the counts as the reject sink sees them,
// and failures of memory and sinks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seam.h"
#include "support/test_support.h"

namespace {

// Each test feeds an original and a patch, both held in memory, to patch_apply_call() and checks
// the return code, the bytes that reached the two sinks and the error record of the call. Tests
// that need just the outcome go through run_call(), which gathers it in a call_run; those that
// watch the counts, make allocations or sinks fail, or compare with patch_apply() set up the
// files, sinks and call record themselves. The order is the same in both: files and sinks first,
// then seam_call_init() on the record, then the run, and only then a look at the error.
struct call_run {
    int rc;
    std::string out;
    std::string rejects;
    seam_error error;
    std::string text;
};

// An empty patch_blocks leaves the patch in the default layout of test_memfile; otherwise the
// sizes given split it into blocks, which matters to tests of line counting. No counts are asked
// for here, so the counts argument is null.
call_run run_call(std::string_view original, std::string_view patch, int32_t mode = PATCH_NORMAL,
                  const std::vector<int32_t> &patch_blocks = {}) {
    test_memfile orig_file(original);
    test_memfile patch_file =
        patch_blocks.empty() ? test_memfile(patch) : test_memfile(patch, patch_blocks);
    string_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    seam_call call;
    seam_call_init(&call);
    // A successful run must end with SEAM_OK. Starting from -1 makes a run that forgets to set the
    // code show up, where the value left by seam_call_init() might hide it.
    call.error.code = -1;  // the call clears it
    int const rc =
        patch_apply_call(orig_file, patch_file, mode, &result_sink, &reject_sink, nullptr, &call);
    // The text is turned into a string while the call record is still alive, so a call_run can be
    // compared after all locals of this function are gone. A message that outgrows 256 bytes would
    // need a larger buffer here before its full text could be compared.
    char text[256];
    seam_error_text(&call.error, text, int32_t(sizeof text));
    return {rc, result.out, reject.out, call.error, text};
}

const std::string original = "a\nb\nc\nd\ne\n";
const std::string patched = "a\nb\nC\nd\ne\n";
const std::string hunk = "@@ -2,3 +2,3 @@\n b\n-c\n+C\n d\n";

}  // namespace

// Patches as people bring them: what surrounds the hunks is skipped, the hunks apply.
TEST(PatchCallTest, PatchFormsThatApply) {
    // Inside the initialisers, original means the constant above, not the member of the same name.
    // The lines after a hunk are told apart by its counts: "-- " in the mail signature begins with
    // '-', yet b, c and d have already met the three old lines, so it removes nothing. In the last
    // but one case the final empty line does belong to the hunk, because the header counts three
    // lines and only two came before it.
    struct {
        const char *name;
        std::string original;
        std::string patch;
        std::string out;
    } const cases[] = {
        {"empty patch", original, "", original},
        {"file name lines", original, "--- a/f\n+++ b/f\n" + hunk, patched},
        {"mailed with a signature", original,
         "From 1 Mon Sep 17 00:00:00 2001\nSubject: [PATCH] c\n\n---\n f | 2 +-\n\n"
         "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n" +
             hunk + "-- \n2.39.5\n\n",
         patched},
        {"a text after the hunk", original, hunk + "that is all\n", patched},
        {"a file name line alone after the hunk", original, hunk + "--- a/f\n", patched},
        {"stripped empty context line", "x\n\ny\nz\n", "@@ -1,4 +1,4 @@\n x\n\n y\n-z\n+Z\n",
         "x\n\ny\nZ\n"},
        {"stripped empty last context line", "x\ny\n\n", "@@ -1,3 +1,3 @@\n x\n-y\n+Y\n\n",
         "x\nY\n\n"},
        {"a CR LF patch", "a\r\nb\r\n", "@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+B\r\n", "a\r\nB\r\n"},
    };
    for (const auto &c : cases) {
        call_run const r = run_call(c.original, c.patch);
        EXPECT_EQ(r.rc, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.rejects, "") << c.name;
        EXPECT_EQ(r.error.code, SEAM_OK) << c.name;
    }
}

// Each refused patch: its reason, the patch line (1-based, counted as the file has it) and the
// text. Nothing is written for a patch refused before its first hunk.
TEST(PatchCallTest, PatchesRefusedWithTheirReason) {
    std::string const two_hunks = hunk + "@@ -5 +5 @@\n-e\n+E\n";
    struct {
        const char *name;
        // A std::string rather than a C string, since the binary case holds zero bytes and must be
        // built with its length of 16; a plain literal would end at the first of them.
        std::string patch;
        int32_t code;
        int32_t detail;
        int64_t line;
        const char *text;
    } const cases[] = {
        {"text", "just some text\n", SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, 0,
         "no unified hunk in the patch"},
        {"a newline", "\n", SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, 0,
         "no unified hunk in the patch"},
        {"diff -c",
         "*** o.txt\t2026-12-25 21:03:51.880497579 +0000\n"
         "--- n.txt\t2026-12-25 21:03:51.880497579 +0000\n"
         "***************\n*** 1,5 ****\n  a\n  b\n! c\n  d\n  e\n"
         "--- 1,5 ----\n  a\n  b\n! C\n  d\n  e\n",
         SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, 0, "no unified hunk in the patch"},
        {"diff -e", "3c\nC\n.\n", SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, 0,
         "no unified hunk in the patch"},
        {"diff --normal", "3c3\n< c\n---\n> C\n", SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, 0,
         "no unified hunk in the patch"},
        {"diff -y",
         "a\t\t\t\t\t\t\t\ta\nb\t\t\t\t\t\t\t\tb\nc\t\t\t\t\t\t\t      |\tC\n"
         "d\t\t\t\t\t\t\t\td\ne\t\t\t\t\t\t\t\te\n",
         SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, 0, "no unified hunk in the patch"},
        {"a binary delta",
         std::string("\x26\x01\x4A\x02\x03\x00\x00\x00\x01\x06\x61\x62\x63\x61\x62\x63", 16),
         SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, 0, "no unified hunk in the patch"},
        {"two files", "--- a/f\n+++ b/f\n" + hunk + "--- a/g\n+++ b/g\n@@ -1 +1 @@\n-x\n+y\n",
         SEAM_ERROR_SEVERAL_FILES, SEAM_DETAIL_NONE, 8,
         "line 8: the patch goes on with another file's changes; split it into one patch per "
         "file"},
        {"Index: after the hunk", hunk + "Index: g\n", SEAM_ERROR_SEVERAL_FILES, SEAM_DETAIL_NONE,
         6, nullptr},
        {"diff -ruN after the hunk", hunk + "diff -ruN a/g b/g\n", SEAM_ERROR_SEVERAL_FILES,
         SEAM_DETAIL_NONE, 6, nullptr},
        {"Binary files after the hunk", hunk + "Binary files a/g and b/g differ\n",
         SEAM_ERROR_SEVERAL_FILES, SEAM_DETAIL_NONE, 6, nullptr},
        {"bad header", "--- a\n+++ b\n@@ -2,3 +2,3\n b\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_HUNK_HEADER, 3, "line 3: the hunk header does not read as @@ -a,b +c,d @@"},
        {"bad body line", "@@ -2,3 +2,3 @@\n b\n*c\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_BODY_LINE, 3,
         "line 3: a line inside a hunk begins with none of ' ', '-' and '+'"},
        {"body cut short", "x\n@@ -2,3 +2,3 @@\n b\n-c\n+C\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_BODY_SHORT, 2, "line 2: the hunk ends before its header's counts are met"},
        {"body too long", "@@ -2,2 +2,3 @@\n b\n-c\n+C\n d\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_BODY_LONG, 5,
         "line 5: the hunk holds more old or new lines than its header counts"},
        {"undercounted hunk", "@@ -2,2 +2,2 @@\n b\n-c\n+C\n d\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_BODY_AFTER_COUNTS, 5,
         "line 5: the hunk goes on after its header's counts were met"},
        {"stray marker", "@@ -5 +5 @@\n-e\n+E\n\\ No newline at end of file\n\\ again\n",
         SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_STRAY_BACKSLASH, 5,
         "line 5: a no-newline marker that follows no hunk line with a newline"},
        // Marker lines count as lines of the patch.
        {"after markers", "@@ -1 +1 @@\n-a\n\\ No newline\n+b\n\\ No newline\n+c\n",
         SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_AFTER_COUNTS, 6, nullptr},
    };
    for (const auto &c : cases) {
        call_run const r = run_call(original, c.patch);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_EQ(r.error.code, c.code) << c.name;
        EXPECT_EQ(r.error.detail, c.detail) << c.name;
        EXPECT_EQ(r.error.position, c.line) << c.name;
        if (c.text != nullptr) {
            EXPECT_EQ(r.text, c.text) << c.name;
        }
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.rejects, "") << c.name;
    }
    // A second file after hunks that would apply: refused before the first of them is written.
    call_run const late = run_call(original, two_hunks + "\ndiff -u a/g b/g\n");
    EXPECT_EQ(late.rc, -1);
    EXPECT_EQ(late.error.code, SEAM_ERROR_SEVERAL_FILES);
    // The two hunks take 5 + 3 = 8 patch lines and the empty line is the ninth, so the diff line
    // is the tenth.
    EXPECT_EQ(late.error.position, 10);
    EXPECT_EQ(late.out, "");
    // A malformed hunk fails the run where it stands, after the hunks before it.
    call_run const malformed = run_call(original, hunk + "@@ -5 +5 @@\n-e\n+E\n+F\n");
    EXPECT_EQ(malformed.rc, -1);
    EXPECT_EQ(malformed.error.code, SEAM_ERROR_MALFORMED_PATCH);
    EXPECT_EQ(malformed.error.detail, SEAM_DETAIL_BODY_AFTER_COUNTS);
    EXPECT_EQ(malformed.error.position, 9);
    // Output stops after the first hunk's change: its trailing context "d" had not been written
    // when the second hunk failed. A caller must therefore be ready to discard partial output when
    // the result is -1.
    EXPECT_EQ(malformed.out, "a\nb\nC\n");
}

TEST(PatchCallTest, OperandsSwappedAreRefused) {
    // The patch stands as the original and the file as the patch. None of the lines "a" to "e" is
    // a hunk header, so the run ends in an error instead of returning the patch text as a result.
    call_run const r = run_call("--- a/f\n+++ b/f\n" + hunk, original);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error.code, SEAM_ERROR_NO_HUNK);
    EXPECT_EQ(r.out, "");
}

TEST(PatchCallTest, LinesAreCountedAcrossBlocks) {
    std::string const patch = "x\n--- a\n+++ b\n" + hunk + "+D\n";
    call_run const r = run_call(original, patch, PATCH_NORMAL, {1, 13, 0, 31});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error.detail, SEAM_DETAIL_BODY_AFTER_COUNTS);
    EXPECT_EQ(r.error.position, 10);  // the block end after "x" makes "x" and "\n" two lines
}

TEST(PatchCallTest, UnknownDirectionIsABadArgument) {
    // PATCH_IGNORE_BLANKS is a flag to be combined with a direction; alone it names none and is
    // refused like 0. The casts give the braced list a single element type, which the loop needs.
    for (int32_t mode : {int32_t('x'), int32_t(0), int32_t(PATCH_IGNORE_BLANKS)}) {
        call_run const r = run_call(original, hunk, mode);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error.code, SEAM_ERROR_BAD_ARGUMENT);
        EXPECT_EQ(r.error.detail, SEAM_DETAIL_PATCH_DIRECTION);
        EXPECT_EQ(r.text, "the patch direction is neither PATCH_NORMAL nor PATCH_REVERSE");
        EXPECT_EQ(r.out, "");
    }
}

// The counts of a hunk are in place before the next hunk's first sink call, so a reject sink
// tells a rejected hunk from one already applied by what changed since the header before.
TEST(PatchCallTest, CountsAreUpdatedBeforeTheNextHunksFirstWrite) {
    std::string const text = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n";
    std::string const patch =
        "@@ -2,3 +2,3 @@\n 2\n-3\n+three\n 4\n"    // applied
        "@@ -5,3 +5,3 @@\n 5\n-x\n+y\n 6\n"        // rejected
        "@@ -7,3 +7,3 @@\n 7\n-old\n+8\n 9\n"      // already applied
        "@@ -10,3 +10,3 @@\n 10\n-11\n+E\n 12\n";  // applied
    // Copies the counts at every write, so the test can look back at what a sink would have seen
    // at that moment. The counts pointer must be the one handed to patch_apply_call().
    struct watching_sink {
        patch_counts *counts;
        std::vector<patch_counts> seen;  // at each call
        std::string out;
        // Static because output_sink takes a plain function pointer; the object comes back through
        // context. Returning 0 reports success, so the run goes on.
        static int write(void *context, const membuf *ranges, int32_t count) {
            auto *self = static_cast<watching_sink *>(context);
            self->seen.push_back(*self->counts);
            for (int32_t i = 0; i < count; i++)
                self->out.append(ranges[i].data, size_t(ranges[i].size));
            return 0;
        }
    };
    // Values no run can produce: the first snapshot of {1, 0, 0, 0} then proves that the run
    // itself reset the counts.
    patch_counts counts = {-1, -1, -1, -1};
    watching_sink result{&counts, {}, {}}, reject{&counts, {}, {}};
    output_sink const result_sink = {&result, watching_sink::write};
    output_sink const reject_sink = {&reject, watching_sink::write};
    test_memfile orig_file(text), patch_file(patch);
    seam_call call;
    seam_call_init(&call);
    ASSERT_EQ(patch_apply_call(orig_file, patch_file, PATCH_NORMAL, &result_sink, &reject_sink,
                               &counts, &call),
              0);
    EXPECT_EQ(result.out, "1\n2\nthree\n4\n5\n6\n7\n8\n9\n10\nE\n12\n");
    // The reject sink's calls: the rejected hunk's header and 4 lines, then the applied one's.
    ASSERT_EQ(reject.seen.size(), 10u);
    auto same = [](const patch_counts &a, const patch_counts &b) {
        return a.applied == b.applied && a.inexact == b.inexact && a.rejected == b.rejected &&
               a.already_applied == b.already_applied;
    };
    // The header of the rejected hunk is written before that hunk is counted, so only the first,
    // applied hunk shows.
    EXPECT_TRUE(same(reject.seen[0], {1, 0, 0, 0}));
    // One header and four body lines make calls 0 to 4, so call 5 is the header of the third hunk.
    // The rejection is counted by now, while the third hunk's own count is still 0.
    EXPECT_TRUE(same(reject.seen[5], {1, 0, 1, 0}));
    // The last hunk's first write (the lines before its change) sees the hunk before counted.
    EXPECT_TRUE(same(result.seen[result.seen.size() - 3], {1, 0, 1, 1}));
    EXPECT_TRUE(same(counts, {2, 0, 1, 1}));
}

TEST(PatchCallTest, EachFailingAllocationIsNoMemoryAndLeaksNothing) {
    std::string text;
    for (int i = 0; i < 3000; i++) text += i % 3 == 0 ? "}\n" : "line " + std::to_string(i) + "\n";
    std::string const patch =
        "@@ -10,3 +10,3 @@\n line 2002\n-line 2003\n+changed\n }\n"
        "@@ -20,3 +20,3 @@\n line 2500\n-gone\n+line 2501\n }\n";
    test_memfile orig_file(text), patch_file(patch);
    for (int fail_at = 1;; fail_at++) {
        string_sink result, reject;
        output_sink const result_sink = result.sink(), reject_sink = reject.sink();
        seam_call call;
        seam_call_init(&call);
        // A fresh heap in each round restarts the allocation count, so fail_at names the same
        // allocation from the start of the run. The files are built once before the loop and stay
        // outside the check for leaks.
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        int const rc = patch_apply_call(orig_file, patch_file, PATCH_NORMAL, &result_sink,
                                        &reject_sink, nullptr, &call);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        // No failure means fail_at has passed the last allocation, so every earlier one has been
        // tried. The result is 1 for the first hunk, placed away from its stated line; "gone"
        // stands nowhere in the text, so the second adds nothing.
        if (heap.failures == 0) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(call.error.code, SEAM_OK);
            EXPECT_GT(fail_at, 4);
            break;
        }
        ASSERT_EQ(rc, -1) << fail_at;
        EXPECT_EQ(call.error.code, SEAM_ERROR_NO_MEMORY) << fail_at;
    }
}

TEST(PatchCallTest, EachFailingSinkIsASinkFailure) {
    std::string const patch = hunk + "@@ -5 +5 @@\n-x\n+y\n";  // the second is rejected
    for (int which = 0; which < 2; which++) {
        // Raises the limit until the chosen sink is no longer called often enough to fail, so each
        // of its writes is the failing one once.
        for (int fail_after = 0;; fail_after++) {
            test_memfile orig_file(original), patch_file(patch);
            string_sink result, reject;
            (which == 0 ? result : reject).fail_after = fail_after;
            output_sink const result_sink = result.sink(), reject_sink = reject.sink();
            seam_call call;
            seam_call_init(&call);
            int const rc = patch_apply_call(orig_file, patch_file, PATCH_NORMAL, &result_sink,
                                            &reject_sink, nullptr, &call);
            if (rc == 0) {
                EXPECT_EQ(call.error.code, SEAM_OK);
                break;
            }
            ASSERT_EQ(rc, -1);
            EXPECT_EQ(call.error.code, SEAM_ERROR_SINK) << which << " " << fail_after;
            // With a null buffer and size 0 there is no room for any text, yet the return value
            // must still be 31; rewording the message may change this number.
            EXPECT_EQ(seam_error_text(&call.error, nullptr, 0), 31);
        }
    }
}

// The entry points without a call record give the same results.
TEST(PatchCallTest, ThePlainEntryPointsAgree) {
    // One patch for each kind of outcome: applied, no hunk, several files, empty, and applied with
    // a reject. Output and rejects are compared for the refused patches too, so both entry points
    // must also stop at the same byte.
    for (const std::string &patch : {hunk, std::string("text\n"), hunk + "Index: g\n",
                                     std::string(""), hunk + "@@ -5 +5 @@\n-x\n+y\n"}) {
        test_memfile orig_file(original), patch_file(patch);
        string_sink result, reject;
        output_sink const result_sink = result.sink(), reject_sink = reject.sink();
        int const plain =
            patch_apply(orig_file, patch_file, PATCH_NORMAL, &result_sink, &reject_sink);
        call_run const twin = run_call(original, patch);
        EXPECT_EQ(plain, twin.rc) << patch;
        EXPECT_EQ(result.out, twin.out) << patch;
        EXPECT_EQ(reject.out, twin.rejects) << patch;
    }
}
