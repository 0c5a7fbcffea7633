// patch_apply_fuzz.cpp - the text patcher on a fuzzed original and a fuzzed patch.
//
// flags bit 0: reverse direction; bit 1: PATCH_IGNORE_BLANKS; bits 2-3 and 4-5: the original
// and the patch in 1 to 4 blocks (cut at places drawn from knob_a); bit 6: the sink chosen by
// bit 7 (result or reject) fails after knob_b calls; otherwise a knob_b of 1 to 15 fails that
// allocation. Checked: 0 or more or -1, nothing left allocated, a failing sink or allocation
// fails the call, what an allocation failure lets out is the start of the full output (the
// original's lines are indexed as the hunks reach them), and a patch without any "@" line gives
// back the original unchanged.
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

// Lines end after a newline or at the end of their block, so a block cut can start a line.
bool has_header_line(const std::vector<std::string> &blocks) {
    for (const std::string &block : blocks) {
        for (size_t at = 0; at < block.size();) {
            if (block[at] == '@') return true;
            size_t const end = block.find('\n', at);
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input const in = split_fuzz_input(data, size);
    int32_t mode = (in.flags & 1) ? PATCH_REVERSE : PATCH_NORMAL;
    if (in.flags & 2) mode |= PATCH_IGNORE_BLANKS;
    int const original_pieces = 1 + ((in.flags >> 2) & 3);
    int const patch_pieces = 1 + ((in.flags >> 4) & 3);
    fuzz_memfile original(in.first, original_pieces, in.knob_a);
    fuzz_memfile patch(in.second, patch_pieces, in.knob_a * 31u + 7);
    collecting_sink result, reject;
    bool const sink_failure = (in.flags & 0x40) != 0;
    if (sink_failure) ((in.flags & 0x80) ? reject : result).fail_after = in.knob_b;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();

    leak_guard const guard;
    arm_allocation_failure(sink_failure ? 0 : in.knob_b & 15);
    int const rc = patch_apply(original.get(), patch.get(), mode, &result_sink, &reject_sink);
    bool const allocation_failed = fuzz_heap_state().failures != 0;
    arm_allocation_failure(0);
    guard.check("patch_apply");
    FUZZ_CHECK(rc >= -1, "result below -1");
    if (result.failed || reject.failed) FUZZ_CHECK(rc == -1, "a failing sink did not fail");
    if (allocation_failed) {
        FUZZ_CHECK(rc == -1, "an allocation failure did not fail the call");
        collecting_sink full_result, full_reject;
        output_sink const full_result_sink = full_result.sink();
        output_sink const full_reject_sink = full_reject.sink();
        int const full_rc =
            patch_apply(original.get(), patch.get(), mode, &full_result_sink, &full_reject_sink);
        guard.check("patch_apply without failures");
        if (full_rc >= 0) {
            FUZZ_CHECK(full_result.out.compare(0, result.out.size(), result.out) == 0,
                       "output after running out of memory is not the start of the result");
            FUZZ_CHECK(full_reject.out.compare(0, reject.out.size(), reject.out) == 0,
                       "rejects after running out of memory are not the start of the rejects");
        }
    }
    if (!allocation_failed && !sink_failure && !has_header_line(patch.blocks())) {
        FUZZ_CHECK(rc == 0, "a patch without hunks failed");
        FUZZ_CHECK(result.out == in.first, "a patch without hunks changed the original");
        FUZZ_CHECK(reject.out.empty(), "a patch without hunks wrote a reject");
    }
    return 0;
}
