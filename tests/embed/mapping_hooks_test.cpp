// mapping_hooks_test.cpp - the mapping allocation hooks: heap blocks and mapped blocks, resizes
// across the threshold keep their bytes, zero-byte requests get a block, and the blocks kept for
// reuse stay whole while many threads allocate and release at once, and large blocks made
// present on several threads are as fresh blocks are.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <thread>
#include <vector>

#include "seam_file.h"

namespace {

char *fill(void *p, size_t n, char seed) {
    auto *bytes = static_cast<char *>(p);
    for (size_t i = 0; i < n; i++) bytes[i] = char(seed + char(i % 251));
    return bytes;
}

bool all_bytes(const void *p, size_t n, char value) {
    auto const *bytes = static_cast<const char *>(p);
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] != value) return false;
    }
    return true;
}

bool holds(const void *p, size_t n, char seed) {
    auto const *bytes = static_cast<const char *>(p);
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] != char(seed + char(i % 251))) return false;
    }
    return true;
}

TEST(MappingHooksTest, BlocksKeepTheirBytesThroughEveryResize) {
    alloc_hooks const &h = *seam_mapping_hooks();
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
TEST(MappingHooksTest, DoublingBlocksKeepTheirBytesAndTheirPlaceOnHugePages) {
    alloc_hooks const &h = *seam_mapping_hooks();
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

// Threads that each allocate, fill, grow and release blocks of sizes around the reuse threshold
// find every block holding their own bytes only: no kept block is handed to two threads, and
// none is lost (trimming afterwards gives back what is kept; the leak checker sees the rest).
TEST(MappingHooksTest, ThreadsSharingTheKeptBlocksEachGetTheirOwn) {
    alloc_hooks const &h = *seam_mapping_hooks();
    constexpr int THREADS = 8;
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&h, &failures, t] {
            uint32_t const sizes[] = {64u << 10, 100u << 10, 1u << 20, 3u << 20, 200u << 10};
            for (int round = 0; round < 40; round++) {
                void *held[5];
                for (int i = 0; i < 5; i++) {
                    uint32_t const size = sizes[(i + round + t) % 5];
                    held[i] = h.allocate(h.context, size);
                    if (held[i] == nullptr) {
                        failures[size_t(t)]++;
                        continue;
                    }
                    fill(held[i], size, char(t * 7 + i));
                }
                for (int i = 0; i < 5; i++) {
                    uint32_t const size = sizes[(i + round + t) % 5];
                    if (held[i] == nullptr) continue;
                    if (!holds(held[i], size, char(t * 7 + i))) failures[size_t(t)]++;
                    if (i == 2) {
                        void *grown = h.reallocate(h.context, held[i], size + (1u << 20));
                        if (grown == nullptr || !holds(grown, size, char(t * 7 + i))) {
                            failures[size_t(t)]++;
                        }
                        if (grown != nullptr) held[i] = grown;
                    }
                    h.release(h.context, held[i]);
                }
            }
        });
    }
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
    seam_mapping_hooks_trim();
}

// Large blocks whose pages are made present on several threads: zero-filled, writable to their
// last byte, growing with their bytes kept, released; for sizes about the threshold and
// thread counts about the number of pieces (0 and 1 stay on the allocating thread), and from
// several threads allocating at once.
TEST(MappingHooksTest, BlocksPopulatedOnThreadsAreFreshWritableAndGrow) {
    alloc_hooks const &h = *seam_mapping_hooks();
    seam_mapping_hooks_trim();  // no kept block, which holds old bytes, is handed out
    auto const use = [&h](uint32_t size, char value) {
        void *p = h.allocate(h.context, size);
        if (p == nullptr) return false;
        bool ok = all_bytes(p, size, 0);
        memset(p, value, size);
        void *q = h.reallocate(h.context, p, size + (3u << 20));
        if (q == nullptr) {
            h.release(h.context, p);
            return false;
        }
        ok = ok && all_bytes(q, size, value);
        memset(static_cast<char *>(q) + size, value, 3u << 20);
        h.release(h.context, q);
        return ok;
    };
    uint32_t const sizes[] = {(8u << 20) - 64, 8u << 20, (13u << 20) + 4097, 40u << 20};
    for (int threads : {0, 1, 2, 3, 16}) {
        seam_mapping_hooks_set_threads(threads);
        for (uint32_t size : sizes) {
            EXPECT_TRUE(use(size, 5)) << threads << " threads, " << size << " bytes";
            seam_mapping_hooks_trim();
        }
    }
    seam_mapping_hooks_set_threads(8);
    constexpr int CALLERS = 4;
    std::vector<int> ok(CALLERS, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < CALLERS; t++) {
        // Over the 32 MiB kept in all: never kept, so every block is fresh.
        uint32_t const size = (33u << 20) + uint32_t(t) * 4097u;
        callers.emplace_back([&use, &ok, t, size] { ok[size_t(t)] = use(size, char(t + 1)); });
    }
    for (auto &caller : callers) caller.join();
    for (int t = 0; t < CALLERS; t++) EXPECT_EQ(ok[size_t(t)], 1) << "caller " << t;
    seam_mapping_hooks_set_threads(1);
    seam_mapping_hooks_trim();
}

}  // namespace
