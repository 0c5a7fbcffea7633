// read_file_test.cpp - reading a path or a descriptor into a memfile of one block: the reason of
// each failure as an errno value (memory included), and a descriptor read from where it stands
// and left open.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "seam_file.h"
#include "support/test_support.h"

namespace {

std::string content_of(memfile *mf) {
    int32_t size = 0;
    const char *data = memfile_first_block(mf, &size);
    std::string bytes = data != nullptr ? std::string(data, size_t(size)) : std::string();
    EXPECT_EQ(memfile_next_block(mf, &size), nullptr) << "more than one block";
    return bytes;
}

TEST(ReadFileTest, EachFailureNamesItsReason) {
    temp_dir dir;
    std::string const file = dir.write("f", std::string(5000, 'a'));
    struct {
        const char *name;
        std::string path;
        int32_t limit;
        int fail_at;  // the allocation that fails; 0: none
        int error;
    } const cases[] = {
        {"missing", dir.path("none"), INT32_MAX, 0, ENOENT},
        {"directory", dir.root(), INT32_MAX, 0, EISDIR},
        {"over the limit", file, 4999, 0, EFBIG},
        {"out of memory", file, INT32_MAX, 1, ENOMEM},
        {"at the limit", file, 5000, 0, 0},
    };
    for (const auto &c : cases) {
        counting_heap heap;
        heap.fail_at = c.fail_at;
        install_counting_hooks(&heap);
        int const fd = open(c.path.c_str(), O_RDONLY);
        memfile mf;
        int error = -7;
        int const rc = c.limit == INT32_MAX ? seam_read_path(c.path.c_str(), &mf, &error)
                                            : seam_read_fd_limited(fd, c.limit, &mf, &error);
        if (fd >= 0) close(fd);
        if (c.error == 0) {
            ASSERT_EQ(rc, 0) << c.name;
            EXPECT_EQ(content_of(&mf), std::string(5000, 'a'));
            memfile_release(&mf);
        } else {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
        }
        EXPECT_TRUE(heap.live.empty()) << c.name;
    }
    install_malloc_hooks();
}

// A descriptor is read from its position to its end and left open there; a pipe alike.
TEST(ReadFileTest, ADescriptorIsReadFromWhereItStands) {
    install_malloc_hooks();
    temp_dir dir;
    int const fd = open(dir.write("f", "skip:rest of it\n").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    memfile mf;
    ASSERT_EQ(seam_read_fd(fd, &mf, nullptr), 0);
    EXPECT_EQ(content_of(&mf), "rest of it\n");
    memfile_release(&mf);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 16);
    close(fd);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string const piped(100000, 'p');
    ASSERT_EQ(write(ends[1], piped.data(), 60000), 60000);  // less than a pipe's buffer
    close(ends[1]);
    ASSERT_EQ(seam_read_fd(ends[0], &mf, nullptr), 0);
    EXPECT_EQ(content_of(&mf), piped.substr(0, 60000));
    memfile_release(&mf);
    close(ends[0]);
}

// A large file read by pieces on threads: the bytes of one reader, from the descriptor's
// position on, the descriptor left at the end; the limit and a failed allocation as before.
TEST(ReadFileThreadsTest, PiecesOnThreadsGiveTheBytesOfOneReader) {
    install_malloc_hooks();
    temp_dir dir;
    std::string bytes((size_t(33) << 20) + 4099, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char((i * 2654435761u) >> 13);
    std::string const path = dir.write("large", bytes);
    for (int const threads : {1, 2, 3, 8}) {
        for (off_t const start : {off_t(0), off_t(5)}) {
            int const fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(lseek(fd, start, SEEK_SET), start);
            memfile mf;
            ASSERT_EQ(seam_read_fd_threads(fd, INT32_MAX, threads, &mf, nullptr), 0);
            EXPECT_TRUE(content_of(&mf) == bytes.substr(size_t(start))) << threads << " " << start;
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(bytes.size()));
            memfile_release(&mf);
            close(fd);
        }
        int fd = open(path.c_str(), O_RDONLY);
        memfile mf;
        int error = 0;
        EXPECT_EQ(seam_read_fd_threads(fd, int32_t(bytes.size() - 1), threads, &mf, &error), -1);
        EXPECT_EQ(error, EFBIG);
        close(fd);
        counting_heap heap;
        heap.fail_at = 1;
        install_counting_hooks(&heap);
        fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(seam_read_fd_threads(fd, INT32_MAX, threads, &mf, &error), -1);
        EXPECT_EQ(error, ENOMEM);
        EXPECT_TRUE(heap.live.empty());
        close(fd);
        install_malloc_hooks();
    }
}

}  // namespace
