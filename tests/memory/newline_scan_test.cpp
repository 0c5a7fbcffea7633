// newline_scan_test.cpp - the newline mask of 64 bytes: each newline sets the bit of its place,
// and no other byte sets one; the scan over a text reports every line end in order, across the
// 64-byte steps and the bytes after them, and stops where its caller asks.
#include "memory/newline_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

#if SEAM_USE_SSE2
TEST(NewlineScanTest, EachNewlineSetsTheBitOfItsPlace) {
    struct {
        std::string bytes;
        uint64_t mask;
    } const cases[] = {
        {std::string(64, 'a'), 0},
        {std::string(64, '\n'), ~uint64_t(0)},
        {"\n" + std::string(62, 'a') + "\n", uint64_t(1) | uint64_t(1) << 63},
        // The bytes next to the newline byte, and the same low bits with the high bit set.
        {std::string(32, '\x0b') + std::string(32, '\x8a'), 0},
        {std::string(15, '\t') + "\n" + std::string(16, 'b') + "\n" + std::string(31, 'c'),
         uint64_t(1) << 15 | uint64_t(1) << 32},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(c.bytes.size(), 64u);
        EXPECT_EQ(newline_mask_64(c.bytes.data()), c.mask);
    }
}
#endif

// Lines of every length from 0 to 70 in a row, so that the newlines fall at every place of a
// 64-byte step, then text cut at every length from there: the ends are those of a byte loop.
TEST(NewlineScanTest, ScanReportsEveryLineEndInOrder) {
    std::string text;
    for (int length = 0; length <= 70; length++) text += std::string(size_t(length), 'x') + "\n";
    for (size_t size = text.size() - 140; size <= text.size(); size++) {
        std::vector<size_t> expected;
        for (size_t k = 0; k < size; k++) {
            if (text[k] == '\n') expected.push_back(k + 1);
        }
        std::vector<size_t> ends;
        auto take = [&](const char *line_end) {
            ends.push_back(size_t(line_end - text.data()));
            return 0;
        };
        ASSERT_EQ(scan_newlines(text.data(), text.data() + size, take), 0);
        EXPECT_EQ(ends, expected) << size;
    }
}

TEST(NewlineScanTest, ScanStopsAtTheFirstRefusedEnd) {
    std::string const text(200, '\n');
    int calls = 0;
    auto take = [&](const char *) { return ++calls == 3 ? -1 : 0; };
    EXPECT_EQ(scan_newlines(text.data(), text.data() + text.size(), take), -1);
    EXPECT_EQ(calls, 3);
}

}  // namespace
