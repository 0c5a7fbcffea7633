// alloc_failure_sweep_test.cpp - every entry point under injected failures. Each allocation in
// turn is failed (the 1st, the 2nd, ... until the call no longer reaches a failing one), alone
// and together with every later one: each failing call returns -1, leaves nothing allocated
// and, since all the memory of a call is taken before its first output, writes nothing (the
// patcher indexes the original as its hunks reach it: what it wrote is then the start of the
// full output); the call that gets all its memory gives exactly the output of an unhooked run.
// Then each sink call in turn is failed: the call returns -1, leaks nothing, and what it wrote
// is the start of the full output.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// One engine call, writing through the two sinks it is given (the second is for rejects).
using engine_call = std::function<int(const output_sink *out, const output_sink *reject)>;

// What one run returned and wrote. The call counts tell sweep_sink_failures() how many failure
// points each sink has.
struct call_output {
    int rc = 0;
    std::string out, reject;
    int out_calls = 0, reject_calls = 0;
};

// The reference run: both sinks take everything and no failure is set. It has to run before a
// counting heap is installed, as both sweeps do.
call_output run_plain(const engine_call &call) {
    string_sink out, reject;
    output_sink const out_sink = out.sink(), reject_sink = reject.sink();
    int const rc = call(&out_sink, &reject_sink);
    return {rc, out.out, reject.out, out.calls, reject.calls};
}

// The sweep ends only when a run meets no failure, so a call that kept asking for memory would
// otherwise keep it going for ever.
constexpr int MAX_ALLOCATIONS = 5000;  // far above what any case here takes

// Returns the number of allocation calls of the run that got all its memory. With
// late_allocations a failing call may have written the start of its output.
int sweep_allocations(const std::string &what, const engine_call &call,
                      bool late_allocations = false) {
    // The same call is repeated for each failure point and compared with this run. It must
    // therefore give the same result each time, whatever an earlier run left behind in the
    // memfiles it captured.
    call_output const expected = run_plain(call);
    EXPECT_GE(expected.rc, 0) << what;
    int allocations = 0;
    // The first pass fails a single allocation and lets later ones succeed, which shows a call
    // that overlooks the failure and goes on. The second fails the later ones too, which shows a
    // cleanup that itself depends on getting memory.
    for (bool fail_from : {false, true}) {
        // For a call that allocates three times, fail_at 1, 2 and 3 each hit an allocation; at 4
        // nothing fails, the output is compared in full and the pass ends.
        for (int fail_at = 1;; fail_at++) {
            if (fail_at >= MAX_ALLOCATIONS) {
                ADD_FAILURE() << what << ": no end to the allocations";
                return allocations;
            }
            string_sink out, reject;
            output_sink const out_sink = out.sink(), reject_sink = reject.sink();
            int rc;
            int failures;
            {
                // The heap lives in this inner scope only, while the sinks and the two results
                // outlive it for the checks below.
                counting_heap heap;
                heap.fail_at = fail_at;
                heap.fail_from = fail_from;
                install_counting_hooks(&heap);
                rc = call(&out_sink, &reject_sink);
                // Checked after failed and complete runs alike: a call keeps nothing allocated
                // once it has returned.
                EXPECT_TRUE(heap.live.empty())
                    << what << ": " << heap.live.size() << " blocks left when allocation "
                    << fail_at << (fail_from ? " and later ones fail" : " fails");
                failures = heap.failures;
                // Overwritten by each run, so what remains at the end is the count of the last
                // run, which met no failure.
                allocations = heap.calls;
            }
            // No allocation was refused, so this run must match the reference in its return code
            // and in both outputs.
            if (failures == 0) {
                EXPECT_EQ(rc, expected.rc) << what;
                EXPECT_EQ(out.out, expected.out) << what;
                EXPECT_EQ(reject.out, expected.reject) << what;
                break;
            }
            EXPECT_EQ(rc, -1) << what << ": allocation " << fail_at << " failed";
            if (late_allocations) {
                // Compares as many bytes of the full output as were written. Nothing written
                // passes as well; a wrong byte or output beyond the full length does not.
                EXPECT_EQ(expected.out.compare(0, out.out.size(), out.out), 0) << what;
                EXPECT_EQ(expected.reject.compare(0, reject.out.size(), reject.out), 0) << what;
            } else {
                // Counts sink calls, not bytes, so a call that passed an empty range would be
                // noticed too.
                EXPECT_EQ(out.calls + reject.calls, 0)
                    << what << ": output although allocation " << fail_at << " failed";
            }
        }
    }
    return allocations;
}

// Fails the calls of one sink at a time while the other goes on working. It returns nothing
// because ASSERT needs a void function; a failed one ends this sweep, and the calling test goes on
// with its next.
void sweep_sink_failures(const std::string &what, const engine_call &call) {
    call_output const expected = run_plain(call);
    ASSERT_GE(expected.rc, 0) << what;
    for (int sink_index = 0; sink_index < 2; sink_index++) {
        // An entry point that writes no rejects has 0 calls here, and the second round does
        // nothing.
        int const calls = sink_index == 0 ? expected.out_calls : expected.reject_calls;
        // Every one of the first calls, then about 64 spread over the rest, and the last one.
        int const step = calls > 128 ? calls / 64 : 1;
        // With 640 calls the step is 10: fail_after takes 0 to 16 one by one, then 26, 36 and so
        // on to 636, and again single steps to 639, the last call. Up to 128 calls the step is 1
        // and none is left out.
        for (int fail_after = 0; fail_after < calls;
             fail_after = fail_after < 16 || fail_after + step >= calls - 1 ? fail_after + 1
                                                                            : fail_after + step) {
            string_sink out, reject;
            string_sink &failing = sink_index == 0 ? out : reject;
            // fail_after is the number of calls that succeed first, so 0 fails the very first one.
            failing.fail_after = fail_after;
            output_sink const out_sink = out.sink(), reject_sink = reject.sink();
            int rc;
            {
                counting_heap heap;
                // No failure is set on this heap; it only keeps track of what is still allocated
                // when the call returns.
                install_counting_hooks(&heap);
                rc = call(&out_sink, &reject_sink);
                ASSERT_TRUE(heap.live.empty())
                    << what << ": leak when sink call " << fail_after + 1 << " fails";
            }
            ASSERT_EQ(rc, -1) << what << ": sink " << sink_index << " failed at call "
                              << fail_after + 1;
            std::string const &full = sink_index == 0 ? expected.out : expected.reject;
            // What the sink took before it refused must be the start of the reference output, so
            // the calls before the failure are not affected by it.
            EXPECT_EQ(full.compare(0, failing.out.size(), failing.out), 0) << what;
        }
    }
}

// Lines of varied length: the first 256 are long, so that the line estimate falls short and
// the line arrays have to grow.
std::string long_then_short_lines(int count, int changed_every, char tag) {
    std::string text;
    for (int i = 0; i < count; i++) {
        // With an interval of 40 the changed lines are 3, 43, 83 and so on; 0 changes none and is
        // tested first, as it cannot be a divisor. The tag appears in changed lines only.
        if (changed_every > 0 && i % changed_every == 3) {
            text += std::string(1, tag) + " changed " + std::to_string(i) + "\n";
        } else if (i < 256) {
            text += "a fairly long line of text that sets the estimate " + std::to_string(i) + "\n";
        } else {
            // The short lines repeat every 97, so the same text stands at many places and a line
            // alone does not tell its position.
            text += std::to_string(i % 97) + "\n";
        }
    }
    return text;
}

struct text_pair {
    const char *name;
    std::string old_text, new_text;
};

// Among the pairs are an empty side each way and last lines without a newline. In the pair of 1500
// lines, 38 lines differ and lie 40 apart, so with 3 lines of context each gets a hunk of its own.
std::vector<text_pair> text_pairs() {
    return {
        {"one change", "a\nb\nc\nd\ne\nf\ng\n", "a\nb\nC\nd\ne\nf\ng\nh\n"},
        {"from empty", "", "x\ny\n"},
        {"to empty", "x\ny\nz\n", ""},
        {"no newline at the end", "same\nold", "same\nnew"},
        {"many lines, many hunks", long_then_short_lines(1500, 0, 'o'),
         long_then_short_lines(1500, 40, 'n')},
        {"moved block", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "6\n7\n8\n9\n1\n2\n3\n4\n5\n"},
    };
}

// Makes the patches for the tests below. It runs under the hooks in place at the time, so it is
// called before a sweep installs its failing heap.
std::string diff_of(memfile *old_file, memfile *new_file, int32_t context) {
    string_sink out;
    output_sink const sink = out.sink();
    emit_options const emit = {context};
    EXPECT_EQ(text_diff(old_file, new_file, 0, &emit, &sink), 0);
    return out.out;
}

TEST(AllocFailureSweepTest, TextDiff) {
    for (const auto &p : text_pairs()) {
        for (diff_options options : {diff_options(0), diff_options(DIFF_MINIMAL)}) {
            test_memfile old_file(p.old_text), new_file(p.new_text);
            emit_options const emit = {3};
            // The lambda holds references to the memfiles and options of this round; that is
            // enough, since the sweep makes all its calls before it returns.
            sweep_allocations(p.name, [&](const output_sink *out, const output_sink *) {
                return text_diff(old_file, new_file, options, &emit, out);
            });
        }
        // The same texts held in several blocks each.
        test_memfile old_file(p.old_text, {int32_t(p.old_text.size() / 2), 0,
                                           int32_t(p.old_text.size() - p.old_text.size() / 2)});
        // The second size is what the first leaves over, so the two always add up: 7 bytes give 2
        // and 5, and an empty text gives 0 and 0. The cut ignores line ends, so a line may begin
        // in one block and end in the next.
        test_memfile new_file(p.new_text, {int32_t(p.new_text.size() / 3),
                                           int32_t(p.new_text.size() - p.new_text.size() / 3)});
        emit_options const emit = {1};
        sweep_allocations(std::string(p.name) + ", in blocks",
                          [&](const output_sink *out, const output_sink *) {
                              return text_diff(old_file, new_file, 0, &emit, out);
                          });
    }
}

TEST(AllocFailureSweepTest, PatchApply) {
    for (const auto &p : text_pairs()) {
        test_memfile old_file(p.old_text), new_file(p.new_text);
        std::string const diff = diff_of(old_file, new_file, 3);
        // A second hunk that fits nowhere makes the run write a reject as well.
        test_memfile patch(diff + "@@ -1,2 +1,2 @@\n-no such line\n-nor this one\n+x\n+y\n");
        for (int32_t mode :
             {int32_t(PATCH_NORMAL), PATCH_NORMAL | PATCH_IGNORE_BLANKS, int32_t(PATCH_REVERSE)}) {
            // A reversed patch turns the new text back into the old one, so it starts from the new
            // file. The direction is read from the low byte of the mode.
            memfile *const from = (mode & 0xFF) == PATCH_REVERSE ? new_file.get() : old_file.get();
            // The last argument allows for output before a failure, since the patcher takes some
            // of its memory after it has begun to write.
            sweep_allocations(
                p.name,
                [&](const output_sink *out, const output_sink *reject) {
                    return patch_apply(from, patch, mode, out, reject);
                },
                true);
        }
    }
}

// A long hunk far from its stated line and a long one that fits nowhere: the search hashes the
// runs of lines near the start, then those of the whole file.
TEST(AllocFailureSweepTest, PatchApplyOfLongHunksAwayFromTheirLines) {
    std::string original, found = "@@ -10,41 +10,41 @@\n", nowhere = "@@ -300,41 +300,41 @@\n";
    for (int i = 0; i < 400; i++) original += "line " + std::to_string(i) + "\n";
    for (int i = 250; i < 291; i++) {
        std::string const line = "line " + std::to_string(i) + "\n";
        found += i == 270 ? "-" + line + "+changed\n" : " " + line;
        nowhere += i == 270 ? "-" + line + "+changed\n" : i == 280 ? " nowhere\n" : " " + line;
    }
    test_memfile old_file(original), patch(found + nowhere);
    int const calls = sweep_allocations(
        "long hunks",
        [&](const output_sink *out, const output_sink *reject) {
            return patch_apply(old_file, patch, PATCH_NORMAL, out, reject);
        },
        true);
    EXPECT_GT(calls, 0);
}

struct binary_pair {
    const char *name;
    std::string source, target;
};

// A linear congruential generator: the same seed gives the same bytes in every run, so a failure
// can be repeated. Unsigned arithmetic wraps as intended, and the byte is taken from bit 16 up
// because the low bits of such a generator repeat after short periods.
std::string pseudo_random_bytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return bytes;
}

std::vector<binary_pair> binary_pairs() {
    std::string const random = pseudo_random_bytes(30000, 7);
    // Takes a later part of the source before an earlier one, so copies have to go backwards in
    // the source as well as forwards.
    std::string edited = random.substr(5000, 9000) + "inserted bytes" + random.substr(0, 4000);
    // The 700 bytes come from another seed and serve as new data; the last 10000 bytes of the
    // source follow them.
    edited += pseudo_random_bytes(700, 9) + random.substr(20000);
    // Many short matches separated by a byte that breaks them: the match list has to grow.
    std::string pieces;
    // Each piece takes 30 bytes but the start moves on by 20, so neighbours overlap by 10 and one
    // match cannot run on into the next. The source ends the loop first: 1498 pieces of 31 bytes
    // make 46438, below the limit of 60000.
    for (size_t i = 0; i + 40 < random.size() && pieces.size() < 60000; i += 20) {
        pieces += random.substr(i, 30) + "\x01";
    }
    return {
        {"edited", random, edited},
        {"empty source", "", random.substr(0, 1000)},
        {"empty target", random.substr(0, 1000), ""},
        {"zero blocks", std::string(20000, '\0'),
         std::string(5000, '\0') + "x" + std::string(9000, '\0')},
        {"many short matches", random, pieces},
    };
}

TEST(AllocFailureSweepTest, BdiffEncode) {
    for (const auto &p : binary_pairs()) {
        // The 30-byte pieces of the last pair are longer than a block of 16 and shorter than one
        // of 100, so only the smaller size can find a whole block inside a piece.
        for (int32_t block_size : {16, 100}) {
            test_memfile source(p.source), target(p.target);
            bdiff_options const options = {block_size};
            sweep_allocations(p.name, [&](const output_sink *out, const output_sink *) {
                return bdiff_encode(source, target, &options, out);
            });
        }
    }
}

TEST(AllocFailureSweepTest, RabdiffEncode) {
    for (const auto &p : binary_pairs()) {
        test_memfile source(p.source), target(p.target);
        // The count is that of a run in which no allocation failed, so it can be held against a
        // lower bound.
        int const allocations =
            sweep_allocations(p.name, [&](const output_sink *out, const output_sink *) {
                return rabdiff_encode(source, target, out);
            });
        // The slots, the match list and at least one growth of it.
        if (std::string(p.name) == "many short matches") {
            EXPECT_GE(allocations, 3);
        }
    }
}

// The encoders' checked form takes memory of its own (the window hashes) before any output.
TEST(AllocFailureSweepTest, CheckedEncoders) {
    for (const auto &p : binary_pairs()) {
        test_memfile source(p.source), target(p.target);
        // One record serves all the runs of both sweeps, the failed ones included, so an error
        // left in it must not change the next run.
        seam_call call;
        seam_call_init(&call);
        // Set after seam_call_init(), which resets the flags to 0.
        call.flags = SEAM_CALL_CHECKED_DELTA;
        bdiff_options const options = {16};
        sweep_allocations(std::string("checked bdiff, ") + p.name,
                          [&](const output_sink *out, const output_sink *) {
                              return bdiff_encode_call(source, target, &options, out, &call);
                          });
        sweep_allocations(std::string("checked rabdiff, ") + p.name,
                          [&](const output_sink *out, const output_sink *) {
                              return rabdiff_encode_call(source, target, out, &call);
                          });
    }
}

// The compressed form takes memory for its windows and zstd's contexts, on both sides, batch by
// batch of windows: what a failure lets out is the start of the delta, and of the target.
TEST(AllocFailureSweepTest, CompressedEncodersAndApplier) {
    for (const auto &p : binary_pairs()) {
        test_memfile source(p.source), target(p.target);
        seam_call_ext ext;
        seam_call_ext_init(&ext);
        ext.call.flags |= SEAM_CALL_COMPRESSED_DELTA;
        bdiff_options const options = {16};
        sweep_allocations(
            std::string("compressed bdiff, ") + p.name,
            [&](const output_sink *out, const output_sink *) {
                return bdiff_encode_call(source, target, &options, out, &ext.call);
            },
            true);
        sweep_allocations(
            std::string("compressed rabdiff, ") + p.name,
            [&](const output_sink *out, const output_sink *) {
                return rabdiff_encode_call(source, target, out, &ext.call);
            },
            true);
        std::string delta;
        {
            string_sink out;
            output_sink const sink = out.sink();
            ASSERT_EQ(rabdiff_encode_call(source, target, &sink, &ext.call), 0);
            delta = out.out;
        }
        test_memfile delta_file(delta);
        sweep_allocations(
            std::string("compressed bpatch, ") + p.name,
            [&](const output_sink *out, const output_sink *) {
                return bpatch_apply(source, delta_file, out);
            },
            true);
    }
}

TEST(AllocFailureSweepTest, BpatchApplyAllocatesNothing) {
    for (const auto &p : binary_pairs()) {
        std::string delta;
        {
            // The delta is made in a scope of its own, before the counting heap is in place, so
            // that the encoder's memory is neither refused nor counted.
            test_memfile source(p.source), target(p.target);
            string_sink out;
            output_sink const sink = out.sink();
            bdiff_options const options = {16};
            ASSERT_EQ(bdiff_encode(source, target, &options, &sink), 0);
            delta = out.out;
        }
        // The source is in two blocks, so a copy may have to cross from one to the other, and even
        // that must need no memory.
        test_memfile source(p.source, {int32_t(p.source.size() / 2),
                                       int32_t(p.source.size() - p.source.size() / 2)});
        test_memfile delta_file(delta);
        counting_heap heap;
        heap.fail_at = 1;
        // Together with fail_at = 1 this refuses every allocation, so the patcher could not
        // succeed if it depended on one. The heap is installed only after the memfiles are ready.
        heap.fail_from = true;
        install_counting_hooks(&heap);
        string_sink out;
        output_sink const sink = out.sink();
        EXPECT_EQ(bpatch_apply(source, delta_file, &sink), 0) << p.name;
        EXPECT_EQ(out.out, p.target) << p.name;
        EXPECT_EQ(heap.calls, 0) << p.name;
    }
}

TEST(AllocFailureSweepTest, BpatchApplyOfACheckedDeltaAllocatesNothing) {
    for (const auto &p : binary_pairs()) {
        std::string delta;
        {
            test_memfile source(p.source), target(p.target);
            string_sink out;
            output_sink const sink = out.sink();
            seam_call call;
            seam_call_init(&call);
            call.flags = SEAM_CALL_CHECKED_DELTA;
            ASSERT_EQ(rabdiff_encode_call(source, target, &sink, &call), 0);
            delta = out.out;
        }
        // Here the delta is the one in two blocks, cut without regard to its operations, so one of
        // them may lie across the border.
        test_memfile source(p.source),
            delta_file(delta,
                       {int32_t(delta.size() / 3), int32_t(delta.size() - delta.size() / 3)});
        counting_heap heap;
        heap.fail_at = 1;
        heap.fail_from = true;
        install_counting_hooks(&heap);
        string_sink out;
        output_sink const sink = out.sink();
        EXPECT_EQ(bpatch_apply(source, delta_file, &sink), 0) << p.name;
        // Compared inside EXPECT_TRUE, so that a mismatch does not print both binary strings as
        // EXPECT_EQ would.
        EXPECT_TRUE(out.out == p.target) << p.name;
        EXPECT_EQ(heap.calls, 0) << p.name;
    }
}

TEST(SinkFailureSweepTest, EveryEntryPoint) {
    for (const auto &p : text_pairs()) {
        test_memfile old_file(p.old_text), new_file(p.new_text);
        emit_options const emit = {2};
        sweep_sink_failures(std::string("text_diff, ") + p.name,
                            [&](const output_sink *out, const output_sink *) {
                                return text_diff(old_file, new_file, 0, &emit, out);
                            });
        test_memfile patch(diff_of(old_file, new_file, 3) +
                           "@@ -1,2 +1,2 @@\n-no such line\n-nor this one\n+x\n+y\n");
        sweep_sink_failures(std::string("patch_apply, ") + p.name,
                            [&](const output_sink *out, const output_sink *reject) {
                                return patch_apply(old_file, patch, PATCH_NORMAL, out, reject);
                            });
    }
    for (const auto &p : binary_pairs()) {
        test_memfile source(p.source), target(p.target);
        bdiff_options const options = {16};
        sweep_sink_failures(std::string("bdiff_encode, ") + p.name,
                            [&](const output_sink *out, const output_sink *) {
                                return bdiff_encode(source, target, &options, out);
                            });
        sweep_sink_failures(std::string("rabdiff_encode, ") + p.name,
                            [&](const output_sink *out, const output_sink *) {
                                return rabdiff_encode(source, target, out);
                            });
        std::string delta;
        {
            string_sink out;
            output_sink const sink = out.sink();
            ASSERT_EQ(bdiff_encode(source, target, &options, &sink), 0);
            delta = out.out;
        }
        test_memfile delta_file(delta);
        sweep_sink_failures(std::string("bpatch_apply, ") + p.name,
                            [&](const output_sink *out, const output_sink *) {
                                return bpatch_apply(source, delta_file, out);
                            });
        seam_call call;
        seam_call_init(&call);
        call.flags = SEAM_CALL_CHECKED_DELTA;
        sweep_sink_failures(std::string("checked bdiff_encode_call, ") + p.name,
                            [&](const output_sink *out, const output_sink *) {
                                return bdiff_encode_call(source, target, &options, out, &call);
                            });
        sweep_sink_failures(std::string("checked rabdiff_encode_call, ") + p.name,
                            [&](const output_sink *out, const output_sink *) {
                                return rabdiff_encode_call(source, target, out, &call);
                            });
        std::string checked;
        {
            string_sink out;
            output_sink const sink = out.sink();
            ASSERT_EQ(rabdiff_encode_call(source, target, &sink, &call), 0);
            checked = out.out;
        }
        test_memfile checked_file(checked);
        seam_call_init(&call);
        call.flags = SEAM_CALL_CHECKED_ONLY;
        sweep_sink_failures(std::string("bpatch_apply_call of a checked delta, ") + p.name,
                            [&](const output_sink *out, const output_sink *) {
                                return bpatch_apply_call(source, checked_file, out, &call);
                            });
        seam_call_ext ext;
        seam_call_ext_init(&ext);
        ext.call.flags |= SEAM_CALL_COMPRESSED_DELTA;
        sweep_sink_failures(std::string("compressed bdiff_encode_call, ") + p.name,
                            [&](const output_sink *out, const output_sink *) {
                                return bdiff_encode_call(source, target, &options, out, &ext.call);
                            });
        std::string compressed;
        {
            string_sink out;
            output_sink const sink = out.sink();
            ASSERT_EQ(rabdiff_encode_call(source, target, &sink, &ext.call), 0);
            compressed = out.out;
        }
        test_memfile compressed_file(compressed);
        sweep_sink_failures(std::string("bpatch_apply_call of a compressed delta, ") + p.name,
                            [&](const output_sink *out, const output_sink *) {
                                return bpatch_apply_call(source, compressed_file, out, &call);
                            });
    }
}

}  // namespace

namespace {

// Text of about size bytes in lines of 8 to 71 bytes, and the same with a line in every
// changed_every changed: enough bytes for the line preparation to share its work out, and
// lines with changes spread over all of them for the search to, while the changes (one record
// each in the edit script) stay few.
std::string text_lines(size_t size, uint32_t seed, int changed_every) {
    std::string text;
    uint32_t state = seed;
    for (int line = 0; text.size() < size; line++) {
        state = state * 1103515245u + 12345u;
        uint32_t const length = 8 + (state >> 16) % 64;
        char const tag = changed_every > 0 && line % changed_every == 7 ? '+' : 'a';
        text += std::string(1, tag) + std::to_string(line % 4099) +
                std::string(length - 1, char('b' + (state >> 24) % 20)) + "\n";
    }
    return text;
}

seam_call eight_threads() {
    seam_call call;
    seam_call_init(&call);
    call.threads = 8;
    return call;
}

// The calls at 8 threads, on inputs large enough for each to run on several: each allocation in
// turn fails, counted over all the threads of the call, wherever it falls.
TEST(AllocFailureSweepThreadsTest, TextDiffCallAtEightThreads) {
    std::string const old_text = text_lines(size_t(5) << 20, 1, 0);
    test_memfile old_file(old_text), new_file(text_lines(size_t(5) << 20, 1, 4000));
    emit_options const emit = {3};
    seam_call call = eight_threads();
    sweep_allocations("text_diff_call", [&](const output_sink *out, const output_sink *) {
        return text_diff_call(old_file, new_file, 0, &emit, out, &call);
    });
}

TEST(AllocFailureSweepThreadsTest, BdiffEncodeCallAtEightThreads) {
    std::string const source = pseudo_random_bytes(size_t(4) << 20, 11);
    std::string target = source.substr(1 << 20) + pseudo_random_bytes(5000, 12) + source;
    test_memfile s(source), t(target);
    bdiff_options const options = {16};
    for (uint32_t flags : {0u, uint32_t(SEAM_CALL_CHECKED_DELTA)}) {
        seam_call call = eight_threads();
        call.flags = flags;
        sweep_allocations(flags != 0 ? "checked bdiff_encode_call" : "bdiff_encode_call",
                          [&](const output_sink *out, const output_sink *) {
                              return bdiff_encode_call(s, t, &options, out, &call);
                          });
    }
}

TEST(AllocFailureSweepThreadsTest, RabdiffEncodeCallAtEightThreads) {
    std::string const source = pseudo_random_bytes(size_t(12) << 20, 13);
    std::string target = source.substr(3 << 20) + pseudo_random_bytes(5000, 14) + source;
    test_memfile s(source), t(target);
    for (uint32_t flags : {0u, uint32_t(SEAM_CALL_CHECKED_DELTA)}) {
        seam_call call = eight_threads();
        call.flags = flags;
        sweep_allocations(flags != 0 ? "checked rabdiff_encode_call" : "rabdiff_encode_call",
                          [&](const output_sink *out, const output_sink *) {
                              return rabdiff_encode_call(s, t, out, &call);
                          });
    }
}

}  // namespace
