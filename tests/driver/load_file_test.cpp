// load_file_test.cpp - loading files into one block whatever they are (regular files, pipes fed
// in pieces, /proc files), the size limit, failures on each growth step, and the stream sink.
#include "driver/load_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// A pipe whose writing end a child process feeds with the given pieces, one write each, a short
// pause between them; with endless set it writes pieces[0] again and again until the reader
// goes away. path() names the reading end as the loader sees it.
class pipe_feed {
public:
    explicit pipe_feed(std::vector<std::string> pieces, bool endless = false) {
        int ends[2];
        if (pipe(ends) != 0) return;
        writer_ = fork();
        if (writer_ == 0) {
            close(ends[0]);
            signal(SIGPIPE, SIG_DFL);
            do {
                for (const std::string &piece : pieces) {
                    size_t done = 0;
                    while (done < piece.size()) {
                        ssize_t const n = write(ends[1], piece.data() + done, piece.size() - done);
                        if (n <= 0) _exit(0);
                        done += size_t(n);
                    }
                    if (!endless) usleep(2000);
                }
            } while (endless);
            _exit(0);
        }
        close(ends[1]);
        read_end_ = ends[0];
    }
    ~pipe_feed() {
        if (read_end_ >= 0) close(read_end_);
        if (writer_ > 0) {
            kill(writer_, SIGTERM);
            waitpid(writer_, nullptr, 0);
        }
    }
    pipe_feed(const pipe_feed &) = delete;
    pipe_feed &operator=(const pipe_feed &) = delete;
    std::string path() const {
        return "/dev/fd/" + std::to_string(read_end_);
    }

private:
    int read_end_ = -1;
    pid_t writer_ = -1;
};

// The content of a loaded memfile, which must be one block.
std::string single_block(memfile *mf) {
    EXPECT_EQ(memfile_is_single_block(mf), 1);
    int32_t size = 0;
    char *const data = memfile_first_block(mf, &size);
    return data == nullptr ? std::string("(no block)") : std::string(data, size_t(size));
}

TEST(LoadFileTest, WholeFileInOneBlockAndEmptyFileInAnEmptyBlock) {
    temp_dir dir;
    std::string const content(100000, 'z');
    memfile mf;
    ASSERT_EQ(load_file(dir.write("big", content).c_str(), &mf), 0);
    EXPECT_EQ(single_block(&mf), content);
    memfile_release(&mf);

    ASSERT_EQ(load_file(dir.write("empty", "").c_str(), &mf), 0);
    EXPECT_EQ(memfile_size(&mf), 0);
    EXPECT_NE(mf.head, nullptr);
    EXPECT_EQ(mf.head, mf.tail);
    memfile_release(&mf);
}

// A pipe has no size to seek: it is read until its writer closes it, however the bytes come.
TEST(LoadFileTest, PipesAreReadToTheirEndInOneBlock) {
    std::string big;
    for (int i = 0; big.size() < (1u << 20) + 7; i++) big += "line " + std::to_string(i) + "\n";
    struct {
        std::vector<std::string> pieces;
    } const cases[] = {
        {{}},                   // an empty pipe is an empty file
        {{"a\n", "b\n", "c"}},  // fed slowly in several writes
        {{big}},                // far larger than the pipe's buffer
        {{big.substr(0, 70000), big.substr(70000)}},
    };
    for (const auto &c : cases) {
        std::string expected;
        for (const std::string &piece : c.pieces) expected += piece;
        pipe_feed feed(c.pieces);
        memfile mf;
        ASSERT_EQ(load_file(feed.path().c_str(), &mf), 0);
        EXPECT_EQ(memfile_size(&mf), int32_t(expected.size()));
        EXPECT_TRUE(single_block(&mf) == expected) << expected.size() << " bytes";
        memfile_release(&mf);
    }
}

// The kernel reports the size of a /proc file as 0; its content comes all the same.
TEST(LoadFileTest, ProcFilesGiveTheirContent) {
    std::string const saved = read_file("/proc/version");
    ASSERT_FALSE(saved.empty());
    memfile mf;
    ASSERT_EQ(load_file("/proc/version", &mf), 0);
    EXPECT_EQ(single_block(&mf), saved);
    memfile_release(&mf);
}

// Past the limit the load fails with "File too large" and stops reading, even on a pipe that
// never ends; exactly the limit loads.
TEST(LoadFileTest, TheLimitHoldsThroughAPipe) {
    constexpr int32_t LIMIT = 200000;
    struct {
        std::string piece;
        bool endless;
        int rc;
    } const cases[] = {
        {std::string(LIMIT, 'x'), false, 0},
        {std::string(LIMIT + 1, 'x'), false, -1},
        {std::string(5000, 'y'), true, -1},
    };
    for (const auto &c : cases) {
        pipe_feed feed({c.piece}, c.endless);
        std::string const path = feed.path();
        memfile mf;
        testing::internal::CaptureStderr();
        int const rc = load_file_with_limit(path.c_str(), &mf, LIMIT);
        std::string const err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, c.rc) << c.piece.size();
        if (rc == 0) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(memfile_size(&mf), LIMIT);
            memfile_release(&mf);
        } else {
            EXPECT_EQ(err, path + ": File too large\n");
        }
    }
}

// The refusal names the file, its size and the limit, with the digits in groups of three; it
// says that the binary commands take larger files once they do.
TEST(FileLimitTextTest, NamesTheFileItsSizeAndTheCommandsThatTakeIt) {
    bool const binary_larger = BINARY_FILE_LIMIT > TEXT_FILE_LIMIT;
    std::string const text_takers =
        binary_larger ? "--diff and --patch take; --bdiff, --rabdiff and --bpatch take larger files"
                      : "--diff, --patch, --bdiff, --rabdiff and --bpatch take";
    char line[256];
    file_limit_text("big.img", 2684354560, false, line, int32_t(sizeof line));
    EXPECT_EQ(
        std::string(line),
        "seam: big.img: 2,684,354,560 bytes, more than the 2,147,483,647 that " + text_takers);
    if (!binary_larger) {
        file_limit_text("d/x", 2147483648, true, line, int32_t(sizeof line));
        EXPECT_EQ(std::string(line),
                  "seam: d/x: 2,147,483,648 bytes, more than the 2,147,483,647 "
                  "that --diff, --patch, --bdiff, --rabdiff and --bpatch take");
    }
    // What a short buffer holds, and the whole length returned as snprintf does.
    int32_t const whole = file_limit_text("big.img", 2684354560, false, line, 12);
    EXPECT_EQ(std::string(line), "seam: big.i");
    EXPECT_EQ(whole, int32_t(std::string("seam: big.img: 2,684,354,560 bytes, more than the "
                                         "2,147,483,647 that ")
                                 .size() +
                             text_takers.size()));
}

// Only regular files are held to the limit by their size; the checks stop at an operand that
// cannot be looked at, whose load then says why.
TEST(RefuseLargeFilesTest, RefusesTheFirstRegularFilePastTheLimit) {
    temp_dir dir;
    std::string const small = dir.write("small", "x\n");
    std::string const huge = dir.path("huge");
    ASSERT_EQ(truncate(dir.write("huge", "").c_str(), off_t(1) << 31), 0);  // sparse
    std::string const missing = dir.path("missing");
    char line[4200];
    file_limit_text(huge.c_str(), int64_t(1) << 31, false, line, int32_t(sizeof line));
    std::string const refused = std::string(line) + "\n";
    struct {
        std::string first, second;
        int rc;
        std::string err;
    } const cases[] = {
        {small, small, 0, ""},     {small, huge, -1, refused}, {huge, small, -1, refused},
        {huge, huge, -1, refused}, {missing, huge, 0, ""},     {"/dev/null", huge, -1, refused},
    };
    for (const auto &c : cases) {
        const char *const paths[2] = {c.first.c_str(), c.second.c_str()};
        testing::internal::CaptureStderr();
        EXPECT_EQ(refuse_large_files(paths, false), c.rc) << c.first << " " << c.second;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.first << " " << c.second;
    }
}

TEST(LoadFileTest, ADirectoryIsNoFile) {
    temp_dir dir;
    memfile mf;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_file(dir.root().c_str(), &mf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), dir.root() + ": Is a directory\n");
}

TEST(LoadFileTest, AllocationFailureNamesThePathWithoutLeak) {
    temp_dir dir;
    std::string const path = dir.write("f", "hello\n");
    counting_heap heap;
    heap.fail_at = 1;
    install_counting_hooks(&heap);
    memfile mf;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_file(path.c_str(), &mf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), path + ": Cannot allocate memory\n");
    EXPECT_TRUE(heap.live.empty());
}

// A pipe of 300 KiB makes the block grow several times; whichever allocation fails, the load
// fails naming the path and keeps nothing.
TEST(LoadFileTest, EachFailingGrowthStepNamesThePathWithoutLeak) {
    std::string const content(300 << 10, 'q');
    int calls_without_failure = 0;
    for (int fail_at = 0;; fail_at++) {
        pipe_feed feed({content});
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        memfile mf;
        testing::internal::CaptureStderr();
        int const rc = load_file(feed.path().c_str(), &mf);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  fail_at == 0 ? "" : feed.path() + ": Cannot allocate memory\n");
        if (fail_at == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_TRUE(single_block(&mf) == content);
            memfile_release(&mf);
            calls_without_failure = heap.calls;
            EXPECT_GE(calls_without_failure, 4);  // the first block and at least three growths
            continue;
        }
        EXPECT_EQ(rc, -1) << "allocation " << fail_at;
        EXPECT_TRUE(heap.live.empty()) << "allocation " << fail_at;
        if (fail_at == calls_without_failure) break;
    }
}

// Two files at once or one after the other: the same bytes, and the same message for the same
// failure, the first file's reason before the second's.
TEST(LoadFilePairTest, LoadsBothAtOnceOrInTurnWithTheMessagesOfOneAfterTheOther) {
    temp_dir dir;
    std::string const large(size_t(LOAD_AT_ONCE_BYTES) + 4097, 'x');
    std::string big = large;
    big[77] = 'y';
    std::string const a = dir.write("a", large), b = dir.write("b", big);
    std::string const small = dir.write("small", "tiny\n");
    std::string const missing = dir.path("missing");
    struct {
        std::string first, second, message;
    } const cases[] = {
        {a, b, ""},
        {a, small, ""},
        {missing, b, missing + ": No such file or directory\n"},
        {a, missing, missing + ": No such file or directory\n"},
        {dir.root(), b, dir.root() + ": Is a directory\n"},
        {a, dir.root(), dir.root() + ": Is a directory\n"},
        {missing, dir.root(), missing + ": No such file or directory\n"},
    };
    for (const auto &c : cases) {
        for (int32_t const threads : {1, 2, 8}) {
            counting_heap heap;
            install_counting_hooks(&heap);
            memfile first, second;
            testing::internal::CaptureStderr();
            int const rc =
                load_file_pair(c.first.c_str(), &first, c.second.c_str(), &second, threads);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.first << c.second;
            EXPECT_EQ(rc, c.message.empty() ? 0 : -1);
            if (rc == 0) {
                int32_t size = 0;
                const char *data = memfile_first_block(&first, &size);
                EXPECT_EQ(std::string(data, size_t(size)), read_file(c.first));
                data = memfile_first_block(&second, &size);
                EXPECT_EQ(std::string(data, size_t(size)), read_file(c.second));
                memfile_release(&second);
                memfile_release(&first);
            }
            EXPECT_TRUE(heap.live.empty()) << c.first << " " << c.second;
        }
    }
}

TEST(LoadFilePairTest, MemoryRunningOutOnEitherThreadNamesOneFileAndKeepsNothing) {
    temp_dir dir;
    std::string const large(size_t(LOAD_AT_ONCE_BYTES) + 1, 'x');
    std::string const a = dir.write("a", large), b = dir.write("b", large + "y");
    for (int fail_at = 1; fail_at <= 2; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        memfile first, second;
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_file_pair(a.c_str(), &first, b.c_str(), &second, 2), -1);
        std::string const err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err == a + ": Cannot allocate memory\n" ||
                    err == b + ": Cannot allocate memory\n")
            << err;
        EXPECT_TRUE(heap.live.empty()) << fail_at;
    }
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
