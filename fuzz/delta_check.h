// delta_check.h - the checks that both delta-encoder harnesses make on what an encoder wrote.
#ifndef SEAM_FUZZ_DELTA_CHECK_H
#define SEAM_FUZZ_DELTA_CHECK_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "seam.h"

// The rules every delta written by an encoder keeps, whatever its decisions: the header names
// the source; literals are 1 byte or more, in the short form exactly up to 255 bytes, and never
// two in a row; copies are at least min_copy bytes and, when grid is above 0, start at a
// multiple of it; the delta applied with bpatch_apply to the source gives the target.
void check_encoded_delta(std::string_view source, std::string_view target, std::string_view delta,
                         int32_t min_copy, int32_t grid);

// The checked form of a delta from source to target, written by encode_call (a _call twin given
// SEAM_CALL_CHECKED_DELTA, or SEAM_CALL_COMPRESSED_DELTA at level when compressed): it applies to
// the target with only checked deltas taken, and the same delta with the byte at damage_at (taken
// modulo its size) changed, or cut to that length, fails having written a prefix of the target
// that ends on a window boundary.
typedef int (*checked_encode_function)(memfile *source, memfile *target, const output_sink *sink,
                                       seam_call *call);
void check_checked_delta(std::string_view source, std::string_view target,
                         checked_encode_function encode_call, uint32_t damage_at,
                         bool compressed = false, int32_t level = 0);

// Runs encode (0 or -1) under the shared failure knobs: flags bit 5 fails the sink after knob_b
// calls, otherwise a knob_b of 1 to 31 fails that allocation; flags bit 6 cuts the source and
// bit 7 the target into two blocks, which the encoder joins as one input. Returns
// the encoder's result; out receives what it wrote.
struct encoder_run {
    int rc;
    bool checked_output;  // true when the output must be a complete delta
};
typedef int (*encode_function)(memfile *source, memfile *target, const output_sink *sink,
                               void *context);
// Flags bits 1, 2 and 4 all set in an encoder harness, and knob_a's two low bits (one input in
// 32, as such runs take far longer): the encoder runs on 2 to 8 threads (from knob_b), its
// inputs padded to a size at which its work is shared out where the harness says so.
constexpr uint8_t FUZZ_THREADED = 0x16;

// bytes between two runs of a fixed pseudo-random stream, the same for every input, a little over
// 2 MiB in all: the second input's runs match the first's, in long copies that cross the
// chunks a threaded scan cuts its target into.
std::string pad_for_threads(std::string_view bytes);

// Whether an input asks for threads, and how many: 1 when it does not.
bool fuzz_threaded(uint8_t flags, uint8_t knob_a);
int32_t fuzz_thread_count(uint8_t flags, uint8_t knob_a, uint8_t knob_b);

encoder_run run_encoder(std::string_view source, std::string_view target, uint8_t flags,
                        uint8_t knob_b, encode_function encode, void *context, std::string *out);

#endif
