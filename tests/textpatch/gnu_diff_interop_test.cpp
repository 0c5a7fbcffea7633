// gnu_diff_interop_test.cpp - unified diffs written by GNU diff (run as a separate program) apply
// to give the second file, forwards and backwards, on random and real texts and at several
// context sizes. Skipped where /usr/bin/diff is not installed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "textpatch/text_test_data.h"

using namespace text_data;

namespace {

const char *const diff_program = "/usr/bin/diff";

// The output of `diff -U<context> a b`; diff exits with 0 for equal files and 1 otherwise.
std::string gnu_diff(const temp_dir &dir, std::string_view a, std::string_view b, int context) {
    std::string const command = std::string(diff_program) + " -U" + std::to_string(context) + " '" +
                                dir.write("a", a) + "' '" + dir.write("b", b) + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return "";
    }
    std::string out;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    int const status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << command;
    return out;
}

struct patch_run {
    int rc;
    std::string out;
    std::string rejects;
};

patch_run run_patch(std::string_view original, std::string_view patch, int32_t mode) {
    test_memfile orig_file(original), patch_file(patch);
    string_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    int const rc = patch_apply(orig_file, patch_file, mode, &result_sink, &reject_sink);
    return {rc, result.out, reject.out};
}

// Applies diff -U<context> a b to a (giving b) and to b in reverse (giving a). A true diff of
// the very file fits everywhere as stated: no search, no fuzz, no reject.
void expect_round_trip(std::string_view a, std::string_view b, const std::string &label) {
    temp_dir dir;
    for (int context : {0, 1, 3, 7}) {
        std::string const patch = gnu_diff(dir, a, b, context);
        patch_run const forward = run_patch(a, patch, PATCH_NORMAL);
        EXPECT_EQ(forward.rc, 0) << label << " -U" << context;
        EXPECT_EQ(forward.rejects, "") << label << " -U" << context;
        ASSERT_EQ(forward.out, b) << label << " -U" << context << "\n" << patch;
        patch_run const backward = run_patch(b, patch, PATCH_REVERSE);
        EXPECT_EQ(backward.rc, 0) << label << " -U" << context;
        EXPECT_EQ(backward.rejects, "") << label << " -U" << context;
        ASSERT_EQ(backward.out, a) << label << " -U" << context << "\n" << patch;
    }
}

// The output of a shell command run in dir, which is expected to exit with 0 or 1.
std::string command_output(const temp_dir &dir, const std::string &command) {
    std::string const line = "cd '" + dir.root() + "' && " + command;
    FILE *pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << line;
        return "";
    }
    std::string out;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    int const status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << line;
    return out;
}

// What patch_apply_call() makes of patch applied to original: its result and its reason.
seam_error refusal_of(std::string_view original, std::string_view patch, std::string *out) {
    test_memfile orig_file(original), patch_file(patch);
    string_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    seam_call call;
    seam_call_init(&call);
    int const rc = patch_apply_call(orig_file, patch_file, PATCH_NORMAL, &result_sink, &reject_sink,
                                    nullptr, &call);
    EXPECT_EQ(rc, call.error.code == SEAM_OK ? 0 : -1);
    *out = result.out;
    return call.error;
}

bool have_diff() {
    return access(diff_program, X_OK) == 0;
}

}  // namespace

TEST(GnuDiffInteropTest, RandomTextsRoundTrip) {
    if (!have_diff()) GTEST_SKIP() << diff_program << " is not installed";
    std::mt19937 rng(20240611);
    for (int round = 0; round < 60; round++) {
        std::vector<std::string> const a = random_lines(rng, unsigned(rng() % 60));
        std::vector<std::string> const b = edit(a, rng);
        // Now and then one of the files ends without a newline.
        std::string const a_text = join(a, rng() % 5 == 0), b_text = join(b, rng() % 5 == 0);
        expect_round_trip(a_text, b_text, "round " + std::to_string(round));
    }
}

TEST(GnuDiffInteropTest, RealTextsRoundTrip) {
    if (!have_diff()) GTEST_SKIP() << diff_program << " is not installed";
    std::vector<std::string> const &files = real_text_files();
    std::vector<std::string> texts;
    for (const std::string &name : files) {
        texts.push_back(read_file(std::string(SEAM_SOURCE_DIR) + "/" + name));
    }
    std::mt19937 rng(7);
    for (size_t i = 0; i < texts.size(); i++) {
        ASSERT_FALSE(texts[i].empty()) << files[i];
        // A file against an edited version of itself, and against the next file.
        expect_round_trip(texts[i], join(edit(split_text(texts[i]), rng), false), files[i]);
        expect_round_trip(texts[i], texts[(i + 1) % texts.size()], files[i]);
    }
}

TEST(GnuDiffInteropTest, CrlfOriginalTakesDiffOfLfFiles) {
    if (!have_diff()) GTEST_SKIP() << diff_program << " is not installed";
    std::mt19937 rng(99);
    temp_dir dir;
    for (int round = 0; round < 20; round++) {
        std::vector<std::string> const a = random_lines(rng, 10 + unsigned(rng() % 40));
        std::vector<std::string> const b = edit(a, rng);
        std::string crlf;
        for (const std::string &line : a) crlf += line.substr(0, line.size() - 1) + "\r\n";
        patch_run const r =
            run_patch(crlf, gnu_diff(dir, join(a, false), join(b, false), 3), PATCH_NORMAL);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.rejects, "");
        // Lines kept from the original keep their CR; the added ones are the patch's.
        std::string without_cr;
        for (char c : r.out) {
            if (c != '\r') without_cr += c;
        }
        EXPECT_EQ(without_cr, join(b, false)) << round;
        std::vector<std::string> const lines = split_text(r.out);
        ASSERT_EQ(lines.size(), b.size());
        size_t kept = 0;
        for (const std::string &line : lines)
            kept += line.size() >= 2 && line[line.size() - 2] == '\r';
        EXPECT_GT(kept, 0u) << round;
    }
}

// GNU diff's other output formats hold no unified hunk, and a diff of two trees holds several
// files: each is refused, with nothing written.
TEST(GnuDiffInteropTest, OtherFormatsAndTreesAreRefused) {
    if (!have_diff()) GTEST_SKIP() << diff_program << " is not installed";
    temp_dir dir;
    std::string const a = "one\ntwo\nthree\nfour\n", b = "one\n2\nthree\nfour\nfive\n";
    dir.write("a", a);
    dir.write("b", b);
    std::string const diff = diff_program;
    for (const char *options : {"-c", "-e", "--normal", "-y", "-n"}) {
        std::string const patch = command_output(dir, diff + " " + options + " a b");
        ASSERT_FALSE(patch.empty()) << options;
        std::string out;
        seam_error const error = refusal_of(a, patch, &out);
        EXPECT_EQ(error.code, SEAM_ERROR_NO_HUNK) << options << "\n" << patch;
        EXPECT_EQ(out, "") << options;
    }
    std::string out;
    // Swapped operands: the file is taken for the patch.
    EXPECT_EQ(refusal_of(command_output(dir, diff + " -u a b"), a, &out).code, SEAM_ERROR_NO_HUNK);
    EXPECT_EQ(refusal_of(a, command_output(dir, diff + " -u a b"), &out).code, SEAM_OK);
    EXPECT_EQ(out, b);

    // Two trees: two changed text files, and a binary file that differs.
    std::string const trees = command_output(
        dir,
        "mkdir -p old new && cp a old/f && cp b new/f && cp a old/g && cp b new/g && "
        "printf 'x\\000y' > old/h && printf 'x\\000z' > new/h && " +
            diff + " -ruN old new");
    std::vector<std::string> const lines = split_text(trees);
    int64_t second = 0;  // the 1-based line of the second "diff -ruN"
    int diff_lines = 0;
    for (size_t i = 0; i < lines.size() && second == 0; i++) {
        if (lines[i].rfind("diff ", 0) == 0 && ++diff_lines == 2) second = int64_t(i) + 1;
    }
    ASSERT_GT(second, 0) << trees;
    seam_error const several = refusal_of(a, trees, &out);
    EXPECT_EQ(several.code, SEAM_ERROR_SEVERAL_FILES) << trees;
    EXPECT_EQ(several.position, second) << trees;
    EXPECT_EQ(out, "");
    // One text file and the binary one: the "Binary files" line begins the second part.
    std::string const with_binary =
        command_output(dir, "mkdir -p old2 new2 && cp old/f old/h old2 && cp new/f new/h new2 && " +
                                diff + " -ruN old2 new2");
    std::vector<std::string> const binary_lines = split_text(with_binary);
    seam_error const binary = refusal_of(a, with_binary, &out);
    EXPECT_EQ(binary.code, SEAM_ERROR_SEVERAL_FILES) << with_binary;
    ASSERT_EQ(binary.position, int64_t(binary_lines.size())) << with_binary;
    EXPECT_EQ(binary_lines.back(), "Binary files old2/h and new2/h differ\n");
}
