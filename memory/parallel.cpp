// parallel.cpp - helper threads for one engine call, started and joined by run_threads.h, and
// the count of CPUs this process may use: its affinity mask.
#include "memory/parallel.h"

#include <string.h>

#include "memory/wide_size.h"

#if SEAM_THREADS
#include <sched.h>
#include <unistd.h>
#endif

extern "C" int32_t seam_available_cpus(void) {
#if SEAM_THREADS
    int32_t cpus = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = int32_t(CPU_COUNT(&set));
    } else {
        // Without a mask, the CPUs online are counted instead. sysconf() can return -1, which
        // becomes 1, and the cap keeps the conversion to 32 bits in range.
        long const online = sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? int32_t(online < 4096 ? online : 4096) : 1;
    }
    return cpus > 0 ? cpus : 1;
#else
    return 1;
#endif
}

int32_t call_thread_count(const seam_call *call) {
#if SEAM_THREADS
    if (call == nullptr || call->threads < 0) return 1;
    int32_t const threads = call->threads == 0 ? seam_available_cpus() : call->threads;
    return threads < PARALLEL_MAX_THREADS ? threads : PARALLEL_MAX_THREADS;
#else
    (void)call;
    return 1;
#endif
}

// With 8 threads, 1000 bytes and a minimum of 300, 1000 / 300 gives 3 threads; 200 bytes give 0,
// which is raised to 1. A minimum of 0 or below switches the size rule off.
int32_t threads_for_size(int32_t threads, int64_t bytes, int64_t min_bytes_per_thread) {
    int64_t const useful = min_bytes_per_thread > 0 ? bytes / min_bytes_per_thread : threads;
    if (useful < 1) return 1;
    return useful < threads ? int32_t(useful) : threads;
}

void parallel_run(int32_t threads, int32_t parts, void (*run)(void *context, int32_t part),
                  void *context) {
    run_parts_on_threads(threads, parts, PARALLEL_STACK_BYTES, run, context);
}

// items is a stack whose first count slots are filled. The lock guards items, count and running,
// and the work is over when both counts are 0. run and context are set before the threads start,
// so they are read without the lock.
struct work_queue {
#if SEAM_THREADS
    pthread_mutex_t lock;
    pthread_cond_t changed;  // an item was pushed, or the last running item ended
#endif
    int32_t item_size;
    int32_t capacity;
    int32_t count;
    int32_t running;  // items taken and not yet done
    void (*run)(void *context, void *item);
    void *context;
    unsigned char *items;
};

work_queue *work_queue_create(int32_t item_size, int32_t capacity) {
    // take_items() copies each item into a stack buffer of WORK_ITEM_MAX_BYTES, which a larger
    // item would overrun.
    if (item_size <= 0 || item_size > WORK_ITEM_MAX_BYTES || capacity <= 0) return nullptr;
    auto *const queue = static_cast<work_queue *>(engine_allocate(sizeof(work_queue)));
    if (queue == nullptr) return nullptr;
    queue->items =
        static_cast<unsigned char *>(engine_allocate_array(capacity, uint32_t(item_size)));
    if (queue->items == nullptr) {
        engine_release(queue);
        return nullptr;
    }
#if SEAM_THREADS
    if (pthread_mutex_init(&queue->lock, nullptr) != 0) {
        engine_release(queue->items);
        engine_release(queue);
        return nullptr;
    }
    if (pthread_cond_init(&queue->changed, nullptr) != 0) {
        pthread_mutex_destroy(&queue->lock);
        engine_release(queue->items);
        engine_release(queue);
        return nullptr;
    }
#endif
    queue->item_size = item_size;
    queue->capacity = capacity;
    queue->count = 0;
    queue->running = 0;
    return queue;
}

// No thread may still be using the queue: destroying a locked mutex or a condition variable with
// waiters is undefined.
void work_queue_release(work_queue *queue) {
    if (queue == nullptr) return;
#if SEAM_THREADS
    pthread_cond_destroy(&queue->changed);
    pthread_mutex_destroy(&queue->lock);
#endif
    engine_release(queue->items);
    engine_release(queue);
}

namespace {

void queue_lock(work_queue *queue) {
#if SEAM_THREADS
    pthread_mutex_lock(&queue->lock);
#else
    (void)queue;
#endif
}

void queue_unlock(work_queue *queue) {
#if SEAM_THREADS
    pthread_mutex_unlock(&queue->lock);
#else
    (void)queue;
#endif
}

void queue_wake_all(work_queue *queue) {
#if SEAM_THREADS
    pthread_cond_broadcast(&queue->changed);
#else
    (void)queue;
#endif
}

// Takes items until the queue is empty with none running: another may still push.
void take_items(work_queue *queue) {
    // A private copy is needed because a push may reuse the item's slot once the lock is dropped.
    unsigned char item[WORK_ITEM_MAX_BYTES];
    size_t const size = size_t(queue->item_size);
    queue_lock(queue);
    for (;;) {
        if (queue->count == 0) {
            if (queue->running == 0) break;
#if SEAM_THREADS
            // Waiting gives up the lock, so the loop tests both counts again afterwards: another
            // thread may have taken the item first, or the wake-up may be spurious.
            pthread_cond_wait(&queue->changed, &queue->lock);
#endif
            continue;
        }
        queue->count--;
        memcpy(item, queue->items + size_t(queue->count) * size, size);
        // Raised under the same hold of the lock that lowered count; otherwise another thread
        // could see both at 0 and leave while this item may still push more.
        queue->running++;
        // run is called unlocked because it may call work_queue_push(), which takes the same lock,
        // and so that other threads can work meanwhile.
        queue_unlock(queue);
        queue->run(queue->context, item);
        queue_lock(queue);
        queue->running--;
        // Every waiting thread has to leave now; a single signal would wake one and could leave
        // the rest asleep.
        if (queue->count == 0 && queue->running == 0) queue_wake_all(queue);
    }
    queue_unlock(queue);
}

// One thread's share of a queue's run: every thread takes items until the queue is done.
void take_items_part(void *context, int32_t) {
    take_items(static_cast<work_queue *>(context));
}

}  // namespace

bool work_queue_push(work_queue *queue, const void *item) {
    queue_lock(queue);
    bool const room = queue->count < queue->capacity;
    if (room) {
        memcpy(queue->items + size_t(queue->count) * size_t(queue->item_size), item,
               size_t(queue->item_size));
        queue->count++;
#if SEAM_THREADS
        pthread_cond_signal(&queue->changed);
#endif
    }
    queue_unlock(queue);
    return room;
}

void parallel_run_queue(int32_t threads, work_queue *queue, void (*run)(void *context, void *item),
                        void *context) {
    queue->run = run;
    queue->context = context;
    if (threads < 1) threads = 1;
    // There is one part for each thread. A part that starts after the queue has drained returns at
    // once, so parts left over by helpers that did not start do no harm.
    run_parts_on_threads(threads, threads, PARALLEL_STACK_BYTES, take_items_part, queue);
}
