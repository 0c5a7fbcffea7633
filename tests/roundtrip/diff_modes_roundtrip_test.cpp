// diff_modes_roundtrip_test.cpp - the minimal and readable diffs: each applies to its old file to
// give the new one, on random pairs, real texts and moved, copied and swapped blocks; the minimal
// one changes exactly as many lines as a plain dynamic-programming count of the edit distance;
// both write the same bytes at every thread count; and the two together are refused.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "textpatch/text_test_data.h"

namespace {

struct mode_case {
    const char *name;
    uint32_t flags;
};

const mode_case MODES[] = {
    {"minimal", SEAM_DIFF_MINIMAL},
    {"readable", SEAM_DIFF_READABLE},
    {"readable with function lines", SEAM_DIFF_READABLE | SEAM_DIFF_SHOW_FUNCTION},
    {"minimal with function lines", SEAM_DIFF_MINIMAL | SEAM_DIFF_SHOW_FUNCTION}};

std::string diff_with(const std::string &a, const std::string &b, uint32_t flags,
                      int32_t threads = 1, int32_t context = 3) {
    test_memfile old_file(a), new_file(b);
    string_sink out;
    output_sink const sink = out.sink();
    emit_options const emit = {context};
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.call.threads = threads;
    ext.diff_flags = flags;
    EXPECT_EQ(text_diff_call(old_file, new_file, 0, &emit, &sink, &ext.call), 0);
    return out.out;
}

std::string patched(const std::string &a, const std::string &diff) {
    test_memfile orig_file(a), patch_file(diff);
    string_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    EXPECT_EQ(patch_apply(orig_file, patch_file, PATCH_NORMAL, &result_sink, &reject_sink), 0);
    EXPECT_EQ(reject.out, "");
    return result.out;
}

std::vector<std::string> lines_of(const std::string &text) {
    return split_text(text);
}

// Removed and added lines of a diff.
int64_t changed_lines(const std::string &diff) {
    int64_t count = 0;
    for (const std::string &line : lines_of(diff)) {
        if (line[0] == '-' || line[0] == '+') count++;
    }
    return count;
}

// n + m - 2 LCS, by the table of all prefixes.
int64_t edit_distance(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    std::vector<std::vector<int32_t>> lcs(a.size() + 1, std::vector<int32_t>(b.size() + 1, 0));
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            lcs[i][j] = a[i - 1] == b[j - 1] ? lcs[i - 1][j - 1] + 1
                                             : std::max(lcs[i - 1][j], lcs[i][j - 1]);
        }
    }
    return int64_t(a.size() + b.size()) - 2 * lcs[a.size()][b.size()];
}

std::string random_lines(std::mt19937 &rng, int count, int distinct) {
    std::string text;
    for (int i = 0; i < count; i++) {
        unsigned const pick = unsigned(rng() % unsigned(distinct));
        text += pick == 0 ? std::string("\n") : "l" + std::to_string(pick) + "\n";
    }
    return text;
}

// A function-like block of lines, distinct for each seed.
std::string block(int seed, int lines) {
    std::string text = "int f" + std::to_string(seed) + "(void)\n{\n";
    for (int i = 0; i < lines; i++) {
        text += i % 5 == 4 ? "\n" : "    step(" + std::to_string(seed * 100 + i) + ");\n";
    }
    return text + "}\n\n";
}

std::string join_blocks(const std::vector<int> &order, int lines) {
    std::string text;
    for (int seed : order) text += block(seed, lines);
    return text;
}

// Pairs whose blocks move, are copied, swap places or are dropped.
std::vector<std::pair<std::string, std::string>> block_pairs() {
    std::vector<int> const base = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<std::vector<int>> const orders = {
        {9, 0, 1, 2, 3, 4, 5, 6, 7, 8},        // the last block moved to the front
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 0},        // the first moved to the end
        {0, 1, 7, 3, 4, 5, 6, 2, 8, 9},        // two swapped
        {0, 1, 2, 3, 2, 4, 5, 6, 7, 8, 9, 2},  // one copied twice
        {0, 5, 6, 7, 1, 2, 3, 4, 8, 9},        // a run moved
        {0, 1, 3, 5, 7, 9},                    // every other dropped
        {},                                    // all gone
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &order : orders) {
        pairs.emplace_back(join_blocks(base, 12), join_blocks(order, 12));
        pairs.emplace_back(join_blocks(order, 12), join_blocks(base, 12));
    }
    return pairs;
}

TEST(DiffModesTest, EachModeRoundTripsRandomPairs) {
    std::mt19937 rng(30);
    for (const mode_case &mode : MODES) {
        for (int round = 0; round < 300; round++) {
            int const distinct = 2 + round % 12;
            std::string const a = random_lines(rng, int(rng() % 40), distinct);
            std::string const b = random_lines(rng, int(rng() % 40), distinct);
            std::string const diff = diff_with(a, b, mode.flags);
            ASSERT_EQ(patched(a, diff), b) << mode.name << "\n" << a << "--\n" << b;
        }
    }
}

TEST(DiffModesTest, EachModeRoundTripsMovedCopiedAndSwappedBlocks) {
    for (const mode_case &mode : MODES) {
        for (const auto &[a, b] : block_pairs()) {
            for (int32_t context : {0, 3}) {
                std::string const diff = diff_with(a, b, mode.flags, 1, context);
                ASSERT_EQ(patched(a, diff), b) << mode.name << "\n" << diff;
            }
        }
    }
}

TEST(DiffModesTest, EachModeRoundTripsRealTexts) {
    std::mt19937 rng(33);
    for (const std::string &name : text_data::real_text_files()) {
        std::string const a = read_file(std::string(SEAM_SOURCE_DIR) + "/" + name);
        std::vector<std::string> lines = lines_of(a);
        // A block of a fifth of the lines moved to the end, and some lines changed.
        size_t const from = lines.size() / 3, count = lines.size() / 5;
        std::vector<std::string> moved(lines.begin() + long(from),
                                       lines.begin() + long(from + count));
        lines.erase(lines.begin() + long(from), lines.begin() + long(from + count));
        lines.insert(lines.end(), moved.begin(), moved.end());
        for (size_t i = 0; i < lines.size(); i += 1 + rng() % 40) lines[i] = "changed\n";
        std::string b;
        for (const std::string &line : lines) b += line;
        for (const mode_case &mode : MODES) {
            ASSERT_EQ(patched(a, diff_with(a, b, mode.flags)), b) << mode.name << " " << name;
        }
    }
}

TEST(DiffModesTest, MinimalChangesAsManyLinesAsTheEditDistance) {
    std::mt19937 rng(3);
    for (int round = 0; round < 2000; round++) {
        int const distinct = 2 + round % 9;
        std::string const a = random_lines(rng, int(rng() % 30), distinct);
        std::string const b = random_lines(rng, int(rng() % 30), distinct);
        int64_t const expected = edit_distance(lines_of(a), lines_of(b));
        ASSERT_EQ(changed_lines(diff_with(a, b, SEAM_DIFF_MINIMAL)), expected) << a << "--\n" << b;
    }
}

// Frequent lines among unmatched ones are dropped from the default search; the shortest script
// keeps them.
TEST(DiffModesTest, MinimalKeepsFrequentLinesAmongUnmatchedOnes) {
    std::string a, b;
    for (int i = 0; i < 64; i++) {
        for (const char *word : {"old ", "old more ", "old again ", "old last "}) {
            a += word + std::to_string(i) + "\n";
            b += "new" + std::string(word + 3) + std::to_string(i) + "\n";
        }
        a += "x\n";
        b += "x\n";
    }
    EXPECT_EQ(changed_lines(diff_with(a, b, SEAM_DIFF_MINIMAL)),
              edit_distance(lines_of(a), lines_of(b)));
}

TEST(DiffModesTest, ReadableStaysNearTheShortestOnMovedBlocks) {
    for (const auto &[a, b] : block_pairs()) {
        int64_t const shortest = edit_distance(lines_of(a), lines_of(b));
        int64_t const readable = changed_lines(diff_with(a, b, SEAM_DIFF_READABLE));
        // A moved block is one removal and one addition of its lines.
        EXPECT_LE(readable, shortest + shortest / 20) << diff_with(a, b, SEAM_DIFF_READABLE);
    }
}

TEST(DiffModesTest, EveryThreadCountWritesTheOneThreadDiff) {
    std::mt19937 rng(8);
    // Large enough for the line preparation and the search to share out their work.
    std::string a, b;
    for (int i = 0; i < 40000; i++) {
        std::string const line = "entry " + std::to_string(rng() % 30000) + "\n";
        a += line;
        if (rng() % 10 != 0) b += line;
        if (rng() % 10 == 0) b += "added " + std::to_string(rng() % 500) + "\n";
        if (i % 7 == 0) {
            a += "}\n";
            b += "}\n";
        }
    }
    for (const mode_case &mode : MODES) {
        std::string const one = diff_with(a, b, mode.flags, 1);
        ASSERT_EQ(patched(a, one), b) << mode.name;
        for (int32_t threads : {2, 3, 8}) {
            EXPECT_EQ(diff_with(a, b, mode.flags, threads), one) << mode.name << " " << threads;
        }
    }
}

TEST(DiffModesTest, MinimalAndReadableTogetherAreRefusedBeforeAnythingIsWritten) {
    test_memfile old_file(std::string("a\n")), new_file(std::string("b\n"));
    string_sink out;
    output_sink const sink = out.sink();
    emit_options const emit = {3};
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.diff_flags = SEAM_DIFF_MINIMAL | SEAM_DIFF_READABLE;
    EXPECT_EQ(text_diff_call(old_file, new_file, 0, &emit, &sink, &ext.call), -1);
    EXPECT_EQ(ext.call.error.code, SEAM_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(ext.call.error.detail, SEAM_DETAIL_DIFF_MODES);
    EXPECT_EQ(out.out, "");
    char text[128];
    (void)seam_error_text(&ext.call.error, text, int32_t(sizeof text));
    EXPECT_STREQ(text, "SEAM_DIFF_MINIMAL and SEAM_DIFF_READABLE were both asked for");
}

}  // namespace
