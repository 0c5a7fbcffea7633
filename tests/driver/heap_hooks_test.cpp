// heap_hooks_test.cpp - the seam program's allocation hooks: heap blocks and mapped blocks,
// resizes across the threshold keep their bytes, zero-byte requests get a block.
#include "driver/heap_hooks.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

namespace {

char *fill(void *p, size_t n, char seed) {
    auto *bytes = static_cast<char *>(p);
    for (size_t i = 0; i < n; i++) bytes[i] = char(seed + char(i % 251));
    return bytes;
}

bool holds(const void *p, size_t n, char seed) {
    auto const *bytes = static_cast<const char *>(p);
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] != char(seed + char(i % 251))) return false;
    }
    return true;
}

TEST(HeapHooksTest, BlocksKeepTheirBytesThroughEveryResize) {
    alloc_hooks const &h = DRIVER_HEAP_HOOKS;
    void *zero = h.allocate(h.context, 0);
    ASSERT_NE(zero, nullptr);
    h.release(h.context, zero);
    h.release(h.context, nullptr);

    struct {
        uint32_t from, to;
    } const cases[] = {
        {100, 5000},           // heap to heap
        {5000, 3u << 20},      // heap to mapping
        {2u << 20, 9u << 20},  // mapping to a larger mapping
        {9u << 20, 4u << 20},  // mapping shrinks in place
        {1u << 20, 1u << 20},  // the threshold itself
        {64, 0},               // to zero: still a live block
    };
    for (const auto &c : cases) {
        void *p = h.allocate(h.context, c.from);
        ASSERT_NE(p, nullptr) << c.from;
        fill(p, c.from, 7);
        void *q = h.reallocate(h.context, p, c.to);
        ASSERT_NE(q, nullptr) << c.from << " -> " << c.to;
        size_t const kept = c.from < c.to ? c.from : c.to;
        EXPECT_TRUE(holds(q, kept, 7)) << c.from << " -> " << c.to;
        memset(q, 1, c.to);  // the whole new size is writable
        h.release(h.context, q);
    }
    void *fresh = h.reallocate(h.context, nullptr, 2u << 20);
    ASSERT_NE(fresh, nullptr);
    memset(fresh, 2, 2u << 20);
    h.release(h.context, fresh);
}

// An array that doubles: each growth keeps the bytes, whether the mapping can grow in place or
// must move (another block taken right behind it), and from 2 MiB on the block stays one cache
// line past a 2 MiB boundary, where huge pages can back it.
TEST(HeapHooksTest, DoublingBlocksKeepTheirBytesAndTheirPlaceOnHugePages) {
    alloc_hooks const &h = DRIVER_HEAP_HOOKS;
    for (bool neighbours : {false, true}) {
        uint32_t size = 64u << 10;
        void *p = h.allocate(h.context, size);
        ASSERT_NE(p, nullptr);
        fill(p, size, 3);
        void *blockers[16] = {};
        for (int step = 0; step < 10; step++) {
            if (neighbours) blockers[step] = h.allocate(h.context, 1u << 20);
            uint32_t const grown = size * 2;
            void *q = h.reallocate(h.context, p, grown);
            ASSERT_NE(q, nullptr) << grown;
            EXPECT_TRUE(holds(q, size, 3)) << grown;
            if (grown >= (2u << 20)) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % (2u << 20), 64u) << grown;
            }
            fill(q, grown, 3);
            p = q;
            size = grown;
        }
        h.release(h.context, p);
        for (void *b : blockers) h.release(h.context, b);
    }
}

}  // namespace
