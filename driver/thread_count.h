// thread_count.h - the number of threads a run asks of the engine, from its -T value.
#ifndef SEAM_DRIVER_THREAD_COUNT_H
#define SEAM_DRIVER_THREAD_COUNT_H

#include <stdint.h>

// Without -T a run uses the CPUs this process may use, at most this many.
constexpr int32_t DEFAULT_MAX_THREADS = 8;

// seam_call.threads for a run: the -T value N >= 1 as given; for -T 0 the CPUs this process may
// use (seam_usable_cpus(): its affinity mask and CPU quota); without -T (parsed below 0) those
// CPUs, at most DEFAULT_MAX_THREADS.
int32_t run_thread_count(int32_t parsed);

#endif
