// command_line_test.cpp - option words, operands, value conversion and the usage errors of the
// command line, with the exact words of each problem.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seam.h"

namespace {

// What one run of the parser leaves behind, in a form a test can keep. The tests below hand a
// table row's words to parse(), then compare the outcome, the fields of cmd and the copied strings
// with the rest of the row.
struct parsed {
    parse_outcome outcome;
    // Its numbers, flags and problem text are read after parse() returns, but its operand and
    // output pointers are not: they point into strings that are gone by then. Compare first,
    // second and output instead.
    command_line cmd;
    std::string first, second;  // copies: the operands point into the argument strings
    std::string output;         // -o, likewise; empty when not given
};

// Builds the argument vector a main() would get and parses it. args is taken by value because the
// parser wants writable char pointers and the tables are const; the copy dies on return, which is
// why the operands are copied out first.
parsed parse(std::vector<std::string> args) {
    // The program name has to go in before any pointer is taken, since inserting into the vector
    // moves the strings and would leave earlier data() pointers stale.
    args.insert(args.begin(), "seam");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    // argv ends with a null pointer as in main(), and the count passed below leaves it out:
    // {"--diff", "a", "b"} gives a count of 4 and 5 pointers.
    argv.push_back(nullptr);
    parsed p{};
    p.outcome = parse_command_line(int(args.size()), argv.data(), &p.cmd);
    // Operands are copied only for a run. Help, version and usage errors need not have two of
    // them, and building a std::string from a null pointer is undefined; for those outcomes the
    // copies stay empty.
    if (p.outcome == parse_outcome::run) {
        p.first = p.cmd.operands[0];
        p.second = p.cmd.operands[1];
        if (p.cmd.output_path != nullptr) p.output = p.cmd.output_path;
    }
    return p;
}

// The first row pins the defaults: context 3, block 16, threads -1. A repeated option keeps its
// last value, so -C 7 -C 1 gives 1. The word after an option is its value even when it starts with
// a minus, as in -C -2, while a lone - is an operand and everything after -- is one too.
TEST(CommandLineTest, OptionsAndOperands) {
    uint32_t const checked = SEAM_CALL_CHECKED_DELTA;
    uint32_t const checked_only = SEAM_CALL_CHECKED_ONLY;
    // The expected columns follow the order of the checks in the loop. Threads of -1 can only mean
    // that -T was not given, because -T -1 is refused as a usage error.
    struct {
        std::vector<std::string> args;
        int32_t context, block, threads;
        uint32_t flags;
        const char *first, *second;
    } const cases[] = {
        {{"--diff", "a", "b"}, 3, 16, -1, 0, "a", "b"},
        {{"--diff", "-C", "7", "-C", "1", "a", "b"}, 1, 16, -1, 0, "a", "b"},
        {{"--diff", "-T", "4", "-C", "0", "a", "b"}, 0, 16, 4, 0, "a", "b"},
        {{"--diff", "-C", "-2", "a", "b"}, -2, 16, -1, 0, "a", "b"},
        {{"--diff", "-C", "+5", "a", "b"}, 5, 16, -1, 0, "a", "b"},
        {{"--diff", "-C", "99999999999", "a", "b"}, INT32_MAX, 16, -1, 0, "a", "b"},
        {{"--diff", "--", "-C", "-x"}, 3, 16, -1, 0, "-C", "-x"},
        {{"--diff", "-", "b"}, 3, 16, -1, 0, "-", "b"},
        {{"--diff", "a", "-"}, 3, 16, -1, 0, "a", "-"},
        {{"--patch", "-T", "0", "a", "b"}, 3, 16, 0, 0, "a", "b"},
        {{"--bdiff", "-B", "-5", "a", "b"}, 3, -5, -1, 0, "a", "b"},
        {{"--bdiff", "--checked", "-B", "32", "-T", "2", "a", "b"}, 3, 32, 2, checked, "a", "b"},
        {{"--rabdiff", "--checked", "a", "b"}, 3, 16, -1, checked, "a", "b"},
        {{"--bpatch", "--checked-only", "a", "b"}, 3, 16, -1, checked_only, "a", "b"},
    };
    for (const auto &c : cases) {
        parsed const p = parse(c.args);
        // ASSERT rather than EXPECT: without a run the operand copies are empty and the checks
        // below would only add noise. Each row has at least two words, so args[1] exists.
        ASSERT_EQ(p.outcome, parse_outcome::run) << c.args[1] << " " << p.cmd.problem;
        EXPECT_EQ(p.cmd.context_lines, c.context);
        EXPECT_EQ(p.cmd.block_size, c.block);
        EXPECT_EQ(p.cmd.threads, c.threads);
        EXPECT_EQ(p.cmd.call_flags, c.flags);
        EXPECT_EQ(p.first, c.first);
        EXPECT_EQ(p.second, c.second);
    }
}

// Matches the whole text of each message, so any change of wording in the parser has to be made
// here as well. A joined value such as -C5 is split in the hint only when the command has that
// option; --diff -B64 is instead told which command owns -B. Wrong case or missing dashes earn a
// suggestion, but --diffx gets the full list of commands.
TEST(CommandLineTest, UsageErrorsNameTheArgumentAndHowToMendIt) {
    // Tail shared by the rows for -U, -U3, -u, --unified and --unified=5, which differ only in the
    // option word quoted before it.
    std::string const unified = " for --diff: --diff writes unified diffs; -C N sets the context";
    struct {
        std::vector<std::string> args;
        std::string problem;
    } const cases[] = {
        {{}, "no command given"},
        {{"--frob", "a", "b"},
         "unknown command --frob: the first argument is --diff, --patch, --bdiff, --rabdiff or "
         "--bpatch"},
        {{"--DIFF", "a", "b"}, "unknown command --DIFF: did you mean --diff?"},
        {{"bpatch", "a", "b"}, "unknown command bpatch: did you mean --bpatch?"},
        {{"--diffx", "a", "b"},
         "unknown command --diffx: the first argument is --diff, --patch, --bdiff, --rabdiff or "
         "--bpatch"},
        {{"--diff", "-C5", "a", "b"}, "unknown option -C5 for --diff: did you mean -C 5?"},
        {{"--bdiff", "-B32", "a", "b"}, "unknown option -B32 for --bdiff: did you mean -B 32?"},
        {{"--patch", "-T4", "a", "b"}, "unknown option -T4 for --patch: did you mean -T 4?"},
        {{"--diff", "-U", "3", "a", "b"}, "unknown option -U" + unified},
        {{"--diff", "-U3", "a", "b"}, "unknown option -U3" + unified},
        {{"--diff", "-u", "a", "b"}, "unknown option -u" + unified},
        {{"--diff", "--unified", "a", "b"}, "unknown option --unified" + unified},
        {{"--diff", "--unified=5", "a", "b"}, "unknown option --unified=5" + unified},
        {{"--bdiff", "-C", "5", "a", "b"},
         "unknown option -C for --bdiff: -C is an option of --diff"},
        {{"--rabdiff", "-B", "32", "a", "b"},
         "unknown option -B for --rabdiff: -B is an option of --bdiff"},
        {{"--diff", "-B64", "a", "b"},
         "unknown option -B64 for --diff: -B is an option of --bdiff"},
        {{"--patch", "--checked", "a", "b"},
         "unknown option --checked for --patch: --checked is an option of --bdiff and --rabdiff"},
        {{"--bdiff", "--checked-only", "a", "b"},
         "unknown option --checked-only for --bdiff: --checked-only is an option of --bpatch"},
        {{"--diff", "-x", "a", "b"},
         "unknown option -x for --diff (a file whose name begins with - goes after --)"},
        {{"--diff", "-C", "x", "a", "b"}, "-C takes a whole number, not \"x\""},
        {{"--diff", "-C", "5x", "a", "b"}, "-C takes a whole number, not \"5x\""},
        {{"--diff", "-C", " 5", "a", "b"}, "-C takes a whole number, not \" 5\""},
        {{"--diff", "-C", "", "a", "b"}, "-C takes a whole number, not \"\""},
        {{"--bdiff", "-B", "abc", "a", "b"}, "-B takes a whole number, not \"abc\""},
        {{"--bpatch", "-T", "x", "a", "b"}, "-T takes a whole number, not \"x\""},
        {{"--diff", "-T", "-1", "a", "b"},
         "-T takes 0 (every CPU) or a count of threads, not \"-1\""},
        {{"--diff", "-C"}, "-C needs a whole number after it"},
        {{"--diff", "-C", "5", "-C"}, "-C needs a whole number after it"},
        {{"--diff", "a", "b", "c"},
         "a third operand \"c\": --diff takes two, from-file and to-file"},
        {{"--diff", "a", "b", "-C", "5"}, "option -C after the operands: options go before them"},
        {{"--patch", "a", "-T", "2", "b"}, "option -T after the operands: options go before them"},
        {{"--diff", "a", "--", "b"}, "option -- after the operands: options go before them"},
        {{"--diff", "-C", "5", "a"}, "--diff takes two operands, from-file and to-file"},
        {{"--bpatch"}, "--bpatch takes two operands, orig-file and patch-file"},
        {{"--version", "a"}, "--version takes nothing after it, not \"a\""},
        {{"--help", "--diff"}, "--help takes nothing after it, not \"--diff\""},
    };
    // The failure message prints the expected problem rather than a word of the command, because
    // the first row has no arguments and args[0] would be out of range.
    for (const auto &c : cases) {
        parsed const p = parse(c.args);
        EXPECT_EQ(p.outcome, parse_outcome::usage_error) << c.problem;
        EXPECT_EQ(std::string(p.cmd.problem), c.problem);
    }
}

// A help word is accepted after a command and its options, and the operands may be missing or
// present. The reverse order, --help followed by --diff, is a usage error in the test above.
TEST(CommandLineTest, HelpAndVersion) {
    struct {
        std::vector<std::string> args;
        parse_outcome outcome;
    } const cases[] = {
        {{"--help"}, parse_outcome::help},
        {{"-h"}, parse_outcome::help},
        {{"--diff", "-C", "2", "--help"}, parse_outcome::help},
        {{"--bpatch", "-h", "a", "b"}, parse_outcome::help},
        {{"--version"}, parse_outcome::version},
    };
    for (const auto &c : cases) EXPECT_EQ(parse(c.args).outcome, c.outcome) << c.args[0];
}

// Each command carries its own exit status for failure, except that --bdiff and --rabdiff share 4.
// Two operands are given because a command without them ends as a usage error, not a run.
TEST(CommandLineTest, CommandsAndFailureStatuses) {
    struct {
        const char *word;
        command_kind kind;
        int status;
    } const cases[] = {{"--diff", command_kind::diff, 3},
                       {"--patch", command_kind::patch, 6},
                       {"--bdiff", command_kind::bdiff, 4},
                       {"--rabdiff", command_kind::rabdiff, 4},
                       {"--bpatch", command_kind::bpatch, 5}};
    for (const auto &c : cases) {
        parsed const p = parse({c.word, "x", "y"});
        ASSERT_EQ(p.outcome, parse_outcome::run);
        EXPECT_EQ(p.cmd.command, c.kind);
        EXPECT_EQ(p.cmd.failure_status, c.status);
    }
}

// --max-size takes a size of 1 byte or more, with an optional binary unit; -o a file name, for
// every command.
TEST(CommandLineTest, SizesAndOutputFiles) {
    // A max_size of 0 stands for no limit given, which is unambiguous because an explicit 0 is
    // refused below. Units are powers of 1024 in either case, so 2k is 2048. The largest T value
    // is 8388607, or 2^23 - 1: times 2^40 it is 2^63 - 2^40, the INT64_MAX expression in its row.
    struct {
        std::vector<std::string> args;
        int64_t max_size;
        const char *output;
    } const cases[] = {
        {{"--bpatch", "a", "b"}, 0, nullptr},
        {{"--bpatch", "--max-size", "1", "a", "b"}, 1, nullptr},
        {{"--bpatch", "--max-size", "5000", "a", "b"}, 5000, nullptr},
        {{"--bpatch", "--max-size", "2k", "a", "b"}, 2048, nullptr},
        {{"--bpatch", "--max-size", "3M", "a", "b"}, int64_t(3) << 20, nullptr},
        {{"--bpatch", "--max-size", "5G", "-o", "out", "a", "b"}, int64_t(5) << 30, "out"},
        {{"--bpatch", "--max-size", "8388607T", "a", "b"},
         INT64_MAX - ((int64_t(1) << 40) - 1),
         nullptr},
        {{"--bpatch", "--max-size", "9223372036854775807", "a", "b"}, INT64_MAX, nullptr},
        {{"--diff", "-o", "-x", "a", "b"}, 0, "-x"},
        {{"--patch", "-o", "out", "-o", "other", "a", "b"}, 0, "other"},
        {{"--bdiff", "-o", "out", "a", "b"}, 0, "out"},
        {{"--rabdiff", "-o", "out", "a", "b"}, 0, "out"},
    };
    for (const auto &c : cases) {
        parsed const p = parse(c.args);
        ASSERT_EQ(p.outcome, parse_outcome::run) << c.args[2] << " " << p.cmd.problem;
        EXPECT_EQ(p.cmd.max_target_size, c.max_size) << c.args[2];
        // A null output in the table becomes an empty string, since a std::string must not be
        // compared with a null pointer. Empty can only mean that -o was absent, as -o with an
        // empty argument is refused.
        EXPECT_EQ(p.output, c.output == nullptr ? "" : c.output);
    }
    std::string const sizes =
        "--max-size takes a size of 1 byte or more (a whole number, or one "
        "ending in K, M, G or T), not ";
    // Sizes out of range are refused, not clamped as -C values are: 8388608T is exactly 2^63, one
    // more than INT64_MAX. Only a single unit letter may follow the digits, so 5KB fails, and so
    // does K without a number.
    struct {
        std::vector<std::string> args;
        std::string problem;
    } const refused[] = {
        {{"--bpatch", "--max-size", "0", "a", "b"}, sizes + "\"0\""},
        {{"--bpatch", "--max-size", "-5", "a", "b"}, sizes + "\"-5\""},
        {{"--bpatch", "--max-size", "5X", "a", "b"}, sizes + "\"5X\""},
        {{"--bpatch", "--max-size", "5KB", "a", "b"}, sizes + "\"5KB\""},
        {{"--bpatch", "--max-size", "K", "a", "b"}, sizes + "\"K\""},
        {{"--bpatch", "--max-size", "8388608T", "a", "b"}, sizes + "\"8388608T\""},
        {{"--bpatch", "--max-size", "9223372036854775808", "a", "b"},
         sizes + "\"9223372036854775808\""},
        {{"--bpatch", "--max-size"}, "--max-size needs a size after it"},
        {{"--diff", "--max-size", "5", "a", "b"},
         "unknown option --max-size for --diff: --max-size is an option of --bpatch"},
        {{"--diff", "-o"}, "-o needs a file name after it"},
        {{"--diff", "-o", "", "a", "b"}, "-o takes a file name, not an empty argument"},
    };
    for (const auto &c : refused) {
        parsed const p = parse(c.args);
        EXPECT_EQ(p.outcome, parse_outcome::usage_error) << c.problem;
        EXPECT_EQ(std::string(p.cmd.problem), c.problem);
    }
}

// Calls the converter directly, which is more lenient than the command line: "  +12x" gives 12
// here, while -C 5x and -C " 5" are usage errors. Text without digits gives 0. One past either
// 32-bit limit stops at that limit, and so does a number too long for 64 bits.
TEST(CommandLineTest, ValuesConvertLikeStrtolClampedTo32Bits) {
    struct {
        const char *text;
        int32_t value;
    } const cases[] = {{"7", 7},
                       {"  +12x", 12},
                       {"-3", -3},
                       {"", 0},
                       {"abc", 0},
                       {"2147483647", INT32_MAX},
                       {"2147483648", INT32_MAX},
                       {"-2147483649", INT32_MIN},
                       {"99999999999999999999999", INT32_MAX},
                       {"\t-0", 0}};
    for (const auto &c : cases) EXPECT_EQ(parse_option_value(c.text), c.value) << c.text;
}

}  // namespace
