// diff_search.cpp - the middle-snake search. A range of kept lines is stripped of its equal ends;
// a range with one empty side has all lines of the other side changed; any other range is cut
// where a forward sweep from its start and a backward sweep from its end meet, and both parts are
// solved in turn. The two reach vectors are shared by every split: a split writes each entry it
// reads before reading it, so they are never cleared and the order in which the parts are solved
// does not change any mark.
//
// Nearly all the time of a large, much-changed diff goes to the sweeps' steps from one diagonal
// to the next, most of which find no snake. So each sweep goes down its diagonals in runs inside
// which one bound alone keeps a position in the range and the test for meeting the other sweep
// is either always or never due, and a run carries the reach of the diagonal above down from the
// step before: a step is then one load of a reach, one pair of class ids compared and one store.
#include "textdiff/diff_search.h"

#include <assert.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "memory/parallel.h"
#include "memory/vector_kernels.h"
#include "memory/wide_size.h"
#if SEAM_THREADS
#include <sched.h>
#endif
#if SEAM_USE_SSE2
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t FAR_BACK = 2147483647;  // backward sentinel: no backward reach on a diagonal

// A range still to be compared.
struct pending_range {
    int32_t off1, lim1, off2, lim2;
    int32_t minimal;
};

// A split halves the smaller part at least, and the larger part waits on the stack: the stack
// holds at most log2 of the total range size, whatever the input.
constexpr int MAX_PENDING = 64;

int64_t range_size(const pending_range &r) {
    return int64_t(r.lim1 - r.off1) + (r.lim2 - r.off2);
}

// The end of the run of equal pairs a[i], b[i - d] from i on, not past limit; four pairs at a
// time while they last.
inline ptrdiff_t run_end(const uint32_t *a, const uint32_t *b, ptrdiff_t i, ptrdiff_t d,
                         ptrdiff_t limit) {
#if SEAM_USE_SSE2
    while (i + 4 <= limit) {
        __m128i const x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        __m128i const y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i - d));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(x, y)) != 0xffff) break;
        i += 4;
    }
#endif
    while (i < limit && a[i] == b[i - d]) i++;
    return i;
}

// The start of the run of equal pairs a[i - 1], b[i - d - 1] down from i, not below limit.
inline ptrdiff_t run_start(const uint32_t *a, const uint32_t *b, ptrdiff_t i, ptrdiff_t d,
                           ptrdiff_t limit) {
#if SEAM_USE_SSE2
    while (i - 4 >= limit) {
        __m128i const x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i - 4));
        __m128i const y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i - d - 4));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(x, y)) != 0xffff) break;
        i -= 4;
    }
#endif
    while (i > limit && a[i - 1] == b[i - d - 1]) i--;
    return i;
}

void mark_lines(const search_view *view, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; i++) view->changed[view->lines[i]] = 1;
}

// Whether the forward sweep's position (i1, i2) ends a snake of at least length equal pairs.
bool ends_snake(const uint32_t *a, int32_t i1, const uint32_t *b, int32_t i2, int32_t length) {
    for (int32_t k = 1; k <= length; k++) {
        if (a[i1 - k] != b[i2 - k]) return false;
    }
    return true;
}

bool starts_snake(const uint32_t *a, int32_t i1, const uint32_t *b, int32_t i2, int32_t length) {
    for (int32_t k = 0; k < length; k++) {
        if (a[i1 + k] != b[i2 + k]) return false;
    }
    return true;
}

int64_t distance(int32_t d, int32_t mid) {
    return d > mid ? int64_t(d) - mid : int64_t(mid) - d;
}

void set_split(split_point *split, int32_t old_pos, int32_t new_pos, int32_t lower_minimal,
               int32_t upper_minimal) {
    split->old_pos = old_pos;
    split->new_pos = new_pos;
    split->lower_minimal = lower_minimal;
    split->upper_minimal = upper_minimal;
}

// Built for WebAssembly, the scans below are functions of their own. The browsers' compiler of
// WebAssembly (V8's) keeps no register across a call in a loop, nor well across the inner loop
// of a snake: inlined in the run, a scan would reload most of its bounds from the stack at each
// diagonal (the run took a fifth longer so); alone, its loop keeps them in registers, and a
// snake costs one call.
#if defined(__wasm__)
#define SWEEP_SCAN __attribute__((noinline))
#else
#define SWEEP_SCAN inline
#endif

// The forward sweep's steps over the diagonals d, d - 2, ... down to lo, up to the first one
// whose position starts a snake, or (with meet) where the sweeps meet: that diagonal, or one
// below lo. Each diagonal before it gets its reach, and *above is the reach of the diagonal
// above the one returned, as it was before this pass.
template <bool meet, bool old_bound>
SWEEP_SCAN ptrdiff_t forward_scan(const uint32_t *a, ptrdiff_t end1, const uint32_t *b,
                                  ptrdiff_t end2, int32_t *fwd, const int32_t *bwd, ptrdiff_t d,
                                  ptrdiff_t lo, ptrdiff_t *above) {
    ptrdiff_t carried = *above;
    for (; d >= lo; d -= 2) {
        ptrdiff_t const below = fwd[d - 1];
        ptrdiff_t const i1 = below >= carried ? below + 1 : carried;
        if ((old_bound ? i1 < end1 : i1 - d < end2) && a[i1] == b[i1 - d]) break;
        fwd[d] = int32_t(i1);
        if (meet && bwd[d] <= i1) break;
        carried = below;
    }
    *above = carried;
    return d;
}

// One run of the forward sweep over the diagonals hi, hi - 2, ... down to lo. On these
// diagonals one bound alone keeps a position inside the range: i1 < lim1 where d >= lim1 - lim2
// (old_bound), i2 < lim2 below. With meet, every diagonal of the run is one the backward sweep
// has reached. Returns the diagonal where the sweeps meet, or lo - 2 when they do not.
template <bool meet, bool old_bound>
int32_t forward_run(const uint32_t *a, int32_t lim1, const uint32_t *b, int32_t lim2, int32_t *fwd,
                    const int32_t *bwd, int32_t hi, int32_t lo, int32_t snake_length,
                    bool *long_snake) {
    // Positions are as wide as an address inside the run, so that they index the arrays
    // without widening.
    ptrdiff_t const end1 = lim1, end2 = lim2;
    ptrdiff_t above = fwd[hi + 1];  // the reach of diagonal d + 1, carried down the run
    for (ptrdiff_t d = hi;; d -= 2) {
        // Most diagonals have no snake: the scan steps over them.
        d = forward_scan<meet, old_bound>(a, end1, b, end2, fwd, bwd, d, lo, &above);
        if (d < lo) return lo - 2;
        ptrdiff_t const below = fwd[d - 1];
        ptrdiff_t i1 = below >= above ? below + 1 : above;
        // The scan tests for a snake first: without one, the sweeps met here.
        if (meet && !((old_bound ? i1 < end1 : i1 - d < end2) && a[i1] == b[i1 - d])) {
            return int32_t(d);
        }
        ptrdiff_t const start = i1;
        i1 = run_end(a, b, i1 + 1, d, old_bound ? end1 : end2 + d);
        if (i1 - start > snake_length) *long_snake = true;
        fwd[d] = int32_t(i1);
        if (meet && bwd[d] <= i1) return int32_t(d);
        above = below;
    }
}

// The backward counterparts: i1 > off1 alone bounds the diagonals d <= off1 - off2
// (old_bound), i2 > off2 the others; with meet every diagonal of the run is one the forward
// sweep reached.
template <bool meet, bool old_bound>
SWEEP_SCAN ptrdiff_t backward_scan(const uint32_t *a, ptrdiff_t begin1, const uint32_t *b,
                                   ptrdiff_t begin2, int32_t *bwd, const int32_t *fwd, ptrdiff_t d,
                                   ptrdiff_t lo, ptrdiff_t *above) {
    ptrdiff_t carried = *above;
    for (; d >= lo; d -= 2) {
        ptrdiff_t const below = bwd[d - 1];
        ptrdiff_t const i1 = below < carried ? below : carried - 1;
        if ((old_bound ? i1 > begin1 : i1 - d > begin2) && a[i1 - 1] == b[i1 - d - 1]) break;
        bwd[d] = int32_t(i1);
        if (meet && i1 <= fwd[d]) break;
        carried = below;
    }
    *above = carried;
    return d;
}

template <bool meet, bool old_bound>
int32_t backward_run(const uint32_t *a, int32_t off1, const uint32_t *b, int32_t off2, int32_t *bwd,
                     const int32_t *fwd, int32_t hi, int32_t lo, int32_t snake_length,
                     bool *long_snake) {
    ptrdiff_t const begin1 = off1, begin2 = off2;
    ptrdiff_t above = bwd[hi + 1];
    for (ptrdiff_t d = hi;; d -= 2) {
        d = backward_scan<meet, old_bound>(a, begin1, b, begin2, bwd, fwd, d, lo, &above);
        if (d < lo) return lo - 2;
        ptrdiff_t const below = bwd[d - 1];
        ptrdiff_t i1 = below < above ? below : above - 1;
        if (meet && !((old_bound ? i1 > begin1 : i1 - d > begin2) && a[i1 - 1] == b[i1 - d - 1])) {
            return int32_t(d);
        }
        ptrdiff_t const start = i1;
        i1 = run_start(a, b, i1 - 1, d, old_bound ? begin1 : begin2 + d);
        if (start - i1 > snake_length) *long_snake = true;
        bwd[d] = int32_t(i1);
        if (meet && i1 <= fwd[d]) return int32_t(d);
        above = below;
    }
}

// The lowest diagonal of the run that starts at d, of d's parity: the run goes down to floor,
// and not past the first of the thresholds below d where a property of the diagonals changes
// (a threshold t splits d >= t from d < t).
int32_t run_low(int32_t d, int32_t floor, int32_t t1, int32_t t2) {
    int32_t lo = floor;
    if (t1 <= d && t1 > lo) lo = t1;
    if (t2 <= d && t2 > lo) lo = t2;
    return lo + ((d - lo) & 1);
}

// The diagonals that the two sweeps of a split have reached, and their start diagonals.
struct sweep_bounds {
    int32_t fmin, fmax, bmin, bmax;
    int32_t fmid, bmid;
};

// The forward sweep's steps of one pass over its diagonals hi, hi - 2, ... down to floor, in
// runs over which the bound that keeps a position in the range, and whether the backward sweep
// has reached the diagonal, stay the same. Returns the highest diagonal where the sweeps meet
// (only where odd: then the backward sweep is one pass behind), or floor - 2 when they do not.
// A pass writes only the reaches of its own parity and reads the others, so its diagonals may be
// cut into parts that run apart: each part gives the reaches it would give in the whole.
template <bool odd>
int32_t forward_half(const uint32_t *a, int32_t lim1, const uint32_t *b, int32_t lim2, int32_t *fwd,
                     const int32_t *bwd, const sweep_bounds *s, int32_t hi, int32_t floor,
                     int32_t snake_length, bool *long_snake) {
    for (int32_t d = hi; d >= floor;) {
        bool const old_bound = d >= s->bmid;
        bool const meet = odd && s->bmin <= d && d <= s->bmax;
        // Runs end where the bound changes (below bmid) and where the backward sweep's
        // diagonals begin (at bmax + 1) or end (below bmin).
        int32_t const lo =
            run_low(d, floor, old_bound ? s->bmid : floor,
                    !odd ? floor : (meet ? s->bmin : (d > s->bmax ? s->bmax + 1 : floor)));
        int32_t at;
        if (meet) {
            at = old_bound ? forward_run<true, true>(a, lim1, b, lim2, fwd, bwd, d, lo,
                                                     snake_length, long_snake)
                           : forward_run<true, false>(a, lim1, b, lim2, fwd, bwd, d, lo,
                                                      snake_length, long_snake);
            if (at >= lo) return at;
        } else {
            at = old_bound ? forward_run<false, true>(a, lim1, b, lim2, fwd, bwd, d, lo,
                                                      snake_length, long_snake)
                           : forward_run<false, false>(a, lim1, b, lim2, fwd, bwd, d, lo,
                                                       snake_length, long_snake);
        }
        d = at;
    }
    return floor - 2;
}

// The backward counterpart: it meets the forward sweep of the same pass where not odd.
template <bool odd>
int32_t backward_half(const uint32_t *a, int32_t off1, const uint32_t *b, int32_t off2,
                      int32_t *bwd, const int32_t *fwd, const sweep_bounds *s, int32_t hi,
                      int32_t floor, int32_t snake_length, bool *long_snake) {
    for (int32_t d = hi; d >= floor;) {
        bool const old_bound = d <= s->fmid;
        bool const meet = !odd && s->fmin <= d && d <= s->fmax;
        int32_t const lo =
            run_low(d, floor, old_bound ? floor : s->fmid + 1,
                    odd ? floor : (meet ? s->fmin : (d > s->fmax ? s->fmax + 1 : floor)));
        int32_t at;
        if (meet) {
            at = old_bound ? backward_run<true, true>(a, off1, b, off2, bwd, fwd, d, lo,
                                                      snake_length, long_snake)
                           : backward_run<true, false>(a, off1, b, off2, bwd, fwd, d, lo,
                                                       snake_length, long_snake);
            if (at >= lo) return at;
        } else {
            at = old_bound ? backward_run<false, true>(a, off1, b, off2, bwd, fwd, d, lo,
                                                       snake_length, long_snake)
                           : backward_run<false, false>(a, off1, b, off2, bwd, fwd, d, lo,
                                                        snake_length, long_snake);
        }
        d = at;
    }
    return floor - 2;
}

// A split shared by the threads of a compare. One thread, the leader, runs the split; each pass
// of a sweep that spans many diagonals is cut into chunks of diagonals, which the leader and
// whichever other threads wait in the team take one at a time (see forward_half()). The other
// threads come and go: the leader takes every chunk that no other takes, so the split is the
// same whoever helps, and the same as on one thread.
//
// The leader publishes a pass by storing work: the pass's number in the high half, and in the
// low half one bit for each chunk taken, none yet (the bits past its chunks set). A thread takes a
// chunk by setting its bit while the high half stays the pass's, then adds 1 to done when the chunk
// is through. The leader goes on once done counts every chunk, and only then writes the next pass's
// task: a thread that read the task and then finds no chunk to take in the pass it read drops what
// it read. The most chunks of a pass: one bit each in the low half of the team's work.
constexpr int32_t TEAM_MOST_CHUNKS = 32;

struct split_team {
    const uint32_t *a;
    const uint32_t *b;
    int32_t *fwd;
    int32_t *bwd;
    int32_t snake_length;
    int32_t threads;          // the most chunks of a pass
    int32_t chunk_diagonals;  // the least diagonals of a chunk
    alignas(64) std::atomic<uint64_t> work;
    alignas(64) std::atomic<int32_t> done;
    alignas(64) std::atomic<int32_t> forward;
    // The task of the pass published (read by the helpers through relaxed loads).
    std::atomic<int32_t> odd, near1, near2, hi, count, chunks;
    std::atomic<int32_t> fmin, fmax, bmin, bmax, fmid, bmid;
    // Of each chunk, on a cache line of its own: its highest meeting diagonal, or INT32_MIN.
    struct alignas(64) chunk_state {
        int32_t meet;
    } chunk[TEAM_MOST_CHUNKS];
    std::atomic<int32_t> members;  // threads that joined, the leader first
};

// The pass number of work that tells the helpers the team is done.
constexpr uint32_t TEAM_DONE = 0xffffffffu;

// Diagonals of a chunk, at most: a pass with fewer than twice a chunk is run by the leader alone.
// Below that the waits for the other threads cost more than they save: a step of a sweep takes
// about a nanosecond, a hand-over between threads some hundreds.
constexpr int32_t TEAM_CHUNK_DIAGONALS = 2048;

// The chunk of pass diagonals hi, hi - 2, ... (count of them) cut into parts parts.
void chunk_of(int32_t hi, int32_t count, int32_t parts, int32_t part, int32_t *top,
              int32_t *bottom) {
    *top = hi - 2 * int32_t(part_start(count, parts, part));
    *bottom = hi - 2 * (int32_t(part_start(count, parts, part + 1)) - 1);
}

// Takes chunks of the pass published as number pass until none is left.
void take_chunks(split_team *team, uint32_t pass, int32_t member) {
    bool const forward = team->forward.load(std::memory_order_relaxed) != 0;
    bool const odd = team->odd.load(std::memory_order_relaxed) != 0;
    int32_t const near1 = team->near1.load(std::memory_order_relaxed);
    int32_t const near2 = team->near2.load(std::memory_order_relaxed);
    int32_t const hi = team->hi.load(std::memory_order_relaxed);
    int32_t const count = team->count.load(std::memory_order_relaxed);
    int32_t const chunks = team->chunks.load(std::memory_order_relaxed);
    sweep_bounds const bounds = {
        team->fmin.load(std::memory_order_relaxed), team->fmax.load(std::memory_order_relaxed),
        team->bmin.load(std::memory_order_relaxed), team->bmax.load(std::memory_order_relaxed),
        team->fmid.load(std::memory_order_relaxed), team->bmid.load(std::memory_order_relaxed)};
    // Each thread starts with a chunk of its own, so that a chunk's diagonals tend to stay in one
    // thread's cache from pass to pass.
    uint64_t w = team->work.load(std::memory_order_acquire);
    for (int32_t i = 0; i < chunks;) {
        if (uint32_t(w >> 32) != pass) return;
        int32_t const part = (member + i) % chunks;
        uint64_t const bit = uint64_t(1) << part;
        if ((w & bit) != 0) {
            i++;
            continue;
        }
        if (!team->work.compare_exchange_weak(w, w | bit, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            continue;
        }
        int32_t top, bottom;
        chunk_of(hi, count, chunks, part, &top, &bottom);
        bool long_snake = false;
        int32_t at;
        if (forward) {
            at = odd ? forward_half<true>(team->a, near1, team->b, near2, team->fwd, team->bwd,
                                          &bounds, top, bottom, team->snake_length, &long_snake)
                     : forward_half<false>(team->a, near1, team->b, near2, team->fwd, team->bwd,
                                           &bounds, top, bottom, team->snake_length, &long_snake);
        } else {
            at = odd ? backward_half<true>(team->a, near1, team->b, near2, team->bwd, team->fwd,
                                           &bounds, top, bottom, team->snake_length, &long_snake)
                     : backward_half<false>(team->a, near1, team->b, near2, team->bwd, team->fwd,
                                            &bounds, top, bottom, team->snake_length, &long_snake);
        }
        team->chunk[part].meet = at >= bottom ? at : INT32_MIN;
        team->done.fetch_add(1, std::memory_order_release);
        w = team->work.load(std::memory_order_acquire);
        i++;
    }
}

// A moment's wait for the team's next pass.
void team_pause(int32_t *spins) {
    if (++*spins < 4096) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        return;
    }
    *spins = 0;
#if SEAM_THREADS
    sched_yield();
#endif
}

// What a thread of the team other than the leader does: takes the chunks of each pass
// published, until the team is done.
void help_team(split_team *team) {
    int32_t const member = team->members.fetch_add(1, std::memory_order_relaxed);
    uint32_t seen = 0;
    int32_t spins = 0;
    for (;;) {
        uint32_t const pass = uint32_t(team->work.load(std::memory_order_acquire) >> 32);
        if (pass == TEAM_DONE) return;
        if (pass != seen) {
            seen = pass;
            take_chunks(team, pass, member);
            spins = 0;
            continue;
        }
        team_pause(&spins);
    }
}

// One half of a pass (forward or backward, on the diagonals hi down to floor) run by the team:
// what forward_half() or backward_half() gives.
template <bool odd, bool forward>
int32_t team_half(split_team *team, int32_t near1, int32_t near2, const sweep_bounds *s, int32_t hi,
                  int32_t floor, bool *long_snake) {
    int32_t const count = (hi - floor) / 2 + 1;
    if (count < 2 * team->chunk_diagonals) {
        return forward ? forward_half<odd>(team->a, near1, team->b, near2, team->fwd, team->bwd, s,
                                           hi, floor, team->snake_length, long_snake)
                       : backward_half<odd>(team->a, near1, team->b, near2, team->bwd, team->fwd, s,
                                            hi, floor, team->snake_length, long_snake);
    }
    int32_t const chunks = count / team->chunk_diagonals < team->threads
                               ? count / team->chunk_diagonals
                               : team->threads;
    team->forward.store(forward ? 1 : 0, std::memory_order_relaxed);
    team->odd.store(odd ? 1 : 0, std::memory_order_relaxed);
    team->near1.store(near1, std::memory_order_relaxed);
    team->near2.store(near2, std::memory_order_relaxed);
    team->hi.store(hi, std::memory_order_relaxed);
    team->count.store(count, std::memory_order_relaxed);
    team->chunks.store(chunks, std::memory_order_relaxed);
    team->fmin.store(s->fmin, std::memory_order_relaxed);
    team->fmax.store(s->fmax, std::memory_order_relaxed);
    team->bmin.store(s->bmin, std::memory_order_relaxed);
    team->bmax.store(s->bmax, std::memory_order_relaxed);
    team->fmid.store(s->fmid, std::memory_order_relaxed);
    team->bmid.store(s->bmid, std::memory_order_relaxed);
    team->done.store(0, std::memory_order_relaxed);
    uint32_t const pass = uint32_t(team->work.load(std::memory_order_relaxed) >> 32) + 1;
    // The bits of chunks that this pass does not have are set, so that no thread can take one with
    // a count of chunks it read of the next pass's task.
    uint64_t const absent = uint32_t(~((uint64_t(1) << chunks) - 1));
    team->work.store((uint64_t(pass) << 32) | absent, std::memory_order_release);
    take_chunks(team, pass, 0);
    int32_t spins = 0;
    while (team->done.load(std::memory_order_acquire) < chunks) team_pause(&spins);
    for (int32_t part = 0; part < chunks; part++) {
        if (team->chunk[part].meet != INT32_MIN) return team->chunk[part].meet;
    }
    return floor - 2;
}

// The split for one parity of the distance between the two start diagonals: it decides which
// sweep can meet the other, so each parity gets its own copy of the sweeps. Each sweep goes
// down its diagonals in runs over which the bound that keeps a position in the range, and
// whether the other sweep has reached the diagonal, stay the same.
template <bool odd>
int split_with_parity(const uint32_t *a, int32_t off1, int32_t lim1, const uint32_t *b,
                      int32_t off2, int32_t lim2, int32_t *fwd, int32_t *bwd, int minimal,
                      split_point *split, const search_limits *limits, split_team *team) {
    int32_t const dmin = off1 - lim2;
    int32_t const dmax = lim1 - off2;
    int32_t const fmid = off1 - off2;
    int32_t const bmid = lim1 - lim2;
    int32_t const snake_length = limits->snake_length;
    int32_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    fwd[fmid] = off1;
    bwd[bmid] = lim1;
    for (int32_t c = 1;; c++) {
        bool long_snake = false;

        if (fmin > dmin) {
            fmin--;
            fwd[fmin - 1] = -1;
        } else {
            fmin++;
        }
        if (fmax < dmax) {
            fmax++;
            fwd[fmax + 1] = -1;
        } else {
            fmax--;
        }
        {
            sweep_bounds const bounds = {fmin, fmax, bmin, bmax, fmid, bmid};
            int32_t const at =
                team != nullptr
                    ? team_half<odd, true>(team, lim1, lim2, &bounds, fmax, fmin, &long_snake)
                    : forward_half<odd>(a, lim1, b, lim2, fwd, bwd, &bounds, fmax, fmin,
                                        snake_length, &long_snake);
            if (at >= fmin) {
                set_split(split, fwd[at], fwd[at] - at, 1, 1);
                return c;
            }
        }

        if (bmin > dmin) {
            bmin--;
            bwd[bmin - 1] = FAR_BACK;
        } else {
            bmin++;
        }
        if (bmax < dmax) {
            bmax++;
            bwd[bmax + 1] = FAR_BACK;
        } else {
            bmax--;
        }
        {
            sweep_bounds const bounds = {fmin, fmax, bmin, bmax, fmid, bmid};
            int32_t const at =
                team != nullptr
                    ? team_half<odd, false>(team, off1, off2, &bounds, bmax, bmin, &long_snake)
                    : backward_half<odd>(a, off1, b, off2, bwd, fwd, &bounds, bmax, bmin,
                                         snake_length, &long_snake);
            if (at >= bmin) {
                set_split(split, bwd[at], bwd[at] - at, 1, 1);
                return c;
            }
        }

        if (minimal) continue;

        if (long_snake && c > limits->heuristic_min_cost) {
            int64_t best = 0;
            for (int32_t d = fmax; d >= fmin; d -= 2) {
                int32_t const i1 = fwd[d];
                int32_t const i2 = i1 - d;
                int64_t const v = int64_t(i1 - off1) + (i2 - off2) - distance(d, fmid);
                if (v > 4 * int64_t(c) && v > best && off1 + snake_length <= i1 && i1 < lim1 &&
                    off2 + snake_length <= i2 && i2 < lim2 &&
                    ends_snake(a, i1, b, i2, snake_length)) {
                    best = v;
                    set_split(split, i1, i2, 1, 0);
                }
            }
            if (best > 0) return c;

            for (int32_t d = bmax; d >= bmin; d -= 2) {
                int32_t const i1 = bwd[d];
                int32_t const i2 = i1 - d;
                int64_t const v = int64_t(lim1 - i1) + (lim2 - i2) - distance(d, bmid);
                if (v > 4 * int64_t(c) && v > best && off1 < i1 && i1 <= lim1 - snake_length &&
                    off2 < i2 && i2 <= lim2 - snake_length &&
                    starts_snake(a, i1, b, i2, snake_length)) {
                    best = v;
                    set_split(split, i1, i2, 0, 1);
                }
            }
            if (best > 0) return c;
        }

        if (c >= limits->max_cost) {
            int64_t fbest = -1;
            int32_t fbest_old = 0;
            for (int32_t d = fmax; d >= fmin; d -= 2) {
                int32_t i1 = fwd[d] < lim1 ? fwd[d] : lim1;
                int32_t i2 = i1 - d;
                if (i2 > lim2) {
                    i1 = lim2 + d;
                    i2 = lim2;
                }
                if (int64_t(i1) + i2 > fbest) {
                    fbest = int64_t(i1) + i2;
                    fbest_old = i1;
                }
            }
            int64_t bbest = FAR_BACK;
            int32_t bbest_old = 0;
            for (int32_t d = bmax; d >= bmin; d -= 2) {
                int32_t i1 = bwd[d] > off1 ? bwd[d] : off1;
                int32_t i2 = i1 - d;
                if (i2 < off2) {
                    i1 = off2 + d;
                    i2 = off2;
                }
                if (int64_t(i1) + i2 < bbest) {
                    bbest = int64_t(i1) + i2;
                    bbest_old = i1;
                }
            }
            if ((int64_t(lim1) + lim2) - bbest < fbest - (int64_t(off1) + off2)) {
                set_split(split, fbest_old, int32_t(fbest - fbest_old), 1, 0);
            } else {
                set_split(split, bbest_old, int32_t(bbest - bbest_old), 0, 1);
            }
            return c;
        }
    }
}

// The split of a large range from the sweeps of its two ends run apart. While the forward
// sweep's positions stay before every position of the backward sweep, old and new alike, the
// two sweeps cannot meet and neither is held back by the other end of the range: each one then
// depends only on where it starts, and the split that split_range() would find follows from the
// two sweeps' passes. A sweep is kept between splits: the part that a split leaves to go on
// starts where the range started or ends where it ended, so one of its sweeps is the one run
// before, and only the other is new. A sweep runs in coordinates of its own, its start at 0,
// over vectors of max_cost diagonals each way.

// What one pass of a sweep leaves: whether it followed a snake longer than snake_length, and
// the point the heuristic would take on its side at that pass. The point is looked for only
// when a split needs it, at the pass the sweep is at; a pass that a sweep left behind without
// the look says so.
enum : uint8_t { POINT_UNKNOWN, POINT_NONE, POINT_FOUND };

struct sweep_pass {
    int32_t point1, point2;
    uint8_t long_snake;
    uint8_t point;  // POINT_*
};

struct end_sweep {
    const uint32_t *a;  // the old classes, rebased at the start
    const uint32_t *b;  // the new classes, rebased at the start
    int32_t end1;       // forward: the view's old end; backward: its old start (local, <= 0)
    int32_t end2;
    int32_t start1;  // the start in the views' coordinates
    int32_t start2;
    int32_t passes;    // passes run
    int32_t far_at;    // the pass at which far1 and far2 were taken (0: not taken)
    int32_t far1;      // forward: the largest old and new positions reached; backward: the
    int32_t far2;      // smallest
    int32_t last_old;  // at max_cost passes: the old position of the cost limit's pick
    int32_t last_sum;  // and its old plus new position
    bool forward;
    bool thorough;     // looks for the point of every pass past heuristic_min_cost
    int32_t *reach;    // diagonal 0 of 2 * max_cost + 5 entries
    sweep_pass *pass;  // pass[1 .. max_cost]
};

// Back to before the first pass, from the same start.
void rewind_sweep(end_sweep *sweep) {
    sweep->passes = 0;
    sweep->far_at = 0;
    sweep->reach[0] = 0;
}

void start_sweep(end_sweep *sweep, const search_view *old_view, const search_view *new_view,
                 int32_t start1, int32_t start2) {
    sweep->a = old_view->classes + start1;
    sweep->b = new_view->classes + start2;
    sweep->start1 = start1;
    sweep->start2 = start2;
    sweep->end1 = sweep->forward ? old_view->count - start1 : -start1;
    sweep->end2 = sweep->forward ? new_view->count - start2 : -start2;
    sweep->thorough = false;
    rewind_sweep(sweep);
}

// Pass c of a sweep, as split_with_parity() runs it on the diagonals -c .. c, in runs over
// which one bound alone keeps a position: for the forward sweep the old end on d >= t, for the
// backward one the old start on d <= t.
void run_pass(end_sweep *s, int32_t c, const search_limits *limits) {
    int32_t *const reach = s->reach;
    int32_t const t = s->end1 - s->end2;
    int32_t const length = limits->snake_length;
    bool long_snake = false;
    reach[-c - 1] = s->forward ? -1 : FAR_BACK;
    reach[c + 1] = s->forward ? -1 : FAR_BACK;
    for (int32_t d = c; d >= -c;) {
        if (s->forward) {
            bool const old_bound = d >= t;
            int32_t const lo = run_low(d, -c, old_bound ? t : -c, -c);
            d = old_bound ? forward_run<false, true>(s->a, s->end1, s->b, s->end2, reach, nullptr,
                                                     d, lo, length, &long_snake)
                          : forward_run<false, false>(s->a, s->end1, s->b, s->end2, reach, nullptr,
                                                      d, lo, length, &long_snake);
        } else {
            bool const old_bound = d <= t;
            int32_t const lo = run_low(d, -c, old_bound ? -c : t + 1, -c);
            d = old_bound ? backward_run<false, true>(s->a, s->end1, s->b, s->end2, reach, nullptr,
                                                      d, lo, length, &long_snake)
                          : backward_run<false, false>(s->a, s->end1, s->b, s->end2, reach, nullptr,
                                                       d, lo, length, &long_snake);
        }
    }
    s->pass[c] = sweep_pass{0, 0, uint8_t(long_snake), POINT_UNKNOWN};
    if (c == limits->max_cost) {
        // The cost limit's pick: the first diagonal that got farthest from the start.
        int64_t pick = s->forward ? -1 : FAR_BACK;
        for (int32_t d = c; d >= -c; d -= 2) {
            int64_t const sum = int64_t(reach[d]) + (reach[d] - d);
            if (s->forward ? sum > pick : sum < pick) {
                pick = sum;
                s->last_old = reach[d];
            }
        }
        s->last_sum = int32_t(pick);
    }
}

// Looks for the heuristic's point of the sweep's current pass, as split_with_parity() does.
void find_point(end_sweep *s, const search_limits *limits) {
    int32_t const c = s->passes;
    int32_t const length = limits->snake_length;
    const int32_t *const reach = s->reach;
    sweep_pass *const p = &s->pass[c];
    p->point = POINT_NONE;
    int64_t best = 0;
    for (int32_t d = c; d >= -c; d -= 2) {
        int32_t const i1 = reach[d];
        int32_t const i2 = i1 - d;
        if (s->forward) {
            int64_t const v = int64_t(i1) + i2 - distance(d, 0);
            if (v > 4 * int64_t(c) && v > best && length <= i1 && length <= i2 && i1 < s->end1 &&
                i2 < s->end2 && ends_snake(s->a, i1, s->b, i2, length)) {
                best = v;
                *p = sweep_pass{i1, i2, p->long_snake, POINT_FOUND};
            }
        } else {
            int64_t const v = -(int64_t(i1) + i2) - distance(d, 0);
            if (v > 4 * int64_t(c) && v > best && i1 <= -length && i2 <= -length && s->end1 < i1 &&
                s->end2 < i2 && starts_snake(s->a, i1, s->b, i2, length)) {
                best = v;
                *p = sweep_pass{i1, i2, p->long_snake, POINT_FOUND};
            }
        }
    }
}

// The farthest positions of the sweep's current pass; those of every pass before are no farther.
void take_far(end_sweep *s) {
    if (s->far_at == s->passes) return;
    int32_t const c = s->passes;
    int32_t far1 = 0, far2 = 0;
    for (int32_t d = c; d >= -c; d -= 2) {
        int32_t const i1 = s->reach[d];
        int32_t const i2 = i1 - d;
        if (s->forward ? i1 > far1 : i1 < far1) far1 = i1;
        if (s->forward ? i2 > far2 : i2 < far2) far2 = i2;
    }
    s->far1 = far1;
    s->far2 = far2;
    s->far_at = c;
}

void run_to(end_sweep *s, int32_t c, const search_limits *limits) {
    while (s->passes < c) {
        s->passes++;
        run_pass(s, s->passes, limits);
        if (s->thorough && s->passes > limits->heuristic_min_cost) find_point(s, limits);
    }
}

// The point of a sweep at pass c. A sweep that went past c without looking is run again from
// its start, looking at every pass from then on: it is one that splits keep going back to.
uint8_t point_at(end_sweep *s, int32_t c, const search_limits *limits) {
    if (s->pass[c].point == POINT_UNKNOWN && s->passes > c) {
        int32_t const passes = s->passes;
        rewind_sweep(s);
        s->thorough = true;
        run_to(s, passes, limits);
    }
    if (s->pass[c].point == POINT_UNKNOWN) find_point(s, limits);
    return s->pass[c].point;
}

// The two sweeps of the split from the ends and what they need.
struct end_sweeps {
    const search_view *old_view;
    const search_view *new_view;
    end_sweep front;
    end_sweep back;
    void *block;  // null until the first range that takes the split from the ends
};

// Whether a range takes the split from its ends: a heuristic one whose sides are longer than
// the passes of a split, so that no pass is cut at the range's corners.
bool takes_end_split(const pending_range &r, const search_limits *limits) {
    return r.minimal == 0 && r.lim1 - r.off1 > 2 * limits->max_cost &&
           r.lim2 - r.off2 > 2 * limits->max_cost;
}

// The split from the ends' sweeps: 1 with split set to what split_range() gives, 0 when the
// sweeps come too close for it (split_range() must run).
int split_from_ends(end_sweeps *sweeps, const pending_range &r, const search_limits *limits,
                    split_point *split) {
    end_sweep *const f = &sweeps->front;
    end_sweep *const k = &sweeps->back;
    if (f->passes == 0 || f->start1 != r.off1 || f->start2 != r.off2) {
        start_sweep(f, sweeps->old_view, sweeps->new_view, r.off1, r.off2);
    }
    if (k->passes == 0 || k->start1 != r.lim1 || k->start2 != r.lim2) {
        start_sweep(k, sweeps->old_view, sweeps->new_view, r.lim1, r.lim2);
    }
    int32_t c = 1;
    int found = 0;  // 1: the forward point of pass c, 2: the backward one, 0: the cost limit's
    for (; c <= limits->max_cost; c++) {
        run_to(f, c, limits);
        run_to(k, c, limits);
        if (c <= limits->heuristic_min_cost ||
            (f->pass[c].long_snake == 0 && k->pass[c].long_snake == 0)) {
            continue;
        }
        if (point_at(f, c, limits) == POINT_FOUND) {
            found = 1;
            break;
        }
        if (point_at(k, c, limits) == POINT_FOUND) {
            found = 2;
            break;
        }
    }
    // The sweeps must not have met by the pass that decides, nor reached the range's far end:
    // their farthest positions now are at least those of that pass.
    take_far(f);
    take_far(k);
    if (int64_t(r.off1) + f->far1 >= int64_t(r.lim1) + k->far1 ||
        int64_t(r.off2) + f->far2 >= int64_t(r.lim2) + k->far2) {
        return 0;
    }
    if (found == 1) {
        set_split(split, r.off1 + f->pass[c].point1, r.off2 + f->pass[c].point2, 1, 0);
    } else if (found == 2) {
        set_split(split, r.lim1 + k->pass[c].point1, r.lim2 + k->pass[c].point2, 0, 1);
    } else if (-int64_t(k->last_sum) < f->last_sum) {
        set_split(split, r.off1 + f->last_old, r.off2 + (f->last_sum - f->last_old), 1, 0);
    } else {
        set_split(split, r.lim1 + k->last_old, r.lim2 + (k->last_sum - k->last_old), 0, 1);
    }
    return 1;
}

int init_end_sweeps(end_sweeps *sweeps, const search_limits *limits) {
    int64_t const diagonals = 2 * int64_t(limits->max_cost) + 5;
    int64_t const reach_bytes = 2 * diagonals * int64_t(sizeof(int32_t));
    int64_t const pass_bytes = 2 * (int64_t(limits->max_cost) + 1) * int64_t(sizeof(sweep_pass));
    sweeps->block = engine_allocate_array(reach_bytes + pass_bytes, 1);
    if (sweeps->block == nullptr) return -1;
    auto *const passes = static_cast<sweep_pass *>(sweeps->block);
    auto *const reach = reinterpret_cast<int32_t *>(passes + 2 * (int64_t(limits->max_cost) + 1));
    sweeps->front.forward = true;
    sweeps->front.pass = passes;
    sweeps->front.reach = reach + limits->max_cost + 2;
    sweeps->front.passes = 0;
    sweeps->back.forward = false;
    sweeps->back.pass = passes + limits->max_cost + 1;
    sweeps->back.reach = reach + diagonals + limits->max_cost + 2;
    sweeps->back.passes = 0;
    return 0;
}

}  // namespace

int split_range(const uint32_t *a, int32_t off1, int32_t lim1, const uint32_t *b, int32_t off2,
                int32_t lim2, int32_t *fwd, int32_t *bwd, int minimal, split_point *split,
                const search_limits *limits) {
    bool const odd = (((off1 - off2) - (lim1 - lim2)) & 1) != 0;
    return odd ? split_with_parity<true>(a, off1, lim1, b, off2, lim2, fwd, bwd, minimal, split,
                                         limits, nullptr)
               : split_with_parity<false>(a, off1, lim1, b, off2, lim2, fwd, bwd, minimal, split,
                                          limits, nullptr);
}

namespace {

// Where a compare on threads hands the larger part of a split to the other threads: a range of
// at least min_part lines goes to the queue (in the coordinates of the whole views, which are
// origin1 and origin2 lines before those of the compare), while the queue has room.
struct hand_off {
    work_queue *queue;
    int32_t origin1;
    int32_t origin2;
    int64_t min_part;
    // The two parts of the split at which a compare ends (returning 1), handed over once its
    // reach vectors are released.
    pending_range *last_parts;
};

// Parts smaller than this are not handed to other threads by a compare that goes on with the
// larger part: they cost less than the hand-off.
constexpr int64_t SMALLEST_HANDED_PART = 256;

// The smallest part a compare hands over, for ranges handed over from min_part lines on.
int64_t smallest_handed(int64_t min_part) {
    return min_part < SMALLEST_HANDED_PART ? min_part : SMALLEST_HANDED_PART;
}

int compare_ranges(const search_view *old_view, pending_range r, int32_t *fwd, int32_t *bwd,
                   const search_limits *limits, const hand_off *shared, end_sweeps *sweeps);

// Strips r of its equal ends. When that leaves one side empty, marks the lines of the other
// changed and returns true: nothing of r is left to compare.
bool settle_range(const search_view *old_view, const search_view *new_view, pending_range *r) {
    const uint32_t *const a = old_view->classes;
    const uint32_t *const b = new_view->classes;
    {
        ptrdiff_t const d = ptrdiff_t(r->off1) - r->off2;
        ptrdiff_t const limit = r->lim1 < r->lim2 + d ? r->lim1 : r->lim2 + d;
        int32_t const head = int32_t(run_end(a, b, r->off1, d, limit) - r->off1);
        r->off1 += head;
        r->off2 += head;
    }
    {
        ptrdiff_t const d = ptrdiff_t(r->lim1) - r->lim2;
        ptrdiff_t const limit = r->off1 > r->off2 + d ? r->off1 : r->off2 + d;
        int32_t const tail = int32_t(r->lim1 - run_start(a, b, r->lim1, d, limit));
        r->lim1 -= tail;
        r->lim2 -= tail;
    }
    if (r->off1 != r->lim1 && r->off2 != r->lim2) return false;
    if (r->off1 == r->lim1) {
        mark_lines(new_view, r->off2, r->lim2);
    } else {
        mark_lines(old_view, r->off1, r->lim1);
    }
    return true;
}

// The compare keeps the sweeps of the split from the ends while it runs: made at its first range
// that takes that split, and released as it ends. Returns 0; 1 when it ended on a split whose
// smaller part it left in shared->last_part (only with shared); -1 only when the sweeps cannot
// be made.
int compare_range_with(const search_view *old_view, int32_t off1, int32_t lim1,
                       const search_view *new_view, int32_t off2, int32_t lim2, int32_t *fwd,
                       int32_t *bwd, int minimal, const search_limits *limits,
                       const hand_off *shared) {
    end_sweeps sweeps = {};
    sweeps.old_view = old_view;
    sweeps.new_view = new_view;
    int const rc = compare_ranges(old_view, pending_range{off1, lim1, off2, lim2, minimal}, fwd,
                                  bwd, limits, shared, &sweeps);
    if (sweeps.block != nullptr) engine_release(sweeps.block);
    return rc;
}

int compare_ranges(const search_view *old_view, pending_range r, int32_t *fwd, int32_t *bwd,
                   const search_limits *limits, const hand_off *shared, end_sweeps *sweeps) {
    const search_view *const new_view = sweeps->new_view;
    const uint32_t *const a = old_view->classes;
    const uint32_t *const b = new_view->classes;
    pending_range pending[MAX_PENDING];
    int depth = 0;
    for (;;) {
        if (settle_range(old_view, new_view, &r)) {
            if (depth == 0) return 0;
            r = pending[--depth];
            continue;
        }
        split_point split;
        bool const from_ends = takes_end_split(r, limits);
        if (from_ends && sweeps->block == nullptr && init_end_sweeps(sweeps, limits) < 0) {
            return -1;
        }
        if (!from_ends || split_from_ends(sweeps, r, limits, &split) == 0) {
            split_range(a, r.off1, r.lim1, b, r.off2, r.lim2, fwd, bwd, r.minimal, &split, limits);
        }
        assert(r.off1 <= split.old_pos && split.old_pos <= r.lim1);
        assert(r.off2 <= split.new_pos && split.new_pos <= r.lim2);
        pending_range const lower = {r.off1, split.old_pos, r.off2, split.new_pos,
                                     split.lower_minimal};
        pending_range const upper = {split.old_pos, r.lim1, split.new_pos, r.lim2,
                                     split.upper_minimal};
        // The larger part waits, or goes to another thread; the smaller, at most half the
        // range, goes on at once.
        bool const lower_first = range_size(lower) <= range_size(upper);
        pending_range const waiting = lower_first ? upper : lower;
        r = lower_first ? lower : upper;
        // A larger part that goes on from one of this split's sweeps stays here with them, and
        // the smaller part goes to the other threads.
        if (shared != nullptr && sweeps->block != nullptr && takes_end_split(waiting, limits) &&
            range_size(r) >= smallest_handed(shared->min_part)) {
            pending_range const part = {r.off1 + shared->origin1, r.lim1 + shared->origin1,
                                        r.off2 + shared->origin2, r.lim2 + shared->origin2,
                                        r.minimal};
            if (work_queue_push(shared->queue, &part)) {
                r = waiting;
                continue;
            }
        }
        if (shared != nullptr && range_size(waiting) >= shared->min_part) {
            pending_range const whole = {
                waiting.off1 + shared->origin1, waiting.lim1 + shared->origin1,
                waiting.off2 + shared->origin2, waiting.lim2 + shared->origin2, waiting.minimal};
            // With nothing else waiting here, the smaller part goes too, however small: this
            // compare ends, and both parts are handed over once its reach vectors are
            // released, so that the vectors of the ranges being compared at one time, which
            // are disjoint, add up to about one pair for the whole.
            if (depth == 0) {
                shared->last_parts[0] = whole;
                shared->last_parts[1] = {r.off1 + shared->origin1, r.lim1 + shared->origin1,
                                         r.off2 + shared->origin2, r.lim2 + shared->origin2,
                                         r.minimal};
                return 1;
            }
            if (work_queue_push(shared->queue, &whole)) continue;
        }
        assert(depth < MAX_PENDING);
        pending[depth++] = waiting;
    }
}

}  // namespace

int compare_range(const search_view *old_view, int32_t off1, int32_t lim1,
                  const search_view *new_view, int32_t off2, int32_t lim2, int32_t *fwd,
                  int32_t *bwd, int minimal, const search_limits *limits) {
    return compare_range_with(old_view, off1, lim1, new_view, off2, lim2, fwd, bwd, minimal, limits,
                              nullptr);
}

namespace {

// A compare on threads: each thread takes a range from the queue and compares it in coordinates
// of its own (its first lines at 0), with reach vectors sized to it, handing the larger part of
// each split to the queue while that part is large. A range is compared the same way wherever
// and whenever it is (see the top of the file), and the sweeps compare positions and diagonals
// only with one another, so the splits, and the marks, are those of the compare on one thread.
// The ranges being compared at one time are disjoint, and a compare that hands its last two
// parts over releases its vectors first, so the vectors of the search take about one pair for the
// whole: on bench's 16M tree-churn, unrelated and text-10pct pairs, all that the search
// allocates came to at most 1.05 pairs at 8 threads (bench/search_peak.cpp). The rest is a compare
// that keeps the larger part of a split beside its sweeps from the ends and hands the smaller over:
// it holds the vectors of its whole range meanwhile.
struct shared_compare {
    const search_view *old_view;
    const search_view *new_view;
    const search_limits *limits;
    work_queue *queue;
    int64_t min_part;
    std::atomic<bool> failed;
};

// Compares r with reach vectors sized to it; with hand_over, parts of it go to the queue.
void compare_part(shared_compare *job, const pending_range &r, bool hand_over) {
    int32_t const n1 = r.lim1 - r.off1;
    int32_t const n2 = r.lim2 - r.off2;
    int64_t const n = int64_t(n1) + n2 + 3;
    auto *const vectors = static_cast<int32_t *>(engine_allocate_array(2 * n, sizeof(int32_t)));
    if (vectors == nullptr) {
        job->failed.store(true, std::memory_order_relaxed);
        return;
    }
    search_view const a = {n1, job->old_view->classes + r.off1, job->old_view->lines + r.off1,
                           job->old_view->changed};
    search_view const b = {n2, job->new_view->classes + r.off2, job->new_view->lines + r.off2,
                           job->new_view->changed};
    pending_range last_parts[2];
    hand_off const shared = {job->queue, r.off1, r.off2, job->min_part, last_parts};
    int const rc = compare_range_with(&a, 0, n1, &b, 0, n2, vectors + n2 + 1, vectors + n + n2 + 1,
                                      r.minimal, job->limits, hand_over ? &shared : nullptr);
    if (rc < 0) job->failed.store(true, std::memory_order_relaxed);
    engine_release(vectors);
    if (rc != 1) return;
    // A part that finds the queue full is compared here, whole: the other threads have work.
    for (const pending_range &part : last_parts) {
        if (!work_queue_push(job->queue, &part)) compare_part(job, part, false);
    }
}

void compare_taken(void *context, void *item) {
    pending_range r;
    memcpy(&r, item, sizeof r);
    compare_part(static_cast<shared_compare *>(context), r, true);
}

// Ranges the queue holds at most; a part that finds it full is compared where it was split.
constexpr int64_t MAX_QUEUED_RANGES = int64_t(1) << 16;

}  // namespace

namespace {

// The splits of a minimal compare's first levels, each run by a team of all the threads (see
// split_team): the first split of a range costs about as much as all the splits of its parts
// together, so the first levels would leave most threads waiting. The ranges they leave go to
// the queue.
struct team_run {
    split_team team;
    const search_view *old_view;
    const search_view *new_view;
    const search_limits *limits;
    int32_t levels;
    int64_t range_from;  // ranges (lines of both sides) below this are left to the queue unsplit
    std::atomic<int32_t> leader;
    pending_range left[64];  // the ranges left after the levels
    int32_t left_count;
};

// Ranges (lines of both sides) below which the levels leave a range unsplit for the queue, at
// most.
constexpr int64_t TEAM_RANGE_FROM = int64_t(1) << 12;

void lead_team(team_run *run) {
    pending_range ranges[2][64];
    int32_t count = 1;
    ranges[0][0] = {0, run->old_view->count, 0, run->new_view->count, 1};
    for (int32_t level = 0; level < run->levels; level++) {
        const pending_range *const from = ranges[level & 1];
        pending_range *const to = ranges[(level + 1) & 1];
        int32_t next = 0;
        for (int32_t i = 0; i < count; i++) {
            pending_range r = from[i];
            if (settle_range(run->old_view, run->new_view, &r)) continue;
            if (range_size(r) < run->range_from) {
                to[next++] = r;
                continue;
            }
            split_point split;
            bool const odd = (((r.off1 - r.off2) - (r.lim1 - r.lim2)) & 1) != 0;
            if (odd) {
                split_with_parity<true>(run->team.a, r.off1, r.lim1, run->team.b, r.off2, r.lim2,
                                        run->team.fwd, run->team.bwd, 1, &split, run->limits,
                                        &run->team);
            } else {
                split_with_parity<false>(run->team.a, r.off1, r.lim1, run->team.b, r.off2, r.lim2,
                                         run->team.fwd, run->team.bwd, 1, &split, run->limits,
                                         &run->team);
            }
            to[next++] = {r.off1, split.old_pos, r.off2, split.new_pos, 1};
            to[next++] = {split.old_pos, r.lim1, split.new_pos, r.lim2, 1};
        }
        count = next;
    }
    memcpy(run->left, ranges[run->levels & 1], size_t(count) * sizeof(pending_range));
    run->left_count = count;
}

void team_part(void *context, int32_t) {
    auto *const run = static_cast<team_run *>(context);
    if (run->leader.exchange(1, std::memory_order_acq_rel) != 0) {
        help_team(&run->team);
        return;
    }
    lead_team(run);
    run->team.work.store(uint64_t(TEAM_DONE) << 32, std::memory_order_release);
}

// Splits the whole of a minimal compare's views by levels (see team_run) on up to threads
// threads into the ranges it pushes to queue, with one pair of reach vectors for the whole,
// released before the queue runs. Ranges and chunks are as large as min_part at least where that
// is below TEAM_RANGE_FROM or TEAM_CHUNK_DIAGONALS. Returns 0, or -1 when memory runs out.
int split_levels(const search_view *old_view, const search_view *new_view,
                 const search_limits *limits, int32_t threads, int64_t min_part,
                 work_queue *queue) {
    int64_t const n = int64_t(old_view->count) + new_view->count + 3;
    auto *const vectors = static_cast<int32_t *>(engine_allocate_array(2 * n, sizeof(int32_t)));
    if (vectors == nullptr) return -1;
    team_run whole;
    team_run *const run = &whole;
    run->range_from = min_part < TEAM_RANGE_FROM ? min_part : TEAM_RANGE_FROM;
    run->team.chunk_diagonals =
        min_part < TEAM_CHUNK_DIAGONALS ? int32_t(min_part) : TEAM_CHUNK_DIAGONALS;
    run->team.a = old_view->classes;
    run->team.b = new_view->classes;
    run->team.fwd = vectors + new_view->count + 1;
    run->team.bwd = vectors + n + new_view->count + 1;
    run->team.snake_length = limits->snake_length;
    run->team.threads = threads < TEAM_MOST_CHUNKS ? threads : TEAM_MOST_CHUNKS;
    run->team.work.store(0, std::memory_order_relaxed);
    run->team.done.store(0, std::memory_order_relaxed);
    run->team.members.store(1, std::memory_order_relaxed);
    run->old_view = old_view;
    run->new_view = new_view;
    run->limits = limits;
    run->levels = 0;
    while (run->levels < 6 && (int32_t(1) << run->levels) < threads) run->levels++;
    run->leader.store(0, std::memory_order_relaxed);
    run->left_count = 0;
    parallel_run(threads, threads, team_part, run);
    engine_release(vectors);
    for (int32_t i = 0; i < run->left_count; i++) (void)work_queue_push(queue, &run->left[i]);
    return 0;
}

}  // namespace

int compare_range_threads(const search_view *old_view, const search_view *new_view, int minimal,
                          const search_limits *limits, int32_t threads, int64_t min_part) {
    pending_range const whole = {0, old_view->count, 0, new_view->count, minimal};
    shared_compare job;
    job.old_view = old_view;
    job.new_view = new_view;
    job.limits = limits;
    job.min_part = min_part > 1 ? min_part : 1;
    job.failed.store(false, std::memory_order_relaxed);
    int64_t const most = range_size(whole) / smallest_handed(job.min_part) + 64;
    job.queue = work_queue_create(int32_t(sizeof(pending_range)),
                                  int32_t(most < MAX_QUEUED_RANGES ? most : MAX_QUEUED_RANGES));
    if (job.queue == nullptr) return -1;
    if (minimal != 0 && threads > 1) {
        if (split_levels(old_view, new_view, limits, threads, job.min_part, job.queue) < 0) {
            work_queue_release(job.queue);
            return -1;
        }
    } else {
        (void)work_queue_push(job.queue, &whole);
    }
    parallel_run_queue(threads, job.queue, compare_taken, &job);
    work_queue_release(job.queue);
    return job.failed.load(std::memory_order_relaxed) ? -1 : 0;
}

int64_t search_views_of(diff_env *env, search_view *old_view, search_view *new_view,
                        search_limits *limits) {
    int32_t const k1 = env->old_side.kept_count;
    int32_t const k2 = env->new_side.kept_count;
    int64_t const n = int64_t(k1) + k2 + 3;
    if (n > INT32_MAX) return -1;
    int32_t const root = rough_sqrt(int32_t(n));
    *limits = {root > 256 ? root : 256, 20, 256};
    *old_view = {k1, env->old_side.kept_class, env->old_side.kept_index, env->old_side.changed};
    *new_view = {k2, env->new_side.kept_class, env->new_side.kept_index, env->new_side.changed};
    return n;
}

int diff_search(memfile *old_file, memfile *new_file, diff_options options, diff_env *env) {
    return diff_search_threads(old_file, new_file, options, env, 1);
}

int diff_search_threads(memfile *old_file, memfile *new_file, diff_options options, diff_env *env,
                        int32_t threads) {
    if (prepare_env(old_file, new_file, options, env, threads) < 0) return -1;
    search_view old_view, new_view;
    search_limits limits;
    int64_t const n = search_views_of(env, &old_view, &new_view, &limits);
    if (n < 0) {
        release_env(env);
        return -1;
    }
    int32_t const k1 = old_view.count;
    int32_t const k2 = new_view.count;
    int const minimal = (options & DIFF_MINIMAL) != 0 ? 1 : 0;
    if (int64_t(k1) + k2 >= SEARCH_THREADS_FROM &&
        threads_for_size(threads, int64_t(k1) + k2, SEARCH_LINES_PER_PART) > 1) {
        if (compare_range_threads(&old_view, &new_view, minimal, &limits, threads,
                                  SEARCH_LINES_PER_PART) < 0) {
            release_env(env);
            return -1;
        }
        return 0;
    }
    auto *const vectors = static_cast<int32_t *>(engine_allocate_array(2 * n, sizeof(int32_t)));
    if (vectors == nullptr) {
        release_env(env);
        return -1;
    }
    int const rc = compare_range(&old_view, 0, k1, &new_view, 0, k2, vectors + k2 + 1,
                                 vectors + n + k2 + 1, minimal, &limits);
    engine_release(vectors);
    if (rc < 0) release_env(env);
    return rc;
}
