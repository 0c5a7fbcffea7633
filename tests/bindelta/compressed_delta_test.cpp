// The compressed delta form: round trips at every level, the same bytes at every thread count,
// damage of every kind refused with only whole checked windows written, bounded decoding, and
// clean failures when memory or a sink fails.
#include <gtest/gtest.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "bindelta/compressed_form.h"
#include "bindelta/compressed_plan.h"
#include "bindelta/compressed_write.h"
#include "delta_test_data.h"
#include "support/test_support.h"
#include "windowed_delta_checks.h"

namespace {

using namespace std::string_literals;
using windowed::applied;
using windowed::expect_window_prefix;
using windowed::run_bpatch;

// A compressed delta of target from source by the block-hash encoder (or the rolling one), in
// windows of window_size bytes, at level, encoded on threads threads, in batches whose coders
// hold at most batch_bytes (when not negative); *batches, when not null, gets how many it wrote.
std::string compressed_delta(const std::string &source, const std::string &target,
                             int32_t window_size, int32_t level = 0, bool rolling = false,
                             int32_t threads = 1, int64_t batch_bytes = -1,
                             int64_t *batches = nullptr) {
    test_memfile src(source);
    test_memfile tgt(target);
    string_sink out;
    output_sink const inner = out.sink();
    membuf const from = {source.data(), int32_t(source.size())};
    membuf const range = {target.data(), int32_t(target.size())};
    compressed_writer writer;
    EXPECT_EQ(compressed_writer_init(&writer, &from, &range, window_size, level, threads, &inner),
              0);
    if (batch_bytes >= 0) writer.batch_bytes = batch_bytes;
    bdiff_options const options = {16};
    int const rc = rolling ? rabdiff_encode(src, tgt, &writer.sink)
                           : bdiff_encode(src, tgt, &options, &writer.sink);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(compressed_writer_finish(&writer), 0);
    if (batches != nullptr) *batches = writer.batches;
    compressed_writer_release(&writer);
    return out.out;
}

// The spans of a compressed delta's windows, each from its body size to its body check.
std::vector<std::pair<size_t, size_t>> window_spans(const std::string &delta) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t at = COMPRESSED_HEADER_SIZE;
    while (at < delta.size()) {
        size_t const body = get_le32(reinterpret_cast<const unsigned char *>(delta.data() + at));
        spans.emplace_back(at, at + COMPRESSED_WINDOW_FRAMING + body);
        at += COMPRESSED_WINDOW_FRAMING + body;
    }
    EXPECT_EQ(at, delta.size());
    return spans;
}

struct pair_case {
    const char *name;
    std::string source;
    std::string target;
    int32_t window;
};

// bytes with every step-th one changed, as the addresses of an executable whose code moved.
std::string shifted_every(std::string bytes, size_t step) {
    for (size_t i = step / 2; i < bytes.size(); i += step) bytes[i] = char(bytes[i] + 3);
    return bytes;
}

// Copies of 24 bytes from all over source, each followed by 8 fresh bytes: each literal run's
// piece of aligned source (its length and some to spare) is longer than the run and its copy
// together, so that the pieces of a window outgrow its length.
std::string short_copies_between_runs(const std::string &source, size_t count) {
    std::mt19937 rng(17);
    std::string out;
    for (size_t i = 0; i < count; i++) {
        out += source.substr(rng() % (source.size() - 24) / 16 * 16, 24);
        out += delta_data::random_bytes(8, uint32_t(100 + i));
    }
    return out;
}

// source with a piece of 20 bytes from far away over every 500th to 480th byte: short copies
// from far between near ones, which the compressed form keeps as literals.
std::string far_pieces(std::string bytes) {
    std::string const from = bytes;
    for (size_t i = 480, k = 0; i + 20 <= bytes.size(); i += 500, k++) {
        bytes.replace(i, 20, from, (from.size() / 2 + 7919 * k) % (from.size() - 20), 20);
    }
    return bytes;
}

std::vector<pair_case> edge_cases() {
    std::string const some = delta_data::random_bytes(5000, 1);
    std::string const text = delta_data::random_bytes(20000, 2, 8);
    std::string const wide = delta_data::random_bytes(65536, 16);
    return {
        {"both empty", "", "", 64},
        {"empty source", "", some, 1000},
        {"empty target", some, "", 1000},
        {"one byte", "a", "b", 64},
        {"one byte of each", "a", "a", 1},
        {"all literal", some, delta_data::random_bytes(3000, 3), 512},
        {"all copies", some, some.substr(1000) + some.substr(0, 1000), 777},
        {"on a window boundary", some, some.substr(0, 4096), 1024},
        {"several windows", text, delta_data::edited(text, 4) + text.substr(0, 3000), 1500},
        {"windows of one byte", some.substr(0, 300), delta_data::edited(some.substr(0, 300), 5), 1},
        {"runs", delta_data::byte_runs(8000, 6), delta_data::byte_runs(9000, 7), 2000},
        {"changes that keep the layout", some, shifted_every(some, 40), 2000},
        {"code that moved, across windows", some,
         some.substr(0, 1500) + delta_data::random_bytes(77, 9) +
             shifted_every(some.substr(1500), 16),
         1024},
        {"a last window shorter than its pieces of source", wide,
         short_copies_between_runs(wide, 3000), 1 << 20},
        {"short copies from far between near ones", wide, far_pieces(wide), 30000},
    };
}

TEST(CompressedDeltaTest, EdgeCasesRoundTripAtEveryLevel) {
    for (const pair_case &c : edge_cases()) {
        for (int32_t level = 1; level <= SEAM_COMPRESS_LEVEL_MAX; level++) {
            for (bool rolling : {false, true}) {
                std::string const delta =
                    compressed_delta(c.source, c.target, c.window, level, rolling);
                applied const r = run_bpatch(c.source, delta, SEAM_CALL_CHECKED_ONLY);
                EXPECT_EQ(r.rc, 0) << c.name << " level " << level;
                EXPECT_TRUE(r.out == c.target) << c.name << " level " << level;
            }
        }
    }
}

TEST(CompressedDeltaTest, TheCallsWriteItAtEveryLevelAndBothEncoders) {
    std::string const source = delta_data::random_bytes(300000, 11, 16);
    std::string const target = delta_data::edited(source, 12);
    for (int32_t level = 0; level <= SEAM_COMPRESS_LEVEL_MAX; level++) {
        for (bool rolling : {false, true}) {
            test_memfile src(source), tgt(target);
            string_sink out;
            output_sink const sink = out.sink();
            seam_call_ext ext;
            seam_call_ext_init(&ext);
            ext.call.flags |= SEAM_CALL_COMPRESSED_DELTA | SEAM_CALL_CHECKED_DELTA;
            ext.level = level;
            bdiff_options const options = {16};
            ASSERT_EQ(rolling ? rabdiff_encode_call(src, tgt, &sink, &ext.call)
                              : bdiff_encode_call(src, tgt, &options, &sink, &ext.call),
                      0);
            EXPECT_EQ(get_le32(reinterpret_cast<const unsigned char *>(out.out.data())),
                      COMPRESSED_MAGIC);
            EXPECT_TRUE(run_bpatch(source, out.out).out == target) << level;
            test_memfile patch(out.out);
            delta_header header;
            ASSERT_EQ(delta_header_read(patch, &header, nullptr), 0);
            EXPECT_EQ(header.form, SEAM_DELTA_COMPRESSED);
            EXPECT_EQ(header.version, 1);
            EXPECT_EQ(header.window_size, COMPRESSED_WINDOW_SIZE);
            EXPECT_EQ(header.target_size, int64_t(target.size()));
            EXPECT_EQ(header.source_size, int64_t(source.size()));
        }
    }
}

// Copies go on through changes that keep the layout, storing the differences: the delta holds
// an added stream and is far smaller than the changed bytes' literals would make it.
TEST(CompressedDeltaTest, CopiesGoOnThroughChangesThatKeepTheLayout) {
    std::string const source = delta_data::random_bytes(200000, 15);
    std::string const target = shifted_every(source, 64);
    for (bool rolling : {false, true}) {
        std::string const delta = compressed_delta(source, target, 1 << 20, 0, rolling);
        EXPECT_TRUE(run_bpatch(source, delta).out == target);
        auto const *modes = reinterpret_cast<const unsigned char *>(delta.data()) +
                            COMPRESSED_HEADER_SIZE + COMPRESSED_AT_BODY;
        EXPECT_NE(*modes & (1u << STREAM_ADDED), 0u) << rolling;
        EXPECT_LT(delta.size(), target.size() / 64) << rolling;
    }
}

// A short copy from far away costs more as two far addresses and a command than its bytes as
// literals, and becomes one; a long one, or a near one, stays a copy; literal runs join.
TEST(CompressedDeltaTest, CopiesThatCostMoreThanTheirBytesBecomeLiterals) {
    std::vector<window_operation> const ops = {
        {0, 1000, 100, false},  {100, 900000, 20, false},   {120, 1120, 200, false},
        {320, -1, 5, false},    {325, 5000000, 200, false}, {525, 1520, 20, false},
        {545, 1540, 30, false}, {575, -1, 3, false},        {578, 700000, 12, false},
        {590, -1, 4, false},
    };
    std::vector<window_operation> out(ops.size());
    int64_t const n = drop_costly_copies(ops.data(), int64_t(ops.size()), out.data());
    std::vector<window_operation> const expected = {
        {0, 1000, 100, false},  {100, -1, 20, false},       {120, 1120, 200, false},
        {320, -1, 5, false},    {325, 5000000, 200, false}, {525, 1520, 20, false},
        {545, 1540, 30, false}, {575, -1, 19, false},
    };
    ASSERT_EQ(n, int64_t(expected.size()));
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(out[i].at, expected[i].at) << i;
        EXPECT_EQ(out[i].offset, expected[i].offset) << i;
        EXPECT_EQ(out[i].length, expected[i].length) << i;
        EXPECT_FALSE(out[i].added) << i;
    }
}

// New text among the literals is compressed beside a range of the source from level 3 on, and
// applies at every level.
TEST(CompressedDeltaTest, NewTextIsCompressedBesideARangeOfTheSource) {
    std::string const source = delta_data::random_bytes(400000, 31, 16);
    std::string const target =
        source.substr(0, 150000) + delta_data::random_bytes(30000, 32, 16) + source.substr(150000);
    for (int32_t level = 1; level <= SEAM_COMPRESS_LEVEL_MAX; level++) {
        for (bool rolling : {false, true}) {
            std::string const delta = compressed_delta(source, target, 1 << 20, level, rolling);
            EXPECT_TRUE(run_bpatch(source, delta).out == target) << level;
            auto const modes =
                static_cast<unsigned char>(delta[COMPRESSED_HEADER_SIZE + COMPRESSED_AT_BODY]);
            EXPECT_EQ((modes & STREAM_LITERALS_SOURCE_RANGE) != 0, level >= 3) << level;
        }
    }
}

TEST(CompressedDeltaTest, ALevelOutsideTheRangeIsRefusedBeforeAnythingIsWritten) {
    for (int32_t level : {-1, SEAM_COMPRESS_LEVEL_MAX + 1}) {
        test_memfile src("abc"s), tgt("abcd"s);
        string_sink out;
        output_sink const sink = out.sink();
        seam_call_ext ext;
        seam_call_ext_init(&ext);
        ext.call.flags |= SEAM_CALL_COMPRESSED_DELTA;
        ext.level = level;
        EXPECT_EQ(rabdiff_encode_call(src, tgt, &sink, &ext.call), -1);
        EXPECT_EQ(ext.call.error.code, SEAM_ERROR_BAD_ARGUMENT);
        EXPECT_EQ(ext.call.error.detail, SEAM_DETAIL_COMPRESS_LEVEL);
        EXPECT_EQ(out.calls, 0);
        char text[128];
        seam_error_text(&ext.call.error, text, int32_t(sizeof text));
        EXPECT_STREQ(text, "the compression level is outside 1 to 9");
    }
}

TEST(CompressedDeltaTest, TheSameBytesWhateverTheThreadCount) {
    std::string const source = delta_data::random_bytes(60000, 21, 32);
    std::string const target = delta_data::edited(source, 22) + source.substr(0, 9000);
    for (int32_t level : {0, int32_t(SEAM_COMPRESS_LEVEL_MAX)}) {
        for (bool rolling : {false, true}) {
            std::string const one = compressed_delta(source, target, 4000, level, rolling, 1);
            for (int32_t threads : {2, 3, 8}) {
                // In batches as the inputs' size allows, and in batches of one window a thread.
                EXPECT_TRUE(compressed_delta(source, target, 4000, level, rolling, threads) == one)
                    << threads << " level " << level;
                EXPECT_TRUE(compressed_delta(source, target, 4000, level, rolling, threads,
                                             INT64_MAX) == one)
                    << threads << " level " << level;
            }
            EXPECT_TRUE(run_bpatch(source, one).out == target);
        }
    }
}

// A batch takes one window a thread, but no more than keep its coders within the writer's
// batch_bytes, each counted at what the largest coder holds, and at least four windows' length.
// Copies alone make streams too short to compress, so that no coder outgrows four windows of
// 64 KiB and the batches fall where the bytes say; literals that zstd takes make the coders grow
// past that, and the batches shrink as they do. The bytes are the same throughout.
TEST(CompressedDeltaTest, ABatchOnThreadsTakesNoMoreWindowsThanItsBytesAllow) {
    std::string const copied = delta_data::random_bytes(12 * 65536, 23);
    std::string const one = compressed_delta(copied, copied, 65536);
    int64_t const coder = 4 * 65536;
    struct cap {
        int64_t bytes;
        int64_t batches;  // of 12 windows at 3 threads
    };
    for (cap const c : {cap{INT64_MAX, 4}, cap{3 * coder, 4}, cap{3 * coder - 1, 6},
                        cap{2 * coder, 6}, cap{coder, 12}, cap{0, 12}}) {
        int64_t batches = 0;
        EXPECT_TRUE(compressed_delta(copied, copied, 65536, 0, false, 3, c.bytes, &batches) == one)
            << c.bytes;
        EXPECT_EQ(batches, c.batches) << c.bytes;
    }
    std::string const source = delta_data::random_bytes(60000, 24, 32);
    std::string const target = delta_data::edited(source, 25) + source.substr(0, 9000);
    std::string const serial = compressed_delta(source, target, 2000);
    int64_t full = 0, capped = 0;
    EXPECT_TRUE(compressed_delta(source, target, 2000, 0, false, 4, INT64_MAX, &full) == serial);
    EXPECT_TRUE(compressed_delta(source, target, 2000, 0, false, 4, 4 * 4 * 2000, &capped) ==
                serial);
    EXPECT_EQ(full, (int64_t(target.size()) + 4 * 2000 - 1) / (4 * 2000));
    EXPECT_GT(capped, full);
    EXPECT_TRUE(run_bpatch(source, serial).out == target);
}

// Two applications that wrote the same bytes and failed the same way.
void expect_same(const applied &one, const applied &other, const std::string &what) {
    EXPECT_EQ(one.rc, other.rc) << what;
    EXPECT_TRUE(one.out == other.out) << what;
    EXPECT_EQ(one.error.code, other.error.code) << what;
    EXPECT_EQ(one.error.detail, other.error.detail) << what;
    EXPECT_EQ(one.error.position, other.error.position) << what;
    EXPECT_EQ(one.error.actual_size, other.error.actual_size) << what;
    EXPECT_EQ(one.error.expected_checksum, other.error.expected_checksum) << what;
    EXPECT_EQ(one.error.actual_checksum, other.error.actual_checksum) << what;
}

TEST(CompressedDeltaTest, ThreadsApplyTheSameBytesAndFailTheSameWay) {
    std::string const source = delta_data::random_bytes(9000, 61, 16);
    std::string const target = delta_data::edited(source, 62) +
                               delta_data::random_bytes(2500, 63, 4) + source.substr(0, 3000);
    int32_t const window = 700;
    std::string const delta = compressed_delta(source, target, window);
    std::vector<std::pair<size_t, size_t>> const spans = window_spans(delta);
    ASSERT_GE(spans.size(), 10u);
    std::vector<std::pair<std::string, std::string>> cases = {{"whole", delta}};
    for (size_t w : {size_t(0), size_t(3), size_t(8), spans.size() - 1}) {
        for (size_t at :
             {spans[w].first, spans[w].first + 4, spans[w].first + 13, spans[w].second - 1}) {
            std::string damaged = delta;
            damaged[at] = char(damaged[at] ^ 0x10);
            cases.emplace_back("flip at " + std::to_string(at), damaged);
        }
        cases.emplace_back("cut at " + std::to_string(spans[w].first + 9),
                           delta.substr(0, spans[w].first + 9));
    }
    std::string swapped = delta.substr(0, spans[4].first) +
                          delta.substr(spans[5].first, spans[5].second - spans[5].first) +
                          delta.substr(spans[4].first, spans[4].second - spans[4].first) +
                          delta.substr(spans[5].second);
    cases.emplace_back("windows swapped", swapped);
    cases.emplace_back("appended", delta + "\x01");
    for (const auto &[name, bytes] : cases) {
        applied const one = run_bpatch(source, bytes);
        if (name == "whole") {
            EXPECT_TRUE(one.out == target);
        }
        for (int32_t threads : {2, 3, 8}) {
            std::string const what = name + " at " + std::to_string(threads) + " threads";
            expect_same(one, run_bpatch(source, bytes, 0, {}, threads), what);
            // Blocks of delta and source that windows straddle.
            expect_same(one,
                        run_bpatch(source, bytes, 0,
                                   {int32_t(bytes.size() / 3), int32_t(bytes.size() / 3),
                                    int32_t(bytes.size() - bytes.size() / 3 * 2)},
                                   threads, {4000, 1, int32_t(source.size()) - 4001}),
                        what + ", in blocks");
        }
    }
}

TEST(CompressedDeltaTest, EveryFlipCutAndAppendOfASmallDeltaFails) {
    std::string const source = delta_data::random_bytes(600, 31, 4);
    std::string const target = delta_data::edited(source, 32) + "tail of new bytes";
    int32_t const window = 100;
    std::string const delta = compressed_delta(source, target, window);
    ASSERT_TRUE(run_bpatch(source, delta).out == target);
    ASSERT_GE(window_spans(delta).size(), 4u);
    windowed::expect_every_flip_cut_and_append_fails(source, target, delta, window);
}

TEST(CompressedDeltaTest, WindowsSwappedDroppedRepeatedOrSplicedFail) {
    std::string const source = delta_data::random_bytes(3000, 41, 16);
    std::string const target = delta_data::edited(source, 42);
    // Another target of the same size, from the same source.
    std::string other = target;
    for (size_t i = 0; i < other.size(); i += 97) other[i] = char(other[i] + 1);
    int32_t const window = 500;
    std::string const delta = compressed_delta(source, target, window);
    std::string const foreign = compressed_delta(source, other, window);
    auto const spans = window_spans(delta);
    auto const foreign_spans = window_spans(foreign);
    ASSERT_GE(spans.size(), 4u);
    ASSERT_EQ(spans.size(), foreign_spans.size());
    auto piece = [&](size_t w) {
        return delta.substr(spans[w].first, spans[w].second - spans[w].first);
    };
    std::string const head = delta.substr(0, COMPRESSED_HEADER_SIZE);
    for (size_t w = 0; w < spans.size(); w++) {
        std::string swapped = head, dropped = head, repeated = head, spliced = head;
        for (size_t k = 0; k < spans.size(); k++) {
            swapped += piece(k == w ? (w + 1) % spans.size() : k == (w + 1) % spans.size() ? w : k);
            if (k != w) dropped += piece(k);
            repeated += piece(k == (w + 1) % spans.size() ? w : k);
            spliced += k == w ? foreign.substr(foreign_spans[k].first,
                                               foreign_spans[k].second - foreign_spans[k].first)
                              : piece(k);
        }
        std::string const name = " at window " + std::to_string(w);
        applied const r = run_bpatch(source, spliced);
        expect_window_prefix(r, target, window, "spliced" + name);
        EXPECT_EQ(r.out.size(), w * size_t(window)) << name;
        EXPECT_EQ(r.error.code, SEAM_ERROR_DAMAGED_DELTA) << name;
        EXPECT_EQ(r.error.detail, SEAM_DETAIL_DAMAGED_WINDOW) << name;
        EXPECT_EQ(r.error.position, int64_t(spans[w].first)) << name;
        EXPECT_EQ(r.error.actual_size, int64_t(w) * window) << name;
        expect_window_prefix(run_bpatch(source, swapped), target, window, "swapped" + name);
        expect_window_prefix(run_bpatch(source, dropped), target, window, "dropped" + name);
        expect_window_prefix(run_bpatch(source, repeated), target, window, "repeated" + name);
    }
}

TEST(CompressedDeltaTest, SampledDamageOfALargeDeltaFails) {
    std::string const source = delta_data::random_bytes(3 << 20, 51, 64);
    std::string const target = delta_data::edited(source, 52) + source.substr(0, 1 << 20);
    int32_t const window = 1 << 20;
    std::string const delta = compressed_delta(source, target, window, 0, true);
    ASSERT_TRUE(run_bpatch(source, delta).out == target);
    std::mt19937 rng(53);
    for (int i = 0; i < 60; i++) {
        std::string damaged = delta;
        size_t const at = rng() % delta.size();
        damaged[at] = char(damaged[at] ^ char(1 + rng() % 255));
        expect_window_prefix(run_bpatch(source, damaged), target, window,
                             "flip at " + std::to_string(at));
    }
    for (int i = 0; i < 30; i++) {
        size_t const cut = rng() % delta.size();
        expect_window_prefix(run_bpatch(source, delta.substr(0, cut)), target, window,
                             "cut to " + std::to_string(cut));
    }
}

TEST(CompressedDeltaTest, AnySplitIntoBlocksAppliesTheSame) {
    std::string const source = delta_data::random_bytes(2000, 61, 8);
    std::string const target = delta_data::edited(source, 62);
    std::string const delta = compressed_delta(source, target, 300);
    windowed::expect_every_split_applies(source, target, delta);
    // A source of several blocks: the copies run across them.
    test_memfile src(source, {700, 600, 700}), patch(delta);
    string_sink out;
    output_sink const sink = out.sink();
    EXPECT_EQ(bpatch_apply(src, patch, &sink), 0);
    EXPECT_TRUE(out.out == target);
}

TEST(CompressedDeltaTest, TheTargetLimitIsCheckedAgainstTheHeader) {
    std::string const source = delta_data::random_bytes(2000, 71);
    std::string const target = delta_data::edited(source, 72);
    std::string const delta = compressed_delta(source, target, 512);
    test_memfile src(source), patch(delta);
    string_sink out;
    output_sink const sink = out.sink();
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.max_target_size = int64_t(target.size()) - 1;
    EXPECT_EQ(bpatch_apply_call(src, patch, &sink, &ext.call), -1);
    EXPECT_EQ(ext.call.error.code, SEAM_ERROR_TARGET_TOO_LARGE);
    EXPECT_EQ(out.calls, 0);
    ext.max_target_size = int64_t(target.size());
    EXPECT_EQ(bpatch_apply_call(src, patch, &sink, &ext.call), 0);
    EXPECT_TRUE(out.out == target);
}

// A window made by hand: its body, framed and checked as the encoders do, so that the applier
// gets past the checks to what the body says.
std::string forged_window(const std::string &header, int64_t start, int64_t target_size,
                          const std::string &body, const std::string &content) {
    unsigned char framing[COMPRESSED_AT_BODY];
    put_le32(framing, uint32_t(body.size()));
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(content.data(), content.size()));
    memcpy(framing + 4, canonical.digest, 8);
    unsigned char tag[24], check[8];
    compressed_tag(tag, start, target_size, reinterpret_cast<const unsigned char *>(header.data()));
    compressed_body_check(tag, framing, reinterpret_cast<const unsigned char *>(body.data()),
                          int64_t(body.size()), check);
    return std::string(reinterpret_cast<const char *>(framing), sizeof framing) + body +
           std::string(reinterpret_cast<const char *>(check), 8);
}

TEST(CompressedDeltaTest, AForgedWindowIsRefusedWithinTheFormsBounds) {
    std::string const source = "0123456789abcdef";
    std::string const target = "xyz";
    std::string const delta = compressed_delta(source, target, 64);
    std::string const header = delta.substr(0, COMPRESSED_HEADER_SIZE);
    auto varint = [](uint64_t v) {
        unsigned char out[10];
        return std::string(reinterpret_cast<const char *>(out), size_t(put_varint(out, v)));
    };
    // The streams of "xyz" as one literal: lengths 3 0, no address, the literal, nothing added.
    std::string const good =
        "\x00"s + varint(2) + varint(0) + varint(3) + varint(0) + "\x03\x00"s + "xyz";
    ASSERT_TRUE(run_bpatch(source, header + forged_window(header, 0, 3, good, target)).out ==
                target);
    struct forged {
        const char *name;
        std::string body;
        int32_t detail;
    };
    // A zstd frame without its magic number that asks for a window of 2^31 bytes: the frame
    // header byte 0x00 (no content size, a window descriptor follows), then exponent 21.
    std::string const huge_frame = "\x00\xA8"s + std::string(8, '\0');
    std::string const ranged = "\x34"s;  // the literals compressed beside a source range
    forged const cases[] = {
        {"an unknown mode bit", "\x40"s + good.substr(1), SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"a prefix for stored literals", "\x10"s + good.substr(1), SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"a source range without a prefix", "\x24"s + varint(0) + varint(4) + good.substr(1),
         SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"a source range of no bytes", ranged + varint(0) + varint(0) + good.substr(1),
         SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"a source range past the source", ranged + varint(10) + varint(7) + good.substr(1),
         SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"a source range past 2^64", ranged + varint(UINT64_MAX) + varint(2) + good.substr(1),
         SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"a source range cut short", ranged + "\x80"s, SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"a literal stream past its bound",
         "\x00"s + varint(2) + varint(0) + varint(1u << 20) + varint(0) + "\x03\x00"s + "xyz",
         SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"a compressed stream past its bound",
         "\x04"s + varint(2) + varint(0) + varint(uint64_t(1) << 40) + varint(3) + varint(0) +
             "\x03\x00"s + "xyz",
         SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"a frame that asks for a huge window",
         "\x04"s + varint(2) + varint(0) + varint(3) + varint(huge_frame.size()) + varint(0) +
             "\x03\x00"s + huge_frame,
         SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"too few target bytes",
         "\x00"s + varint(2) + varint(0) + varint(3) + varint(0) + "\x02\x00"s + "xyz",
         SEAM_DETAIL_DELTA_WINDOW_BODY},
        {"a copy from outside the source",
         "\x00"s + varint(2) + varint(1) + varint(0) + varint(0) + "\x00\x06"s + varint(32),
         SEAM_DETAIL_DELTA_COPY_OUTSIDE},
        {"an added copy without its bytes",
         "\x00"s + varint(2) + varint(1) + varint(0) + varint(0) + "\x00\x07"s + varint(2),
         SEAM_DETAIL_DELTA_WINDOW_BODY},
    };
    for (const forged &f : cases) {
        // An allocation of more than the form's bound for these three bytes would fail, and be
        // reported as memory running out.
        counting_heap heap;
        heap.max_size = 1 << 20;
        install_counting_hooks(&heap);
        applied const r = run_bpatch(source, header + forged_window(header, 0, 3, f.body, target));
        EXPECT_EQ(r.rc, -1) << f.name;
        EXPECT_EQ(r.error.code, SEAM_ERROR_MALFORMED_DELTA) << f.name;
        EXPECT_EQ(r.error.detail, f.detail) << f.name;
        EXPECT_EQ(r.out, "") << f.name;
        EXPECT_TRUE(heap.live.empty()) << f.name;
    }
    // A source range longer than the header's window size, inside the source.
    std::string const narrow = compressed_delta(source, target, 8).substr(0, 56);
    applied const wide = run_bpatch(
        source, narrow + forged_window(narrow, 0, 3,
                                       ranged + varint(0) + varint(9) + good.substr(1), target));
    EXPECT_EQ(wide.error.detail, SEAM_DETAIL_DELTA_WINDOW_BODY);
    EXPECT_EQ(wide.out, "");
    // A copy with bytes added: "234" from "123" plus 1 1 1.
    std::string const other_header = compressed_delta(source, "234", 64).substr(0, 56);
    std::string const added = "\x00"s + varint(2) + varint(1) + varint(0) + varint(3) +
                              "\x00\x07"s + varint(2) + "\x01\x01\x01"s;
    applied const r =
        run_bpatch(source, other_header + forged_window(other_header, 0, 3, added, "234"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "234");
}

// The applier reads a window's commands some way ahead of making its bytes, and checks each as it
// reads it: of two faults in a window of many commands, the earlier one is reported, wherever
// they fall among the commands read ahead.
TEST(CompressedDeltaTest, TheFirstFaultOfAWindowOfManyCommandsIsTheOneReported) {
    std::string const source = "0123456789abcdef";
    std::string target;
    for (int i = 0; i < 200; i++) target += std::string(1, char('a' + i % 26)) + "0123";
    std::string const header =
        compressed_delta(source, target, 1024).substr(0, COMPRESSED_HEADER_SIZE);
    auto varint = [](uint64_t v) {
        unsigned char out[10];
        return std::string(reinterpret_cast<const char *>(out), size_t(put_varint(out, v)));
    };
    // 200 commands of one literal byte and a copy of "0123"; the copy of command outside (when
    // not negative) jumps past the source's end, and the literal stream holds literals bytes.
    auto body = [&](int outside, size_t literals) {
        std::string lengths, addresses;
        for (int i = 0; i < 200; i++) {
            lengths += varint(1) + varint(4 << 1);
            addresses += varint(i == outside ? zigzag(20) : zigzag(i == 0 ? 0 : -4));
        }
        std::string letters;
        for (int i = 0; i < 200; i++) letters += char('a' + i % 26);
        letters.resize(literals);
        return "\x00"s + varint(lengths.size()) + varint(addresses.size()) + varint(literals) +
               varint(0) + lengths + addresses + letters;
    };
    applied const whole =
        run_bpatch(source, header + forged_window(header, 0, 1000, body(-1, 200), target));
    EXPECT_EQ(whole.rc, 0);
    EXPECT_TRUE(whole.out == target);
    struct fault {
        int outside;
        size_t literals;
        int32_t detail;
    };
    for (fault const f : {fault{150, 200, SEAM_DETAIL_DELTA_COPY_OUTSIDE},
                          fault{110, 100, SEAM_DETAIL_DELTA_WINDOW_BODY},
                          fault{70, 120, SEAM_DETAIL_DELTA_COPY_OUTSIDE},
                          fault{3, 190, SEAM_DETAIL_DELTA_COPY_OUTSIDE},
                          fault{199, 10, SEAM_DETAIL_DELTA_WINDOW_BODY}}) {
        applied const r = run_bpatch(
            source, header + forged_window(header, 0, 1000, body(f.outside, f.literals), target));
        EXPECT_EQ(r.rc, -1) << f.outside;
        EXPECT_EQ(r.error.code, SEAM_ERROR_MALFORMED_DELTA) << f.outside;
        EXPECT_EQ(r.error.detail, f.detail) << f.outside;
        EXPECT_EQ(r.out, "") << f.outside;
    }
}

TEST(CompressedDeltaTest, EncodersFailCleanlyWhenMemoryOrTheSinkFails) {
    // Literals that zstd makes smaller, so that its allocations are swept too.
    std::string const source = delta_data::random_bytes(5000, 81, 16);
    std::string const target =
        delta_data::edited(source, 82) + delta_data::random_bytes(900, 83, 4);
    for (bool rolling : {false, true}) {
        for (int32_t level : {0, int32_t(SEAM_COMPRESS_LEVEL_MAX)}) {
            bool succeeded = false;
            for (int fail_at = 1; !succeeded; fail_at++) {
                test_memfile src(source), tgt(target);
                string_sink out;
                output_sink const sink = out.sink();
                seam_call_ext ext;
                seam_call_ext_init(&ext);
                ext.call.flags |= SEAM_CALL_COMPRESSED_DELTA;
                ext.level = level;
                bdiff_options const options = {16};
                int rc;
                {
                    counting_heap heap;
                    heap.fail_at = fail_at;
                    install_counting_hooks(&heap);
                    rc = rolling ? rabdiff_encode_call(src, tgt, &sink, &ext.call)
                                 : bdiff_encode_call(src, tgt, &options, &sink, &ext.call);
                    EXPECT_TRUE(heap.live.empty()) << fail_at;
                    succeeded = heap.failures == 0;
                }
                if (!succeeded) {
                    EXPECT_EQ(rc, -1) << fail_at;
                    EXPECT_EQ(ext.call.error.code, SEAM_ERROR_NO_MEMORY) << fail_at;
                } else {
                    EXPECT_EQ(rc, 0);
                    EXPECT_TRUE(run_bpatch(source, out.out).out == target);
                }
            }
        }
        for (int fail_after = 0; fail_after < 100000; fail_after++) {
            test_memfile src(source), tgt(target);
            string_sink out;
            out.fail_after = fail_after;
            output_sink const sink = out.sink();
            seam_call_ext ext;
            seam_call_ext_init(&ext);
            ext.call.flags |= SEAM_CALL_COMPRESSED_DELTA;
            int const rc = rabdiff_encode_call(src, tgt, &sink, &ext.call);
            if (rc == 0) {
                EXPECT_TRUE(run_bpatch(source, out.out).out == target);
                break;
            }
            EXPECT_EQ(out.calls, fail_after);
            EXPECT_EQ(ext.call.error.code, SEAM_ERROR_SINK);
        }
    }
}

// Applies delta on threads threads with each allocation in turn failing, until none fails:
// every failure is a clean one, with only whole windows of the target written.
void applier_memory_sweep(const std::string &source, const std::string &target,
                          const std::string &delta, int32_t window, int32_t threads) {
    bool succeeded = false;
    for (int fail_at = 1; !succeeded; fail_at++) {
        test_memfile src(source),
            patch(delta, {int32_t(delta.size() / 2), int32_t(delta.size() - delta.size() / 2)});
        string_sink out;
        output_sink const sink = out.sink();
        seam_call call;
        seam_call_init(&call);
        call.threads = threads;
        int rc;
        {
            counting_heap heap;
            heap.fail_at = fail_at;
            install_counting_hooks(&heap);
            rc = bpatch_apply_call(src, patch, &sink, &call);
            EXPECT_TRUE(heap.live.empty()) << fail_at << " at " << threads;
            succeeded = heap.failures == 0;
        }
        EXPECT_EQ(out.calls_from_other_threads, 0);
        if (!succeeded) {
            EXPECT_EQ(rc, -1) << fail_at;
            EXPECT_EQ(call.error.code, SEAM_ERROR_NO_MEMORY) << fail_at;
            EXPECT_EQ(out.out.size() % size_t(window), 0u) << fail_at;
            EXPECT_EQ(target.compare(0, out.out.size(), out.out), 0) << fail_at;
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(out.out == target);
        }
    }
}

TEST(CompressedDeltaTest, TheApplierFailsCleanlyWhenMemoryOrTheSinkFails) {
    std::string const source = delta_data::random_bytes(4000, 91, 16);
    std::string const target =
        delta_data::edited(source, 92) + delta_data::random_bytes(900, 93, 4);
    int32_t const window = 700;
    std::string const delta = compressed_delta(source, target, window);
    applier_memory_sweep(source, target, delta, window, 1);
    windowed::expect_failing_sink_leaves_a_prefix(source, target, delta);
}

TEST(CompressedDeltaTest, TheApplierOnThreadsFailsCleanlyWhenMemoryRunsOut) {
    std::string const source = delta_data::random_bytes(4000, 91, 16);
    std::string const target =
        delta_data::edited(source, 92) + delta_data::random_bytes(900, 93, 4);
    int32_t const window = 300;
    std::string const delta = compressed_delta(source, target, window);
    for (int32_t threads : {2, 3, 8}) applier_memory_sweep(source, target, delta, window, threads);
}

}  // namespace
