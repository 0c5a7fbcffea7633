// patch_search_test.cpp - the search for misplaced hunks against a plain reference: patch_apply
// must place, apply and reject exactly as a patcher that compares every candidate place in
// outward order, on random originals of few distinct lines and random patches whose hunks
// stand far from their stated lines, fit only with fuzz, or fit nowhere.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "textpatch/patch_apply.h"

namespace {

// What the plain search found at a place: nothing, the source side, the target side.
enum reference_fit { FITS_NOWHERE, FITS_SOURCE, FITS_TARGET };

// Where both sides stand, a hunk that removes lines is applied and a pure insertion is there.
reference_fit reference_fit_at(const patch_state *state, int sign, int64_t pos, int32_t fuzz,
                               int64_t target_lines, bool both, bool removes) {
    bool const source = match_hunk(&state->orig, pos, &state->reader, sign, fuzz) != 0;
    bool const target =
        both && match_target(&state->orig, pos, &state->reader, sign, target_lines) != 0;
    if (source && target) return removes ? FITS_SOURCE : FITS_TARGET;
    return source ? FITS_SOURCE : target ? FITS_TARGET : FITS_NOWHERE;
}

// The outward search without any index: every valid candidate, in order, at every fuzz level,
// both sides without fuzz, nothing beyond the end of the file.
reference_fit reference_place(patch_state *state, int sign, int64_t start, int64_t source_lines,
                              int64_t target_lines, bool both_sides, bool removes, int64_t *place,
                              int32_t *fuzz_used) {
    patch_reader const *reader = &state->reader;
    int64_t const lowest = int64_t(state->orig_pos) - reader->leading_context;
    int64_t const line_count = state->orig.line_count;
    int64_t const farthest = line_count + (start > 0 ? start : -start) + 1;
    for (int32_t fuzz = 0; fuzz <= state->max_fuzz; fuzz++) {
        bool const both = both_sides && fuzz == 0;
        int64_t const fitting = both && target_lines < source_lines ? target_lines : source_lines;
        *fuzz_used = fuzz;
        for (int64_t d = 0; d <= farthest; d++) {
            int64_t const forward = start + d, backward = start - d;
            bool const forward_valid = forward >= lowest && forward <= line_count &&
                                       (d == 0 || forward + fitting <= line_count);
            if (forward_valid) {
                reference_fit const fit =
                    reference_fit_at(state, sign, forward, fuzz, target_lines, both, removes);
                if (fit != FITS_NOWHERE) {
                    *place = forward;
                    return fit;
                }
            }
            if (d > 0 && backward >= lowest && backward <= line_count) {
                reference_fit const fit =
                    reference_fit_at(state, sign, backward, fuzz, target_lines, both, removes);
                if (fit != FITS_NOWHERE) {
                    *place = backward;
                    return fit;
                }
            }
        }
    }
    return FITS_NOWHERE;
}

int reference_apply(memfile *original, memfile *patch, int32_t mode, const output_sink *result,
                    const output_sink *reject, patch_counts *counts) {
    int const sign = mode & 0xFF;
    *counts = patch_counts{0, 0, 0, 0};
    patch_state state{};
    if (orig_lines_init(original, &state.orig) < 0) return -1;
    if (orig_lines_find_all(&state.orig) < 0 || split_lines(patch, 1, &state.reader.index) < 0) {
        orig_lines_release(&state.orig);
        return -1;
    }
    patch_reader *reader = &state.reader;
    // A patch without a hunk is refused as the patcher refuses it.
    if (check_patch(reader) < 0) {
        line_index_release(&reader->index);
        orig_lines_release(&state.orig);
        return -1;
    }
    reader->flags = uint32_t(mode) & ~uint32_t(0xFF);
    int64_t drift = 0;
    int rc = 0;
    int found = next_hunk(reader, 0);
    while (found == 1 && rc == 0) {
        int64_t const context = reader->context_count;
        int64_t const source_lines =
            context + (sign == PATCH_NORMAL ? reader->removed_count : reader->added_count);
        int64_t const target_lines =
            context + (sign == PATCH_NORMAL ? reader->added_count : reader->removed_count);
        bool const both = context > 0 && reader->added_count + reader->removed_count > 0;
        bool const removes =
            (sign == PATCH_NORMAL ? reader->removed_count : reader->added_count) > 0;
        int64_t const fuzz = source_lines - 4 < 0 ? 0 : source_lines - 4;
        state.max_fuzz = int32_t(fuzz < MAX_FUZZ ? fuzz : MAX_FUZZ);
        int64_t const stated =
            sign == PATCH_NORMAL ? reader->header.old_start : reader->header.new_start;
        int64_t place = 0;
        int32_t fuzz_used = 0;
        reference_fit const fit = reference_place(&state, sign, stated + drift, source_lines,
                                                  target_lines, both, removes, &place, &fuzz_used);
        if (fit == FITS_SOURCE) {
            rc = apply_hunk(&state.orig, place, reader, sign, &state, result);
            drift = place - stated;
            (place != stated || fuzz_used > 0 ? counts->inexact : counts->applied)++;
        } else {
            rc = reject_hunk(reader, sign, reject);
            if (fit == FITS_TARGET) drift = place - stated + target_lines - source_lines;
            (fit == FITS_TARGET ? counts->already_applied : counts->rejected)++;
        }
        if (rc == 0) found = next_hunk(reader, reader->header_line + reader->body_lines + 1);
    }
    if (rc == 0 && found < 0) rc = -1;
    if (rc == 0) rc = copy_lines(&state.orig, state.orig_pos, state.orig.line_count - 1, result);
    line_index_release(&state.reader.index);
    orig_lines_release(&state.orig);
    return rc < 0 ? -1 : counts->inexact;
}

struct patch_result {
    int rc;
    std::string out, rejects;
    patch_counts counts;
};

patch_result run(bool reference, const std::string &original, const std::string &patch,
                 int32_t mode) {
    test_memfile orig_file(original), patch_file(patch);
    string_sink result, reject;
    output_sink const result_sink = result.sink(), reject_sink = reject.sink();
    patch_counts counts;
    int const rc = reference ? reference_apply(orig_file, patch_file, mode, &result_sink,
                                               &reject_sink, &counts)
                             : patch_apply_call(orig_file, patch_file, mode, &result_sink,
                                                &reject_sink, &counts, nullptr);
    return {rc, result.out, reject.out, counts};
}

// Lines drawn from a few frequent ones and some rare ones, with varied line ends and blanks,
// so that candidates abound and lines_equal's trimming matters.
std::string random_line(std::mt19937 &rng) {
    static const char *const common[] = {"}", "", "\treturn 0;", "x = y;", "{"};
    std::string text = rng() % 4 != 0 ? common[rng() % 5] : "rare " + std::to_string(rng() % 60);
    switch (rng() % 8) {
        case 0:
            return text + "\r\n";
        case 1:
            return " " + text + "\n";
        case 2:
            return text + "\t\n";
        default:
            return text + "\n";
    }
}

// One hunk built from the original's lines at `at` (or from lines found nowhere), its context
// and removed lines sometimes altered, stated at `stated`. Its parts are up to scale times the
// usual lengths: from scale 8 on, most hunks are long enough to be looked for by the hashes of
// runs of lines.
std::string random_hunk(std::mt19937 &rng, const std::vector<std::string> &lines, int32_t at,
                        int64_t stated, int sign, unsigned scale) {
    int const leading = int(rng() % (4 * scale + 1)), removed = int(rng() % (2 * scale + 1));
    int const trailing = int(rng() % (4 * scale + 1)), added = int(rng() % (2 * scale + 1));
    bool const nowhere = rng() % 6 == 0;
    std::string body;
    int32_t source = 0, target = 0;
    auto source_line = [&](char prefix, int offset, bool context) {
        size_t const index = size_t(at) + size_t(offset);
        std::string text = index < lines.size() ? lines[index] : "past the end\n";
        if (nowhere && rng() % 2 == 0) text = "nowhere " + std::to_string(rng() % 1000) + "\n";
        // A difference that fuzz may forgive.
        if (context && rng() % (10 * scale) == 0) text = random_line(rng);
        if (text.back() != '\n') text += '\n';
        body += prefix + text;
        source++;
        if (context) target++;
    };
    char const taken = char(sign), put = sign == PATCH_NORMAL ? '+' : '-';
    int offset = 0;
    for (int i = 0; i < leading; i++) source_line(' ', offset++, true);
    for (int i = 0; i < removed; i++) source_line(taken, offset++, false);
    for (int i = 0; i < added; i++, target++) body += put + random_line(rng);
    for (int i = 0; i < trailing; i++) source_line(' ', offset++, true);
    if (source + target == 0) return "";
    // An empty range names the line after which it lies; a non-empty one its first line.
    int64_t const source_start = source > 0 ? stated + 1 : stated;
    int64_t const target_start = target > 0 ? stated + 1 : stated;
    int64_t const old_start = sign == PATCH_NORMAL ? source_start : target_start;
    int64_t const new_start = sign == PATCH_NORMAL ? target_start : source_start;
    int32_t const old_count = sign == PATCH_NORMAL ? source : target;
    int32_t const new_count = sign == PATCH_NORMAL ? target : source;
    return "@@ -" + std::to_string(old_start) + "," + std::to_string(old_count) + " +" +
           std::to_string(new_start) + "," + std::to_string(new_count) + " @@\n" + body;
}

// Whether every hunk of text holds a change: GNU patch takes a hunk of context lines alone
// (which the random patches hold, and diff never writes) for a malformed one.
bool every_hunk_changes(const std::string &text) {
    bool changes = true;
    for (const std::string &line : split_text(text)) {
        if (line[0] == '@') {
            if (!changes) return false;
            changes = false;
        }
        changes = changes || line[0] == '+' || line[0] == '-';
    }
    return changes;
}

// GNU patch reads each of the rejects as a patch for its file: it may fail to place hunks
// (status 1) but never finds the text malformed (status 2).
void expect_gnu_patch_reads(const std::vector<std::pair<std::string, std::string>> &rejects) {
    if (access("/usr/bin/patch", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/patch is not installed";
    }
    temp_dir dir;
    for (const auto &[file, text] : rejects) {
        if (!every_hunk_changes(text)) continue;
        std::string const file_path = dir.write("file", file), reject_path = dir.write("rej", text);
        std::string const command = "/usr/bin/patch --dry-run -f -s -o /dev/null '" + file_path +
                                    "' '" + reject_path + "' 2>&1";
        std::string said;
        FILE *const out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        char buffer[512];
        while (fgets(buffer, sizeof buffer, out) != nullptr) said += buffer;
        int const status = pclose(out);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << said << text;
    }
}

}  // namespace

namespace {

void expect_same_result(const patch_result &got, const patch_result &expected, int round,
                        const std::string &patch) {
    ASSERT_EQ(got.rc, expected.rc) << "round " << round << "\n" << patch;
    ASSERT_EQ(got.out, expected.out) << "round " << round << "\n" << patch;
    ASSERT_EQ(got.rejects, expected.rejects) << "round " << round << "\n" << patch;
    ASSERT_EQ(got.counts.applied, expected.counts.applied) << "round " << round;
    ASSERT_EQ(got.counts.inexact, expected.counts.inexact) << "round " << round;
    ASSERT_EQ(got.counts.rejected, expected.counts.rejected) << "round " << round;
    ASSERT_EQ(got.counts.already_applied, expected.counts.already_applied) << "round " << round;
}

struct search_totals {
    int inexact, rejected, already_applied;
};

// Random originals and patches of hunks up to scale times the usual length, each applied by the
// patcher and by the plain search: the same results, and every reject reads back. The runs
// reach the search, rejects and hunks found already applied more often than at_least says.
void expect_plain_search_results(uint32_t seed, int rounds, unsigned scale,
                                 const search_totals *at_least) {
    std::mt19937 rng(seed);
    int32_t const modes[] = {PATCH_NORMAL, PATCH_REVERSE, PATCH_NORMAL | PATCH_IGNORE_BLANKS,
                             PATCH_REVERSE | PATCH_IGNORE_BLANKS};
    int inexact = 0, rejected = 0, already_applied = 0;
    std::vector<std::pair<std::string, std::string>> reject_texts;  // (file, its rejects)
    for (int round = 0; round < rounds; round++) {
        int32_t const mode = modes[round % 4];
        std::vector<std::string> lines;
        size_t const count = 100 + rng() % 900;
        std::string original;
        for (size_t i = 0; i < count; i++) {
            lines.push_back(random_line(rng));
            original += lines.back();
        }
        if (rng() % 5 == 0) original.pop_back();  // an unterminated last line
        std::string patch = "--- a\n+++ b\n";
        int32_t at = 0;
        int const hunks = 1 + int(rng() % 12);
        for (int h = 0; h < hunks; h++) {
            // Mostly in order through the file, sometimes anywhere; stated near, far, or wild.
            at = rng() % 4 == 0 ? int32_t(rng() % count) : at + int32_t(rng() % (count / 8 + 1));
            int64_t stated = at;
            switch (rng() % 4) {
                case 0:
                    stated = at + int64_t(rng() % 9) - 4;
                    break;
                case 1:
                    stated = int64_t(rng() % (count + 20));
                    break;
                case 2:
                    stated = at + int64_t(rng() % 400) - 200;
                    break;
                default:
                    break;
            }
            if (stated < 0) stated = 0;
            patch += random_hunk(rng, lines, at, stated, mode & 0xFF, scale);
        }
        patch_result const expected = run(true, original, patch, mode);
        patch_result const got = run(false, original, patch, mode);
        ASSERT_NO_FATAL_FAILURE(expect_same_result(got, expected, round, patch));
        inexact += expected.counts.inexact;
        rejected += expected.counts.rejected;
        already_applied += expected.counts.already_applied;
        // The patch once more, on its own result: the hunks applied stand there already.
        patch_result const again = run(false, got.out, patch, mode);
        ASSERT_NO_FATAL_FAILURE(
            expect_same_result(again, run(true, got.out, patch, mode), round, patch));
        already_applied += again.counts.already_applied;
        // The rejects read back as a patch, here and with GNU patch below.
        if (got.rejects.empty()) continue;
        EXPECT_GE(run(false, got.out, got.rejects, mode).rc, 0) << "round " << round << "\n"
                                                                << got.rejects;
        reject_texts.push_back({got.out, got.rejects});
    }
    // The cases reach the search, the rejects and hunks found already applied.
    EXPECT_GT(inexact, at_least->inexact);
    EXPECT_GT(rejected, at_least->rejected);
    EXPECT_GT(already_applied, at_least->already_applied);
    expect_gnu_patch_reads(reject_texts);
}

}  // namespace

TEST(PatchSearchTest, PlacementsMatchThePlainSearch) {
    search_totals const at_least = {300, 50, 20};
    expect_plain_search_results(20240611, 300, 1, &at_least);
}

// Long hunks are looked for with the hashes of runs of lines, near their start and over the
// whole file: the places found are those of the plain search.
TEST(PatchSearchTest, LongHunksAreFoundWhereThePlainSearchFindsThem) {
    search_totals const at_least = {100, 50, 10};
    expect_plain_search_results(20270104, 200, 12, &at_least);
}

TEST(PatchSearchTest, FarPlaceAmongFrequentLinesIsTheNearestOne) {
    // The hunk's lines stand twice, far from the stated line on both sides, between many
    // copies of its context lines: the nearer one wins, at equal distance the later one.
    std::string filler;
    for (int i = 0; i < 300; i++) filler += i % 2 == 0 ? "}\n" : "\n";
    std::string const block = "}\n\nneedle\n}\n\n";
    std::string const patch = "@@ -401,5 +401,5 @@\n }\n \n-needle\n+thread\n }\n \n";
    struct {
        int before, between, after;
    } const layouts[] = {{100, 500, 100}, {100, 200, 600}, {50, 600, 50}, {100, 595, 100}};
    for (const auto &layout : layouts) {
        std::string original;
        for (int i = 0; i < layout.before; i++) original += "a" + std::to_string(i) + "\n";
        original += block;
        for (int i = 0; i < layout.between; i++) original += i % 3 == 0 ? "}\n" : "\n";
        original += block + filler;
        for (int i = 0; i < layout.after; i++) original += "b" + std::to_string(i) + "\n";
        patch_result const expected = run(true, original, patch, PATCH_NORMAL);
        patch_result const got = run(false, original, patch, PATCH_NORMAL);
        EXPECT_EQ(got.rc, 1);
        EXPECT_EQ(got.rc, expected.rc);
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.rejects, "");
    }
    // At equal distance (the places 300 lines before and after the stated line) the later wins.
    std::string original;
    for (int i = 0; i < 100; i++) original += "a" + std::to_string(i) + "\n";
    original += block + std::string(595, '\n') + block + filler;
    std::string const later = original.substr(0, original.size() - filler.size() - block.size()) +
                              "}\n\nthread\n}\n\n" + filler;
    EXPECT_EQ(run(false, original, patch, PATCH_NORMAL).out, later);
}

// A long hunk that fits nowhere in a file of two lines in turn: at every other place all but a
// few of its lines stand, so a comparison line by line would go through most of the hunk there,
// at every fuzz level. With the hashes of runs of lines, a place costs at most a few comparisons:
// the work grows with the file and the hunks, not with their product. The lines compared are
// counted, not timed.
TEST(PatchSearchTest, LongHunkThatFitsNowhereCostsFewComparisonsAPlace) {
    int64_t const file_lines = 40000;
    std::string original;
    for (int64_t i = 0; i < file_lines / 2; i++) original += "a\nb\n";
    // 2 * pairs + 8 lines: a and b in turn, then a b where an a would go.
    auto hunk = [](int64_t start, int pairs) {
        std::string body;
        for (int i = 0; i < pairs; i++) body += " a\n b\n";
        body += " b\n-a\n+c\n";
        for (int i = 0; i < 3; i++) body += " b\n a\n";
        std::string const range = std::to_string(start) + "," + std::to_string(2 * pairs + 8);
        return "@@ -" + range + " +" + range + " @@\n" + body;
    };
    struct {
        const char *name;
        std::string patch;
        int64_t hunk_lines;  // of all hunks
    } const cases[] = {
        {"one hunk of 1008 lines", hunk(30001, 500), 1008},
        {"one hunk of 10008 lines", hunk(20001, 5000), 10008},
        {"ten hunks of 1008 lines",
         [&hunk] {
             std::string patch;
             for (int h = 0; h < 10; h++) patch += hunk(1 + 3600 * h + 1, 500);
             return patch;
         }(),
         10080},
    };
    for (const auto &c : cases) {
        test_memfile orig_file(original), patch_file(c.patch);
        string_sink result, reject;
        output_sink const result_sink = result.sink(), reject_sink = reject.sink();
        patch_counts counts;
        int64_t comparisons = -1;
        int const rc = patch_apply_measured(orig_file, patch_file, PATCH_NORMAL, &result_sink,
                                            &reject_sink, &counts, nullptr, &comparisons);
        EXPECT_EQ(rc, 0) << c.name;
        EXPECT_TRUE(result.out == original) << c.name;
        int64_t const hunks = counts.rejected;
        EXPECT_EQ(counts.applied + counts.inexact + counts.already_applied, 0) << c.name;
        // Each hunk is compared line by line at its stated place at each of the 4 fuzz levels,
        // then with its runs' hashes: a few comparisons at each place of the file.
        EXPECT_LE(comparisons, 4 * c.hunk_lines + hunks * 8 * file_lines) << c.name;
        EXPECT_GT(hunks, 0) << c.name;
    }
}
