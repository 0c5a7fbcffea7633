// patch_apply_fuzz.cpp - the text patcher on a fuzzed original and a fuzzed patch.
//
// flags bit 0: reverse direction; bit 1: PATCH_IGNORE_BLANKS; bits 2-3 and 4-5: the original
// and the patch in 1 to 4 blocks (cut at places drawn from knob_a); bit 6: the sink chosen by
// bit 7 (result or reject) fails after knob_b calls; otherwise a knob_b of 1 to 15 fails that
// allocation. Checked: 0 or more or -1, nothing left allocated, a failing sink or allocation
// fails the call, what an allocation failure lets out is the start of the full output (the
// original's lines are indexed as the hunks reach them), the call record names the failure
// (memory, sink, or one of the patch's own faults, a patch for several files or without a hunk
// writing nothing), and a patch without any "@" line gives back the original unchanged when it is
// empty and is refused when it is not. The counts: the result is the inexact count, no more hunks
// are counted than the patch has headers, and rejects are written exactly when a hunk was rejected
// or found already applied. Then the diff from the original to the result, at 1 to 3 context
// lines (from knob_a), is applied once more to the result and in reverse to the original: where
// its hunks all hold context, each run leaves its text unchanged (when line ends and blanks
// cannot make unequal lines compare equal: no carriage return in either text), unless a hunk that
// removes lines finds them still there beside its target side.
#include <stdint.h>

#include <algorithm>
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

// Lines that begin with "@", which is at most the number of hunks of a patch.
int32_t header_lines(const std::vector<std::string> &blocks) {
    int32_t count = 0;
    for (const std::string &block : blocks) {
        for (size_t at = 0; at < block.size();) {
            if (block[at] == '@') count++;
            size_t const end = block.find('\n', at);
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return count;
}

// Whether every hunk of a diff written by text_diff holds a context line.
bool every_hunk_has_context(const std::string &diff) {
    bool in_hunk = false, context = true;
    for (size_t at = 0; at < diff.size();) {
        if (diff[at] == '@') {
            if (in_hunk && !context) return false;
            in_hunk = true;
            context = false;
        } else if (diff[at] == ' ') {
            context = true;
        }
        size_t const end = diff.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return !in_hunk || context;
}

// Whether a hunk of diff, applied with sign (the prefix of the lines it takes away), removes
// lines and has a source side that the start of its target side repeats: applied to its own
// result, it can find both sides at one place, where its removed lines stand, and is applied
// again, as it should be.
bool repeats_source_in_target(const std::string &diff, char sign) {
    std::vector<std::string> source, target;
    bool removes = false, repeated = false;
    auto close_hunk = [&]() {
        repeated = repeated || (removes && source.size() < target.size() &&
                                std::equal(source.begin(), source.end(), target.begin()));
        source.clear();
        target.clear();
        removes = false;
    };
    for (size_t at = 0; at < diff.size();) {
        size_t end = diff.find('\n', at);
        end = end == std::string::npos ? diff.size() : end;
        std::string const text = diff.substr(at + 1, end - at - 1);
        if (diff[at] == '@') close_hunk();
        if (diff[at] == ' ' || diff[at] == '+' || diff[at] == '-') {
            if (diff[at] != sign) target.push_back(text);
            if (diff[at] != (sign == '-' ? '+' : '-')) source.push_back(text);
            removes = removes || diff[at] == sign;
        }
        at = end + 1;
    }
    close_hunk();
    return repeated;
}

// Applies diff to text in the given direction: the run must complete, reject nothing and leave
// the text as it was.
void check_applied_again(const std::string &text, const std::string &diff, int32_t mode,
                         const char *what) {
    fuzz_memfile file(text, 1, 0), patch(diff, 1, 0);
    collecting_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    patch_counts counts;
    leak_guard const guard;
    int const rc = patch_apply_call(file.get(), patch.get(), mode, &result_sink, &reject_sink,
                                    &counts, nullptr);
    guard.check("patch_apply_call of a diff applied again");
    FUZZ_CHECK(rc >= 0, what);
    FUZZ_CHECK(counts.rejected == 0, what);
    FUZZ_CHECK(result.out == text, what);
}

// The diff from the original to the result, applied to its own result and reversed to its own
// original, changes nothing.
void check_reapplication(const std::string &original, const std::string &patched, int32_t context) {
    if (original.find('\r') != std::string::npos || patched.find('\r') != std::string::npos) return;
    fuzz_memfile old_file(original, 1, 0), new_file(patched, 1, 0);
    collecting_sink diff;
    output_sink const diff_sink = diff.sink();
    emit_options const emit = {context};
    FUZZ_CHECK(text_diff(old_file.get(), new_file.get(), 0, &emit, &diff_sink) == 0,
               "the diff of the original and the result failed");
    if (!every_hunk_has_context(diff.out)) return;
    if (!repeats_source_in_target(diff.out, '-')) {
        check_applied_again(patched, diff.out, PATCH_NORMAL,
                            "a diff applied again changed its result");
    }
    if (!repeats_source_in_target(diff.out, '+')) {
        check_applied_again(original, diff.out, PATCH_REVERSE,
                            "a diff reversed again changed its original");
    }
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
    patch_counts counts;
    seam_call call;
    seam_call_init(&call);
    int const rc = patch_apply_call(original.get(), patch.get(), mode, &result_sink, &reject_sink,
                                    &counts, &call);
    bool const allocation_failed = fuzz_heap_state().failures != 0;
    arm_allocation_failure(0);
    guard.check("patch_apply_call");
    FUZZ_CHECK(rc >= -1, "result below -1");
    FUZZ_CHECK(counts.applied >= 0 && counts.inexact >= 0 && counts.rejected >= 0 &&
                   counts.already_applied >= 0,
               "a negative count");
    FUZZ_CHECK(
        int64_t(counts.applied) + counts.inexact + counts.rejected + counts.already_applied <=
            header_lines(patch.blocks()),
        "more hunks counted than the patch has");
    if (rc >= 0) {
        FUZZ_CHECK(rc == counts.inexact, "the result is not the inexact count");
        FUZZ_CHECK(reject.out.empty() == (counts.rejected + counts.already_applied == 0),
                   "rejects written for no rejected hunk, or none for one");
    }
    FUZZ_CHECK((rc < 0) == (call.error.code != SEAM_OK),
               "the call record disagrees with the result");
    if (result.failed || reject.failed) {
        FUZZ_CHECK(rc == -1, "a failing sink did not fail");
        FUZZ_CHECK(call.error.code == SEAM_ERROR_SINK, "a failing sink was not named");
    } else if (allocation_failed && rc < 0) {
        FUZZ_CHECK(call.error.code == SEAM_ERROR_NO_MEMORY, "running out of memory was not named");
    } else if (rc < 0) {
        int32_t const code = call.error.code;
        FUZZ_CHECK(code == SEAM_ERROR_MALFORMED_PATCH || code == SEAM_ERROR_NO_HUNK ||
                       code == SEAM_ERROR_SEVERAL_FILES,
                   "a patch refused for no fault of its own");
        if (code != SEAM_ERROR_NO_HUNK) {
            FUZZ_CHECK(
                call.error.position >= 1 && call.error.position <= int64_t(in.second.size()) + 1,
                "a patch line outside the patch");
        }
        if (code != SEAM_ERROR_MALFORMED_PATCH) {
            FUZZ_CHECK(result.out.empty() && reject.out.empty(),
                       "a patch refused as a whole wrote something");
        }
    }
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
        if (in.second.empty()) {
            FUZZ_CHECK(rc == 0, "an empty patch failed");
            FUZZ_CHECK(result.out == in.first, "an empty patch changed the original");
        } else {
            FUZZ_CHECK(rc == -1 && call.error.code == SEAM_ERROR_NO_HUNK,
                       "a patch without hunks was not refused");
            FUZZ_CHECK(result.out.empty(), "a patch without hunks wrote a result");
        }
        FUZZ_CHECK(reject.out.empty(), "a patch without hunks wrote a reject");
    }
    if (rc >= 0 && !allocation_failed && !sink_failure) {
        // The result as one text; in reverse the diff still goes from the original to it.
        check_reapplication(std::string(in.first), result.out, int32_t(1 + in.knob_a % 3));
    }
    return 0;
}
