// thread_count.cpp - the engine's thread count for one run of the seam command.
#include "driver/thread_count.h"

#include "seam_file.h"

int32_t run_thread_count(int32_t parsed) {
    if (parsed > 0) return parsed;
    int32_t const cpus = seam_usable_cpus();
    if (parsed == 0) return cpus;
    return cpus < DEFAULT_MAX_THREADS ? cpus : DEFAULT_MAX_THREADS;
}
