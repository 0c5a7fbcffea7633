// orig_lines_test.cpp - the original's lines found step by step must be split_lines()' lines,
// whatever the blocks, line lengths (longer than a search step too) and order of requests, and
// the writes must hand the sink exactly those lines, one range each, in one call.
#include "textpatch/orig_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "textpatch/patch_read.h"

namespace {

std::string random_text(std::mt19937 &rng, bool long_lines) {
    std::string text;
    int const lines = int(rng() % 400);
    for (int i = 0; i < lines; i++) {
        size_t length = rng() % 40;
        if (long_lines && rng() % 50 == 0) length = 60000 + rng() % 150000;  // several steps
        text += std::string(length, char('a' + rng() % 26));
        if (rng() % 30 == 0) text += '\r';
        text += '\n';
    }
    if (rng() % 3 == 0) text += "unterminated";
    return text;
}

std::vector<int32_t> random_blocks(std::mt19937 &rng, size_t size) {
    std::vector<int32_t> blocks;
    if (rng() % 3 == 0) return {int32_t(size)};
    size_t at = 0;
    while (at < size) {
        size_t piece = rng() % 5 == 0 ? 0 : 1 + rng() % (rng() % 2 == 0 ? 50 : 100000);
        if (piece > size - at) piece = size - at;
        blocks.push_back(int32_t(piece));
        at += piece;
    }
    return blocks;
}

std::string joined(const line_index &index, int32_t first, int32_t last) {
    std::string text;
    for (int32_t i = first; i <= last; i++)
        text.append(index.lines[i].data, size_t(index.lines[i].size));
    return text;
}

// 300 empty lines and then long ones: the estimate expects one line per byte, but the starts
// stay in proportion to the lines found.
TEST(OrigLinesTest, ShortFirstLinesDoNotInflateTheStarts) {
    std::string text(300, '\n');
    for (int i = 0; i < 8; i++) text += std::string(4 << 20, char('a' + i)) + "\n";
    test_memfile file(text);
    counting_heap heap;
    heap.max_size = 2u << 20;  // sized from the estimate, the starts would take 128 MiB
    install_counting_hooks(&heap);
    orig_lines orig;
    ASSERT_EQ(orig_lines_init(file, &orig), 0);
    ASSERT_EQ(orig_lines_find_all(&orig), 0);
    ASSERT_EQ(orig.line_count, 308);
    membuf const last = orig_line(&orig, 307);
    EXPECT_EQ(last.size, (4 << 20) + 1);
    EXPECT_EQ(last.data[0], 'h');
    orig_lines_release(&orig);
    EXPECT_TRUE(heap.live.empty());
}

}  // namespace

TEST(OrigLinesTest, LinesFoundStepByStepAreTheSplitLines) {
    std::mt19937 rng(77);
    for (int round = 0; round < 200; round++) {
        std::string const text = random_text(rng, round % 4 == 0);
        test_memfile file(text, random_blocks(rng, text.size()));
        line_index expected;
        ASSERT_EQ(split_lines(file, 0, &expected), 0);
        orig_lines orig;
        ASSERT_EQ(orig_lines_init(file, &orig), 0);
        int64_t wanted = -1;
        while (!orig.complete && rng() % 4 != 0) {
            wanted += 1 + int64_t(rng() % 60);
            ASSERT_EQ(orig_lines_find(&orig, wanted), 0);
            ASSERT_GE(orig.line_count, orig.complete ? 0 : wanted + 1);
            ASSERT_LE(orig.line_count, expected.line_count);
        }
        for (int32_t i = 0; i < orig.line_count; i++) {
            membuf const line = orig_line(&orig, i);
            ASSERT_EQ(line.data, expected.lines[i].data) << round << " line " << i;
            ASSERT_EQ(line.size, expected.lines[i].size) << round << " line " << i;
        }
        if (orig.line_count > 0) {
            int32_t const first = int32_t(rng() % uint32_t(orig.line_count));
            int32_t const last = first + int32_t(rng() % uint32_t(orig.line_count - first));
            string_sink part;
            output_sink const part_sink = part.sink();
            ASSERT_EQ(orig_lines_write(&orig, first, last, &part_sink), 0);
            EXPECT_EQ(part.out, joined(expected, first, last));
            EXPECT_EQ(part.range_counts, std::vector<int32_t>{last - first + 1});
        }
        // The rest from a found line on, the lines not yet found included but not indexed.
        int32_t const found = orig.line_count;
        int32_t const first = int32_t(rng() % uint32_t(found + 1));
        string_sink rest;
        output_sink const rest_sink = rest.sink();
        ASSERT_EQ(orig_lines_write_rest(&orig, first, &rest_sink), 0);
        EXPECT_EQ(rest.out, joined(expected, first, expected.line_count - 1)) << round;
        int32_t const count = expected.line_count - first;
        EXPECT_EQ(rest.range_counts,
                  count > 0 ? std::vector<int32_t>{count} : std::vector<int32_t>{});
        EXPECT_EQ(orig.line_count, found);
        ASSERT_EQ(orig_lines_find_all(&orig), 0);
        ASSERT_TRUE(orig.complete);
        ASSERT_EQ(orig.line_count, expected.line_count);
        for (int32_t i = 0; i < orig.line_count; i++) {
            ASSERT_EQ(orig_line(&orig, i).data, expected.lines[i].data) << round << " line " << i;
            ASSERT_EQ(orig_line(&orig, i).size, expected.lines[i].size) << round << " line " << i;
        }
        EXPECT_EQ(orig_lines_write(&orig, 0, orig.line_count, &rest_sink), -1);  // past the end
        orig_lines_release(&orig);
        line_index_release(&expected);
    }
}
