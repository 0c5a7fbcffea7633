// memfile_test.cpp - appends, block walk, seek, copy to a sink, line estimate and the hooks.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "support/test_support.h"

namespace {

// Gives each test an empty memfile with blocks of 8192 bytes, the number that the request sizes
// below are chosen around.
struct memfile_fixture : ::testing::Test {
    memfile mf;
    void SetUp() override {
        memfile_init(&mf, 8192);
    }
    void TearDown() override {
        memfile_release(&mf);
    }
    // memfile_append_space() counts the bytes as part of the file before they are written, so they
    // are copied in at once. A failed ASSERT leaves only this helper; the calling test goes on.
    void append(const std::string &bytes) {
        char *space = memfile_append_space(&mf, int32_t(bytes.size()));
        ASSERT_NE(space, nullptr);
        memcpy(space, bytes.data(), bytes.size());
    }
    // Lists the bytes in use of each block, not its capacity. The walk keeps its place in the
    // memfile itself, so it moves the read position and two walks cannot be interleaved.
    std::vector<int32_t> block_sizes() {
        std::vector<int32_t> sizes;
        int32_t size = 0;
        for (char *d = memfile_first_block(&mf, &size); d != nullptr;
             d = memfile_next_block(&mf, &size)) {
            sizes.push_back(size);
        }
        return sizes;
    }
};

using MemfileTest = memfile_fixture;

TEST_F(MemfileTest, RequestsThatDoNotFitStartANewBlock) {
    append(std::string(10, 'a'));
    // 10 + 8190 is 8200, 8 bytes too many for the first block. The request is not split: it gets a
    // block of its own and the rest of the first stays unused.
    append(std::string(8190, 'b'));
    EXPECT_EQ(block_sizes(), (std::vector<int32_t>{10, 8190}));
    EXPECT_EQ(memfile_is_single_block(&mf), 0);
    EXPECT_EQ(memfile_size(&mf), 8200);
}

TEST_F(MemfileTest, RequestsThatFitShareTheBlock) {
    append(std::string(10, 'a'));
    // 10 + 8182 is exactly 8192: a block may be filled to its last byte.
    append(std::string(8182, 'b'));
    EXPECT_EQ(block_sizes(), (std::vector<int32_t>{8192}));
    EXPECT_EQ(memfile_is_single_block(&mf), 1);
}

TEST_F(MemfileTest, LargeRequestGetsABlockOfExactlyItsSize) {
    append(std::string(20000, 'x'));
    ASSERT_NE(mf.head, nullptr);
    EXPECT_EQ(mf.head->capacity, 20000);
    EXPECT_EQ(memfile_is_single_block(&mf), 1);
}

TEST_F(MemfileTest, EmptyMemfileAndZeroByteRequest) {
    // A value no block size can have, to show that the size is left alone when there is no block.
    int32_t size = -7;
    EXPECT_EQ(memfile_is_single_block(&mf), 1);
    EXPECT_EQ(memfile_first_block(&mf, &size), nullptr);
    EXPECT_EQ(size, -7);  // not stored
    EXPECT_EQ(memfile_estimate_lines(&mf), 1);
    // A memfile can thus hold a block of no bytes, and code that walks the blocks has to accept a
    // size of 0 with a pointer that is not null.
    EXPECT_NE(memfile_append_space(&mf, 0), nullptr);  // still adds a block
    ASSERT_NE(memfile_first_block(&mf, &size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(memfile_next_block(&mf, &size), nullptr);
    EXPECT_EQ(memfile_next_block(&mf, &size), nullptr);  // read_block already null
    EXPECT_EQ(memfile_estimate_lines(&mf), 1);
}

TEST_F(MemfileTest, SeekAndCopyAtTheEdges) {
    append(std::string(100, 'q'));
    string_sink out;
    output_sink sink = out.sink();
    ASSERT_EQ(memfile_seek(&mf, 99), 0);
    // One byte is left after position 99. A copy that meets the end returns the shorter count, not
    // an error.
    EXPECT_EQ(memfile_copy_to_sink(&mf, 5, &sink), 1);
    // The position just past the last byte is refused too, so the valid ones are 0 to 99 here.
    EXPECT_EQ(memfile_seek(&mf, 100), -1);
    EXPECT_EQ(memfile_seek(&mf, -1), -1);
    ASSERT_EQ(memfile_seek(&mf, 0), 0);
    int const calls = out.calls;
    EXPECT_EQ(memfile_copy_to_sink(&mf, 0, &sink), 0);
    EXPECT_EQ(out.calls, calls);
    string_sink failing;
    failing.fail_after = 0;
    output_sink bad = failing.sink();
    // The read position is still 0, so there are bytes to copy; 0 comes from the refused first
    // sink call and looks the same as a copy of nothing.
    EXPECT_EQ(memfile_copy_to_sink(&mf, 10, &bad), 0);
}

TEST(MemfileBlocksTest, CopyAcrossBlocksGivesOneRangePerPiece) {
    // The blocks are "abc", "", "defg" and "hij". The copy from position 2 passes over the empty
    // one without a sink call for it.
    test_memfile file("abcdefghij", {3, 0, 4, 3});
    string_sink out;
    output_sink sink = out.sink();
    ASSERT_EQ(memfile_seek(file, 2), 0);
    EXPECT_EQ(memfile_copy_to_sink(file, 6, &sink), 6);
    EXPECT_EQ(out.out, "cdefgh");
    EXPECT_EQ(out.calls, 3);  // "c", "defg", "h"
    ASSERT_EQ(memfile_seek(file, 7), 0);
    EXPECT_EQ(memfile_copy_to_sink(file, 10, &sink), 3);  // the file ends first
}

// The estimate is the size over the average line length, plus one. 10000 bytes in lines of 10 give
// 1001, "a\nb\n" gives 4 / 2 + 1 = 3, and the extra one keeps it above zero for an empty file.
TEST(MemfileEstimateTest, AverageLineLengthScalesTheSize) {
    std::string thousand;
    for (int i = 0; i < 1000; i++) thousand += "123456789\n";
    struct {
        std::string bytes;
        int32_t lines;
    } const cases[] = {{thousand, 1001}, {"abc", 2}, {"a\nb\n", 3}, {"", 1}};
    for (const auto &c : cases) {
        test_memfile file(c.bytes);
        EXPECT_EQ(memfile_estimate_lines(file), c.lines) << c.bytes.size();
    }
}

TEST(AllocHooksTest, WithoutHooksAllocationsFailAndReleaseDoesNothing) {
    alloc_hooks const none = {nullptr, nullptr, nullptr, nullptr};
    install_alloc_hooks(&none);
    EXPECT_EQ(engine_allocate(16), nullptr);
    EXPECT_EQ(engine_reallocate(nullptr, 16), nullptr);
    int dummy = 0;
    // The address is on the stack, so handing it to a real free would be an error.
    engine_release(&dummy);  // must not touch it
    memfile mf;
    memfile_init(&mf, 64);
    EXPECT_EQ(memfile_append_space(&mf, 4), nullptr);
    EXPECT_EQ(mf.head, nullptr);
    memfile_release(&mf);
    // The hooks are shared by the whole process; left empty, they would make the allocations of
    // later tests fail.
    install_malloc_hooks();
}

TEST(AllocHooksTest, FailedAppendLeavesMemfileUnchanged) {
    counting_heap heap;
    install_counting_hooks(&heap);
    memfile mf;
    memfile_init(&mf, 16);
    ASSERT_NE(memfile_append_space(&mf, 10), nullptr);
    // The 10 bytes in use leave 6 of 16, so the next append needs a new block, and that allocation
    // is the one to fail.
    heap.fail_at = heap.calls + 1;
    EXPECT_EQ(memfile_append_space(&mf, 10), nullptr);
    EXPECT_EQ(memfile_size(&mf), 10);
    EXPECT_EQ(mf.head, mf.tail);
    memfile_release(&mf);
    EXPECT_TRUE(heap.live.empty());
}

TEST(AllocHooksTest, FileSizeBeyondThirtyOneBitsIsRefusedBeforeTheHooks) {
    counting_heap heap;
    install_counting_hooks(&heap);
    memfile mf;
    memfile_init(&mf, 16);
    ASSERT_NE(memfile_append_space(&mf, 10), nullptr);
    int const calls = heap.calls;
    // 10 + (INT32_MAX - 9) is INT32_MAX + 1, the smallest total that no longer fits.
    EXPECT_EQ(memfile_append_space(&mf, INT32_MAX - 9), nullptr);
    EXPECT_EQ(memfile_append_space(&mf, -1), nullptr);
    EXPECT_EQ(heap.calls, calls);
    EXPECT_EQ(memfile_size(&mf), 10);
    memfile_release(&mf);
    EXPECT_TRUE(heap.live.empty());
}

// Filling a memfile of unknown final size: the last block grows, its bytes moving with it, and
// appends that fit take the room it gained.
TEST(MemfileGrowTest, TheLastBlockGrowsWithItsBytesAndLinks) {
    counting_heap heap;
    install_counting_hooks(&heap);
    memfile mf;
    memfile_init(&mf, 16);
    char *data = memfile_grow_last_block(&mf, 4);  // a first block when there is none
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(mf.head, mf.tail);
    EXPECT_EQ(memfile_size(&mf), 0);
    memcpy(data, "abcd", 4);
    // Growing only makes room: the size stayed 0 after the bytes were written. This append claims
    // them, and it returns the same address because they begin where the used part ends.
    ASSERT_EQ(memfile_append_space(&mf, 4), data);
    data = memfile_grow_last_block(&mf, 100000);
    ASSERT_NE(data, nullptr);
    // Written through the new pointer, since the growth may have moved the block and the old
    // address is then dead.
    memcpy(data + 4, "efgh", 4);
    ASSERT_EQ(memfile_append_space(&mf, 4), data + 4);  // in the room gained, no new block
    EXPECT_EQ(mf.head, mf.tail);
    EXPECT_EQ(mf.head->capacity, 100000);
    int32_t size = 0;
    ASSERT_EQ(memfile_first_block(&mf, &size), data);
    EXPECT_EQ(std::string(data, size_t(size)), "abcdefgh");

    // Behind another block, the link from the one before follows the move.
    memfile two;
    memfile_init(&two, 4);
    ASSERT_NE(memfile_append_space(&two, 4), nullptr);
    // The first append filled its block of 4, so this one starts a second block, the tail that
    // grows below.
    ASSERT_NE(memfile_append_space(&two, 2), nullptr);
    memcpy(two.tail->data, "xy", 2);
    data = memfile_grow_last_block(&two, 50000);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(two.head->next, two.tail);
    EXPECT_EQ(two.tail->data, data);
    EXPECT_EQ(std::string(data, 2), "xy");
    EXPECT_EQ(memfile_size(&two), 6);
    memfile_release(&two);
    memfile_release(&mf);
    EXPECT_TRUE(heap.live.empty());
}

TEST(MemfileGrowTest, FailuresLeaveTheMemfileUnchanged) {
    counting_heap heap;
    install_counting_hooks(&heap);
    memfile mf;
    memfile_init(&mf, 16);
    heap.fail_at = 1;
    EXPECT_EQ(memfile_grow_last_block(&mf, 8), nullptr);
    EXPECT_EQ(mf.head, nullptr);
    // Calls count from 1, so 0 matches none and switches the failures off.
    heap.fail_at = 0;
    ASSERT_NE(memfile_append_space(&mf, 10), nullptr);
    memfile_block *const block = mf.head;
    // The block has 16 bytes, but shrinking it to 9 would cut off one of the 10 in use.
    EXPECT_EQ(memfile_grow_last_block(&mf, 9), nullptr);  // below the bytes in use
    heap.fail_at = heap.calls + 1;
    EXPECT_EQ(memfile_grow_last_block(&mf, 1000), nullptr);
    EXPECT_EQ(mf.head, block);
    EXPECT_EQ(mf.tail, block);
    EXPECT_EQ(block->capacity, 16);
    EXPECT_EQ(memfile_size(&mf), 10);
    memfile_release(&mf);
    EXPECT_TRUE(heap.live.empty());
}

}  // namespace

// A memfile over the caller's bytes: read in place, nothing allocated, nothing to release.
TEST(MemfileBorrowedTest, ReadsTheCallersBytesInPlace) {
    counting_heap heap;
    install_counting_hooks(&heap);
    std::string const text = "one\ntwo\nthree";
    memfile mf;
    // The block record is the caller's as well, which is why no allocation is needed; it and the
    // text have to outlive the memfile.
    memfile_block block;
    ASSERT_EQ(memfile_init_borrowed(&mf, &block, text.data(), int32_t(text.size())), 0);
    EXPECT_EQ(memfile_size(&mf), 13);
    EXPECT_EQ(memfile_is_single_block(&mf), 1);
    int32_t size = 0;
    // Comparing addresses, not contents, shows that no copy was made.
    EXPECT_EQ(memfile_first_block(&mf, &size), text.data());
    EXPECT_EQ(size, 13);
    EXPECT_EQ(memfile_next_block(&mf, &size), nullptr);
    string_sink out;
    output_sink sink = out.sink();
    ASSERT_EQ(memfile_seek(&mf, 4), 0);
    EXPECT_EQ(memfile_copy_to_sink(&mf, 100, &sink), 9);
    EXPECT_EQ(out.out, "two\nthree");

    memfile empty;
    memfile_block none;
    ASSERT_EQ(memfile_init_borrowed(&empty, &none, nullptr, 0), 0);
    EXPECT_EQ(memfile_size(&empty), 0);
    EXPECT_EQ(memfile_is_single_block(&empty), 1);
    // A negative size is refused, and the memfile is left empty with no block.
    EXPECT_EQ(memfile_init_borrowed(&empty, &none, text.data(), -1), -1);
    EXPECT_EQ(empty.head, nullptr);
    EXPECT_EQ(memfile_size(&empty), 0);
    EXPECT_EQ(heap.calls, 0);
}
