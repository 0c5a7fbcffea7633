// cli_test.cpp - end-to-end runs of the seam binary: usage, exit statuses, loading, output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

using namespace std::string_literals;

std::string usage_for(const std::string &name) {
    return "use: " + name + " --diff [-C N]   from-file  to-file\n     " + name +
           " --patch         orig-file  patch-file\n     " + name +
           " --bdiff [-B N]  from-file  to-file\n     " + name +
           " --rabdiff       from-file  to-file\n     " + name +
           " --bpatch        orig-file  patch-file\n";
}

TEST(CliTest, UsageErrorsPrintTheUsageWithTheInvocationName) {
    temp_dir dir;
    std::string const a = dir.write("a", "x\n");
    std::vector<std::vector<std::string>> const cases = {
        {},
        {"--diff", a},
        {"--frob", a, a},
        {"--diff", "-C", "5", a},
        {"--diff", "-C", "5", "-C"},
    };
    for (const auto &args : cases) {
        run_result const r = run_seam(args, "", "./my-seam");
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_EQ(r.err, usage_for("./my-seam"));
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliTest, FilesThatCannotBeLoaded) {
    temp_dir dir;
    std::string const a = dir.write("a", "abc");
    std::string const missing = dir.path("missing");
    struct {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"--bpatch", missing, a}, missing + ": No such file or directory\n"},
        {{"--bpatch", a, missing}, missing + ": No such file or directory\n"},
        {{"--bpatch", a, dir.root()}, dir.root() + ": Is a directory\n"},
    };
    for (const auto &c : cases) {
        run_result const r = run_seam(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliTest, FileWithoutASizeOrTooLargeFailsToLoad) {
    temp_dir dir;
    std::string const a = dir.write("a", "abc");
    std::string const fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Keep a writer open so that opening the pipe for reading does not block.
    pid_t const writer = fork();
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);
        sleep(2);
        close(fd);
        _exit(0);
    }
    run_result const piped = run_seam({"--bpatch", a, fifo});
    EXPECT_EQ(piped.status, 2);
    EXPECT_EQ(piped.err, fifo + ": Illegal seek\n");
    kill(writer, SIGTERM);
    waitpid(writer, nullptr, 0);

    std::string const huge = dir.path("huge");
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(1) << 31), 0);  // sparse: 2^31 bytes, one past the limit
    close(fd);
    run_result const big = run_seam({"--bpatch", a, huge});
    EXPECT_EQ(big.status, 2);
    EXPECT_EQ(big.err, huge + ": File too large\n");
}

TEST(CliTest, BpatchEndToEnd) {
    temp_dir dir;
    std::string const src = dir.write("src", "abc");
    std::string const empty = dir.write("empty", "");
    std::string const header = "\x26\x01\x4a\x02\x03\x00\x00\x00"s;
    std::string const literal = dir.write("lit", header + "\x01\x06" "abcabc");
    // An empty literal in the middle of a delta is valid and applies.
    std::string const with_empty = dir.write("emptylit", header + "\x01\x01X\x01\x00\x01\x01Y"s);
    std::string const bad_code = dir.write("bad", header + "\x01\x01X\x09"s);
    std::string const zero_header = dir.write("zero", std::string(8, '\0') + "\x01\x03xyz");
    struct {
        std::string source, delta;
        int status;
        std::string out;
    } const cases[] = {
        {src, literal, 0, "abcabc"},
        {src, with_empty, 0, "XY"},
        {src, bad_code, 5, "X"},  // output before the failure stays written
        {empty, zero_header, 0, "xyz"},
        {empty, literal, 5, ""},
        {src, empty, 5, ""},
    };
    for (const auto &c : cases) {
        run_result const r = run_seam({"--bpatch", c.source, c.delta, "ignored"});
        EXPECT_EQ(r.status, c.status) << c.delta;
        EXPECT_EQ(r.out, c.out) << c.delta;
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliTest, OutputThatCannotBeWrittenFailsTheRun) {
    temp_dir dir;
    std::string const src = dir.write("src", "abc");
    std::string const delta = dir.write("d", "\x26\x01\x4a\x02\x03\x00\x00\x00\x01\x03xyz"s);
    run_result const r = run_seam({"--bpatch", src, delta}, "/dev/full");
    EXPECT_EQ(r.status, 5);
}

}  // namespace
