// bindelta_roundtrip_test.cpp - every delta that either encoder writes, applied to its
// source, gives back the target: over random, repetitive and real binary data, with moved, inserted
// and deleted blocks, runs of one byte value, and sizes around the encoders' thresholds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindelta/delta_test_data.h"
#include "support/test_support.h"

namespace {

// Checks two delta encoders against one patcher: pairs of source and target are encoded in five
// ways, then patched back. synthetic_pairs() and binary_pairs() supply the data, and
// expect_round_trips() takes each pair through encode() and apply_delta() in memory. The last test
// takes the same path through the command-line program. Two of the tests also bound the size of a
// delta, since an encoder that copied nothing could still give back the target.
struct file_pair {
    std::string name;
    std::string source;
    std::string target;
};

struct encoder {
    const char *name;
    int32_t block_size;  // for bdiff; 0 for rabdiff
    bool rolling;
};

constexpr encoder ENCODERS[] = {
    {"bdiff -B 16", 16, false},     {"bdiff -B 17", 17, false}, {"bdiff -B 64", 64, false},
    {"bdiff -B 4096", 4096, false}, {"rabdiff", 0, true},
};

// Stores what the sink received even when the encoder fails, so look at the return code, 0 for
// success, before using the delta.
int encode(const encoder &e, std::string_view source, std::string_view target, std::string *delta) {
    test_memfile s(source), t(target);
    string_sink out;
    output_sink const sink = out.sink();
    bdiff_options const options = {e.block_size};
    int const rc = e.rolling ? rabdiff_encode(s, t, &sink) : bdiff_encode(s, t, &options, &sink);
    *delta = out.out;
    return rc;
}

// Applies delta to source held in source_blocks pieces; returns the target or "<failed>".
std::string apply_delta(std::string_view source, std::string_view delta, int source_blocks = 1) {
    std::vector<int32_t> sizes;
    for (int i = 0; i < source_blocks; i++) {
        // Cutting at size * i / blocks leaves no gap and loses no remainder: 10 bytes in 3 blocks
        // are cut at 0, 3, 6 and 10, giving sizes 3, 3 and 4.
        size_t const from = source.size() * size_t(i) / size_t(source_blocks);
        size_t const to = source.size() * size_t(i + 1) / size_t(source_blocks);
        sizes.push_back(int32_t(to - from));
    }
    test_memfile s(source, sizes), d(delta);
    string_sink out;
    output_sink const sink = out.sink();
    // The marker keeps a failed patch apart from a valid empty target, so the caller sees a plain
    // mismatch.
    if (bpatch_apply(s, d, &sink) != 0) return "<failed>";
    return out.out;
}

std::vector<file_pair> synthetic_pairs() {
    using namespace delta_data;
    std::vector<file_pair> pairs;
    // Sizes around the thresholds: 8/9 (shortest block copy), 12 (shortest fingerprint copy),
    // 16 (block size), 19/20/21 (window), 40/41 (second chunk).
    for (size_t n : {0u, 1u, 8u, 9u, 12u, 16u, 19u, 20u, 21u, 40u, 41u}) {
        std::string const a = random_bytes(n, uint32_t(n) + 1);
        std::string const b = random_bytes(n, uint32_t(n) + 101);
        std::string const tag = std::to_string(n);
        pairs.push_back({"identical " + tag, a, a});
        pairs.push_back({"unrelated " + tag, a, b});
        pairs.push_back({"empty source, target " + tag, "", a});
        pairs.push_back({"source " + tag + ", empty target", a, ""});
        pairs.push_back({"doubled " + tag, a, a + a});
        pairs.push_back({"halved " + tag, a, a.substr(n / 2)});
        std::string changed = a;
        // For n = 0 there is no byte to flip, and the pair is two empty strings.
        if (n > 0) changed[n / 2] ^= 1;
        pairs.push_back({"one byte changed " + tag, a, changed});
        pairs.push_back({"inside a larger source " + tag, b + a + b, a});
    }
    for (uint32_t seed = 1; seed <= 8; seed++) {
        std::string const s = random_bytes(2000 * seed, seed);
        pairs.push_back({"random, edited " + std::to_string(seed), s, edited(s, seed + 20)});
        std::string const runs = byte_runs(3000, seed + 40, 30 * int(seed));
        pairs.push_back({"byte runs, edited " + std::to_string(seed), runs, edited(runs, seed)});
        std::string const small = random_bytes(4000, seed + 60, 2);
        pairs.push_back(
            {"two-letter alphabet " + std::to_string(seed), small, edited(small, seed)});
    }
    std::string const ab = repeat("ab", 3000);
    pairs.push_back({"periodic, shifted by one", ab, "b" + ab});
    pairs.push_back({"periodic, other phase", ab, ab.substr(1) + "xyz" + ab});
    std::string const zeros(20000, '\0');
    std::string touched = zeros;
    touched[777] = 1;
    touched[15000] = 2;
    pairs.push_back({"zero blocks, slightly changed", zeros, touched});
    // The target has 27000 zeros in two runs against 20000 in the source, so one source run can
    // serve two copies.
    pairs.push_back({"zero run inside data", random_bytes(500, 3) + zeros + random_bytes(500, 4),
                     random_bytes(100, 5) + zeros.substr(0, 7000) + "!" + zeros});
    // Equal 16-byte blocks give the encoder with block size 16 many candidates for one match, and
    // the 7 random bytes in front push the target off the block grid.
    std::string const blocks = repeat(random_bytes(16, 9), 300);
    pairs.push_back(
        {"300 equal blocks", blocks + random_bytes(50, 10), random_bytes(7, 11) + blocks});
    return pairs;
}

// Real binary data, from this test program: a slice against itself with a region moved, one
// deleted and bytes inserted, and against an overlapping slice.
std::vector<file_pair> binary_pairs() {
    std::string const self = read_file("/proc/self/exe");
    std::vector<file_pair> pairs;
    // A program under 60000 bytes yields no pairs, which RealBinaries reports as a failure instead
    // of passing with nothing tested.
    if (self.size() < 60000) return pairs;
    // At most half the program, so the later slice, from n / 2 to n / 2 + n, ends within the first
    // three quarters of the file and has its full length.
    size_t const n = std::min<size_t>(300000, self.size() / 2);
    std::string const a = self.substr(0, n);
    std::string b = a.substr(n / 15) + a.substr(0, n / 15);  // moved
    // With n = 300000 this removes 5000 bytes at 100000. The insertion at 50000 would shift that
    // place if it came first.
    b.erase(n / 3, n / 60);                                  // deleted
    b.insert(n / 6, "inserted, not in the source");          // inserted
    pairs.push_back({"program slice, edited", a, b});
    pairs.push_back({"program slice, overlapping slice", a, self.substr(n / 2, n)});
    return pairs;
}

void expect_round_trips(const std::vector<file_pair> &pairs) {
    for (const file_pair &p : pairs) {
        for (const encoder &e : ENCODERS) {
            std::string delta;
            // A failed ASSERT leaves only this helper and skips its remaining pairs; the calling
            // test goes on.
            ASSERT_EQ(encode(e, p.source, p.target, &delta), 0) << p.name << ", " << e.name;
            ASSERT_GE(delta.size(), 8u);
            EXPECT_EQ(apply_delta(p.source, delta), p.target) << p.name << ", " << e.name;
            // Below 3 bytes the split would make empty blocks: 2 bytes give sizes 0, 1 and 1.
            if (p.source.size() >= 3) {
                EXPECT_EQ(apply_delta(p.source, delta, 3), p.target)
                    << p.name << ", " << e.name << ", source in three blocks";
            }
        }
    }
}

}  // namespace

TEST(BinaryDeltaRoundTripTest, SyntheticPairs) {
    expect_round_trips(synthetic_pairs());
}

TEST(BinaryDeltaRoundTripTest, RealBinaries) {
    std::vector<file_pair> const pairs = binary_pairs();
    ASSERT_FALSE(pairs.empty());
    expect_round_trips(pairs);
    // Real data has content worth copying: each delta is well below the target's size.
    for (const encoder &e : ENCODERS) {
        std::string delta;
        ASSERT_EQ(encode(e, pairs[0].source, pairs[0].target, &delta), 0);
        // Only the edited slice is held to this bound: half of the overlapping target lies beyond
        // its source.
        EXPECT_LT(delta.size(), pairs[0].target.size() / 4) << e.name;
    }
}

TEST(BinaryDeltaRoundTripTest, ThroughTheProgram) {
    temp_dir dir;
    std::string const source = delta_data::random_bytes(50000, 7);
    std::string const target = delta_data::edited(source, 8);
    std::string const from = dir.write("from", source);
    std::string const to = dir.write("to", target);
    std::vector<std::vector<std::string>> const commands = {
        {"--bdiff", from, to}, {"--bdiff", "-B", "17", from, to}, {"--rabdiff", from, to}};
    for (const auto &args : commands) {
        run_result const delta = run_seam(args);
        ASSERT_EQ(delta.status, 0) << args[0] << " " << delta.err;
        EXPECT_LT(delta.out.size(), target.size() / 2) << args[0];
        run_result const patched = run_seam({"--bpatch", from, dir.write("delta", delta.out)});
        EXPECT_EQ(patched.status, 0) << args[0];
        // EXPECT_EQ would print both binary strings on a mismatch; EXPECT_TRUE does not.
        EXPECT_TRUE(patched.out == target) << args[0];
    }
}
