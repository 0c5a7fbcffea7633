// byte_compare_test.cpp - the byte comparisons: every size and place of a difference around the
// word and vector steps, and ranges of 2^31 - 1 bytes, whose last steps end at the largest size
// a memory file holds.
#include "memory/byte_compare.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

// Sizes 0 to 40 and every place of one differing byte in them, with the ranges placed at every
// alignment of a word: the answers are those of a byte loop.
TEST(ByteCompareTest, EverySizeAndPlaceOfADifference) {
    for (int32_t size = 0; size <= 40; size++) {
        for (int32_t offset = 0; offset < 8; offset++) {
            std::string const x = std::string(size_t(offset), '.') + std::string(size_t(size), 'a');
            for (int32_t at = -1; at < size; at++) {
                std::string y =
                    std::string(size_t(8 - offset), '.') + std::string(size_t(size), 'a');
                if (at >= 0) y[size_t(8 - offset + at)] = 'b';
                const char *const a = x.data() + offset;
                const char *const b = y.data() + 8 - offset;
                int32_t const agree = at < 0 ? size : at;
                int32_t const agree_back = at < 0 ? size : size - 1 - at;
                EXPECT_EQ(same_bytes(a, b, size), at < 0) << size << " " << at;
                EXPECT_EQ(count_equal_forward(a, b, size), agree) << size << " " << at;
                EXPECT_EQ(count_equal_backward(a + size, b + size, size), agree_back)
                    << size << " " << at;
            }
        }
    }
}

TEST(ByteCompareTest, ZeroWordSeesEachOfItsEightBytes) {
    char bytes[9] = {};
    EXPECT_TRUE(zero_word(bytes));
    for (int k = 0; k < 9; k++) {
        bytes[k] = 1;
        EXPECT_EQ(zero_word(bytes), k == 8) << k;
        bytes[k] = 0;
    }
}

// The largest size a memory file holds: the word steps end within 8 bytes of INT32_MAX, and the
// vector steps within 16, so an index that stepped past the size before checking it would
// overflow. The second range differs from the first in its last byte only.
TEST(ByteCompareTest, RangesOfTheLargestSize) {
    largest_ranges const ranges;
    const char *const x = ranges.zeros();
    const char *const y = ranges.changed();
    ASSERT_TRUE(x != nullptr && y != nullptr);
    EXPECT_FALSE(same_bytes(x, y, INT32_MAX));
    EXPECT_TRUE(same_bytes(x, y, INT32_MAX - 1));
    EXPECT_EQ(count_equal_forward(x, y, INT32_MAX), INT32_MAX - 1);
}

}  // namespace
