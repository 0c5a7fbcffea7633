// bdiff_encode_test.cpp - the block-hash encoder: the index and its layout, deltas with exact
// bytes for the cases that pin the output down, the candidate bound, buckets crowded with other
// checksums, agreement with a plain reading of the rules on varied data, and failures of
// memory, sink and input shape.
#include "bindelta/bdiff_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "delta_test_data.h"
#include "reference_encoders.h"
#include "support/test_support.h"

namespace {

using reference::copy;
using reference::header;
using reference::literal;

struct encoded {
    int rc;
    std::string out;
};

encoded run_bdiff(std::string_view source, std::string_view target, int32_t block_size) {
    test_memfile s(source), t(target);
    string_sink out;
    output_sink const sink = out.sink();
    bdiff_options const options = {block_size};
    int const rc = bdiff_encode(s, t, &options, &sink);
    return {rc, out.out};
}

std::string bdiff(std::string_view source, std::string_view target, int32_t block_size = 16) {
    encoded const e = run_bdiff(source, target, block_size);
    EXPECT_EQ(e.rc, 0);
    return e.out;
}

// x with four bytes from at on nudged so that the delta checksum stays the same: +1, -1 at at
// and at + 1 keep both sums; -1, +1 at at + 3 and at + 4 restore the weighted one.
std::string same_checksum(std::string x, size_t at) {
    x[at] = char(x[at] + 1);
    x[at + 1] = char(x[at + 1] - 1);
    x[at + 3] = char(x[at + 3] - 1);
    x[at + 4] = char(x[at + 4] + 1);
    return x;
}

// The offsets of the entries of checksum hash, in index order.
std::vector<int32_t> offsets_of(const block_index &index, uint32_t hash) {
    std::vector<int32_t> offsets;
    uint32_t const b = index_bucket(hash, index.bits);
    for (int32_t i = index.bucket_starts[b]; i < index.bucket_starts[b + 1]; i++) {
        block_entry const e = index_entry(&index, b, i);
        if (e.hash == hash) offsets.push_back(e.offset);
    }
    return offsets;
}

// The entries of other checksums than hash in hash's bucket of the index that the encoder
// builds for source with 16-byte blocks, after checking that the index has bits bits.
int32_t others_in_bucket(std::string_view source, uint32_t hash, int bits) {
    block_index index;
    membuf const range = {source.data(), int32_t(source.size())};
    if (block_index_build(&range, 16, &index) != 0) return -1;
    int32_t others = -1;
    if (index.bits == bits) {
        uint32_t const b = index_bucket(hash, index.bits);
        others = 0;
        for (int32_t i = index.bucket_starts[b]; i < index.bucket_starts[b + 1]; i++) {
            others += index_entry(&index, b, i).hash != hash ? 1 : 0;
        }
    }
    block_index_release(&index);
    return others;
}

// Checks the layout of an index of source: every block once, in the bucket of its checksum,
// each bucket ordered by (checksum, offset). Returns the indexed offsets.
std::vector<int64_t> check_layout(const block_index &index, std::string_view source,
                                  int32_t block_size) {
    int64_t const buckets = int64_t(1) << index.bits;
    EXPECT_EQ(index.bucket_starts[0], 0);
    EXPECT_EQ(index.bucket_starts[buckets], index.count);
    std::vector<int64_t> found;
    for (int64_t b = 0; b < buckets; b++) {
        EXPECT_LE(index.bucket_starts[b], index.bucket_starts[b + 1]);
        for (int32_t i = index.bucket_starts[b]; i < index.bucket_starts[b + 1]; i++) {
            block_entry const e = index_entry(&index, uint32_t(b), i);
            if (i > index.bucket_starts[b]) {
                block_entry const before = index_entry(&index, uint32_t(b), i - 1);
                EXPECT_TRUE(before.hash < e.hash ||
                            (before.hash == e.hash && before.offset < e.offset))
                    << "bucket " << b << " out of order at " << i;
            }
            EXPECT_EQ(e.hash,
                      reference::checksum(source.substr(size_t(e.offset), size_t(block_size))));
            EXPECT_EQ(index_bucket(e.hash, index.bits), uint32_t(b));
            found.push_back(e.offset);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// 16 bytes whose plain sum is low and whose sum weighted 16, 15, ..., 1 is high: the two halves
// of their checksum (no sum reaches the modulus). Both must be near those of a block of bytes
// around low / 16.
std::string block_with_sums(uint32_t low, uint32_t high) {
    int x[16];
    for (int k = 0; k < 16; k++) x[k] = int(low / 16) + (k < int(low % 16) ? 1 : 0);
    int64_t gap = int64_t(high);
    for (int k = 0; k < 16; k++) gap -= int64_t(16 - k) * x[k];
    // A unit moved from byte k + d to byte k raises the weighted sum by d.
    for (int i = 0; gap != 0; i++) {
        int const d = int(std::clamp<int64_t>(gap, -8, 8));
        int const k = i % 8;
        if (d > 0) {
            x[k]++;
            x[k + d]--;
        } else {
            x[k]--;
            x[k - d]++;
        }
        gap -= d;
    }
    std::string out;
    for (int v : x) {
        EXPECT_TRUE(v >= 0 && v <= 255);
        out.push_back(char(v));
    }
    return out;
}

// A block of random bytes from 0x40 to 0x69, whose sums leave room for bucket_mates().
std::string moderate_block(uint32_t seed) {
    std::string out = delta_data::random_bytes(16, seed, 42);
    for (char &c : out) c = char(c + 0x40);
    return out;
}

// count 16-byte blocks of distinct checksums, none equal to that of like, all in the bucket of
// like's checksum for a table of 2^bits buckets; their checksums lie on both sides of like's.
std::vector<std::string> bucket_mates(std::string_view like, int bits, size_t count) {
    uint32_t const hash = reference::checksum(like);
    uint32_t const low = hash & 0xFFFF, high = hash >> 16;
    std::vector<std::string> mates;
    for (int dh = 1; dh < 3000 && mates.size() < count; dh++) {
        for (int sign : {-1, 1}) {
            for (int dl = -40; dl <= 40 && mates.size() < count; dl++) {
                uint32_t const mate =
                    uint32_t(int64_t(high) + sign * dh) << 16 | uint32_t(int64_t(low) + dl);
                if (index_bucket(mate, bits) != index_bucket(hash, bits)) continue;
                mates.push_back(block_with_sums(uint32_t(int64_t(low) + dl),
                                                uint32_t(int64_t(high) + sign * dh)));
                EXPECT_EQ(reference::checksum(mates.back()), mate);
            }
        }
    }
    EXPECT_EQ(mates.size(), count);
    return mates;
}

}  // namespace

TEST(BlockBucketTest, AddsTheHighPartModuloTwoToThe32) {
    struct {
        uint32_t hash;
        int bits;
        uint32_t bucket;
    } const cases[] = {{0, 1, 0},
                       {5, 1, 1},
                       {0x12345678, 4, 0xF},
                       {0xFFFFFFFF, 1, 0},
                       {0xFFFFFFFF, 4, 0xE},
                       {0x00010000, 16, 1},
                       {0x80000000, 31, 1},
                       {0xFFFFFFFF, 31, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(block_bucket(c.hash, c.bits), c.bucket) << c.hash << " " << c.bits;
    }
}

TEST(BlockIndexTest, IndexesEveryBlockByBucketChecksumAndOffsetWithAShortLastBlock) {
    std::string const x = delta_data::random_bytes(16, 1);
    struct {
        std::string source;
        std::vector<int64_t> offsets;  // of the indexed blocks
    } const cases[] = {
        {x + delta_data::random_bytes(16, 2) + x + delta_data::random_bytes(16, 3) + x + "tail!!",
         {0, 16, 32, 48, 64, 80}},
        {x + x + x + x, {0, 16, 32, 48}},  // a multiple of B: the last block is a whole one
        {"short", {0}},                    // shorter than B: the whole source
    };
    for (const auto &c : cases) {
        block_index index;
        membuf const source = {c.source.data(), int32_t(c.source.size())};
        ASSERT_EQ(block_index_build(&source, 16, &index), 0);
        EXPECT_EQ(index.bits, 1);
        EXPECT_EQ(index.start, c.source.data());
        EXPECT_EQ(index.end, c.source.data() + c.source.size());
        EXPECT_EQ(index.count, int32_t(c.offsets.size()));
        EXPECT_EQ(check_layout(index, c.source, 16), c.offsets);
        block_index_release(&index);
    }
    // The three equal blocks of the first case lie side by side, lowest offset first.
    block_index index;
    membuf const source = {cases[0].source.data(), int32_t(cases[0].source.size())};
    ASSERT_EQ(block_index_build(&source, 16, &index), 0);
    EXPECT_EQ(offsets_of(index, reference::checksum(x)), (std::vector<int32_t>{0, 32, 64}));
    block_index_release(&index);
}

TEST(BlockIndexTest, OrdersCrowdedBucketsByChecksumThenOffset) {
    // Blocks of 40 checksums of one bucket, in a shuffled order and each several times: the
    // bucket holds every block of the source, ordered by checksum and each checksum by offset
    // (and a source of one checksum is in order from the start).
    int const bits = block_index_bits(200 * 16, 16);
    std::string const x = moderate_block(19);
    std::vector<std::string> const mates = bucket_mates(x, bits, 40);
    for (size_t kinds : {size_t(1), size_t(5), size_t(40)}) {
        std::mt19937 rng{uint32_t(kinds)};
        std::string source;
        for (int i = 0; i < 200; i++) source += mates[rng() % kinds];
        block_index index;
        membuf const range = {source.data(), int32_t(source.size())};
        ASSERT_EQ(block_index_build(&range, 16, &index), 0);
        ASSERT_EQ(index.bits, bits);
        std::vector<int64_t> all;
        for (int64_t at = 0; at < int64_t(source.size()); at += 16) all.push_back(at);
        EXPECT_EQ(check_layout(index, source, 16), all) << kinds;
        uint32_t const b = index_bucket(reference::checksum(x), bits);
        EXPECT_EQ(index.bucket_starts[b + 1] - index.bucket_starts[b], 200) << kinds;
        block_index_release(&index);
    }
}

TEST(BlockIndexTest, LargeIndexesKeepTheLayoutAcrossBucketGroups) {
    // Beyond 2^10 buckets the blocks are distributed in groups of neighbouring buckets first:
    // random blocks, a few blocks repeated all over (crowded buckets in several groups), and a
    // mix of both with a short last block.
    std::string const random = delta_data::random_bytes(16383 * 16, 30);
    std::string repeated;
    for (int i = 0; i < 16383; i++) repeated += delta_data::random_bytes(16, uint32_t(40 + i % 7));
    std::string mixed;
    for (int i = 0; i < 16383; i++) {
        mixed +=
            i % 3 == 0 ? random.substr(size_t(16 * i), 16) : repeated.substr(size_t(16 * i), 16);
    }
    mixed += "short";
    std::string const *const sources[] = {&random, &repeated, &mixed};
    for (std::string const *source : sources) {
        block_index index;
        membuf const range = {source->data(), int32_t(source->size())};
        ASSERT_EQ(block_index_build(&range, 16, &index), 0);
        ASSERT_GT(index.bits, 10);
        // The mixed source has 2^14 blocks, 8 << bits: its block numbers fill the most bits.
        if (source == &mixed) {
            ASSERT_EQ(index.block_bits, index.bits + 3);
        }
        std::vector<int64_t> all;
        for (int64_t at = 0; at < int64_t(source->size()); at += 16) all.push_back(at);
        EXPECT_EQ(check_layout(index, *source, 16), all);
        block_index_release(&index);
    }
}

TEST(BlockIndexTest, KeysWaitingInTheirGroupsFitTheirBytes) {
    struct {
        int bits, fine_bits;
    } const cases[] = {{1, 0}, {10, 0}, {11, 1}, {18, 8}, {23, 13}, {24, 13}, {30, 13}};
    for (const auto &c : cases) EXPECT_EQ(block_index_fine_bits(c.bits), c.fine_bits) << c.bits;
    // Up to 2^31 bytes of 16-byte blocks: 32 - bits high bits, the bucket within the group,
    // and the block number of at most bits + 3 bits; the bucket and high part in four bytes.
    for (int bits = 1; bits <= block_index_bits(INT32_MAX, 16); bits++) {
        int const fine = block_index_fine_bits(bits);
        EXPECT_LE(32 - bits + fine + bits + 3, 8 * BLOCK_KEY_BYTES) << bits;
        EXPECT_LE(32 - bits + fine, 32) << bits;
    }
}

TEST(BlockIndexTest, TakesBucketStartsEntriesAndScratch) {
    // An eighth as many buckets as blocks, rounded up to a power of two, at least 2.
    EXPECT_EQ(block_index_bits(1600, 16), 4);
    EXPECT_EQ(block_index_bits(128 << 20, 16), 21);
    EXPECT_EQ(block_index_bits(128 << 20, 4096), 13);
    EXPECT_EQ(block_index_bits(16 * 15, 16), 1);
    EXPECT_EQ(block_index_bits(16 * 16, 16), 2);
    EXPECT_EQ(block_index_bits(20, 16), 1);
    EXPECT_EQ(block_index_bits(0, 16), 1);

    // 100 blocks: 2^4 buckets. Three allocations: 17 bucket starts, 100 keys, and room for the
    // largest group of neighbouring buckets, through which each group is ordered, given back
    // once the keys are placed.
    std::string const source = delta_data::random_bytes(1600, 4);
    counting_heap heap;
    install_counting_hooks(&heap);
    block_index index;
    membuf const range = {source.data(), int32_t(source.size())};
    ASSERT_EQ(block_index_build(&range, 16, &index), 0);
    EXPECT_EQ(index.bits, 4);
    EXPECT_EQ(index.count, 100);
    EXPECT_EQ(heap.calls, 3);
    EXPECT_EQ(heap.live.size(), 2u);
    block_index_release(&index);
    EXPECT_TRUE(heap.live.empty());

    // One block repeated throughout is in order from the start: no scratch is taken.
    std::string const zeros(1600, '\0');
    membuf const zero_range = {zeros.data(), int32_t(zeros.size())};
    heap.calls = 0;
    ASSERT_EQ(block_index_build(&zero_range, 16, &index), 0);
    EXPECT_EQ(heap.calls, 2);
    uint32_t const zero_bucket = index_bucket(0, index.bits);
    for (int32_t i = 0; i < index.count; i++) {
        EXPECT_EQ(index_entry(&index, zero_bucket, i).offset, 16 * i);
        EXPECT_EQ(index_entry(&index, zero_bucket, i).hash, 0u);
    }
    block_index_release(&index);
    EXPECT_TRUE(heap.live.empty());

    // An empty source: two empty buckets, no entries, null bounds.
    membuf const empty = {nullptr, 0};
    ASSERT_EQ(block_index_build(&empty, 16, &index), 0);
    EXPECT_EQ(index.bits, 1);
    EXPECT_EQ(index.count, 0);
    EXPECT_EQ(index.bucket_starts[0], 0);
    EXPECT_EQ(index.bucket_starts[1], 0);
    EXPECT_EQ(index.bucket_starts[2], 0);
    EXPECT_EQ(index.keys, nullptr);
    EXPECT_EQ(index.start, nullptr);
    EXPECT_EQ(index.end, nullptr);
    EXPECT_EQ(heap.calls, 3);
    block_index_release(&index);
    EXPECT_TRUE(heap.live.empty());
}

TEST(BdiffEncodeTest, WritesTheDescribedDeltas) {
    std::string const r64 = delta_data::random_bytes(64, 5);
    std::string const r20 = delta_data::random_bytes(20, 6);
    std::string const r32 = delta_data::random_bytes(32, 7);
    std::string const x = delta_data::random_bytes(16, 8);
    std::string const y = delta_data::random_bytes(16, 9);
    std::string const z = delta_data::random_bytes(16, 10);
    std::string const lead255 = delta_data::random_bytes(255, 11);
    std::string const lead256 = delta_data::random_bytes(256, 12);
    std::string const stray = delta_data::random_bytes(30, 13);
    struct {
        const char *name;
        std::string source, target;
        int32_t block_size;
        std::string expected;
    } const cases[] = {
        {"empty target", r64, "", 16, header(r64)},
        {"both empty", "", "", 16, std::string(8, '\0')},
        {"empty source", "", r20, 16, std::string(8, '\0') + literal(r20)},
        {"identical 9 bytes", r64.substr(0, 9), r64.substr(0, 9), 16,
         header(r64.substr(0, 9)) + copy(0, 9)},
        {"identical 8 bytes", r64.substr(0, 8), r64.substr(0, 8), 16,
         header(r64.substr(0, 8)) + literal(r64.substr(0, 8))},
        {"identical 1 byte", "q", "q", 16, header("q") + literal("q")},
        {"identical 17 bytes", r64.substr(0, 17), r64.substr(0, 17), 16,
         header(r64.substr(0, 17)) + copy(0, 17)},
        {"a copy runs past its block", r64, r64, 16, header(r64) + copy(0, 64)},
        {"content off the block grid is found from the next boundary on", r64, r64.substr(5), 16,
         header(r64) + literal(r64.substr(5, 11)) + copy(16, 48)},
        {"block larger than the source: the source at the end of the target", r20,
         stray.substr(0, 10) + r20, 32, header(r20) + literal(stray.substr(0, 10)) + copy(0, 20)},
        {"equal agreements: the lowest offset wins", x + x + y, x, 16,
         header(x + x + y) + copy(0, 16)},
        {"a longer agreement wins", x + y + x + z, x + z, 16, header(x + y + x + z) + copy(32, 32)},
        {"a pending literal of 255 bytes", r32, lead255 + r32, 16,
         header(r32) + literal(lead255) + copy(0, 32)},
        {"a pending literal of 256 bytes", r32, lead256 + r32, 16,
         header(r32) + literal(lead256) + copy(0, 32)},
        {"a literal after the last copy", r32, r32 + lead255.substr(0, 3), 16,
         header(r32) + copy(0, 32) + literal(lead255.substr(0, 3))},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bdiff(c.source, c.target, c.block_size), c.expected) << c.name;
    // The literal forms themselves: 01 FF before 255 bytes, 03 00 01 00 00 before 256.
    EXPECT_EQ(bdiff(r32, lead255 + r32).substr(8, 2), std::string("\x01\xff"));
    EXPECT_EQ(bdiff(r32, lead256 + r32).substr(8, 5), std::string("\x03\x00\x01\x00\x00", 5));
}

TEST(BdiffEncodeTest, SameBytesInsideAWindowLargerThanTheSourceAreNotFound) {
    // With B = 32 the 20-byte source is one block; at the target's start the window holds 32
    // bytes, whose checksum is not the source's.
    std::string const source = delta_data::random_bytes(20, 14);
    std::string const target = source + delta_data::random_bytes(30, 15);
    for (size_t at = 0; at < 30; at++) {
        ASSERT_NE(reference::checksum(std::string_view(target).substr(at, 32)),
                  reference::checksum(source));
    }
    EXPECT_EQ(bdiff(source, target, 32), header(source) + literal(target));
}

TEST(BdiffEncodeTest, BlockSizesBelowSixteenCountAsSixteen) {
    // Content at source offset 17 is a block only when B is 17.
    std::string const source = delta_data::random_bytes(34, 16);
    std::string const target = source.substr(17);
    std::string const as16 = header(source) + literal(target);
    for (int32_t b : {0, -5, 10, 16, INT32_MIN}) EXPECT_EQ(bdiff(source, target, b), as16) << b;
    EXPECT_EQ(bdiff(source, target, 17), header(source) + copy(17, 17));
}

TEST(BdiffEncodeTest, EqualChecksumIsVerifiedByteByByte) {
    std::string const x = "ABCDEFGHIJKLMNOP";
    struct {
        size_t first_difference;
        std::string expected_ops;
    } const cases[] = {
        {0, literal(same_checksum(x, 0))},
        {8, literal(same_checksum(x, 8))},  // agrees on 8 bytes: too short
        {9, copy(0, 9) + literal(same_checksum(x, 9).substr(9))},
        {11, copy(0, 11) + literal(same_checksum(x, 11).substr(11))},
    };
    for (const auto &c : cases) {
        std::string const target = same_checksum(x, c.first_difference);
        ASSERT_EQ(reference::checksum(target), reference::checksum(x));
        ASSERT_NE(target, x);
        EXPECT_EQ(bdiff(x, target), header(x) + c.expected_ops) << c.first_difference;
    }
}

TEST(BdiffEncodeTest, ConsidersOnlyTheFirst128EntriesOfAChecksum) {
    // The source repeats block x n times and then holds z: only the last x agrees with the
    // target x z on 32 bytes, every other one on 16. Interleaved blocks of other checksums do
    // not count towards the bound.
    std::string const x = delta_data::random_bytes(16, 17);
    std::string const z = delta_data::random_bytes(16, 18);
    for (bool interleaved : {false, true}) {
        for (int n : {127, 128, 129, 300}) {
            std::string source;
            for (int i = 0; i < n; i++) {
                source += x;
                if (interleaved && i + 1 < n)
                    source += delta_data::random_bytes(16, uint32_t(100 + i));
            }
            int64_t const last_x = int64_t(source.size()) - 16;
            source += z;
            std::string const delta = bdiff(source, x + z);
            std::string const expected =
                n <= BDIFF_MAX_CANDIDATES
                    ? header(source) + copy(last_x, 32)
                    : header(source) + copy(0, 16) + copy(int64_t(source.size()) - 16, 16);
            EXPECT_EQ(delta, expected) << n << " " << interleaved;
            EXPECT_EQ(delta, reference::bdiff(source, x + z, 16)) << n << " " << interleaved;
            // Beyond the bound the delta differs from one that compares every entry.
            EXPECT_EQ(delta == reference::bdiff(source, x + z, 16, -1), n <= BDIFF_MAX_CANDIDATES);
        }
    }
}

TEST(BdiffEncodeTest, OtherChecksumsOfABucketNeitherCountNorChangeTheDelta) {
    // Blocks of other checksums in the bucket of x's sit between the copies of x: the bound
    // still counts only the entries of x's checksum.
    std::string const x = moderate_block(20);
    std::string const z = delta_data::random_bytes(16, 21);
    int const mates_between = 3;
    for (bool one_mate : {true, false}) {
        for (int n : {127, 128, 129, 300}) {
            // n copies of x, the mates between them and z, in the index the encoder builds.
            int32_t const blocks = n + (n - 1) * mates_between + 1;
            int const bits = block_index_bits(blocks * 16, 16);
            std::vector<std::string> const mates = bucket_mates(x, bits, mates_between);
            std::string source;
            for (int i = 0; i < n; i++) {
                source += x;
                for (int m = 0; i + 1 < n && m < mates_between; m++)
                    source += mates[one_mate ? 0 : size_t(m)];
            }
            int64_t const last_x = int64_t(source.size()) - 16;
            source += z;
            // The mates crowd x's bucket: every block but x's and z's is in it.
            ASSERT_EQ(others_in_bucket(source, reference::checksum(x), bits),
                      (n - 1) * mates_between)
                << n << " " << one_mate;
            std::string const delta = bdiff(source, x + z);
            std::string const expected =
                n <= BDIFF_MAX_CANDIDATES
                    ? header(source) + copy(last_x, 32)
                    : header(source) + copy(0, 16) + copy(int64_t(source.size()) - 16, 16);
            EXPECT_EQ(delta, expected) << n << " " << one_mate;
            EXPECT_EQ(delta, reference::bdiff(source, x + z, 16)) << n << " " << one_mate;
        }
    }
}

TEST(BdiffEncodeTest, WindowsLandingInACrowdedBucketFindExactlyTheirChecksum) {
    // A bucket filled with blocks of other checksums (one repeated, as in an image of one
    // non-zero block, or many distinct ones), below, above and around the entries looked for;
    // targets whose windows have x's checksum, a checksum of the bucket with no entry, or the
    // crowding one itself.
    std::string const x = moderate_block(22);
    int const bits = block_index_bits(1001 * 16, 16);  // the index of 1000 mates and x
    std::vector<std::string> const mates = bucket_mates(x, bits, 41);
    std::string const crowd = delta_data::repeat(mates[0], 1000);
    std::string distinct;
    for (int i = 0; i < 1000; i++) distinct += mates[1 + size_t(i) % 39];
    std::string const absent = mates[40];
    std::string const near_x = same_checksum(x, 9);  // agrees with x on its first 9 bytes
    ASSERT_EQ(reference::checksum(near_x), reference::checksum(x));
    struct {
        const char *name;
        std::string source;
    } const sources[] = {
        {"crowd then x", crowd + x},
        {"x then crowd", x + crowd},
        {"x inside the crowd", crowd.substr(0, 8000) + x + crowd.substr(8000)},
        {"distinct mates around x", distinct.substr(0, 4000) + x + distinct.substr(4000)},
        {"two x among distinct mates",
         distinct.substr(0, 320) + x + distinct.substr(320, 15344) + x},
    };
    struct {
        const char *name;
        std::string target;
    } const targets[] = {
        {"copies of x", delta_data::repeat(x, 20) + "!" + x},
        {"same checksum, other bytes", delta_data::repeat(near_x, 20)},
        {"a checksum of the bucket with no entry", delta_data::repeat(absent, 30)},
        {"the crowding blocks", crowd.substr(0, 600) + x + distinct.substr(0, 600)},
    };
    for (const auto &s : sources) {
        int32_t mate_blocks = 0;  // every block but the copies of x crowds x's bucket
        for (size_t at = 0; at < s.source.size(); at += 16) {
            mate_blocks += s.source.compare(at, 16, x) != 0 ? 1 : 0;
        }
        ASSERT_EQ(others_in_bucket(s.source, reference::checksum(x), bits), mate_blocks) << s.name;
        for (const auto &t : targets) {
            EXPECT_EQ(bdiff(s.source, t.target), reference::bdiff(s.source, t.target, 16))
                << s.name << " / " << t.name;
        }
    }
    // What the windows of x find: each copy of x (the lowest offset of the source's x), near_x
    // its first 9 bytes; an absent checksum nothing.
    std::string const source = crowd + x;
    EXPECT_EQ(bdiff(source, x + x), header(source) + copy(16000, 16) + copy(16000, 16));
    EXPECT_EQ(bdiff(source, near_x), header(source) + copy(16000, 9) + literal(near_x.substr(9)));
    EXPECT_EQ(bdiff(source, absent + absent), header(source) + literal(absent + absent));
}

struct varied_pair {
    std::string name, source, target;
};

// Pairs that exercise every rule: edits of random bytes, small alphabets, runs, periodic
// data, repeated blocks, zeros and sums that wrap the modulus.
std::vector<varied_pair> varied_pairs() {
    std::vector<varied_pair> pairs;
    for (uint32_t seed = 0; seed < 6; seed++) {
        std::string const s = delta_data::random_bytes(1500 + 700 * seed, seed);
        pairs.push_back({"edited random", s, delta_data::edited(s, seed + 50)});
        std::string const small = delta_data::random_bytes(1200, seed + 10, 3);
        pairs.push_back({"small alphabet", small, delta_data::edited(small, seed + 60)});
        std::string const runs = delta_data::byte_runs(2000, seed + 20);
        pairs.push_back({"byte runs", runs, delta_data::edited(runs, seed + 70)});
    }
    std::string const period = delta_data::repeat("0123456789abcdefXYZ", 120);
    pairs.push_back({"periodic", period, period.substr(7) + period.substr(0, 300)});
    std::string const blocks = delta_data::repeat(delta_data::random_bytes(16, 30), 100);
    pairs.push_back({"100 equal blocks", blocks, blocks.substr(3, 900) + "!" + blocks});
    std::string const zeros(4000, '\0');
    pairs.push_back({"zeros", zeros, zeros.substr(0, 1000) + "x" + zeros.substr(0, 2999)});
    // Sums that wrap the modulus inside one window, and windows shrinking at the end.
    std::string const high = std::string(2000, '\xff') + delta_data::random_bytes(1000, 31);
    pairs.push_back({"high bytes", high, delta_data::edited(high, 80)});
    return pairs;
}

TEST(BdiffEncodeTest, AgreesWithThePlainRulesOnVariedData) {
    for (const auto &p : varied_pairs()) {
        for (int32_t b : {16, 17, 20, 33, 64, 600}) {
            EXPECT_EQ(bdiff(p.source, p.target, b), reference::bdiff(p.source, p.target, b))
                << p.name << " B=" << b;
        }
    }
}

// The encoder on threads, cut into the smallest pieces so that inputs of a few KiB take many
// chunks, and copies run past the chunks' ends.
bdiff_threading tiny_pieces(int32_t threads, int32_t chunk, int32_t reach) {
    return {threads, chunk, reach, 1};
}

encoded run_threaded(std::string_view source, std::string_view target, int32_t block_size,
                     const bdiff_threading &threading, string_sink *out) {
    membuf const s = {source.data(), int32_t(source.size())};
    membuf const t = {target.data(), int32_t(target.size())};
    output_sink const sink = out->sink();
    bdiff_options const options = {block_size};
    return {block_hash_encode(&s, &t, &options, &sink, &threading), out->out};
}

class BdiffThreadsTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(BdiffThreadsTest, WritesTheOneThreadDeltaAndCallsTheSinkFromTheCaller) {
    std::vector<varied_pair> pairs = varied_pairs();
    std::string const some = delta_data::random_bytes(3000, 92);
    pairs.push_back({"empty source", "", some});
    pairs.push_back({"empty target", some, ""});
    pairs.push_back({"identical", some, some});
    for (const auto &p : pairs) {
        for (int32_t b : {16, 33, 600}) {
            std::string const expected = reference::bdiff(p.source, p.target, b);
            for (auto piece : {std::pair{1, 9}, {64, 16}, {700, 200}}) {
                string_sink out;
                encoded const e =
                    run_threaded(p.source, p.target, b,
                                 tiny_pieces(GetParam(), piece.first, piece.second), &out);
                EXPECT_EQ(e.rc, 0);
                EXPECT_EQ(e.out, expected) << p.name << " B=" << b << " chunk " << piece.first
                                           << " reach " << piece.second;
                EXPECT_EQ(out.calls_from_other_threads, 0);
            }
        }
    }
    // The driver's sizes, on a pair large enough to take threads.
    std::string const source = delta_data::random_bytes(6 << 20, 90);
    std::string const target = delta_data::edited(source, 91);
    string_sink out;
    encoded const e = run_threaded(source, target, 16, bdiff_threading_for(GetParam()), &out);
    EXPECT_EQ(e.rc, 0);
    EXPECT_TRUE(e.out == bdiff(source, target, 16));
}

TEST_P(BdiffThreadsTest, FailedAllocationOnAnyThreadWritesNothingAndLeaksNothing) {
    std::string const source = delta_data::random_bytes(3000, 42);
    std::string const target = delta_data::edited(source, 43);
    std::string const expected = reference::bdiff(source, target, 16);
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        string_sink out;
        encoded const e = run_threaded(source, target, 16, tiny_pieces(GetParam(), 64, 16), &out);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        if (heap.failures == 0) {
            ASSERT_EQ(e.rc, 0);
            EXPECT_EQ(e.out, expected);
            break;
        }
        ASSERT_EQ(e.rc, -1) << fail_at;
        EXPECT_EQ(out.calls, 0) << fail_at;
    }
}

TEST_P(BdiffThreadsTest, FailedSinkStopsAfterWhatItAcceptedAndLeaksNothing) {
    std::string const source = delta_data::random_bytes(2000, 44);
    std::string const target = delta_data::edited(source, 45);
    std::string const full = reference::bdiff(source, target, 16);
    for (int fail_after = 0;; fail_after++) {
        counting_heap heap;
        install_counting_hooks(&heap);
        string_sink out;
        out.fail_after = fail_after;
        encoded const e = run_threaded(source, target, 16, tiny_pieces(GetParam(), 64, 16), &out);
        EXPECT_TRUE(heap.live.empty());
        EXPECT_EQ(full.compare(0, out.out.size(), out.out), 0) << "not a prefix";
        if (e.rc == 0) {
            EXPECT_EQ(out.out, full);
            EXPECT_GT(fail_after, 3);
            break;
        }
        EXPECT_EQ(out.calls, fail_after);
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, BdiffThreadsTest, ::testing::Values(1, 2, 3, 8));

TEST(BdiffEncodeTest, SinkCallsFollowTheWriterRules) {
    std::string const source = delta_data::random_bytes(32, 40);
    test_memfile s(source), t("ab" + source + "c");
    string_sink out;
    output_sink const sink = out.sink();
    bdiff_options const options = {16};
    ASSERT_EQ(bdiff_encode(s, t, &options, &sink), 0);
    // Header, literal (prefix and bytes), copy, literal.
    EXPECT_EQ(out.range_counts, (std::vector<int32_t>{1, 2, 1, 2}));
    EXPECT_EQ(out.out, header(source) + literal("ab") + copy(0, 32) + literal("c"));
}

// Inputs cut into blocks anywhere (empty blocks included) give the delta of the same bytes in
// one block: a copy spans the cuts. Each joined input takes one allocation, given back before
// the call returns, and when it fails nothing is written and nothing kept.
TEST(BdiffEncodeTest, TakesMemfilesOfAnyBlocks) {
    std::string const source = delta_data::random_bytes(400, 41);
    std::string const target = delta_data::edited(source, 45);
    test_memfile one_source(source), one_target(target);
    test_memfile split_source(source, {20, 0, 180, 200});
    test_memfile split_target(target, {1, 0, int32_t(target.size()) - 1});
    bdiff_options const options = {16};
    std::string const expected = reference::bdiff(source, target, 16);
    struct {
        memfile *source, *target;
        int copies;
    } const cases[] = {{split_source, one_target, 1},
                       {one_source, split_target, 1},
                       {split_source, split_target, 2}};
    for (const auto &c : cases) {
        for (int fail_at = 0; fail_at <= c.copies; fail_at++) {
            counting_heap heap;
            heap.fail_at = fail_at;
            install_counting_hooks(&heap);
            string_sink out;
            output_sink const sink = out.sink();
            int const rc = bdiff_encode(c.source, c.target, &options, &sink);
            EXPECT_TRUE(heap.live.empty()) << fail_at;
            if (fail_at == 0) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(out.out, expected);
            } else {
                EXPECT_EQ(rc, -1) << fail_at;
                EXPECT_EQ(out.calls, 0) << fail_at;
            }
        }
    }
}

TEST(BdiffEncodeTest, FailedAllocationWritesNothingAndLeaksNothing) {
    std::string const source = delta_data::random_bytes(3000, 42);
    std::string const target = delta_data::edited(source, 43);
    test_memfile s(source), t(target);
    bdiff_options const options = {16};
    std::string const expected = reference::bdiff(source, target, 16);
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        string_sink out;
        output_sink const sink = out.sink();
        int const rc = bdiff_encode(s, t, &options, &sink);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        if (heap.failures == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(out.out, expected);
            // bucket starts, entries and the group scratch each failed once
            EXPECT_EQ(fail_at, 4);
            break;
        }
        ASSERT_EQ(rc, -1) << fail_at;
        EXPECT_EQ(out.calls, 0) << fail_at;
    }
}

TEST(BdiffEncodeTest, FailedSinkStopsAfterWhatItAcceptedAndLeaksNothing) {
    std::string const source = delta_data::random_bytes(2000, 44);
    std::string const target = delta_data::edited(source, 45);
    test_memfile s(source), t(target);
    bdiff_options const options = {16};
    std::string const full = reference::bdiff(source, target, 16);
    string_sink whole;
    output_sink const whole_sink = whole.sink();
    ASSERT_EQ(bdiff_encode(s, t, &options, &whole_sink), 0);
    ASSERT_GT(whole.calls, 3);
    for (int fail_after = 0; fail_after < whole.calls; fail_after++) {
        counting_heap heap;
        install_counting_hooks(&heap);
        string_sink out;
        out.fail_after = fail_after;
        output_sink const sink = out.sink();
        EXPECT_EQ(bdiff_encode(s, t, &options, &sink), -1);
        EXPECT_TRUE(heap.live.empty());
        EXPECT_EQ(out.calls, fail_after);
        EXPECT_EQ(full.compare(0, out.out.size(), out.out), 0) << "not a prefix";
    }
}
