// delta_check.cpp - the structure and round-trip checks on encoder output, and one encoder run
// under injected failures.
#include "fuzz/delta_check.h"

#include <string>

#include "fuzz/fuzz_support.h"

namespace {

// Reads four bytes, lowest first, with no bounds check: the caller must know that at + 4 is within
// bytes. The bytes 2c 01 00 00 give 300.
uint32_t le32_at(std::string_view bytes, size_t at) {
    auto const *b = reinterpret_cast<const unsigned char *>(bytes.data() + at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

void check_encoded_delta(std::string_view source, std::string_view target, std::string_view delta,
                         int32_t min_copy, int32_t grid) {
    // Must come first, since le32_at reads the two header fields at 0 and 4 unchecked.
    FUZZ_CHECK(delta.size() >= 8, "a delta shorter than its header");
    membuf const range = {source.data(), int32_t(source.size())};
    FUZZ_CHECK(le32_at(delta, 0) == membuf_checksum(&range), "header checksum");
    FUZZ_CHECK(le32_at(delta, 4) == source.size(), "header size");
    // True while the operation just passed was a literal. It starts false, so a delta may open
    // with one, and a copy clears it.
    bool after_literal = false;
    for (size_t at = 8; at < delta.size();) {
        unsigned char const code = static_cast<unsigned char>(delta[at]);
        // Counts the code byte too, as do prefix and the 9 bytes of a copy.
        size_t const left = delta.size() - at;
        if (code == DELTA_OP_INSERT_SHORT || code == DELTA_OP_INSERT_LONG) {
            FUZZ_CHECK(!after_literal, "a literal run split in two");
            size_t const prefix = code == DELTA_OP_INSERT_SHORT ? 2 : 5;
            FUZZ_CHECK(left >= prefix, "a truncated literal");
            uint32_t const n = code == DELTA_OP_INSERT_SHORT
                                   ? static_cast<unsigned char>(delta[at + 1])
                                   : le32_at(delta, at + 1);
            FUZZ_CHECK(n >= 1, "an empty literal");
            // Holds both ways: 200 bytes in the long form fail as well.
            FUZZ_CHECK((code == DELTA_OP_INSERT_SHORT) == (n <= 255), "literal form");
            // left >= prefix was checked above, so the subtraction cannot wrap, and at never
            // passes the end. A long literal of 300 bytes moves it by 305.
            FUZZ_CHECK(n <= left - prefix, "a literal past the end");
            at += prefix + n;
            after_literal = true;
        } else {
            FUZZ_CHECK(code == DELTA_OP_COPY, "an unknown operation code");
            FUZZ_CHECK(left >= 9, "a truncated copy");
            uint32_t const offset = le32_at(delta, at + 1), length = le32_at(delta, at + 5);
            FUZZ_CHECK(length >= uint32_t(min_copy), "a copy shorter than the minimum");
            // A grid of 0 or less skips the check, which also keeps the remainder from dividing by
            // zero.
            if (grid > 0) FUZZ_CHECK(offset % uint32_t(grid) == 0, "a copy off the block grid");
            at += 9;
            after_literal = false;
        }
    }
    // The walk above looks at form only: it compares neither a copy's range with the source nor
    // the bytes produced with the target. Applying the delta covers both.
    fuzz_memfile source_file(source, 1, 0);
    fuzz_memfile delta_file(delta, 1, 0);
    collecting_sink applied;
    output_sink const sink = applied.sink();
    FUZZ_CHECK(bpatch_apply(source_file.get(), delta_file.get(), &sink) == 0,
               "the delta does not apply");
    FUZZ_CHECK(applied.out == target, "the delta does not give the target");
}

namespace {

// Bytes of a fixed pseudo-random stream: every block of them is found once, so that the
// encoders spend their time on the fuzzed bytes between them.
const std::string &filler() {
    // Built on the first call and shared from then on; callers copy from it. The xorshift state
    // must start at a value other than zero, or it would stay zero.
    static std::string const bytes = [] {
        std::string out(size_t(1) << 20, '\0');
        uint32_t state = 2463534242u;
        for (char &c : out) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = char(state >> 24);
        }
        return out;
    }();
    return bytes;
}

}  // namespace

// The second run resumes the stream at byte 4096, then adds its first 65536 bytes, so the padding
// alone is 1048576 + 1044480 + 65536 = 2158592 bytes.
std::string pad_for_threads(std::string_view bytes) {
    std::string out = filler();
    out.append(bytes);
    out.append(filler().substr(4096));
    out.append(filler().substr(0, 65536));
    return out;
}

// Comparing with the whole mask demands all three bits: flags 0x06 do not pass.
bool fuzz_threaded(uint8_t flags, uint8_t knob_a) {
    return (flags & FUZZ_THREADED) == FUZZ_THREADED && (knob_a & 3) == 3;
}

// The remainder keeps the count in 2 to 8: a knob_b of 255 gives 2 + 3 = 5.
int32_t fuzz_thread_count(uint8_t flags, uint8_t knob_a, uint8_t knob_b) {
    return fuzz_threaded(flags, knob_a) ? 2 + knob_b % 7 : 1;
}

namespace {

struct checked_result {
    int rc;
    std::string out;
};

// Returns the output even when the call fails, so that the caller can check what was written
// before the failure.
checked_result apply_checked(std::string_view source, std::string_view delta, uint32_t flags) {
    fuzz_memfile source_file(source, 1, 0);
    fuzz_memfile delta_file(delta, 1, 0);
    collecting_sink applied;
    output_sink const sink = applied.sink();
    seam_call call;
    seam_call_init(&call);
    call.flags = flags;
    int const rc = bpatch_apply_call(source_file.get(), delta_file.get(), &sink, &call);
    FUZZ_CHECK((rc == 0) == (call.error.code == SEAM_OK), "an error record that disagrees");
    return {rc, applied.out};
}

}  // namespace

void check_checked_delta(std::string_view source, std::string_view target,
                         checked_encode_function encode_call, uint32_t damage_at, bool compressed,
                         int32_t level) {
    fuzz_memfile source_file(source, 1, 0);
    fuzz_memfile target_file(target, 1, 0);
    collecting_sink collected;
    output_sink const sink = collected.sink();
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.call.flags |= compressed ? SEAM_CALL_COMPRESSED_DELTA : SEAM_CALL_CHECKED_DELTA;
    ext.level = level;
    size_t const window = compressed ? size_t(8) << 20 : size_t(1) << 20;
    FUZZ_CHECK(encode_call(source_file.get(), target_file.get(), &sink, &ext.call) == 0,
               "the checked form could not be written");
    std::string const &delta = collected.out;
    checked_result const good = apply_checked(source, delta, SEAM_CALL_CHECKED_ONLY);
    FUZZ_CHECK(good.rc == 0 && good.out == target, "the checked delta does not give the target");
    size_t const at = damage_at % delta.size();
    std::string flipped = delta;
    // The mask is 1 to 255, never 0, so the byte always changes. With damage_at 1000 and a delta
    // of 300 bytes, byte 100 is XORed with 1 + 142 = 143.
    flipped[at] = char(flipped[at] ^ char(1 + damage_at / 7 % 255));
    // Since at is below the size, the cut drops at least one byte and the third form repeats at
    // least one.
    for (const std::string &damaged : {flipped, delta.substr(0, at), delta + delta.substr(at)}) {
        // Flags 0 do not restrict the call to checked deltas, so a damaged header must not pass as
        // another form either.
        checked_result const r = apply_checked(source, damaged, 0);
        FUZZ_CHECK(r.rc == -1, "a damaged checked delta was taken");
        FUZZ_CHECK(target.compare(0, r.out.size(), r.out) == 0, "output not of the target");
        // The whole target is allowed because the damage may lie behind the last window. For a
        // target of 2.5 MiB in 1 MiB windows, 0, 1, 2 or 2.5 MiB pass.
        FUZZ_CHECK(r.out.size() % window == 0 || r.out.size() == target.size(),
                   "output that ends inside a window");
    }
}

encoder_run run_encoder(std::string_view source, std::string_view target, uint8_t flags,
                        uint8_t knob_b, encode_function encode, void *context, std::string *out) {
    bool const split_source = (flags & 0x40) != 0, split_target = (flags & 0x80) != 0;
    // Two pieces of a non-empty input cut in the middle are two blocks, one of them possibly
    // empty: the encoders take the bytes of all blocks as one input.
    fuzz_memfile source_file(source, split_source ? 2 : 1, knob_b);
    fuzz_memfile target_file(target, split_target ? 2 : 1, knob_b + 1u);
    collecting_sink collected;
    bool const sink_failure = (flags & 0x20) != 0;
    if (sink_failure) collected.fail_after = knob_b;
    output_sink const sink = collected.sink();

    // Taken after the memfiles are built, as their blocks come through the same hooks; arming
    // later still keeps the failure away from them.
    leak_guard const guard;
    // Only the low five bits count: a knob_b of 33 fails the first allocation, one of 32 none.
    arm_allocation_failure(sink_failure ? 0 : knob_b & 31);
    int const rc = encode(source_file.get(), target_file.get(), &sink, context);
    bool const allocation_failed = fuzz_heap_state().failures != 0;
    // Disarms a failure that the encoder did not reach, so that it cannot strike a later
    // allocation.
    arm_allocation_failure(0);
    guard.check("an encoder");
    FUZZ_CHECK(rc == 0 || rc == -1, "result other than 0 or -1");
    *out = collected.out;
    if (collected.failed) FUZZ_CHECK(rc == -1, "a failing sink did not fail the encoder");
    if (allocation_failed) {
        FUZZ_CHECK(rc == -1, "an allocation failure did not fail the encoder");
        // Holds an encoder to finishing its allocations before its first sink call.
        FUZZ_CHECK(collected.calls == 0, "output before running out of memory");
    }
    if (rc != 0) {
        FUZZ_CHECK(collected.failed || allocation_failed, "the encoder failed for no reason");
        return {rc, false};
    }
    // Reached only when neither the sink nor an allocation failed, as the checks above demand -1
    // for both.
    return {rc, true};
}
