// mapping_hooks.cpp - malloc for small blocks, mappings for large ones: pre-faulted when
// allocated; when resized, whole huge pages that grow without copying and come in only as
// written. Every block has a 16-byte header just before its first byte: its capacity, and 0 for
// a heap block or else the length of its mapping, which begins MAPPED_START bytes before the
// block. A request of 0 bytes still gets a block of its own, and a resize to 0 never frees.
//
// Released blocks of KEPT_MINIMUM bytes and more are kept, up to KEPT_BYTES in all, for later
// requests that they fit: the engine gives back all it took before a call returns, and every
// call would otherwise pay again for pages fresh from the system. The kept list is the only
// state shared between threads; a mutex guards it.
//
// A program that runs the engine on threads may let the hooks make the pages of a large new
// mapping present on as many threads (seam_mapping_hooks_set_threads()): the kernel zeroes each
// fresh page on the thread that faults it in, so a call that shares its work out over threads
// would otherwise wait for one thread to make all of its tables present.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include "seam_file.h"
#include "threads/run_threads.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Under AddressSanitizer a kept block is poisoned, so that a use after release is still caught.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEAM_FILE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(SEAM_FILE_ASAN)
#define SEAM_FILE_ASAN 1
#endif
#ifdef SEAM_FILE_ASAN
#include <sanitizer/asan_interface.h>
#define SEAM_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define SEAM_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define SEAM_POISON(address, size) ((void)(address), (void)(size))
#define SEAM_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

constexpr size_t HEADER = 16;
constexpr size_t LARGE = size_t(1) << 20;
constexpr size_t HUGE_PAGE = size_t(2) << 20;
constexpr size_t PAGE = 4096;
constexpr size_t KEPT_MINIMUM = size_t(64) << 10;
constexpr size_t KEPT_BYTES = size_t(32) << 20;
constexpr int KEPT_SLOTS = 16;

// Mappings of PARALLEL_MINIMUM bytes and more are populated on several threads when allowed,
// in pieces of whole huge pages, at least PIECE_MINIMUM bytes each, on threads of a small stack.
// Below that, starting and joining a thread costs about what the pages it would take do:
// `bench/threshold_probe populate` times a population by size and thread count on a machine.
constexpr size_t PARALLEL_MINIMUM = size_t(8) << 20;
constexpr size_t PIECE_MINIMUM = size_t(4) << 20;
constexpr size_t PIECE_STACK = size_t(128) << 10;

// A mapped block starts one cache line into its mapping, its header at the start of that line:
// the block's bytes, which a loaded file is read into, begin on a cache-line boundary rather
// than a few bytes into a page, as they would right behind the header.
constexpr size_t MAPPED_START = 64;

struct block_header {
    size_t capacity;  // bytes usable from the block's first byte on
    size_t mapped;    // 0 for a heap block, else the length of the whole mapping
};
static_assert(sizeof(block_header) == HEADER, "blocks stay aligned as malloc() aligns them");

block_header *header_of(void *pointer) {
    return reinterpret_cast<block_header *>(static_cast<char *>(pointer) - HEADER);
}

char *mapping_of(void *pointer) {
    return static_cast<char *>(pointer) - MAPPED_START;
}

void *finish_mapping(char *map, size_t length) {
    char *const block = map + MAPPED_START;
    *header_of(block) = block_header{length - MAPPED_START, length};
    return block;
}

size_t round_to_page(size_t length) {
    return (length + PAGE - 1) & ~(PAGE - 1);
}

size_t round_to_huge_page(size_t length) {
    return (length + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
}

// A reservation of length bytes on a 2 MiB boundary, asked for in huge pages; null when the
// address space is short. Nothing of it is present yet.
char *reserve_huge(size_t length) {
    size_t const reserve = length + HUGE_PAGE - PAGE;
    void *const area = mmap(nullptr, reserve, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    auto const first = reinterpret_cast<uintptr_t>(area);
    uintptr_t const aligned = (first + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
    size_t const head = aligned - first;
    if (head != 0) munmap(area, head);
    if (reserve - head > length) {
        munmap(reinterpret_cast<char *>(aligned) + length, reserve - head - length);
    }
    char *const map = reinterpret_cast<char *>(aligned);
    madvise(map, length, MADV_HUGEPAGE);
    return map;
}

// The threads that may populate one mapping (1: the allocating thread alone).
std::atomic<int> populate_threads{1};

// One piece of a mapping to make present, and whether that failed for a reason other than a
// kernel that cannot populate ahead of use.
struct populate_piece {
    char *start;
    size_t length;
    bool failed;
};

void populate_one(populate_piece *piece) {
    piece->failed =
        madvise(piece->start, piece->length, MADV_POPULATE_WRITE) != 0 && errno != EINVAL;
}

void populate_part(void *context, int32_t part) {
    populate_one(&static_cast<populate_piece *>(context)[part]);
}

// Makes the pages of map[0, length) present, the length a whole number of pages; false on a
// failure other than EINVAL. A large mapping is cut into pieces populated on up to the allowed
// number of threads.
bool populate(char *map, size_t length) {
    int const allowed = populate_threads.load(std::memory_order_relaxed);
    size_t pieces = 1;
    if (allowed > 1 && length >= PARALLEL_MINIMUM) {
        pieces = length / PIECE_MINIMUM;
        if (pieces > size_t(allowed)) pieces = size_t(allowed);
        if (pieces > size_t(RUN_THREADS_MOST)) pieces = size_t(RUN_THREADS_MOST);
    }
    if (pieces <= 1) {
        populate_piece whole{map, length, false};
        populate_one(&whole);
        return !whole.failed;
    }
    size_t const step = round_to_huge_page(length / pieces);
    populate_piece piece[RUN_THREADS_MOST];
    int32_t count = 0;
    for (size_t offset = 0; offset < length; offset += step) {
        size_t const rest = length - offset;
        piece[count] = populate_piece{map + offset, rest < step ? rest : step, false};
        count++;
    }
    run_parts_on_threads(count, count, PIECE_STACK, populate_part, piece);
    for (int32_t i = 0; i < count; i++) {
        if (piece[i].failed) return false;
    }
    return true;
}

// Memory of 2 MiB and more is placed on a 2 MiB boundary and asked for in huge pages: each is
// made present by one fault instead of one per 4 KiB page (bench/README.md's loading table
// shows what that saves), and the large tables of the encoders, read at random, need far
// fewer entries of the address cache. Where the kernel cannot populate ahead of use the pages
// arrive on first touch instead.
void *map_huge(size_t length) {
    size_t const used = round_to_page(length);
    char *const map = reserve_huge(used);
    if (map == nullptr) return nullptr;
    if (!populate(map, used)) {
        munmap(map, used);
        return nullptr;
    }
    return finish_mapping(map, used);
}

// A mapped block for size bytes, its pages made present at once: an allocation is filled as
// a rule (a loaded file, a table).
void *map_large(size_t size) {
    size_t const length = size + MAPPED_START;
    if (length >= HUGE_PAGE) return map_huge(length);
    size_t const used = round_to_page(length);
    void *const map = mmap(nullptr, used, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    return finish_mapping(static_cast<char *>(map), used);
}

// A block that a resize made large: an array that doubles, which may never fill what it has.
// It lies in whole huge pages from a 2 MiB boundary, none of them present until written, so
// that every later growth keeps them whole: a huge page can only back 2 MiB that the mapping
// covers entirely and that hold no small page yet.
void *map_growing(size_t size) {
    size_t const length = round_to_huge_page(size + MAPPED_START);
    char *const map = reserve_huge(length);
    if (map == nullptr) return nullptr;
    return finish_mapping(map, length);
}

// Grows a mapped block to size bytes. One in whole huge pages grows without copying: in place
// when the addresses after it are free, else by moving its pages to another 2 MiB boundary.
// A block mapped below 2 MiB is copied into a growing block.
void *grow_mapping(void *pointer, size_t size) {
    block_header *const header = header_of(pointer);
    char *const map = mapping_of(pointer);
    if ((reinterpret_cast<uintptr_t>(map) & (HUGE_PAGE - 1)) != 0) {
        void *const grown = map_growing(size);
        if (grown == nullptr) return nullptr;
        memcpy(grown, pointer, header->capacity);
        munmap(map, header->mapped);
        return grown;
    }
    size_t const length = round_to_huge_page(size + MAPPED_START);
    void *moved = mremap(map, header->mapped, length, 0);
    if (moved == MAP_FAILED) {
        char *const place = reserve_huge(length);
        if (place == nullptr) return nullptr;
        moved = mremap(map, header->mapped, length, MREMAP_MAYMOVE | MREMAP_FIXED, place);
        if (moved == MAP_FAILED) {
            munmap(place, length);
            return nullptr;
        }
    }
    madvise(moved, length, MADV_HUGEPAGE);
    return finish_mapping(static_cast<char *>(moved), length);
}

void *new_block(size_t size) {
    if (size >= LARGE) return map_large(size);
    auto *const header = static_cast<block_header *>(malloc(HEADER + size));
    if (header == nullptr) return nullptr;
    *header = block_header{size, 0};
    return reinterpret_cast<char *>(header) + HEADER;
}

void delete_block(void *pointer) {
    block_header *const header = header_of(pointer);
    if (header->mapped != 0) {
        munmap(mapping_of(pointer), header->mapped);
    } else {
        free(header);
    }
}

// The blocks kept for reuse. Each is poisoned from its header on while it waits.
pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
void *kept[KEPT_SLOTS];
size_t kept_capacity[KEPT_SLOTS];  // read under the lock, without touching the poisoned header
int kept_count = 0;
size_t kept_bytes = 0;

// The smallest kept block for size bytes that is not more than twice as large, or null.
void *take_kept(size_t size) {
    void *taken = nullptr;
    size_t capacity = 0;
    pthread_mutex_lock(&kept_lock);
    int best = -1;
    for (int i = 0; i < kept_count; i++) {
        size_t const c = kept_capacity[i];
        if (c >= size && c / 2 <= size && (best < 0 || c < kept_capacity[best])) best = i;
    }
    if (best >= 0) {
        taken = kept[best];
        capacity = kept_capacity[best];
        kept_bytes -= capacity;
        kept_count--;
        kept[best] = kept[kept_count];
        kept_capacity[best] = kept_capacity[kept_count];
    }
    pthread_mutex_unlock(&kept_lock);
    if (taken != nullptr) SEAM_UNPOISON(header_of(taken), HEADER + capacity);
    return taken;
}

// Keeps a released block when there is room for it; false when it is to be deleted.
bool keep(void *pointer) {
    size_t const capacity = header_of(pointer)->capacity;
    bool taken = false;
    pthread_mutex_lock(&kept_lock);
    if (kept_count < KEPT_SLOTS && kept_bytes + capacity <= KEPT_BYTES) {
        kept[kept_count] = pointer;
        kept_capacity[kept_count] = capacity;
        kept_count++;
        kept_bytes += capacity;
        taken = true;
        // Poisoned before the lock is let go: once another thread may take it, it is whole.
        SEAM_POISON(header_of(pointer), HEADER + capacity);
    }
    pthread_mutex_unlock(&kept_lock);
    return taken;
}

void *hook_allocate(void *, uint32_t size) {
    void *const reused = size >= KEPT_MINIMUM ? take_kept(size) : nullptr;
    return reused != nullptr ? reused : new_block(size);
}

void hook_release(void *, void *pointer) {
    if (pointer == nullptr) return;
    if (header_of(pointer)->capacity >= KEPT_MINIMUM && keep(pointer)) return;
    delete_block(pointer);
}

void *hook_reallocate(void *context, void *pointer, uint32_t size) {
    if (pointer == nullptr) return hook_allocate(context, size);
    block_header *const header = header_of(pointer);
    if (size <= header->capacity) return pointer;
    if (header->mapped != 0) return grow_mapping(pointer, size);
    if (size < LARGE) {
        auto *const grown = static_cast<block_header *>(realloc(header, HEADER + size));
        if (grown == nullptr) return nullptr;
        grown->capacity = size;
        return reinterpret_cast<char *>(grown) + HEADER;
    }
    // A heap block growing past the threshold moves into a mapping. Heap blocks are always
    // smaller than the threshold, so all the bytes the caller had fit.
    void *const moved = map_growing(size);
    if (moved == nullptr) return nullptr;
    memcpy(moved, pointer, header->capacity);
    free(header);
    return moved;
}

alloc_hooks const mapping_hooks = {nullptr, hook_allocate, hook_release, hook_reallocate};

}  // namespace

extern "C" const alloc_hooks *seam_mapping_hooks(void) {
    return &mapping_hooks;
}

extern "C" void seam_mapping_hooks_set_threads(int threads) {
    populate_threads.store(threads > 1 ? threads : 1, std::memory_order_relaxed);
}

extern "C" void seam_mapping_hooks_trim(void) {
    void *released[KEPT_SLOTS];
    size_t capacity[KEPT_SLOTS];
    pthread_mutex_lock(&kept_lock);
    int const count = kept_count;
    for (int i = 0; i < count; i++) {
        released[i] = kept[i];
        capacity[i] = kept_capacity[i];
    }
    kept_count = 0;
    kept_bytes = 0;
    pthread_mutex_unlock(&kept_lock);
    for (int i = 0; i < count; i++) {
        SEAM_UNPOISON(header_of(released[i]), HEADER + capacity[i]);
        delete_block(released[i]);
    }
}
