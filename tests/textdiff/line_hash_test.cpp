// line_hash_test.cpp - the hints that place lines in the classifier: the two ways of reading a
// line agree at every size, and a line of 2^31 - 1 bytes, the longest a memory file holds, is
// hashed to its last byte.
#include "textdiff/line_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

// A line read with 64 bytes readable past its start, and read without a byte past its end,
// gets one hint, whatever its size: the head is cut at the line's end either way.
TEST(LineHintTest, BothWaysOfReadingALineAgree) {
    std::string bytes(300, '\0');
    for (size_t k = 0; k < bytes.size(); k++) bytes[k] = char('a' + k * 7 % 26);
    for (int32_t size = 0; size <= 200; size++) {
        std::string const line = bytes.substr(0, size_t(size));  // its own buffer, nothing after
        EXPECT_EQ(line_hint(line.data(), size), line_hint_wide(bytes.data(), size)) << size;
    }
}

TEST(LineHintTest, ALineOfTheLargestSizeIsHashedToItsEnd) {
    largest_ranges const ranges;
    ASSERT_TRUE(ranges.zeros() != nullptr && ranges.changed() != nullptr);
    EXPECT_NE(line_hint_wide(ranges.zeros(), INT32_MAX),
              line_hint_wide(ranges.changed(), INT32_MAX));
}

}  // namespace
