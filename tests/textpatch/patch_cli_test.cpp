// patch_cli_test.cpp - `seam --patch` end to end: the result on standard output, rejects on
// standard error, status 0 when every hunk was applied, 7 when a run completed with hunks
// rejected or found already applied, and 6 for a malformed patch.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

std::string numbered(int first, int last) {
    std::string text;
    for (int i = first; i <= last; i++) text += "line " + std::to_string(i) + "\n";
    return text;
}

// The rejects as the command writes them: each hunk header of hunks followed by its note, and
// after the last hunk an empty line and the counts of the run.
std::string noted(const std::string &hunks, const std::string &note, const std::string &counts) {
    std::string text;
    for (const std::string &line : split_text(hunks)) {
        text += line.compare(0, 2, "@@") == 0 ? line.substr(0, line.size() - 1) + " " + note + "\n"
                                              : line;
    }
    return text + "\nseam: " + counts + "\n";
}

}  // namespace

TEST(PatchCliTest, AppliesDiffWrittenByGnuDiff) {
    if (access("/usr/bin/diff", X_OK) != 0) GTEST_SKIP() << "/usr/bin/diff is not installed";
    temp_dir dir;
    std::string const a = numbered(1, 40);
    std::string const b = numbered(1, 9) + "inserted\n" + numbered(10, 29) + numbered(31, 40) +
                          "last line without newline";
    std::string const a_path = dir.write("a", a), b_path = dir.write("b", b);
    std::string const command =
        "/usr/bin/diff -u '" + a_path + "' '" + b_path + "' > '" + dir.path("d") + "'";
    int const status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << command;
    run_result const r = run_seam({"--patch", a_path, dir.path("d")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, b);
    EXPECT_EQ(r.err, "");
}

TEST(PatchCliTest, FuzzyPlacementAppliesAndRejectEndsWithStatusSeven) {
    temp_dir dir;
    // Three lines were added at the top since the diff was made, and line 12 was changed.
    std::string const original =
        "new 1\nnew 2\nnew 3\n" + numbered(1, 11) + "LINE 12\n" + numbered(13, 20);
    std::string const patch =
        "@@ -4,7 +4,7 @@\n line 4\n line 5\n line 6\n-line 7\n+line seven\n line 8\n line 9\n"
        " line 10\n"
        "@@ -11,3 +11,3 @@\n line 11\n-line 12\n+line twelve\n line 13\n";
    run_result const r =
        run_seam({"--patch", dir.write("orig", original), dir.write("patch", patch)});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "new 1\nnew 2\nnew 3\n" + numbered(1, 6) + "line seven\n" + numbered(8, 11) +
                         "LINE 12\n" + numbered(13, 20));
    EXPECT_EQ(r.err,
              noted("@@ -11,3 +11,3 @@\n line 11\n-line 12\n+line twelve\n line 13\n", "rejected",
                    dir.path("patch") + ": 2 hunks: 0 applied, 1 inexact, 1 rejected, 0 "
                                        "already applied"));
}

TEST(PatchCliTest, MalformedPatchEndsWithStatusSixKeepingEarlierOutput) {
    temp_dir dir;
    std::string const patch =
        "@@ -2,3 +2,3 @@\n line 2\n-line 3\n+line three\n line 4\n"
        "@@ -8 +8 @@\n-line 8\n+line eight\n+not counted\n";
    run_result const r =
        run_seam({"--patch", dir.write("orig", numbered(1, 10)), dir.write("patch", patch)});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "line 1\nline 2\nline three\n");
    EXPECT_EQ(r.err.compare(0, 6, "seam: "), 0) << r.err;
}

TEST(PatchCliTest, FailingResultStreamEndsWithStatusSix) {
    temp_dir dir;
    run_result const r = run_seam({"--patch", dir.write("orig", numbered(1, 10)),
                                   dir.write("patch", "@@ -1 +1 @@\n-line 1\n+one\n")},
                                  "/dev/full");
    EXPECT_EQ(r.status, 6);
}

// The runs that once damaged files moved on without a word, as a user meets them: exact bytes
// on both streams and the status.
TEST(PatchCliTest, FilesThatMovedOnArePatchedOrTheRunSaysSo) {
    temp_dir dir;
    std::string const seq10 = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
    // A C-like file and its next version, several hunks apart from each other.
    std::string old_c, new_c;
    for (int i = 0; i < 400; i++) {
        std::string const line = i % 7 == 0 ? "}\n" : "    call_" + std::to_string(i) + "();\n";
        old_c += line;
        new_c += i % 50 == 25 ? "    changed_" + std::to_string(i) + "();\n" : line;
        if (i % 90 == 45) new_c += "    added_" + std::to_string(i) + "();\n";
    }
    std::string const old_path = dir.write("old.c", old_c), new_path = dir.write("new.c", new_c);
    ASSERT_EQ(run_seam({"--diff", old_path, new_path}, dir.path("c.diff")).status, 0);
    std::string const c_diff = read_file(dir.path("c.diff"));
    struct {
        const char *name;
        std::string original;
        std::string patch;
        int status;
        std::string out;
        std::string err;
    } const cases[] = {
        {"moved -U0 hunks carry their offset", "x\ny\nz\n" + seq10,
         "--- a\n+++ b\n@@ -2 +2 @@\n-2\n+two\n@@ -8,0 +9 @@\n+NEW\n", 0,
         "x\ny\nz\n1\ntwo\n3\n4\n5\n6\n7\n8\nNEW\n9\n10\n", ""},
        {"a patch applied a second time changes nothing", new_c, c_diff, 7, new_c,
         noted(c_diff, "already applied",
               dir.path("patch") +
                   ": 11 hunks: 0 applied, 0 inexact, 0 rejected, 11 already applied; the patch "
                   "may have been applied before, or be reversed (-R applies it in reverse)")},
        {"a rejected hunk ends the run with status 7", seq10,
         "@@ -2 +2 @@\n-2\n+two\n@@ -5 +5 @@\n-gone\n+G\n", 7, "1\ntwo\n3\n4\n5\n6\n7\n8\n9\n10\n",
         noted(
             "@@ -5,1 +5,1 @@\n-gone\n+G\n", "rejected",
             dir.path("patch") + ": 2 hunks: 1 applied, 0 inexact, 1 rejected, 0 already applied")},
        {"an insertion stated beyond the end goes at the end", "a\nb\nc\n",
         "@@ -10,0 +11 @@\n+added\n", 0, "a\nb\nc\nadded\n", ""},
    };
    for (const auto &c : cases) {
        run_result const r =
            run_seam({"--patch", dir.write("orig", c.original), dir.write("patch", c.patch)});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    ASSERT_FALSE(c_diff.empty());
    EXPECT_EQ(run_seam({"--patch", old_path, dir.path("c.diff")}).out, new_c);
}

TEST(PatchCliTest, FailingResultStreamWithRejectsEndsWithStatusSix) {
    temp_dir dir;
    run_result const r = run_seam({"--patch", dir.write("orig", numbered(1, 10)),
                                   dir.write("patch", "@@ -1 +1 @@\n-gone\n+one\n")},
                                  "/dev/full");
    EXPECT_EQ(r.status, 6);
}

// -R applies a patch in reverse and -l compares lines ignoring blanks and tabs at their ends;
// the two combine. A patch given the wrong way round finds every hunk applied already, and the
// closing line says what to try.
TEST(PatchCliTest, ReverseAndIgnoreBlanksOptions) {
    temp_dir dir;
    // old.c, new.c, and new.c indented with a tab and with a trailing blank on every call line.
    std::string old_c, new_c, new_tabs, old_tabs;
    for (int i = 0; i < 120; i++) {
        std::string const call = "call_" + std::to_string(i) + "();";
        std::string const changed = i % 30 == 15 ? "changed_" + std::to_string(i) + "();" : call;
        old_c += i % 10 == 0 ? "}\n" : "    " + call + "\n";
        new_c += i % 10 == 0 ? "}\n" : "    " + changed + "\n";
        new_tabs += i % 10 == 0 ? "}\n" : "\t" + changed + " \n";
        // What -R -l makes of new_tabs: the lines it keeps as they are, those it puts back from
        // the patch as the patch has them.
        old_tabs += i % 10 == 0       ? "}\n"
                    : changed != call ? "    " + call + "\n"
                                      : "\t" + call + " \n";
        if (i % 40 == 20) {
            new_c += "    added_" + std::to_string(i) + "();\n";
            new_tabs += "\tadded_" + std::to_string(i) + "(); \n";
        }
    }
    std::string const old_path = dir.write("old.c", old_c), new_path = dir.write("new.c", new_c);
    std::string const tabs_path = dir.write("tabs.c", new_tabs);
    ASSERT_EQ(run_seam({"--diff", old_path, new_path}, dir.path("c.diff")).status, 0);
    std::string const diff = dir.path("c.diff");
    struct {
        std::vector<std::string> options;
        std::string original;
        int status;
        std::string out;
        std::string closing;  // the end of standard error
    } const cases[] = {
        {{"-R"}, new_path, 0, old_c, ""},
        {{"-R", "-T", "1"}, new_path, 0, old_c, ""},
        {{"-l"}, old_path, 0, new_c, ""},
        {{"-R", "-l"}, tabs_path, 0, old_tabs, ""},
        {{"-l", "-R"}, tabs_path, 0, old_tabs, ""},
        {{"-R"}, tabs_path, 7, new_tabs, "0 already applied\n"},
        {{},
         new_path,
         7,
         new_c,
         "already applied; the patch may have been applied before, or be reversed (-R applies it "
         "in reverse)\n"},
        {{"-R"},
         old_path,
         7,
         old_c,
         "already applied; the patch may have been applied before, or go the other way (without "
         "-R it applies as written)\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--patch"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.original);
        args.push_back(diff);
        std::string label;
        for (const std::string &arg : args) label += arg + " ";
        run_result const r = run_seam(args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_TRUE(r.err.size() >= c.closing.size() &&
                    r.err.compare(r.err.size() - c.closing.size(), std::string::npos, c.closing) ==
                        0)
            << label << "\n"
            << r.err;
    }
    // The options belong to --patch alone.
    EXPECT_EQ(run_seam({"--diff", "-R", old_path, new_path}).status, 1);
    EXPECT_EQ(run_seam({"--bpatch", "-l", old_path, new_path}).status, 1);
}

// -R and -l reach every file of a tree patch too.
TEST(PatchCliTest, ReverseAndIgnoreBlanksApplyToTreePatches) {
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.path("old").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.path("new").c_str(), 0755), 0);
    dir.write("old/f", numbered(1, 20));
    dir.write("new/f", numbered(1, 4) + "five\n" + numbered(6, 20));
    ASSERT_EQ(
        run_seam({"--diff", "-r", dir.path("old"), dir.path("new")}, dir.path("t.diff")).status, 0);
    run_result const reverse =
        run_seam({"--patch", "-r", "-R", dir.path("new"), dir.path("t.diff")});
    EXPECT_EQ(reverse.status, 0) << reverse.err;
    EXPECT_EQ(read_file(dir.path("new/f")), numbered(1, 20));
    dir.write("old/f", "  " + numbered(1, 20));  // the first line indented
    run_result const blanks =
        run_seam({"--patch", "-r", "-l", dir.path("old"), dir.path("t.diff")});
    EXPECT_EQ(blanks.status, 0) << blanks.err;
    EXPECT_EQ(read_file(dir.path("old/f")), "  " + numbered(1, 4) + "five\n" + numbered(6, 20));
}
