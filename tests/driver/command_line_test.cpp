// command_line_test.cpp - option pairs, operands and value conversion of the command line.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct parsed {
    int rc;
    command_line cmd;
    std::string first, second;  // copies: the operands point into the argument strings
};

parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "seam");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parsed p{};
    p.rc = parse_command_line(int(args.size()), argv.data(), &p.cmd);
    if (p.rc == 0) {
        p.first = p.cmd.operands[0];
        p.second = p.cmd.operands[1];
    }
    return p;
}

TEST(CommandLineTest, OptionPairsAndOperands) {
    struct {
        std::vector<std::string> args;
        int32_t context, block;
        const char *first, *second;
    } const cases[] = {
        {{"--diff", "a", "b"}, 3, 16, "a", "b"},
        {{"--diff", "-C", "7", "-C", "1", "a", "b"}, 1, 16, "a", "b"},
        {{"--diff", "-C5", "a", "b"}, 3, 16, "-C5", "a"},
        {{"--diff", "a", "b", "c"}, 3, 16, "a", "b"},
        {{"--diff", "-C", "abc", "a", "b"}, 0, 16, "a", "b"},
        {{"--diff", "-B", "5", "a"}, 3, 16, "-B", "5"},
        {{"--bdiff", "-C", "5", "a", "b"}, 3, 16, "-C", "5"},
        {{"--bdiff", "-B", "-5", "a", "b"}, 3, -5, "a", "b"},
        {{"--bpatch", "-B", "5", "a"}, 3, 16, "-B", "5"},
    };
    for (const auto &c : cases) {
        parsed const p = parse(c.args);
        ASSERT_EQ(p.rc, 0) << c.args[1] << " " << c.args[2];
        EXPECT_EQ(p.cmd.context_lines, c.context);
        EXPECT_EQ(p.cmd.block_size, c.block);
        EXPECT_EQ(p.first, c.first);
        EXPECT_EQ(p.second, c.second);
    }
}

TEST(CommandLineTest, UsageErrors) {
    std::vector<std::vector<std::string>> const cases = {
        {"--frob", "a", "b"},        {"--DIFF", "a", "b"},  {"--diff", "-C", "5", "a"},
        {"--diff", "-C", "5", "-C"}, {"--diffx", "a", "b"}, {"--bdiff", "-B", "1", "-B"},
    };
    for (const auto &args : cases) EXPECT_EQ(parse(args).rc, -1) << args[0] << " " << args[1];
}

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
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.cmd.command, c.kind);
        EXPECT_EQ(p.cmd.failure_status, c.status);
    }
}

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
