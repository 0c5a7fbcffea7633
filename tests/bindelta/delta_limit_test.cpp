// Tests of the target size limit of bpatch_apply_call() and of delta_header_read(): a checked
// delta that states a target past the limit is refused before anything is written, a plain one
// when its output would pass it; a header is read without the source and without applying.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The delta of target from source written by --bdiff, in the form that flags ask for.
std::string encode(const std::string &source, const std::string &target, uint32_t flags) {
    test_memfile src(source);
    test_memfile tgt(target);
    string_sink out;
    output_sink const sink = out.sink();
    seam_call call;
    seam_call_init(&call);
    call.flags = flags;
    bdiff_options const options = {16};
    EXPECT_EQ(bdiff_encode_call(src, tgt, &options, &sink, &call), 0);
    return out.out;
}

struct limited_run {
    int rc;
    std::string out;
    seam_error error;
};

limited_run apply_limited(const std::string &source, const std::string &delta, int64_t limit) {
    test_memfile src(source);
    test_memfile patch(delta);
    string_sink out;
    output_sink const sink = out.sink();
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.max_target_size = limit;
    int const rc = bpatch_apply_call(src, patch, &sink, &ext.call);
    return {rc, out.out, ext.call.error};
}

std::string error_text(const seam_error &error) {
    char text[256];
    seam_error_text(&error, text, int32_t(sizeof text));
    return text;
}

std::string sample(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++) s[i] = char((i * 2654435761u + seed) >> 13);
    return s;
}

void refuses_past_the_limit(const std::string &source, const std::string &target,
                            const std::string &delta) {
    int64_t const size = int64_t(target.size());
    // At the limit and past it the delta applies; one byte below, nothing at all is written,
    // even when the source is not the delta's: the header alone refuses it.
    for (int64_t limit : {size, size + 1, int64_t(0)}) {
        limited_run const r = apply_limited(source, delta, limit);
        EXPECT_EQ(r.rc, 0) << limit;
        EXPECT_EQ(r.out, target) << limit;
    }
    for (const std::string &given : {source, std::string("another source")}) {
        limited_run const r = apply_limited(given, delta, size - 1);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.error.code, SEAM_ERROR_TARGET_TOO_LARGE);
        EXPECT_EQ(r.error.detail, SEAM_DETAIL_TARGET_STATED);
        EXPECT_EQ(r.error.expected_size, size);
        EXPECT_EQ(r.error.actual_size, size - 1);
        EXPECT_EQ(error_text(r.error),
                  "the delta's target of 5000 bytes is past the limit of 4999 bytes");
    }
}

// The checked and the compressed forms state their target's size in their header.
TEST(DeltaLimitTest, StatedTargetPastTheLimitIsRefusedBeforeAnythingIsWritten) {
    std::string const source = sample(3000, 1);
    std::string const target = source.substr(500, 2000) + sample(3000, 2);
    for (uint32_t form :
         {uint32_t(SEAM_CALL_CHECKED_DELTA), uint32_t(SEAM_CALL_COMPRESSED_DELTA)}) {
        SCOPED_TRACE(form);
        refuses_past_the_limit(source, target, encode(source, target, form));
    }
}

// The plain form states no target size: each operation that would pass the limit is refused
// before its bytes go out, so what is written is whole operations, never more than the limit.
TEST(DeltaLimitTest, PlainTargetStopsBeforeTheOperationThatPassesTheLimit) {
    // "abc" and then a literal of 3, a copy of 3, a literal of 1: the target "xyzabcq".
    std::string const delta = std::string("\x26\x01\x4a\x02\x03\x00\x00\x00", 8) +
                              std::string("\x01\x03xyz", 5) +
                              std::string("\x02\x00\x00\x00\x00\x03\x00\x00\x00", 9) + "\x01\x01q";
    struct {
        int64_t limit;
        std::string out;
        int64_t reached;  // the size the refused operation would have taken the target to
        int64_t at;       // where that operation begins in the delta
    } const cases[] = {
        {1, "", 3, 8}, {2, "", 3, 8}, {3, "xyz", 6, 13}, {5, "xyz", 6, 13}, {6, "xyzabc", 7, 22},
    };
    for (const auto &c : cases) {
        limited_run const r = apply_limited("abc", delta, c.limit);
        EXPECT_EQ(r.rc, -1) << c.limit;
        EXPECT_EQ(r.out, c.out) << c.limit;
        EXPECT_EQ(r.error.code, SEAM_ERROR_TARGET_TOO_LARGE);
        EXPECT_EQ(r.error.detail, SEAM_DETAIL_TARGET_GROWN);
        EXPECT_EQ(r.error.expected_size, c.reached);
        EXPECT_EQ(r.error.actual_size, c.limit);
        EXPECT_EQ(r.error.position, c.at);
    }
    EXPECT_EQ(error_text(apply_limited("abc", delta, 3).error),
              "the delta's target grows past the limit of 3 bytes, to 6 bytes at least");
    for (int64_t limit : {7, 8, 0}) {
        limited_run const r = apply_limited("abc", delta, limit);
        EXPECT_EQ(r.rc, 0) << limit;
        EXPECT_EQ(r.out, "xyzabcq");
    }
}

TEST(DeltaLimitTest, NegativeLimitIsRefused) {
    std::string const delta = encode("abc", "abcabc", 0);
    limited_run const r = apply_limited("abc", delta, -1);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.error.code, SEAM_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(r.error.detail, SEAM_DETAIL_LIMIT_NEGATIVE);
    EXPECT_EQ(error_text(r.error), "the target size limit is negative");
}

TEST(DeltaHeaderTest, ReadsWhatEachFormStates) {
    std::string const source = sample(5000, 3);
    std::string const target = sample(7000, 4);
    std::string const plain = encode(source, target, 0);
    std::string const checked = encode(source, target, SEAM_CALL_CHECKED_DELTA);
    std::string const compressed = encode(source, target, SEAM_CALL_COMPRESSED_DELTA);
    test_memfile src(source);
    uint32_t const source_checksum = memfile_checksum(src);
    // Whole, and with the header split over blocks of one byte.
    for (bool split : {false, true}) {
        auto blocks = [&](const std::string &delta) {
            if (!split) return std::vector<int32_t>{int32_t(delta.size())};
            // Blocks of one byte over the header, then the rest in one.
            std::vector<int32_t> sizes(60, 1);
            sizes.push_back(int32_t(delta.size()) - 60);
            EXPECT_GT(delta.size(), 60u);
            return sizes;
        };
        test_memfile plain_file(plain, blocks(plain));
        delta_header header;
        ASSERT_EQ(delta_header_read(plain_file, &header, nullptr), 0);
        EXPECT_EQ(header.form, SEAM_DELTA_PLAIN);
        EXPECT_EQ(header.version, 0);
        EXPECT_EQ(header.header_size, 8);
        EXPECT_EQ(header.window_size, 0);
        EXPECT_EQ(header.source_size, 5000);
        EXPECT_EQ(header.source_checksum, source_checksum);
        EXPECT_EQ(header.target_size, -1);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(header.target_checksum), 16),
                  std::string(16, '\0'));

        struct {
            const std::string &delta;
            int32_t form;
            int32_t window_size;
            int32_t version;
        } const stated[] = {{checked, SEAM_DELTA_CHECKED, 1 << 20, 2},
                            {compressed, SEAM_DELTA_COMPRESSED, 8 << 20, 1}};
        for (const auto &c : stated) {
            test_memfile delta(c.delta, blocks(c.delta));
            seam_call call;
            seam_call_init(&call);
            ASSERT_EQ(delta_header_read(delta, &header, &call), 0) << c.form;
            EXPECT_EQ(call.error.code, SEAM_OK);
            EXPECT_EQ(header.form, c.form);
            EXPECT_EQ(header.version, c.version);
            EXPECT_EQ(header.header_size, 56);
            EXPECT_EQ(header.window_size, c.window_size);
            EXPECT_EQ(header.source_size, 5000);
            EXPECT_EQ(header.source_checksum, source_checksum);
            EXPECT_EQ(header.target_size, 7000);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(header.target_checksum), 16),
                      c.delta.substr(32, 16));
        }
    }
}

TEST(DeltaHeaderTest, RefusesWhatTheApplierRefusesInAHeader) {
    std::string const checked = encode("abc", "abcabc", SEAM_CALL_CHECKED_DELTA);
    std::string damaged = checked;
    damaged[26] = char(damaged[26] ^ 1);  // in the target size, covered by the header's checksum
    std::string later = checked;
    later[4] = 3;  // version 3
    struct {
        std::string delta;
        int32_t code;
        int32_t detail;
        int64_t position;
    } const cases[] = {
        {"", SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_SHORT, 0},
        {"1234567", SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_SHORT, 7},
        {checked.substr(0, 55), SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_HEADER_CUT, 55},
        {later, SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_VERSION, 4},
        {damaged, SEAM_ERROR_DAMAGED_DELTA, SEAM_DETAIL_DAMAGED_HEADER, 48},
    };
    for (const auto &c : cases) {
        test_memfile delta(c.delta);
        delta_header header;
        header.form = 99;
        seam_call call;
        seam_call_init(&call);
        EXPECT_EQ(delta_header_read(delta, &header, &call), -1) << c.detail;
        EXPECT_EQ(header.form, 0);
        EXPECT_EQ(call.error.code, c.code);
        EXPECT_EQ(call.error.detail, c.detail);
        EXPECT_EQ(call.error.position, c.position);
        // The applier gives the same reason for the same header.
        limited_run const r = apply_limited("abc", c.delta, 0);
        EXPECT_EQ(r.error.code, c.code);
        EXPECT_EQ(r.error.detail, c.detail);
    }
}

}  // namespace
