// bpatch_apply_fuzz.cpp - the delta applier on a fuzzed delta against a fuzzed source.
//
// flags bit 0: put the source's true header in front of the second string, so that the
// operations are reached; bits 1-2 and 3-4: the source and the delta in 1 to 4 blocks (cut at
// places drawn from knob_a); bit 5: the sink fails after knob_b calls; bit 6 (instead of bit 0):
// put a checked header for the source in front, with a true header checksum, windows of 1 to 256
// bytes (knob_a) and a target of knob_b * 37 bytes, so that the windows are parsed: the applier
// must fail without writing a byte of a window whose checksum does not match. The result is checked
// against a plain reading of the format: the same status, the same output on success and a
// prefix of it on failure; nothing is written when the header does not fit, nothing is
// allocated, and a failing sink fails the call. Bits 6 and 0 together put a compressed header
// in front instead, and give each window that the rest holds its true body check, so that its
// streams are decoded and run: nothing is written (no content check is true), and nothing
// that was taken is left. bpatch_apply_span() of the same bytes must give the same status and
// output.
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

uint32_t le32(const std::string &block, size_t at) {
    auto const *b = reinterpret_cast<const unsigned char *>(block.data() + at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::string le32_bytes(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[size_t(i)] = char(v >> (8 * i));
    return s;
}

// Adler-32 arithmetic with both sums starting at 0.
uint32_t reference_checksum(std::string_view bytes) {
    uint64_t low = 0, high = 0;
    for (char c : bytes) {
        low = (low + static_cast<unsigned char>(c)) % 65521;
        high = (high + low) % 65521;
    }
    return uint32_t(high << 16 | low);
}

struct reference_result {
    int status = 0;
    bool header_failed = false;
    std::string out;
};

// The delta format read plainly, its blocks joined: the header, then operations up to the end;
// one that runs past the end, an unknown code, or a copy outside the source fails.
reference_result reference_apply(std::string_view source, const std::vector<std::string> &blocks) {
    reference_result r;
    std::string delta;
    for (const std::string &block : blocks) delta += block;
    if (delta.size() < 8 || le32(delta, 0) != reference_checksum(source) ||
        le32(delta, 4) != source.size()) {
        r.status = -1;
        r.header_failed = true;
        return r;
    }
    size_t at = 8;
    while (at < delta.size()) {
        size_t const left = delta.size() - at;
        unsigned char const code = static_cast<unsigned char>(delta[at]);
        if (code == 1 || code == 3) {
            size_t const prefix = code == 1 ? 2 : 5;
            if (left < prefix) return r.status = -1, r;
            uint64_t const n =
                code == 1 ? static_cast<unsigned char>(delta[at + 1]) : le32(delta, at + 1);
            if (n > left - prefix) return r.status = -1, r;
            r.out.append(delta, at + prefix, size_t(n));
            at += prefix + size_t(n);
        } else if (code == 2) {
            if (left < 9) return r.status = -1, r;
            uint64_t const offset = le32(delta, at + 1), length = le32(delta, at + 5);
            if (offset >= source.size()) return r.status = -1, r;
            uint64_t const held = source.size() - offset;
            r.out.append(source.substr(size_t(offset), size_t(length < held ? length : held)));
            if (length > held) return r.status = -1, r;
            at += 9;
        } else {
            return r.status = -1, r;
        }
    }
    return r;
}

std::string le64_bytes(uint64_t v) {
    return le32_bytes(uint32_t(v)) + le32_bytes(uint32_t(v >> 32));
}

// The 56-byte checked header of the delta format for source, its own checksum made true.
std::string checked_header(std::string_view source, uint32_t window_size, uint64_t target_size) {
    std::string header = "SEAM" + le32_bytes(0x80000001u) + le32_bytes(reference_checksum(source)) +
                         le32_bytes(window_size) + le64_bytes(source.size()) +
                         le64_bytes(target_size) + std::string(16, '\x5a');
    XXH64_canonical_t sum;
    XXH64_canonicalFromHash(&sum, XXH3_64bits(header.data(), header.size()));
    return header + std::string(reinterpret_cast<const char *>(sum.digest), 8);
}

// The compressed form for source: its header, then the windows that bytes frame (body size,
// content check, body), each given its true body check.
std::string compressed_delta(std::string_view source, uint32_t window_size, uint64_t target_size,
                             std::string_view bytes) {
    std::string out = checked_header(source, window_size, target_size);
    out[3] = 'Z';
    XXH64_canonical_t sum;
    XXH64_canonicalFromHash(&sum, XXH3_64bits(out.data(), 48));
    out.replace(48, 8, reinterpret_cast<const char *>(sum.digest), 8);
    size_t at = 0;
    for (uint64_t start = 0; bytes.size() - at >= 12; start += window_size) {
        std::string const framing(bytes.substr(at, 12));
        uint32_t const body_size = le32(framing, 0) % uint32_t(bytes.size() - at - 12 + 1);
        std::string const head = le32_bytes(body_size) + framing.substr(4);
        std::string_view const body = bytes.substr(at + 12, body_size);
        std::string const checked = le64_bytes(start) + le64_bytes(target_size) +
                                    out.substr(48, 8) + head + std::string(body);
        XXH64_canonicalFromHash(&sum, XXH3_64bits(checked.data(), checked.size()));
        out +=
            head + std::string(body) + std::string(reinterpret_cast<const char *>(sum.digest), 8);
        at += 12 + body_size;
    }
    return out + std::string(bytes.substr(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input const in = split_fuzz_input(data, size);
    std::string delta_bytes(in.second);
    bool const checked = (in.flags & 0x40) != 0;
    bool const compressed = checked && (in.flags & 1) != 0;
    uint32_t const window_size = 1u + in.knob_a;
    if (compressed) {
        delta_bytes = compressed_delta(in.first, window_size, uint64_t(in.knob_b) * 37, in.second);
    } else if (checked) {
        delta_bytes = checked_header(in.first, window_size, uint64_t(in.knob_b) * 37) + delta_bytes;
    } else if (in.flags & 1) {
        delta_bytes = le32_bytes(reference_checksum(in.first)) +
                      le32_bytes(uint32_t(in.first.size())) + delta_bytes;
    }
    fuzz_memfile source(in.first, 1 + ((in.flags >> 1) & 3), in.knob_a);
    fuzz_memfile delta(delta_bytes, 1 + ((in.flags >> 3) & 3), in.knob_a * 7919u + 1);
    collecting_sink out;
    if (in.flags & 0x20) out.fail_after = in.knob_b;
    output_sink const sink = out.sink();

    leak_guard const guard;
    int64_t const calls_before = fuzz_heap_state().calls;
    int const rc = bpatch_apply(source.get(), delta.get(), &sink);
    guard.check("bpatch_apply");
    FUZZ_CHECK(compressed || fuzz_heap_state().calls == calls_before, "the applier allocated");
    FUZZ_CHECK(rc == 0 || rc == -1, "result other than 0 or -1");
    if (out.failed) FUZZ_CHECK(rc == -1, "a failing sink did not fail the call");

    // The applier of spans reads the same bytes, joined, as the memfile one does.
    collecting_sink span_out;
    if (in.flags & 0x20) span_out.fail_after = in.knob_b;
    output_sink const span_sink = span_out.sink();
    std::string const source_bytes(in.first);
    seam_span const source_span = {source_bytes.data(), int64_t(source_bytes.size())};
    seam_span const delta_span = {delta_bytes.data(), int64_t(delta_bytes.size())};
    seam_call span_call;
    seam_call_init(&span_call);
    int const span_rc = bpatch_apply_span(&source_span, &delta_span, &span_sink, &span_call);
    guard.check("bpatch_apply_span");
    if (out.fail_after < 0) {
        FUZZ_CHECK(span_rc == rc, "the applier of spans differs in status");
        FUZZ_CHECK(span_out.out == out.out, "the applier of spans differs in output");
    } else {
        // A sink that fails after n calls stops the two at different bytes: the memfile applier
        // makes a call for each block of the source or the delta that an operation touches,
        // the span applier one for each operation, so one may finish where the other's sink
        // fails. Both wrote a prefix of the same target, and a status differs only through
        // the sink.
        FUZZ_CHECK(span_rc == rc || (rc == -1 ? out.failed : span_out.failed),
                   "the applier of spans differs in status, not through its sink");
        std::string const &shorter = span_out.out.size() < out.out.size() ? span_out.out : out.out;
        std::string const &longer = span_out.out.size() < out.out.size() ? out.out : span_out.out;
        FUZZ_CHECK(longer.compare(0, shorter.size(), shorter) == 0,
                   "the applier of spans differs in output before a failing sink");
    }

    if (checked) {
        // No window of a fuzzed body carries its true checksum (the header's target checksum
        // is not even that of a target), so nothing is written and the call fails.
        FUZZ_CHECK(rc == -1 || in.knob_b == 0, "a checked delta with false checksums was taken");
        FUZZ_CHECK(out.calls == 0 || in.knob_b == 0, "output of an unchecked window");
        return 0;
    }
    reference_result const expected = reference_apply(in.first, delta.blocks());
    if (expected.header_failed) FUZZ_CHECK(out.calls == 0, "output despite a wrong header");
    if (!out.failed) {
        FUZZ_CHECK(rc == expected.status, "status differs from the format's reading");
        if (rc == 0) FUZZ_CHECK(out.out == expected.out, "output differs from the format's");
    }
    FUZZ_CHECK(expected.out.compare(0, out.out.size(), out.out) == 0 &&
                   out.out.size() <= expected.out.size(),
               "output is not a prefix of the format's");
    return 0;
}
