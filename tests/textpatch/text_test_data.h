// text_test_data.h - texts for the patch tests: seeded random lines (with recurring lines and
// lines that begin with the bytes that mark hunk lines), edited copies, real source files.
#ifndef SEAM_TESTS_TEXTPATCH_TEXT_TEST_DATA_H
#define SEAM_TESTS_TEXTPATCH_TEXT_TEST_DATA_H

#include <stddef.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace text_data {

// Lines drawn from a small set, so that equal lines recur; some begin with the bytes that mark
// hunk lines, some are empty or indented.
inline std::string random_line(std::mt19937 &rng) {
    static const char *const shapes[] = {"@@ -1 +1 @@", "+plus", "-minus", " blank", "\\ slash", "",
                                         "\tx",         "---",   "+++",    "@"};
    unsigned const pick = unsigned(rng() % 40);
    if (pick < 10) return std::string(shapes[pick]) + "\n";
    return "line " + std::to_string(rng() % 25) + "\n";
}

inline std::vector<std::string> random_lines(std::mt19937 &rng, unsigned count) {
    std::vector<std::string> lines;
    for (unsigned i = 0; i < count; i++) lines.push_back(random_line(rng));
    return lines;
}

// A few deletions, insertions (new lines or copies of other lines) and replacements.
inline std::vector<std::string> edit(std::vector<std::string> lines, std::mt19937 &rng,
                                     unsigned max_edits = 8) {
    unsigned const edits = 1 + unsigned(rng() % max_edits);
    for (unsigned e = 0; e < edits; e++) {
        size_t const at = lines.empty() ? 0 : rng() % (lines.size() + 1);
        switch (rng() % 3) {
            case 0: {
                size_t const end = std::min(lines.size(), at + 1 + rng() % 5);
                lines.erase(lines.begin() + long(std::min(at, end)), lines.begin() + long(end));
                break;
            }
            case 1:
                for (unsigned n = 1 + rng() % 4; n > 0; n--) {
                    std::string const line = lines.empty() || rng() % 2 == 0
                                                 ? random_line(rng)
                                                 : lines[rng() % lines.size()];
                    lines.insert(lines.begin() + long(std::min(at, lines.size())), line);
                }
                break;
            default:
                if (at < lines.size()) lines[at] = "changed " + std::to_string(rng() % 100) + "\n";
        }
    }
    return lines;
}

inline std::string join(const std::vector<std::string> &lines, bool drop_last_newline = false) {
    std::string text;
    for (const std::string &line : lines) text += line;
    if (drop_last_newline && !text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Source files of this repository, relative to its root: real text with real structure.
inline const std::vector<std::string> &real_text_files() {
    static const std::vector<std::string> files = {"include/seam.h",
                                                   "memory/memfile.cpp",
                                                   "unified/unified_format.cpp",
                                                   "bindelta/delta_format.cpp",
                                                   "tests/support/test_support.cpp",
                                                   "textpatch/patch_apply.cpp",
                                                   "textpatch/patch_read.cpp"};
    return files;
}

}  // namespace text_data

#endif
