// windowed_delta_checks.h - what the tests of the two windowed delta forms (checked and
// compressed) ask of the applier alike: a run of bpatch_apply_call() over a delta cut into
// blocks, the failure that leaves a prefix of the target ending on a window boundary, every flip,
// cut and append of a small delta refused so, and every split of a delta applied the same.
#ifndef SEAM_TESTS_BINDELTA_WINDOWED_DELTA_CHECKS_H
#define SEAM_TESTS_BINDELTA_WINDOWED_DELTA_CHECKS_H

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "seam.h"
#include "support/test_support.h"

namespace windowed {

struct applied {
    int rc;
    std::string out;
    seam_error error;
};

// bpatch_apply_call() of delta over source, each in one block unless blocks (or source_blocks)
// give the sizes of several, with flags and threads in the call; the sink must be called from
// the caller's thread alone.
inline applied run_bpatch(const std::string &source, const std::string &delta, uint32_t flags = 0,
                          const std::vector<int32_t> &blocks = {}, int32_t threads = 1,
                          const std::vector<int32_t> &source_blocks = {}) {
    test_memfile src(source, source_blocks.empty() ? std::vector<int32_t>{int32_t(source.size())}
                                                   : source_blocks);
    test_memfile patch(delta,
                       blocks.empty() ? std::vector<int32_t>{int32_t(delta.size())} : blocks);
    string_sink out;
    output_sink const sink = out.sink();
    seam_call call;
    seam_call_init(&call);
    call.flags = flags;
    call.threads = threads;
    int const rc = bpatch_apply_call(src, patch, &sink, &call);
    EXPECT_EQ(out.calls_from_other_threads, 0);
    return {rc, out.out, call.error};
}

// A failed application left a prefix of the target that ends on a window boundary.
inline void expect_window_prefix(const applied &r, const std::string &target, int32_t window_size,
                                 const std::string &what) {
    EXPECT_EQ(r.rc, -1) << what;
    EXPECT_TRUE(r.error.code == SEAM_ERROR_DAMAGED_DELTA ||
                r.error.code == SEAM_ERROR_MALFORMED_DELTA ||
                r.error.code == SEAM_ERROR_WRONG_SOURCE)
        << what << ": code " << r.error.code;
    EXPECT_TRUE(r.out.size() % size_t(window_size) == 0 || r.out.size() == target.size()) << what;
    EXPECT_EQ(target.compare(0, r.out.size(), r.out), 0) << what;
}

// Every byte of delta flipped (four ways), every cut, and three appends: each fails, leaving a
// prefix of target that ends on a window boundary.
inline void expect_every_flip_cut_and_append_fails(const std::string &source,
                                                   const std::string &target,
                                                   const std::string &delta, int32_t window) {
    using namespace std::string_literals;
    for (size_t at = 0; at < delta.size(); at++) {
        for (unsigned mask : {0x01u, 0x10u, 0x80u, 0xFFu}) {
            std::string damaged = delta;
            damaged[at] = char(damaged[at] ^ char(mask));
            expect_window_prefix(run_bpatch(source, damaged), target, window,
                                 "flip at " + std::to_string(at));
        }
    }
    for (size_t cut = 0; cut < delta.size(); cut++) {
        expect_window_prefix(run_bpatch(source, delta.substr(0, cut)), target, window,
                             "cut to " + std::to_string(cut));
    }
    for (const std::string &extra : {"\x00"s, "\x01\x01x"s, delta.substr(0, 100)}) {
        expect_window_prefix(run_bpatch(source, delta + extra), target, window, "appended");
    }
}

// delta, cut into two blocks at every place and into blocks of one byte, gives target.
inline void expect_every_split_applies(const std::string &source, const std::string &target,
                                       const std::string &delta) {
    for (size_t cut = 1; cut < delta.size(); cut++) {
        applied const r = run_bpatch(source, delta, 0, {int32_t(cut), int32_t(delta.size() - cut)});
        ASSERT_EQ(r.rc, 0) << cut;
        ASSERT_TRUE(r.out == target) << cut;
    }
    applied const bytewise = run_bpatch(source, delta, 0, std::vector<int32_t>(delta.size(), 1));
    EXPECT_EQ(bytewise.rc, 0);
    EXPECT_TRUE(bytewise.out == target);
}

// A sink that fails after 0, 1, 2, ... calls fails the application, which leaves a prefix of
// target, until the sink takes every call and the whole target is written.
inline void expect_failing_sink_leaves_a_prefix(const std::string &source,
                                                const std::string &target,
                                                const std::string &delta) {
    for (int fail_after = 0; fail_after < 100000; fail_after++) {
        test_memfile src(source), patch(delta);
        string_sink out;
        out.fail_after = fail_after;
        output_sink const sink = out.sink();
        seam_call call;
        seam_call_init(&call);
        int const rc = bpatch_apply_call(src, patch, &sink, &call);
        if (rc == 0) {
            EXPECT_TRUE(out.out == target);
            break;
        }
        EXPECT_EQ(call.error.code, SEAM_ERROR_SINK);
        EXPECT_EQ(target.compare(0, out.out.size(), out.out), 0);
    }
}

}  // namespace windowed

#endif
