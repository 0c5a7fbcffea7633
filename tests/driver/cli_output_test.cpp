// cli_output_test.cpp - end-to-end runs of seam -o FILE: the result replaces FILE whole when the
// command succeeds, FILE is left as it was otherwise (a failure, a signal), the modes and links
// of FILE are kept; and --bpatch --max-size.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::string_literals;

// The names in a folder, without . and .., sorted.
std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *const dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent *entry = readdir(dir)) {
        std::string const name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? unsigned(status.st_mode & 07777) : 0u;
}

std::string shell_word(const std::string &path) {
    return "'" + path + "'";
}

// Inputs for every command: two texts and their diff, a patch with a hunk that fits nowhere, a
// malformed one, the checked delta between two binary files, and a plain delta that writes a
// literal and then fails on a copy from outside the source.
struct inputs {
    temp_dir dir;
    std::string a = dir.write("a", "one\ntwo\nthree\nfour\n");
    std::string b = dir.write("b", "one\n2\nthree\nfour\nfive\n");
    std::string rejecting = dir.write(
        "rejecting.diff", "@@ -1,2 +1,2 @@\n one\n-two\n+2\n@@ -9,2 +9,2 @@\n x\n-y\n+z\n");
    std::string malformed = dir.write("malformed.diff", "@@ -1,2 +1,2 @@\n one\n*two\n");
    std::string source =
        dir.write("source", std::string(3000, 's') + "middle" + std::string(2000, 't'));
    std::string target =
        dir.write("target", std::string(2000, 't') + "new" + std::string(3000, 's'));
    std::string abc = dir.write("abc", "abc");
    std::string cut_short = dir.write("cut.delta",
                                      "\x26\x01\x4a\x02\x03\x00\x00\x00\x01\x02hi"
                                      "\x02\x05\x00\x00\x00\x09\x00\x00\x00"s);
    std::string out = dir.path("out");
};

// Each command, run with -o into a file that exists: the file then holds exactly what standard
// output receives without -o, when the command succeeds (--patch: status 0 or 7); else it
// keeps its old bytes, and no temporary file is left beside it.
TEST(CliOutputTest, FileIsReplacedWholeOnlyWhenTheCommandSucceeds) {
    inputs in;
    std::string const delta = in.dir.path("checked.delta");
    ASSERT_EQ(run_script("\"$SEAM\" --bdiff --checked " + shell_word(in.source) + " " +
                         shell_word(in.target) + " > " + shell_word(delta))
                  .status,
              0);
    std::string const patch = in.dir.write("ab.diff", run_seam({"--diff", in.a, in.b}).out);
    struct {
        std::vector<std::string> args;
        int status;
    } const cases[] = {
        {{"--diff", in.a, in.b}, 0},
        {{"--diff", "-C", "0", in.a, in.b}, 0},
        {{"--patch", in.a, patch}, 0},
        {{"--patch", in.a, in.rejecting}, 7},
        {{"--bdiff", in.source, in.target}, 0},
        {{"--rabdiff", "--checked", in.source, in.target}, 0},
        {{"--bpatch", in.source, delta}, 0},
        {{"--patch", in.a, in.malformed}, 6},
        {{"--bpatch", in.abc, in.cut_short}, 5},
        {{"--bpatch", "--max-size", "5000", in.source, delta}, 5},
        {{"--bpatch", in.a, delta}, 5},
        {{"--diff", in.a, in.dir.path("missing")}, 2},
    };
    std::vector<std::string> const before = [&] {
        in.dir.write("out", "old bytes\n");
        return entries(in.dir.root());
    }();
    for (const auto &c : cases) {
        run_result const plain = run_seam(c.args);
        ASSERT_EQ(plain.status, c.status) << c.args[0] << " " << plain.err;
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, {"-o", in.out});
        in.dir.write("out", "old bytes\n");
        ASSERT_EQ(chmod(in.out.c_str(), 0604), 0);
        run_result const into = run_seam(args);
        EXPECT_EQ(into.status, c.status) << c.args[0];
        EXPECT_EQ(into.out, "");
        EXPECT_EQ(into.err, plain.err);
        bool const whole = c.status == 0 || c.status == 7;
        EXPECT_EQ(read_file(in.out), whole ? plain.out : "old bytes\n") << c.args[0];
        EXPECT_EQ(mode_of(in.out), 0604u);
        EXPECT_EQ(entries(in.dir.root()), before) << c.args[0];
    }
    // The failed --bpatch had written part of a target to standard output.
    EXPECT_EQ(run_seam({"--bpatch", in.abc, in.cut_short}).out, "hi");
}

// A new file gets 0666 less the umask; an existing one keeps its mode; a symbolic link, even
// one that leads nowhere yet or through other links, has the file it leads to replaced.
TEST(CliOutputTest, ModesAndLinksAreKept) {
    inputs in;
    std::string const diff = run_seam({"--diff", in.a, in.b}).out;
    std::string const run = "\"$SEAM\" --diff -o ";
    std::string const operands = " " + shell_word(in.a) + " " + shell_word(in.b);
    ASSERT_EQ(run_script("umask 027 && " + run + shell_word(in.dir.path("new")) + operands).status,
              0);
    EXPECT_EQ(mode_of(in.dir.path("new")), 0640u);
    ASSERT_EQ(run_script("umask 0 && " + run + shell_word(in.dir.path("open")) + operands).status,
              0);
    EXPECT_EQ(mode_of(in.dir.path("open")), 0666u);
    EXPECT_EQ(read_file(in.dir.path("new")), diff);

    for (unsigned mode : {0751u, 0400u, 0600u}) {
        std::string const kept = in.dir.write("kept", "before\n");
        ASSERT_EQ(chmod(kept.c_str(), mode), 0);
        ASSERT_EQ(run_script("umask 077 && " + run + shell_word(kept) + operands).status, 0);
        EXPECT_EQ(read_file(kept), diff);
        EXPECT_EQ(mode_of(kept), mode);
    }

    ASSERT_EQ(mkdir(in.dir.path("sub").c_str(), 0755), 0);
    std::string const real = in.dir.write("sub/real", "before\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink("sub/real", in.dir.path("link").c_str()), 0);
    ASSERT_EQ(symlink("link", in.dir.path("link-to-link").c_str()), 0);
    ASSERT_EQ(symlink("made-later", in.dir.path("sub/dangling").c_str()), 0);
    for (const char *name : {"link", "link-to-link", "sub/dangling"}) {
        std::string const path = in.dir.path(name);
        in.dir.write("sub/real", "before\n");
        ASSERT_EQ(run_script(run + shell_word(path) + operands).status, 0) << name;
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << name;
        EXPECT_EQ(read_file(path), diff) << name;
    }
    EXPECT_EQ(mode_of(real), 0640u);
    EXPECT_EQ(read_file(in.dir.path("sub/made-later")), diff);
    EXPECT_EQ(entries(in.dir.path("sub")),
              (std::vector<std::string>{"dangling", "made-later", "real"}));
}

// A run ended by a signal leaves FILE as it was and removes its temporary file: here seam waits
// to open a FIFO that nobody writes, its temporary file already made; then a file size limit
// that the result passes (SIGXFSZ while it writes).
TEST(CliOutputTest, SignalLeavesTheFileAsItWas) {
    inputs in;
    in.dir.write("out", "old bytes\n");
    std::string const fifo = in.dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> const before = entries(in.dir.root());
    for (const char *signal_name : {"TERM", "HUP", "USR1"}) {
        // A run that the signal fails to end is killed after 5 s, and the test fails.
        run_result const r = run_script(
            "cd " + shell_word(in.dir.root()) +
            " || exit\n\"$SEAM\" --diff -o out a fifo & pid=$!\n"
            "for i in $(seq 250); do ls -A | grep -q '^[.]out[.]seam-' && break; sleep 0.02; done\n"
            "ls -A | grep -c '^[.]out[.]seam-'\n"
            "kill -" +
            std::string(signal_name) +
            " $pid\n"
            "for i in $(seq 250); do kill -0 $pid 2>/dev/null || break; sleep 0.02; done\n"
            "kill -KILL $pid 2>/dev/null; wait $pid; echo $?");
        EXPECT_EQ(r.out, "1\n" +
                             std::to_string(128 + (signal_name == "TERM"s  ? SIGTERM
                                                   : signal_name == "HUP"s ? SIGHUP
                                                                           : SIGUSR1)) +
                             "\n")
            << signal_name;
        EXPECT_EQ(entries(in.dir.root()), before) << signal_name;
        EXPECT_EQ(read_file(in.out), "old bytes\n");
    }
    std::string const large = in.dir.write("large", std::string(300000, 'x'));
    std::vector<std::string> const with_large = entries(in.dir.root());
    run_result const limited =
        run_script("(ulimit -f 64 && \"$SEAM\" --bdiff -o " + shell_word(in.out) + " " +
                   shell_word(in.a) + " " + shell_word(large) + "); echo $?");
    EXPECT_EQ(limited.out, std::to_string(128 + SIGXFSZ) + "\n");
    EXPECT_EQ(entries(in.dir.root()), with_large);
    EXPECT_EQ(read_file(in.out), "old bytes\n");
}

// An output that cannot be made is reported before the inputs are read; a device is written
// in place; the file patched may be the original itself.
TEST(CliOutputTest, WhereTheOutputGoes) {
    inputs in;
    std::string const nowhere = in.dir.path("no/such/out");
    struct {
        std::string output;
        std::string err;
    } const refused[] = {
        {nowhere, "seam: writing " + nowhere + ": No such file or directory\n"},
        {in.dir.root(), "seam: writing " + in.dir.root() + ": Is a directory\n"},
    };
    for (const auto &c : refused) {
        run_result const r = run_seam({"--diff", "-o", c.output, in.dir.path("missing"), in.b});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    std::string const diff = run_seam({"--diff", in.a, in.b}).out;
    run_result const null = run_seam({"--diff", "-o", "/dev/null", in.a, in.b});
    EXPECT_EQ(null.status, 0);
    EXPECT_EQ(null.out, "");
    run_result const piped = run_script("\"$SEAM\" --diff -o /dev/stdout " + shell_word(in.a) +
                                        " " + shell_word(in.b) + " | cat");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, diff);

    std::string const patch = in.dir.write("ab.diff", diff);
    run_result const in_place = run_seam({"--patch", "-o", in.a, in.a, patch});
    EXPECT_EQ(in_place.status, 0);
    EXPECT_EQ(read_file(in.a), read_file(in.b));
}

// --max-size: a checked delta whose target is larger is refused before anything is written, a
// plain one where its output would pass the limit; both with status 5 and both sizes.
TEST(CliOutputTest, BpatchMaxSize) {
    temp_dir dir;
    std::string const source = dir.write("source", "abc");
    std::string const target = std::string(3000, 'x');
    std::string const target_path = dir.write("target", target);
    std::string const checked = dir.path("checked.delta");
    std::string const plain = dir.path("plain.delta");
    std::string const compressed = dir.path("compressed.delta");
    std::string const from_to = " '" + source + "' '" + target_path + "' > '";
    ASSERT_EQ(run_script("\"$SEAM\" --bdiff --checked" + from_to + checked +
                         "' && \"$SEAM\" --bdiff" + from_to + plain +
                         "' && \"$SEAM\" --bdiff --compress" + from_to + compressed + "'")
                  .status,
              0);
    struct {
        std::string limit;
        std::string delta;
        int status;
        std::string out;
        std::string err;
    } const cases[] = {
        {"3000", checked, 0, target, ""},
        {"3K", checked, 0, target, ""},
        {"2999", checked, 5, "",
         "seam: " + checked +
             ": the delta's target of 3000 bytes is past the limit of 2999 "
             "bytes\n"},
        {"2K", checked, 5, "",
         "seam: " + checked +
             ": the delta's target of 3000 bytes is past the limit of 2048 "
             "bytes\n"},
        {"2999", compressed, 5, "",
         "seam: " + compressed +
             ": the delta's target of 3000 bytes is past the limit of 2999 "
             "bytes\n"},
        {"3000", plain, 0, target, ""},
        {"2999", plain, 5, "",
         "seam: " + plain +
             ": the delta's target grows past the limit of 2999 bytes, to 3000 "
             "bytes at least\n"},
    };
    for (const auto &c : cases) {
        run_result const r = run_seam({"--bpatch", "--max-size", c.limit, source, c.delta});
        EXPECT_EQ(r.status, c.status) << c.limit;
        EXPECT_TRUE(r.out == c.out) << c.limit << " " << r.out.size();
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
