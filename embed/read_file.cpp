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
#include "threads/run_threads.h"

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

// A regular file of at least two pieces of this many bytes is read by pieces on several
// threads when allowed: the copy out of the page cache is work for the reading thread, and one
// thread would leave the others waiting for their input. A smaller piece saves less than a
// thread's start costs: `bench/threshold_probe read` times the copy by size and thread count.
constexpr int64_t THREAD_PIECE_MINIMUM = int64_t(16) << 20;
constexpr size_t READ_STACK = size_t(128) << 10;

// One piece of a file read on a thread of its own with pread(): the bytes [offset, offset +
// size) of the file into data.
struct piece_read {
    int fd;
    char *data;
    int64_t offset;
    int64_t size;
    int64_t got;  // bytes read before the file ended or a read failed
    int error;    // what the failed read reported, else 0
};

void read_piece(piece_read *piece) {
    while (piece->got < piece->size) {
        size_t const want = size_t(piece->size - piece->got);
        ssize_t const got =
            pread(piece->fd, piece->data + piece->got, want, off_t(piece->offset + piece->got));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            piece->error = errno;
            return;
        }
        if (got == 0) return;
        piece->got += got;
    }
}

void read_piece_part(void *context, int32_t part) {
    read_piece(&static_cast<piece_read *>(context)[part]);
}

// Reads the first size bytes from the descriptor's position here into data by pieces on up to
// threads threads. Returns how many bytes from the start arrived without a gap: all of them, or
// fewer when the file ended early or a read failed (then *failure holds the reason for that
// piece).
int64_t read_in_pieces(int fd, off_t here, char *data, int64_t size, int threads, int *failure) {
    piece_read pieces[RUN_THREADS_MOST];
    for (int i = 0; i < threads; i++) {
        int64_t const from = part_start(size, threads, i);
        int64_t const to = part_start(size, threads, i + 1);
        pieces[i] = piece_read{fd, data + from, int64_t(here) + from, to - from, 0, 0};
    }
    run_parts_on_threads(threads, threads, READ_STACK, read_piece_part, pieces);
    int64_t whole = 0;
    *failure = 0;
    for (int i = 0; i < threads; i++) {
        whole += pieces[i].got;
        if (pieces[i].got < pieces[i].size) {
            *failure = pieces[i].error;
            break;
        }
    }
    return whole;
}

}  // namespace

extern "C" int seam_read_fd_limited(int fd, int32_t limit, memfile *mf, int *error) {
    return seam_read_fd_threads(fd, limit, 1, mf, error);
}

extern "C" int seam_read_fd_threads(int fd, int32_t limit, int threads, memfile *mf, int *error) {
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
    if (threads > RUN_THREADS_MOST) threads = RUN_THREADS_MOST;
    if (threads > 1 && S_ISREG(info.st_mode) && hint >= 2 * THREAD_PIECE_MINIMUM) {
        int64_t const pieces = hint / THREAD_PIECE_MINIMUM;
        off_t const here = lseek(fd, 0, SEEK_CUR);
        if (here >= 0) {
            int failure = 0;
            int64_t const got = read_in_pieces(fd, here, data, capacity,
                                               pieces < threads ? int(pieces) : threads, &failure);
            if (failure != 0) return fail(failure, mf, error);
            // Where the pieces left a gap (the file shrank while it was read), reading goes on
            // from the gap's start as one reader would.
            if (lseek(fd, here + off_t(got), SEEK_SET) < 0) return fail(errno, mf, error);
            if (got > 0 && memfile_append_space(mf, int32_t(got)) == nullptr) {
                return fail(ENOMEM, mf, error);
            }
            size = got;
        }
    }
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
