// cli_test.cpp - end-to-end runs of the seam binary: usage, exit statuses, loading, output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
        {}, {"--diff", a}, {"--frob", a, a}, {"--diff", "-C", "5", a}, {"--diff", "-C", "5", "-C"},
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
        // "-" is a file name like any other, not standard input.
        {{"--diff", "-", a}, "-: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        run_result const r = run_seam(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Inputs that are not regular files are read to their end: process substitution, a pipe on
// standard input larger than the pipe's buffer, a FIFO fed slowly, a /proc file.
TEST(CliTest, InputsWithoutASizeAreReadToTheirEnd) {
    run_result const substituted =
        run_script("\"$SEAM\" --diff <(printf 'a\\nb\\n') <(printf 'a\\nc\\n')");
    EXPECT_EQ(substituted.status, 0);
    EXPECT_EQ(substituted.out, "@@ -1,2 +1,2 @@\n a\n-b\n+c\n");
    EXPECT_EQ(substituted.err, "");

    // A hunk that adds 30000 lines, some 250 KB of patch, through standard input.
    temp_dir dir;
    std::string const orig = dir.write("orig", "first\nlast\n");
    std::string added;
    for (int i = 0; i < 30000; i++) added += "added line " + std::to_string(i) + "\n";
    std::string patch = "@@ -1,2 +1,30002 @@\n first\n";
    for (int i = 0; i < 30000; i++) patch += "+added line " + std::to_string(i) + "\n";
    patch += " last\n";
    std::string const patch_path = dir.write("patch", patch);
    run_result const piped =
        run_script("cat '" + patch_path + "' | \"$SEAM\" --patch '" + orig + "' /dev/stdin");
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out == "first\n" + added + "last\n") << piped.out.size();
    EXPECT_EQ(piped.err, "");

    std::string const fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string const from = dir.write("from", "one\ntwo\nthree\n");
    pid_t const writer = fork();
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);
        for (const char *piece : {"one\n", "2\n", "thr", "ee\n"}) {
            if (write(fd, piece, strlen(piece)) < 0) _exit(1);
            usleep(20000);
        }
        close(fd);
        _exit(0);
    }
    run_result const fed = run_seam({"--diff", from, fifo});
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(fed.status, 0);
    EXPECT_EQ(fed.out, "@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n");

    // The kernel reports the size of /proc files as 0; a saved copy shows no difference.
    std::string const saved = dir.write("version", read_file("/proc/version"));
    run_result const proc = run_seam({"--diff", saved, "/proc/version"});
    EXPECT_EQ(proc.status, 0);
    EXPECT_EQ(proc.out, "");
    EXPECT_EQ(proc.err, "");
}

TEST(CliTest, FileBeyondTheLimitFailsToLoad) {
    temp_dir dir;
    std::string const a = dir.write("a", "abc");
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
    std::string const literal = dir.write("lit", header +
                                                     "\x01\x06"
                                                     "abcabc");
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
