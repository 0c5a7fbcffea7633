// thread_count_test.cpp - the engine's thread count from the -T value, and the CPUs it counts.
#include "driver/thread_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "seam.h"
#include "seam_file.h"

namespace {

// Checks how the -T value becomes a thread count: 0 and positive values are tested apart from -1,
// which takes the usable CPUs but at most 8, so 12 CPUs give 8.
TEST(ThreadCountTest, AGivenValueStandsAndNoneTakesTheUsableCpusUpToEight) {
    EXPECT_EQ(run_thread_count(1), 1);
    EXPECT_EQ(run_thread_count(3), 3);
    int32_t const cpus = seam_usable_cpus();
    EXPECT_EQ(run_thread_count(0), cpus);
    EXPECT_EQ(run_thread_count(-1), cpus < 8 ? cpus : 8);
}

// Pinning to the first CPU in the saved mask makes the expected counts exactly 1 on any machine.
TEST(ThreadCountTest, UsableCpusFollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    size_t first = 0;
    while (!CPU_ISSET(first, &saved)) first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(seam_available_cpus(), 1);
    EXPECT_EQ(seam_usable_cpus(), 1);
    EXPECT_EQ(run_thread_count(-1), 1);
    // The mask would otherwise stay narrowed for later tests.
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_GE(seam_available_cpus(), 1);
    EXPECT_LE(seam_available_cpus(), CPU_COUNT(&saved));
}

}  // namespace
