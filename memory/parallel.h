// parallel.h - work of one engine call shared out over several threads. A call that was asked
// for more than one thread (seam_call.threads) cuts its work into parts, and parallel_run()
// has them done by the caller's thread and up to threads - 1 helpers, started for that run and
// joined before it returns. Nothing outlives the run: no pool, no global state.
#ifndef SEAM_MEMORY_PARALLEL_H
#define SEAM_MEMORY_PARALLEL_H

#include <stdint.h>

#include "seam.h"
#include "threads/run_threads.h"

// The most threads one run starts, the caller's included.
constexpr int32_t PARALLEL_MAX_THREADS = RUN_THREADS_MOST;

// The stack of each helper thread: room for the recursive parts of the text diff, while the
// pages a helper never touches cost no memory.
constexpr uint32_t PARALLEL_STACK_BYTES = uint32_t(4) << 20;

// The number of threads a call may use: 1 for a null call or a threads value of 1 (or below
// 0), the CPUs this process may use for 0, and at most PARALLEL_MAX_THREADS. Always 1 in a
// build without threads.
int32_t call_thread_count(const seam_call *call);

// At most threads threads for work of this many bytes, one for every min_bytes_per_thread:
// below a size where helpers cannot pay for their start, the work stays on one thread.
int32_t threads_for_size(int32_t threads, int64_t bytes, int64_t min_bytes_per_thread);

// Calls run(context, part) once for every part in [0, parts), on the caller's thread and on up
// to threads - 1 helpers, which take the parts in ascending order as each becomes free; returns
// when every part has run. A helper that cannot be started leaves its share to the others, so
// every part runs whatever the system grants. run may be called from several threads at once
// and must not fail in a way that needs the others stopped: it records its failure where the
// caller finds it after the run.
void parallel_run(int32_t threads, int32_t parts, void (*run)(void *context, int32_t part),
                  void *context);

// A stack of work items shared by the threads of one run, for work that splits as it goes: a
// thread that runs an item may push new ones for any thread to take.
struct work_queue;

// The largest item a queue holds.
constexpr int32_t WORK_ITEM_MAX_BYTES = 64;

// A queue of at most capacity items of item_size bytes (at most WORK_ITEM_MAX_BYTES), or null
// when memory runs out.
[[nodiscard]] work_queue *work_queue_create(int32_t item_size, int32_t capacity);
void work_queue_release(work_queue *queue);

// Adds a copy of item; false (nothing added) when the queue is full.
bool work_queue_push(work_queue *queue, const void *item);

// Runs run(context, item) for every item of queue, those pushed while it runs included, on the
// caller's thread and up to threads - 1 helpers; returns when the queue is empty and no item is
// running. As with parallel_run(), a helper that cannot start leaves its share to the others.
void parallel_run_queue(int32_t threads, work_queue *queue, void (*run)(void *context, void *item),
                        void *context);

#endif
