// textdiff_patch_roundtrip_test.cpp - every unified diff that text_diff writes applies to its
// old file to give the new one, and backwards to give the old one again: every hunk exactly
// where it is stated, no reject. Applied once more to its own result, in either direction, a
// diff whose hunks all hold context changes nothing: every hunk is found already applied. Over
// edge-case pairs, random and real texts, several context sizes, through the engine and through the
// seam binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "textpatch/text_test_data.h"

using namespace text_data;

namespace {

struct file_pair {
    std::string name;
    std::string a;
    std::string b;
};

std::string diff_of(std::string_view a, std::string_view b, int32_t context, int *rc) {
    test_memfile old_file(a), new_file(b);
    string_sink out;
    output_sink const sink = out.sink();
    emit_options const emit = {context};
    *rc = text_diff(old_file, new_file, 0, &emit, &sink);
    return out.out;
}

struct patch_run {
    int rc;
    std::string out;
    std::string rejects;
};

patch_run patch_of(std::string_view original, std::string_view patch, int32_t mode,
                   patch_counts *counts) {
    test_memfile orig_file(original), patch_file(patch);
    string_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    int const rc =
        patch_apply_call(orig_file, patch_file, mode, &result_sink, &reject_sink, counts, nullptr);
    return {rc, result.out, reject.out};
}

// The number of hunks of a diff, and whether each of them holds a context line.
int32_t count_hunks(const std::string &diff, bool *all_have_context) {
    int32_t hunks = 0;
    bool context = true;
    *all_have_context = true;
    size_t start = 0;
    while (start < diff.size()) {
        size_t const end = diff.find('\n', start);
        char const first = diff[start];
        if (first == '@') {
            if (hunks > 0 && !context) *all_have_context = false;
            hunks++;
            context = false;
        } else if (first == ' ') {
            context = true;
        }
        start = end == std::string::npos ? diff.size() : end + 1;
    }
    if (hunks > 0 && !context) *all_have_context = false;
    return hunks;
}

// A line of a hunk as the patcher compares it: without its prefix and its line end.
std::string compared(const std::string &line) {
    size_t end = line.size();
    while (end > 1 && (line[end - 1] == '\n' || line[end - 1] == '\r')) end--;
    return line.substr(1, end - 1);
}

// Whether a hunk of diff, applied with sign (the prefix of the lines it takes away), removes
// lines and has a source side that the start of its target side repeats. Applied to its own
// result, such a hunk can find both of its sides at one place, where it is applied again: its
// removed lines stand there.
bool repeats_source_in_target(const std::string &diff, char sign) {
    std::vector<std::string> source, target;
    bool removes = false;
    auto repeated = [&]() {
        return removes && source.size() < target.size() &&
               std::equal(source.begin(), source.end(), target.begin());
    };
    size_t start = 0;
    while (start < diff.size()) {
        size_t end = diff.find('\n', start);
        end = end == std::string::npos ? diff.size() : end + 1;
        std::string const line = diff.substr(start, end - start);
        start = end;
        if (line[0] == '@') {
            if (repeated()) return true;
            source.clear();
            target.clear();
            removes = false;
        } else if (line[0] == ' ' || line[0] == '+' || line[0] == '-') {
            if (line[0] != sign) target.push_back(compared(line));
            if (line[0] != (sign == '-' ? '+' : '-')) source.push_back(compared(line));
            removes = removes || line[0] == sign;
        }
    }
    return repeated();
}

void expect_counts(const patch_counts &c, int32_t applied, int32_t already,
                   const std::string &label) {
    EXPECT_EQ(c.applied, applied) << label;
    EXPECT_EQ(c.inexact, 0) << label;
    EXPECT_EQ(c.rejected, 0) << label;
    EXPECT_EQ(c.already_applied, already) << label;
}

void expect_applied_again(const patch_run &run, const patch_counts &c, int32_t hunks,
                          const std::string &label) {
    EXPECT_EQ(run.rc, c.inexact) << label;
    EXPECT_EQ(c.rejected, 0) << label;
    EXPECT_EQ(c.applied + c.inexact + c.already_applied, hunks) << label;
}

void expect_round_trip(const file_pair &p) {
    for (int32_t context : {0, 1, 3, 8}) {
        std::string const label = p.name + " -C " + std::to_string(context);
        int rc = -1;
        std::string const diff = diff_of(p.a, p.b, context, &rc);
        ASSERT_EQ(rc, 0) << label;
        EXPECT_EQ(diff.empty(), p.a == p.b) << label;
        bool all_have_context = false;
        int32_t const hunks = count_hunks(diff, &all_have_context);
        patch_counts counts;
        patch_run const forward = patch_of(p.a, diff, PATCH_NORMAL, &counts);
        EXPECT_EQ(forward.rc, 0) << label;
        EXPECT_EQ(forward.rejects, "") << label;
        ASSERT_EQ(forward.out, p.b) << label << "\n" << diff;
        expect_counts(counts, hunks, 0, label);
        patch_run const backward = patch_of(p.b, diff, PATCH_REVERSE, &counts);
        EXPECT_EQ(backward.rc, 0) << label;
        EXPECT_EQ(backward.rejects, "") << label;
        ASSERT_EQ(backward.out, p.a) << label << "\n" << diff;
        expect_counts(counts, hunks, 0, label);
        // Applied a second time, a diff whose hunks all hold context changes nothing: each hunk
        // is found applied, where stated once the drift is counted, and written as a reject.
        // A hunk that changes line ends alone has sides that compare equal: it is applied
        // again where it stands (away from its stated line when hunks before it moved the
        // text), which writes the same bytes. A hunk whose removed lines still stand with its
        // target side is applied again, as it should be.
        if (!all_have_context) continue;
        if (!repeats_source_in_target(diff, '-')) {
            patch_run const again = patch_of(p.b, diff, PATCH_NORMAL, &counts);
            ASSERT_EQ(again.out, p.b) << label << " applied again\n" << diff;
            expect_applied_again(again, counts, hunks, label + " applied again");
            if (counts.already_applied == hunks) {
                EXPECT_EQ(again.rejects, diff) << label;
            }
        }
        if (!repeats_source_in_target(diff, '+')) {
            patch_run const back_again = patch_of(p.a, diff, PATCH_REVERSE, &counts);
            ASSERT_EQ(back_again.out, p.a) << label << " reversed again\n" << diff;
            expect_applied_again(back_again, counts, hunks, label + " reversed again");
        }
    }
}

std::vector<file_pair> edge_pairs() {
    return {
        {"both empty", "", ""},
        {"identical", "a\nb\n", "a\nb\n"},
        {"from empty", "", "a\nb\n"},
        {"to empty", "a\nb\n", ""},
        {"newline added at end", "a\nb", "a\nb\n"},
        {"newline removed at end", "a\nb\n", "a\nb"},
        {"same unterminated last line", "a\nx\nb", "a\ny\nb"},
        {"unterminated line replaced", "a\nb", "a\nc"},
        {"single unterminated line", "a", "b"},
        {"empty lines", "\n\n\n", "\n\n"},
        {"CRLF lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
        {"CR added", "a\nb\nc\n", "a\nb\r\nc\n"},
        {"hunk-marking bytes", "@@ -1 +1 @@\n+x\n-y\n \\ z\n", "@@ -2 +2 @@\n+x\n-y\n\\ z\n"},
        {"lines of blanks", "  \n\t\n", "\t\n  \n"},
        {"insert at top", "b\nc\n", "a\nb\nc\n"},
        {"insert at end", "a\nb\n", "a\nb\nc\n"},
    };
}

}  // namespace

TEST(TextdiffPatchRoundtripTest, EdgeCasePairs) {
    for (const file_pair &p : edge_pairs()) expect_round_trip(p);
}

TEST(TextdiffPatchRoundtripTest, RandomTexts) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 80; round++) {
        std::vector<std::string> const a = random_lines(rng, unsigned(rng() % 80));
        std::vector<std::string> const b = edit(a, rng);
        expect_round_trip(
            {"random " + std::to_string(round), join(a, rng() % 5 == 0), join(b, rng() % 5 == 0)});
    }
}

TEST(TextdiffPatchRoundtripTest, RealTexts) {
    std::vector<std::string> const &files = real_text_files();
    std::vector<std::string> texts;
    for (const std::string &name : files) {
        texts.push_back(read_file(std::string(SEAM_SOURCE_DIR) + "/" + name));
        ASSERT_FALSE(texts.back().empty()) << name;
    }
    std::mt19937 rng(11);
    for (size_t i = 0; i < texts.size(); i++) {
        expect_round_trip({files[i] + " edited", texts[i], join(edit(split_text(texts[i]), rng))});
        expect_round_trip(
            {files[i] + " to the next file", texts[i], texts[(i + 1) % texts.size()]});
    }
}

TEST(TextdiffPatchRoundtripTest, ThroughTheBinary) {
    temp_dir dir;
    std::mt19937 rng(77);
    std::vector<file_pair> pairs = edge_pairs();
    for (const std::string &name : real_text_files()) {
        std::string const text = read_file(std::string(SEAM_SOURCE_DIR) + "/" + name);
        pairs.push_back({name, text, join(edit(split_text(text), rng))});
    }
    // A larger file with scattered edits.
    std::vector<std::string> big;
    for (int i = 0; i < 20000; i++) big.push_back("row " + std::to_string(i % 7000) + "\n");
    pairs.push_back({"20000 lines", join(big), join(edit(big, rng, 200))});
    for (const file_pair &p : pairs) {
        std::string const a = dir.write("a", p.a), b = dir.write("b", p.b), d = dir.path("d");
        for (const char *context : {"0", "3"}) {
            run_result const diff = run_seam({"--diff", "-C", context, a, b}, d);
            ASSERT_EQ(diff.status, 0) << p.name;
            run_result const patch = run_seam({"--patch", a, d});
            EXPECT_EQ(patch.status, 0) << p.name << " -C " << context;
            EXPECT_EQ(patch.err, "") << p.name << " -C " << context;
            ASSERT_EQ(patch.out, p.b) << p.name << " -C " << context;
        }
    }
}

// A block of lines moved elsewhere in a real source file: the diff removes lines and adds them
// back, and a hunk's added lines may go on exactly as the file does, so that both of its sides
// stand at one place. Such a hunk removes lines that are there, and is applied: every patch gives
// the second file, with status 0.
TEST(TextdiffPatchRoundtripTest, MovedBlocksApplyToTheirOwnSource) {
    // The engine's sources, in a fixed order: several thousand lines of real code.
    std::vector<std::string> names;
    for (const char *folder : {"memory", "textdiff", "textpatch"}) {
        for (const auto &entry :
             std::filesystem::directory_iterator(std::string(SEAM_SOURCE_DIR) + "/" + folder)) {
            if (entry.path().extension() == ".cpp") names.push_back(entry.path().string());
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> lines;
    for (const std::string &name : names) {
        for (std::string &line : split_text(read_file(name))) lines.push_back(std::move(line));
    }
    ASSERT_GT(lines.size(), 4000u);
    temp_dir dir;
    std::string const a = dir.write("a", join(lines)), b = dir.path("b"), d = dir.path("d");
    for (size_t size : {50u, 200u, 500u, 1000u, 2000u}) {
        for (size_t from : {size_t(0), lines.size() / 3, lines.size() - size}) {
            for (size_t to : {size_t(0), lines.size() / 2, lines.size() - size}) {
                if (from == to) continue;
                std::vector<std::string> moved = lines;
                std::vector<std::string> const block(moved.begin() + long(from),
                                                     moved.begin() + long(from + size));
                moved.erase(moved.begin() + long(from), moved.begin() + long(from + size));
                moved.insert(moved.begin() + long(to), block.begin(), block.end());
                std::string const target = join(moved);
                dir.write("b", target);
                for (const char *context : {"0", "1", "3", "8"}) {
                    std::string const label = std::to_string(size) + " lines from " +
                                              std::to_string(from) + " to " + std::to_string(to) +
                                              " -C " + context;
                    ASSERT_EQ(run_seam({"--diff", "-C", context, a, b}, d).status, 0) << label;
                    run_result const patch = run_seam({"--patch", a, d});
                    EXPECT_EQ(patch.status, 0) << label;
                    EXPECT_EQ(patch.err, "") << label;
                    ASSERT_TRUE(patch.out == target) << label;
                }
            }
        }
    }
}

namespace {

std::string with_crlf(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

// A real patch whose line ends a mailer turned into CRLF gives the LF file exactly; the LF patch
// applied to a CRLF checkout of the file gives the CRLF new file. Both ways round, and in reverse.
TEST(TextdiffPatchRoundtripTest, PatchesOfOtherLineEndsKeepTheFilesOwn) {
    std::mt19937 rng(28);
    for (const std::string &name : real_text_files()) {
        std::string const a = read_file(std::string(SEAM_SOURCE_DIR) + "/" + name);
        std::string const b = join(edit(split_text(a), rng, 30));
        for (int32_t context : {0, 3}) {
            std::string const label = name + " -C " + std::to_string(context);
            int rc = -1;
            std::string const diff = diff_of(a, b, context, &rc);
            ASSERT_EQ(rc, 0) << label;
            struct {
                std::string original, patch;
                int32_t mode;
                std::string result;
            } const cases[] = {
                {a, with_crlf(diff), PATCH_NORMAL, b},
                {with_crlf(a), diff, PATCH_NORMAL, with_crlf(b)},
                {b, with_crlf(diff), PATCH_REVERSE, a},
                {with_crlf(b), diff, PATCH_REVERSE, with_crlf(a)},
            };
            for (const auto &c : cases) {
                patch_counts counts;
                patch_run const r = patch_of(c.original, c.patch, c.mode, &counts);
                EXPECT_EQ(r.rc, 0) << label;
                EXPECT_EQ(r.rejects, "") << label;
                EXPECT_TRUE(r.out == c.result) << label;
            }
        }
    }
}
