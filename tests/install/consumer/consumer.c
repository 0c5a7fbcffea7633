/* consumer.c - a program built against an installed seam, and in the tree as the check that
 * seam.h compiles as C. It takes the address of every function of seam.h (so each one must
 * link, from the shared and from the static library), and runs a memfile and a binary patch
 * through the engine. It is valid C and C++; consumer.cpp compiles it as C++. */
#include <seam.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The size is passed as a plain uint32_t and the result goes back unchecked, so a NULL from malloc
   reaches the engine as the sign that memory ran out. */
static void *heap_allocate(void *context, uint32_t size) {
    (void)context;
    /* malloc(0) may return NULL, which would look like a failure, so a request for 0 bytes asks
       for 1. */
    return malloc(size ? size : 1);
}
static void heap_release(void *context, void *pointer) {
    (void)context;
    /* free accepts NULL, so no check is needed here. */
    free(pointer);
}
static void *heap_reallocate(void *context, void *pointer, uint32_t size) {
    (void)context;
    /* A size of 0 is raised to 1 because realloc to 0 bytes may free the block and return NULL.
       When realloc fails, the old block stays valid and still belongs to the caller. */
    return realloc(pointer, size ? size : 1);
}

/* Only the first size bytes of bytes hold output, and no terminator follows them, so they must be
   compared with memcmp and a length. The owner sets size to 0 before the first write. */
struct collected {
    char bytes[64];
    int32_t size;
};

/* The write callback of the sink: it appends the ranges in order, so output that comes in several
   calls ends up in one piece. A range that does not fit ends the call with -1, and the ranges
   before it stay copied. */
static int collect(void *context, const membuf *ranges, int32_t count) {
    struct collected *c = (struct collected *)context;
    int32_t i;
    for (i = 0; i < count; i++) {
        /* The room left is found by subtraction, so no sum can overflow. With size at 60 there is
           room for 4 bytes: a range of 4 is taken and one of 5 is refused. The cast keeps the
           comparison signed. */
        if (ranges[i].size > (int32_t)sizeof c->bytes - c->size) return -1;
        memcpy(c->bytes + c->size, ranges[i].data, (size_t)ranges[i].size);
        c->size += ranges[i].size;
    }
    return 0;
}

/* One pointer type for functions of many signatures. A function pointer may be converted to
   another function pointer type, but not called through it, so the entries are only compared with
   NULL. */
typedef void (*any_function)(void);
#define ENTRY(name) (any_function)(name)

/* Each initialiser needs the address of its function, so a name absent from the library stops the
   link. The list is kept by hand: a function added to the header is checked here only once it has
   an entry. */
static const any_function every_function[] = {ENTRY(seam_version_number),
                                              ENTRY(seam_version_string),
                                              ENTRY(install_alloc_hooks),
                                              ENTRY(engine_allocate),
                                              ENTRY(engine_release),
                                              ENTRY(engine_reallocate),
                                              ENTRY(memfile_init),
                                              ENTRY(memfile_release),
                                              ENTRY(memfile_append_space),
                                              ENTRY(memfile_grow_last_block),
                                              ENTRY(memfile_init_borrowed),
                                              ENTRY(memfile_size),
                                              ENTRY(memfile_is_single_block),
                                              ENTRY(memfile_first_block),
                                              ENTRY(memfile_next_block),
                                              ENTRY(memfile_seek),
                                              ENTRY(memfile_copy_to_sink),
                                              ENTRY(memfile_estimate_lines),
                                              ENTRY(text_diff),
                                              ENTRY(patch_apply),
                                              ENTRY(checksum_update),
                                              ENTRY(memfile_checksum),
                                              ENTRY(membuf_checksum),
                                              ENTRY(bdiff_encode),
                                              ENTRY(rabdiff_encode),
                                              ENTRY(bpatch_apply),
                                              ENTRY(seam_call_init),
                                              ENTRY(seam_call_ext_init),
                                              ENTRY(seam_error_text),
                                              ENTRY(seam_available_cpus),
                                              ENTRY(text_diff_call),
                                              ENTRY(patch_apply_call),
                                              ENTRY(bdiff_encode_call),
                                              ENTRY(rabdiff_encode_call),
                                              ENTRY(bpatch_apply_call),
                                              ENTRY(bdiff_encode_span),
                                              ENTRY(rabdiff_encode_span),
                                              ENTRY(bpatch_apply_span),
                                              ENTRY(delta_header_read),
                                              ENTRY(tree_patch_read),
                                              ENTRY(tree_patch_release),
                                              ENTRY(tree_patch_write_header),
                                              ENTRY(tree_patch_write_delta)};

/* Appends size bytes as one piece of the memfile. The caller must give at least that many readable
   bytes. */
static int fill(memfile *mf, const char *bytes, int32_t size) {
    char *space = memfile_append_space(mf, size);
    if (space == NULL) return -1;
    memcpy(space, bytes, (size_t)size);
    return 0;
}

int main(void) {
    /* The delta that turns "abc" into "abcabc" with one literal. */
    static const char delta_bytes[] =
        "\x26\x01\x4a\x02\x03\x00\x00\x00\x01\x06"
        "abcabc";
    alloc_hooks hooks;
    memfile source, delta;
    struct collected out;
    output_sink sink;
    size_t i;
    int rc = 0;

    /* Reading the table at run time keeps it in use. A null entry ends the program with 1 and no
       message. */
    for (i = 0; i < sizeof every_function / sizeof every_function[0]; i++) {
        if (every_function[i] == NULL) return 1;
    }
    /* The library in use is the one this program was built against. */
    if (seam_version_number() != SEAM_VERSION_NUMBER ||
        strcmp(seam_version_string(), SEAM_VERSION_STRING) != 0) {
        fprintf(stderr, "consumer: library version %s, header version %s\n", seam_version_string(),
                SEAM_VERSION_STRING);
        return 1;
    }
    /* The three functions ignore their context, so none is given. */
    hooks.context = NULL;
    hooks.allocate = heap_allocate;
    hooks.release = heap_release;
    hooks.reallocate = heap_reallocate;
    /* The hooks go in before the first memfile is set up, so that its memory is taken and released
       by the same functions. */
    install_alloc_hooks(&hooks);

    /* Both memfiles are initialised before anything can fail, which lets the two releases at the
       end run on every path from here. */
    memfile_init(&source, 4096);
    memfile_init(&delta, 4096);
    /* collect appends at size, so it must start at 0. */
    out.size = 0;
    sink.context = &out;
    sink.write = collect;
    /* The length is 16, ten escaped bytes and six letters, because sizeof would also count the
       terminator. The letters stand in a string of their own: joined to the escape before them,
       they would be read as more of its hex digits. */
    if (fill(&source, "abc", 3) < 0 || fill(&delta, delta_bytes, 16) < 0) {
        rc = 1;
    } else if (memfile_checksum(&source) != 0x024A0126u) {
        /* The expected value is also what the first four bytes of delta_bytes give when read from
           the lowest byte up. */
        fprintf(stderr, "consumer: wrong checksum\n");
        rc = 1;
    } else if (bpatch_apply(&source, &delta, &sink) != 0 || out.size != 6 ||
               memcmp(out.bytes, "abcabc", 6) != 0) {
        fprintf(stderr, "consumer: bpatch_apply did not give abcabc\n");
        rc = 1;
    }
    /* Failures above set rc rather than return, so that both memfiles are released here. */
    memfile_release(&delta);
    memfile_release(&source);
    if (rc == 0) printf("consumer: linked and ran seam %s\n", seam_version_string());
    return rc;
}
