/* embed_files.c - the unified diff of two files named on the command line, printed to standard
 * output, as `seam --diff` writes it. libseam_file does the work around the engine: its mapping
 * allocation hooks, and the reading of each file whole into a memfile of one block (a pipe or
 * /dev/stdin alike). Every failure is told as "path: reason".
 *
 *   cc embed_files.c $(pkg-config --cflags --libs seam_file) -o embed_files
 *   ./embed_files old.txt new.txt */
#include <seam.h>
#include <seam_file.h>
#include <stdio.h>
#include <string.h>

static int write_ranges(void *context, const membuf *ranges, int32_t count) {
    int32_t i;
    for (i = 0; i < count; i++) {
        size_t const size = (size_t)ranges[i].size;
        if (size != 0 && fwrite(ranges[i].data, size, 1, (FILE *)context) != 1) return -1;
    }
    return 0;
}

/* Reads path into mf; on failure prints why and returns -1 (mf is then released already). */
static int read_input(const char *path, memfile *mf) {
    int error = 0;
    if (seam_read_path(path, mf, &error) == 0) return 0;
    fprintf(stderr, "%s: %s\n", path, strerror(error));
    return -1;
}

int main(int argc, char **argv) {
    memfile old_file, new_file;
    emit_options const emit = {3};
    output_sink sink;
    int status = 2;
    if (argc != 3) {
        fprintf(stderr, "use: %s old-file new-file\n", argv[0]);
        return 2;
    }
    install_alloc_hooks(seam_mapping_hooks()); /* before any engine memory exists */
    if (read_input(argv[1], &old_file) < 0) return 2;
    if (read_input(argv[2], &new_file) < 0) goto release_old;
    sink.context = stdout;
    sink.write = write_ranges;
    if (text_diff(&old_file, &new_file, 0, &emit, &sink) == 0 && fflush(stdout) == 0) {
        status = 0;
    } else {
        fprintf(stderr, "%s: the diff failed\n", argv[0]);
    }
    memfile_release(&new_file);
release_old:
    memfile_release(&old_file);
    return status;
}
