// grow_array_test.cpp - arrays sized from an estimate: a capped start, growth by doubling, and
// failures that leave the array as it was.
#include "memory/grow_array.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(GrowArrayTest, TheStartFollowsTheEstimateUpToTheCap) {
    int64_t const most16 = GROW_ARRAY_START_BYTES / 16;
    struct {
        int64_t estimate;
        uint64_t element_size;
        int64_t start;
    } const cases[] = {
        {0, 16, 1},
        {1, 16, 1},
        {1000, 16, 1000},
        {most16, 16, most16},
        {most16 + 1, 16, most16},
        {int64_t(INT32_MAX), 16, most16},
        {int64_t(INT32_MAX), 4, most16 * 4},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(grow_array_start(c.estimate, c.element_size), c.start) << c.estimate;
        EXPECT_LE(grow_array_start(c.estimate, c.element_size) * int64_t(c.element_size),
                  GROW_ARRAY_START_BYTES);
    }
}

TEST(GrowArrayTest, DoublesUntilTheNeedIsMetAndKeepsTheElements) {
    counting_heap heap;
    install_counting_hooks(&heap);
    int32_t *array = nullptr;
    int64_t capacity = 3;
    ASSERT_EQ(grow_array(&array, &capacity, 3), 0);  // the first allocation, at the start
    EXPECT_EQ(capacity, 3);
    for (int32_t i = 0; i < 3; i++) array[i] = i;
    ASSERT_EQ(grow_array(&array, &capacity, 2), 0);  // room enough: nothing happens
    EXPECT_EQ(heap.calls, 1);
    ASSERT_EQ(grow_array(&array, &capacity, 4), 0);
    EXPECT_EQ(capacity, 6);
    ASSERT_EQ(grow_array(&array, &capacity, 40), 0);
    EXPECT_EQ(capacity, 48);
    for (int32_t i = 0; i < 3; i++) EXPECT_EQ(array[i], i);
    EXPECT_EQ(heap.calls, 3);
    engine_release(array);
    EXPECT_TRUE(heap.live.empty());
}

TEST(GrowArrayTest, FailuresLeaveTheArrayAsItWas) {
    counting_heap heap;
    install_counting_hooks(&heap);
    char *array = nullptr;
    int64_t capacity = 8;
    ASSERT_EQ(grow_array(&array, &capacity, 8), 0);
    char *const before = array;
    heap.fail_at = heap.calls + 1;
    EXPECT_EQ(grow_array(&array, &capacity, 9), -1);
    EXPECT_EQ(array, before);
    EXPECT_EQ(capacity, 8);
    // A need beyond what the hooks can express fails without asking them.
    int const calls = heap.calls;
    EXPECT_EQ(grow_array(&array, &capacity, int64_t(UINT32_MAX) + 1), -1);
    EXPECT_EQ(heap.calls, calls);
    EXPECT_EQ(capacity, 8);
    engine_release(array);
    EXPECT_TRUE(heap.live.empty());
}

}  // namespace
