// large_files.cpp - the binary commands on sparse files past 2^31 and 2^32 bytes, end to end:
// copies whose offsets cross both, a target past 4 GiB, a source smaller and larger than the
// target, targets that end at and just past a window's edge, the same delta at 1, 2, 3 and 8
// threads, plain deltas of inputs past the in-memory limit below 2^31, a plain delta over a
// larger source, and a pipe past 2 GiB. Each case takes seconds:
// CTest labels them "large", so that a quick run leaves them out (ctest -LE large). Where the
// file system does not keep files sparse they are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr int64_t GIB = int64_t(1) << 30;

std::string random_block(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char &c : s) c = char(gen());
    return s;
}

struct piece {
    int64_t at;
    std::string bytes;
};

// A sparse file of size bytes, zeros but for the pieces.
void make_sparse(const std::string &path, int64_t size, const std::vector<piece> &pieces) {
    int const fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    for (const piece &p : pieces) {
        ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), off_t(p.at)), ssize_t(p.bytes.size()));
    }
    close(fd);
}

// Whether the folder keeps a file of 5 GiB sparse, in a few blocks.
bool sparse_files_kept(const temp_dir &dir) {
    std::string const probe = dir.path("probe");
    int const fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool const truncated = ftruncate(fd, off_t(5 * GIB)) == 0;
    struct stat info;
    bool const sparse = truncated && fstat(fd, &info) == 0 && info.st_blocks < 1024;
    close(fd);
    unlink(probe.c_str());
    return sparse;
}

// Whether two files hold the same bytes, compared through mappings.
bool same_files(const std::string &a, const std::string &b) {
    int const fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    struct stat sa, sb;
    bool same = fa >= 0 && fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 &&
                sa.st_size == sb.st_size;
    if (same && sa.st_size > 0) {
        auto const size = size_t(sa.st_size);
        void *const ma = mmap(nullptr, size, PROT_READ, MAP_SHARED, fa, 0);
        void *const mb = mmap(nullptr, size, PROT_READ, MAP_SHARED, fb, 0);
        same = ma != MAP_FAILED && mb != MAP_FAILED && memcmp(ma, mb, size) == 0;
        if (ma != MAP_FAILED) munmap(ma, size);
        if (mb != MAP_FAILED) munmap(mb, size);
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

class LargeFilesTest : public testing::Test {
protected:
    void SetUp() override {
        if (!sparse_files_kept(dir)) GTEST_SKIP() << "the file system keeps no sparse files";
    }

    // Encodes with args, applies, and checks the target comes back; returns the delta's path.
    std::string round_trip(const std::vector<std::string> &args, const std::string &source,
                           const std::string &target, const std::string &name) {
        std::string const delta = dir.path(name + ".delta");
        std::vector<std::string> encode = args;
        encode.insert(encode.end(), {"-o", delta, source, target});
        run_result const made = run_seam(encode);
        EXPECT_EQ(made.status, 0) << name << ": " << made.err;
        std::string const back = dir.path(name + ".back");
        run_result const applied = run_seam({"--bpatch", "-T", "4", "-o", back, source, delta});
        EXPECT_EQ(applied.status, 0) << name << ": " << applied.err;
        EXPECT_TRUE(same_files(back, target)) << name;
        unlink(back.c_str());
        return delta;
    }

    temp_dir dir;
};

// Blocks of real-looking content placed across 2^31 and 2^32 in the source, and moved in the
// target, which ends past 4 GiB: the copies' offsets cross both, in both forms and encoders.
TEST_F(LargeFilesTest, CopiesAcross2And4GiBInAFilePast4GiB) {
    std::string const a = random_block(3 << 20, 1), b = random_block(1 << 20, 2);
    std::string const source = dir.path("source"), target = dir.path("target");
    make_sparse(source, 4 * GIB + (1 << 20),
                {{2 * GIB - (1 << 20), a}, {4 * GIB - 5000, b}, {100, b}});
    make_sparse(target, 5 * GIB + 12345,
                {{7, a}, {2 * GIB + 3, b}, {4 * GIB - 17, a}, {5 * GIB, b.substr(0, 12345)}});
    for (const auto &[name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"bdiff", {"--bdiff", "-T", "8"}},
             {"rabdiff-checked", {"--rabdiff", "--checked", "-T", "8"}},
             {"bdiff-level", {"--bdiff", "--compress", "--level", "1", "-T", "8"}}}) {
        std::string const delta = round_trip(args, source, target, name);
        struct stat info;
        ASSERT_EQ(stat(delta.c_str(), &info), 0);
        // The blocks are copies, not literals: the delta is far below their 7 MiB.
        EXPECT_LT(info.st_size, 2 << 20) << name;
        unlink(delta.c_str());
    }
}

// A small source and a target past 2^31, and a source past 2^31 with a small target.
TEST_F(LargeFilesTest, SourceSmallerOrLargerThanTheTarget) {
    std::string const a = random_block(1 << 20, 3);
    std::string const small = dir.write("small", a);
    std::string const big = dir.path("big");
    make_sparse(big, 2 * GIB + 1, {{GIB, a}, {2 * GIB - 100, a.substr(0, 101)}});
    unlink(round_trip({"--bdiff"}, small, big, "up").c_str());
    unlink(round_trip({"--rabdiff", "-T", "2"}, big, small, "down").c_str());
}

// Targets that end exactly at a window's edge (2^32 is a whole number of windows of either
// form) and one byte past it, with content at the edge.
TEST_F(LargeFilesTest, TargetsEndingAtAndPastAWindowEdge) {
    std::string const a = random_block(1 << 20, 4);
    std::string const source = dir.path("source");
    make_sparse(source, 2 * GIB + 7, {{2 * GIB + 7 - int64_t(a.size()), a}});
    for (int64_t size : {4 * GIB, 4 * GIB + 1}) {
        std::string const target = dir.path("target");
        make_sparse(target, size, {{size - int64_t(a.size()), a}});
        for (const char *form : {"--compress", "--checked"}) {
            std::string const name = std::to_string(size) + form;
            unlink(round_trip({"--bdiff", form, "-T", "8"}, source, target, name).c_str());
        }
        unlink(target.c_str());
    }
}

TEST_F(LargeFilesTest, SameDeltaAtEveryThreadCount) {
    std::string const a = random_block(2 << 20, 5);
    std::string const source = dir.path("source"), target = dir.path("target");
    make_sparse(source, 2 * GIB + 4096, {{GIB, a}, {2 * GIB - (1 << 20), a}});
    make_sparse(target, 2 * GIB + GIB / 2, {{5, a}, {2 * GIB + 1, a}});
    for (const char *form : {"--compress", "--checked"}) {
        std::string first;
        for (const char *threads : {"1", "2", "3", "8"}) {
            std::string const delta = dir.path(std::string("d") + threads);
            run_result const r =
                run_seam({"--rabdiff", form, "-T", threads, "-o", delta, source, target});
            ASSERT_EQ(r.status, 0) << r.err;
            std::string const bytes = read_file(delta);
            if (first.empty()) first = bytes;
            EXPECT_TRUE(bytes == first) << form << " at " << threads << " threads";
            unlink(delta.c_str());
        }
    }
}

// Inputs past the in-memory limit but below 2^31 bytes (one byte past the limit, and 2^31 - 1)
// go to the bounded encoder, which writes the plain form there, the same at every thread count.
TEST_F(LargeFilesTest, PlainDeltasPastTheInMemoryLimit) {
    std::string const a = random_block(3 << 20, 6), b = random_block(1 << 20, 7);
    for (int64_t size : {int64_t(SEAM_SPAN_IN_MEMORY_MOST) + 1, int64_t(INT32_MAX)}) {
        std::string const source = dir.path("source"), target = dir.path("target");
        make_sparse(source, size, {{size / 2, a}, {size - int64_t(b.size()), b}});
        make_sparse(target, size, {{3, b}, {size / 3, a}, {size / 2 + 1, a}});
        for (const char *command : {"--bdiff", "--rabdiff"}) {
            std::string first;
            for (const char *threads : {"1", "8"}) {
                std::string const name = std::to_string(size) + command + threads;
                std::string const delta =
                    round_trip({command, "-T", threads}, source, target, name);
                std::string const bytes = read_file(delta);
                unlink(delta.c_str());
                // The plain form's header: the source's checksum, then its size.
                ASSERT_GE(bytes.size(), size_t(8));
                uint32_t stated = 0;
                for (size_t i = 0; i < 4; i++) stated |= uint32_t(uint8_t(bytes[4 + i])) << (8 * i);
                EXPECT_EQ(int64_t(stated), size) << name;
                EXPECT_LT(bytes.size(), size_t(1) << 20) << name;
                if (first.empty()) first = bytes;
                EXPECT_TRUE(bytes == first) << name;
            }
        }
        unlink(source.c_str());
        unlink(target.c_str());
    }
}

// A plain delta names a 32-bit source size: over a source past 2^31 - 1 bytes it is status 5
// with a reason, nothing written.
TEST_F(LargeFilesTest, PlainDeltaOverALargeSource) {
    std::string const source = dir.path("source");
    make_sparse(source, 2 * GIB, {});
    std::string const plain =
        dir.write("plain", std::string("\0\0\0\0\0\0\0\x80", 8) + "\x01\x01x");
    run_result const r = run_seam({"--bpatch", source, plain});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "seam: applying " + plain + " to " + source +
                         ": a delta of the plain form is made for sources below 2^31 bytes, and "
                         "this source has 2147483648 bytes\n");
}

// A pipe is read into memory, up to 2^31 - 1 bytes: past that the run says to give a file.
TEST_F(LargeFilesTest, PipePast2GiBIsRefusedWithAReason) {
    std::string const small = dir.write("small", "abc");
    run_result const r =
        run_script("head -c 2147483648 /dev/zero | \"$SEAM\" --bdiff " + small + " /dev/stdin");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "seam: /dev/stdin: more than the 2,147,483,647 bytes that are read from a pipe; "
              "give a file, which is read in place at any size\n");
}

}  // namespace
