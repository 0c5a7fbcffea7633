/* seam_c_test.c - the public header used from C: it compiles, links and runs a first delta. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "seam.h"

/* The size passes unchanged unless it is 0: malloc may answer 0 with null, which a caller would
   take for a failed allocation. */
static void *c_allocate(void *context, uint32_t size) {
    (void)context;
    return malloc(size ? size : 1);
}
static void c_release(void *context, void *pointer) {
    (void)context;
    free(pointer);
}
static void *c_reallocate(void *context, void *pointer, uint32_t size) {
    (void)context;
    /* A zero size given to realloc may free the block and return null, so one byte is asked for
       instead. */
    return realloc(pointer, size ? size : 1);
}

struct collected {
    char bytes[64];
    int32_t size;
};

static int collect(void *context, const membuf *ranges, int32_t count) {
    struct collected *c = (struct collected *)context;
    int32_t i;
    for (i = 0; i < count; i++) {
        /* Tested before the copy, so a range that would overrun the 64 bytes is refused whole. */
        if (c->size + ranges[i].size > (int32_t)sizeof c->bytes) return -1;
        memcpy(c->bytes + c->size, ranges[i].data, (size_t)ranges[i].size);
        c->size += ranges[i].size;
    }
    return 0;
}

int main(void) {
    /* The literal is cut before the letters because a hex escape takes in as many hex digits as
       follow it, and a, b and c are hex digits. Ten escapes and six letters make the 16 bytes
       copied below. */
    static const char delta_bytes[] = "\x26\x01\x4a\x02\x03\x00\x00\x00\x01\x06" "abcabc";
    alloc_hooks hooks = {NULL, c_allocate, c_release, c_reallocate};
    memfile source, delta;
    struct collected out = {{0}, 0};
    output_sink sink;
    char *space;
    int rc;

    install_alloc_hooks(&hooks);
    memfile_init(&source, 8192);
    memfile_init(&delta, 8192);
    space = memfile_append_space(&source, 3);
    if (space == NULL) return 1;
    memcpy(space, "abc", 3);
    space = memfile_append_space(&delta, 16);
    if (space == NULL) return 1;
    memcpy(space, delta_bytes, 16);
    sink.context = &out;
    sink.write = collect;
    rc = bpatch_apply(&source, &delta, &sink);
    /* Released before the result is checked, so both outcomes below leave with the memfiles given
       back. */
    memfile_release(&delta);
    memfile_release(&source);
    if (rc != 0 || out.size != 6 || memcmp(out.bytes, "abcabc", 6) != 0) {
        fprintf(stderr, "bpatch_apply from C failed\n");
        return 1;
    }
    return 0;
}
