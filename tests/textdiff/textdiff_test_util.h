// textdiff_test_util.h - what the text diff tests share: texts from lists of lines, a prepared
// environment that releases itself, and one call of the whole diff.
#ifndef SEAM_TESTS_TEXTDIFF_TEXTDIFF_TEST_UTIL_H
#define SEAM_TESTS_TEXTDIFF_TEXTDIFF_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "textdiff/edit_script.h"
#include "textdiff/prepare_env.h"

// "a", "b" -> "a\nb\n": each name one newline-terminated line.
inline std::string text_of(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) text += line + "\n";
    return text;
}

// Each character one line: "abc" -> "a\nb\nc\n".
inline std::string letters(const std::string &chars) {
    std::string text;
    for (char c : chars) {
        text += c;
        text += '\n';
    }
    return text;
}

// A diff_env prepared from two texts, released on destruction.
struct prepared_env {
    prepared_env(const std::string &old_text, const std::string &new_text)
        : old_file(old_text), new_file(new_text) {
        ok = prepare_env(old_file, new_file, 0, &env, 1) == 0;
    }
    ~prepared_env() {
        if (ok) release_env(&env);
    }
    prepared_env(const prepared_env &) = delete;
    prepared_env &operator=(const prepared_env &) = delete;

    // Replaces every change mark by the given ones (0-based line numbers).
    void set_marks(const std::vector<int> &old_marks, const std::vector<int> &new_marks) {
        set_side(&env.old_side, old_marks);
        set_side(&env.new_side, new_marks);
    }
    static void set_side(diff_side *side, const std::vector<int> &marks) {
        for (int32_t i = 0; i < side->line_count; i++) side->changed[i] = 0;
        for (int i : marks) side->changed[i] = 1;
    }
    static std::vector<int> marks_of(const diff_side &side) {
        std::vector<int> marks;
        for (int32_t i = 0; i < side.line_count; i++) {
            if (side.changed[i]) marks.push_back(i);
        }
        return marks;
    }

    test_memfile old_file;
    test_memfile new_file;
    diff_env env;
    bool ok = false;
};

struct change_tuple {
    int32_t start1, start2, count1, count2;
    bool operator==(const change_tuple &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const change_tuple &c) {
    return os << "{" << c.start1 << ", " << c.start2 << ", " << c.count1 << ", " << c.count2 << "}";
}

// The edit script of env as tuples; the list is freed again.
inline std::vector<change_tuple> script_of(const diff_env *env) {
    diff_change *script = nullptr;
    EXPECT_EQ(build_edit_script(env, &script), 0);
    std::vector<change_tuple> changes;
    for (const diff_change *c = script; c != nullptr; c = c->next) {
        changes.push_back({c->start1, c->start2, c->count1, c->count2});
    }
    free_edit_script(script);
    return changes;
}

// The whole diff of two texts with k context lines; rc receives text_diff's result.
inline std::string diff_texts(const std::string &old_text, const std::string &new_text,
                              int32_t k = 3, diff_options options = 0, int *rc = nullptr) {
    test_memfile old_file(old_text);
    test_memfile new_file(new_text);
    string_sink out;
    output_sink const sink = out.sink();
    emit_options const emit = {k};
    int const result = text_diff(old_file, new_file, options, &emit, &sink);
    if (rc != nullptr) {
        *rc = result;
    } else {
        EXPECT_EQ(result, 0);
    }
    return out.out;
}

#endif
