// The top level's matcher: the operations it makes for each window cover the window exactly, in
// order, each copy within the source and marked for its differences, and they make the target;
// a program whose code moved is copied through its changed addresses.
#include "bindelta/approximate_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindelta/compressed_form.h"
#include "delta_test_data.h"

namespace {

// A program-like source: runs of random bytes with a four-byte address every 16 bytes.
std::string program(size_t size, uint32_t seed) {
    std::string bytes = delta_data::random_bytes(size, seed);
    for (size_t i = 0; i + 4 <= size; i += 16) {
        uint32_t const address = uint32_t(0x400000 + i * 3);
        for (size_t k = 0; k < 4; k++) bytes[i + k] = char(address >> (8 * k));
    }
    return bytes;
}

// The program with fresh bytes inserted at at, and each address after it moved by their count,
// as a rebuild that grew a function moves the code after it.
std::string moved(const std::string &code, size_t at, size_t inserted, uint32_t seed) {
    std::string out = code.substr(0, at) + delta_data::random_bytes(inserted, seed);
    std::string rest = code.substr(at);
    for (size_t i = (16 - at % 16) % 16; i + 4 <= rest.size(); i += 16) {
        uint32_t address = 0;
        for (size_t k = 0; k < 4; k++) address |= uint32_t(uint8_t(rest[i + k])) << (8 * k);
        address += uint32_t(inserted);
        for (size_t k = 0; k < 4; k++) rest[i + k] = char(address >> (8 * k));
    }
    return out + rest;
}

std::string every_byte_changed(std::string bytes) {
    for (char &c : bytes) c = char(c ^ 0x5a);
    return bytes;
}

// Checks the operations of each window of target and rebuilds the target from them.
void expect_windows_make_target(const std::string &source, const std::string &target,
                                int64_t window, const char *name) {
    approximate_index index;
    ASSERT_EQ(approximate_index_build(&index, source.data(), int64_t(source.size())), 0);
    std::string made;
    auto const size = int64_t(target.size());
    for (int64_t start = 0; start < size; start += window) {
        int64_t const length = size - start < window ? size - start : window;
        window_operation *ops = nullptr;
        int64_t const count = approximate_operations(&index, target.data(), start, length, &ops);
        ASSERT_GE(count, 1) << name;
        int64_t at = start;
        for (int64_t i = 0; i < count; i++) {
            window_operation const op = ops[i];
            ASSERT_EQ(op.at, at) << name << " " << i;
            ASSERT_GE(op.length, 1) << name << " " << i;
            if (op.offset < 0) {
                EXPECT_FALSE(op.added) << name;
                made += target.substr(size_t(op.at), size_t(op.length));
            } else {
                ASSERT_LE(op.offset + op.length, int64_t(source.size())) << name;
                bool const continues = i > 0 && ops[i - 1].offset >= 0 &&
                                       ops[i - 1].offset + ops[i - 1].length == op.offset;
                if (!continues) {
                    EXPECT_GE(op.length, 8) << name << " " << i;
                }
                std::string const from = source.substr(size_t(op.offset), size_t(op.length));
                std::string const to = target.substr(size_t(op.at), size_t(op.length));
                EXPECT_EQ(op.added, from != to) << name << " " << i;
                made += to;
            }
            at += op.length;
        }
        EXPECT_EQ(at, start + length) << name;
        engine_release(ops);
    }
    approximate_index_release(&index);
    EXPECT_TRUE(made == target) << name;
}

TEST(ApproximateMatchTest, EachWindowsOperationsMakeItsBytes) {
    std::string const some = delta_data::random_bytes(20000, 1, 16);
    std::string const code = program(60000, 2);
    struct pair_case {
        const char *name;
        std::string source;
        std::string target;
    };
    std::vector<pair_case> const cases = {
        {"empty source", "", some},
        {"source shorter than a key", "abcdefg", "abcdefgabcdefg"},
        {"one byte", "a", "a"},
        {"identical", some, some},
        {"edited", some, delta_data::edited(some, 3)},
        {"every byte changed", some, every_byte_changed(some)},
        {"code that moved", code, moved(code, 30000, 333, 4)},
        {"runs", delta_data::byte_runs(9000, 5), delta_data::byte_runs(9500, 6)},
        {"a run of one byte", std::string(5000, 'x'), std::string(7000, 'x')},
        {"all literal", some, delta_data::random_bytes(3000, 7)},
    };
    for (const pair_case &c : cases) {
        for (int64_t window : {int64_t(1), int64_t(7), int64_t(4096), int64_t(1) << 20}) {
            expect_windows_make_target(c.source, c.target, window, c.name);
        }
    }
}

TEST(ApproximateMatchTest, CodeThatMovedIsCopiedThroughItsChangedAddresses) {
    std::string const code = program(200000, 8);
    std::string const target = moved(code, 70000, 1000, 9);
    approximate_index index;
    ASSERT_EQ(approximate_index_build(&index, code.data(), int64_t(code.size())), 0);
    window_operation *ops = nullptr;
    int64_t const count =
        approximate_operations(&index, target.data(), 0, int64_t(target.size()), &ops);
    ASSERT_GE(count, 1);
    int64_t literal = 0;
    int64_t added = 0;
    for (int64_t i = 0; i < count; i++) {
        if (ops[i].offset < 0) literal += ops[i].length;
        if (ops[i].added) added += ops[i].length;
    }
    // The inserted bytes are literal, give or take an address's bytes, and what follows them
    // is copied with its differences.
    EXPECT_GE(literal, 996);
    EXPECT_LE(literal, 1004);
    EXPECT_GE(added, int64_t(target.size()) - 71004);
    engine_release(ops);
    approximate_index_release(&index);
}

TEST(ApproximateMatchTest, TheIndexIsForTheTopLevelAndSourcesItCanHold) {
    EXPECT_TRUE(approximate_level(SEAM_COMPRESS_LEVEL_MAX, 1000));
    EXPECT_TRUE(approximate_level(SEAM_COMPRESS_LEVEL_MAX, APPROXIMATE_MOST_SOURCE));
    EXPECT_FALSE(approximate_level(SEAM_COMPRESS_LEVEL_MAX, APPROXIMATE_MOST_SOURCE + 1));
    EXPECT_FALSE(approximate_level(0, 1000));
    EXPECT_FALSE(approximate_level(SEAM_COMPRESS_LEVEL_DEFAULT, 1000));
}

}  // namespace
