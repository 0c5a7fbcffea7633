// text_diff_fuzz.cpp - the text diff on two fuzzed texts, checked by patching its output back.
//
// flags bits 0-1 and 2-3: the old and the new text in 1 to 4 blocks (cut at places drawn from
// knob_a); bit 4: DIFF_MINIMAL; bit 5: the sink fails after knob_b calls, otherwise a knob_b of
// 1 to 31 fails that allocation; bit 7: the diff is also applied, both ways, to a copy of
// the old text with lines dropped, doubled, replaced and put in front (drawn from knob_b),
// which sends the patcher through its search, its fuzz levels and its rejects; bit 6: every byte
// becomes a line of its own, one of 16 letters and a newline, so that short inputs give thousands
// of lines with many matches each and the search runs into its heuristics and its cost limit.
// knob_a sets the context lines: 0 to 7, or a negative count from 0xF8 up. Without bit 5, bits
// 5 and 6 of knob_b ask for the readable diff and for function lines in the hunk headers (bit 4
// beside the readable diff asks for the shortest too: the call is refused). Checked: 0 or -1,
// nothing left allocated, failures fail the call (an allocation failure before any output), equal
// texts give no output, a negative context is context 0, and the diff applied with patch_apply
// turns the old text into the new one (also with PATCH_IGNORE_BLANKS) and, reversed, the new one
// back into the old, every hunk exactly where its header puts it and none rejected (unless, in
// repetitive text, a hunk's longer new side also stands at its place: the run then counts it as
// already applied, and what follows is not checked).
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

int32_t context_from(uint8_t knob) {
    return knob >= 0xF8 ? int32_t(int8_t(knob)) : knob % 8;
}

// One line per byte: its low 4 bits as one of the letters a to p, and a newline.
std::string as_letter_lines(std::string_view bytes) {
    std::string text;
    for (char c : bytes) {
        text += char('a' + (static_cast<unsigned char>(c) & 15));
        text += '\n';
    }
    return text;
}

// The lines of a text held in these blocks: a line ends after a newline or at its block's end.
std::vector<std::string> lines_of(const std::vector<std::string> &blocks) {
    std::vector<std::string> lines;
    for (const std::string &block : blocks) {
        for (size_t at = 0; at < block.size();) {
            size_t const end = block.find('\n', at);
            size_t const next = end == std::string::npos ? block.size() : end + 1;
            lines.push_back(block.substr(at, next - at));
            at = next;
        }
    }
    return lines;
}

int count_hunks(std::string_view text);

// Applies patch_text to from; must give to, exactly and without a reject. The one exception: a
// hunk that adds lines and removes none, whose target side also stands where its source side
// does (repetitive text), is taken as applied already and written as a reject, and the hunks
// after it are looked for where its result would have left them; the run then says so in its
// counts.
void check_patch(memfile *from, std::string_view patch_text, int32_t mode, std::string_view to,
                 const char *what) {
    fuzz_memfile patch(patch_text, 1, 0);
    collecting_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    patch_counts counts;
    leak_guard const guard;
    int const rc =
        patch_apply_call(from, patch.get(), mode, &result_sink, &reject_sink, &counts, nullptr);
    guard.check("patch_apply of a diff");
    FUZZ_CHECK(rc >= 0 && rc == counts.inexact, what);
    if (counts.already_applied > 0) {
        FUZZ_CHECK(count_hunks(reject.out) == counts.already_applied + counts.rejected, what);
        return;
    }
    FUZZ_CHECK(rc == 0 && counts.rejected == 0, what);
    FUZZ_CHECK(reject.out.empty(), what);
    FUZZ_CHECK(result.out == to, what);
}

// Hunk headers in a diff or a reject text.
int count_hunks(std::string_view text) {
    int hunks = 0;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, 3, "@@ ") == 0) hunks++;
        size_t const end = text.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return hunks;
}

// The old text changed so that its hunks no longer stand where their headers say.
std::string perturbed(const std::vector<std::string> &lines, uint8_t seed) {
    std::string text;
    for (int i = 0; i < seed % 5; i++) text += "put in front\n";
    uint32_t state = seed;
    for (const std::string &line : lines) {
        state = state * 1103515245u + 12345u;
        switch ((state >> 16) % 8) {
            case 5:
                break;  // dropped
            case 6:
                text += line + line;
                break;  // doubled
            case 7:
                text += "replaced\n";
                break;  // replaced
            default:
                text += line;
        }
    }
    return text;
}

// Applies the diff to a text it was not made for: any outcome but a crash, a leak or a count
// that exceeds the hunks is acceptable.
void apply_elsewhere(std::string_view text, std::string_view diff, int32_t mode) {
    fuzz_memfile original(text, 1, 0), patch(diff, 1, 0);
    collecting_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    leak_guard const guard;
    int const rc = patch_apply(original.get(), patch.get(), mode, &result_sink, &reject_sink);
    guard.check("patch_apply elsewhere");
    FUZZ_CHECK(rc >= -1, "result below -1");
    if (rc >= 0) {
        FUZZ_CHECK(rc + count_hunks(reject.out) <= count_hunks(diff),
                   "more hunks placed inexactly or rejected than there are");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input const in = split_fuzz_input(data, size);
    bool const letters = (in.flags & 0x40) != 0;
    std::string const old_text = letters ? as_letter_lines(in.first) : std::string(in.first);
    std::string const new_text = letters ? as_letter_lines(in.second) : std::string(in.second);
    fuzz_memfile old_file(old_text, 1 + (in.flags & 3), in.knob_a);
    fuzz_memfile new_file(new_text, 1 + ((in.flags >> 2) & 3), in.knob_a * 131u + 3);
    diff_options const options = (in.flags & 0x10) ? DIFF_MINIMAL : 0;
    emit_options const emit = {context_from(in.knob_a)};
    collecting_sink out;
    bool const sink_failure = (in.flags & 0x20) != 0;
    if (sink_failure) out.fail_after = in.knob_b;
    output_sink const sink = out.sink();

    uint32_t const modes = sink_failure
                               ? 0u
                               : ((in.knob_b & 0x20) ? uint32_t(SEAM_DIFF_READABLE) : 0u) |
                                     ((in.knob_b & 0x40) ? uint32_t(SEAM_DIFF_SHOW_FUNCTION) : 0u);
    seam_call_ext ext;
    seam_call_ext_init(&ext);
    ext.diff_flags = modes;
    if ((modes & SEAM_DIFF_READABLE) != 0 && (in.flags & 0x10) != 0) {
        ext.diff_flags |= SEAM_DIFF_MINIMAL;
        FUZZ_CHECK(
            text_diff_call(old_file.get(), new_file.get(), 0, &emit, &sink, &ext.call) == -1 &&
                ext.call.error.code == SEAM_ERROR_BAD_ARGUMENT && out.calls == 0,
            "minimal and readable together were not refused");
        return 0;
    }

    leak_guard const guard;
    arm_allocation_failure(sink_failure ? 0 : in.knob_b & 31);
    int const rc = text_diff_call(old_file.get(), new_file.get(), options, &emit, &sink, &ext.call);
    bool const allocation_failed = fuzz_heap_state().failures != 0;
    arm_allocation_failure(0);
    guard.check("text_diff");
    FUZZ_CHECK(rc == 0 || rc == -1, "result other than 0 or -1");
    if (out.failed) FUZZ_CHECK(rc == -1, "a failing sink did not fail the diff");
    if (allocation_failed) {
        FUZZ_CHECK(rc == -1, "an allocation failure did not fail the diff");
        FUZZ_CHECK(out.calls == 0, "output before running out of memory");
    }
    if (rc != 0) {
        FUZZ_CHECK(out.failed || allocation_failed, "the diff failed for no reason");
        return 0;
    }
    // Equal bytes cut into blocks at other places are other lines: compare the lines.
    if (lines_of(old_file.blocks()) == lines_of(new_file.blocks())) {
        FUZZ_CHECK(out.out.empty(), "output for equal texts");
    }
    if (emit.context_lines < 0) {
        collecting_sink zero;
        output_sink const zero_sink = zero.sink();
        emit_options const no_context = {0};
        seam_call_ext again;
        seam_call_ext_init(&again);
        again.diff_flags = modes;
        FUZZ_CHECK(text_diff_call(old_file.get(), new_file.get(), options, &no_context, &zero_sink,
                                  &again.call) == 0,
                   "the diff with context 0 failed");
        FUZZ_CHECK(zero.out == out.out, "a negative context differs from context 0");
    }
    check_patch(old_file.get(), out.out, PATCH_NORMAL, new_text, "patching old gives new");
    check_patch(old_file.get(), out.out, PATCH_NORMAL | PATCH_IGNORE_BLANKS, new_text,
                "patching old gives new, ignoring blanks");
    check_patch(new_file.get(), out.out, PATCH_REVERSE, old_text, "reverse patching gives old");
    if (in.flags & 0x80) {
        std::string const elsewhere_old = perturbed(lines_of(old_file.blocks()), in.knob_b);
        std::string const elsewhere_new = perturbed(lines_of(new_file.blocks()), in.knob_b);
        apply_elsewhere(elsewhere_old, out.out, PATCH_NORMAL);
        apply_elsewhere(elsewhere_old, out.out, PATCH_NORMAL | PATCH_IGNORE_BLANKS);
        apply_elsewhere(elsewhere_new, out.out, PATCH_REVERSE);
    }
    return 0;
}
