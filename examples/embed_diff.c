/* embed_diff.c - the text diff of two strings held in memory, collected into a growing buffer
 * through a custom output_sink, then printed. No file is read: the engine takes memfiles that
 * the program fills itself and hands every byte of output to the sink.
 *
 *   cc embed_diff.c $(pkg-config --cflags --libs seam) -o embed_diff && ./embed_diff */
#include <seam.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The engine allocates only through these hooks. Null means failure to the engine, so a
 * request for 0 bytes gets a real block too. */
static void *heap_allocate(void *context, uint32_t size) {
    (void)context;
    return malloc(size ? size : 1);
}
static void heap_release(void *context, void *pointer) {
    (void)context;
    free(pointer);
}
static void *heap_reallocate(void *context, void *pointer, uint32_t size) {
    (void)context;
    return realloc(pointer, size ? size : 1);
}

/* The sink's context: a buffer that grows as the diff arrives. */
struct growing_buffer {
    char *bytes;
    size_t size;
    size_t capacity;
};

/* Appends the ranges of one call in order. The ranges are valid only during the call, so they
 * are copied here. A negative result makes the engine stop and fail. */
static int buffer_write(void *context, const membuf *ranges, int32_t count) {
    struct growing_buffer *buffer = (struct growing_buffer *)context;
    int32_t i;
    for (i = 0; i < count; i++) {
        size_t const size = (size_t)ranges[i].size;
        if (buffer->size + size > buffer->capacity) {
            size_t capacity = buffer->capacity ? buffer->capacity * 2 : 256;
            char *bytes;
            while (capacity < buffer->size + size) capacity *= 2;
            bytes = (char *)realloc(buffer->bytes, capacity);
            if (bytes == NULL) return -1;
            buffer->bytes = bytes;
            buffer->capacity = capacity;
        }
        memcpy(buffer->bytes + buffer->size, ranges[i].data, size);
        buffer->size += size;
    }
    return 0;
}

/* Fills an initialised memfile with a copy of text, in one block. */
static int memfile_put(memfile *mf, const char *text) {
    int32_t const size = (int32_t)strlen(text);
    char *space = memfile_append_space(mf, size);
    if (space == NULL) return -1;
    memcpy(space, text, (size_t)size);
    return 0;
}

int main(void) {
    static const char old_text[] = "one\ntwo\nthree\nfour\nfive\n";
    static const char new_text[] = "one\ntwo\n3\nfour\nfive\nsix";
    alloc_hooks const hooks = {NULL, heap_allocate, heap_release, heap_reallocate};
    emit_options const emit = {3}; /* lines of context around each change */
    struct growing_buffer diff = {NULL, 0, 0};
    output_sink sink;
    memfile old_file, new_file;
    int rc = -1;

    install_alloc_hooks(&hooks); /* once, before any other engine call */
    memfile_init(&old_file, 4096);
    memfile_init(&new_file, 4096);
    sink.context = &diff;
    sink.write = buffer_write;
    if (memfile_put(&old_file, old_text) == 0 && memfile_put(&new_file, new_text) == 0) {
        rc = text_diff(&old_file, &new_file, 0, &emit, &sink);
    }
    memfile_release(&new_file);
    memfile_release(&old_file);

    if (rc < 0) {
        fprintf(stderr, "embed_diff: the diff failed\n");
        free(diff.bytes);
        return 1;
    }
    fwrite(diff.bytes, 1, diff.size, stdout);
    free(diff.bytes);
    return 0;
}
