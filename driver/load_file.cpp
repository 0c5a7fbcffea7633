// load_file.cpp - the driver's only file access: one open, a size found by seeking, one
// allocation sized to the file and one read, so the engine sees every file as a single block.
#include "driver/load_file.h"

#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>

namespace {

int fail_with_message(const char *path, int error, FILE *file, memfile *mf) {
    errno = error;
    perror(path);
    memfile_release(mf);
    if (file != nullptr) fclose(file);
    return -1;
}

// The file's size, found by seeking to its end and back; -1 with errno set when it has none
// (a pipe, a terminal, a directory) or when it is too large for a memfile.
int64_t find_size(FILE *file) {
    struct stat info;
    if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    off_t const size = ftello(file);
    if (size < 0) return -1;
    if (fseeko(file, 0, SEEK_SET) != 0) return -1;
    if (size > INT32_MAX) {
        errno = EFBIG;
        return -1;
    }
    return int64_t(size);
}

}  // namespace

int load_file(const char *path, memfile *mf) {
    memfile_init(mf, 8192);
    FILE *const file = fopen(path, "rb");
    if (file == nullptr) return fail_with_message(path, errno, nullptr, mf);
    errno = 0;
    int64_t const size = find_size(file);
    if (size < 0) return fail_with_message(path, errno != 0 ? errno : ESPIPE, file, mf);
    char *const space = memfile_append_space(mf, int32_t(size));
    if (space == nullptr) {
        memfile_release(mf);
        fclose(file);
        return -1;
    }
    errno = 0;
    size_t const got = size == 0 ? 0 : fread(space, 1, size_t(size), file);
    if (got != size_t(size)) {
        // A file that shrank while being read has no system error of its own.
        return fail_with_message(path, errno != 0 ? errno : EIO, file, mf);
    }
    fclose(file);
    return 0;
}

int write_to_stream(void *stream, const membuf *ranges, int32_t count) {
    auto *const file = static_cast<FILE *>(stream);
    int32_t i = 0;
    while (i < count) {
        // Ranges that follow one another in memory (consecutive lines of one file) leave in one
        // write: the same bytes with far fewer calls into the stream.
        const char *const start = ranges[i].data;
        size_t length = ranges[i].size > 0 ? size_t(ranges[i].size) : 0;
        for (i++; i < count && ranges[i].size >= 0 && ranges[i].data == start + length; i++) {
            length += size_t(ranges[i].size);
        }
        if (length != 0 && fwrite_unlocked(start, length, 1, file) != 1) return -1;
    }
    return 0;
}
