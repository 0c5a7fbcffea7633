/* own_checksum.c - a C program with its own checksum_update(), of the signature seam.h gives it,
 * that makes deltas with both encoders and applies them. The engine's calls to its own functions
 * stay inside the library, shared or static: each delta's header holds the true checksum of the
 * source ("abc" sums to 0x024A0126 and "hello world, hello world" to 0x70680904), the program's
 * own calls reach its own function, and every delta applies. */
#include <stdio.h>
#include <string.h>

#include "seam.h"

uint32_t checksum_update(uint32_t value, const char *data, int32_t size) {
    (void)value;
    (void)data;
    (void)size;
    return 0xDEADBEEFu;
}

static int append_to(void *context, const membuf *ranges, int32_t count) {
    memfile *out = (memfile *)context;
    for (int32_t i = 0; i < count; i++) {
        char *place = memfile_append_space(out, ranges[i].size);
        if (place == NULL) return -1;
        if (ranges[i].size > 0) memcpy(place, ranges[i].data, (size_t)ranges[i].size);
    }
    return 0;
}

static uint32_t read32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Encodes source into target with one encoder, checks the header and applies the delta. */
static int check(const char *source, const char *target, uint32_t sum, int rabin) {
    memfile_block source_block, target_block;
    memfile s, t, delta, result;
    memfile_init_borrowed(&s, &source_block, source, (int32_t)strlen(source));
    memfile_init_borrowed(&t, &target_block, target, (int32_t)strlen(target));
    memfile_init(&delta, 4096);
    memfile_init(&result, 4096);
    output_sink to_delta = {&delta, append_to};
    output_sink to_result = {&result, append_to};
    bdiff_options options = {16};
    int failed =
        rabin ? rabdiff_encode(&s, &t, &to_delta) : bdiff_encode(&s, &t, &options, &to_delta);
    int32_t size = 0;
    const unsigned char *header = (const unsigned char *)memfile_first_block(&delta, &size);
    if (failed != 0 || header == NULL || size < DELTA_HEADER_SIZE) {
        printf("%s: no delta\n", rabin ? "rabdiff" : "bdiff");
        failed = 1;
    } else if (read32(header) != sum) {
        printf("%s: header checksum %08x, expected %08x\n", rabin ? "rabdiff" : "bdiff",
               read32(header), sum);
        failed = 1;
    } else if (bpatch_apply(&s, &delta, &to_result) != 0 ||
               memfile_size(&result) != (int32_t)strlen(target)) {
        printf("%s: the delta does not apply\n", rabin ? "rabdiff" : "bdiff");
        failed = 1;
    }
    memfile_release(&result);
    memfile_release(&delta);
    return failed;
}

int main(void) {
    /* No hooks installed: the engine takes the C library's malloc, free and realloc. */
    int failed = 0;
    if (checksum_update(0, "abc", 3) != 0xDEADBEEFu) {
        printf("the program's own checksum_update is not the one it calls\n");
        failed = 1;
    }
    for (int rabin = 0; rabin < 2; rabin++) {
        failed |= check("abc", "abcabc", 0x024A0126u, rabin);
        failed |= check("hello world, hello world", "hello there, hello world", 0x70680904u, rabin);
    }
    membuf abc = {"abc", 3};
    if (membuf_checksum(&abc) != 0x024A0126u) {
        printf("membuf_checksum reached the program's checksum_update\n");
        failed = 1;
    }
    if (!failed) printf("the engine's checksums are its own\n");
    return failed;
}
