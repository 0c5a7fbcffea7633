// The span entry points: below 2^31 bytes the deltas of the memfile entry points byte for byte;
// the bounded encoder of larger inputs, reached here directly on small ones: round trips of
// edited, moved, inserted and deleted blocks in its three forms, the same delta at every thread
// count, clean failures when memory or the sink fails; the applier of spans, and its refusal of
// a plain delta over a source past 2^31 - 1 bytes.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "bindelta/span_encode.h"
#include "support/test_support.h"

namespace {

seam_span span_of(const std::string &s) {
    return seam_span{s.data(), int64_t(s.size())};
}

// Random bytes, of which every other block of 4 KiB is text-like, so that both kinds of content
// are indexed.
std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++) {
        s[i] = (i / 4096) % 2 == 0 ? char(gen()) : char('a' + gen() % 7);
    }
    return s;
}

// The next version of source: blocks edited, moved, inserted and deleted.
std::string edited(const std::string &source, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string target;
    size_t at = 0;
    while (at < source.size()) {
        size_t const piece = std::min(source.size() - at, size_t(1000 + gen() % 200000));
        switch (gen() % 6) {
            case 0:  // deleted
                break;
            case 1:  // a few bytes changed
                target += source.substr(at, piece);
                for (int k = 0; k < 5; k++) target[target.size() - 1 - gen() % piece] ^= 0x5A;
                break;
            case 2:  // new bytes inserted before it
                target += random_bytes(gen() % 5000, uint32_t(gen()));
                target += source.substr(at, piece);
                break;
            case 3:  // a piece from elsewhere
                target += source.substr(gen() % source.size(), piece);
                break;
            default:
                target += source.substr(at, piece);
        }
        at += piece;
    }
    return target;
}

struct encoded {
    int rc;
    std::string delta;
    seam_error error;
};

encoded encode_large(const std::string &source, const std::string &target, uint32_t flags,
                     int32_t threads, int64_t block_size = 16) {
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.call.flags |= flags;
    ext.call.threads = threads;
    string_sink out;
    output_sink const sink = out.sink();
    seam_span const from = span_of(source), to = span_of(target);
    int const rc = large_span_encode(&from, &to, block_size, &sink, &ext.call);
    EXPECT_EQ(out.calls_from_other_threads, 0);
    return {rc, out.out, ext.call.error};
}

encoded apply_span(const std::string &source, const std::string &delta, uint32_t flags = 0) {
    seam_call call;
    seam_call_init(&call);
    call.flags = flags;
    string_sink out;
    output_sink const sink = out.sink();
    seam_span const from = span_of(source), d = span_of(delta);
    int const rc = bpatch_apply_span(&from, &d, &sink, &call);
    return {rc, out.out, call.error};
}

struct pair_case {
    const char *name;
    std::string source, target;
};

std::vector<pair_case> pairs() {
    std::string const base = random_bytes(6 << 20, 1);
    return {
        {"edited", base, edited(base, 2)},
        {"target larger than source", base.substr(0, 1 << 20), edited(base, 3)},
        {"source larger than target", base, edited(base.substr(2 << 20, 1 << 20), 4)},
        {"same", base, base},
        {"empty source", "", base.substr(0, 100000)},
        {"empty target", base, ""},
        {"both empty", "", ""},
        {"zeros", std::string(9 << 20, '\0'), std::string(3, 'x') + std::string(9 << 20, '\0')},
        // 8 MiB segments and 8 MiB windows, a copy across their edges
        {"segment edges", base + base, base.substr(100) + base + base.substr(0, 2 << 20)},
    };
}

// The three forms the bounded encoder writes, and what their headers say: the plain form is the
// default of inputs below 2^31 bytes.
struct form_case {
    uint32_t flags;
    int32_t form;
};
constexpr form_case FORMS[] = {{0u, SEAM_DELTA_PLAIN},
                               {SEAM_CALL_CHECKED_DELTA, SEAM_DELTA_CHECKED},
                               {SEAM_CALL_COMPRESSED_DELTA, SEAM_DELTA_COMPRESSED}};

TEST(SpanEncodeTest, BoundedEncoderRoundTripsInEveryForm) {
    for (const pair_case &p : pairs()) {
        for (form_case const form : FORMS) {
            encoded const e = encode_large(p.source, p.target, form.flags, 1);
            ASSERT_EQ(e.rc, 0) << p.name;
            delta_header header;
            test_memfile d(e.delta);
            ASSERT_EQ(delta_header_read(d, &header, nullptr), 0) << p.name;
            EXPECT_EQ(header.form, form.form);
            EXPECT_EQ(header.target_size,
                      form.form == SEAM_DELTA_PLAIN ? -1 : int64_t(p.target.size()));
            EXPECT_EQ(header.source_size, int64_t(p.source.size()));
            encoded const back = apply_span(
                p.source, e.delta, form.form == SEAM_DELTA_PLAIN ? 0 : SEAM_CALL_CHECKED_ONLY);
            ASSERT_EQ(back.rc, 0) << p.name;
            EXPECT_TRUE(back.delta == p.target) << p.name << ", flags " << form.flags;
            // And the memfile applier reads it as well.
            test_memfile src(p.source);
            string_sink out;
            output_sink const sink = out.sink();
            ASSERT_EQ(bpatch_apply(src, d, &sink), 0) << p.name;
            EXPECT_TRUE(out.out == p.target) << p.name;
        }
    }
}

// The plain form's operations are those of the other forms, written as the in-memory encoders
// write theirs: a literal of 300 new bytes between two copies, the second across the 8 MiB
// segment edge.
TEST(SpanEncodeTest, BoundedEncoderWritesThePlainForm) {
    std::string const base = random_bytes(12 << 20, 14);
    std::string const fresh = random_bytes(300, 15);
    std::string const target = base.substr(0, 5 << 20) + fresh + base.substr(6 << 20);
    encoded const e = encode_large(base, target, 0, 3);
    ASSERT_EQ(e.rc, 0);
    std::string expected(8, '\0');
    uint32_t const checksum = checksum_update(0, base.data(), int32_t(base.size()));
    for (int i = 0; i < 4; i++) {
        expected[size_t(i)] = char(checksum >> (8 * i));
        expected[size_t(4 + i)] = char(uint32_t(base.size()) >> (8 * i));
    }
    auto const copy = [&](uint32_t offset, uint32_t length) {
        expected += '\x02';
        for (int i = 0; i < 4; i++) expected += char(offset >> (8 * i));
        for (int i = 0; i < 4; i++) expected += char(length >> (8 * i));
    };
    copy(0, 5 << 20);
    expected += std::string("\x03\x2c\x01\0\0", 5) + fresh;
    copy(6 << 20, 6 << 20);
    EXPECT_TRUE(e.delta == expected) << e.delta.size();
}

// Copies are found: the delta of an edited pair is a small part of its target.
TEST(SpanEncodeTest, BoundedEncoderFindsTheCopies) {
    std::string const base = random_bytes(6 << 20, 5);
    std::string target = base.substr(3 << 20) + base.substr(0, 3 << 20);
    target[100000] ^= 1;
    encoded const e = encode_large(base, target, 0, 2);
    ASSERT_EQ(e.rc, 0);
    EXPECT_LT(e.delta.size(), size_t(64) << 10);
}

TEST(SpanEncodeTest, BoundedEncoderWritesTheSameDeltaAtEveryThreadCount) {
    for (const pair_case &p : pairs()) {
        for (form_case const form : FORMS) {
            encoded const one = encode_large(p.source, p.target, form.flags, 1);
            for (int32_t threads : {2, 3, 8}) {
                encoded const many = encode_large(p.source, p.target, form.flags, threads);
                EXPECT_EQ(many.rc, 0);
                EXPECT_TRUE(many.delta == one.delta) << p.name << " at " << threads << " threads";
            }
        }
    }
}

// A larger anchor spacing (-B) gives another delta that still rebuilds the target.
TEST(SpanEncodeTest, BoundedEncoderTakesALargerSpacing) {
    std::string const base = random_bytes(3 << 20, 6);
    std::string const target = edited(base, 7);
    for (int64_t block_size : {int64_t(16), int64_t(4096), int64_t(1) << 20}) {
        encoded const e = encode_large(base, target, 0, 1, block_size);
        ASSERT_EQ(e.rc, 0);
        encoded const back = apply_span(base, e.delta);
        ASSERT_EQ(back.rc, 0);
        EXPECT_TRUE(back.delta == target) << block_size;
    }
}

TEST(SpanEncodeTest, BoundedEncoderRefusesABadLevel) {
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.level = SEAM_COMPRESS_LEVEL_MAX + 1;
    ext.call.flags |= SEAM_CALL_COMPRESSED_DELTA;
    string_sink out;
    output_sink const sink = out.sink();
    std::string const s = "abc";
    seam_span const span = span_of(s);
    EXPECT_EQ(large_span_encode(&span, &span, 16, &sink, &ext.call), -1);
    EXPECT_EQ(ext.call.error.code, SEAM_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(ext.call.error.detail, SEAM_DETAIL_COMPRESS_LEVEL);
    EXPECT_EQ(out.calls, 0);
}

// Each allocation in turn fails, alone and with every later one, then each sink call: the call
// returns -1 with the reason, leaks nothing, and what it wrote is the start of the delta.
TEST(SpanEncodeTest, BoundedEncoderFailsCleanly) {
    std::string const base = random_bytes(1 << 20, 8);
    std::string const target = edited(base, 9) + base.substr(0, 9 << 20);
    for (form_case const form : FORMS) {
        uint32_t const flags = form.flags;
        for (int32_t threads : {1, 3}) {
            encoded const expected = encode_large(base, target, flags, threads);
            ASSERT_EQ(expected.rc, 0);
            for (bool fail_from : {false, true}) {
                for (int fail_at = 1;; fail_at++) {
                    ASSERT_LT(fail_at, 5000);
                    encoded e;
                    int failures;
                    {
                        counting_heap heap;
                        heap.fail_at = fail_at;
                        heap.fail_from = fail_from;
                        install_counting_hooks(&heap);
                        e = encode_large(base, target, flags, threads);
                        EXPECT_TRUE(heap.live.empty()) << fail_at;
                        failures = heap.failures;
                    }
                    if (failures == 0) {
                        EXPECT_TRUE(e.delta == expected.delta);
                        break;
                    }
                    EXPECT_EQ(e.rc, -1) << fail_at;
                    EXPECT_EQ(e.error.code, SEAM_ERROR_NO_MEMORY) << fail_at;
                    EXPECT_EQ(expected.delta.compare(0, e.delta.size(), e.delta), 0) << fail_at;
                }
            }
            for (int fail_after = 0;; fail_after++) {
                seam_call_ext ext;
                seam_call_ext_init(&ext);
                ext.call.flags |= flags;
                ext.call.threads = threads;
                string_sink out;
                out.fail_after = fail_after;
                output_sink const sink = out.sink();
                seam_span const from = span_of(base), to = span_of(target);
                int rc;
                {
                    counting_heap heap;
                    install_counting_hooks(&heap);
                    rc = large_span_encode(&from, &to, 16, &sink, &ext.call);
                    EXPECT_TRUE(heap.live.empty());
                }
                if (rc == 0) break;
                EXPECT_EQ(ext.call.error.code, SEAM_ERROR_SINK);
                EXPECT_EQ(expected.delta.compare(0, out.out.size(), out.out), 0);
            }
        }
    }
}

// Below 2^31 bytes the span entry points give the deltas of the memfile ones, and the applier
// of spans their targets, failures included.
TEST(SpanEncodeTest, SmallSpansGiveTheDeltasOfTheMemfileCalls) {
    std::string const base = random_bytes(1 << 20, 10);
    std::string const target = edited(base, 11);
    for (uint32_t flags :
         {0u, uint32_t(SEAM_CALL_CHECKED_DELTA), uint32_t(SEAM_CALL_COMPRESSED_DELTA)}) {
        for (bool rolling : {false, true}) {
            seam_call_ext ext;
            seam_call_ext_init(&ext);
            ext.call.flags |= flags;
            string_sink by_memfile, by_span;
            output_sink const memfile_sink = by_memfile.sink(), span_sink = by_span.sink();
            test_memfile src(base), tgt(target);
            seam_span const from = span_of(base), to = span_of(target);
            bdiff_options const options = {16};
            if (rolling) {
                ASSERT_EQ(rabdiff_encode_call(src, tgt, &memfile_sink, &ext.call), 0);
                ASSERT_EQ(rabdiff_encode_span(&from, &to, &span_sink, &ext.call), 0);
            } else {
                ASSERT_EQ(bdiff_encode_call(src, tgt, &options, &memfile_sink, &ext.call), 0);
                ASSERT_EQ(bdiff_encode_span(&from, &to, &options, &span_sink, &ext.call), 0);
            }
            EXPECT_TRUE(by_span.out == by_memfile.out) << flags << " " << rolling;
            encoded const back = apply_span(base, by_span.out);
            ASSERT_EQ(back.rc, 0);
            EXPECT_TRUE(back.delta == target);
            // Applied to another source: the reason of the memfile call.
            encoded const wrong = apply_span(target, by_span.out);
            EXPECT_EQ(wrong.rc, -1);
            EXPECT_EQ(wrong.error.code, SEAM_ERROR_WRONG_SOURCE);
        }
    }
    seam_span const negative = {nullptr, -1};
    seam_call call;
    seam_call_init(&call);
    string_sink out;
    output_sink const sink = out.sink();
    EXPECT_EQ(rabdiff_encode_span(&negative, &negative, &sink, &call), -1);
    EXPECT_EQ(call.error.code, SEAM_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(bpatch_apply_span(&negative, &negative, &sink, &call), -1);
    EXPECT_EQ(call.error.code, SEAM_ERROR_BAD_ARGUMENT);
}

// SEAM_CALL_BOUNDED_MEMORY asks for the bounded encoder on inputs of any size: both entry
// points then write its delta.
TEST(SpanEncodeTest, BoundedMemoryFlagTakesTheBoundedEncoder) {
    std::string const base = random_bytes(2 << 20, 12);
    std::string const target = edited(base, 13);
    encoded const direct = encode_large(base, target, 0, 2);
    ASSERT_EQ(direct.rc, 0);
    for (bool rolling : {false, true}) {
        seam_call call;
        seam_call_init(&call);
        call.threads = 2;
        call.flags = SEAM_CALL_BOUNDED_MEMORY;
        string_sink out;
        output_sink const sink = out.sink();
        seam_span const from = span_of(base), to = span_of(target);
        bdiff_options const options = {16};
        int const rc = rolling ? rabdiff_encode_span(&from, &to, &sink, &call)
                               : bdiff_encode_span(&from, &to, &options, &sink, &call);
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(out.out == direct.delta) << rolling;
    }
}

// Inputs larger than the in-memory limit go to the bounded encoder, in the plain form by default
// below 2^31 bytes: at the limit the memfile calls' delta, one byte past it (source or target)
// the bounded encoder's, for both entry points and every form.
TEST(SpanEncodeTest, InputsPastTheInMemoryLimitTakeTheBoundedEncoder) {
    std::string const base = random_bytes(1 << 20, 16);
    std::string const target = edited(base, 17) + base.substr(0, 600000);
    int64_t const limit = int64_t(base.size());
    ASSERT_GT(int64_t(target.size()), limit);
    for (form_case const form : FORMS) {
        for (bool rolling : {false, true}) {
            struct route {
                const std::string &source, &target;
                int64_t limit;
                bool bounded;
            };
            std::string const short_target = target.substr(0, size_t(limit));
            route const routes[] = {
                {base, short_target, limit, false},
                {base, short_target, limit - 1, true},
                {base, target, limit, true},
                {short_target, base, limit, false},
            };
            for (const route &r : routes) {
                seam_call_ext ext;
                seam_call_ext_init(&ext);
                ext.call.flags |= form.flags;
                ext.call.threads = 2;
                string_sink out;
                output_sink const sink = out.sink();
                seam_span const from = span_of(r.source), to = span_of(r.target);
                bdiff_options const options = {16};
                ASSERT_EQ(
                    span_encode_routed(&from, &to, &options, rolling, r.limit, &sink, &ext.call),
                    0);
                std::string expected;
                if (r.bounded) {
                    expected = encode_large(r.source, r.target, form.flags, 1).delta;
                } else {
                    test_memfile src(r.source), tgt(r.target);
                    string_sink by_memfile;
                    output_sink const memfile_sink = by_memfile.sink();
                    ASSERT_EQ(rolling
                                  ? rabdiff_encode_call(src, tgt, &memfile_sink, &ext.call)
                                  : bdiff_encode_call(src, tgt, &options, &memfile_sink, &ext.call),
                              0);
                    expected = by_memfile.out;
                }
                EXPECT_TRUE(out.out == expected)
                    << form.flags << " " << rolling << " " << r.limit << " " << r.bounded;
                encoded const back = apply_span(r.source, out.out);
                ASSERT_EQ(back.rc, 0);
                EXPECT_TRUE(back.delta == r.target);
            }
        }
    }
}

// A plain delta states a 32-bit source size: over a source past 2^31 - 1 bytes it is refused
// before anything is written. The source is a mapping of zero pages that takes no memory.
TEST(SpanEncodeTest, PlainDeltaOverALargeSourceIsRefused) {
    size_t const size = (size_t(1) << 31) + 1;
    void *const zeros =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    std::string const plain = std::string("\0\0\0\0\0\0\0\x80", 8) + "\x01\x01x";
    seam_span const source = {static_cast<const char *>(zeros), int64_t(size)};
    seam_span const delta = span_of(plain);
    seam_call call;
    seam_call_init(&call);
    string_sink out;
    output_sink const sink = out.sink();
    EXPECT_EQ(bpatch_apply_span(&source, &delta, &sink, &call), -1);
    EXPECT_EQ(call.error.code, SEAM_ERROR_WRONG_SOURCE);
    EXPECT_EQ(call.error.detail, SEAM_DETAIL_PLAIN_LARGE_SOURCE);
    EXPECT_EQ(call.error.actual_size, int64_t(size));
    EXPECT_EQ(out.calls, 0);
    char text[256];
    seam_error_text(&call.error, text, int32_t(sizeof text));
    EXPECT_STREQ(text,
                 "a delta of the plain form is made for sources below 2^31 bytes, and this "
                 "source has 2147483649 bytes");
    munmap(zeros, size);
}

}  // namespace
