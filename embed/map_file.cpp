// map_file.cpp - a regular file mapped read-only as one span, for the engine's span entry points:
// the pages belong to the page cache, which the system may drop and read again, so the file's
// size costs the process no memory of its own.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "seam_file.h"

extern "C" int seam_map_fd(int fd, seam_span *span, int *error) {
    span->data = nullptr;
    span->size = 0;
    struct stat info;
    if (fstat(fd, &info) < 0) {
        if (error != nullptr) *error = errno;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        if (error != nullptr) *error = S_ISDIR(info.st_mode) ? EISDIR : ENODEV;
        return -1;
    }
    if (info.st_size == 0) return 0;
    if (uint64_t(info.st_size) > SIZE_MAX) {
        if (error != nullptr) *error = EFBIG;
        return -1;
    }
    void *const at = mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        if (error != nullptr) *error = errno;
        return -1;
    }
    span->data = static_cast<const char *>(at);
    span->size = int64_t(info.st_size);
    return 0;
}

extern "C" int seam_map_path(const char *path, seam_span *span, int *error) {
    span->data = nullptr;
    span->size = 0;
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error != nullptr) *error = errno;
        return -1;
    }
    int const rc = seam_map_fd(fd, span, error);
    close(fd);  // the mapping outlives the descriptor
    return rc;
}

extern "C" void seam_unmap(seam_span *span) {
    if (span->size > 0) munmap(const_cast<char *>(span->data), size_t(span->size));
    span->data = nullptr;
    span->size = 0;
}
