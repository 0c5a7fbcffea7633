// delta_format_test.cpp - the source checksum, the writer rules and the delta applier.
#include "bindelta/delta_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::string_literals;

// Tests the running checksum, the writers of delta elements and the applier that rebuilds output
// from a source and a delta. The helpers build deltas as plain strings: an 8-byte header with the
// source's checksum and size, then copy and literal operations. Those bytes go into a
// test_memfile, which can split them into chosen block sizes, and bpatch_apply sends its result to
// a string_sink that records bytes and calls. Checksum results are compared with a bytewise
// reference, with joined pieces and with the threaded sum. The last suite repeats the application
// with several thread counts.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    // Lowest byte first, so 0x024A0126 becomes 26 01 4A 02.
    for (int i = 0; i < 4; i++) s[size_t(i)] = char((v >> (8 * i)) & 0xFF);
    return s;
}

// Uses the library's own checksum, so a delta built here cannot reveal an error in the sum itself;
// the tests with literal header bytes pin that down.
std::string header_for(std::string_view source) {
    membuf const range = {source.data(), int32_t(source.size())};
    return le32(membuf_checksum(&range)) + le32(uint32_t(source.size()));
}

// Nine bytes: code 2, then offset and length as four bytes each. Nothing is range-checked, which
// lets the tests build copies that must be refused.
std::string copy_op(uint32_t offset, uint32_t length) {
    return "\x02"s + le32(offset) + le32(length);
}

TEST(ChecksumTest, AdlerSumsStartingAtZero) {
    // The low half is 97+98+99 = 294 = 0x126. The high half adds up the running low sums,
    // 97+195+294 = 586 = 0x24A.
    EXPECT_EQ(checksum_update(0, "abc", 3), 0x024A0126u);
    EXPECT_EQ(checksum_update(0x1234, "", 0), 0x1234u);
    membuf const empty = {nullptr, 0};
    EXPECT_EQ(membuf_checksum(&empty), 0u);
    // Running over pieces gives the checksum of the whole, also across the reduction runs.
    std::string big(100000, '\xff');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = char(i);
    uint32_t const whole = checksum_update(0, big.data(), int32_t(big.size()));
    uint32_t const parts = checksum_update(checksum_update(0, big.data(), 12345),
                                           big.data() + 12345, int32_t(big.size() - 12345));
    EXPECT_EQ(whole, parts);
    // The empty third block must leave the running sum untouched, and the block sizes must add up
    // to the 100000 bytes.
    test_memfile blocks(big, {1, 60000, 0, 39999});
    EXPECT_EQ(memfile_checksum(blocks), whole);
    test_memfile none("", std::vector<int32_t>{});
    EXPECT_EQ(memfile_checksum(none), 0u);
}

// The sums kept byte by byte and reduced at every step, continuing from value.
uint32_t bytewise_checksum(uint32_t value, std::string_view bytes) {
    // Both halves of value are expected below 65521, as the reductions below leave them.
    uint64_t low = value & 0xFFFF, high = value >> 16;
    for (char const c : bytes) {
        unsigned char const b = static_cast<unsigned char>(c);
        low = (low + b) % 65521;
        // Must follow the update of low, because high sums the values low has after each byte.
        high = (high + low) % 65521;
    }
    return uint32_t(high << 16 | low);
}

TEST(ChecksumTest, EqualsBytewiseSumsAtAnyLengthStartAndAlignment) {
    // All 0xFF is the largest the sums can grow between reductions; the rest is varied bytes.
    std::string const full(40000, '\xff');
    std::string mixed_bytes(40000, '\0');
    uint32_t state = 12345;
    for (char &c : mixed_bytes) {
        // Unsigned arithmetic wraps, so the byte sequence is the same on each run and a failure
        // can be repeated.
        state = state * 1103515245 + 12345;
        c = char(state >> 23);
    }
    std::string const mixed = mixed_bytes;
    uint32_t const starts[] = {0, 0x00010002, 0xFFF0FFF0};  // the last: both sums at 65520
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 100; n++) lengths.push_back(n);
    // With both sums starting at 65520 and all bytes 0xFF, the unreduced high sum after n bytes is
    // 65520(n+1) + 255n(n+1)/2. For n = 5552 that is 4294690200, which still fits in 32 bits; for
    // 5553 it is 4296171735, which does not. The largest length, 39990, plus the largest skew, 7,
    // stays inside the 40000 bytes.
    for (size_t n : {5551u, 5552u, 5553u, 5552u * 2 + 31, 5552u * 3 + 32, 39990u})
        lengths.push_back(n);
    for (std::string const *bytes : {&full, &mixed}) {
        for (uint32_t start : starts) {
            for (size_t n : lengths) {
                for (size_t skew : {0u, 1u, 7u}) {
                    std::string_view const piece(bytes->data() + skew, n);
                    ASSERT_EQ(checksum_update(start, piece.data(), int32_t(n)),
                              bytewise_checksum(start, piece))
                        << "start " << start << " length " << n << " skew " << skew;
                }
            }
        }
    }
}

TEST(ChecksumTest, JoinsTheSumsOfTwoPiecesAndSumsByParts) {
    // The last argument is the length of the second piece, since the first piece's low sum counts
    // once more in high for each later byte. For "ab" and "c": low 195+99 = 294, high 292+99+1*195
    // = 586.
    EXPECT_EQ(checksum_join(checksum_update(0, "ab", 2), checksum_update(0, "c", 1), 1),
              0x024A0126u);
    EXPECT_EQ(checksum_join(0x024A0126u, 0, 0), 0x024A0126u);
    EXPECT_EQ(checksum_join(0, 0x024A0126u, 3), 0x024A0126u);
    // Sums near the modulus, and a second piece longer than it.
    std::string const bytes = std::string(70000, '\xff') + std::string(9 << 20, '\x7f');
    uint32_t const whole = checksum_update(0, bytes.data(), int32_t(bytes.size()));
    // The cuts leave a one-byte first piece, a first piece as long as the modulus, one just past
    // the change of byte value, and a one-byte second piece.
    for (size_t cut : {size_t(1), size_t(65521), size_t(70001), bytes.size() - 1}) {
        uint32_t const first = checksum_update(0, bytes.data(), int32_t(cut));
        uint32_t const second = checksum_update(0, bytes.data() + cut, int32_t(bytes.size() - cut));
        EXPECT_EQ(checksum_join(first, second, int64_t(bytes.size() - cut)), whole) << cut;
    }
    membuf const range = {bytes.data(), int32_t(bytes.size())};
    for (int32_t threads : {1, 2, 3, 8}) {
        // The result may not depend on how the work is divided; the largest value exceeds the
        // whole range of 9507184 bytes.
        for (int64_t per_thread : {int64_t(1), int64_t(1) << 20, int64_t(1) << 30}) {
            EXPECT_EQ(membuf_checksum_threads(&range, threads, per_thread), whole)
                << threads << " threads, " << per_thread;
        }
    }
}

TEST(DeltaWriterTest, ExactBytesOfEachElement) {
    string_sink out;
    output_sink sink = out.sink();
    ASSERT_EQ(delta_write_header(&sink, 0x024A0126u, 3), 0);
    // The s suffix keeps the zero bytes; a plain literal would end at the first one.
    EXPECT_EQ(out.out, "\x26\x01\x4a\x02\x03\x00\x00\x00"s);
    out.out.clear();
    ASSERT_EQ(delta_write_copy(&sink, 16, 32), 0);
    EXPECT_EQ(out.out, "\x02\x10\x00\x00\x00\x20\x00\x00\x00"s);
    std::string const long_literal(300, 'L');
    out.out.clear();
    ASSERT_EQ(delta_write_literal(&sink, long_literal.data(), 300), 0);
    EXPECT_EQ(out.out, "\x03\x2c\x01\x00\x00"s + long_literal);
    // 255 is the largest length that fits the one-byte form with code 1; 256 needs code 3 and a
    // four-byte length.
    std::string const l255(255, 's'), l256(256, 't');
    out.out.clear();
    ASSERT_EQ(delta_write_literal(&sink, l255.data(), 255), 0);
    EXPECT_EQ(out.out, "\x01\xff"s + l255);
    out.out.clear();
    ASSERT_EQ(delta_write_literal(&sink, l256.data(), 256), 0);
    EXPECT_EQ(out.out, "\x03\x00\x01\x00\x00"s + l256);
    // Clearing out.out leaves these counts in place, so they cover the header, the copy and the
    // three literals in order.
    EXPECT_EQ(out.range_counts, (std::vector<int32_t>{1, 1, 2, 2, 2}));  // prefix + bytes together
    // Lets the calls made so far stand and makes the next one fail, which the writer must report
    // as -1.
    out.fail_after = out.calls;
    EXPECT_EQ(delta_write_copy(&sink, 0, 1), -1);
}

struct apply_case {
    const char *name;
    std::string source;
    std::string delta;
    int rc;
    std::string output;  // what reaches the sink, also on failure
};

TEST(BpatchApplyTest, ValidAndInvalidDeltas) {
    std::string const abc = "abc";
    std::string const h = header_for(abc);
    // Sum 0 and size 0, the header that matches an empty source.
    std::string const empty_header(8, '\0');
    // An offset must lie below the source size even for length 0: offset 2 of 3 passes, offset 3
    // fails. A copy running past the end still emits the bytes that exist, "bc" here, before
    // failing, while a length of 2^31 or more emits nothing. A literal longer than the delta also
    // emits nothing. Some strings are split in two because a hex escape would otherwise swallow a
    // following a, b or c as a digit.
    apply_case const cases[] = {
        {"example literal", abc,
         h + "\x01\x06"
             "abcabc",
         0, "abcabc"},
        {"header only", abc, h, 0, ""},
        {"copy then literal", abc, h + copy_op(1, 2) + "\x01\x01Z", 0, "bcZ"},
        {"long form short length", abc,
         h + "\x03\x02\x00\x00\x00"
             "xy"s,
         0, "xy"},
        {"empty literal", abc, h + "\x01\x00"s + "\x01\x01q", 0, "q"},
        {"zero-length copy inside", abc, h + copy_op(2, 0), 0, ""},
        {"literals into empty source", "", empty_header + "\x01\x03xyz", 0, "xyz"},
        {"empty delta", abc, "", -1, ""},
        {"short header", abc, h.substr(0, 7), -1, ""},
        {"wrong checksum", abc, "\x27" + h.substr(1) + "\x01\x01x", -1, ""},
        {"wrong size", abc, h.substr(0, 4) + le32(4) + "\x01\x01x", -1, ""},
        {"unknown code", abc, h + "\x01\x01x\x04", -1, "x"},
        {"copy at source size", abc, h + copy_op(3, 0), -1, ""},
        {"copy past the end", abc, h + "\x01\x01-" + copy_op(1, 5), -1, "-bc"},
        {"offset of 2^31", abc, h + copy_op(0x80000000u, 1), -1, ""},
        {"length of 2^31", abc, h + copy_op(0, 0x80000000u), -1, ""},
        {"length of 2^32-1", abc, h + copy_op(0, 0xFFFFFFFFu), -1, ""},
        {"any copy from empty source", "", empty_header + copy_op(0, 0), -1, ""},
        {"truncated copy", abc, h + "\x02\x00\x00\x00\x00\x01\x00\x00"s, -1, ""},
        {"truncated short literal length", abc, h + "\x01", -1, ""},
        {"short literal past block", abc,
         h + "\x01\x05"
             "abc",
         -1, ""},
        {"truncated long literal length", abc, h + "\x03\x01\x00"s, -1, ""},
        {"long literal past block", abc,
         h + "\x03\xff\xff\xff\xff"
             "abc",
         -1, ""},
    };
    for (const auto &c : cases) {
        test_memfile source(c.source);
        test_memfile delta(c.delta);
        string_sink out;
        output_sink sink = out.sink();
        EXPECT_EQ(bpatch_apply(source, delta, &sink), c.rc) << c.name;
        EXPECT_EQ(out.out, c.output) << c.name;
    }
}

// The delta bytes are spelled out rather than built by the helpers, so the format is checked
// independently of them.
TEST(BpatchApplyTest, ExactExampleDelta) {
    test_memfile source("abc");
    test_memfile delta("\x26\x01\x4a\x02\x03\x00\x00\x00\x01\x06\x61\x62\x63\x61\x62\x63"s);
    test_memfile empty("");
    test_memfile xyz("\x00\x00\x00\x00\x00\x00\x00\x00\x01\x03\x78\x79\x7a"s);
    string_sink out;
    output_sink sink = out.sink();
    ASSERT_EQ(bpatch_apply(source, delta, &sink), 0);
    EXPECT_EQ(out.out, "abcabc");
    out.out.clear();
    ASSERT_EQ(bpatch_apply(empty, xyz, &sink), 0);
    EXPECT_EQ(out.out, "xyz");
}

TEST(BpatchApplyTest, OperationsSpreadOverBlocksAndSourceAcrossBlocks) {
    std::string const src = "0123456789";
    std::string const ops = copy_op(2, 6) + "\x01\x02XY" + copy_op(0, 10);
    std::string const delta = header_for(src) + ops;
    // Delta blocks: header + first copy, then the literal, then the last copy.
    test_memfile split_delta(delta, {8 + 9, 4, 9});
    test_memfile split_source(src, {3, 4, 3});
    string_sink out;
    output_sink sink = out.sink();
    ASSERT_EQ(bpatch_apply(split_source, split_delta, &sink), 0);
    EXPECT_EQ(out.out, "234567XY0123456789");
    // One range per source piece: "2", "3456", "7"; the literal; "012", "3456", "789".
    EXPECT_EQ(out.calls, 7);

    // An operation cut by a block boundary goes on in the next block: the header, the copy and
    // the literal may be split anywhere.
    for (std::vector<int32_t> const &blocks :
         {std::vector<int32_t>{8 + 5, 4 + 4, 9}, std::vector<int32_t>{3, 5 + 9 + 1, 3, 9},
          std::vector<int32_t>(delta.size(), 1)}) {
        // The first layout cuts the first copy between offset and length. The second cuts the
        // header after 3 bytes and separates the literal's code from its length. The last has one
        // byte per block, so the literal's text is split too.
        test_memfile cut_delta(delta, blocks);
        test_memfile source(src);
        string_sink cut;
        output_sink cut_sink = cut.sink();
        EXPECT_EQ(bpatch_apply(source, cut_delta, &cut_sink), 0);
        EXPECT_EQ(cut.out, "234567XY0123456789");
    }
}

TEST(BpatchApplyTest, FailingSinkFailsTheApplication) {
    std::string const src = "hello world";
    test_memfile source(src);
    test_memfile delta(header_for(src) + "\x01\x01!" + copy_op(0, 5));
    // With 0 the literal's write fails; with 1 the literal gets through and the copy's write
    // fails.
    for (int fail_after = 0; fail_after < 2; fail_after++) {
        string_sink out;
        out.fail_after = fail_after;
        output_sink sink = out.sink();
        EXPECT_EQ(bpatch_apply(source, delta, &sink), -1) << fail_after;
    }
}

TEST(BpatchApplyTest, AllocatesNothing) {
    std::string const src = "hello world";
    test_memfile source(src);
    test_memfile delta(header_for(src) + copy_op(6, 5) + "\x01\x01!");
    counting_heap heap;
    // Installed after the source and delta are built, so their setup is not counted.
    install_counting_hooks(&heap);
    string_sink out;
    output_sink sink = out.sink();
    EXPECT_EQ(bpatch_apply(source, delta, &sink), 0);
    EXPECT_EQ(out.out, "world!");
    EXPECT_EQ(heap.calls, 0);
}

// The parameter is the thread count handed to the call.
class BpatchThreadsTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(BpatchThreadsTest, ChecksTheSourceOnThreadsAndStreamsFromTheCaller) {
    // A source large enough for its checksum to be summed on threads, in one block and in
    // three, and a delta of a literal and two copies.
    std::string source(12 << 20, '\0');
    for (size_t i = 0; i < source.size(); i++) source[i] = char((i * 7919) >> 5);
    // The first four bytes are filler that is cut off when the real header is put in front. The
    // strings with zeros need explicit lengths. The copies take 3 bytes at offset 5 and 4 bytes at
    // 0xb00000, which lies in the last of the three blocks.
    std::string const delta = std::string("\0\0\0\0", 4) + "\x01\x02hi" +
                              std::string("\x02\x05\0\0\0\x03\0\0\0", 9) +
                              std::string("\x02\0\0\xb0\0\x04\0\0\0", 9);
    uint32_t const checksum = checksum_update(0, source.data(), int32_t(source.size()));
    std::string header(8, '\0');
    for (int i = 0; i < 4; i++) {
        header[size_t(i)] = char(checksum >> (8 * i));
        header[size_t(4 + i)] = char(uint32_t(source.size()) >> (8 * i));
    }
    std::string const good = header + delta.substr(4);
    std::string const expected = "hi" + source.substr(5, 3) + source.substr(0xb00000, 4);
    std::string wrong = good;
    // Flips one bit of the stored checksum and leaves the size right, so only the sum can cause
    // the refusal.
    wrong[0] = char(wrong[0] ^ 1);
    int32_t const third = int32_t(source.size() / 3);
    for (auto blocks : {std::vector<int32_t>{int32_t(source.size())},
                        std::vector<int32_t>{third, third, int32_t(source.size()) - 2 * third}}) {
        test_memfile s(source, blocks), d(good), w(wrong);
        string_sink out, refused;
        output_sink const sink = out.sink();
        output_sink const refused_sink = refused.sink();
        seam_call call;
        seam_call_init(&call);
        // Set after seam_call_init, which prepares the struct and could overwrite an earlier
        // value.
        call.threads = GetParam();
        EXPECT_EQ(bpatch_apply_call(s, d, &sink, &call), 0);
        EXPECT_EQ(out.out, expected);
        // Threads may help with the checksum, but the sink must be called from the calling thread
        // alone.
        EXPECT_EQ(out.calls_from_other_threads, 0);
        EXPECT_EQ(bpatch_apply_call(s, w, &refused_sink, &call), -1);
        // The delta starts with a literal that needs no source bytes, so zero calls shows that the
        // checksum is settled before output begins.
        EXPECT_EQ(refused.calls, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, BpatchThreadsTest, ::testing::Values(1, 2, 3, 8));

}  // namespace
