// run_threads.h - the one way the tree runs work on threads: the calling thread and up to
// threads - 1 helpers (POSIX threads) started for one run and joined before it returns. The
// engine's parallel_run() and work queue, the mapping hooks' page population, the pieces of a
// file read at once and the driver's two files read side by side all come here. It lies below
// the engine and libseam_file both, and neither exports it: its functions are static, compiled
// into each file that uses them, so libseam.a and libseam_file.a keep no global of it.
//
// A helper that cannot be started is left out: the work must be such that any number of the
// threads, down to the caller alone, does all of it. Here the threads take parts from a shared
// counter until none is left, so every part runs once whatever the system grants.
#ifndef SEAM_THREADS_RUN_THREADS_H
#define SEAM_THREADS_RUN_THREADS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// SEAM_THREADS=0 leaves threads out (the build's SEAM_THREADS option; WebAssembly has none):
// then every run is the caller's alone.
#ifndef SEAM_THREADS
#if defined(__wasi__)
#define SEAM_THREADS 0
#else
#define SEAM_THREADS 1
#endif
#endif

#if SEAM_THREADS
#include <pthread.h>
#endif

// The most threads one run starts, the caller's included.
constexpr int32_t RUN_THREADS_MOST = 64;

// The index of the first of the parts of [0, count) when it is cut into parts ranges of nearly
// equal size: part p spans [part_start(count, parts, p), part_start(count, parts, p + 1)).
static inline int64_t part_start(int64_t count, int32_t parts, int32_t part) {
    return count / parts * part + (count % parts) * part / parts;
}

// What the threads of one run share: the work, and the next part to take.
struct thread_run {
    void (*run)(void *context, int32_t part);
    void *context;
    int32_t parts;
    std::atomic<int32_t> next;
};

static inline void thread_run_take_parts(thread_run *job) {
    for (;;) {
        int32_t const part = job->next.fetch_add(1, std::memory_order_relaxed);
        if (part >= job->parts) return;
        job->run(job->context, part);
    }
}

#if SEAM_THREADS
static inline void *thread_run_helper(void *argument) {
    thread_run_take_parts(static_cast<thread_run *>(argument));
    return nullptr;
}
#endif

// Calls run(context, part) once for every part of [0, parts), on the calling thread and on up
// to threads - 1 helpers (never more than there are parts, nor than RUN_THREADS_MOST), each
// with a stack of stack_bytes; the threads take the parts in ascending order as each becomes
// free. With caller_first, part 0 runs on the calling thread, whatever the others do (the part
// that calls the caller's sinks). Returns when every part has run. run may be called from
// several threads at once; it records a failure where the caller finds it after the run.
static inline void run_parts_on_threads(int32_t threads, int32_t parts, size_t stack_bytes,
                                        void (*run)(void *context, int32_t part), void *context,
                                        bool caller_first = false) {
    thread_run job;
    job.run = run;
    job.context = context;
    job.parts = parts;
    caller_first = caller_first && parts > 0;
    job.next.store(caller_first ? 1 : 0, std::memory_order_relaxed);
    if (threads > parts) threads = parts;
#if SEAM_THREADS
    if (threads > RUN_THREADS_MOST) threads = RUN_THREADS_MOST;
    pthread_t helpers[RUN_THREADS_MOST];
    int32_t started = 0;
    pthread_attr_t attributes;
    if (threads > 1 && pthread_attr_init(&attributes) == 0) {
        pthread_attr_setstacksize(&attributes, stack_bytes);
        while (started < threads - 1 &&
               pthread_create(&helpers[started], &attributes, thread_run_helper, &job) == 0) {
            started++;
        }
        pthread_attr_destroy(&attributes);
    }
    if (caller_first) run(context, 0);
    thread_run_take_parts(&job);
    for (int32_t i = 0; i < started; i++) pthread_join(helpers[i], nullptr);
#else
    (void)threads;
    (void)stack_bytes;
    if (caller_first) run(context, 0);
    thread_run_take_parts(&job);
#endif
}

#endif
