// threshold_probe.cpp - the costs behind the sizes at which libseam_file shares work out over
// threads, timed on this machine: making fresh pages present (the mapping hooks' population,
// PARALLEL_MINIMUM and PIECE_MINIMUM in embed/mapping_hooks.cpp) and copying a file out of the
// page cache (THREAD_PIECE_MINIMUM in embed/read_file.cpp), each at 1, 2, 4 and 8 threads over
// sizes from 1 to 256 MiB, through threads/run_threads.h as the library does it. Prints a
// markdown table of median milliseconds per mode. bench/threshold_probe builds and runs it.
//
//   threshold_probe populate|read [RUNS] [FOLDER]    (FOLDER holds read's file; default /tmp)
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "threads/run_threads.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr size_t MIB = size_t(1) << 20;
constexpr size_t HUGE_PAGE = size_t(2) << 20;
constexpr size_t STACK = size_t(128) << 10;
constexpr int THREAD_COUNTS[] = {1, 2, 4, 8};
constexpr size_t SIZES_MIB[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Pieces of [0, size) for run_parts_on_threads(), whole huge pages each as the hooks cut them.
struct piece_job {
    char *base;
    int fd;
    size_t size;
    int32_t pieces;
    bool failed;
};

size_t piece_from(const piece_job *job, int32_t part) {
    size_t const step = (job->size / size_t(job->pieces) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    return std::min(job->size, step * size_t(part));
}

void populate_part(void *context, int32_t part) {
    auto *const job = static_cast<piece_job *>(context);
    size_t const from = piece_from(job, part), to = piece_from(job, part + 1);
    if (to > from && madvise(job->base + from, to - from, MADV_POPULATE_WRITE) != 0) {
        job->failed = true;
    }
}

void read_part(void *context, int32_t part) {
    auto *const job = static_cast<piece_job *>(context);
    size_t from = piece_from(job, part);
    size_t const to = piece_from(job, part + 1);
    while (from < to) {
        ssize_t const got = pread(job->fd, job->base + from, to - from, off_t(from));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            job->failed = true;
            return;
        }
        from += size_t(got);
    }
}

// Fresh memory of size bytes on a 2 MiB boundary, in huge pages, none of it present yet.
char *fresh(size_t size, void **area, size_t *length) {
    *length = size + HUGE_PAGE;
    *area = mmap(nullptr, *length, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (*area == MAP_FAILED) return nullptr;
    auto const at = (reinterpret_cast<uintptr_t>(*area) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    madvise(reinterpret_cast<char *>(at), size, MADV_HUGEPAGE);
    return reinterpret_cast<char *>(at);
}

// One timed run of a mode at size bytes on threads threads; a negative time on failure.
double run_once(const char *mode, size_t size, int threads, int fd) {
    void *area = nullptr;
    size_t length = 0;
    char *const base = fresh(size, &area, &length);
    if (base == nullptr) return -1;
    bool const reading = strcmp(mode, "read") == 0;
    piece_job job = {base, fd, size, int32_t(threads), false};
    if (reading) {
        piece_job whole = {base, -1, size, 1, false};
        populate_part(&whole, 0);  // the reader's block is present before it is read into
    }
    double const start = now_ms();
    run_parts_on_threads(threads, threads, STACK, reading ? read_part : populate_part, &job);
    double const took = now_ms() - start;
    munmap(area, length);
    return job.failed ? -1 : took;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || (strcmp(argv[1], "populate") != 0 && strcmp(argv[1], "read") != 0)) {
        fprintf(stderr, "use: %s populate|read [RUNS] [FOLDER]\n", argv[0]);
        return 1;
    }
    const char *const mode = argv[1];
    int const runs = argc > 2 ? atoi(argv[2]) : 7;
    std::string const folder = argc > 3 ? argv[3] : "/tmp";
    size_t const largest = SIZES_MIB[sizeof SIZES_MIB / sizeof SIZES_MIB[0] - 1] * MIB;
    int fd = -1;
    std::string path;
    if (strcmp(mode, "read") == 0) {
        // A file in the page cache: written here, so its pages are present when it is read.
        path = folder + "/threshold_probe.XXXXXX";
        fd = mkstemp(path.data());
        if (fd < 0) return perror(path.c_str()), 1;
        std::vector<char> chunk(MIB);
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = char(i * 2654435761u >> 24);
        for (size_t done = 0; done < largest; done += MIB) {
            if (write(fd, chunk.data(), MIB) != ssize_t(MIB)) return perror(path.c_str()), 1;
        }
    }
    printf("| %s MiB |", mode);
    for (int threads : THREAD_COUNTS) printf(" %d thread%s ms |", threads, threads > 1 ? "s" : "");
    printf("\n|---|");
    for (int threads : THREAD_COUNTS) printf("---|%s", threads == 8 ? "\n" : "");
    for (size_t mib : SIZES_MIB) {
        printf("| %zu |", mib);
        for (int threads : THREAD_COUNTS) {
            std::vector<double> times;
            for (int r = 0; r < runs; r++) times.push_back(run_once(mode, mib * MIB, threads, fd));
            std::sort(times.begin(), times.end());
            double const median = times[times.size() / 2];
            if (times[0] < 0) {
                printf(" failed |");
            } else {
                printf(" %.2f |", median);
            }
        }
        printf("\n");
        fflush(stdout);
    }
    if (fd >= 0) {
        close(fd);
        unlink(path.c_str());
    }
    return 0;
}
