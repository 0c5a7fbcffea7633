// hash_probe.cpp - XXH3 (128 bits, as the checked deltas use it) over 64 MiB held in memory, in
// the vector code it is built for: bench/threshold_probe builds it twice, once for SSE2
// (-DXXH_VECTOR=1, what every x86-64 processor runs) and once for AVX2 (-DXXH_VECTOR=2 -mavx2,
// what bindelta/checked_hash_avx2.cpp is), and prints both. Median milliseconds of RUNS runs.
//
//   hash_probe [RUNS]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    int const runs = argc > 1 ? atoi(argv[1]) : 9;
    std::vector<unsigned char> data(size_t(64) << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = (unsigned char)(i * 2654435761u >> 24);
    std::vector<double> times;
    unsigned long long sum = 0;
    for (int r = 0; r < runs; r++) {
        double const start = now_ms();
        XXH128_hash_t const h = XXH3_128bits(data.data(), data.size());
        times.push_back(now_ms() - start);
        sum += h.low64;
    }
    std::sort(times.begin(), times.end());
    printf("| XXH3 128, XXH_VECTOR %d | %.2f ms | %016llx |\n", int(XXH_VECTOR),
           times[times.size() / 2], sum);
    return 0;
}
