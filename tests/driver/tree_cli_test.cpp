// seam --diff -r and --patch -r end to end: round trips over trees with every kind of entry,
// GNU diff and patch on either side, and the patches that must change nothing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Every entry below root, folders included, with its kind, permission bits and content or
// target: two trees are the same when their snapshots are.
void snapshot_into(const std::string &root, const std::string &relative,
                   std::vector<std::string> *lines) {
    std::string const folder = relative.empty() ? root : root + "/" + relative;
    DIR *const listing = opendir(folder.c_str());
    ASSERT_NE(listing, nullptr) << folder;
    std::vector<std::string> names;
    while (const dirent *found = readdir(listing)) {
        std::string const name = found->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    for (const std::string &name : names) {
        std::string const path = relative.empty() ? name : relative + "/" + name;
        std::string const full = root + "/" + path;
        struct stat st;
        ASSERT_EQ(lstat(full.c_str(), &st), 0) << full;
        std::string const mode = std::to_string(st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) {
            lines->push_back(path + " folder " + mode);
            snapshot_into(root, path, lines);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t const n = readlink(full.c_str(), target, sizeof target);
            lines->push_back(path + " link " + std::string(target, size_t(n)));
        } else {
            lines->push_back(path + " file " + mode + " " + read_file(full));
        }
    }
}

std::string snapshot(const std::string &root) {
    std::vector<std::string> lines;
    snapshot_into(root, "", &lines);
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string &line : lines) all += line + "\n";
    return all;
}

// A pair of trees a and b with every kind of change seam carries, made by bash in dir.
const char *const EVERY_KIND = R"(
mkdir -p a/sub a/gone/deep b/sub b/newdir/deeper
printf 'one\ntwo\nthree\n' > a/t.txt; printf 'one\n2\nthree\nfour\n' > b/t.txt
printf 'x\0y\1\2' > a/bin; printf 'x\0yz\1\2\3' > b/bin
head -c 3000 /dev/urandom > a/big.bin; { head -c 1000 a/big.bin; printf 'inserted'; tail -c 2000 a/big.bin; } > b/big.bin
printf 'gone\0binary' > a/gonebin; printf 'new\0binary' > b/newbin
: > b/empty; : > a/was_empty; : > a/same_empty; : > b/same_empty
printf 'same\n' > a/sub/keep; cp a/sub/keep b/sub/keep; chmod +x b/sub/keep
printf 'run\n' > a/sub/run; chmod +x a/sub/run; printf 'run\nmore\n' > b/sub/run; chmod +x b/sub/run
printf 'x\n' > a/sub/noexec; chmod +x a/sub/noexec; printf 'x\n' > b/sub/noexec
printf 'bye\n' > a/gone/deep/f; printf 'hi\n' > b/newdir/deeper/g; printf '#!/bin/sh\n' > b/newdir/tool; chmod 755 b/newdir/tool
ln -s t.txt b/link; ln -s nowhere a/link2; ln -s elsewhere b/link2; ln -s t.txt a/oldlink
printf 'f\n' > a/fd; mkdir b/fd; printf 'inner\n' > b/fd/x
mkdir a/df; printf 'in\n' > a/df/y; printf 'file now\n' > b/df
printf 'was a file\n' > a/fl; ln -s t.txt b/fl; ln -s t.txt a/lf; printf 'now a file\n' > b/lf
printf 'no newline' > a/nonl; printf 'no newline either' > b/nonl
printf 'q\n' > "a/sp ace"; printf 'q2\n' > "b/sp ace"
printf 'n\n' > a/$'bad\xff'; printf 'n2\n' > b/$'bad\xff'
printf 'tab\n' > b/$'ta\tb'; printf 'quote\n' > a/'qu"ote'; printf 'quote 2\n' > b/'qu"ote'
printf 'bs\n' > a/'back\slash'; printf 'bs2\n' > b/'back\slash'
printf 'crlf\r\nline\r\n' > a/crlf; printf 'crlf\r\nline 2\r\n' > b/crlf
)";

class TreeCliTest : public ::testing::Test {
protected:
    temp_dir dir;
    std::string at(const std::string &name) const {
        return dir.path(name);
    }
    run_result script(const std::string &body) const {
        return run_script("set -e; cd '" + dir.root() + "'\n" + body);
    }
    // The trees a and b that make builds: the patch of a to b at -T 2, 3 and 8 is that of -T 1,
    // and applied on as many threads to a copy of a it gives b.
    void expect_the_same_on_threads(const std::string &make) const {
        ASSERT_EQ(script(make).status, 0);
        run_result const one =
            run_seam({"--diff", "-r", "-T", "1", at("a"), at("b")}, at("p.diff"));
        ASSERT_EQ(one.status, 0) << one.err;
        for (const char *threads : {"2", "3", "8"}) {
            run_result const threaded = run_seam({"--diff", "-r", "-T", threads, at("a"), at("b")});
            EXPECT_EQ(threaded.status, 0) << threaded.err;
            EXPECT_EQ(threaded.out, read_file(at("p.diff"))) << threads;
            ASSERT_EQ(script("rm -rf t; cp -a a t").status, 0);
            run_result const patch =
                run_seam({"--patch", "-r", "-T", threads, at("t"), at("p.diff")});
            ASSERT_EQ(patch.status, 0) << patch.err;
            EXPECT_EQ(snapshot(at("t")), snapshot(at("b"))) << threads;
        }
    }
};

TEST_F(TreeCliTest, RoundTripRebuildsEveryKindOfEntry) {
    ASSERT_EQ(script(EVERY_KIND).status, 0);
    run_result const diff = run_seam({"--diff", "-r", at("a"), at("b")}, at("p.diff"));
    ASSERT_EQ(diff.status, 0) << diff.err;
    ASSERT_EQ(script("cp -a a c").status, 0);
    run_result const patch = run_seam({"--patch", "-r", at("c"), at("p.diff")});
    ASSERT_EQ(patch.status, 0) << patch.err;
    EXPECT_EQ(snapshot(at("c")), snapshot(at("b")));
    // The patch of two trees is the same wherever they lie, and its parts come in path order.
    ASSERT_EQ(script("mkdir far; cp -a a far/x; cp -a b far/y").status, 0);
    run_result const again = run_seam({"--diff", "-r", at("far/x"), at("far/y")}, at("q.diff"));
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(read_file(at("q.diff")), read_file(at("p.diff")));
    // Applied again, the patch finds every change made and changes nothing.
    std::string const before = snapshot(at("c"));
    EXPECT_NE(run_seam({"--patch", "-r", at("c"), at("p.diff")}).status, 0);
    EXPECT_EQ(snapshot(at("c")), before);
}

// Every kind of entry, on threads.
TEST_F(TreeCliTest, ThreadCountsGiveTheSamePatch) {
    expect_the_same_on_threads(EVERY_KIND);
}

// More paths than the threads work on ahead of the writing (64 a thread), in folders that go,
// come and change.
TEST_F(TreeCliTest, ManyPathsOnThreadsGiveTheSamePatch) {
    expect_the_same_on_threads(R"(
for d in 0 1 2 3 4 5; do mkdir -p a/keep/d$d a/gone/d$d b/keep/d$d b/new/d$d/e
  for f in $(seq 1 40); do printf "line $f\nof $d\n" > a/keep/d$d/f$f; printf "x$f\n" > a/gone/d$d/f$f
    printf "line $f\nof $d, changed\n" > b/keep/d$d/f$f; printf "new $f\n" > b/new/d$d/e/f$f; done; done
)");
}

TEST_F(TreeCliTest, HeadersOfEachKindOfEntry) {
    ASSERT_EQ(script("mkdir a b; printf 'x\\n' > a/m; printf 'x\\n' > b/m; chmod +x b/m; : > b/e;"
                     "ln -s 'to there' b/l; printf 'z\\0' > b/z")
                  .status,
              0);
    run_result const diff = run_seam({"--diff", "-r", at("a"), at("b")});
    ASSERT_EQ(diff.status, 0);
    std::string const headers =
        "diff -ruN a/e b/e\nnew file mode 100644\n"
        "diff -ruN a/l b/l\nnew symlink \"to there\"\n"
        "diff -ruN a/m b/m\nold mode 100644\nnew mode 100755\n"
        "diff -ruN a/z b/z\nnew file mode 100644\nbinary delta 85\n";
    ASSERT_EQ(diff.out.substr(0, headers.size()), headers);
    // The compressed delta of 85 bytes: a line of 52 (letter z, 65 digits) and one of 33 (letter
    // g, 45 digits).
    std::vector<std::string> const lines = split_text(diff.out.substr(headers.size()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 67u);
    EXPECT_EQ(lines[0][0], 'z');
    EXPECT_EQ(lines[1].size(), 47u);
    EXPECT_EQ(lines[1][0], 'g');
    EXPECT_EQ(run_seam({"--diff", "-r", at("a"), at("a")}).out, "");
}

// GNU patch skips the lines it does not know, and applies the text parts as seam does.
TEST_F(TreeCliTest, GnuPatchAppliesTheTextParts) {
    ASSERT_EQ(script(R"(
mkdir -p a/d b/d b/n; printf 'one\ntwo\nthree\n' > a/t; printf 'one\n2\nthree\n' > b/t
printf 'gone\n' > a/d/r; printf 'new\n' > b/n/f; printf 'keep\n' > a/d/k; cp a/d/k b/d/k
printf 'e\n' > "a/sp ace"; printf 'e2\n' > "b/sp ace"; printf 'o\n' > a/$'o\xff'; printf 'o2\n' > b/$'o\xff'
printf 'no newline' > a/nl; printf 'no newline 2' > b/nl
printf 'x\0' > b/bin; ln -s t b/link; : > b/empty
)")
                  .status,
              0);
    ASSERT_EQ(run_seam({"--diff", "-r", at("a"), at("b")}, at("p.diff")).status, 0);
    run_result const gnu = script("cp -a a g && cp -a a s && cd g && patch -p1 -s < ../p.diff");
    ASSERT_EQ(gnu.status, 0) << gnu.err;
    ASSERT_EQ(run_seam({"--patch", "-r", at("s"), at("p.diff")}).status, 0);
    // The binary file, the link and the empty file are seam's alone.
    ASSERT_EQ(script("rm s/bin s/link s/empty").status, 0);
    EXPECT_EQ(snapshot(at("g")), snapshot(at("s")));
}

// seam reads the patch of GNU diff -ruN: dates, new and removed files at the epoch, quoted names.
TEST_F(TreeCliTest, ReadsGnuDiffOfTwoTrees) {
    ASSERT_EQ(script(R"(
mkdir -p a/d/e b/d/e b/n; printf 'one\ntwo\nthree\n' > a/t; printf 'one\n2\nthree\n' > b/t
printf 'gone\n' > a/d/r; printf 'new\n' > b/n/f; printf 'k\n' > a/d/e/k; printf 'k2\n' > b/d/e/k
printf 'e\n' > "a/sp ace"; printf 'e2\n' > "b/sp ace"; printf 'tab\n' > b/$'t\tb'
diff -ruN a b > g.diff || true; cp -a a s
)")
                  .status,
              0);
    run_result const patch = run_seam({"--patch", "-r", at("s"), at("g.diff")});
    ASSERT_EQ(patch.status, 0) << patch.err;
    EXPECT_EQ(snapshot(at("s")), snapshot(at("b")));
}

// Patches that must change nothing in the folder, with the status that says so.
TEST_F(TreeCliTest, FailingPartsChangeNothing) {
    struct {
        const char *name;
        const char *make;  // bash: makes folder t and patch p.diff
        int status;
        const char *reason;
    } const cases[] = {
        {"a hunk that does not fit",
         "mkdir t; printf 'a\\nb\\n' > t/x; printf 'c\\n' > t/y; printf 'diff -ruN a/x b/x\\n--- "
         "a/x\\n"
         "+++ b/x\\n@@ -1,2 +1,2 @@\\n a\\n-b\\n+B\\ndiff -ruN a/y b/y\\n--- a/y\\n+++ b/y\\n@@ "
         "-1,1 "
         "+1,1 @@\\n-zzz\\n+www\\n' > p.diff",
         7, "y: 1 hunk rejected"},
        {"a read-only file",
         "mkdir t; printf 'a\\n' > t/x; chmod 444 t/x; printf 'diff -ruN a/x b/x\\n--- a/x\\n+++ "
         "b/x\\n@@ -1,1 +1,1 @@\\n-a\\n+b\\n' > p.diff",
         6, "x: the file is read-only"},
        {"a path through ..",
         "mkdir t; printf 'diff -ruN a/../x b/../x\\n--- /dev/null\\n+++ b/../x\\n@@ -0,0 +1,1 "
         "@@\\n+b\\n'"
         " > p.diff",
         6, "leaves the folder"},
        {"an absolute path",
         "mkdir t; printf -- '--- /dev/null\\n+++ /tmp/seam-absolute\\n@@ -0,0 +1,1 @@\\n+b\\n' > "
         "p.diff",
         6, "leaves the folder"},
        {"a path through a symlink",
         "mkdir t out; ln -s ../out t/l; printf -- '--- /dev/null\\n+++ b/l/x\\n@@ -0,0 +1,1 "
         "@@\\n+b\\n'"
         " > p.diff",
         6, "through the symbolic link l"},
        {"a path through a symlink that the patch makes",
         "mkdir t out; printf 'diff -ruN a/l b/l\\nnew symlink ../out\\ndiff -ruN a/l/x b/l/x\\n"
         "--- /dev/null\\n+++ b/l/x\\n@@ -0,0 +1,1 @@\\n+b\\n' > p.diff",
         6, "a file or a link, and a folder"},
        {"a path given twice",
         "mkdir t; printf -- '--- /dev/null\\n+++ b/x\\n@@ -0,0 +1,1 @@\\n+b\\n--- /dev/null\\n+++ "
         "b/./x\\n@@ -0,0 +1,1 @@\\n+c\\n' > p.diff",
         6, "gives this path twice"},
        {"a new file that exists",
         "mkdir t; printf 'b\\n' > t/x; printf -- '--- /dev/null\\n+++ b/x\\n@@ -0,0 +1,1 "
         "@@\\n+b\\n'"
         " > p.diff",
         6, "exists already"},
        {"a removed file whose content differs",
         "mkdir t; printf 'a\\nmore\\n' > t/x; printf -- '--- a/x\\n+++ /dev/null\\n@@ -1,1 +0,0 "
         "@@\\n-a\\n' > p.diff",
         6, "content differs"},
        {"a removed file whose hunk does not fit",
         "mkdir t; printf 'a\\n' > t/f; printf -- '--- a/f\\n+++ /dev/null\\n@@ -1,1 +0,0 "
         "@@\\n-zzz\\n' > p.diff",
         6, "content differs"},
        {"a removed empty file that is not empty",
         "mkdir t; printf 'a\\n' > t/x; printf 'diff -ruN a/x b/x\\ndeleted file mode 100644\\n' > "
         "p.diff",
         6, "content differs"},
        {"a binary part for another file",
         "mkdir a b t; printf 'a\\0' > a/x; printf 'b\\0' > b/x; printf 'c\\0' > t/x; $SEAM --diff "
         "-r "
         "a b > p.diff",
         6, "differs from the one the patch was made for"},
        {"a binary file that the patch does not carry",
         "mkdir a b; printf 'a\\0' > a/x; printf 'b\\0' > b/x; cp -a a t; diff -ruN a b > p.diff "
         "|| "
         "true",
         6, "differs, not how"},
        {"a rename onto a file that exists",
         "mkdir t; printf 'a\\n' > t/r; printf 'b\\n' > t/s; printf 'diff --git a/r b/s\\n"
         "similarity index 100%%\\nrename from r\\nrename to s\\n' > p.diff",
         6, "s: the patch renames a file to it, and it exists already"},
        {"a malformed part",
         "mkdir t; printf 'a\\n' > t/x; printf -- '--- a/x\\n+++ b/x\\n@@ -1,1 +1,1 @@\\n-a\\n' > "
         "p.diff",
         6, "the hunk ends before"},
    };
    for (const auto &c : cases) {
        temp_dir fresh;
        run_result const made = run_script("set -e; cd '" + fresh.root() + "'; " + c.make);
        ASSERT_EQ(made.status, 0) << c.name << made.err;
        std::string const before = snapshot(fresh.path("t"));
        run_result const patch = run_seam({"--patch", "-r", fresh.path("t"), fresh.path("p.diff")});
        EXPECT_EQ(patch.status, c.status) << c.name << "\n" << patch.err;
        EXPECT_NE(patch.err.find(c.reason), std::string::npos) << c.name << "\n" << patch.err;
        EXPECT_NE(patch.err.find("nothing in"), std::string::npos) << c.name;
        EXPECT_EQ(snapshot(fresh.path("t")), before) << c.name;
    }
    EXPECT_FALSE(access("/tmp/seam-absolute", F_OK) == 0);
}

// A file system that fills up while the new files are written: nothing changes.
TEST_F(TreeCliTest, FullFileSystemChangesNothing) {
    run_result const probe = run_script("unshare --user --map-root-user --mount true");
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(script(R"(
mkdir a b; printf 'small\n' > a/s; printf 'small 2\n' > b/s
head -c 300000 /dev/zero | tr '\0' 'x' | fold -w 60 > b/large
$SEAM --diff -r a b > p.diff
)")
                  .status,
              0);
    run_result const run = script(R"(
mkdir -p m; unshare --user --map-root-user --mount bash -c '
mount -t tmpfs -o size=128k tmpfs m && cp -a a m/t && before=$(ls -la m/t; cat m/t/s)
$SEAM --patch -r m/t p.diff; status=$?
after=$(ls -la m/t; cat m/t/s); ls -A m
[ "$before" = "$after" ] && echo unchanged; exit $status'
)");
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.out.find("unchanged"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(".seam"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("No space left"), std::string::npos) << run.err;
}

// A rename that fails during the commit (over a file mounted on itself, which cannot be
// renamed) undoes what was done before it: the tree is as it was, without a name left aside.
TEST_F(TreeCliTest, ARenameThatFailsUndoesEverything) {
    run_result const probe = run_script("unshare --user --map-root-user --mount true");
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(script(R"(
mkdir t; printf 'a\n' > t/x; printf 'z\n' > t/z; printf 'gone\n' > t/w
printf -- '--- a/w\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-gone\n' > p.diff
printf -- '--- a/x\n+++ b/x\n@@ -1,1 +1,1 @@\n-a\n+b\n' >> p.diff
printf -- '--- a/z\n+++ b/z\n@@ -1,1 +1,1 @@\n-z\n+y\n' >> p.diff
)")
                  .status,
              0);
    run_result const run = script(R"(
unshare --user --map-root-user --mount bash -c '
mount --bind t/z t/z && before=$(ls -lA t; cat t/*)
$SEAM --patch -r t p.diff; status=$?
after=$(ls -lA t; cat t/*)
[ "$before" = "$after" ] && echo unchanged; ls -A t; exit $status'
)");
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.err.find("every change made before was undone"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("unchanged"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(".seam"), std::string::npos) << run.out;
}

// Folders that the patch creates or empties whole move by one rename each; a rename that fails
// after them, at any thread count, undoes them too: the folder that went aside comes back, the
// new one goes, and no name is left aside anywhere.
TEST_F(TreeCliTest, AFailureOnThreadsAfterWholeFoldersMovedUndoesThem) {
    run_result const probe = run_script("unshare --user --map-root-user --mount true");
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(script(R"(
mkdir -p a/gone/deep a/keep b/keep b/new/deeper
for i in 1 2 3 4 5 6 7 8 9; do printf "g$i\n" > a/gone/g$i; printf "d$i\n" > a/gone/deep/d$i
  printf "n$i\n" > b/new/n$i; printf "e$i\n" > b/new/deeper/e$i; done
ln -s n1 b/new/link; printf 'k\n' > a/keep/k; printf 'k2\n' > b/keep/k
printf 'z\n' > a/z; printf 'y\n' > b/z; $SEAM --diff -r a b > p.diff
)")
                  .status,
              0);
    for (const char *threads : {"1", "8"}) {
        ASSERT_EQ(script("rm -rf t; cp -a a t").status, 0);
        std::string const before = snapshot(at("t"));
        run_result const run = script(std::string(R"(
unshare --user --map-root-user --mount bash -c '
mount --bind t/z t/z && $SEAM --patch -r -T )") +
                                      threads + R"( t p.diff; status=$?
umount t/z; ls -AR t | grep -c seam; exit $status'
)");
        EXPECT_EQ(run.status, 6) << threads << run.err;
        EXPECT_NE(run.err.find("every change made before was undone"), std::string::npos)
            << run.err;
        EXPECT_EQ(run.out, "0\n") << threads;
        EXPECT_EQ(snapshot(at("t")), before) << threads;
        // Without the mount the same patch applies.
        ASSERT_EQ(run_seam({"--patch", "-r", "-T", threads, at("t"), at("p.diff")}).status, 0);
        EXPECT_EQ(snapshot(at("t")), snapshot(at("b"))) << threads;
    }
}

// A folder whose named entries all go, but that holds more than the patch names (a file, an
// empty folder), stays with what the patch does not name.
TEST_F(TreeCliTest, AFolderKeepsWhatThePatchDoesNotName) {
    ASSERT_EQ(script(R"(
mkdir -p a/d/sub b; printf 'x\n' > a/d/x; printf 'y\n' > a/d/sub/y; $SEAM --diff -r a b > p.diff
mkdir -p t1/d/sub t2/d/sub/empty; cp a/d/x t1/d/x; cp a/d/sub/y t1/d/sub/y; printf 'own\n' > t1/d/own
cp a/d/x t2/d/x; cp a/d/sub/y t2/d/sub/y
)")
                  .status,
              0);
    ASSERT_EQ(run_seam({"--patch", "-r", at("t1"), at("p.diff")}).status, 0);
    EXPECT_EQ(snapshot(at("t1")), "d folder 493\nd/own file 420 own\n\n");
    ASSERT_EQ(run_seam({"--patch", "-r", at("t2"), at("p.diff")}).status, 0);
    EXPECT_EQ(snapshot(at("t2")), "d folder 493\nd/sub folder 493\nd/sub/empty folder 493\n");
}

// -R applies a tree patch backwards: the new tree becomes the old one, but for binary parts,
// which cannot be reversed.
TEST_F(TreeCliTest, ReverseTurnsTheNewTreeBack) {
    ASSERT_EQ(script(R"(
mkdir -p a/d b/n; printf 'one\ntwo\n' > a/t; printf 'one\n2\n' > b/t; printf 'gone\n' > a/d/r
printf 'new\n' > b/n/f; printf 'x\n' > a/m; printf 'x\n' > b/m; chmod +x b/m; ln -s t b/l; : > b/e
$SEAM --diff -r a b > p.diff; cp -a b c
)")
                  .status,
              0);
    run_result const reverse = run_seam({"--patch", "-r", "-R", at("c"), at("p.diff")});
    ASSERT_EQ(reverse.status, 0) << reverse.err;
    EXPECT_EQ(snapshot(at("c")), snapshot(at("a")));
    ASSERT_EQ(
        script("printf 'z\\0' > b/z; $SEAM --diff -r a b > q.diff; rm -rf c; cp -a b c").status, 0);
    std::string const before = snapshot(at("c"));
    run_result const binary = run_seam({"--patch", "-r", "-R", at("c"), at("q.diff")});
    EXPECT_EQ(binary.status, 6);
    EXPECT_NE(binary.err.find("z: a binary part cannot be applied in reverse"), std::string::npos)
        << binary.err;
    EXPECT_EQ(snapshot(at("c")), before);
}

TEST_F(TreeCliTest, OutputFileGoesWithTheDiffOnly) {
    ASSERT_EQ(script("mkdir a b; printf 'x\\n' > b/x").status, 0);
    ASSERT_EQ(run_seam({"--diff", "-r", "-o", at("p.diff"), at("a"), at("b")}).status, 0);
    EXPECT_EQ(read_file(at("p.diff")),
              "diff -ruN a/x b/x\nnew file mode 100644\n--- /dev/null\n+++ b/x\n@@ -0,0 +1,1 "
              "@@\n+x\n");
    run_result const patch = run_seam({"--patch", "-r", "-o", at("out"), at("a"), at("p.diff")});
    EXPECT_EQ(patch.status, 1);
    EXPECT_NE(patch.err.find("-o does not go with --patch -r"), std::string::npos) << patch.err;
}

// The renames of version-control patches: with a change, without one, backwards.
TEST_F(TreeCliTest, RenamesMoveTheFile) {
    ASSERT_EQ(
        script("mkdir -p t/old; printf 'one\\ntwo\\nthree\\n' > t/old/r; printf 'same\\n' > t/p;"
               "chmod 751 t/old/r")
            .status,
        0);
    std::string const patch_text =
        "diff --git a/old/r b/new/s\nsimilarity index 80%\nrename from old/r\nrename to new/s\n"
        "index 1111111..2222222 100644\n--- a/old/r\n+++ b/new/s\n@@ -1,3 +1,3 @@\n one\n-two\n"
        "+2\n three\ndiff --git a/p b/q\nsimilarity index 100%\nrename from p\nrename to q\n";
    dir.write("p.diff", patch_text);
    std::string const before = snapshot(at("t"));
    run_result const patch = run_seam({"--patch", "-r", at("t"), at("p.diff")});
    ASSERT_EQ(patch.status, 0) << patch.err;
    EXPECT_EQ(snapshot(at("t")),
              "new folder 493\nnew/s file 489 one\n2\nthree\n\nq file 420 same\n\n");
    run_result const back = run_seam({"--patch", "-r", "-R", at("t"), at("p.diff")});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(snapshot(at("t")), before);
}

// The options of the one-file diff hold for each file of a tree.
TEST_F(TreeCliTest, DiffOptionsHoldForEachFile) {
    std::string old_text, new_text;
    for (int i = 0; i < 60; i++) {
        std::string const line = i % 7 == 0 ? "int f" + std::to_string(i) + "(void) {\n"
                                            : "    x = " + std::to_string(i * 13 % 17) + ";\n";
        old_text += line;
        new_text += i % 11 == 5 ? "    y = 0;\n" : line;
    }
    ASSERT_EQ(script("mkdir a b").status, 0);
    dir.write("a/f.c", old_text);
    dir.write("b/f.c", new_text);
    for (const char *option : {"--minimal", "--readable", "--show-function"}) {
        run_result const one = run_seam({"--diff", option, "-C", "2", at("a/f.c"), at("b/f.c")});
        run_result const tree = run_seam({"--diff", "-r", option, "-C", "2", at("a"), at("b")});
        ASSERT_EQ(tree.status, 0) << option << tree.err;
        EXPECT_EQ(tree.out, "diff -ruN a/f.c b/f.c\n--- a/f.c\n+++ b/f.c\n" + one.out) << option;
    }
}

// The temporary names of a run are fresh ones: files of the folder that happen to carry them
// (seam names them for its process) are left alone. exec keeps the shell's process id.
TEST_F(TreeCliTest, FilesNamedAsTemporaryOnesAreLeftAlone) {
    run_result const run = script(R"(
mkdir -p a/sub b/sub; printf 'x\n' > a/sub/gone; printf 'y\n' > a/sub/kept; printf 'y2\n' > b/sub/kept
printf 'n\n' > b/sub/new; ln -s kept b/sub/link; $SEAM --diff -r a b > p.diff; cp -a a t
bash -c 'for i in 0 1 2 3 4 5 6 7 8 9; do echo keep > t/.seam-$$-$i; echo keep > t/sub/.seam-$$-$i; done
exec $SEAM --patch -r t p.diff'
cat t/.seam-* t/sub/.seam-* | sort | uniq -c
)");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "     20 keep\n");
    EXPECT_EQ(read_file(at("t/sub/kept")), "y2\n");
    EXPECT_EQ(read_file(at("t/sub/new")), "n\n");
    EXPECT_FALSE(access(at("t/sub/gone").c_str(), F_OK) == 0);
}

TEST_F(TreeCliTest, StripsPathsAsAsked) {
    ASSERT_EQ(
        script(
            "mkdir t; printf 'a\\n' > t/x; printf -- '--- x\\n+++ x\\n@@ -1,1 +1,1 @@\\n-a\\n+b\\n'"
            " > p0.diff; printf -- '--- one/two/x\\n+++ one/two/x\\n@@ -1,1 +1,1 @@\\n-b\\n"
            "+c\\n' > p2.diff")
            .status,
        0);
    EXPECT_EQ(run_seam({"--patch", "-r", "-p", "0", at("t"), at("p0.diff")}).status, 0);
    EXPECT_EQ(read_file(at("t/x")), "b\n");
    EXPECT_EQ(run_seam({"--patch", "-r", "-p", "2", at("t"), at("p2.diff")}).status, 0);
    EXPECT_EQ(read_file(at("t/x")), "c\n");
    run_result const short_path = run_seam({"--patch", "-r", "-p", "3", at("t"), at("p2.diff")});
    EXPECT_EQ(short_path.status, 6);
    EXPECT_NE(short_path.err.find("fewer than 3 leading folders"), std::string::npos);
    EXPECT_EQ(run_seam({"--patch", "-p", "1", at("t/x"), at("p2.diff")}).status, 1);
}

}  // namespace
