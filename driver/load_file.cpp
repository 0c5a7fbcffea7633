// load_file.cpp - the driver's only file access. Every input is read until its end, whatever
// its kind: a regular file, a pipe or FIFO (process substitution, /dev/stdin), a character
// device, or a /proc or /sys file whose reported size is 0. The bytes land in one block, so the
// engine sees every file as a single contiguous range. The size found by seeking only sizes the
// first allocation; when more bytes come, the block doubles.
#include "driver/load_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first capacity for an input whose size seeking cannot tell (a pipe, a /proc file).
constexpr int64_t UNKNOWN_SIZE_START = int64_t(1) << 16;

// Bytes read past a full block to learn whether the input ends there.
constexpr size_t PROBE_BYTES = 4096;

int fail_with_message(const char *path, int error, int fd, memfile *mf) {
    errno = error;
    perror(path);
    memfile_release(mf);
    if (fd >= 0) close(fd);
    return -1;
}

int fail_quietly(int fd, memfile *mf) {
    memfile_release(mf);
    close(fd);
    return -1;
}

// What seeking to the end says about the size: 0 when it says nothing (a pipe cannot seek, a
// /proc file reports 0). The read position is back at the start afterwards. -1 with errno set
// when the way back fails.
int64_t seek_size(int fd) {
    off_t const end = lseek(fd, 0, SEEK_END);
    if (end <= 0) return 0;
    if (lseek(fd, 0, SEEK_SET) != 0) return -1;
    return int64_t(end);
}

// read() that resumes after a signal.
ssize_t read_some(int fd, void *into, size_t count) {
    for (;;) {
        ssize_t const got = read(fd, into, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

int load_file_with_limit(const char *path, memfile *mf, int32_t limit) {
    memfile_init(mf, 8192);
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_with_message(path, errno, -1, mf);
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        return fail_with_message(path, EISDIR, fd, mf);
    }
    int64_t const hint = seek_size(fd);
    if (hint < 0) return fail_with_message(path, errno, fd, mf);
    if (hint > limit) return fail_with_message(path, EFBIG, fd, mf);
    int64_t capacity = hint > 0 ? hint : (UNKNOWN_SIZE_START < limit ? UNKNOWN_SIZE_START : limit);
    char *data = memfile_grow_last_block(mf, int32_t(capacity));
    if (data == nullptr) return fail_quietly(fd, mf);
    int64_t size = 0;
    for (;;) {
        ssize_t got = 0;
        if (size < capacity) {
            got = read_some(fd, data + size, size_t(capacity - size));
            if (got < 0) return fail_with_message(path, errno, fd, mf);
            if (got == 0) break;
        } else {
            // The block is full: a few bytes more tell whether the input goes on, without
            // growing a block that a regular file has filled exactly.
            char probe[PROBE_BYTES];
            got = read_some(fd, probe, sizeof probe);
            if (got < 0) return fail_with_message(path, errno, fd, mf);
            if (got == 0) break;
            if (size + got > limit) return fail_with_message(path, EFBIG, fd, mf);
            int64_t const doubled = capacity * 2 > size + got ? capacity * 2 : size + got;
            capacity = doubled < limit ? doubled : limit;
            data = memfile_grow_last_block(mf, int32_t(capacity));
            if (data == nullptr) return fail_quietly(fd, mf);
            memcpy(data + size, probe, size_t(got));
        }
        // The bytes already lie in the block's room: the append takes them where they are.
        if (memfile_append_space(mf, int32_t(got)) == nullptr) return fail_quietly(fd, mf);
        size += got;
    }
    // An empty input keeps its one block, holding 0 bytes.
    close(fd);
    return 0;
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
