// load_file.cpp - the driver's only file access: libseam_file reads each input whole into one
// block; this file says why a read failed.
#include "driver/load_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "seam_file.h"

namespace {

// "path: reason", memory run out included: the user learns which file could not be held.
int report(const char *path, int error) {
    errno = error;
    perror(path);
    return -1;
}

}  // namespace

int load_file_with_limit(const char *path, memfile *mf, int32_t limit) {
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int const error = errno;
        memfile_init(mf, 8192);
        return report(path, error);
    }
    int error = 0;
    int const status = seam_read_fd_limited(fd, limit, mf, &error);
    close(fd);
    return status < 0 ? report(path, error) : 0;
}

int load_file(const char *path, memfile *mf) {
    return load_file_with_limit(path, mf, INT32_MAX);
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
