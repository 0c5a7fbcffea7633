// templates.cpp - a C++ program that instantiates the standard templates the engine uses too
// (std::min and std::max of int, int32_t and int64_t, std::bit_width, std::sort): linked with
// libseam.a at any optimisation level, it keeps its own copies and the engine its own, and a
// delta made by the engine applies.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "seam.h"

namespace {

int append(void *context, const membuf *ranges, int32_t count) {
    auto *out = static_cast<std::string *>(context);
    for (int32_t i = 0; i < count; i++) out->append(ranges[i].data, size_t(ranges[i].size));
    return 0;
}

}  // namespace

int main(int argc, char **) {
    int const small = std::min(argc, 2) + std::max(argc, 0);
    int64_t const wide = std::min<int64_t>(argc, 5) + std::max<int64_t>(argc, 3);
    int32_t const narrow = std::min<int32_t>(argc, 7) + std::max<int32_t>(argc, 1);
    std::vector<uint32_t> values = {9, 3, 7, 1};
    std::sort(values.begin(), values.end());
    if (small != 2 || wide != 4 || narrow != 2 || std::bit_width(values.back()) != 4 ||
        values.front() != 1) {
        printf("the program's own templates went wrong\n");
        return 1;
    }
    std::string source, target;
    for (int i = 0; i < 3000; i++) source += "line " + std::to_string(i * 7 % 1000) + "\n";
    target = source.substr(0, 9000) + "something new\n" + source.substr(9000);
    memfile_block source_block, target_block, delta_block;
    memfile s, t, d;
    memfile_init_borrowed(&s, &source_block, source.data(), int32_t(source.size()));
    memfile_init_borrowed(&t, &target_block, target.data(), int32_t(target.size()));
    std::string delta, result;
    output_sink const to_delta = {&delta, append};
    output_sink const to_result = {&result, append};
    bdiff_options const options = {16};
    if (bdiff_encode(&s, &t, &options, &to_delta) != 0) return 1;
    memfile_init_borrowed(&d, &delta_block, delta.data(), int32_t(delta.size()));
    if (bpatch_apply(&s, &d, &to_result) != 0 || result != target) {
        printf("the delta does not turn the source into the target\n");
        return 1;
    }
    printf("each side keeps its own templates (delta of %zu bytes)\n", delta.size());
    return 0;
}
