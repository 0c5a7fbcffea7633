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

#include "driver/load_file.h"
#include "support/test_support.h"

namespace {

using namespace std::string_literals;

// The expected usage text, compared character for character with what the binary prints, column
// padding included, so a change to the binary's usage lines must be made here too. The name goes
// in front of each command line but not the closing line about -o. A test passes the same name to
// run_seam() and to this function.
std::string usage_for(const std::string &name) {
    return "use: " + name +
           " --diff [-C N] [--minimal|--readable] [--show-function] [-T N]  from-file  to-file\n" +
           "     " + name +
           " --patch [-R] [-l] [-T N]                                       orig-file  "
           "patch-file\n" +
           "     " + name +
           " --bdiff [-B N] [--checked] [--compress [--level N]] [-T N]     from-file  to-file\n" +
           "     " + name +
           " --rabdiff [--checked] [--compress [--level N]] [-T N]          from-file  to-file\n" +
           "     " + name +
           " --bpatch [--checked-only] [--max-size N] [-T N]                orig-file  "
           "patch-file\n" +
           "     " + name +
           " --diff -r [options of --diff]                                  from-dir  to-dir\n" +
           "     " + name +
           " --patch -r [-R] [-l] [-p N] [-T N]                             dir  patch-file\n" +
           "     " + name + " --help | --version\n" +
           "     every command but --patch -r also takes -o FILE: its result into FILE, whole or "
           "not at all\n";
}

// A usage error is one line naming the mistake, then the usage lines; nothing is run.
TEST(CliTest, UsageErrorsNameTheMistakeThenPrintTheUsage) {
    temp_dir dir;
    std::string const a = dir.write("a", "x\n");
    std::string const b = dir.write("b", "y\n");
    // The shared tail of the messages for -U, --unified and -u, three spellings known from other
    // diff programs that get the same hint.
    std::string const unified = " for --diff: --diff writes unified diffs; -C N sets the context";
    // Each problem is the text between "seam: " and the end of the first line. Where the mistake
    // is in an option, the operands are mostly files that exist, so that a load failure can't be
    // what stops the run. In the row with "-C", "5" and one file, the 5 belongs to -C and doesn't
    // count as an operand.
    struct {
        std::vector<std::string> args;
        std::string problem;
    } const cases[] = {
        {{}, "no command given"},
        {{"--diff", a}, "--diff takes two operands, from-file and to-file"},
        {{"--frob", a, a},
         "unknown command --frob: the first argument is --diff, --patch, --bdiff, --rabdiff or "
         "--bpatch"},
        {{"--diff", "-C", "5", a}, "--diff takes two operands, from-file and to-file"},
        {{"--diff", "-C", "5", "-C"}, "-C needs a whole number after it"},
        {{"--diff", "-C5", a, b}, "unknown option -C5 for --diff: did you mean -C 5?"},
        {{"--diff", "-U", "3", a, b}, "unknown option -U" + unified},
        {{"--diff", "--unified", a, b}, "unknown option --unified" + unified},
        {{"--diff", "-u", a, b}, "unknown option -u" + unified},
        {{"--diff", "-C", "x", a, b}, "-C takes a whole number, not \"x\""},
        {{"--bdiff", "-B", "abc", a, b}, "-B takes a whole number, not \"abc\""},
        {{"--rabdiff", "-T", "x", a, b}, "-T takes a whole number, not \"x\""},
        {{"--diff", a, b, a},
         "a third operand \"" + a + "\": --diff takes two, from-file and to-file"},
        {{"--patch", a, b, "-C", "1"}, "option -C after the operands: options go before them"},
        {{"--bdiff", "--level", "3", a, b},
         "--level sets the level of --compress, which is not given"},
        {{"--rabdiff", "--compress", "--level", "0", a, b}, "--level takes 1 to 9, not \"0\""},
        {{"--rabdiff", "--compress", "--level", "10", a, b}, "--level takes 1 to 9, not \"10\""},
        {{"--bdiff", "--compress", "--level", "x", a, b},
         "--level takes a whole number, not \"x\""},
        {{"--bpatch", "--compress", a, b},
         "unknown option --compress for --bpatch: --compress is an option of --bdiff and "
         "--rabdiff"},
    };
    // Comparing the whole of standard error shows that one mistake gives one line and then the
    // usage. The empty standard output shows that no command ran.
    for (const auto &c : cases) {
        run_result const r = run_seam(c.args, "", "./my-seam");
        EXPECT_EQ(r.status, 1) << c.problem;
        EXPECT_EQ(r.err, "seam: " + c.problem + "\n" + usage_for("./my-seam"));
        EXPECT_EQ(r.out, "");
    }
}

// The text of --help is taken once, checked for its content, and then serves as the expected
// output for the other ways of asking for it.
TEST(CliTest, HelpAndVersionGoToStandardOutput) {
    std::string const help = run_seam({"--help"}, "", "seam").out;
    // The help must begin with the same usage lines that follow a usage error; what comes after
    // them is checked only by the words below.
    EXPECT_EQ(help.compare(0, usage_for("seam").size(), usage_for("seam")), 0) << help;
    // The blank after -R and -l matters: the usage lines hold only "[-R]" and "[-l]", so these two
    // words can be found only in the text that follows them. The row for status 7 is matched with
    // its leading blanks.
    for (const char *word : {"-C N", "-B N", "-T N", "--checked", "--checked-only", "-R ", "-l ",
                             "--compress", "--level N", "1 to 9", "--max-size N", "-o FILE",
                             "--version", "Exit status:", "  7  --patch wrote", "man seam"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    // In the third row --help wins over a command line that would otherwise be refused for its
    // single operand. The version macro is joined to the literals beside it at compile time, so
    // the expected line follows the version the build was given.
    struct {
        std::vector<std::string> args;
        std::string out;
    } const cases[] = {
        {{"--help"}, help},
        {{"-h"}, help},
        {{"--diff", "-C", "1", "--help", "a"}, help},
        {{"--version"}, "seam " SEAM_PROJECT_VERSION "\n"},
    };
    for (const auto &c : cases) {
        run_result const r = run_seam(c.args, "", "seam");
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // The second argument of run_seam() says where standard output goes. Writes to /dev/full fail
    // with "No space left on device", so help that can't be written must end with status 1 and not
    // 0.
    run_result const full = run_seam({"--help"}, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "seam: writing standard output: No space left on device\n");
}

// "--" ends the options, so that files whose names begin with "-" can be named.
TEST(CliTest, DoubleDashEndsTheOptions) {
    temp_dir dir;
    // The first file has the name of a real option and the second that of an unknown one, so
    // either would be misread if options were still being looked for.
    dir.write("-C", "a\nb\n");
    dir.write("-x", "a\nc\n");
    // The cd is needed because a full path begins with "/" and would never look like an option.
    // The first -C takes the 0 and sets no context lines; the second, after "--", is the file.
    run_result const r = run_script("cd '" + dir.root() + "' && \"$SEAM\" --diff -C 0 -- -C -x");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "@@ -2,1 +2,1 @@\n-b\n+c\n");
    EXPECT_EQ(r.err, "");
}

// A missing file, in either operand, and a directory all give status 2 and one line that begins
// with the path itself, with no "seam: " before it.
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
    // The <( ) form needs a shell such as bash, which replaces each with a path that leads to a
    // pipe. Neither operand then has a size to ask for or can be read twice.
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
    // The new count is the 30000 added lines plus the two context lines, first and last, hence
    // 30002.
    std::string patch = "@@ -1,2 +1,30002 @@\n first\n";
    for (int i = 0; i < 30000; i++) patch += "+added line " + std::to_string(i) + "\n";
    patch += " last\n";
    std::string const patch_path = dir.write("patch", patch);
    run_result const piped =
        run_script("cat '" + patch_path + "' | \"$SEAM\" --patch '" + orig + "' /dev/stdin");
    EXPECT_EQ(piped.status, 0);
    // Compared with EXPECT_TRUE and not EXPECT_EQ, so that a failure prints the size of the output
    // instead of all its lines.
    EXPECT_TRUE(piped.out == "first\n" + added + "last\n") << piped.out.size();
    EXPECT_EQ(piped.err, "");

    std::string const fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string const from = dir.write("from", "one\ntwo\nthree\n");
    // The writer must be a process of its own: opening a FIFO for writing waits until a reader
    // opens it, which happens only once run_seam() below has started seam.
    pid_t const writer = fork();
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);
        // The pauses make the pieces likely to arrive in separate reads, and "thr" followed by
        // "ee" breaks a line between two of them. A read that returns little must therefore not be
        // taken for the end of the input.
        for (const char *piece : {"one\n", "2\n", "thr", "ee\n"}) {
            // The child leaves by _exit(), which skips the exit handlers and stream buffers it
            // inherited from the test program.
            if (write(fd, piece, strlen(piece)) < 0) _exit(1);
            usleep(20000);
        }
        // Closing the last writing end is what gives seam its end of file.
        close(fd);
        _exit(0);
    }
    run_result const fed = run_seam({"--diff", from, fifo});
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(fed.status, 0);
    EXPECT_EQ(fed.out, "@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n");

    // The kernel reports the size of /proc files as 0; a saved copy shows no difference.
    std::string const saved = dir.write("version", read_file("/proc/version"));
    // If the reported size of 0 were believed, the operand would be empty and the diff would
    // remove the saved lines. Status 0 alone proves little here, since --diff also gives 0 for
    // files that differ, so the empty output is the real check.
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
    // The cast comes before the shift because 2^31 doesn't fit in a 32-bit int.
    ASSERT_EQ(ftruncate(fd, off_t(1) << 31), 0);  // sparse: 2^31 bytes, one past the limit
    close(fd);
    run_result const big = run_seam({"--patch", a, huge});
    EXPECT_EQ(big.status, 2);
    char line[4200];
    // The driver's own function builds the expected line, with its "seam: " but without the
    // newline. This first comparison shows that the run prints that text; the one after it spells
    // the text out, so that a change in the function's wording or digit grouping is noticed as
    // well.
    file_limit_text(huge.c_str(), int64_t(1) << 31, false, line, int32_t(sizeof line));
    EXPECT_EQ(big.err, std::string(line) + "\n");
    EXPECT_EQ(big.err, "seam: " + huge +
                           ": 2,147,483,648 bytes, more than the 2,147,483,647 that --diff and "
                           "--patch take; --bdiff, --rabdiff and --bpatch take larger files\n");
    // The binary commands map it: read as a delta of 2^31 zero bytes, it is a plain delta made
    // for another source.
    run_result const mapped = run_seam({"--bpatch", a, huge});
    // Status 5 and not 2 shows that the file was loaded and then refused as a delta: its first
    // eight bytes give a source of 0 bytes, while the source here has 3.
    EXPECT_EQ(mapped.status, 5);
    EXPECT_NE(mapped.err.find("made for another source (of 0 bytes"), std::string::npos)
        << mapped.err;
}

// A regular file past the limit is refused from its size, before either operand is read: here
// the first is a FIFO whose writer would be let through only once seam opens it.
TEST(CliTest, FileBeyondTheLimitIsRefusedBeforeEitherIsRead) {
    temp_dir dir;
    std::string const fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string const huge = dir.path("big.img");
    // The file is created empty first because truncate() needs one that exists. 5 << 29 is
    // 2,684,354,560 bytes, above the limit of 2,147,483,647, and the cast keeps the shift from
    // overflowing an int.
    ASSERT_EQ(truncate(dir.write("big.img", "").c_str(), off_t(5) << 29), 0);  // sparse
    // The binary commands take files of any size (BinaryCommandsTakeFilesPastTheTextLimit).
    for (const char *command : {"--diff", "--patch"}) {
        bool const binary = false;
        // The child waits in open() until somebody opens the FIFO for reading, so whether it has
        // ended tells whether seam opened it. A child serves a single opening, hence a new one for
        // each command.
        pid_t const writer = fork();
        if (writer == 0) {
            int const fd = open(fifo.c_str(), O_WRONLY);
            _exit(fd >= 0 && write(fd, "x\n", 2) == 2 ? 0 : 1);
        }
        run_result const r = run_seam({command, fifo, huge});
        // With WNOHANG, waitpid() returns 0 while the child still waits and its pid once it has
        // ended. In the second case the child is already reaped, and waiting for it again would
        // fail.
        bool const opened = waitpid(writer, nullptr, WNOHANG) == writer;
        if (!opened) {
            // A non-blocking open for reading succeeds at once even without a writer. The
            // descriptor stays open until the child has been waited for, since closing it earlier
            // could end the child with SIGPIPE during its write.
            int const fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer go
            waitpid(writer, nullptr, 0);
            close(fd);
        }
        EXPECT_FALSE(opened) << command << ": the FIFO was read before the size was checked";
        EXPECT_EQ(r.status, 2) << command;
        char line[4200];
        // The same text as in the test above, now for a size that isn't next to the limit; the
        // flag is false for both commands of the loop, as they are the text ones.
        file_limit_text(huge.c_str(), int64_t(5) << 29, binary, line, int32_t(sizeof line));
        EXPECT_EQ(r.err, std::string(line) + "\n") << command;
    }
}

// Memory that runs out while a file loads names the file, like any other load failure.
TEST(CliTest, MemoryRunOutWhileLoadingNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // This test is nested in its own #if because a compiler without __has_feature could not parse
    // the call if it stood in the #elif line.
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
#endif
    temp_dir dir;
    std::string const big = dir.path("big");
    std::string const small = dir.write("small", "x\n");
    // 400 MiB is below the limit of the text commands, so the file passes the size check and the
    // run gets as far as asking for memory.
    ASSERT_EQ(truncate(dir.write("big", "").c_str(), off_t(400) << 20), 0);  // sparse
    // The shell counts this limit in KiB: 300000 KiB is 307,200,000 bytes, less than the
    // 419,430,400 of the file. It is set in the shell that starts seam, so the test program itself
    // keeps its memory.
    run_result const r =
        run_script("ulimit -v 300000 && \"$SEAM\" --diff '" + big + "' '" + small + "'");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, big + ": Cannot allocate memory\n");
    EXPECT_EQ(r.out, "");
}

TEST(CliTest, BpatchEndToEnd) {
    temp_dir dir;
    std::string const src = dir.write("src", "abc");
    std::string const empty = dir.write("empty", "");
    // A plain delta's header: the source's checksum, 0x024A0126 for "abc", and then its size, 3,
    // each in four bytes with the lowest first. The s suffix keeps the zero bytes, at the first of
    // which a plain C string would end.
    std::string const header = "\x26\x01\x4a\x02\x03\x00\x00\x00"s;
    // An operation of code 1 holds a length and then that many bytes. The literal is split after
    // \x06 because the letters a, b and c are hex digits and would be read as part of the escape.
    std::string const literal = dir.write("lit", header +
                                                     "\x01\x06"
                                                     "abcabc");
    // An empty literal in the middle of a delta is valid and applies.
    std::string const with_empty = dir.write("emptylit", header + "\x01\x01X\x01\x00\x01\x01Y"s);
    std::string const bad_code = dir.write("bad", header + "\x01\x01X\x09"s);
    // Eight zero bytes are the header for an empty source, with checksum 0 and size 0, so this
    // delta applies to the empty file.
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
    // The last two rows fail before anything is written: a header that says 3 bytes against an
    // empty source, and a delta too short to hold a header. The last check ties the two together:
    // a message appears exactly when the status isn't 0.
    for (const auto &c : cases) {
        run_result const r = run_seam({"--bpatch", c.source, c.delta});
        EXPECT_EQ(r.status, c.status) << c.delta;
        EXPECT_EQ(r.out, c.out) << c.delta;
        EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
    }
}

TEST(CliTest, OutputThatCannotBeWrittenFailsTheRun) {
    temp_dir dir;
    std::string const src = dir.write("src", "abc");
    // A valid delta for "abc" that writes "xyz", so that the write is the only step that can fail.
    std::string const delta = dir.write("d", "\x26\x01\x4a\x02\x03\x00\x00\x00\x01\x03xyz"s);
    run_result const r = run_seam({"--bpatch", src, delta}, "/dev/full");
    EXPECT_EQ(r.status, 5);
}

}  // namespace

namespace {

std::string numbered(int first, int last) {
    std::string text;
    for (int i = first; i <= last; i++) text += "line " + std::to_string(i) + "\n";
    return text;
}

// Every failing status of a run comes with one line that says why.
TEST(CliTest, FailedWritesNameTheStream) {
    temp_dir dir;
    std::string const a = dir.write("a", numbered(1, 9));
    // The two files must differ: --diff writes nothing for equal ones, and a run without output
    // would not notice that /dev/full refuses it.
    std::string const b = dir.write("b", numbered(1, 4) + "five\n" + numbered(6, 9));
    std::string const src = dir.write("src", "abc");
    std::string const delta = dir.write("d", "\x26\x01\x4a\x02\x03\x00\x00\x00\x01\x03xyz"s);
    std::string const patch = dir.write("p", "@@ -5 +5 @@\n-line 5\n+five\n");
    // A failed write takes the status of the command that was running, 4 for both encoders, while
    // the message is the same for all five. The --help test expects status 1 for the same failure.
    struct {
        std::vector<std::string> args;
        int status;
    } const cases[] = {
        {{"--diff", a, b}, 3},         {{"--bdiff", a, b}, 4},     {{"--rabdiff", a, b}, 4},
        {{"--bpatch", src, delta}, 5}, {{"--patch", a, patch}, 6},
    };
    for (const auto &c : cases) {
        run_result const r = run_seam(c.args, "/dev/full");
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, "seam: writing standard output: No space left on device\n") << c.args[0];
    }
}

// Status 7: each rejected hunk's header says what became of it and a closing line counts the
// hunks; the whole is a patch that seam and GNU patch both apply again.
TEST(CliTest, RejectsSayWhatBecameOfEachHunkAndApplyAgain) {
    temp_dir dir;
    std::string const old_text = numbered(1, 30);
    auto with = [&](const char *l3, const char *l15, const char *l27) {
        return numbered(1, 2) + l3 + numbered(4, 14) + l15 + numbered(16, 26) + l27 +
               numbered(28, 30);
    };
    std::string const old_path = dir.write("old", old_text);
    std::string const new_text = with("three\n", "fifteen\n", "twenty-seven\n");
    ASSERT_EQ(
        run_seam({"--diff", "-C", "1", old_path, dir.write("new", new_text)}, dir.path("p.diff"))
            .status,
        0);
    // Line 3 already changed as the patch changes it, line 15 changed otherwise by hand.
    std::string const mine = with("three\n", "FIFTEEN\n", "line 27\n");
    run_result const r = run_seam({"--patch", dir.write("mine", mine), dir.path("p.diff")});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, with("three\n", "FIFTEEN\n", "twenty-seven\n"));
    EXPECT_EQ(r.err,
              "@@ -2,3 +2,3 @@ already applied\n line 2\n-line 3\n+three\n line 4\n"
              "@@ -14,3 +14,3 @@ rejected\n line 14\n-line 15\n+fifteen\n line 16\n"
              "\nseam: " +
                  dir.path("p.diff") +
                  ": 3 hunks: 1 applied, 0 inexact, 1 rejected, 1 already applied\n");
    // Standard error is used as a patch just as it was written. The words after the second @@ and
    // the closing line must therefore not disturb a program that reads it.
    std::string const rejects = dir.write("rejects", r.err);
    std::string const wanted = with("three\n", "fifteen\n", "line 27\n");
    run_result const again = run_seam({"--patch", old_path, rejects});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, wanted);
    // Skipping this late loses only the comparison with GNU patch, as the checks above have
    // already run.
    if (access("/usr/bin/patch", X_OK) != 0) GTEST_SKIP() << "/usr/bin/patch is not installed";
    // The result and any rejects go to named files in the temporary folder, so the old text isn't
    // patched in place.
    run_result const gnu =
        run_script("/usr/bin/patch --quiet -o '" + dir.path("gnu") + "' -r '" +
                   dir.path("gnu.rej") + "' '" + old_path + "' '" + rejects + "'");
    EXPECT_EQ(gnu.status, 0) << gnu.out << gnu.err;
    EXPECT_EQ(read_file(dir.path("gnu")), wanted);
}

}  // namespace

namespace {

// A delta for another source, or one that breaks off: status 5, the delta's reason.
TEST(CliTest, DeltaFailuresSayWhy) {
    temp_dir dir;
    std::string const src = dir.write("src", "abc");
    std::string const other = dir.write("other", "abcd");
    std::string const header = "\x26\x01\x4a\x02\x03\x00\x00\x00"s;
    // %D stands for the path of the delta, which is filled in by the loop. Offsets count from the
    // start of the delta: after the 8-byte header and the 3 bytes of the literal "X", the unknown
    // code is at byte 11. A cut-off operation is reported where it begins, at byte 8, and writes
    // nothing. The copy asks for 5 bytes from offset 2 of "abc", so it writes "c" before it fails.
    struct {
        const char *name;
        std::string source, delta;
        std::string out, err;  // err: what follows "seam: "
    } const cases[] = {
        {"another source", other, header + "\x01\x01X"s, "",
         "applying %D to " + other +
             ": the delta was made for another source (of 3 bytes, checksum 024a0126), not for "
             "this one (of 4 bytes, checksum 03d4018a)"},
        {"an unknown operation", src, header + "\x01\x01X\x09"s, "X",
         "%D: at byte 11: an unknown operation code"},
        {"cut off", src, header + "\x01\x05XY"s, "",
         "%D: at byte 8: an operation cut off at the end "
         "of the delta"},
        // The copy writes what the source holds before it fails.
        {"a copy from outside the source", src, header + "\x02\x02\x00\x00\x00\x05\x00\x00\x00"s,
         "c", "%D: at byte 8: a copy from outside the source"},
        {"shorter than a header", src, "\x26\x01"s, "",
         "%D: at byte 2: the delta is shorter than its 8-byte header"},
    };
    for (const auto &c : cases) {
        std::string const delta = dir.write("d", c.delta);
        run_result const r = run_seam({"--bpatch", c.source, delta});
        std::string err = c.err;
        // Each err in the table must contain %D, since replace() throws when find() has no match;
        // only the first one is replaced.
        err.replace(err.find("%D"), 2, delta);
        EXPECT_EQ(r.status, 5) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "seam: " + err + "\n") << c.name;
    }
}

// A checked delta for another source, cut short, or a plain delta where checked ones only are
// taken: status 5 and the reason, naming the delta (and the source, for a wrong source).
TEST(CliTest, CheckedDeltaFailuresSayWhy) {
    temp_dir dir;
    std::string const src = dir.write("src", "abc");
    std::string const other = dir.write("other", "abcd");
    std::string const target = dir.write("target", "abcabc");
    ASSERT_EQ(run_seam({"--bdiff", "--checked", src, target}, dir.path("checked")).status, 0);
    // Without --checked the encoder writes the plain form, which the last row needs.
    ASSERT_EQ(run_seam({"--rabdiff", src, target}, dir.path("plain")).status, 0);
    std::string const checked = read_file(dir.path("checked"));
    // One byte is missing from the end, so the reason names the size of the cut file as the place:
    // the offset of the first byte that isn't there.
    std::string const cut = dir.write("cut", checked.substr(0, checked.size() - 1));
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {"another source",
         {"--bpatch", other, dir.path("checked")},
         "seam: applying " + dir.path("checked") + " to " + other +
             ": the delta was made for another source (of 3 bytes, checksum 024a0126), not for "
             "this one (of 4 bytes, checksum 03d4018a)\n"},
        {"cut short",
         {"--bpatch", src, cut},
         "seam: " + cut + ": at byte " + std::to_string(checked.size() - 1) +
             ": the delta ends before its last window is complete\n"},
        {"plain where checked only",
         {"--bpatch", "--checked-only", src, dir.path("plain")},
         "seam: " + dir.path("plain") +
             ": the delta is of the plain form, and only checked or compressed deltas are taken\n"},
    };
    for (const auto &c : cases) {
        run_result const r = run_seam(c.args);
        EXPECT_EQ(r.status, 5) << c.name;
        // Nothing may be written in these cases. For the delta cut short this means that a
        // window's bytes are held back until the window is complete, unlike the plain form, which
        // writes as it goes.
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    // The same option with a whole checked delta succeeds, so the refusal in the last row is due
    // to the form and not to the option.
    run_result const whole = run_seam({"--bpatch", "--checked-only", src, dir.path("checked")});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.out, "abcabc");
}

// --compress writes the compressed form at any level, with or without --checked beside it; it
// applies, --checked-only takes it, and a damaged one is status 5 with the reason.
TEST(CliTest, CompressedDeltasRoundTrip) {
    temp_dir dir;
    std::string source_text, target_text;
    // The numbers repeat after 1000 lines, as 7 and 1000 have no common factor, so the source is
    // the same 8,890 bytes four times over and gives the encoders and the compression much to
    // find.
    for (int i = 0; i < 4000; i++) source_text += "line " + std::to_string(i * 7 % 1000) + "\n";
    // Replaces the 500 bytes from 9000 on with the 9 bytes of "a change" and its newline, so what
    // follows moves by 491 bytes and can't be matched at the same offset.
    target_text = source_text.substr(0, 9000) + "a change\n" + source_text.substr(9500);
    std::string const src = dir.write("src", source_text);
    std::string const target = dir.write("target", target_text);
    // The rows also cover the order of the options, with --level before --compress in the last,
    // and a run with several threads.
    std::vector<std::vector<std::string>> const encodes = {
        {"--bdiff", "--compress"},
        {"--rabdiff", "--compress"},
        {"--bdiff", "--compress", "--checked", "--level", "1"},
        {"--rabdiff", "--level", "9", "--compress", "-T", "3"},
    };
    for (const auto &encode : encodes) {
        std::vector<std::string> args = encode;
        args.push_back(src);
        args.push_back(target);
        ASSERT_EQ(run_seam(args, dir.path("z")).status, 0) << encode[0];
        std::string const delta = read_file(dir.path("z"));
        // The first four bytes mark the compressed form. With --checked given as well the result
        // is still this form and not the checked one.
        EXPECT_EQ(delta.substr(0, 4), "SEAZ") << encode[0];
        run_result const r = run_seam({"--bpatch", "--checked-only", src, dir.path("z")});
        EXPECT_EQ(r.status, 0) << encode[0];
        EXPECT_TRUE(r.out == target_text) << encode[0];
    }
    // The file still holds the delta of the loop's last round, so the offset in the message below
    // belongs to that encoder, level and input; changing the last row or the texts can move it.
    std::string damaged = read_file(dir.path("z"));
    damaged[damaged.size() - 1] ^= 4;
    std::string const bad = dir.write("bad", damaged);
    run_result const r = run_seam({"--bpatch", src, bad});
    EXPECT_EQ(r.status, 5);
    // The damage is in the last byte of the delta, yet no target bytes come out: the window's
    // checksum is compared before its bytes are written.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "seam: " + bad +
                         ": at byte 56: the delta is damaged: the checksum of its window of "
                         "target bytes from 0 on disagrees\n");
}

// The patches people bring, as --patch reads them: the status, what it writes and its one line.
TEST(CliTest, PatchFormsPeopleBring) {
    temp_dir dir;
    std::string const orig_text = "one\ntwo\n\nthree\nfour\n";
    std::string const orig = dir.write("orig", orig_text);
    std::string const changed = "one\n2\n\nthree\nfour\n";
    // Three lines on each side: "one", the changed line, and the empty third line of the original,
    // which a patch writes as a single blank.
    std::string const hunk = "@@ -1,3 +1,3 @@\n one\n-two\n+2\n \n";
    std::string const second = "--- b.txt\n+++ b.txt\n@@ -1 +1 @@\n-x\n+y\n";
    std::string const no_hunk = "(no hunk)";  // the message names the patch at its end
    std::string const another =
        ": line 8: the patch goes on with another file's changes; split it "
        "into one patch per file\n";
    struct {
        const char *name;
        std::string patch;
        int status;
        std::string out;
        std::string err;  // after "seam: " and the patch's path, when not empty
    } const cases[] = {
        {"a mail signature after the hunk", hunk + "-- \nseam 0.1.0\n", 0, changed, ""},
        {"an empty context line whose blank was stripped", "@@ -1,3 +1,3 @@\n one\n-two\n+2\n\n", 0,
         changed, ""},
        {"text after the last hunk", hunk + "Thanks,\nA. N. Other\n", 0, changed, ""},
        {"an empty patch", "", 0, orig_text, ""},
        {"a hunk, then another file's headers", "--- a.txt\n+++ a.txt\n" + hunk + second, 6, "",
         another},
        {"a hunk, then Index:", "--- a.txt\n+++ a.txt\n" + hunk + "Index: b.txt\n", 6, "", another},
        {"a hunk, then diff -ruN", "--- a.txt\n+++ a.txt\n" + hunk + "diff -ruN a/b b/b\n", 6, "",
         another},
        {"a hunk, then Binary files",
         "--- a.txt\n+++ a.txt\n" + hunk + "Binary files a/c and b/c differ\n", 6, "", another},
        {"an undercounted hunk", "@@ -1,2 +1,2 @@\n one\n-two\n+2\n \n", 6, "",
         ": line 5: the hunk goes on after its header's counts were met\n"},
        {"diff -c",
         "*** a\t2026\n--- b\t2026\n***************\n*** 1,2 ****\n  one\n! two\n"
         "--- 1,2 ----\n  one\n! 2\n",
         6, "", no_hunk},
        {"diff -e", "2c\n2\n.\n", 6, "", no_hunk},
        {"diff --normal", "2c2\n< two\n---\n> 2\n", 6, "", no_hunk},
        {"diff -y", "one\t\t\t\t\t\t\t\tone\ntwo\t\t\t\t\t\t\t      |\t2\n", 6, "", no_hunk},
        {"a binary delta", "\x26\x01\x4a\x02\x03\x00\x00\x00\x01\x03xyz"s, 6, "", no_hunk},
    };
    for (const auto &c : cases) {
        std::string const patch = dir.write("p", c.patch);
        run_result const r = run_seam({"--patch", orig, patch});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        // Most messages have the patch's path right after "seam: ", but the one for a missing hunk
        // ends with it, so that one is built apart from the others.
        std::string const expected = c.err.empty()      ? ""
                                     : c.err == no_hunk ? "seam: no unified hunk in " + patch + "\n"
                                                        : "seam: " + patch + c.err;
        EXPECT_EQ(r.err, expected) << c.name;
    }
    // The operands swapped: the file to patch read as the patch.
    std::string const patch = dir.write("change.diff", hunk);
    // The original has text but no hunk, so the swap is refused with status 6 instead of giving
    // back the first operand unchanged with status 0.
    run_result const swapped = run_seam({"--patch", patch, orig});
    EXPECT_EQ(swapped.status, 6);
    EXPECT_EQ(swapped.out, "");
    EXPECT_EQ(swapped.err, "seam: no unified hunk in " + orig + "\n");
}

}  // namespace
