// prepare_env_test.cpp - line preparation: line splitting and hashing, shared class ids, the
// common head and tail, the discard rules, and clean failure at every allocation.
#include "textdiff/prepare_env.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <random>

#include "textdiff/line_hash.h"
#include "textdiff/line_split.h"
#include "textdiff/textdiff_test_util.h"

namespace {

std::vector<std::string> lines_of(const diff_side &side) {
    std::vector<std::string> lines;
    for (int32_t i = 0; i < side.line_count; i++) {
        lines.emplace_back(side.records[i].data, size_t(side.records[i].size));
    }
    return lines;
}

std::vector<uint32_t> classes_of(const diff_side &side) {
    std::vector<uint32_t> ids;
    for (int32_t i = 0; i < side.line_count; i++) ids.push_back(side.records[i].class_id);
    return ids;
}

std::vector<int32_t> kept_of(const diff_side &side) {
    return std::vector<int32_t>(side.kept_index, side.kept_index + side.kept_count);
}

uint32_t hash_of(const std::string &line) {
    const char *cursor = line.data();
    return line_hash(&cursor, line.data() + line.size());
}

// The class ids that old and new must get: one per distinct line, in order of first appearance
// over the old lines and then the new ones.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> expected_classes(
    const std::string &old_text, const std::string &new_text) {
    std::map<std::string, uint32_t> ids;
    auto classify = [&](const std::string &text) {
        std::vector<uint32_t> out;
        for (const std::string &line : split_text(text)) {
            out.push_back(ids.emplace(line, uint32_t(ids.size())).first->second);
        }
        return out;
    };
    auto old_ids = classify(old_text);
    return {old_ids, classify(new_text)};
}

// Block sizes that put every line of text in a block of its own.
std::vector<int32_t> one_block_per_line(const std::string &text) {
    std::vector<int32_t> sizes;
    for (const std::string &line : split_text(text)) sizes.push_back(int32_t(line.size()));
    if (sizes.empty()) sizes.push_back(0);
    return sizes;
}

// Makes each of the first calls allocations of preparing old_file against new_file fail in
// turn: the run must fail, with that one failure, and leave nothing allocated.
void expect_each_failure_clean(test_memfile &old_file, test_memfile &new_file, int calls) {
    for (int fail_at = 1; fail_at <= calls; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        diff_env env;
        ASSERT_EQ(prepare_env(old_file, new_file, 0, &env, 1), -1) << "allocation " << fail_at;
        ASSERT_EQ(heap.failures, 1);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
    }
}

}  // namespace

TEST(RoughSqrtTest, SmallestPowerOfTwoWhoseSquareExceeds) {
    struct {
        int32_t n;
        int root;
    } const cases[] = {
        {-5, 1},      {0, 1},       {1, 2},        {3, 2},          {4, 4},
        {15, 4},      {16, 8},      {255, 16},     {256, 32},       {10000, 128},
        {65535, 256}, {65536, 512}, {262143, 512}, {2000000, 2048}, {2147483647, 65536}};
    for (const auto &c : cases) EXPECT_EQ(rough_sqrt(c.n), c.root) << c.n;
}

TEST(LineHashTest, HashesBytesAsSignedValuesAndSkipsTheNewline) {
    EXPECT_EQ(hash_of(""), 5381u);
    EXPECT_EQ(hash_of("\x80"), 0xfffd4a25u);  // (5381 * 33) ^ -128
    EXPECT_EQ(hash_of("ab\n"), hash_of("ab"));
    EXPECT_EQ(hash_of("ap"), hash_of("g6"));  // a collision: the class check must look further
    std::string const two = "ab\ncd";
    const char *cursor = two.data();
    line_hash(&cursor, two.data() + two.size());
    EXPECT_EQ(cursor, two.data() + 3);
    line_hash(&cursor, two.data() + two.size());
    EXPECT_EQ(cursor, two.data() + two.size());
}

TEST(PrepareEnvTest, SplitsLinesAndSharesClassIdsInOrderOfFirstAppearance) {
    prepared_env p("b\na\nb\nlast", "c\na\nlast\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(lines_of(p.env.old_side), (std::vector<std::string>{"b\n", "a\n", "b\n", "last"}));
    EXPECT_EQ(lines_of(p.env.new_side), (std::vector<std::string>{"c\n", "a\n", "last\n"}));
    EXPECT_EQ(classes_of(p.env.old_side), (std::vector<uint32_t>{0, 1, 0, 2}));
    // "last\n" is not the class of "last": the newline is part of the line.
    EXPECT_EQ(classes_of(p.env.new_side), (std::vector<uint32_t>{3, 1, 4}));
}

// The new side is classified along the old one where it repeats it; lines of the same size that
// differ, lines inserted and lines whose class first appeared elsewhere still get the right ids.
TEST(PrepareEnvTest, NewSideFollowingTheOldSideKeepsTheClasses) {
    prepared_env p("a\nbb\na\ncc\nd\n", "a\nbb\nx\na\ncd\nd\nbb\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(classes_of(p.env.old_side), (std::vector<uint32_t>{0, 1, 0, 2, 3}));
    EXPECT_EQ(classes_of(p.env.new_side), (std::vector<uint32_t>{0, 1, 4, 0, 5, 3, 1}));
}

// The new side repeats the old one in long stretches, with edits at every offset of a line and
// near the ends; the class ids are the same whether each file is one block (the new lines are
// then matched to the old ones by sweeping over both files' bytes) or every line has a block of
// its own.
TEST(PrepareEnvTest, NewLinesMatchOldOnesWhateverTheBlocks) {
    std::string base;
    for (int i = 0; i < 60; i++) {
        base += "line " + std::to_string(i) + std::string(size_t(i * 7 % 41), char('a' + i % 26));
        base += i % 9 == 4 ? "\n\n" : "\n";
    }
    std::vector<std::pair<std::string, std::string>> cases = {
        {base, base},
        {base, base.substr(0, base.size() - 1)},
        {base.substr(0, base.size() - 1), base},
        {base, base + "extra\n"},
        {base, "first\n" + base},
        {base, base.substr(base.size() / 2)},
        {base.substr(base.size() / 3), base},
        {base + base, base},
        {"a\nb\n", "a\nb\na\nb\n"},
        {"", base},
        {base, ""},
    };
    for (size_t at = 0; at < 90; at += 1) {
        std::string changed = base;
        changed[200 + at] = changed[200 + at] == 'Z' ? 'Y' : 'Z';
        cases.emplace_back(base, changed);
    }
    std::string dropped = base;
    dropped.erase(333, 1);
    cases.emplace_back(base, dropped);
    for (const auto &[old_text, new_text] : cases) {
        auto const [old_ids, new_ids] = expected_classes(old_text, new_text);
        prepared_env whole(old_text, new_text);
        ASSERT_TRUE(whole.ok);
        EXPECT_EQ(classes_of(whole.env.old_side), old_ids);
        EXPECT_EQ(classes_of(whole.env.new_side), new_ids) << new_text;
        test_memfile old_file(old_text, one_block_per_line(old_text));
        test_memfile new_file(new_text, one_block_per_line(new_text));
        diff_env env;
        ASSERT_EQ(prepare_env(old_file, new_file, 0, &env, 1), 0);
        EXPECT_EQ(lines_of(env.new_side), split_text(new_text));
        EXPECT_EQ(classes_of(env.old_side), old_ids);
        EXPECT_EQ(classes_of(env.new_side), new_ids);
        release_env(&env);
    }
}

// Lines of every size from 1 to 150 bytes, the new side in the reverse order: no new line
// follows the old side, so each one is hashed and looked up, the short ones at the new file's
// end read without a byte past it while their old twins lie at the start of a file. Equal lines
// must meet wherever they lie.
TEST(PrepareEnvTest, EqualLinesMeetWhateverTheirSizeAndPlace) {
    std::vector<std::string> lines;
    for (int size = 1; size <= 150; size++) {
        std::string line(size_t(size - 1), char('a' + size % 26));
        if (size > 2) line[size_t(size) / 2] = char('A' + size % 7);
        lines.push_back(line + "\n");
    }
    std::string old_text, new_text;
    for (const std::string &line : lines) old_text += line;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) new_text += *line;
    for (const auto &[first, second] :
         {std::pair{old_text, new_text}, std::pair{new_text, old_text},
          std::pair{old_text + "tail", new_text + "tail"}}) {
        auto const [old_ids, new_ids] = expected_classes(first, second);
        prepared_env whole(first, second);
        ASSERT_TRUE(whole.ok);
        EXPECT_EQ(classes_of(whole.env.old_side), old_ids);
        EXPECT_EQ(classes_of(whole.env.new_side), new_ids);
        test_memfile old_file(first, one_block_per_line(first));
        test_memfile new_file(second, one_block_per_line(second));
        diff_env env;
        ASSERT_EQ(prepare_env(old_file, new_file, 0, &env, 1), 0);
        EXPECT_EQ(classes_of(env.old_side), old_ids);
        EXPECT_EQ(classes_of(env.new_side), new_ids);
        release_env(&env);
    }
}

// A new file far longer than the old one, with long first lines that make its estimate low: its
// records and the class counters grow while it is split, and every allocation of the run,
// growths included, is made to fail once.
TEST(PrepareEnvTest, NewFileFarLongerThanTheOldOneGrowsCleanly) {
    std::string old_text;
    for (int i = 0; i < 20; i++) old_text += std::string(199, char('a' + i)) + "\n";
    std::string new_text = old_text;
    for (int i = 0; i < 236; i++) new_text += std::string(199, char('a' + i % 26)) + "\n";
    for (int i = 0; i < 3000; i++) new_text += std::to_string(i) + "\n";
    // Lines first met in the new file, met again after its records have moved.
    for (int i = 0; i < 3000; i += 29) new_text += std::to_string(i) + "\n";
    auto const [old_ids, new_ids] = expected_classes(old_text, new_text);
    test_memfile old_file(old_text);
    test_memfile new_file(new_text);
    int calls = 0;
    {
        counting_heap heap;
        install_counting_hooks(&heap);
        diff_env env;
        ASSERT_EQ(prepare_env(old_file, new_file, 0, &env, 1), 0);
        EXPECT_EQ(classes_of(env.old_side), old_ids);
        EXPECT_EQ(classes_of(env.new_side), new_ids);
        release_env(&env);
        calls = heap.calls;
    }
    expect_each_failure_clean(old_file, new_file, calls);
}

// Files large enough that the classifier's slots outgrow the caches, where the new lines that
// do not follow the old file are split, hashed and looked up in batches: lines replaced by others
// of the same size, inserted, dropped and moved, and a stretch of lines of its own.
TEST(PrepareEnvTest, LargeFilesKeepTheClassesOfTheirLines) {
    std::mt19937 rng(7);
    auto line = [&rng]() {
        std::string text(size_t(1 + rng() % 90), 'x');
        for (char &c : text) c = char('a' + rng() % 3);
        return text + "\n";
    };
    std::vector<std::string> old_lines;
    for (int i = 0; i < 300000; i++) old_lines.push_back(line());
    std::vector<std::string> new_lines;
    for (size_t i = 0; i < old_lines.size(); i++) {
        switch (rng() % 64) {
            case 0:  // replaced by a line of the same size
                new_lines.push_back(std::string(old_lines[i].size() - 1, 'q') + "\n");
                break;
            case 1:
                new_lines.push_back(line());
                new_lines.push_back(old_lines[i]);
                break;
            case 2:  // dropped
                break;
            case 3:  // a line from far back
                new_lines.push_back(old_lines[rng() % old_lines.size()]);
                break;
            default:
                new_lines.push_back(old_lines[i]);
        }
        if (i == 150000) {
            for (int k = 0; k < 200; k++) new_lines.push_back(line());
        }
    }
    std::string old_text, new_text;
    for (const std::string &text : old_lines) old_text += text;
    for (const std::string &text : new_lines) new_text += text;
    auto const [old_ids, new_ids] = expected_classes(old_text, new_text);
    prepared_env p(old_text, new_text);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(classes_of(p.env.old_side), old_ids);
    EXPECT_EQ(classes_of(p.env.new_side), new_ids);
    EXPECT_EQ(lines_of(p.env.new_side), new_lines);
}

TEST(PrepareEnvTest, CollidingOrSameHashLinesGetTheirOwnClasses) {
    prepared_env p("ap\ng6\nab\nab", "g6\nap\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(classes_of(p.env.old_side), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(classes_of(p.env.new_side), (std::vector<uint32_t>{1, 0}));
}

TEST(PrepareEnvTest, ALineEndsAtTheEndOfItsBlock) {
    test_memfile old_file("ab\ncd\nef", {4, 4});  // "ab\nc" | "d\nef"
    test_memfile new_file("");
    diff_env env;
    ASSERT_EQ(prepare_env(old_file, new_file, 0, &env, 1), 0);
    EXPECT_EQ(lines_of(env.old_side), (std::vector<std::string>{"ab\n", "c", "d\n", "ef"}));
    release_env(&env);
}

TEST(PrepareEnvTest, EmptyFileGivesAnEmptySide) {
    prepared_env p("", "");
    ASSERT_TRUE(p.ok);
    for (const diff_side *side : {&p.env.old_side, &p.env.new_side}) {
        EXPECT_EQ(side->line_count, 0);
        EXPECT_EQ(side->middle_first, 0);
        EXPECT_EQ(side->middle_last, -1);
        EXPECT_EQ(side->kept_count, 0);
        EXPECT_EQ(side->changed[-1], 0);
        EXPECT_EQ(side->changed[0], 0);
    }
}

TEST(PrepareEnvTest, MemfileWithoutBlocksIsEmpty) {
    memfile none;
    memfile_init(&none, 16);
    test_memfile other("a\n");
    diff_env env;
    ASSERT_EQ(prepare_env(&none, other, 0, &env, 1), 0);
    EXPECT_EQ(env.old_side.line_count, 0);
    EXPECT_EQ(prepared_env::marks_of(env.new_side), std::vector<int>{0});
    release_env(&env);
    memfile_release(&none);
}

TEST(PrepareEnvTest, TrimsTheCommonHeadAndTail) {
    struct {
        const char *name;
        std::string old_text, new_text;
        int32_t old_first, old_last, new_first, new_last;
    } const cases[] = {
        {"Identical", "a\nb\nc\n", "a\nb\nc\n", 3, 2, 3, 2},
        {"TailLimitedByHead", "a\na\n", "a\n", 1, 1, 1, 0},
        {"ChangeInTheMiddle", "a\nb\nX\nc\n", "a\nb\nY\nZ\nc\n", 2, 2, 2, 3},
        {"NothingInCommon", "a\n", "b\n", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        prepared_env p(c.old_text, c.new_text);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.env.old_side.middle_first, c.old_first) << c.name;
        EXPECT_EQ(p.env.old_side.middle_last, c.old_last) << c.name;
        EXPECT_EQ(p.env.new_side.middle_first, c.new_first) << c.name;
        EXPECT_EQ(p.env.new_side.middle_last, c.new_last) << c.name;
    }
    prepared_env same("a\nb\nc\n", "a\nb\nc\n");
    EXPECT_EQ(same.env.old_side.kept_count, 0);
    EXPECT_TRUE(prepared_env::marks_of(same.env.old_side).empty());
}

TEST(PrepareEnvTest, LinesWithoutCounterpartAreMarkedAndNotKept) {
    prepared_env p("h\nX\nb\nY\nt\n", "h\nb\nZ\nt\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(prepared_env::marks_of(p.env.old_side), (std::vector<int>{1, 3}));
    EXPECT_EQ(kept_of(p.env.old_side), std::vector<int32_t>{2});
    EXPECT_EQ(p.env.old_side.kept_class[0], p.env.old_side.records[2].class_id);
    EXPECT_EQ(prepared_env::marks_of(p.env.new_side), std::vector<int>{2});
    EXPECT_EQ(kept_of(p.env.new_side), std::vector<int32_t>{1});
}

TEST(PrepareEnvTest, LastLineWithAndWithoutNewlineDiffer) {
    prepared_env p("a\n", "a");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(prepared_env::marks_of(p.env.old_side), std::vector<int>{0});
    EXPECT_EQ(prepared_env::marks_of(p.env.new_side), std::vector<int>{0});
}

TEST(PrepareEnvTest, ReadsFarMoreLinesThanEstimated) {
    // The estimate samples the first 256 lines, which are long: the rest are one byte each.
    std::string text(256 * 1000, 'x');
    for (int i = 0; i < 256; i++) text[size_t(i) * 1000 + 999] = '\n';
    for (int i = 0; i < 50000; i++) text += "\n";
    prepared_env p(text, "y\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.env.old_side.line_count, 256 + 50000);
    EXPECT_EQ(p.env.old_side.records[256 + 49999].size, 1);
    EXPECT_EQ(p.env.old_side.records[256 + 49999].class_id, 1u);  // after the one long line
}

TEST(DiscardFrequentTest, NeighbourhoodRule) {
    // marks: S = MATCH_SOME, N = MATCH_NONE, M = MATCH_MANY; the line asked about is M at i.
    auto marks_from = [](const std::string &pattern) {
        std::string marks;
        for (char c : pattern)
            marks += char(c == 'S' ? MATCH_SOME : c == 'N' ? MATCH_NONE : MATCH_MANY);
        return marks;
    };
    struct {
        const char *name;
        std::string pattern;
        int32_t i;
        bool dropped;
    } const cases[] = {
        {"TwentyUnmatchedOnEachSide",
         "S" + std::string(20, 'N') + "MMM" + std::string(20, 'N') + "S", 22, true},
        {"FiveUnmatchedOnEachSide", "S" + std::string(5, 'N') + "MMM" + std::string(5, 'N') + "S",
         7, false},
        {"FirstOfTheMiddle", "M" + std::string(20, 'N'), 0, false},
        {"LastOfTheMiddle", std::string(20, 'N') + "M", 20, false},
        {"MatchedLineRightBefore", std::string(20, 'N') + "SM" + std::string(20, 'N'), 21, false},
        {"MatchedLineRightAfter", std::string(20, 'N') + "MS" + std::string(20, 'N'), 20, false},
        {"OnlyFrequentLinesBefore", "SMMM" + std::string(20, 'N'), 3, false},
        {"FourUnmatchedOnEachSide", "NNNNMNNNN", 4, true},
        // Only 100 lines to either side count: the frequent lines beyond do not weigh.
        {"WindowOfAHundred",
         std::string(50, 'M') + std::string(100, 'N') + "M" + std::string(100, 'N') +
             std::string(50, 'M'),
         150, true},
    };
    for (const auto &c : cases) {
        std::string const marks = marks_from(c.pattern);
        EXPECT_EQ(discard_frequent(marks.data(), c.i, 0, int32_t(marks.size()) - 1), c.dropped)
            << c.name;
    }
}

TEST(PrepareEnvTest, FrequentLineAmongUnmatchedLinesIsDropped) {
    // Old has 40 lines, so a line with 8 (rough_sqrt(40)) or more copies in new is frequent.
    std::vector<std::string> old_lines = {"s"};
    for (int i = 0; i < 18; i++) old_lines.push_back("old" + std::to_string(i));
    old_lines.push_back("f");
    for (int i = 18; i < 35; i++) old_lines.push_back("old" + std::to_string(i));
    old_lines.push_back("s");
    old_lines.push_back("f");
    old_lines.push_back("s");
    std::vector<std::string> new_lines = {"t", "s"};
    for (int i = 0; i < 8; i++) new_lines.push_back("f");
    new_lines.push_back("t");
    prepared_env p(text_of(old_lines), text_of(new_lines));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.env.old_side.line_count, 40);
    std::vector<int32_t> const kept = kept_of(p.env.old_side);
    // The "f" between the unmatched lines goes; the one between two "s" lines stays.
    EXPECT_EQ(kept, (std::vector<int32_t>{0, 37, 38, 39}));
    EXPECT_EQ(p.env.old_side.changed[19], 1);
}

TEST(PrepareEnvTest, EveryAllocationFailureIsCleanlyReported) {
    test_memfile old_file(text_of({"a", "b", "c", "d", "e", "f"}) + "g");
    test_memfile new_file(text_of({"a", "x", "c", "y", "e", "f", "g"}));
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        diff_env env;
        int const rc = prepare_env(old_file, new_file, 0, &env, 1);
        if (rc == 0) {
            EXPECT_EQ(heap.failures, 0);
            release_env(&env);
            EXPECT_TRUE(heap.live.empty());
            EXPECT_GT(fail_at, 10);
            break;
        }
        ASSERT_EQ(rc, -1);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
    }
}

TEST(PrepareEnvTest, FailedGrowthOfTheRecordsArrayIsClean) {
    // 256 lines of 100 bytes and then 2000 empty ones: the estimate, from the first lines, is
    // about 260, so the records array grows while the file is split, and every allocation of
    // the run, growths included, is made to fail once.
    std::string const long_lines = [] {
        std::string text(256 * 100, 'x');
        for (int i = 0; i < 256; i++) text[size_t(i) * 100 + 99] = '\n';
        return text;
    }();
    test_memfile old_file(long_lines + std::string(2000, '\n'));
    test_memfile new_file("");
    auto calls_of_a_clean_run = [&new_file](test_memfile &file) {
        counting_heap heap;
        install_counting_hooks(&heap);
        diff_env env;
        EXPECT_EQ(prepare_env(file, new_file, 0, &env, 1), 0);
        release_env(&env);
        return heap.calls;
    };
    test_memfile estimated_well(long_lines);
    int const calls = calls_of_a_clean_run(old_file);
    ASSERT_GT(calls, calls_of_a_clean_run(estimated_well)) << "the records array did not grow";
    expect_each_failure_clean(old_file, new_file, calls);
}

// The line estimate samples only the first lines: a file that starts with 300 empty lines and
// then holds one long line is estimated at one line per byte. The starting arrays must not be
// sized from that alone: what preparation asks for stays in proportion to the 301 real lines.
TEST(PrepareEnvTest, ShortFirstLinesDoNotInflateTheStartingArrays) {
    std::string text(300, '\n');
    text += std::string(32 << 20, 'y');  // estimated at about 32 million lines
    test_memfile old_file(text);
    test_memfile new_file(text + "\n");
    counting_heap heap;
    heap.max_size = 2u << 20;  // sized from the estimate, the records would take 512 MiB
    install_counting_hooks(&heap);
    diff_env env;
    ASSERT_EQ(prepare_env(old_file, new_file, 0, &env, 1), 0);
    EXPECT_EQ(env.old_side.line_count, 301);
    EXPECT_EQ(env.new_side.line_count, 301);
    EXPECT_EQ(env.old_side.records[300].size, 32 << 20);
    EXPECT_EQ(env.new_side.records[300].size, (32 << 20) + 1);
    release_env(&env);
    EXPECT_TRUE(heap.live.empty());
}

namespace {

// A source-like text of about bytes bytes: numbered lines, blank lines and braces that repeat,
// each line ending as eol says.
std::string generated_text(size_t bytes, uint32_t seed, const std::string &eol) {
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < bytes) {
        uint32_t const kind = random() % 8;
        if (kind == 0) {
            text += "}" + eol;
        } else if (kind == 1) {
            text += eol;
        } else {
            text += "    value_" + std::to_string(random() % 50000) + " = call(" +
                    std::to_string(random() % 97) + ");" + eol;
        }
    }
    return text;
}

// text with a line in about every hundred replaced, dropped or doubled.
std::string edited_text(const std::string &text, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t const newline = text.find('\n', at);
        size_t const end = newline == std::string::npos ? text.size() : newline + 1;
        std::string const line = text.substr(at, end - at);
        auto const roll = random() % 300;
        if (roll == 0) {
            out += "changed " + std::to_string(random()) + "\n";
        } else if (roll == 1) {
            out += line + line;
        } else if (roll != 2) {
            out += line;
        }
        at = end;
    }
    return out;
}

// Block sizes from 1 byte to 256 KiB, cutting lines wherever they fall, to cover text.
std::vector<int32_t> ragged_blocks(const std::string &text, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int32_t> sizes;
    size_t covered = 0;
    while (covered < text.size()) {
        auto size = int32_t(random() % 3 == 0 ? 1 + random() % 64 : 1 + random() % (256 << 10));
        if (size_t(size) > text.size() - covered) size = int32_t(text.size() - covered);
        sizes.push_back(size);
        covered += size_t(size);
    }
    if (sizes.empty()) sizes.push_back(0);
    return sizes;
}

// Expects two environments of the same files to be the same in every field that the search and
// the output read.
void expect_same_env(const diff_env &x, const diff_env &y) {
    for (auto [a, b] : {std::pair{&x.old_side, &y.old_side}, std::pair{&x.new_side, &y.new_side}}) {
        ASSERT_EQ(a->line_count, b->line_count);
        ASSERT_EQ(a->middle_first, b->middle_first);
        ASSERT_EQ(a->middle_last, b->middle_last);
        ASSERT_EQ(a->kept_count, b->kept_count);
        int32_t i = 0;
        while (i < a->line_count && a->records[i].data == b->records[i].data &&
               a->records[i].size == b->records[i].size &&
               a->records[i].class_id == b->records[i].class_id) {
            i++;
        }
        ASSERT_EQ(i, a->line_count) << "the records differ from line " << i;
        ASSERT_EQ(memcmp(a->changed - 1, b->changed - 1, size_t(a->line_count) + 2), 0);
        ASSERT_EQ(kept_of(*a), kept_of(*b));
        ASSERT_EQ(memcmp(a->kept_class, b->kept_class, size_t(a->kept_count) * 4), 0);
    }
}

class PrepareEnvThreadsTest : public ::testing::TestWithParam<int32_t> {};

}  // namespace

// Pairs large enough to be split and classified on every thread asked for: the environment must
// be the one a single thread makes, for one block and for blocks that cut lines anywhere.
TEST_P(PrepareEnvThreadsTest, EveryThreadCountGivesTheEnvironmentOfOne) {
    // The first pair takes eight threads, the others two.
    std::string const large = generated_text(size_t(PREPARE_BYTES_PER_THREAD) * 9 / 2, 1, "\n");
    size_t const bytes = size_t(PREPARE_BYTES_PER_THREAD) * 11 / 10;
    std::string const text = generated_text(bytes, 2, "\n");
    std::string const crlf = generated_text(bytes, 3, "\r\n");
    std::string const newlines(bytes, '\n');
    // One line longer than a piece, after and before short ones.
    std::string const long_line =
        text.substr(0, 1000) + std::string(size_t(SPLIT_PIECE_BYTES) + 5, 'L') + "\n" + text;
    std::vector<std::pair<std::string, std::string>> const cases = {
        {large, edited_text(large, 4)},
        {crlf, edited_text(crlf, 5)},
        {text + "no final newline", edited_text(text, 6) + "no final newline either"},
        {text + text, ""},
        {"", text + text},
        {newlines, newlines + text},
        {long_line, edited_text(long_line, 7)},
        {text, generated_text(bytes, 8, "\n")},
    };
    for (size_t c = 0; c < cases.size(); c++) {
        auto const &[old_text, new_text] = cases[c];
        // Blocks that cut lines anywhere for the line ends of every kind.
        for (int ragged = 0; ragged <= (c == 1 || c == 2 || c == 6 ? 1 : 0); ragged++) {
            SCOPED_TRACE(testing::Message() << "case " << c << (ragged != 0 ? " in blocks" : ""));
            test_memfile old_file(old_text, ragged != 0 ? ragged_blocks(old_text, uint32_t(c))
                                                        : std::vector{int32_t(old_text.size())});
            test_memfile new_file(new_text, ragged != 0 ? ragged_blocks(new_text, uint32_t(c) + 99)
                                                        : std::vector{int32_t(new_text.size())});
            diff_env one;
            diff_env many;
            ASSERT_EQ(prepare_env(old_file, new_file, 0, &one, 1), 0);
            ASSERT_EQ(prepare_env(old_file, new_file, 0, &many, GetParam()), 0);
            expect_same_env(one, many);
            release_env(&many);
            release_env(&one);
        }
    }
}

// Each allocation of a preparation on threads, those made on the helpers included, fails in
// turn: the run fails, with that one failure, and leaves nothing allocated.
TEST_P(PrepareEnvThreadsTest, EachFailedAllocationOnThreadsIsClean) {
    std::string const text = generated_text(size_t(PREPARE_BYTES_PER_THREAD) * 11 / 10, 8, "\n");
    test_memfile old_file(text);
    test_memfile new_file(edited_text(text, 9));
    int calls = 0;
    {
        counting_heap heap;
        install_counting_hooks(&heap);
        diff_env env;
        ASSERT_EQ(prepare_env(old_file, new_file, 0, &env, GetParam()), 0);
        release_env(&env);
        calls = heap.calls;
    }
    for (int fail_at = 1; fail_at <= calls; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        diff_env env;
        ASSERT_EQ(prepare_env(old_file, new_file, 0, &env, GetParam()), -1) << fail_at;
        ASSERT_EQ(heap.failures, 1);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, PrepareEnvThreadsTest, ::testing::Values(1, 2, 3, 8));
