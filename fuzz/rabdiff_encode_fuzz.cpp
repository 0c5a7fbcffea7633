// rabdiff_encode_fuzz.cpp - the rolling-fingerprint encoder on two fuzzed inputs, checked by
// applying the delta; flags bit 3 also writes the checked and the compressed forms and damages
// them. The failure knobs are those of run_encoder; flags bit 0 repeats the first input's bytes
// into long runs, the shape that the encoder's run records handle; fuzz_threaded() encodes on
// threads, checked against one thread (the encoder shares out only the work of inputs of several
// MiB, which the tests cover).
#include <stdint.h>

#include <string>

#include "fuzz/delta_check.h"
#include "fuzz/fuzz_support.h"

namespace {

int encode(memfile *source, memfile *target, const output_sink *sink, void *context) {
    seam_call call;
    seam_call_init(&call);
    call.threads = *static_cast<const int32_t *>(context);
    return rabdiff_encode_call(source, target, sink, &call);
}

// Each byte becomes a run of 1 to 64 copies of itself, its length from the byte after it.
std::string with_runs(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        size_t const n =
            i + 1 < bytes.size() ? 1 + (static_cast<unsigned char>(bytes[i + 1]) & 63) : 1;
        out.append(n, bytes[i]);
    }
    return out;
}

int encode_checked(memfile *source, memfile *target, const output_sink *sink, seam_call *call) {
    return rabdiff_encode_call(source, target, sink, call);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input const in = split_fuzz_input(data, size);
    std::string const source = (in.flags & 1) ? with_runs(in.first) : std::string(in.first);
    std::string const target = (in.flags & 1) ? with_runs(in.second) : std::string(in.second);
    int32_t threads = fuzz_thread_count(in.flags, in.knob_a, in.knob_b);
    std::string delta;
    encoder_run const run =
        run_encoder(source, target, in.flags, in.knob_b, encode, &threads, &delta);
    if (!run.checked_output) return 0;
    check_encoded_delta(source, target, delta, 12, 0);
    if (threads > 1) {
        int32_t one = 1;
        std::string one_thread;
        run_encoder(source, target, 0, 0, encode, &one, &one_thread);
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
