// own_helpers_test.cpp - a program that embeds libseam statically and has helpers of its own
// with the names and signatures of the engine's internal ones. Both link and each side calls
// its own: the program's split_lines counts commas, while patch_apply, which splits its inputs
// with the engine's split_lines, still patches.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "seam.h"

// Proves that two sets of equally named helpers stay apart at link time, by giving the program's
// own versions results that are easy to tell from real ones. main installs allocation hooks first,
// then fills two memfiles, calls its own helpers directly, and last runs patch_apply, whose output
// reaches the collect function through two sinks. A failed check leaves through fail, which prints
// what went wrong and returns the exit status 1.
struct line_index {  // the program's own record of that name
    int32_t commas;
};

int split_lines(memfile *file, int fold_marker, line_index *index) {
    int32_t size = 0;
    // Only the first block is scanned, which is enough for the 8 bytes main appends in one piece.
    const char *data = memfile_first_block(file, &size);
    // The count starts at fold_marker, not at 0: main passes 1 and its text holds one comma, so it
    // expects 2.
    index->commas = fold_marker;
    for (int32_t i = 0; i < size; i++) index->commas += data[i] == ',' ? 1 : 0;
    return 0;
}

int64_t parse_decimal(const char *text, const char *end, const char **out_end) {
    *out_end = end;
    // "42" is two characters long, so the result is 2000, which cannot be mistaken for the number
    // 42.
    return int64_t(end - text) * 1000;  // deliberately not a decimal reader
}

int hash_table_bits(uint32_t size) {
    return int(size) + 1;
}

namespace {

void *heap_allocate(void *, uint32_t size) {
    // malloc(0) may return null, which would look like exhausted memory, so a size of 0 asks for
    // one byte.
    return malloc(size ? size : 1);
}
void heap_release(void *, void *pointer) {
    free(pointer);
}
void *heap_reallocate(void *, void *pointer, uint32_t size) {
    return realloc(pointer, size ? size : 1);
}

struct collected {
    char bytes[256];
    int32_t size;
};

int collect(void *context, const membuf *ranges, int32_t count) {
    collected *c = static_cast<collected *>(context);
    for (int32_t i = 0; i < count; i++) {
        // Subtracting from the room left avoids the overflow that adding the two sizes could
        // cause. A range that does not fit is refused whole.
        if (ranges[i].size > int32_t(sizeof c->bytes) - c->size) return -1;
        memcpy(c->bytes + c->size, ranges[i].data, size_t(ranges[i].size));
        c->size += ranges[i].size;
    }
    return 0;
}

int fill(memfile *mf, const char *text) {
    int32_t const size = int32_t(strlen(text));
    char *space = memfile_append_space(mf, size);
    if (space == nullptr) return -1;
    memcpy(space, text, size_t(size));
    return 0;
}

int fail(const char *what) {
    fprintf(stderr, "own_helpers_test: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    alloc_hooks const hooks = {nullptr, heap_allocate, heap_release, heap_reallocate};
    if (install_alloc_hooks(&hooks) != 0) return fail("install_alloc_hooks");

    memfile original, patch;
    if (memfile_init(&original, 4096) != 0 || memfile_init(&patch, 4096) != 0) return fail("init");
    if (fill(&original, "a,b\nc\nd\n") != 0 || fill(&patch, "@@ -2 +2 @@\n-c\n+e,f\n") != 0)
        return fail("fill");

    line_index mine = {0};
    const char *end = nullptr;
    char const digits[] = "42";
    if (split_lines(&original, 1, &mine) != 0 || mine.commas != 2) return fail("own split_lines");
    if (parse_decimal(digits, digits + 2, &end) != 2000 || hash_table_bits(7) != 8)
        return fail("own parse_decimal or hash_table_bits");

    collected result = {{0}, 0}, rejects = {{0}, 0};
    output_sink const result_sink = {&result, collect}, reject_sink = {&rejects, collect};
    int const inexact = patch_apply(&original, &patch, PATCH_NORMAL, &result_sink, &reject_sink);
    memfile_release(&patch);
    memfile_release(&original);
    char const expected[] = "a,b\ne,f\nd\n";
    if (inexact != 0 || rejects.size != 0 || result.size != int32_t(strlen(expected)) ||
        memcmp(result.bytes, expected, strlen(expected)) != 0)
        return fail("patch_apply through the engine's own helpers");
    printf("own_helpers_test: both sides' helpers work\n");
    return 0;
}
