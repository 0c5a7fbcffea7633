// read_file.cpp - reading a descriptor or a named file whole into a memfile. Every input is read
// until its end, whatever its kind: a regular file, a pipe or FIFO (process substitution,
// /dev/stdin), a character device, or a /proc or /sys file whose reported size is 0. The bytes
// land in one block, so the engine sees every file as a single contiguous range. The size found
// by seeking only sizes the first allocation; when more bytes come, the block doubles.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "seam_file.h"

namespace {

// The first capacity for an input whose size seeking cannot tell (a pipe, a /proc file).
constexpr int64_t UNKNOWN_SIZE_START = int64_t(1) << 16;

// Bytes read past a full block to learn whether the input ends there.
constexpr size_t PROBE_BYTES = 4096;

int fail(int reason, memfile *mf, int *error) {
    memfile_release(mf);
    if (error != nullptr) *error = reason;
    return -1;
}

// How many bytes lie between the read position and the end, by seeking: 0 when seeking says
// nothing (a pipe cannot seek, a /proc file reports 0). The read position is back where it was
// afterwards. -1 with errno set when the way back fails.
int64_t seek_size(int fd) {
    off_t const here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) return 0;
    off_t const end = lseek(fd, 0, SEEK_END);
    if (end < 0) return 0;
    if (lseek(fd, here, SEEK_SET) != here) return -1;
    return end > here ? int64_t(end - here) : 0;
}

// read() that resumes after a signal.
ssize_t read_some(int fd, void *into, size_t count) {
    for (;;) {
        ssize_t const got = read(fd, into, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

extern "C" int seam_read_fd_limited(int fd, int32_t limit, memfile *mf, int *error) {
    memfile_init(mf, 8192);
    if (limit < 0) return fail(EINVAL, mf, error);
    struct stat info;
    if (fstat(fd, &info) != 0) return fail(errno, mf, error);
    if (S_ISDIR(info.st_mode)) return fail(EISDIR, mf, error);
    int64_t const hint = seek_size(fd);
    if (hint < 0) return fail(errno, mf, error);
    if (hint > limit) return fail(EFBIG, mf, error);
    int64_t capacity = hint > 0 ? hint : (UNKNOWN_SIZE_START < limit ? UNKNOWN_SIZE_START : limit);
    char *data = memfile_grow_last_block(mf, int32_t(capacity));
    if (data == nullptr) return fail(ENOMEM, mf, error);
    int64_t size = 0;
    for (;;) {
        ssize_t got = 0;
        if (size < capacity) {
            got = read_some(fd, data + size, size_t(capacity - size));
            if (got < 0) return fail(errno, mf, error);
            if (got == 0) break;
        } else {
            // The block is full: a few bytes more tell whether the input goes on, without
            // growing a block that a regular file has filled exactly.
            char probe[PROBE_BYTES];
            got = read_some(fd, probe, sizeof probe);
            if (got < 0) return fail(errno, mf, error);
            if (got == 0) break;
            if (size + got > limit) return fail(EFBIG, mf, error);
            int64_t const doubled = capacity * 2 > size + got ? capacity * 2 : size + got;
            capacity = doubled < limit ? doubled : limit;
            data = memfile_grow_last_block(mf, int32_t(capacity));
            if (data == nullptr) return fail(ENOMEM, mf, error);
            memcpy(data + size, probe, size_t(got));
        }
        // The bytes already lie in the block's room: the append takes them where they are.
        if (memfile_append_space(mf, int32_t(got)) == nullptr) return fail(ENOMEM, mf, error);
        size += got;
    }
    // An empty input keeps its one block, holding 0 bytes.
    return 0;
}

extern "C" int seam_read_fd(int fd, memfile *mf, int *error) {
    return seam_read_fd_limited(fd, INT32_MAX, mf, error);
}

extern "C" int seam_read_path(const char *path, memfile *mf, int *error) {
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int const reason = errno;
        memfile_init(mf, 8192);
        return fail(reason, mf, error);
    }
    int const status = seam_read_fd(fd, mf, error);
    close(fd);
    return status;
}
