// block_store_test.cpp - chunking of the record pool and the sizing of hash tables.
#include "memory/block_store.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

// Sizes 0, 1 and 2 share one bit, so even an empty table gets two slots. 1025 is one past 2^10 and
// needs 11 bits; sizes above 2^31 need 32, where a shift of a 32-bit one would overflow.
TEST(HashTableBitsTest, SmallestPowerOfTwoAtLeastSize) {
    struct {
        uint32_t size;
        int bits;
    } const cases[] = {{0, 1},
                       {1, 1},
                       {2, 1},
                       {3, 2},
                       {4, 2},
                       {5, 3},
                       {8, 3},
                       {1000, 10},
                       {1024, 10},
                       {1025, 11},
                       {0x80000000u, 31},
                       {0x80000001u, 32},
                       {UINT32_MAX, 32}};
    for (const auto &c : cases) EXPECT_EQ(hash_table_bits(c.size), c.bits) << c.size;
}

TEST(BlockStoreTest, TakesAChunkEveryThirdElement) {
    counting_heap heap;
    install_counting_hooks(&heap);
    block_store store;
    block_store_init(&store, 24, 3);
    EXPECT_EQ(heap.calls, 0);
    char *elements[7];
    int calls_after[7];
    for (int i = 0; i < 7; i++) {
        elements[i] = static_cast<char *>(block_store_alloc(&store));
        ASSERT_NE(elements[i], nullptr);
        // With three elements to a chunk, the 1st, 4th and 7th requests reach the heap.
        calls_after[i] = heap.calls;
    }
    EXPECT_EQ(calls_after[0], 1);
    EXPECT_EQ(calls_after[2], 1);
    EXPECT_EQ(calls_after[3], 2);
    EXPECT_EQ(calls_after[5], 2);
    EXPECT_EQ(calls_after[6], 3);
    // Differences are taken inside the first chunk only; elements 2 and 3 lie in separate
    // allocations, whose distance means nothing.
    EXPECT_EQ(elements[1] - elements[0], 24);
    EXPECT_EQ(elements[2] - elements[1], 24);
    block_store_release(&store);
    EXPECT_TRUE(heap.live.empty());
}

TEST(BlockStoreTest, EmptyStoreReleasesNothingAndFailedChunkLeavesStoreUsable) {
    counting_heap heap;
    install_counting_hooks(&heap);
    block_store store;
    block_store_init(&store, 8, 2);
    block_store_release(&store);
    EXPECT_EQ(heap.calls, 0);

    block_store_init(&store, 8, 2);
    ASSERT_NE(block_store_alloc(&store), nullptr);
    ASSERT_NE(block_store_alloc(&store), nullptr);
    // Two elements filled the chunk, so the third request must go to the heap. Heap calls count
    // from 1, which makes calls + 1 the next one.
    heap.fail_at = heap.calls + 1;
    EXPECT_EQ(block_store_alloc(&store), nullptr);
    EXPECT_NE(block_store_alloc(&store), nullptr);  // the next chunk can still be taken
    block_store_release(&store);
    EXPECT_TRUE(heap.live.empty());
}

TEST(BlockStoreTest, ChunkTooLargeForTheHooksFails) {
    block_store store;
    // 2^20 bytes times 2^13 elements is 2^33, which would wrap to 0 in 32 bits, so the product has
    // to be checked before it is narrowed.
    block_store_init(&store, 1 << 20, 1 << 13);  // 8 GiB chunks
    EXPECT_EQ(block_store_alloc(&store), nullptr);
    block_store_release(&store);
}
