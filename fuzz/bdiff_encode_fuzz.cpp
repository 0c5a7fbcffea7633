// bdiff_encode_fuzz.cpp - the block-hash encoder on two fuzzed inputs, checked by applying the
// delta. knob_a sets the block size: as a signed byte (values below 16 count as 16), or times
// 67 when flags bit 0 is set; the failure knobs are those of run_encoder; flags bit 3 also
// writes the checked and the compressed forms and damages them (where, from both knobs);
// fuzz_threaded() pads the inputs and encodes them on threads, checked against the one-thread
// delta. bdiff_encode_span() must give the same delta, and its encoder of large inputs (asked
// for with SEAM_CALL_BOUNDED_MEMORY) deltas of its three forms that rebuild the target.
#include <stdint.h>

#include <string>

#include "fuzz/delta_check.h"
#include "fuzz/fuzz_support.h"

namespace {

struct settings {
    bdiff_options options;
    int32_t threads;
};

int encode(memfile *source, memfile *target, const output_sink *sink, void *context) {
    auto const *given = static_cast<const settings *>(context);
    seam_call call;
    seam_call_init(&call);
    call.threads = given->threads;
    return bdiff_encode_call(source, target, &given->options, sink, &call);
}

int encode_span(memfile *source, memfile *target, const output_sink *sink, void *context) {
    auto const *given = static_cast<const settings *>(context);
    seam_call call;
    seam_call_init(&call);
    call.threads = given->threads;
    int32_t size = 0;
    const char *data = memfile_first_block(source, &size);
    seam_span const from = {data, data != nullptr ? size : 0};
    data = memfile_first_block(target, &size);
    seam_span const to = {data, data != nullptr ? size : 0};
    return bdiff_encode_span(&from, &to, &given->options, sink, &call);
}

// The encoder of large inputs, asked for on these: its three forms rebuild the target
// through the applier of spans, leave nothing allocated, and do not depend on the thread count.
std::string bounded_delta(const std::string &source, const std::string &target,
                          const settings *given, int32_t threads, uint32_t form) {
    seam_call call;
    seam_call_init(&call);
    call.threads = threads;
    call.flags = SEAM_CALL_BOUNDED_MEMORY | form;
    collecting_sink out;
    output_sink const sink = out.sink();
    seam_span const from = {source.data(), int64_t(source.size())};
    seam_span const to = {target.data(), int64_t(target.size())};
    leak_guard const guard;
    int const rc = bdiff_encode_span(&from, &to, &given->options, &sink, &call);
    guard.check("bdiff_encode_span, bounded");
    FUZZ_CHECK(rc == 0, "the bounded encoder failed");
    return out.out;
}

void check_bounded_encoder(const std::string &source, const std::string &target,
                           const settings *given) {
    for (uint32_t form :
         {0u, uint32_t(SEAM_CALL_CHECKED_DELTA), uint32_t(SEAM_CALL_COMPRESSED_DELTA)}) {
        std::string const delta = bounded_delta(source, target, given, 1, form);
        collecting_sink out;
        output_sink const sink = out.sink();
        seam_span const from = {source.data(), int64_t(source.size())};
        seam_span const d = {delta.data(), int64_t(delta.size())};
        seam_call call;
        seam_call_init(&call);
        call.flags = form != 0 ? SEAM_CALL_CHECKED_ONLY : 0;
        FUZZ_CHECK(bpatch_apply_span(&from, &d, &sink, &call) == 0,
                   "the bounded encoder's delta does not apply");
        FUZZ_CHECK(out.out == target, "the bounded encoder's delta gives another target");
        if (given->threads > 1) {
            FUZZ_CHECK(bounded_delta(source, target, given, given->threads, form) == delta,
                       "the bounded encoder's delta depends on the thread count");
        }
    }
}

int encode_checked(memfile *source, memfile *target, const output_sink *sink, seam_call *call) {
    bdiff_options const options = {16};
    return bdiff_encode_call(source, target, &options, sink, call);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input const in = split_fuzz_input(data, size);
    bool const threaded = fuzz_threaded(in.flags, in.knob_a);
    std::string const source = threaded ? pad_for_threads(in.first) : std::string(in.first);
    std::string const target = threaded ? pad_for_threads(in.second) : std::string(in.second);
    settings given = {{(in.flags & 1) ? int32_t(in.knob_a) * 67 : int32_t(int8_t(in.knob_a))},
                      fuzz_thread_count(in.flags, in.knob_a, in.knob_b)};
    std::string delta;
    encoder_run const run =
        run_encoder(source, target, in.flags, in.knob_b, encode, &given, &delta);
    if (!run.checked_output) return 0;
    int32_t const block_size = given.options.block_size < 16 ? 16 : given.options.block_size;
    check_encoded_delta(source, target, delta, 9, block_size);
    // Below 2^31 bytes the span entry point writes the memfile call's delta.
    std::string by_span;
    run_encoder(source, target, 0, 0, encode_span, &given, &by_span);
    FUZZ_CHECK(by_span == delta, "bdiff_encode_span() differs from bdiff_encode_call()");
    check_bounded_encoder(source, target, &given);
    if (given.threads > 1) {
        settings alone = given;
        alone.threads = 1;
        std::string one_thread;
        run_encoder(source, target, 0, 0, encode, &alone, &one_thread);
        FUZZ_CHECK(one_thread == delta, "the delta depends on the thread count");
    }
    if (in.flags & 8) {
        uint32_t const damage_at = uint32_t(in.knob_a) | uint32_t(in.knob_b) << 8;
        check_checked_delta(source, target, encode_checked, damage_at);
        check_checked_delta(source, target, encode_checked, damage_at, true,
                            1 + in.knob_b % SEAM_COMPRESS_LEVEL_MAX);
    }
    return 0;
}
