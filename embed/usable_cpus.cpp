// usable_cpus.cpp - how many CPUs this process may use: the engine's count of its affinity mask,
// bounded by the CPU quota of its control group, which only a program (not the engine) reads.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "seam.h"
#include "seam_file.h"

namespace {

// The CPUs the quota grants, rounded up; 0 when it sets none (or cannot be read). The cgroup v2
// file says "max 100000" without a quota and "200000 100000" for two CPUs.
int32_t quota_cpus() {
    int const fd = open("/sys/fs/cgroup/cpu.max", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64];
    ssize_t const got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    if (text[0] < '0' || text[0] > '9') return 0;
    char *end = nullptr;
    long long const quota = strtoll(text, &end, 10);
    long long const period = strtoll(end, nullptr, 10);
    if (quota <= 0 || period <= 0) return 0;
    long long const cpus = (quota + period - 1) / period;
    return cpus > 4096 ? 4096 : int32_t(cpus);
}

}  // namespace

extern "C" int32_t seam_usable_cpus(void) {
    int32_t const cpus = seam_available_cpus();
    int32_t const quota = quota_cpus();
    return quota > 0 && quota < cpus ? quota : cpus;
}
