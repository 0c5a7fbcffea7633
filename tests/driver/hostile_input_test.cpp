// hostile_input_test.cpp - the seam binary fed files it should not trust: hunk headers with
// numbers at and past the 32-bit range, hunks far beyond the end of the file, deltas with huge
// copies, truncated operations and unknown codes, files of a million lines, a line of 100 MB,
// a patch whose body is one long line, and output to a full device. Every run must end by
// itself with a status (no crash, no hang) and never report a failure as success.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "driver/command_line.h"  // the exit statuses
#include "support/test_support.h"

namespace {

using namespace std::string_literals;

// A run that loops for ever is ended by the processor-time limit that the child inherits
// (its status is then -1, a failure of the test), instead of stalling the suite.
class HostileInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rlimit limit;
        getrlimit(RLIMIT_CPU, &limit);
        rlim_t const bound = 300;
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > bound) {
            limit.rlim_cur = bound;
            setrlimit(RLIMIT_CPU, &limit);
        }
    }
    temp_dir dir;
};

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[size_t(i)] = char(v >> (8 * i));
    return s;
}

std::string header_for(std::string_view source) {
    membuf const range = {source.data(), int32_t(source.size())};
    return le32(membuf_checksum(&range)) + le32(uint32_t(source.size()));
}

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; i++) text += "line " + std::to_string(i) + "\n";
    return text;
}

TEST_F(HostileInputTest, HunkHeaderNumbersAtAndBeyondThe32BitRange) {
    std::string const original = dir.write("orig", "a\nb\nc\nd\ne\n");
    struct {
        const char *name;
        std::string patch;
        int status;
        std::string out;
    } const cases[] = {
        // The largest start there is: found by searching back from it.
        {"start 2^31-1", "@@ -2147483647,1 +2147483647,1 @@\n-a\n+A\n", 0, "A\nb\nc\nd\ne\n"},
        {"start 2^31", "@@ -2147483648,1 +1,1 @@\n-a\n+A\n", STATUS_PATCH, ""},
        {"start 2^32+1, 1 if it wrapped", "@@ -4294967297,1 +1,1 @@\n-a\n+A\n", STATUS_PATCH, ""},
        {"new start 2^32", "@@ -1,1 +4294967296,1 @@\n-a\n+A\n", STATUS_PATCH, ""},
        {"start of 30 digits", "@@ -" + std::string(30, '9') + ",1 +1,1 @@\n-a\n+A\n", STATUS_PATCH,
         ""},
        {"count 2^32, 0 if it wrapped", "@@ -1,4294967296 +1,4294967296 @@\n", STATUS_PATCH, ""},
        {"count 2^31-1 without the lines", "@@ -1,2147483647 +1,2147483647 @@\n a\n", STATUS_PATCH,
         ""},
        {"count 2^32+1 on one side", "@@ -1,4294967297 +1,1 @@\n-a\n+A\n", STATUS_PATCH, ""},
        {"negative start", "@@ --1,1 +1,1 @@\n-a\n+A\n", STATUS_PATCH, ""},
    };
    for (const auto &c : cases) {
        run_result const r = run_seam({"--patch", original, dir.write("p", c.patch)});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

TEST_F(HostileInputTest, HunksFarBeyondTheEndOfTheFile) {
    std::string const text = numbered_lines(200000);
    std::string const original = dir.write("orig", text);
    std::string const last = "line 199999\n";
    struct {
        const char *name;
        std::string patch;
        int status;
        std::string out, err;
    } const cases[] = {
        {"fits at the end", "@@ -2000000000,1 +2000000000,1 @@\n-" + last + "+last\n", 0,
         text.substr(0, text.size() - last.size()) + "last\n", ""},
        {"fits nowhere", "@@ -2000000000,1 +2000000000,1 @@\n-missing\n+x\n",
         STATUS_PATCH_INCOMPLETE, text,
         "@@ -2000000000,1 +2000000000,1 @@ rejected\n-missing\n+x\n\nseam: " + dir.path("p") +
             ": 1 hunk: 0 applied, 0 inexact, 1 rejected, 0 already applied\n"},
        // An insertion without context goes at the end, the last place that is no place beyond.
        {"insertion beyond the end", "@@ -2000000000,0 +2000000001,1 @@\n+x\n", 0, text + "x\n",
         ""},
    };
    for (const auto &c : cases) {
        run_result const r = run_seam({"--patch", original, dir.write("p", c.patch)});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.out == c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST_F(HostileInputTest, RejectStartPastThe32BitRangeStaysReadable) {
    std::string const original = dir.write("orig", "a\nb\n");
    // The first hunk adds two lines, so the rejected one's start would move two past 2^31 - 1:
    // it stays at 2^31 - 1, which a patch reader takes.
    std::string const patch =
        "@@ -1,1 +1,3 @@\n a\n+x\n+y\n"
        "@@ -2147483647,1 +2147483647,1 @@\n-missing\n+z\n";
    run_result const r = run_seam({"--patch", original, dir.write("p", patch)});
    EXPECT_EQ(r.status, STATUS_PATCH_INCOMPLETE);
    EXPECT_EQ(r.out, "a\nx\ny\nb\n");
    EXPECT_EQ(r.err,
              "@@ -2147483647,1 +2147483647,1 @@ rejected\n-missing\n+z\n\nseam: " + dir.path("p") +
                  ": 2 hunks: 1 applied, 0 inexact, 1 rejected, 0 already applied\n");
}

TEST_F(HostileInputTest, OptionValuesAtThe32BitEdges) {
    std::string const old_text = numbered_lines(50), new_text = "new\n" + numbered_lines(49);
    std::string const a = dir.write("a", old_text), b = dir.write("b", new_text);
    for (const char *value : {"2147483647", "1073741824", "-2147483648", "99999999999"}) {
        std::string const diff = dir.path("diff");
        ASSERT_EQ(run_seam({"--diff", "-C", value, a, b}, diff).status, 0) << value;
        run_result const patched = run_seam({"--patch", a, diff});
        EXPECT_EQ(patched.status, 0) << value;
        EXPECT_EQ(patched.out, new_text) << value;
        std::string const delta = dir.path("delta");
        ASSERT_EQ(run_seam({"--bdiff", "-B", value, a, b}, delta).status, 0) << value;
        run_result const applied = run_seam({"--bpatch", a, delta});
        EXPECT_EQ(applied.status, 0) << value;
        EXPECT_EQ(applied.out, new_text) << value;
    }
}

TEST_F(HostileInputTest, DeltasWithHugeCopiesTruncatedOperationsAndUnknownCodes) {
    std::string const source = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string const path = dir.write("src", source);
    std::string const h = header_for(source);
    std::string const lead = "\x01\x02OK"s;  // written before the operation under test
    auto copy = [](uint32_t offset, uint32_t length) {
        return "\x02"s + le32(offset) + le32(length);
    };
    std::vector<std::pair<std::string, std::string>> bad = {
        {"offset 2^31", copy(0x80000000u, 1)},
        {"offset 2^32-1", copy(0xFFFFFFFFu, 1)},
        {"length 2^31", copy(0, 0x80000000u)},
        {"length 2^32-1", copy(5, 0xFFFFFFFFu)},
        {"offset 2^31-1", copy(0x7FFFFFFFu, 0)},
        {"offset + length past 2^31", copy(30, 0x7FFFFFFFu)},
        {"long literal of 2^31", "\x03"s + le32(0x80000000u) + "xy"},
        {"long literal of 2^32-1", "\x03"s + le32(0xFFFFFFFFu) + "xy"},
        {"short literal past the end",
         "\x01\x09"
         "abc"s},
        {"code 0", "\x00"s},
        {"code 4", "\x04\x00\x00\x00\x00"s},
        {"code 255", "\xff"s},
    };
    // Every operation cut short at each of its bytes.
    std::string const whole[] = {copy(1, 2), "\x01\x03xyz"s, "\x03"s + le32(3) + "xyz"};
    for (const std::string &op : whole) {
        for (size_t n = 1; n < op.size(); n++) bad.push_back({"truncated", op.substr(0, n)});
    }
    for (const auto &[name, op] : bad) {
        run_result const r = run_seam({"--bpatch", path, dir.write("d", h + lead + op)});
        EXPECT_EQ(r.status, STATUS_BPATCH) << name;
        // The copy that runs past the end writes what the source holds before failing.
        std::string const expected = name == "offset + length past 2^31" ? "OKuvwxyz" : "OK";
        EXPECT_EQ(r.out, expected) << name;
    }
    // A header that does not name this source fails before any output.
    run_result const other = run_seam({"--bpatch", path, dir.write("d", header_for("x") + lead)});
    EXPECT_EQ(other.status, STATUS_BPATCH);
    EXPECT_EQ(other.out, "");
}

// Diffs two files, patches the first with the result and checks that it gives the second.
void expect_diff_patches_back(const temp_dir &dir, const std::string &old_path,
                              const std::string &new_path, const std::string &new_text) {
    std::string const diff_path = dir.path("diff");
    run_result const diff = run_seam({"--diff", old_path, new_path}, diff_path);
    ASSERT_EQ(diff.status, 0) << diff.err;
    std::string const result_path = dir.path("result");
    run_result const patch = run_seam({"--patch", old_path, diff_path}, result_path);
    ASSERT_EQ(patch.status, 0);
    EXPECT_EQ(patch.err, "");
    EXPECT_TRUE(read_file(result_path) == new_text);
}

TEST_F(HostileInputTest, MillionLineFilesDiffAndPatchBack) {
    int const count = 1000000;
    std::string const old_text = numbered_lines(count);
    // Scattered edits: every 1000th line changed, some blocks moved.
    std::string scattered;
    for (int i = 0; i < count; i++) {
        scattered += i % 1000 == 7 ? "edited " + std::to_string(i) + "\n"
                                   : "line " + std::to_string(i) + "\n";
    }
    // Every group of 25 lines with its first two lines swapped: every line still has its one
    // counterpart, so all stay in the search, and the edits are too many for an exact split:
    // the heuristics cut the compare again and again along the whole file.
    std::string swapped;
    for (int i = 0; i < count; i++) {
        int const j = i % 25 == 0 ? i + 1 : i % 25 == 1 ? i - 1 : i;
        swapped += "line " + std::to_string(j < count ? j : i) + "\n";
    }
    std::string const old_path = dir.write("old", old_text);
    expect_diff_patches_back(dir, old_path, dir.write("scattered", scattered), scattered);
    expect_diff_patches_back(dir, old_path, dir.write("swapped", swapped), swapped);
}

TEST_F(HostileInputTest, SingleLineOf100MegabytesDiffsAndPatchesBack) {
    std::string line(100 << 20, 'x');
    std::string const old_path = dir.write("old", line + "\n");
    line[line.size() / 2] = 'y';
    std::string const new_text = "before\n" + line;  // and no newline at the end
    expect_diff_patches_back(dir, old_path, dir.write("new", new_text), new_text);
}

TEST_F(HostileInputTest, PatchWhoseBodyIsOneLongLine) {
    std::string const long_line(64 << 20, 'z');
    std::string const original = dir.write("orig", "keep\n");
    // An added line of 64 MB.
    run_result const added =
        run_seam({"--patch", original, dir.write("p", "@@ -1,0 +2 @@\n+" + long_line + "\n")});
    EXPECT_EQ(added.status, 0);
    EXPECT_TRUE(added.out == "keep\n" + long_line + "\n");
    // A context line of 64 MB that matches nothing: the hunk is rejected as it stands.
    std::string const body = " " + long_line + "\n";
    run_result const rejected =
        run_seam({"--patch", original, dir.write("p", "@@ -1 +1 @@\n" + body)});
    EXPECT_EQ(rejected.status, STATUS_PATCH_INCOMPLETE);
    EXPECT_EQ(rejected.out, "keep\n");
    EXPECT_TRUE(rejected.err == "@@ -1,1 +1,1 @@ rejected\n" + body + "\nseam: " + dir.path("p") +
                                    ": 1 hunk: 0 applied, 0 inexact, 1 rejected, 0 already "
                                    "applied\n");
    // The whole patch one line without a newline: a header that never ends, or no hunk at all.
    run_result const header = run_seam({"--patch", original, dir.write("p", "@@ -" + long_line)});
    EXPECT_EQ(header.status, STATUS_PATCH);
    EXPECT_EQ(header.out, "");
    run_result const text = run_seam({"--patch", original, dir.write("p", long_line)});
    EXPECT_EQ(text.status, STATUS_PATCH);
    EXPECT_EQ(text.out, "");
}

TEST_F(HostileInputTest, OutputToAFullDeviceFailsEveryCommand) {
    // Small output fails when the stream is flushed at the end, large output while writing.
    for (int lines : {3, 200000}) {
        std::string const old_text = numbered_lines(lines);
        std::string const new_text = "first\n" + old_text + "last\n";
        std::string const a = dir.write("a", old_text), b = dir.write("b", new_text);
        std::string const diff = dir.write("diff", "@@ -0,0 +1 @@\n+first\n");
        std::string const delta =
            dir.write("delta", header_for(old_text) + "\x01\x03new"s + "\x02"s + le32(0) +
                                   le32(uint32_t(old_text.size())));
        struct {
            std::vector<std::string> args;
            int status;
        } const cases[] = {
            {{"--diff", a, b}, STATUS_DIFF},         {{"--patch", a, diff}, STATUS_PATCH},
            {{"--bdiff", a, b}, STATUS_BDIFF},       {{"--rabdiff", a, b}, STATUS_BDIFF},
            {{"--bpatch", a, delta}, STATUS_BPATCH},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(run_seam(c.args).status, 0) << c.args[0] << " " << lines;
            EXPECT_EQ(run_seam(c.args, "/dev/full").status, c.status) << c.args[0] << " " << lines;
        }
    }
}

}  // namespace
