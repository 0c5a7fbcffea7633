// cli_threads_test.cpp - the seam binary at -T 1, 2, 3 and 8 (and 0): every command writes the
// bytes of the one-thread run, on inputs large enough for the encoders to take threads.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

// Bytes of a few thousand repeated 64-byte runs (so that blocks recur), and a copy with runs
// replaced, removed, inserted and moved.
std::string repeated_runs(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> runs(2048, std::string(64, '\0'));
    for (auto &run : runs) {
        for (char &c : run) c = char(rng());
    }
    std::string out;
    while (out.size() < size) out += runs[rng() % runs.size()];
    return out;
}

std::string edited(std::string bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 40; i++) {
        size_t const at = rng() % bytes.size();
        size_t const length = 1 + rng() % 4000;
        switch (rng() % 3) {
            case 0:
                bytes.replace(at, length, std::string(length, char(rng())));
                break;
            case 1:
                bytes.erase(at, length);
                break;
            default:
                bytes.insert(at, bytes.substr(rng() % bytes.size(), length));
                break;
        }
    }
    return bytes;
}

std::string text_lines(size_t lines, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out;
    for (size_t i = 0; i < lines; i++) out += "line " + std::to_string(rng() % 5000) + "\n";
    return out;
}

// A text of distinct-enough lines with about a third of them rewritten: large enough for the
// search to run on threads, and changed enough for its long ranges to split from their ends.
std::pair<std::string, std::string> churned_texts(size_t lines, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string from, to;
    for (size_t i = 0; i < lines; i++) {
        std::string const line = "item " + std::to_string(rng() % 200000) + "\n";
        from += line;
        switch (rng() % 9) {
            case 0:
            case 1:
                to += "changed " + std::to_string(rng() % 200000) + "\n";
                break;
            case 2:
                break;
            case 3:
                to += line + "added " + std::to_string(rng() % 200000) + "\n";
                break;
            default:
                to += line;
        }
    }
    return {from, to};
}

class CliThreadsTest : public ::testing::TestWithParam<const char *> {};

TEST_P(CliThreadsTest, EveryCommandWritesTheOneThreadBytes) {
    temp_dir dir;
    std::string const source = repeated_runs(size_t(6) << 20, 7);
    std::string const target = edited(source, 8);
    std::string const a = dir.write("a", source), b = dir.write("b", target);
    std::string const old_text = text_lines(20000, 9);
    std::string const new_text = edited(old_text, 10);
    std::string const ta = dir.write("ta", old_text), tb = dir.write("tb", new_text);
    auto const churned = churned_texts(110000, 11);
    std::string const ca = dir.write("ca", churned.first), cb = dir.write("cb", churned.second);
    std::string const diff = run_seam({"--diff", "-T", "1", ta, tb}).out;
    std::string const d = dir.write("d", diff);
    std::string const delta = run_seam({"--bdiff", "-T", "1", a, b}).out;
    std::string const delta_path = dir.write("delta", delta);
    std::vector<std::vector<std::string>> const commands = {
        {"--bdiff", a, b},   {"--bdiff", "-B", "64", a, b},
        {"--rabdiff", a, b}, {"--bpatch", a, delta_path},
        {"--diff", ta, tb},  {"--diff", "-C", "0", ta, tb},
        {"--patch", ta, d},  {"--bdiff", "--checked", a, b},
        {"--diff", ca, cb},
    };
    for (const auto &command : commands) {
        std::vector<std::string> one = command;
        one.insert(one.begin() + 1, {"-T", "1"});
        std::vector<std::string> threaded = command;
        threaded.insert(threaded.begin() + 1, {"-T", GetParam()});
        run_result const expected = run_seam(one);
        run_result const got = run_seam(threaded);
        EXPECT_EQ(got.status, expected.status) << command[0];
        EXPECT_TRUE(got.out == expected.out) << command[0] << " at -T " << GetParam();
        EXPECT_EQ(got.err, expected.err) << command[0];
    }
    EXPECT_TRUE(run_seam({"--bpatch", "-T", GetParam(), a, delta_path}).out == target);
    EXPECT_EQ(run_seam({"--patch", "-T", GetParam(), ta, d}).out, new_text);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, CliThreadsTest, ::testing::Values("1", "2", "3", "8", "0"));

}  // namespace
