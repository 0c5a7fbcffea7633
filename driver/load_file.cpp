// load_file.cpp - the driver's only file access: libseam_file reads each input whole into one
// block; this file says why a read failed.
#include "driver/load_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "seam_file.h"
#include "threads/run_threads.h"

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

namespace {

// One file of a pair, read on a thread of its own: the read alone, its reason kept for the
// caller to print.
struct file_read {
    int fd;
    memfile *mf;
    int threads;  // the file is read by pieces on up to this many
    int status;
    int error;
};

void read_part(void *context, int32_t part) {
    file_read *const read = &static_cast<file_read *>(context)[part];
    read->status = seam_read_fd_threads(read->fd, INT32_MAX, read->threads, read->mf, &read->error);
}

// The stack of the thread that reads the second file: the read, and the start of its pieces.
constexpr size_t PAIR_READ_STACK = size_t(1) << 20;

// The open descriptor of a regular file of at least LOAD_AT_ONCE_BYTES, or -1 (nothing open);
// *size is its size.
int open_large_regular(const char *path, int64_t *size) {
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < LOAD_AT_ONCE_BYTES) {
        close(fd);
        return -1;
    }
    *size = int64_t(info.st_size);
    return fd;
}

// The share of threads for reading a file of size bytes beside one of other bytes: in
// proportion to the sizes, at least 1.
int share_of(int32_t threads, int64_t size, int64_t other) {
    if (size + other <= 0) return 1;
    int64_t const share = size * threads / (size + other);
    return share > 1 ? int(share) : 1;
}

}  // namespace

int load_file_pair(const char *first_path, memfile *first, const char *second_path, memfile *second,
                   int32_t threads) {
    int64_t first_size = 0, second_size = 0;
    int const first_fd = threads != 1 ? open_large_regular(first_path, &first_size) : -1;
    int const second_fd = first_fd >= 0 ? open_large_regular(second_path, &second_size) : -1;
    if (second_fd < 0) {
        // One after the other, each with its own open, as load_file() does.
        if (first_fd >= 0) close(first_fd);
        if (load_file(first_path, first) < 0) return -1;
        if (load_file(second_path, second) < 0) {
            memfile_release(first);
            return -1;
        }
        return 0;
    }
    file_read reads[2] = {{first_fd, first, share_of(threads, first_size, second_size), -1, 0},
                          {second_fd, second, share_of(threads, second_size, first_size), -1, 0}};
    run_parts_on_threads(2, 2, PAIR_READ_STACK, read_part, reads);
    close(first_fd);
    close(second_fd);
    if (reads[0].status < 0) {
        if (reads[1].status == 0) memfile_release(second);
        return report(first_path, reads[0].error);
    }
    if (reads[1].status < 0) {
        memfile_release(first);
        return report(second_path, reads[1].error);
    }
    return 0;
}

namespace {

// n with a comma between groups of three digits: 2,147,483,647. n is 0 or more.
void format_grouped(int64_t n, char *text, size_t size) {
    char digits[24];
    int const count = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
    size_t at = 0;
    for (int i = 0; i < count && at + 1 < size; i++) {
        if (i > 0 && (count - i) % 3 == 0 && at + 2 < size) text[at++] = ',';
        text[at++] = digits[i];
    }
    text[at] = '\0';
}

}  // namespace

int32_t file_limit_text(const char *path, int64_t file_size, bool binary, char *buffer,
                        int32_t size) {
    char file_bytes[32], limit_bytes[32];
    int64_t const limit = binary ? BINARY_FILE_LIMIT : TEXT_FILE_LIMIT;
    format_grouped(file_size, file_bytes, sizeof file_bytes);
    format_grouped(limit, limit_bytes, sizeof limit_bytes);
    // Which commands take no more than this file's limit, and what the others take.
    const char *takers = "--diff, --patch, --bdiff, --rabdiff and --bpatch take";
    const char *others = "";
    if (BINARY_FILE_LIMIT > TEXT_FILE_LIMIT) {
        takers = binary ? "--bdiff, --rabdiff and --bpatch take" : "--diff and --patch take";
        others = binary ? "" : "; --bdiff, --rabdiff and --bpatch take larger files";
    }
    return int32_t(snprintf(buffer, size_t(size > 0 ? size : 0),
                            "seam: %s: %s bytes, more than the %s that %s%s", path, file_bytes,
                            limit_bytes, takers, others));
}

int refuse_large_files(const char *const paths[2], bool binary) {
    int64_t const limit = binary ? BINARY_FILE_LIMIT : TEXT_FILE_LIMIT;
    for (int i = 0; i < 2; i++) {
        struct stat info;
        if (stat(paths[i], &info) != 0) return 0;
        if (!S_ISREG(info.st_mode) || int64_t(info.st_size) <= limit) continue;
        char line[4200];
        file_limit_text(paths[i], int64_t(info.st_size), binary, line, int32_t(sizeof line));
        fprintf(stderr, "%s\n", line);
        return -1;
    }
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
