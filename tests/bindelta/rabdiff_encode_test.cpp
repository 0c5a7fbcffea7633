// rabdiff_encode_test.cpp - the rolling-fingerprint encoder: its tables and window, the table of
// source chunks with its run records, finding and settling matches, deltas with exact bytes, the
// backward-step budget, agreement with a plain reading of the rules, and failures of memory,
// sink and input shape.
#include "bindelta/rabdiff_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delta_test_data.h"
#include "reference_encoders.h"
#include "support/test_support.h"

namespace {

using reference::copy;
using reference::header;
using reference::literal;

std::string rabdiff(std::string_view source, std::string_view target) {
    test_memfile s(source), t(target);
    string_sink out;
    output_sink const sink = out.sink();
    EXPECT_EQ(rabdiff_encode(s, t, &sink), 0);
    return out.out;
}

membuf range(std::string_view bytes) {
    return {bytes.data(), int32_t(bytes.size())};
}

// Every slot of a built table, in slot order.
std::vector<int32_t> all_slots(const fp_index &index) {
    std::vector<int32_t> slots;
    for (int32_t i = 0; i < index.slot_count; i++) slots.push_back(fp_slot(&index, uint64_t(i)));
    return slots;
}

// The non-empty slots of the table built from source, ascending.
std::vector<int32_t> stored_values(std::string_view source) {
    fp_index index;
    membuf const r = range(source);
    EXPECT_EQ(fp_index_build(&r, &index), 0);
    std::vector<int32_t> values;
    for (int32_t const value : all_slots(index)) {
        if (value != 0) values.push_back(value);
    }
    fp_index_release(&index);
    std::sort(values.begin(), values.end());
    return values;
}

int32_t slot_of(std::string_view source, std::string_view chunk) {
    fp_index index;
    membuf const r = range(source);
    EXPECT_EQ(fp_index_build(&r, &index), 0);
    int32_t const value =
        fp_slot(&index, reference::fingerprint(chunk) & uint64_t(index.slot_count - 1));
    fp_index_release(&index);
    return value;
}

std::vector<reference::match> matches(std::string_view source, std::string_view target) {
    fp_index index;
    membuf const s = range(source), t = range(target);
    EXPECT_EQ(fp_index_build(&s, &index), 0);
    fp_match_list list;
    EXPECT_EQ(fp_find_matches(&t, &index, &list), 0);
    std::vector<reference::match> found;
    for (int32_t i = 0; i < list.count; i++) {
        found.push_back(
            {list.items[i].source_offset, list.items[i].target_offset, list.items[i].length});
    }
    fp_match_list_release(&list);
    fp_index_release(&index);
    return found;
}

// Random bytes of which no two chunk fingerprints (at the given chunk starts) share a slot of
// a table of slot_count slots, and in which no byte is c.
std::string without_collisions(size_t size, const std::vector<size_t> &chunk_starts,
                               uint64_t slot_count, char c = 'c') {
    for (uint32_t seed = 1;; seed++) {
        std::string bytes = delta_data::random_bytes(size, seed);
        std::replace(bytes.begin(), bytes.end(), c, char(c + 1));
        std::vector<uint64_t> slots;
        for (size_t at : chunk_starts) {
            slots.push_back(reference::fingerprint(std::string_view(bytes).substr(at, 20)) &
                            (slot_count - 1));
        }
        std::sort(slots.begin(), slots.end());
        if (std::adjacent_find(slots.begin(), slots.end()) == slots.end()) return bytes;
    }
}

// The 200-byte source of 100 bytes of c at offsets 50 to 149, the rest not c; the chunks at
// 0, 20, 40, 140, 160 and the run chunk at 60 take six different slots.
std::string source_with_a_run() {
    std::string source = without_collisions(200, {0, 20, 40, 140, 160}, 32);
    std::fill(source.begin() + 50, source.begin() + 150, 'c');
    for (uint32_t seed = 1;; seed++) {
        std::vector<uint64_t> slots;
        for (size_t at : {0u, 20u, 40u, 60u, 140u, 160u}) {
            slots.push_back(reference::fingerprint(std::string_view(source).substr(at, 20)) & 31);
        }
        std::sort(slots.begin(), slots.end());
        if (std::adjacent_find(slots.begin(), slots.end()) == slots.end()) return source;
        // A collision with the run chunk: draw the rest again.
        std::string const other = without_collisions(200, {0, 20, 40, 140, 160}, 32, char(seed));
        for (size_t i = 0; i < 200; i++) {
            if (i < 50 || i >= 150) source[i] = other[i] == 'c' ? 'd' : other[i];
        }
    }
}

}  // namespace

TEST(FingerprintTablesTest, HoldTheCheckValues) {
    EXPECT_EQ(FP_SHIFT_TABLE[0], 0u);
    EXPECT_EQ(FP_SHIFT_TABLE[1], 0x36F7381AF4D70D33u);
    EXPECT_EQ(FP_SHIFT_TABLE[1], FP_POLY);
    EXPECT_EQ(FP_SHIFT_TABLE[255], 0xFD74E718D48AA6D1u);
    EXPECT_EQ(FP_DROP_TABLE[0], 0u);
    EXPECT_EQ(FP_DROP_TABLE[1], 0x1C3EB44B122426B2u);
    EXPECT_EQ(FP_DROP_TABLE[255], 0x026AF89073064557u);
    // U[b] is the fingerprint of b followed by 19 zero bytes.
    for (int b = 0; b < 256; b++) {
        EXPECT_EQ(FP_DROP_TABLE[b],
                  reference::fingerprint(std::string(1, char(b)) + std::string(19, '\0')));
    }
}

TEST(FpPushTest, FingerprintIsThatOfTheLastTwentyBytes) {
    fp_window w;
    fp_window_init(&w);
    for (int i = 0; i < 19; i++) fp_push(&w, 0);
    fp_push(&w, 1);
    EXPECT_EQ(w.fp, 1u);
    fp_window_init(&w);
    fp_push(&w, 1);
    for (int i = 0; i < 19; i++) fp_push(&w, 0);
    EXPECT_EQ(w.fp, FP_DROP_TABLE[1]);

    std::string const bytes = delta_data::random_bytes(300, 1) + std::string(40, '\xff');
    fp_window_init(&w);
    for (size_t i = 0; i < bytes.size(); i++) {
        fp_push(&w, static_cast<unsigned char>(bytes[i]));
        size_t const from = i + 1 >= 20 ? i + 1 - 20 : 0;
        ASSERT_EQ(w.fp, reference::fingerprint(std::string_view(bytes).substr(from, i + 1 - from)))
            << i;
        ASSERT_LT(w.fp, uint64_t(1) << 61);
    }
}

TEST(FpChunkTest, FingerprintsTwentyBytesAtOnce) {
    std::string const bytes = delta_data::random_bytes(300, 3) + std::string(40, '\xff') +
                              std::string(19, '\0') + "\x01" + "\x01" + std::string(19, '\0');
    for (size_t from = 0; from + 20 <= bytes.size(); from++) {
        auto const *at = reinterpret_cast<const unsigned char *>(bytes.data() + from);
        ASSERT_EQ(fp_chunk(at), reference::fingerprint(std::string_view(bytes).substr(from, 20)))
            << from;
    }
    for (int b = 0; b < 256; b++) {
        for (int place = 0; place < 20; place++) {
            std::string one(20, '\0');
            one[size_t(place)] = char(b);
            ASSERT_EQ(fp_chunk(reinterpret_cast<const unsigned char *>(one.data())),
                      reference::fingerprint(one))
                << b << " at " << place;
        }
    }
}

TEST(FpIndexBuildTest, SlotCountIsAPowerOfTwoOfAtLeastTwoPerChunk) {
    struct {
        size_t size;
        int32_t slots;
    } const cases[] = {{0, 1},  {19, 1}, {20, 2},   {39, 2},     {40, 4},
                       {41, 4}, {60, 8}, {200, 32}, {1000, 128}, {1020, 128}};
    for (const auto &c : cases) {
        std::string const source = delta_data::random_bytes(c.size, 2);
        fp_index index;
        membuf const r = range(source);
        ASSERT_EQ(fp_index_build(&r, &index), 0);
        EXPECT_EQ(index.slot_count, c.slots) << c.size;
        fp_index_release(&index);
    }
}

TEST(FpIndexBuildTest, IndexesOnlyChunksThatAByteFollows) {
    std::string const bytes = without_collisions(41, {0, 20}, 4);
    EXPECT_EQ(stored_values(""), std::vector<int32_t>{});
    EXPECT_EQ(stored_values(bytes.substr(0, 20)), std::vector<int32_t>{});
    EXPECT_EQ(stored_values(bytes.substr(0, 21)), std::vector<int32_t>{20});
    EXPECT_EQ(stored_values(bytes.substr(0, 40)), std::vector<int32_t>{20});
    EXPECT_EQ(stored_values(bytes), (std::vector<int32_t>{20, 40}));
}

TEST(FpIndexBuildTest, ALongRunTakesOneSlotAndItsFurtherChunksAreSkipped) {
    std::string const source = source_with_a_run();
    // Chunks at 0, 20, 40, 140 and 160 as usual, the chunk at 60 as the run; 80 to 120 skipped.
    EXPECT_EQ(stored_values(source), (std::vector<int32_t>{20, 40, 60, 80, 160, 180}));
    EXPECT_EQ(slot_of(source, std::string(20, 'c')), 80);
}

TEST(FpIndexBuildTest, TheLongestRunOfAValueKeepsTheSlot) {
    // Runs of 'a' at the given [start, end) in 240 bytes without an 'a'.
    auto with_runs = [](std::vector<std::pair<size_t, size_t>> runs) {
        std::string bytes = delta_data::random_bytes(240, 8, 16);
        for (auto [from, to] : runs)
            std::fill(bytes.begin() + long(from), bytes.begin() + long(to), 'a');
        return bytes;
    };
    struct {
        const char *name;
        std::string source;
        int32_t slot;  // of twenty bytes 'a'
    } const cases[] = {
        // 40 bytes after the first at 20, recorded; 100 at 100: greater, recorded instead.
        {"a greater run later", with_runs({{20, 61}, {100, 201}}), 120},
        // An equal run is not greater: the first one stays.
        {"an equal run later", with_runs({{20, 81}, {100, 161}}), 40},
        // A shorter run is indexed chunk by chunk, its chunks replacing one another in the
        // slot; the recorded run is restored afterwards.
        {"a shorter run later", with_runs({{20, 121}, {140, 201}}), 40},
        // 21 equal bytes have 20 after the first: not a run, so the later chunk replaces it.
        {"21 bytes, then 21 bytes", with_runs({{20, 41}, {100, 121}}), 120},
        // 22 equal bytes are a run, restored over the later plain chunk.
        {"22 bytes, then 21 bytes", with_runs({{20, 42}, {100, 121}}), 40},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(slot_of(c.source, std::string(20, 'a')), c.slot) << c.name;
        fp_index index;
        membuf const r = range(c.source);
        ASSERT_EQ(fp_index_build(&r, &index), 0);
        EXPECT_EQ(all_slots(index), reference::fp_slots(c.source)) << c.name;
        fp_index_release(&index);
    }
}

TEST(FpIndexBuildTest, ALaterByteValueOverridesAnEarlierOneInASharedSlot) {
    // Two values whose runs of twenty share a slot of a 64-slot table.
    int lower = -1, higher = -1;
    for (int a = 2; a < 256 && lower < 0; a++) {  // 0 and 1 make the filler
        for (int b = a + 1; b < 256; b++) {
            if ((reference::fingerprint(std::string(20, char(a))) & 63) ==
                (reference::fingerprint(std::string(20, char(b))) & 63)) {
                lower = a, higher = b;
                break;
            }
        }
    }
    ASSERT_GE(lower, 0);
    std::string const r = delta_data::random_bytes(20, 4, 2);  // bytes 0 and 1 only
    ASSERT_GT(lower, 1);
    // The higher value's run comes first in the source and ends its first chunk at 40; the
    // lower value's run at 100 ends its first chunk at 120. 600 bytes: a table of 64 slots.
    std::string source = r + std::string(60, char(higher)) + r + std::string(60, char(lower));
    source += delta_data::random_bytes(600 - source.size(), 5, 2);
    EXPECT_EQ(slot_of(source, std::string(20, char(lower))), 40);
}

TEST(FpIndexBuildTest, MatchesThePlainRulesOnVariedData) {
    std::vector<std::string> sources = {
        delta_data::random_bytes(5000, 6),
        delta_data::byte_runs(6000, 7, 200),
        delta_data::byte_runs(6000, 8, 25),
        std::string(3000, '\0'),
        std::string(1000, 'x') + delta_data::random_bytes(100, 9) + std::string(3000, 'x'),
        delta_data::repeat("ab", 2000),
        delta_data::random_bytes(5000, 10, 2),
    };
    for (size_t i = 0; i < sources.size(); i++) {
        fp_index index;
        membuf const r = range(sources[i]);
        ASSERT_EQ(fp_index_build(&r, &index), 0);
        EXPECT_EQ(all_slots(index), reference::fp_slots(sources[i])) << i;
        fp_index_release(&index);
    }
}

TEST(FpIndexBuildThreadsTest, ByRangesGivesTheSameTable) {
    // Runs that cross the ends of ranges and batches, records beaten later, runs reaching the
    // end of the source: each table built by ranges must be the serial one.
    std::string runs_across = delta_data::byte_runs(9000, 31, 300);
    runs_across += std::string(777, 'q') + delta_data::random_bytes(50, 32) + std::string(901, 'q');
    std::vector<std::string> const sources = {
        delta_data::random_bytes(5000, 6),
        delta_data::byte_runs(6000, 7, 200),
        delta_data::byte_runs(6000, 8, 25),
        delta_data::byte_runs(7000, 33, 60),
        std::string(3000, '\0'),
        std::string(1000, 'x') + delta_data::random_bytes(100, 9) + std::string(3000, 'x'),
        delta_data::repeat("ab", 2000),
        runs_across,
        std::string(41, 'z'),
    };
    for (size_t i = 0; i < sources.size(); i++) {
        membuf const r = range(sources[i]);
        fp_index serial;
        ASSERT_EQ(fp_index_build(&r, &serial), 0);
        std::vector<int32_t> const expected = all_slots(serial);
        for (int32_t const threads : {2, 3, 8}) {
            for (int32_t const batch : {1, 3, 7, 64, 100000}) {
                std::vector<unsigned char> slots(size_t(serial.slot_count) * 4 + 3, 0);
                fp_index split = serial;
                split.slots = slots.data();
                ASSERT_EQ(fp_index_fill_split(&split, threads, batch), 0);
                EXPECT_EQ(all_slots(split), expected) << i << " " << threads << " " << batch;
            }
        }
        fp_index_release(&serial);
    }
}

TEST(FpIndexBuildThreadsTest, ByRangesFailsCleanlyWhenMemoryRunsOut) {
    // Many heads in every range: the lists of heads grow on the threads.
    std::string const source = delta_data::byte_runs(40000, 34, 120);
    membuf const r = range(source);
    fp_index serial;
    ASSERT_EQ(fp_index_build(&r, &serial), 0);
    std::vector<int32_t> const expected = all_slots(serial);
    int failures = 0;
    for (int fail_at = 1;; fail_at++) {
        std::vector<unsigned char> slots(size_t(serial.slot_count) * 4 + 3, 0);
        fp_index split = serial;
        split.slots = slots.data();
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        int const rc = fp_index_fill_split(&split, 3, 500);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        if (heap.failures == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(all_slots(split), expected);
            break;
        }
        EXPECT_EQ(rc, -1) << fail_at;
        failures++;
    }
    EXPECT_GE(failures, 4);  // the slot numbers and the first growth of each range's heads
    fp_index_release(&serial);
}

TEST(FpFindMatchesTest, TheRunExampleGivesThreeMatchesAndThreeCopies) {
    std::string const source = source_with_a_run();
    std::string const target(200, 'c');
    EXPECT_EQ(matches(source, target),
              (std::vector<reference::match>{{60, 0, 90}, {50, 61, 100}, {50, 132, 68}}));
    EXPECT_EQ(rabdiff(source, target), header(source) + copy(60, 61) + copy(50, 71) + copy(50, 68));
}

TEST(FpFindMatchesTest, SlotsAreTrustedAndTheBytesDecide) {
    // A 21-byte source has one chunk in a table of two slots. A target window with another
    // fingerprint but the same slot is widened when its last byte agrees: 12 agreeing bytes
    // make a match, 11 do not.
    std::string const source = delta_data::random_bytes(21, 11);
    uint64_t const chunk_slot = reference::fingerprint(source.substr(0, 20)) & 1;
    for (size_t agreeing : {12u, 11u}) {
        std::string target;
        for (uint32_t seed = 1;; seed++) {
            target = delta_data::random_bytes(20 - agreeing, seed) +
                     source.substr(20 - agreeing, agreeing);
            uint64_t const fp = reference::fingerprint(target);
            if ((fp & 1) == chunk_slot && fp != reference::fingerprint(source.substr(0, 20)) &&
                target[20 - agreeing - 1] != source[20 - agreeing - 1]) {
                break;
            }
        }
        int64_t const at = int64_t(20 - agreeing);
        if (agreeing == 12) {
            EXPECT_EQ(matches(source, target), (std::vector<reference::match>{{at, at, 12}}));
            EXPECT_EQ(rabdiff(source, target),
                      header(source) + literal(target.substr(0, 8)) + copy(8, 12));
        } else {
            EXPECT_TRUE(matches(source, target).empty());
        }
    }
}

TEST(FpFindMatchesTest, NoMatchBeforeTwentyTargetBytes) {
    std::string const source = without_collisions(41, {0, 20}, 4);
    EXPECT_TRUE(matches(source, source.substr(0, 19)).empty());
    EXPECT_EQ(matches(source, source.substr(0, 20)), (std::vector<reference::match>{{0, 0, 20}}));
}

// The matches of target against the table of source, found by ranges scanned ahead.
std::vector<reference::match> split_matches(std::string_view source, std::string_view target,
                                            int32_t threads, int32_t parts,
                                            int64_t windows_per_event) {
    fp_index index;
    membuf const s = range(source), t = range(target);
    EXPECT_EQ(fp_index_build(&s, &index), 0);
    fp_match_list list;
    EXPECT_EQ(fp_find_matches_split(&t, &index, &list, threads, parts, windows_per_event), 0);
    std::vector<reference::match> found;
    for (int32_t i = 0; i < list.count; i++) {
        found.push_back(
            {list.items[i].source_offset, list.items[i].target_offset, list.items[i].length});
    }
    fp_match_list_release(&list);
    fp_index_release(&index);
    return found;
}

TEST(FpFindMatchesThreadsTest, RangesScannedAheadGiveTheSameMatches) {
    // Ranges far shorter than the matches, so that the scan enters ranges inside matches found
    // ahead; adjacent matches whose widening runs into the one before; periodic data, which
    // spends the backward budget part of the way in; and lists too short for their range.
    std::string const random = delta_data::random_bytes(30000, 40);
    std::string const runs = delta_data::byte_runs(20000, 41, 90);
    std::string adjacent;
    for (size_t at = 0; at + 64 <= random.size(); at += 97) adjacent += random.substr(at, 64);
    struct {
        const char *name;
        std::string source, target;
    } const cases[] = {
        {"edited", random, delta_data::edited(random, 42)},
        {"identical", random, random},
        {"adjacent pieces", random, adjacent},
        {"runs", runs, delta_data::edited(runs, 43)},
        {"periodic", delta_data::repeat("ab", 20000), delta_data::repeat("ba", 20000)},
        {"short target", random, random.substr(100, 25)},
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &c : cases) pairs.emplace_back(c.source, c.target);
    // Two-valued bytes before periodic ones: hits that widen backwards a little and are too
    // short to keep, then matches that spend the backward budget. The budget runs out at the
    // same match only when the short hits' steps count too.
    for (auto const &[seed, alphabet] : {std::pair{13u, 2}, std::pair{12u, 3}, std::pair{59u, 2}}) {
        std::string const bits = delta_data::random_bytes(3000 + seed * 37, seed, alphabet);
        pairs.emplace_back(bits + delta_data::repeat("ab", 1500),
                           delta_data::edited(bits, seed + 1000) + delta_data::repeat("ba", 1500));
    }
    for (size_t n = 0; n < pairs.size(); n++) {
        auto const &[source, target] = pairs[n];
        std::vector<reference::match> const expected = matches(source, target);
        for (int32_t const parts : {1, 2, 7, 64, 1000}) {
            for (int64_t const windows_per_event : {1, 40, 1 << 30}) {
                EXPECT_EQ(split_matches(source, target, 3, parts, windows_per_event), expected)
                    << n << " " << parts << " " << windows_per_event;
            }
        }
    }
}

TEST(FpFindMatchesThreadsTest, RangesScannedAheadFailCleanlyWhenMemoryRunsOut) {
    std::string const source = delta_data::random_bytes(40000, 44);
    std::string const target = delta_data::edited(source, 45);
    std::vector<reference::match> const expected = matches(source, target);
    fp_index index;
    membuf const s = range(source), t = range(target);
    ASSERT_EQ(fp_index_build(&s, &index), 0);
    int failures = 0;
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        fp_match_list list;
        int const rc = fp_find_matches_split(&t, &index, &list, 3, 9, 1);
        if (rc == 0 && heap.failures == 0) {
            EXPECT_EQ(list.count, int32_t(expected.size()));
            fp_match_list_release(&list);
            EXPECT_TRUE(heap.live.empty());
            break;
        }
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        EXPECT_EQ(rc, -1) << fail_at;
        failures++;
    }
    EXPECT_GE(failures, 10);  // the ranges, the first growth of each range's list, the matches
    fp_index_release(&index);
}

TEST(FpSettleOverlapsTest, TheLaterMatchKeepsItsExtent) {
    struct {
        const char *name;
        std::vector<fp_match> found;
        int32_t target_size;
        std::vector<int32_t> lengths;
    } const cases[] = {
        {"disjoint", {{0, 0, 20}, {40, 20, 30}}, 60, {20, 30}},
        {"cut to where the later one starts", {{0, 0, 30}, {100, 18, 20}}, 50, {18, 20}},
        {"cut to 12 stays", {{0, 0, 30}, {100, 12, 20}}, 50, {12, 20}},
        {"cut to 11 is dropped", {{0, 0, 30}, {100, 11, 20}}, 50, {0, 20}},
        {"later one starts at the same place", {{0, 5, 30}, {100, 5, 40}}, 50, {0, 40}},
        {"later one starts before", {{0, 10, 30}, {100, 2, 40}}, 50, {0, 40}},
        {"a dropped match leaves the bound",
         {{0, 0, 40}, {100, 30, 30}, {200, 20, 40}},
         70,
         {20, 0, 40}},
        {"cut below 12 keeps the bound", {{0, 0, 14}, {100, 3, 11}, {200, 8, 20}}, 30, {0, 0, 20}},
    };
    for (const auto &c : cases) {
        std::vector<fp_match> items = c.found;
        fp_match_list list = {int32_t(items.size()), int32_t(items.size()), items.data()};
        fp_settle_overlaps(&list, c.target_size);
        std::vector<int32_t> lengths;
        for (const fp_match &m : items) lengths.push_back(m.length);
        EXPECT_EQ(lengths, c.lengths) << c.name;
    }
}

TEST(RabdiffEncodeTest, WritesTheDescribedDeltas) {
    std::string const r41 = delta_data::random_bytes(41, 13);
    std::string const r21 = r41.substr(0, 21);
    std::string const lead255 = delta_data::random_bytes(255, 14);
    std::string const lead256 = delta_data::random_bytes(256, 15);
    struct {
        const char *name;
        std::string source, target, expected;
    } const cases[] = {
        {"empty target", r41, "", header(r41)},
        {"empty source", "", r41, std::string(8, '\0') + literal(r41)},
        {"both empty", "", "", std::string(8, '\0')},
        {"source of 20 bytes", r41.substr(0, 20), r41, header(r41.substr(0, 20)) + literal(r41)},
        {"identical 20 bytes", r41.substr(0, 20), r41.substr(0, 20),
         header(r41.substr(0, 20)) + literal(r41.substr(0, 20))},
        {"identical 1 byte", "z", "z", header("z") + literal("z")},
        {"identical 21 bytes", r21, r21, header(r21) + copy(0, 21)},
        {"identical 30 bytes", r41.substr(0, 30), r41.substr(0, 30),
         header(r41.substr(0, 30)) + copy(0, 30)},
        {"identical 40 bytes", r41.substr(0, 40), r41.substr(0, 40),
         header(r41.substr(0, 40)) + copy(0, 40)},
        {"target of 19 bytes", r41, r41.substr(0, 19), header(r41) + literal(r41.substr(0, 19))},
        {"a literal of 255 bytes before a copy", r21, lead255 + r21,
         header(r21) + literal(lead255) + copy(0, 21)},
        {"a literal of 256 bytes before a copy", r21, lead256 + r21,
         header(r21) + literal(lead256) + copy(0, 21)},
        // The window hits the chunk at 20; widening runs back to source offset 5.
        {"backward widening reaches before the window", r41, "xy" + r41.substr(5),
         header(r41) + literal("xy") + copy(5, 36)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rabdiff(c.source, c.target), c.expected) << c.name;
        EXPECT_EQ(reference::rabdiff(c.source, c.target), c.expected) << c.name;
    }
    EXPECT_EQ(rabdiff(r21, lead255 + r21).substr(8, 2), std::string("\x01\xff"));
    EXPECT_EQ(rabdiff(r21, lead256 + r21).substr(8, 5), std::string("\x03\x00\x01\x00\x00", 5));
}

TEST(RabdiffEncodeTest, BackwardBudgetBoundsPeriodicDataOnlyOnceSpent) {
    // "abab..." against the same shifted by one byte: every chunk has one fingerprint, the slot
    // holds the last chunk, and every match widens back towards the start of the target.
    for (size_t size : {1000u, 2000u, 8000u, 20000u}) {
        std::string const source = delta_data::repeat("ab", size / 2);
        std::string const target = "b" + source.substr(0, size - 1);
        ASSERT_GE(RABDIFF_BACKWARD_BUDGET(int32_t(target.size())), 65536);
        std::string const unbounded = reference::rabdiff(source, target, false);
        std::string const bounded = reference::rabdiff(source, target, true);
        EXPECT_EQ(rabdiff(source, target), bounded) << size;
        // Small targets never spend the budget; larger ones do, and then differ.
        EXPECT_EQ(bounded == unbounded, size <= 2000) << size;
    }
    // Around the sizes at which the budget runs out during the scan: where it runs out decides
    // which widenings are held back, so a budget off by a few hundred steps shows here.
    for (size_t size = 2000; size <= 3200; size += 11) {
        std::string const source = delta_data::repeat("ab", size / 2);
        std::string const target = "b" + source.substr(0, size - 1);
        EXPECT_EQ(rabdiff(source, target), reference::rabdiff(source, target, true)) << size;
    }
}

TEST(RabdiffEncodeTest, AgreesWithThePlainRulesOnVariedData) {
    struct pair {
        std::string name, source, target;
    };
    std::vector<pair> pairs;
    for (uint32_t seed = 0; seed < 6; seed++) {
        std::string const s = delta_data::random_bytes(2000 + 900 * seed, seed);
        pairs.push_back({"edited random", s, delta_data::edited(s, seed + 50)});
        std::string const small = delta_data::random_bytes(2500, seed + 10, 2);
        pairs.push_back({"two-letter alphabet", small, delta_data::edited(small, seed + 60)});
        std::string const runs = delta_data::byte_runs(4000, seed + 20, 10 + 40 * int(seed));
        pairs.push_back({"byte runs", runs, delta_data::edited(runs, seed + 70)});
    }
    std::string const zeros(6000, '\0');
    std::string touched = zeros;
    touched[100] = 7;
    touched[3333] = 8;
    pairs.push_back({"zeros, two bytes changed", zeros, touched});
    std::string const period = delta_data::repeat("0123456789abcdefXYZ", 200);
    pairs.push_back({"period 19", period, period.substr(7) + "!" + period.substr(0, 500)});
    for (const auto &p : pairs) {
        EXPECT_EQ(rabdiff(p.source, p.target), reference::rabdiff(p.source, p.target)) << p.name;
    }
}

// Inputs cut into blocks anywhere (empty blocks included) give the delta of the same bytes in
// one block: a match spans the cuts. Each joined input takes one allocation, given back before
// the call returns, and when it fails nothing is written and nothing kept.
TEST(RabdiffEncodeTest, TakesMemfilesOfAnyBlocks) {
    std::string const source = delta_data::random_bytes(600, 16);
    std::string const target = delta_data::edited(source, 18);
    test_memfile one_source(source), one_target(target);
    test_memfile split_source(source, {30, 0, 7, 563});
    test_memfile split_target(target, {0, 29, int32_t(target.size()) - 29});
    std::string const expected = reference::rabdiff(source, target);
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
            int const rc = rabdiff_encode(c.source, c.target, &sink);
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

TEST(RabdiffEncodeTest, FailedAllocationWritesNothingAndLeaksNothing) {
    // Half of the 25-byte pieces hold a whole chunk: about 1,600 matches, so the list grows
    // twice after the slots are taken.
    std::string const source = delta_data::random_bytes(100000, 17);
    std::string target;
    for (size_t at = 0; at + 25 <= source.size(); at += 30) target += source.substr(at, 25) + "#";
    test_memfile s(source), t(target);
    std::string const expected = reference::rabdiff(source, target);
    int calls_needed = 0;
    for (int fail_at = 1;; fail_at++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        string_sink out;
        output_sink const sink = out.sink();
        int const rc = rabdiff_encode(s, t, &sink);
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        if (heap.failures == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(out.out, expected);
            calls_needed = heap.calls;
            break;
        }
        ASSERT_EQ(rc, -1) << fail_at;
        EXPECT_EQ(out.calls, 0) << fail_at;
    }
    EXPECT_EQ(calls_needed, 3);  // the slots and two growths of the list
}

TEST(FpIndexBuildTest, SlotsTakeThreeBytesBelow320MiBAndFourFromThere) {
    struct {
        int32_t size;
        int32_t bytes;
    } const cases[] = {
        {0, 3}, {41, 3}, {20 * (1 << 24) - 1, 3}, {20 * (1 << 24), 4}, {INT32_MAX, 4}};
    for (const auto &c : cases) EXPECT_EQ(fp_slot_bytes(c.size), c.bytes) << c.size;
}

TEST(RabdiffEncodeTest, TableTakesThreeBytesASlot) {
    // 1 MiB of random bytes: 52,428 chunks in a table of 131,072 slots, which takes 393,219
    // bytes (three a slot and three of room for reads), not 524,288. The delta is unchanged.
    std::string const source = delta_data::random_bytes(1 << 20, 20);
    std::string const target = delta_data::edited(source, 21);
    test_memfile s(source), t(target);
    counting_heap heap;
    heap.max_size = 3 * 131072 + 3;
    install_counting_hooks(&heap);
    string_sink out;
    output_sink const sink = out.sink();
    ASSERT_EQ(rabdiff_encode(s, t, &sink), 0);
    EXPECT_EQ(heap.failures, 0);
    EXPECT_EQ(out.out, reference::rabdiff(source, target));
}

TEST(RabdiffEncodeTest, FailedSinkStopsAfterWhatItAcceptedAndLeaksNothing) {
    std::string const source = delta_data::random_bytes(3000, 18);
    std::string const target = delta_data::edited(source, 19);
    test_memfile s(source), t(target);
    std::string const full = reference::rabdiff(source, target);
    string_sink whole;
    output_sink const whole_sink = whole.sink();
    ASSERT_EQ(rabdiff_encode(s, t, &whole_sink), 0);
    ASSERT_EQ(whole.out, full);
    ASSERT_GT(whole.calls, 3);
    for (int fail_after = 0; fail_after < whole.calls; fail_after++) {
        counting_heap heap;
        install_counting_hooks(&heap);
        string_sink out;
        out.fail_after = fail_after;
        output_sink const sink = out.sink();
        EXPECT_EQ(rabdiff_encode(s, t, &sink), -1);
        EXPECT_TRUE(heap.live.empty());
        EXPECT_EQ(out.calls, fail_after);
        EXPECT_EQ(full.compare(0, out.out.size(), out.out), 0) << "not a prefix";
    }
}

namespace {

class RabdiffThreadsTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(RabdiffThreadsTest, WritesTheOneThreadDeltaFromTheCallersThread) {
    // Large enough for the table to be cleared and the source summed on threads.
    std::string const source = delta_data::random_bytes(12 << 20, 95, 4);
    std::string const target = delta_data::edited(source, 96);
    membuf const s = {source.data(), int32_t(source.size())};
    membuf const t = {target.data(), int32_t(target.size())};
    string_sink alone, threaded;
    output_sink const alone_sink = alone.sink();
    output_sink const threaded_sink = threaded.sink();
    ASSERT_EQ(fingerprint_encode(&s, &t, &alone_sink, 1), 0);
    ASSERT_EQ(fingerprint_encode(&s, &t, &threaded_sink, GetParam()), 0);
    EXPECT_TRUE(threaded.out == alone.out);
    EXPECT_EQ(threaded.calls_from_other_threads, 0);
}

TEST_P(RabdiffThreadsTest, FailuresOnThreadsLeakNothing) {
    // Large enough for the table and the scan to be shared out: allocations failing at places
    // spread over the whole call (the table, its batches, the ranges and their records, the
    // matches), and a sink that fails after two calls, end the call with -1 and nothing held.
    std::string const source = delta_data::random_bytes(12 << 20, 97, 4);
    std::string const target = delta_data::edited(source, 98);
    membuf const s = {source.data(), int32_t(source.size())};
    membuf const t = {target.data(), int32_t(target.size())};
    for (int fail_at = 1, step = 1;; fail_at += step, step++) {
        counting_heap heap;
        heap.fail_at = fail_at;
        install_counting_hooks(&heap);
        string_sink out;
        output_sink const sink = out.sink();
        int const rc = fingerprint_encode(&s, &t, &sink, GetParam());
        ASSERT_TRUE(heap.live.empty()) << "leak when allocation " << fail_at << " fails";
        if (heap.failures == 0) {
            ASSERT_EQ(rc, 0);
            break;
        }
        EXPECT_EQ(rc, -1) << fail_at;
        EXPECT_EQ(out.calls, 0) << fail_at;
    }
    counting_heap heap;
    install_counting_hooks(&heap);
    string_sink out;
    out.fail_after = 2;
    output_sink const sink = out.sink();
    EXPECT_EQ(fingerprint_encode(&s, &t, &sink, GetParam()), -1);
    EXPECT_EQ(out.calls, 2);
    EXPECT_TRUE(heap.live.empty());
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, RabdiffThreadsTest, ::testing::Values(1, 2, 3, 8));

}  // namespace
