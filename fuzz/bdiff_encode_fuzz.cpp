// bdiff_encode_fuzz.cpp - the block-hash encoder on two fuzzed inputs, checked by applying the
// delta. knob_a sets the block size: as a signed byte (values below 16 count as 16), or times
// 67 when flags bit 0 is set; the failure knobs are those of run_encoder; flags bit 3 also
// writes the checked form and damages it (where, from both knobs).
#include <stdint.h>

#include <string>

#include "fuzz/delta_check.h"
#include "fuzz/fuzz_support.h"

namespace {

int encode(memfile *source, memfile *target, const output_sink *sink, void *context) {
    return bdiff_encode(source, target, static_cast<const bdiff_options *>(context), sink);
}

int encode_checked(memfile *source, memfile *target, const output_sink *sink, seam_call *call) {
    bdiff_options const options = {16};
    return bdiff_encode_call(source, target, &options, sink, call);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input const in = split_fuzz_input(data, size);
    bdiff_options options = {(in.flags & 1) ? int32_t(in.knob_a) * 67 : int32_t(int8_t(in.knob_a))};
    std::string delta;
    encoder_run const run =
        run_encoder(in.first, in.second, in.flags, in.knob_b, encode, &options, &delta);
    if (!run.checked_output) return 0;
    int32_t const block_size = options.block_size < 16 ? 16 : options.block_size;
    check_encoded_delta(in.first, in.second, delta, 9, block_size);
    if (in.flags & 8) {
        check_checked_delta(in.first, in.second, encode_checked,
                            uint32_t(in.knob_a) | uint32_t(in.knob_b) << 8);
    }
    return 0;
}
