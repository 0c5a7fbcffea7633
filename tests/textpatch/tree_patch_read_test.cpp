// The tree-patch reader and writer: parts and their headers, quoted names, base-85 lines, the
// patches of GNU diff and of version-control tools, refusals, and failing allocations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seam.h"
#include "support/test_support.h"

namespace {

// Built from pointer and size, so the path needs no terminating zero. A null path stands for a
// side named /dev/null, as on the new side of a/gone below, and prints as "(none)".
std::string path_of(const tree_entry &entry) {
    return entry.path == nullptr ? "(none)" : std::string(entry.path, size_t(entry.path_size));
}

// describe puts the target right after the type number, so "2t" in the expected texts is type 2
// with the target t, and an entry without a link adds nothing.
std::string link_of(const tree_entry &entry) {
    return entry.link == nullptr ? "" : std::string(entry.link, size_t(entry.link_size));
}

// One line per part: its paths, types, modes, links, content kind and text or delta.
std::string describe(const tree_patch &tree) {
    // Everything printed is read through the pointers in the tree, so the tree must not be
    // released before this text is built.
    std::string out;
    for (int32_t i = 0; i < tree.part_count; i++) {
        const tree_patch_part &p = tree.parts[i];
        // Two unsigned 32-bit numbers take at most 11 octal digits each, which with the space and
        // the final zero makes 24 bytes.
        char modes[32];
        snprintf(modes, sizeof modes, "%o %o", p.old_entry.mode, p.new_entry.mode);
        out += std::to_string(p.line) + ": " + path_of(p.old_entry) + " " +
               std::to_string(p.old_entry.type) + link_of(p.old_entry) + " -> " +
               path_of(p.new_entry) + " " + std::to_string(p.new_entry.type) +
               link_of(p.new_entry) + " modes " + modes + " content " + std::to_string(p.content);
        // The text and its line are printed for text content only and the delta for binary content
        // only; for the other kinds the line ends with the content number.
        if (p.content == TREE_CONTENT_TEXT) {
            out += " text@" + std::to_string(p.text_line) + " [" +
                   std::string(p.text.data, size_t(p.text.size)) + "]";
        }
        if (p.content == TREE_CONTENT_BINARY) {
            out += " delta [" + std::string(p.delta.data, size_t(p.delta.size)) + "]";
        }
        out += "\n";
    }
    return out;
}

// Gives "refused" when the read fails and an empty string when it succeeds without parts, so a
// test can tell the two apart. The tree is described and released only after a successful read.
std::string read_tree(const std::string &patch, int32_t *code = nullptr, int32_t *detail = nullptr,
                      int64_t *position = nullptr) {
    test_memfile file(patch);
    tree_patch tree;
    seam_call call;
    seam_call_init(&call);
    int const rc = tree_patch_read(file, &tree, &call);
    // Copied before the early return, because the refusal tests need these values just when the
    // read fails.
    if (code != nullptr) *code = call.error.code;
    if (detail != nullptr) *detail = call.error.detail;
    if (position != nullptr) *position = call.error.position;
    if (rc < 0) return "refused";
    EXPECT_EQ(rc, tree.part_count);
    std::string const text = describe(tree);
    tree_patch_release(&tree);
    return text;
}

TEST(TreePatchReadTest, SplitsSeamsOwnPartsWithTheirHeaders) {
    std::string const patch =
        "diff -ruN a/t b/t\n--- a/t\n+++ b/t\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n"
        "diff -ruN a/e b/e\nnew file mode 100755\n"
        "diff -ruN a/gone b/gone\ndeleted file mode 100644\n--- a/gone\n+++ /dev/null\n"
        "@@ -1 +0,0 @@\n-x\n"
        "diff -ruN a/m b/m\nold mode 100644\nnew mode 100755\n"
        "diff -ruN a/l b/l\nnew symlink t\n"
        "diff -ruN a/k b/k\nold symlink t\n"
        "diff -ruN a/fl b/fl\ndeleted file mode 100644\nnew symlink \"to\\there\"\n";
    EXPECT_EQ(read_tree(patch),
              "1: a/t 1 -> b/t 1 modes 0 0 content 1 text@4 [@@ -1,2 +1,2 @@\n one\n-two\n+2\n]\n"
              "8: a/e 0 -> b/e 1 modes 0 755 content 0\n"
              "10: a/gone 1 -> (none) 0 modes 644 0 content 1 text@14 [@@ -1 +0,0 @@\n-x\n]\n"
              "16: a/m 1 -> b/m 1 modes 644 755 content 0\n"
              "19: a/l 0 -> b/l 2t modes 0 0 content 0\n"
              "21: a/k 2t -> b/k 0 modes 0 0 content 0\n"
              "23: a/fl 1 -> b/fl 2to\there modes 644 0 content 0\n");
}

TEST(TreePatchReadTest, HunkLinesThatLookLikeHeadersStayInTheirHunk) {
    // A removed "-- x" and an added "++ y" read as "--- x" and "+++ y".
    std::string const patch =
        "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n--- x\n+++ y\n"
        "--- a/g\n+++ b/g\n@@ -1 +1 @@\n-p\n+q\n";
    EXPECT_EQ(read_tree(patch),
              "1: a/f 1 -> b/f 1 modes 0 0 content 1 text@3 [@@ -1,2 +1,2 @@\n a\n--- x\n+++ y\n]\n"
              "7: a/g 1 -> b/g 1 modes 0 0 content 1 text@9 [@@ -1 +1 @@\n-p\n+q\n]\n");
}

// Both odd dates are the epoch, with which GNU diff marks a missing file: 19:00 at -0500 is
// midnight UTC. That side comes back as type 0 with its path kept. The "Binary files" and "File
// ... is a directory" lines become parts of content 3 that carry the old name on both sides, and
// "Only in" yields no part.
TEST(TreePatchReadTest, ReadsGnuDiffDatesAndUntoldChanges) {
    std::string const patch =
        "diff -ruN old/x new/x\n--- old/x\t1970-01-01 00:00:00.000000000 +0000\n"
        "+++ new/x\t2024-05-01 10:00:00.123456789 +0200\n@@ -0,0 +1 @@\n+n\n"
        "diff -ruN old/y new/y\n--- old/y\t2024-05-01 10:00:00.000000000 +0200\n"
        "+++ new/y\t1969-12-31 19:00:00.000000000 -0500\n@@ -1 +0,0 @@\n-o\n"
        "Binary files old/b and new/b differ\n"
        "File old/d is a directory while file new/d is a regular file\n"
        "Only in old: z\n";
    EXPECT_EQ(read_tree(patch),
              "1: old/x 0 -> new/x 1 modes 0 0 content 1 text@4 [@@ -0,0 +1 @@\n+n\n]\n"
              "6: old/y 1 -> new/y 0 modes 0 0 content 1 text@9 [@@ -1 +0,0 @@\n-o\n]\n"
              "11: old/b 1 -> old/b 1 modes 0 0 content 3\n"
              "12: old/d 1 -> old/d 1 modes 0 0 content 3\n");
}

// The mode at the end of an "index" line is not reported, so a/r and a/bin show modes 0 0, while
// "new file mode" gives a/n its 644. The "Index:" line opens the last part at 17, and the
// separator and the two name lines put its hunk at 21.
TEST(TreePatchReadTest, ReadsVersionControlParts) {
    std::string const patch =
        "diff --git a/r b/s\nsimilarity index 90%\nrename from r\nrename to s\n"
        "index 0123..4567 100644\n--- a/r\n+++ b/s\n@@ -1 +1 @@\n-a\n+b\n"
        "diff --git a/n b/n\nnew file mode 100644\nindex 0000000..e69de29\n"
        "diff --git a/bin b/bin\nindex 1..2 100644\nBinary files a/bin and b/bin differ\n"
        "Index: f\n===================================================================\n"
        "--- f\n+++ f\n@@ -1 +1 @@\n-c\n+d\n";
    std::string const parts = read_tree(patch);
    EXPECT_EQ(parts,
              "1: a/r 1 -> b/s 1 modes 0 0 content 1 text@8 [@@ -1 +1 @@\n-a\n+b\n]\n"
              "11: a/n 0 -> b/n 1 modes 0 644 content 0\n"
              "14: a/bin 1 -> b/bin 1 modes 0 0 content 3\n"
              "17: f 1 -> f 1 modes 0 0 content 1 text@21 [@@ -1 +1 @@\n-c\n+d\n]\n");
}

// Every byte but the zero byte and "/" goes through the writer's quoting and back.
TEST(TreePatchReadTest, NamesAndTargetsComeBackByteForByte) {
    std::string name;
    for (int c = 1; c < 256; c++) {
        if (c != '/') name += char(c);
    }
    std::vector<std::string> const names = {"plain",       "sp ace",   "ta\tb", "qu\"ote",
                                            "back\\slash", "\xff\xfe", "nl\nx", name};
    for (const std::string &n : names) {
        tree_patch_part part{};
        // The old side is a symlink and the new one a file, so one header must carry a quoted
        // target and a mode as well as both names. The entries point into n, which outlives the
        // part.
        part.old_entry = {n.c_str(), int32_t(n.size()), TREE_ENTRY_SYMLINK,
                          0,         n.c_str(),         int32_t(n.size())};
        part.new_entry = {n.c_str(), int32_t(n.size()), TREE_ENTRY_FILE, 0755, nullptr, 0};
        string_sink written;
        output_sink const sink = written.sink();
        ASSERT_EQ(tree_patch_write_header(&part, &sink), 0);
        test_memfile file(written.out);
        tree_patch tree;
        ASSERT_EQ(tree_patch_read(file, &tree, nullptr), 1) << written.out;
        // The writer puts a/ and b/ before the names and the reader leaves them there; a link
        // target gets no prefix.
        EXPECT_EQ(path_of(tree.parts[0].old_entry), "a/" + n);
        EXPECT_EQ(path_of(tree.parts[0].new_entry), "b/" + n);
        EXPECT_EQ(link_of(tree.parts[0].old_entry), n);
        EXPECT_EQ(tree.parts[0].new_entry.mode, 0755u);
        tree_patch_release(&tree);
    }
}

TEST(TreePatchReadTest, QuotesAsGnuDiffDoes) {
    tree_patch_part part{};
    std::string const n = "sp ace\t\"\\\x01\xff";
    part.old_entry = {n.c_str(), int32_t(n.size()), TREE_ENTRY_FILE, 0644, nullptr, 0};
    // With equal entries there is no change of type or mode to tell, so the expected header holds
    // only the diff line and the two name lines that text content calls for.
    part.new_entry = part.old_entry;
    part.content = TREE_CONTENT_TEXT;
    string_sink written;
    output_sink const sink = written.sink();
    ASSERT_EQ(tree_patch_write_header(&part, &sink), 0);
    // The tab, the quote and the backslash have short escapes, the bytes 01 and ff become three
    // octal digits, and the space stays as it is within the quotes.
    EXPECT_EQ(written.out,
              "diff -ruN \"a/sp ace\\t\\\"\\\\\\001\\377\" \"b/sp ace\\t\\\"\\\\\\001\\377\"\n"
              "--- \"a/sp ace\\t\\\"\\\\\\001\\377\"\n+++ \"b/sp ace\\t\\\"\\\\\\001\\377\"\n");
}

TEST(TreePatchReadTest, DeltaLinesComeBackByteForByte) {
    // Four bytes 00 01 02 03 are 66051: digits 0 0 9 C 6 ("009C6").
    string_sink small;
    output_sink const small_sink = small.sink();
    ASSERT_EQ(tree_patch_write_delta("\x00\x01\x02\x03", 4, &small_sink), 0);
    EXPECT_EQ(small.out, "binary delta 4\nD009C6\n");
    // 3, 4 and 5 lie around one group of four bytes, 51 to 53 around thirteen groups, and 104 is
    // twice 52. Size 0 must still read back as a binary part, with an empty delta.
    for (int32_t size : {0, 1, 3, 4, 5, 51, 52, 53, 104, 1000}) {
        std::string bytes;
        // 131 is odd, so the sequence 7, 138, 13 and so on goes through all 256 byte values before
        // it repeats; the longest delta thus holds each of them.
        for (int32_t i = 0; i < size; i++) bytes += char((i * 131 + 7) & 0xff);
        string_sink written;
        output_sink const sink = written.sink();
        ASSERT_EQ(tree_patch_write_delta(bytes.data(), size, &sink), 0);
        // The delta writer gives no names, so a diff line goes in front to make a whole part.
        std::string const patch = "diff -ruN a/z b/z\n" + written.out;
        test_memfile file(patch);
        tree_patch tree;
        ASSERT_EQ(tree_patch_read(file, &tree, nullptr), 1) << size;
        ASSERT_EQ(tree.parts[0].content, TREE_CONTENT_BINARY);
        EXPECT_EQ(std::string(tree.parts[0].delta.data, size_t(tree.parts[0].delta.size)), bytes)
            << size;
        tree_patch_release(&tree);
    }
}

TEST(TreePatchReadTest, RefusesWhatDoesNotRead) {
    struct {
        const char *patch;
        int32_t code;
        int32_t detail;
        // Counted from 1; 0 where the refusal belongs to no single line.
        int64_t line;
    } const cases[] = {
        {"diff -ruN a/z b/z\nbinary delta 4\nD009C\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_TREE_HEADER, 3},
        {"diff -ruN a/z b/z\nbinary delta 8\nD009C6\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_TREE_HEADER, 2},
        {"diff -ruN a/z b/z\nbinary delta 4\nD009C\"\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_TREE_HEADER, 3},
        {"diff -ruN a/z b/z\nbinary delta 4\nD~~~~~\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_TREE_HEADER, 3},  // above 2^32 - 1
        {"--- \"a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_TREE_HEADER, 1},
        {"--- \"a/\\q\"\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_TREE_HEADER, 1},
        {"diff -ruN a/x b/x\nnew file mode 10064\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_TREE_HEADER, 2},
        {"--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-a\n+b\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_BODY_SHORT, 3},
        {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n-b\n", SEAM_ERROR_MALFORMED_PATCH,
         SEAM_DETAIL_BODY_LONG, 5},
        {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n*a\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LINE,
         4},
        {"--- a/x\n+++ b/x\n@@ nonsense\n", SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_HUNK_HEADER, 3},
        {"just words\n", SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, 0},
    };
    for (const auto &c : cases) {
        int32_t code = 0, detail = 0;
        int64_t line = 0;
        EXPECT_EQ(read_tree(c.patch, &code, &detail, &line), "refused") << c.patch;
        EXPECT_EQ(code, c.code) << c.patch;
        EXPECT_EQ(detail, c.detail) << c.patch;
        EXPECT_EQ(line, c.line) << c.patch;
    }
    // An empty patch is a valid one without parts, unlike text in which no part is found.
    EXPECT_EQ(read_tree(""), "");
}

TEST(TreePatchReadTest, APatchInBlocksReadsAsInOne) {
    std::string const patch =
        "diff -ruN a/t b/t\n--- a/t\n+++ b/t\n@@ -1,2 +1,2 @@\n one\n-two\n"
        "+2\ndiff -ruN a/z b/z\nbinary delta 4\nD009C6\n";
    std::string const whole = read_tree(patch);
    test_memfile cut(patch, {10, 30, int32_t(patch.size()) - 40});
    tree_patch tree;
    ASSERT_EQ(tree_patch_read(cut, &tree, nullptr), 2);
    EXPECT_EQ(describe(tree), whole);
    tree_patch_release(&tree);
}

TEST(TreePatchReadTest, FailingAllocationsLeakNothing) {
    std::string const patch =
        "diff -ruN a/t b/t\n--- a/t\n+++ b/t\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n"
        "diff -ruN \"a/s p\" \"b/s p\"\nnew symlink x\ndiff -ruN a/z b/z\nbinary delta 4\nD009C6\n";
    std::string const expected = read_tree(patch);
    // Made before the counting hooks go in, so that the counted allocations are those of the read
    // alone.
    test_memfile file(patch, {20, int32_t(patch.size()) - 20});
    // Each round fails one later allocation, with a fresh heap. Once fail_at exceeds the number of
    // allocations the read makes, nothing fails, the read succeeds and the loop ends.
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        tree_patch tree;
        seam_call call;
        seam_call_init(&call);
        int const rc = tree_patch_read(file, &tree, &call);
        std::string const got = rc >= 0 ? describe(tree) : "";
        // The tree came from the counting heap, so it has to be released while those hooks are
        // still installed.
        if (rc >= 0) tree_patch_release(&tree);
        // Put back before the assertions: a failed ASSERT returns at once and would leave the
        // hooks pointing at a heap that no longer exists.
        install_malloc_hooks();
        // Checked after both outcomes: a failed read must have freed what it had taken so far, and
        // a successful one must leave nothing after its release.
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        if (rc >= 0) {
            EXPECT_EQ(got, expected);
            break;
        }
        EXPECT_EQ(call.error.code, SEAM_ERROR_NO_MEMORY);
    }
}

}  // namespace
