// newline_scan_test.cpp - the newline mask of 64 bytes: each newline sets the bit of its place,
// and no other byte sets one.
#include "memory/newline_scan.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
