// same_names.cpp - a C++ program with inline variables and inline functions of the very names
// (and signatures) of the engine's internal ones. Linked with libseam.a at any optimisation
// level, each side keeps its own: the program's marker reads "mine" while the engine's diff of a
// text without its last newline still ends in the engine's marker.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "seam.h"

inline constexpr char NO_NEWLINE_MARKER[] = "mine";
inline constexpr int32_t NO_NEWLINE_MARKER_SIZE = 4;
inline constexpr int32_t MAX_FUZZ = 99;
inline int64_t grow_array_start(int64_t estimate, uint64_t element_size) {
    return estimate * int64_t(element_size) + 1;
}
inline uint64_t fp_chunk(const unsigned char *p) {
    return uint64_t(p[0]) + 1000;
}

namespace {

int append(void *context, const membuf *ranges, int32_t count) {
    auto *out = static_cast<std::string *>(context);
    for (int32_t i = 0; i < count; i++) out->append(ranges[i].data, size_t(ranges[i].size));
    return 0;
}

}  // namespace

int main() {
    const char *volatile mine = NO_NEWLINE_MARKER;
    unsigned char const byte = 1;
    if (strcmp(mine, "mine") != 0 || NO_NEWLINE_MARKER_SIZE != 4 || MAX_FUZZ != 99 ||
        grow_array_start(2, 3) != 7 || fp_chunk(&byte) != 1001) {
        printf("the program's own names do not hold its own values\n");
        return 1;
    }
    memfile_block old_block, new_block;
    memfile old_file, new_file;
    memfile_init_borrowed(&old_file, &old_block, "a\nb\n", 4);
    memfile_init_borrowed(&new_file, &new_block, "a\nc", 3);
    std::string out;
    output_sink const sink = {&out, append};
    emit_options const emit = {3};
    if (text_diff(&old_file, &new_file, 0, &emit, &sink) != 0) return 1;
    std::string const expected = "@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n";
    if (out != expected) {
        printf("unexpected diff:\n%s", out.c_str());
        return 1;
    }
    printf("each side keeps its own names\n");
    return 0;
}
