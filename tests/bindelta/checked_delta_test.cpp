// Tests of the checked delta form: its layout, the round trip through both encoders, and the
// applier's answer to every kind of damage: it fails, and what it wrote is the target up to a
// window boundary.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bindelta/checked_form.h"
#include "bindelta/checked_write.h"
#include "delta_test_data.h"
#include "support/test_support.h"
#include "windowed_delta_checks.h"

namespace {

using namespace std::string_literals;
using windowed::applied;
using windowed::expect_window_prefix;
using windowed::run_bpatch;

// Emits the low byte first whatever the host's byte order; the conversion to char keeps just the
// low 8 bits of each shift. le32(0x024A0126) gives the bytes 26 01 4A 02.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[size_t(i)] = char(v >> (8 * i));
    return s;
}

// The low half goes first, so all eight bytes run from least to most significant. le64(6) is 06
// followed by seven zero bytes.
std::string le64(uint64_t v) {
    return le32(uint32_t(v)) + le32(uint32_t(v >> 32));
}

// The canonical form is big-endian on every host, unlike the little-endian size fields around it.
// Copying the struct's raw memory instead would make the expected bytes depend on the machine.
std::string canonical128(XXH128_hash_t h) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    return std::string(reinterpret_cast<const char *>(c.digest), 16);
}

// A checked delta of target from source made by the block-hash encoder (or the rolling one)
// framed in windows of window_size bytes.
std::string checked_delta(const std::string &source, const std::string &target, int32_t window_size,
                          bool rolling = false) {
    test_memfile src(source);
    test_memfile tgt(target);
    string_sink out;
    output_sink const inner = out.sink();
    // The range only points at target's bytes, so target has to stay alive and unchanged until the
    // writer is finished.
    membuf const range = {target.data(), int32_t(target.size())};
    checked_writer writer;
    // The writer stands between the encoder and out: the encoder writes to writer.sink, and the
    // framed result goes to inner. EXPECT is used here because the ASSERT macros return without a
    // value, which a function returning a string cannot do.
    EXPECT_EQ(checked_writer_init(&writer, &range, window_size, 1, &inner), 0);
    bdiff_options const options = {16};
    int const rc = rolling ? rabdiff_encode(src, tgt, &writer.sink)
                           : bdiff_encode(src, tgt, &options, &writer.sink);
    EXPECT_EQ(rc, 0);
    // Finishing comes after the encoder's last write and before the release; out is read only once
    // both are done.
    EXPECT_EQ(checked_writer_finish(&writer), 0);
    checked_writer_release(&writer);
    return out.out;
}

// The spans of the windows in a checked delta: each window's operations and its checksum.
std::vector<std::pair<size_t, size_t>> window_spans(const std::string &delta, int64_t target_size,
                                                    int32_t window_size) {
    std::vector<std::pair<size_t, size_t>> spans;
    // Walks the delta without applying it. For the worked example, whose header is 56 bytes,
    // window 0 spans 56 to 78 (2 + 4 + 16 bytes) and window 1 spans 78 to 98 (2 + 2 + 16 bytes).
    size_t at = CHECKED_HEADER_SIZE;
    for (int64_t start = 0; start < target_size; start += window_size) {
        // Every window is full except perhaps the last: a target of 6 bytes in windows of 4 gives
        // lengths 4 and 2. An empty target never enters the loop, which leaves a delta that is
        // just its header.
        int64_t const length = std::min<int64_t>(window_size, target_size - start);
        size_t const begin = at;
        // Nothing in the delta marks where a window ends. The walk finds it by adding up the
        // target bytes its operations make, so it relies on the writer splitting any operation
        // that would cross a boundary.
        for (int64_t made = 0; made < length;) {
            // Read as unsigned, because a length byte of 128 or more would come out negative
            // through a signed char and move the walk backwards.
            auto const *op = reinterpret_cast<const unsigned char *>(delta.data() + at);
            // A short literal is an opcode, one length byte and the bytes themselves, so it takes
            // 2 more bytes in the delta than it makes in the target.
            if (op[0] == DELTA_OP_INSERT_SHORT) {
                made += op[1];
                at += 2 + op[1];
            } else if (op[0] == DELTA_OP_INSERT_LONG) {
                // The long literal differs only in its four-byte length, hence 5 bytes of
                // overhead.
                made += get_le32(op + 1);
                at += 5 + get_le32(op + 1);
            } else {
                // Anything else is taken as a copy: opcode, source offset at +1, length at +5. It
                // takes 9 bytes however much it makes.
                made += get_le32(op + 5);
                at += 9;
            }
        }
        at += CHECKED_WINDOW_CHECKSUM_SIZE;
        spans.emplace_back(begin, at);
    }
    // The walk has to land exactly on the end. A wrongly split operation, a missing checksum or
    // stray bytes after the last window would show up here.
    EXPECT_EQ(at, delta.size());
    return spans;
}

// The checked delta of "abc" to "abcabc" in windows of 4 bytes, of version 1 or 2: the encoder's
// one literal becomes a literal of 4 bytes and one of 2, each followed by its window's checksum,
// whose tag holds the header's checksum from version 2 on.
std::string worked_example(uint32_t version) {
    // These fields fill bytes 0 to 31: magic at 0, version at 4, window size at 12, source size at
    // 16, target size at 24. The top bit of the version word is what tells this form from a plain
    // delta, which has its source size in that place.
    std::string header =
        "SEAM"s + le32(0x80000000u | version) + le32(0x024A0126) + le32(4) + le64(3) + le64(6);
    std::string content0 = canonical128(XXH3_128bits("abca", 4));
    std::string content1 = canonical128(XXH3_128bits("bc", 2));
    // The header's hash covers the target size, the window size and each window's content hash in
    // order, so two deltas with different target bytes get different headers.
    std::string const tree = le64(6) + le64(4) + content0 + content1;
    header += canonical128(XXH3_128bits(tree.data(), tree.size()));
    // Taken over the first 48 bytes, that is 32 of fields and the 16-byte hash just added. It
    // lands at offset 48 and completes the 56-byte header.
    XXH64_canonical_t header_sum;
    XXH64_canonicalFromHash(&header_sum, XXH3_64bits(header.data(), header.size()));
    header.append(reinterpret_cast<const char *>(header_sum.digest), 8);
    // From version 2 on, these 8 bytes enter each window's checksum and tie the window to this one
    // header. For version 1 the string is empty and the rest of the layout is unchanged.
    std::string const id = version >= 2 ? header.substr(48, 8) : "";
    // The opcode and length are a literal of their own because a hex escape takes every hex digit
    // after it: written as one literal, the escape for 4 would swallow the letters of "abca".
    std::string const ops0 = "\x01\x04"s + "abca";
    std::string const ops1 = "\x01\x02"s + "bc";
    // A window's checksum covers its start in the target, the target size, the header's id, the
    // operations without their literal bytes, and the content hash. The literal bytes are left out
    // of the operations but still covered, since the content hash is taken over the target bytes
    // they make.
    std::string const window0 = le64(0) + le64(6) + id + ops0.substr(0, 2) + content0;
    // The start is 4 here. As it is part of the checksum, a window moved to another place fails
    // even when its bytes are intact.
    std::string const window1 = le64(4) + le64(6) + id + ops1.substr(0, 2) + content1;
    return header + ops0 + canonical128(XXH3_128bits(window0.data(), window0.size())) + ops1 +
           canonical128(XXH3_128bits(window1.data(), window1.size()));
}

TEST(CheckedDeltaTest, WorkedExampleHasTheDescribedBytes) {
    std::string const delta = checked_delta("abc", "abcabc", 4);
    EXPECT_EQ(delta, worked_example(2));
    // What the encoders wrote before version 2 applies the same.
    for (uint32_t version : {1u, 2u}) {
        applied const r = run_bpatch("abc", worked_example(version), SEAM_CALL_CHECKED_ONLY);
        EXPECT_EQ(r.rc, 0) << version;
        EXPECT_EQ(r.out, "abcabc") << version;
    }
    // A version-1 delta's windows do not read as version 2's.
    std::string relabelled = worked_example(1);
    // The version word is little-endian, so its low byte is at offset 4 and the top bit at offset
    // 7 stays set.
    relabelled[4] = 2;
    XXH64_canonical_t header_sum;
    // The header's checksum is made right again for the changed version, so the header passes and
    // the failure has to come from the first window, whose version 1 checksum lacks the id.
    XXH64_canonicalFromHash(&header_sum, XXH3_64bits(relabelled.data(), 48));
    relabelled.replace(48, 8, reinterpret_cast<const char *>(header_sum.digest), 8);
    applied const r = run_bpatch("abc", relabelled);
    EXPECT_EQ(r.error.code, SEAM_ERROR_DAMAGED_DELTA);
    EXPECT_EQ(r.error.detail, SEAM_DETAIL_DAMAGED_WINDOW);
    EXPECT_EQ(r.out, "");
}

// A window taken from another checked delta of the same source and target size fails before a
// byte of it is written.
TEST(CheckedDeltaTest, AWindowSplicedFromAnotherDeltaFails) {
    std::string const source = delta_data::random_bytes(3000, 23);
    std::string const target = delta_data::edited(source, 24);
    std::string other = target;
    // Keeps the size, and so the number and lengths of the windows, while changing at least four
    // bytes in every full window of 500.
    for (size_t i = 0; i < other.size(); i += 101) other[i] = char(other[i] + 1);
    int32_t const window = 500;
    std::string const delta = checked_delta(source, target, window);
    std::string const foreign = checked_delta(source, other, window);
    auto const spans = window_spans(delta, int64_t(target.size()), window);
    auto const foreign_spans = window_spans(foreign, int64_t(other.size()), window);
    // The loops below index both lists with the same k, so unequal counts have to stop the test
    // here.
    ASSERT_EQ(spans.size(), foreign_spans.size());
    for (size_t w = 0; w < spans.size(); w++) {
        std::string spliced = delta.substr(0, CHECKED_HEADER_SIZE);
        for (size_t k = 0; k < spans.size(); k++) {
            // The header and all windows but w come from delta. Window w is sound in its own delta
            // and sits at its proper place, so what gives it away is the content and header it was
            // made for.
            auto const &from = k == w ? foreign_spans[k] : spans[k];
            spliced += (k == w ? foreign : delta).substr(from.first, from.second - from.first);
        }
        applied const r = run_bpatch(source, spliced);
        EXPECT_EQ(r.error.code, SEAM_ERROR_DAMAGED_DELTA) << w;
        EXPECT_EQ(r.error.detail, SEAM_DETAIL_DAMAGED_WINDOW) << w;
        // The windows before w are written and nothing of w is: w = 0 gives empty output, w = 3
        // gives the first 1500 bytes.
        EXPECT_TRUE(r.out == target.substr(0, w * size_t(window))) << w;
    }
}

TEST(CheckedDeltaTest, EdgeCasesRoundTrip) {
    std::string const source = delta_data::random_bytes(5000, 1);
    std::string const big_source = delta_data::random_bytes(1 << 16, 2);
    struct edge {
        const char *name;
        std::string source;
        std::string target;
        int32_t window_size;
    };
    std::vector<edge> const cases = {
        {"empty source", "", delta_data::random_bytes(700, 3), 256},
        {"empty target", source, "", 256},
        {"both empty", "", "", 1},
        {"one window", source, delta_data::edited(source, 4), 1 << 20},
        {"a copy across a window boundary", source, source, 1000},
        {"a literal across a window boundary", "", delta_data::random_bytes(1500, 5), 1000},
        {"exactly several windows", source, source.substr(0, 4096), 1024},
        {"windows of one byte", source.substr(0, 300), delta_data::edited(source.substr(0, 300), 6),
         1},
        {"the largest window", big_source,
         delta_data::edited(big_source, 7) + delta_data::random_bytes(CHECKED_MAX_WINDOW_SIZE, 8),
         CHECKED_MAX_WINDOW_SIZE},
    };
    for (const edge &c : cases) {
        for (bool rolling : {false, true}) {
            std::string const delta = checked_delta(c.source, c.target, c.window_size, rolling);
            // Checks the count function against a walk of the real bytes: 700 bytes in windows of
            // 256 make 3, 4096 in windows of 1024 make exactly 4 with no empty fifth, and an empty
            // target makes 0.
            int64_t const windows = checked_window_count(int64_t(c.target.size()), c.window_size);
            EXPECT_EQ(window_spans(delta, int64_t(c.target.size()), c.window_size).size(),
                      size_t(windows))
                << c.name;
            applied const r = run_bpatch(c.source, delta, SEAM_CALL_CHECKED_ONLY);
            EXPECT_EQ(r.rc, 0) << c.name;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary strings, the
            // largest of which holds more than a whole window of the maximum size.
            EXPECT_TRUE(r.out == c.target) << c.name;
        }
    }
}

TEST(CheckedDeltaTest, EveryFlipCutAndAppendOfASmallDeltaFails) {
    std::string const source = delta_data::random_bytes(600, 11);
    std::string const target = delta_data::edited(source, 12) + "tail of new bytes";
    int32_t const window = 64;
    std::string const delta = checked_delta(source, target, window);
    // The undamaged delta has to apply first, or the failures expected next would prove nothing
    // about the damage.
    ASSERT_EQ(run_bpatch(source, delta).out, target);
    windowed::expect_every_flip_cut_and_append_fails(source, target, delta, window);
}

TEST(CheckedDeltaTest, WindowsSwappedDroppedOrRepeatedFail) {
    std::string const source = delta_data::random_bytes(3000, 21);
    std::string const target = delta_data::edited(source, 22);
    int32_t const window = 500;
    std::string const delta = checked_delta(source, target, window);
    auto const spans = window_spans(delta, int64_t(target.size()), window);
    // The end of the test damages window 2 and expects nothing after it to be written, which takes
    // at least one window on each side of it.
    ASSERT_GE(spans.size(), 4u);
    auto piece = [&](size_t w) {
        return delta.substr(spans[w].first, spans[w].second - spans[w].first);
    };
    std::string const head = delta.substr(0, CHECKED_HEADER_SIZE);
    for (size_t w = 0; w + 1 < spans.size(); w++) {
        std::string swapped = head, dropped = head, repeated = head;
        for (size_t k = 0; k < spans.size(); k++) {
            // With four windows and w = 1, swapped holds windows 0 2 1 3, dropped holds 0 2 3 and
            // repeated holds 0 1 1 3. Each piece carries its own valid checksum, so only its place
            // is wrong.
            swapped += piece(k == w ? w + 1 : k == w + 1 ? w : k);
            if (k != w) dropped += piece(k);
            repeated += piece(k == w + 1 ? w : k);
        }
        std::string const name = " at window " + std::to_string(w);
        applied const r = run_bpatch(source, swapped);
        expect_window_prefix(r, target, window, "swapped" + name);
        // The first misplaced window is w itself, so exactly w windows are written: 1000 bytes for
        // w = 2.
        EXPECT_EQ(r.out.size(), w * size_t(window));
        expect_window_prefix(run_bpatch(source, dropped), target, window, "dropped" + name);
        expect_window_prefix(run_bpatch(source, repeated), target, window, "repeated" + name);
    }
    // A window's checksum changed: the windows before it are written, nothing of it or after.
    std::string changed = delta;
    // The last byte of a span belongs to the window's checksum, so the operations still read
    // correctly and just the comparison fails.
    changed[spans[2].second - 1] ^= 0x20;
    applied const r = run_bpatch(source, changed);
    EXPECT_EQ(r.error.code, SEAM_ERROR_DAMAGED_DELTA);
    EXPECT_EQ(r.error.detail, SEAM_DETAIL_DAMAGED_WINDOW);
    // The position is where the window's operations begin, not where its checksum lies, and the
    // actual size is the number of target bytes already written, here 1000.
    EXPECT_EQ(r.error.position, int64_t(spans[2].first));
    EXPECT_EQ(r.error.actual_size, 2 * window);
    EXPECT_TRUE(r.out == target.substr(0, 2 * size_t(window)));
}

TEST(CheckedDeltaTest, SampledDamageOfALargeDeltaFails) {
    std::string const source = delta_data::random_bytes(3 << 20, 31);
    std::string const target = delta_data::edited(source.substr(0, 1 << 20), 32) + source;
    test_memfile src(source), tgt(target);
    string_sink out;
    output_sink const sink = out.sink();
    seam_call call;
    seam_call_init(&call);
    // Here the library frames the delta itself through the call's flag, so there is no window size
    // to pass and the checks below use CHECKED_WINDOW_SIZE.
    call.flags = SEAM_CALL_CHECKED_DELTA;
    ASSERT_EQ(rabdiff_encode_call(src, tgt, &sink, &call), 0);
    std::string const &delta = out.out;
    ASSERT_EQ(run_bpatch(source, delta).out, target);
    // The seed is fixed, so a failing position comes up again on the next run.
    std::mt19937 rng(33);
    for (int i = 0; i < 200; i++) {
        std::string damaged = delta;
        size_t const at = rng() % delta.size();
        // The mask is between 1 and 255 and never 0, so the byte really changes.
        damaged[at] = char(damaged[at] ^ char(1 + rng() % 255));
        expect_window_prefix(run_bpatch(source, damaged), target, CHECKED_WINDOW_SIZE,
                             "flip at " + std::to_string(at));
    }
    for (int i = 0; i < 100; i++) {
        // The first 50 cuts fall anywhere and the other 50 on multiples of 4096. Both are below
        // the full size, so at least one byte is always missing. The second kind needs a delta of
        // at least 4096 bytes, or the remainder would be taken by zero.
        size_t const cut = i < 50 ? rng() % delta.size() : (rng() % (delta.size() / 4096)) * 4096;
        expect_window_prefix(run_bpatch(source, delta.substr(0, cut)), target, CHECKED_WINDOW_SIZE,
                             "cut to " + std::to_string(cut));
    }
}

TEST(CheckedDeltaTest, TheSameBytesWhateverTheThreadCount) {
    std::string const source = delta_data::random_bytes(9 << 20, 81);
    std::string const target = delta_data::edited(source.substr(0, 1 << 20), 82) + source;
    std::string deltas[2];
    for (int32_t threads : {1, 4}) {
        test_memfile src(source), tgt(target);
        string_sink out;
        output_sink const sink = out.sink();
        seam_call call;
        seam_call_init(&call);
        call.threads = threads;
        call.flags = SEAM_CALL_CHECKED_DELTA;
        bdiff_options const options = {16};
        ASSERT_EQ(bdiff_encode_call(src, tgt, &options, &sink, &call), 0);
        deltas[threads == 1 ? 0 : 1] = out.out;
    }
    EXPECT_TRUE(deltas[0] == deltas[1]);
    // Applying one of the two is enough, as the line before has compared them byte for byte.
    EXPECT_TRUE(run_bpatch(source, deltas[1], SEAM_CALL_CHECKED_ONLY).out == target);
}

TEST(CheckedDeltaTest, AnySplitIntoBlocksAppliesTheSame) {
    std::string const source = delta_data::random_bytes(2000, 41);
    std::string const target = delta_data::edited(source, 42);
    std::string const delta = checked_delta(source, target, 300);
    windowed::expect_every_split_applies(source, target, delta);
}

TEST(CheckedDeltaTest, ThePlainFormIsTakenUnlessCheckedOnly) {
    // A plain delta whose source's checksum is the magic number "SEAM": its size field is below
    // 2^31, so it is read as the plain delta it is.
    std::string const source = std::string(3, '\xff') + "\xc6"s + std::string(33, '\0') + "\x01"s +
                               std::string(16, '\0') + "\xd0"s + std::string(65, '\xff');
    ASSERT_EQ(source.size(), 120u);
    membuf const range = {source.data(), int32_t(source.size())};
    ASSERT_EQ(membuf_checksum(&range), CHECKED_MAGIC);
    // A plain delta has no windows or checksums of its own: the source's checksum and size, a copy
    // of all 120 bytes from offset 0, then a one-byte literal. The copy and literal have the same
    // layout as in the checked form.
    std::string const delta = "SEAM"s + le32(120) + "\x02"s + le32(0) + le32(120) + "\x01\x01!"s;
    applied const plain = run_bpatch(source, delta);
    EXPECT_EQ(plain.rc, 0);
    EXPECT_EQ(plain.out, source + "!");
    // The same bytes that just applied are refused under the flag, before anything is written.
    applied const refused = run_bpatch(source, delta, SEAM_CALL_CHECKED_ONLY);
    EXPECT_EQ(refused.rc, -1);
    EXPECT_EQ(refused.error.code, SEAM_ERROR_UNCHECKED_DELTA);
    EXPECT_EQ(refused.out, "");
    // A header with the magic and the top bit set, but of an unknown version.
    applied const later = run_bpatch(source, "SEAM"s + le32(0x80000003u) + std::string(48, '\0'));
    EXPECT_EQ(later.error.code, SEAM_ERROR_MALFORMED_DELTA);
    EXPECT_EQ(later.error.detail, SEAM_DETAIL_DELTA_VERSION);
}

TEST(CheckedDeltaTest, WrongSourceIsReportedWithBothSizesAndChecksums) {
    std::string const made_for = "the old file!!";
    std::string const other = "another one!";
    std::string const delta = checked_delta(made_for, "the new file", 1024);
    applied const r = run_bpatch(other, delta);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.error.code, SEAM_ERROR_WRONG_SOURCE);
    membuf const a = {made_for.data(), int32_t(made_for.size())};
    membuf const b = {other.data(), int32_t(other.size())};
    EXPECT_EQ(r.error.expected_size, 14);
    EXPECT_EQ(r.error.actual_size, 12);
    EXPECT_EQ(r.error.expected_checksum, membuf_checksum(&a));
    EXPECT_EQ(r.error.actual_checksum, membuf_checksum(&b));
    char expected[200];
    snprintf(expected, sizeof expected,
             "the delta was made for another source (of 14 bytes, checksum %08x), not for this one "
             "(of 12 bytes, checksum %08x)",
             membuf_checksum(&a), membuf_checksum(&b));
    char text[200];
    // The text has to fit the buffer, or the comparison after it would be made with a shortened
    // message.
    ASSERT_LT(seam_error_text(&r.error, text, int32_t(sizeof text)), int32_t(sizeof text));
    EXPECT_STREQ(text, expected);
}

TEST(CheckedDeltaTest, EachFailureSaysWhereAndWhat) {
    std::string const source = delta_data::random_bytes(900, 71);
    std::string const target = delta_data::edited(source, 72);
    std::string const delta = checked_delta(source, target, 256);
    auto const spans = window_spans(delta, int64_t(target.size()), 256);
    std::string damaged_window = delta;
    damaged_window[spans[1].second - 1] ^= 0x01;
    std::string damaged_header = delta;
    // Byte 20 lies in the source size field, past the magic and version, so the delta is still
    // recognised as checked and fails at its header's checksum, not as a delta for another source.
    damaged_header[20] ^= 0x01;
    struct failure {
        std::string delta;
        std::string text;
    };
    // A cut is reported at the end of what is there, a bad header at its checksum at byte 48, and
    // extra bytes where they start. The third case ends cleanly between windows and still fails,
    // because the header's target size calls for more.
    std::vector<failure> const cases = {
        {delta.substr(0, 30), "at byte 30: the delta ends inside its 56-byte checked header"},
        {damaged_header, "at byte 48: the delta is damaged: its header's checksum disagrees"},
        {delta.substr(0, spans[0].second),
         "at byte " + std::to_string(spans[0].second) +
             ": the delta ends before its last window is complete"},
        {delta + "x", "at byte " + std::to_string(delta.size()) + ": bytes follow the last window"},
    };
    for (const failure &c : cases) {
        applied const r = run_bpatch(source, c.delta);
        char text[200];
        seam_error_text(&r.error, text, int32_t(sizeof text));
        EXPECT_EQ(std::string(text), c.text);
    }
    // Kept out of the table because its output is checked too: window 0 is written before window 1
    // fails.
    applied const r = run_bpatch(source, damaged_window);
    char text[200];
    seam_error_text(&r.error, text, int32_t(sizeof text));
    std::string const expected_text =
        "at byte " + std::to_string(spans[1].first) +
        ": the delta is damaged: the checksum of its window of target bytes from 256 on disagrees";
    EXPECT_EQ(std::string(text), expected_text);
    EXPECT_TRUE(r.out == target.substr(0, 256));
}

TEST(CheckedDeltaTest, EncodersFailCleanlyWhenMemoryOrTheSinkFails) {
    std::string const source = delta_data::random_bytes(5000, 51);
    std::string const target = delta_data::edited(source, 52);
    for (bool rolling : {false, true}) {
        bool succeeded = false;
        // Each round moves the failure on by one until a run meets none, so every allocation point
        // is tried in turn.
        for (int fail_at = 1; !succeeded; fail_at++) {
            test_memfile src(source), tgt(target);
            string_sink out;
            output_sink const sink = out.sink();
            seam_call call;
            seam_call_init(&call);
            call.flags = SEAM_CALL_CHECKED_DELTA;
            bdiff_options const options = {16};
            int rc;
            {
                // The inputs and the output string are made before this block, and the heap's
                // state has to be read inside it, since heap ends with it.
                counting_heap heap;
                heap.fail_at = fail_at;
                install_counting_hooks(&heap);
                rc = rolling ? rabdiff_encode_call(src, tgt, &sink, &call)
                             : bdiff_encode_call(src, tgt, &options, &sink, &call);
                // Holds for failed and successful runs alike: the encoder gives back all it took
                // before it returns.
                EXPECT_TRUE(heap.live.empty()) << fail_at;
                succeeded = heap.failures == 0;
            }
            if (!succeeded) {
                EXPECT_EQ(rc, -1) << fail_at;
                EXPECT_EQ(call.error.code, SEAM_ERROR_NO_MEMORY) << fail_at;
                // No output before a memory failure means that whatever can run out of memory has
                // been allocated by the first write, so a caller is not left with part of a delta.
                EXPECT_EQ(out.calls, 0) << fail_at;
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_TRUE(run_bpatch(source, out.out, SEAM_CALL_CHECKED_ONLY).out == target);
            }
        }
        // The first successful run ends the loop; the limit just keeps it from running on if none
        // succeeds.
        for (int fail_after = 0; fail_after < 100000; fail_after++) {
            test_memfile src(source), tgt(target);
            string_sink out;
            out.fail_after = fail_after;
            output_sink const sink = out.sink();
            seam_call call;
            seam_call_init(&call);
            call.flags = SEAM_CALL_CHECKED_DELTA;
            bdiff_options const options = {16};
            int const rc = rolling ? rabdiff_encode_call(src, tgt, &sink, &call)
                                   : bdiff_encode_call(src, tgt, &options, &sink, &call);
            if (rc == 0) {
                EXPECT_TRUE(run_bpatch(source, out.out).out == target);
                break;
            }
            // With fail_after = 0 the count has to be 0, so a refused call is not counted, just
            // those that went through.
            EXPECT_EQ(out.calls, fail_after);
            EXPECT_EQ(call.error.code, SEAM_ERROR_SINK);
        }
    }
}

TEST(CheckedDeltaTest, TheApplierWritesOnlyCheckedWindowsWhenItsSinkFails) {
    std::string const source = delta_data::random_bytes(4000, 61);
    std::string const target = delta_data::edited(source, 62);
    // The delta is intact and matches its source, so the sink is the only thing left that can
    // fail.
    std::string const delta = checked_delta(source, target, 700);
    windowed::expect_failing_sink_leaves_a_prefix(source, target, delta);
}

}  // namespace
