// load_probe.cpp - loads files whole into memory the way seam's driver does, and in a few other
// ways, so that bench/run can time loading alone. Each file is opened, sized, read into memory
// held until the end, and a byte of every page is summed so nothing is optimised away.
//
//   load_probe MODE file...
//     stdio     fopen, fseeko/ftello for the size, malloc(size), one fread
//     read      open, fstat, malloc(size), read(2) in one go
//     populate  an anonymous mapping with MAP_POPULATE (pages faulted in up front), then read(2)
//     hugepage  2 MiB aligned memory with MADV_HUGEPAGE, then read(2)
//     mmap      the file itself mapped read-only with MAP_POPULATE, no copy
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const char *path) {
    perror(path);
    return -1;
}

const char *load_stdio(const char *path, size_t *size) {
    FILE *const f = fopen(path, "rb");
    if (f == nullptr || fseeko(f, 0, SEEK_END) != 0) return nullptr;
    off_t const end = ftello(f);
    if (end < 0 || fseeko(f, 0, SEEK_SET) != 0) return nullptr;
    char *const space = static_cast<char *>(malloc(size_t(end) == 0 ? 1 : size_t(end)));
    if (space == nullptr || fread(space, 1, size_t(end), f) != size_t(end)) return nullptr;
    fclose(f);
    *size = size_t(end);
    return space;
}

bool read_all(int fd, char *space, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t const got = read(fd, space + done, size - done);
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

const char *load_fd(const char *path, size_t *size, const char *mode) {
    int const fd = open(path, O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) return nullptr;
    size_t const n = size_t(info.st_size);
    size_t const room = n == 0 ? 1 : n;
    char *space = nullptr;
    if (strcmp(mode, "read") == 0) {
        space = static_cast<char *>(malloc(room));
    } else if (strcmp(mode, "populate") == 0) {
        void *const m = mmap(nullptr, room, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        space = m == MAP_FAILED ? nullptr : static_cast<char *>(m);
    } else if (strcmp(mode, "hugepage") == 0) {
        size_t const huge = size_t(2) << 20;
        space = static_cast<char *>(aligned_alloc(huge, (room + huge - 1) / huge * huge));
        if (space != nullptr) madvise(space, room, MADV_HUGEPAGE);
    } else if (strcmp(mode, "mmap") == 0) {
        void *const m = mmap(nullptr, room, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        close(fd);
        *size = n;
        return m == MAP_FAILED ? nullptr : static_cast<const char *>(m);
    } else {
        fprintf(stderr, "load_probe: unknown mode %s\n", mode);
        exit(1);
    }
    if (space == nullptr || !read_all(fd, space, n)) return nullptr;
    close(fd);
    *size = n;
    return space;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "use: load_probe stdio|read|populate|hugepage|mmap file...\n");
        return 1;
    }
    uint64_t sum = 0;
    for (int i = 2; i < argc; i++) {
        size_t size = 0;
        const char *const data = strcmp(argv[1], "stdio") == 0 ? load_stdio(argv[i], &size)
                                                               : load_fd(argv[i], &size, argv[1]);
        if (data == nullptr) {
            fail(argv[i]);
            return 2;
        }
        for (size_t k = 0; k < size; k += 4096) sum += uint8_t(data[k]);
    }
    printf("%llu\n", static_cast<unsigned long long>(sum));
    return 0;
}
