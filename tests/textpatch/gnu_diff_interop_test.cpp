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

// Lines drawn from a small set, so that equal lines recur; some begin with the bytes that
// mark hunk lines, some are empty or indented.
std::string random_line(std::mt19937 &rng) {
    static const char *const shapes[] = {"@@ -1 +1 @@", "+plus", "-minus", " blank", "\\ slash", "",
                                         "\tx",         "---",   "+++",    "@"};
    unsigned const pick = rng() % 40;
    if (pick < 10) return std::string(shapes[pick]) + "\n";
    return "line " + std::to_string(rng() % 25) + "\n";
}

std::vector<std::string> random_lines(std::mt19937 &rng, unsigned count) {
    std::vector<std::string> lines;
    for (unsigned i = 0; i < count; i++) lines.push_back(random_line(rng));
    return lines;
}

// A few deletions, insertions (new lines or copies of other lines) and replacements.
std::vector<std::string> edit(std::vector<std::string> lines, std::mt19937 &rng) {
    unsigned const edits = 1 + rng() % 8;
    for (unsigned e = 0; e < edits; e++) {
        size_t const at = lines.empty() ? 0 : rng() % (lines.size() + 1);
        switch (rng() % 3) {
            case 0: {
                size_t const end = std::min(lines.size(), at + 1 + rng() % 5);
                lines.erase(lines.begin() + long(std::min(at, end)), lines.begin() + long(end));
                break;
            }
            case 1:
                for (unsigned n = 1 + rng() % 4; n > 0; n--) {
                    std::string const line = lines.empty() || rng() % 2 == 0
                                                 ? random_line(rng)
                                                 : lines[rng() % lines.size()];
                    lines.insert(lines.begin() + long(std::min(at, lines.size())), line);
                }
                break;
            default:
                if (at < lines.size()) lines[at] = "changed " + std::to_string(rng() % 100) + "\n";
        }
    }
    return lines;
}

std::string join(const std::vector<std::string> &lines, bool drop_last_newline) {
    std::string text;
    for (const std::string &line : lines) text += line;
    if (drop_last_newline && !text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::vector<std::string> split_text(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t const end = text.find('\n', start);
        size_t const stop = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

bool have_diff() {
    return access(diff_program, X_OK) == 0;
}

}  // namespace

TEST(GnuDiffInteropTest, RandomTextsRoundTrip) {
    if (!have_diff()) GTEST_SKIP() << diff_program << " is not installed";
    std::mt19937 rng(20240611);
    for (int round = 0; round < 60; round++) {
        std::vector<std::string> const a = random_lines(rng, rng() % 60);
        std::vector<std::string> const b = edit(a, rng);
        // Now and then one of the files ends without a newline.
        std::string const a_text = join(a, rng() % 5 == 0), b_text = join(b, rng() % 5 == 0);
        expect_round_trip(a_text, b_text, "round " + std::to_string(round));
    }
}

TEST(GnuDiffInteropTest, RealTextsRoundTrip) {
    if (!have_diff()) GTEST_SKIP() << diff_program << " is not installed";
    const char *const files[] = {"include/seam.h",
                                 "memory/memfile.cpp",
                                 "textdiff/unified_format.cpp",
                                 "bindelta/delta_format.cpp",
                                 "tests/support/test_support.cpp",
                                 "textpatch/patch_apply.cpp",
                                 "textpatch/patch_read.cpp"};
    std::vector<std::string> texts;
    for (const char *name : files)
        texts.push_back(read_file(std::string(SEAM_SOURCE_DIR) + "/" + name));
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
        std::vector<std::string> const a = random_lines(rng, 10 + rng() % 40);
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
