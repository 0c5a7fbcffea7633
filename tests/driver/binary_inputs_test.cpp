// The binary commands' operands: a file mapped, a pipe read; a mapped file cut short while the
// run reads it is status 2 and a reason, not a crash, and leaves no output file behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

// The names in a folder, but for . and ..
int entries_in(const std::string &folder) {
    DIR *const d = opendir(folder.c_str());
    int count = 0;
    if (d == nullptr) return -1;
    while (const dirent *e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") count++;
    }
    closedir(d);
    return count;
}

// The source is mapped before the target, a FIFO, is opened: the writer of the FIFO, once the
// run has opened it, cuts the source to nothing before it gives the target's bytes, so that the
// run then reads a mapping past its file's end.
TEST(BinaryInputsTest, AFileCutShortWhileMappedIsStatus2) {
    for (const char *command : {"--bdiff", "--rabdiff", "--bpatch"}) {
        temp_dir dir;
        std::string const source = dir.write("source", std::string(1 << 20, 'q'));
        std::string const fifo = dir.path("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string const out_dir = dir.path("out");
        ASSERT_EQ(mkdir(out_dir.c_str(), 0700), 0);
        std::string const output = out_dir + "/result";
        // --bpatch reads a delta of the source as it was.
        std::string const second =
            std::string(command) == "--bpatch" ? run_seam({"--bdiff", source, source}).out : "xy";
        pid_t const writer = fork();
        if (writer == 0) {
            int const fd = open(fifo.c_str(), O_WRONLY);
            bool const ok = fd >= 0 && truncate(source.c_str(), 0) == 0 &&
                            write(fd, second.data(), second.size()) == ssize_t(second.size());
            _exit(ok ? 0 : 1);
        }
        run_result const r = run_seam({command, "-o", output, source, fifo});
        int wstatus = 0;
        ASSERT_EQ(waitpid(writer, &wstatus, 0), writer);
        ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.err, "seam: " + source + ": the file shrank while it was read\n") << command;
        EXPECT_EQ(entries_in(out_dir), 0) << command << ": the output or its temporary is left";
    }
}

// A pipe operand is read whole into memory, and gives the same result as the file.
TEST(BinaryInputsTest, PipeAndFileGiveTheSameDelta) {
    temp_dir dir;
    std::string const a = dir.write("a", "the first version of a small file\n");
    std::string const b = dir.write("b", "the second version of a small file\n");
    run_result const from_file = run_seam({"--bdiff", a, b});
    run_result const from_pipe =
        run_script("cat " + b + " | \"$SEAM\" --bdiff " + a + " /dev/stdin");
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_pipe.status, 0);
    EXPECT_EQ(from_pipe.out, from_file.out);
}

}  // namespace
