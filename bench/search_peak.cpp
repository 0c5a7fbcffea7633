// search_peak.cpp - the peak of what the edit search allocates on threads, against one pair of
// reach vectors for the whole input. Built against a build tree's module libraries:
//
//   g++ -O2 -std=c++20 -I build/include-roots/textdiff -I build/include-roots/memory -I include
//       bench/search_peak.cpp build/textdiff/libseam_textdiff.a build/unified/libseam_unified.a
//       build/memory/libseam_memory.a -pthread -o build/search_peak      (one command line)
//   build/search_peak bench/corpus/16M/tree-churn.a bench/corpus/16M/tree-churn.b 8 [minimal]
//
// Every allocation is counted by its usable size; the peak is taken over the compare alone.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "memory/parallel.h"
#include "textdiff/diff_search.h"
#include "textdiff/prepare_env.h"

namespace {

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void note(int64_t change) {
    int64_t const now = live += change;
    int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

void *allocate(void *, uint32_t size) {
    void *const p = malloc(size);
    if (p != nullptr) note(int64_t(malloc_usable_size(p)));
    return p;
}

void release(void *, void *p) {
    note(-int64_t(malloc_usable_size(p)));
    free(p);
}

void *reallocate(void *, void *p, uint32_t size) {
    int64_t const old = p != nullptr ? int64_t(malloc_usable_size(p)) : 0;
    void *const q = realloc(p, size);
    if (q != nullptr) note(int64_t(malloc_usable_size(q)) - old);
    return q;
}

int load(const char *path, memfile *file) {
    FILE *const f = fopen(path, "rb");
    if (f == nullptr) return -1;
    fseek(f, 0, SEEK_END);
    long const size = ftell(f);
    fseek(f, 0, SEEK_SET);
    memfile_init(file, 8192);
    char *const data = memfile_append_space(file, int32_t(size));
    size_t const read = data == nullptr ? 0 : fread(data, 1, size_t(size), f);
    fclose(f);
    return read == size_t(size) ? 0 : -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "use: %s old new threads [minimal]\n", argv[0]);
        return 1;
    }
    alloc_hooks const hooks = {nullptr, allocate, release, reallocate};
    (void)install_alloc_hooks(&hooks);
    memfile old_file, new_file;
    if (load(argv[1], &old_file) < 0 || load(argv[2], &new_file) < 0) return 2;
    diff_env env;
    if (prepare_env(&old_file, &new_file, 0, &env, 1) < 0) return 3;
    int32_t const k1 = env.old_side.kept_count;
    int32_t const k2 = env.new_side.kept_count;
    int64_t const n = int64_t(k1) + k2 + 3;
    int32_t const root = rough_sqrt(int32_t(n));
    search_limits const limits = {root > 256 ? root : 256, 20, 256};
    search_view const a = {k1, env.old_side.kept_class, env.old_side.kept_index,
                           env.old_side.changed};
    search_view const b = {k2, env.new_side.kept_class, env.new_side.kept_index,
                           env.new_side.changed};
    int64_t const base = live.load();
    peak = base;
    int const rc = compare_range_threads(&a, &b, argc > 4 ? 1 : 0, &limits, atoi(argv[3]),
                                         SEARCH_LINES_PER_PART);
    printf("threads %s%s: one pair %lld bytes, peak %lld bytes, %.2f pairs\n", argv[3],
           argc > 4 ? " minimal" : "", static_cast<long long>(8 * n),
           static_cast<long long>(peak - base), double(peak - base) / double(8 * n));
    release_env(&env);
    memfile_release(&new_file);
    memfile_release(&old_file);
    return rc < 0 ? 4 : 0;
}
