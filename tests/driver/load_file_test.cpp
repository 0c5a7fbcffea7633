// load_file_test.cpp - loading files into one block, and the stream sink.
#include "driver/load_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

TEST(LoadFileTest, WholeFileInOneBlockAndEmptyFileInAnEmptyBlock) {
    temp_dir dir;
    std::string const content(100000, 'z');
    memfile mf;
    ASSERT_EQ(load_file(dir.write("big", content).c_str(), &mf), 0);
    int32_t size = 0;
    char *data = memfile_first_block(&mf, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, size_t(size)), content);
    EXPECT_EQ(memfile_is_single_block(&mf), 1);
    memfile_release(&mf);

    ASSERT_EQ(load_file(dir.write("empty", "").c_str(), &mf), 0);
    EXPECT_EQ(memfile_size(&mf), 0);
    EXPECT_NE(mf.head, nullptr);
    EXPECT_EQ(mf.head, mf.tail);
    memfile_release(&mf);
}

TEST(LoadFileTest, AllocationFailureFailsQuietlyWithoutLeak) {
    temp_dir dir;
    std::string const path = dir.write("f", "hello\n");
    counting_heap heap;
    heap.fail_at = 1;
    install_counting_hooks(&heap);
    memfile mf;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_file(path.c_str(), &mf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(heap.live.empty());
}


TEST(WriteToStreamTest, WritesRangesInOrderAndEmptyRangesSucceed) {
    temp_dir dir;
    std::string const path = dir.path("out");
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    membuf const ranges[3] = {{"ab", 2}, {"", 0}, {"cde", 3}};
    EXPECT_EQ(write_to_stream(file, ranges, 3), 0);
    EXPECT_EQ(write_to_stream(file, ranges, 0), 0);
    fclose(file);
    EXPECT_EQ(read_file(path), "abcde");

    FILE *full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(write_to_stream(full, ranges, 3), -1);
    fclose(full);
}

}  // namespace
