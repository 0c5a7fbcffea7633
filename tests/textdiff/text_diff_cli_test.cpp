// text_diff_cli_test.cpp - `seam --diff` end to end: the exact hunks for -C values, the exit
// statuses, and diffs that GNU patch (run as a separate program) applies to give the second file,
// on random and real texts. The patch runs are skipped where /usr/bin/patch is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Runs the built binary on pairs of files and checks its output in two ways: against literal
// hunks, and by having patch rebuild the second file from the first and the diff. random_text
// makes a text, edit_text derives a near copy of one, and expect_patch_gives_b takes a pair
// through the diff, the patch run and a byte comparison. The random tests seed their generator
// with a fixed number and pass that one generator through every helper, so an added or moved draw
// changes all the texts made after it.
const char *const patch_program = "/usr/bin/patch";

// Both ends are included; from greater than to gives an empty text.
std::string numbered(int from, int to) {
    std::string text;
    for (int i = from; i <= to; i++) text += std::to_string(i) + "\n";
    return text;
}

// Diffs a and b with the built binary, puts the file name lines in front and has GNU patch
// apply the result to a copy of a; expects exactly b.
void expect_patch_gives_b(const std::string &a, const std::string &b, const std::string &label,
                          int context = 3) {
    temp_dir dir;
    std::string const a_path = dir.write("a", a);
    std::string const b_path = dir.write("b", b);
    run_result const diff = run_seam({"--diff", "-C", std::to_string(context), a_path, b_path});
    ASSERT_EQ(diff.status, 0) << label;
    // Checked in both directions: a hunk for equal texts fails here, and so does silence for texts
    // that differ.
    ASSERT_EQ(diff.out.empty(), a == b) << label;
    if (a == b) return;  // no hunk: nothing for patch to read
    // The binary's output starts directly at the first @@ line, so the two name lines are added
    // here.
    dir.write("d", "--- a\n+++ b\n" + diff.out);
    // The cd lets patch use the short names a, d and out. -f keeps it from asking questions, which
    // would stall the test, and -o leaves a untouched. Both of its streams land in patch.log,
    // which the failure message quotes.
    std::string const command =
        "cd '" + dir.root() + "' && " + patch_program + " -s -f -o out a < d > patch.log 2>&1";
    int const status = system(command.c_str());
    // WEXITSTATUS means something only after a normal exit, hence the order. GNU patch exits with
    // 1 when a hunk is rejected.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << label << ": " << read_file(dir.path("patch.log")) << "\n"
        << diff.out;
    // Status 0 is not enough: patch also succeeds when it applies a hunk at an offset from the
    // line numbers given, so the result itself is compared.
    ASSERT_EQ(read_file(dir.path("out")), b) << label << "\n" << diff.out;
}

std::string random_text(std::mt19937 &rng, int lines, int distinct, bool crlf) {
    std::string text;
    for (int i = 0; i < lines; i++) {
        unsigned const pick = unsigned(rng() % unsigned(distinct));
        text += pick == 0 ? std::string() : "line " + std::to_string(pick);
        text += crlf ? "\r\n" : "\n";
    }
    return text;
}

// text with about edits lines deleted, inserted or replaced at random places, in one pass.
std::string edit_text(std::mt19937 &rng, const std::string &text, int edits, int distinct) {
    // The extra one stands for the final call with an empty line below, and keeps the modulus
    // above zero for an empty text.
    size_t const lines = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
    std::string out;
    auto maybe_edit = [&](const std::string &line) {
        // Each line is edited with a chance of edits in lines: with 10 edits and 100 lines, the
        // draws 0 to 9 edit.
        if (rng() % lines >= size_t(edits)) {
            out += line;
            return;
        }
        switch (rng() % 3) {
            case 0:  // deleted
                break;
            case 1:
                out += "new " + std::to_string(rng() % unsigned(distinct)) + "\n" + line;
                break;
            default:
                // Only seven replacements exist, so they repeat. They end in a bare newline even
                // in a CRLF text, which mixes the line ends.
                out += "changed " + std::to_string(rng() % 7) + "\n";
        }
    };
    for (size_t at = 0; at < text.size();) {
        size_t const end = text.find('\n', at);
        size_t const stop = end == std::string::npos ? text.size() : end + 1;
        maybe_edit(text.substr(at, stop - at));
        at = stop;
    }
    // Gives the place after the last line its chance of an edit. If the text lacks a final
    // newline, whatever is added here joins its last line.
    maybe_edit("");
    return out;
}

bool have_patch() {
    return access(patch_program, X_OK) == 0;
}

}  // namespace

TEST(DiffCommandTest, WritesTheHunksForTheContextCount) {
    temp_dir dir;
    std::string const a = dir.write("a", numbered(1, 20));
    std::string const b =
        dir.write("b", numbered(1, 4) + "X\n" + numbered(6, 15) + numbered(17, 20));
    // The last -C wins, a negative count acts as 0, and one too large for 32 bits shows the whole
    // file. An empty range names the line before it, hence +15,0 for the dropped line.
    struct {
        std::vector<std::string> args;
        const char *out;
    } const cases[] = {
        {{"--diff", a, b},
         "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"
         "@@ -13,7 +13,6 @@\n 13\n 14\n 15\n-16\n 17\n 18\n 19\n"},
        {{"--diff", "-C", "1", a, b},
         "@@ -4,3 +4,3 @@\n 4\n-5\n+X\n 6\n@@ -15,3 +15,2 @@\n 15\n-16\n 17\n"},
        {{"--diff", "-C", "7", "-C", "0", a, b},
         "@@ -5,1 +5,1 @@\n-5\n+X\n@@ -16,1 +15,0 @@\n-16\n"},
        {{"--diff", "-C", "-4", a, b}, "@@ -5,1 +5,1 @@\n-5\n+X\n@@ -16,1 +15,0 @@\n-16\n"},
        {{"--diff", "-C", "99999999999", a, b},
         "@@ -1,20 +1,19 @@\n 1\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n 9\n 10\n 11\n 12\n 13\n 14\n"
         " 15\n-16\n 17\n 18\n 19\n 20\n"},
    };
    for (const auto &c : cases) {
        run_result const r = run_seam(c.args);
        EXPECT_EQ(r.status, 0) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, "");
    }
}

TEST(DiffCommandTest, EqualFilesGiveNoOutputAndStatusZero) {
    temp_dir dir;
    // Neither file ends in a newline, so equal unterminated last lines are covered too.
    run_result const r = run_seam({"--diff", dir.write("a", "x\ny"), dir.write("b", "x\ny")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(DiffCommandTest, FailedOutputGivesStatusThree) {
    temp_dir dir;
    std::string const big = numbered(1, 20000);
    // On Linux every write to /dev/full fails for lack of space.
    run_result const r = run_seam({"--diff", dir.write("a", big), dir.write("b", "")}, "/dev/full");
    EXPECT_EQ(r.status, 3);
}

TEST(DiffCommandTest, GnuPatchAppliesTheDiffToRandomTexts) {
    if (!have_patch()) GTEST_SKIP() << patch_program << " is not installed";
    std::mt19937 rng(17);
    for (int round = 0; round < 40; round++) {
        bool const crlf = round % 5 == 4;
        int const distinct = 2 + int(rng() % 40);
        std::string a = random_text(rng, int(rng() % 120), distinct, crlf);
        // Odd rounds pair unrelated texts, even rounds a text and its edited copy.
        std::string b = round % 2 ? random_text(rng, int(rng() % 120), distinct, crlf)
                                  : edit_text(rng, a, 1 + int(rng() % 8), distinct);
        // Done after b is derived, so b keeps its own ending. Rounds divisible by 12 trim both; in
        // a CRLF round a bare \r is left.
        if (round % 3 == 0 && !a.empty()) a.pop_back();  // a last line without newline
        if (round % 4 == 0 && !b.empty()) b.pop_back();
        expect_patch_gives_b(a, b, "round " + std::to_string(round), int(rng() % 5));
    }
}

TEST(DiffCommandTest, GnuPatchAppliesTheDiffToRealTexts) {
    if (!have_patch()) GTEST_SKIP() << patch_program << " is not installed";
    std::string const source =
        read_file(std::string(SEAM_SOURCE_DIR) + "/textdiff/diff_search.cpp");
    std::string const other = read_file(std::string(SEAM_SOURCE_DIR) + "/textdiff/prepare_env.cpp");
    std::string const readme = read_file(std::string(SEAM_SOURCE_DIR) + "/README.md");
    // An empty source would turn most pairs below into trivial ones that pass without testing
    // anything.
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(other.empty());
    std::mt19937 rng(23);
    std::string crlf_source;
    for (char c : source) crlf_source += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Braced initializers are evaluated in order, so a new case that calls edit_text changes the
    // edits of those after it.
    struct {
        const char *name;
        std::string a, b;
    } const cases[] = {
        {"TwoSourceFiles", source, other},
        {"EditedSource", source, edit_text(rng, source, 30, 50)},
        {"EditedReadme", readme, edit_text(rng, readme, 10, 50)},
        {"CrlfLines", crlf_source, edit_text(rng, crlf_source, 10, 50)},
        {"LineEndsChanged", source, crlf_source},
        {"LastNewlineDropped", source, source.substr(0, source.size() - 1)},
        {"LastNewlineAdded", other.substr(0, other.size() - 1), other},
        {"EmptyOldFile", "", source},
        {"EmptyNewFile", source, ""},
        {"BothEmpty", "", ""},
    };
    for (const auto &c : cases) expect_patch_gives_b(c.a, c.b, c.name);
}

TEST(DiffCommandTest, GnuPatchAppliesTheDiffToLargeRepetitiveTexts) {
    if (!have_patch()) GTEST_SKIP() << patch_program << " is not installed";
    std::mt19937 rng(29);
    // 50,000 lines of which most are one of a few: blank lines, braces, frequent words.
    std::string a;
    // The remaining 40 picks in 100 spread about 20,000 lines over 2000 words, some ten copies of
    // each.
    for (int i = 0; i < 50000; i++) {
        unsigned const pick = unsigned(rng() % 100);
        a += pick < 30   ? "\n"
             : pick < 50 ? "}\n"
             : pick < 60 ? "{\n"
                         : "x" + std::to_string(rng() % 2000) + "\n";
    }
    expect_patch_gives_b(a, edit_text(rng, a, 400, 30), "FewEdits");
    expect_patch_gives_b(a, edit_text(rng, a, 8000, 3000), "ManyEdits");
}

namespace {

class DiffCommandThreadsTest : public ::testing::TestWithParam<const char *> {};

}  // namespace

// Files large enough for their lines to be split and classified on eight threads, CRLF lines
// among them and no final newline: every thread count writes the bytes of one thread, and GNU
// patch applies them.
TEST_P(DiffCommandThreadsTest, EveryThreadCountWritesTheOneThreadDiff) {
    std::mt19937 rng(31);
    std::string a = random_text(rng, 1500000, 400000, false) + random_text(rng, 40000, 90, true);
    a += "no final newline";
    std::string const b = edit_text(rng, a, 3000, 400000);
    temp_dir dir;
    std::string const a_path = dir.write("a", a);
    std::string const b_path = dir.write("b", b);
    for (const char *context : {"3", "0"}) {
        run_result const one = run_seam({"--diff", "-T", "1", "-C", context, a_path, b_path});
        run_result const many =
            run_seam({"--diff", "-T", GetParam(), "-C", context, a_path, b_path});
        ASSERT_EQ(one.status, 0);
        EXPECT_EQ(many.status, one.status);
        // Compared inside EXPECT_TRUE so that a mismatch does not print both huge outputs.
        EXPECT_TRUE(many.out == one.out) << "-C " << context << " at -T " << GetParam();
        EXPECT_EQ(many.err, one.err);
    }
    // A condition rather than a skip, as the comparison of thread counts holds without patch.
    if (have_patch()) expect_patch_gives_b(a, b, "threads");
}

// With "1" both runs use the same arguments, which shows up output that varies from run to run.
INSTANTIATE_TEST_SUITE_P(ThreadCounts, DiffCommandThreadsTest,
                         ::testing::Values("1", "2", "3", "8"));
