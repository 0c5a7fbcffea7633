// prepare_env.cpp - line preparation: the two files are split into line records, every distinct
// line content gets one class id shared by both sides, the common head and tail are trimmed, and
// lines without a useful counterpart are marked changed before the search sees them. The
// splitting, the hash and the classifier have files of their own; this one trims and discards.
#include "textdiff/prepare_env.h"

#include <string.h>

#include "memory/grow_array.h"
#include "memory/parallel.h"
#include "memory/wide_size.h"
#include "textdiff/line_classifier.h"
#include "textdiff/line_split.h"

namespace {

// Makes the marks and search arrays of a classified side; they hold the middle lines only. On
// failure what this call allocated is freed.
int finish_side(diff_side *side) {
    int32_t const count = side->line_count;
    int64_t const middle = int64_t(side->middle_last) - side->middle_first + 1;
    auto *const changed_block = static_cast<char *>(engine_allocate_array(count, 1, 2));
    if (changed_block == nullptr) return -1;
    memset(changed_block, 0, size_t(count) + 2);
    side->kept_index = static_cast<int32_t *>(engine_allocate_array(middle + 1, sizeof(int32_t)));
    if (side->kept_index == nullptr) goto release_changed;
    side->kept_class = static_cast<uint32_t *>(engine_allocate_array(middle + 1, sizeof(uint32_t)));
    if (side->kept_class == nullptr) goto release_kept_index;
    side->changed = changed_block + 1;
    side->kept_count = 0;
    return 0;

release_kept_index:
    engine_release(side->kept_index);
    side->kept_index = nullptr;
release_changed:
    engine_release(changed_block);
    return -1;
}

void trim_common(diff_env *env) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    int32_t const n = a->line_count < b->line_count ? a->line_count : b->line_count;
    const line_record *const ra = a->records;
    const line_record *const rb = b->records;
    int32_t head = 0;
    while (head < n && ra[head].class_id == rb[head].class_id) head++;
    int32_t tail = 0;
    while (tail < n - head &&
           ra[a->line_count - 1 - tail].class_id == rb[b->line_count - 1 - tail].class_id) {
        tail++;
    }
    a->middle_first = head;
    b->middle_first = head;
    a->middle_last = a->line_count - tail - 1;
    b->middle_last = b->line_count - tail - 1;
}

// Marks the middle lines from to to of side by how many lines of the other side share their
// class (counted over the whole other side, head and tail included); shift picks the other
// side's counter.
void mark_matches(const diff_side *side, const uint32_t *counts, int shift, char *marks,
                  int32_t from, int32_t to) {
    int32_t const limit = rough_sqrt(side->line_count) < 1024 ? rough_sqrt(side->line_count) : 1024;
    const line_record *const records = side->records;
    for (int32_t i = from; i < to; i++) {
        int32_t const count = int32_t((counts[records[i].class_id] >> shift) & 0xffff);
        marks[i] = char(count == 0 ? MATCH_NONE : count >= limit ? MATCH_MANY : MATCH_SOME);
    }
}

// Whether middle line i of side takes part in the search. With keep_frequent (a search that
// must find the shortest script) every line with a match does: a frequent line dropped is a
// line that an edit script may have kept.
bool keeps(const diff_side *side, const char *marks, int32_t i, bool keep_frequent) {
    // A frequent line next to a line with some matches, or at an end of the middle, stays
    // without the look at its neighbourhood.
    return marks[i] == MATCH_SOME ||
           (marks[i] == MATCH_MANY &&
            (keep_frequent || i == side->middle_first || marks[i - 1] == MATCH_SOME ||
             i == side->middle_last || marks[i + 1] == MATCH_SOME ||
             !discard_frequent(marks, i, side->middle_first, side->middle_last)));
}

void keep_lines(diff_side *side, const char *marks, bool keep_frequent) {
    int32_t k = 0;
    const line_record *const records = side->records;
    for (int32_t i = side->middle_first; i <= side->middle_last; i++) {
        if (keeps(side, marks, i, keep_frequent)) {
            side->kept_index[k] = i;
            side->kept_class[k] = records[i].class_id;
            k++;
        } else {
            side->changed[i] = 1;
        }
    }
    side->kept_count = k;
}

// The discard step on threads: the middle of each side is cut into ranges, whose lines are
// marked, then tell whether they stay, then are gathered into the search arrays from where the
// ranges before left off; each of the three waits for the one before over all ranges.
struct discard_job {
    diff_side *sides[2];
    const uint32_t *counts;
    char *marks[2];
    int32_t ranges;  // per side
    int32_t *kept;   // the lines kept in each range, both sides' ranges in a row
    int step;        // 0: marks, 1: stay or go, 2: gather
    bool keep_frequent;
};

void discard_range(void *context, int32_t part) {
    auto *const job = static_cast<discard_job *>(context);
    int const s = part / job->ranges;
    int32_t const r = part % job->ranges;
    diff_side *const side = job->sides[s];
    char *const marks = job->marks[s];
    int64_t const middle = int64_t(side->middle_last) - side->middle_first + 1;
    int32_t const from = side->middle_first + int32_t(part_start(middle, job->ranges, r));
    int32_t const to = side->middle_first + int32_t(part_start(middle, job->ranges, r + 1));
    if (job->step == 0) {
        mark_matches(side, job->counts, s == 0 ? 16 : 0, marks, from, to);
    } else if (job->step == 1) {
        int32_t kept = 0;
        for (int32_t i = from; i < to; i++) {
            if (keeps(side, marks, i, job->keep_frequent)) {
                kept++;
            } else {
                side->changed[i] = 1;
            }
        }
        job->kept[part] = kept;
    } else {
        int32_t k = job->kept[part];
        for (int32_t i = from; i < to; i++) {
            if (side->changed[i] != 0) continue;
            side->kept_index[k] = i;
            side->kept_class[k] = side->records[i].class_id;
            k++;
        }
    }
}

// One scratch block holds the match marks of both sides, indexed by line number; only the marks
// of the middles are written and read.
int discard_lines(diff_env *env, const uint32_t *counts, int32_t threads, bool keep_frequent) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    int64_t const mark_bytes = int64_t(a->line_count) + b->line_count + 2;
    auto *const scratch = static_cast<char *>(engine_allocate_array(mark_bytes, 1));
    if (scratch == nullptr) return -1;
    char *const old_marks = scratch;
    char *const new_marks = scratch + a->line_count + 1;
    if (threads > 1) {
        discard_job job = {{a, b},  counts, {old_marks, new_marks}, threads * 4,
                           nullptr, 0,      keep_frequent};
        job.kept = static_cast<int32_t *>(engine_allocate_array(2 * job.ranges, sizeof(int32_t)));
        if (job.kept == nullptr) {
            engine_release(scratch);
            return -1;
        }
        for (job.step = 0; job.step < 3; job.step++) {
            if (job.step == 2) {
                // Each range's count becomes the place of its first kept line.
                for (int s = 0; s < 2; s++) {
                    int32_t k = 0;
                    for (int32_t r = 0; r < job.ranges; r++) {
                        int32_t const kept = job.kept[s * job.ranges + r];
                        job.kept[s * job.ranges + r] = k;
                        k += kept;
                    }
                    job.sides[s]->kept_count = k;
                }
            }
            parallel_run(threads, 2 * job.ranges, discard_range, &job);
        }
        engine_release(job.kept);
        engine_release(scratch);
        return 0;
    }
    mark_matches(a, counts, 16, old_marks, a->middle_first, a->middle_last + 1);
    mark_matches(b, counts, 0, new_marks, b->middle_first, b->middle_last + 1);
    keep_lines(a, old_marks, keep_frequent);
    keep_lines(b, new_marks, keep_frequent);
    engine_release(scratch);
    return 0;
}

void release_if(void *pointer) {
    if (pointer != nullptr) engine_release(pointer);
}

}  // namespace

int rough_sqrt(int32_t n) {
    if (n <= 0) return 1;
    int r = 1;
    do {
        n >>= 2;
        r *= 2;
    } while (n != 0);
    return r;
}

bool discard_frequent(const char *marks, int32_t i, int32_t first, int32_t last) {
    int32_t const lo = i - first > 100 ? i - 100 : first;
    int32_t const hi = last - i > 100 ? i + 100 : last;
    if (i - 1 < lo) return false;
    int32_t z_before = 0, m_before = 1;
    for (int32_t j = i - 1; j >= lo && marks[j] != MATCH_SOME; j--) {
        if (marks[j] == MATCH_NONE) {
            z_before++;
        } else {
            m_before++;
        }
    }
    if (z_before == 0 || i + 1 > hi) return false;
    int32_t z_after = 0, m_after = 1;
    for (int32_t j = i + 1; j <= hi && marks[j] != MATCH_SOME; j++) {
        if (marks[j] == MATCH_NONE) {
            z_after++;
        } else {
            m_after++;
        }
    }
    if (z_after == 0) return false;
    int32_t const many = m_before + m_after;
    return 4 * many < many + z_before + z_after;
}

namespace {

// Splits and classifies both files on the caller's thread. Returns 0 with the counts in
// *counts, or -1 with env released.
int classify_one_thread(memfile *old_file, memfile *new_file, diff_env *env, uint32_t **counts) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    bool const swept =
        memfile_is_single_block(old_file) != 0 && memfile_is_single_block(new_file) != 0;
    int64_t capacity = starting_capacity(new_file);
    int32_t old_size = 0;
    int32_t new_size = 0;
    const char *old_data = nullptr;
    const char *new_data = nullptr;
    if (read_side(old_file, starting_capacity(old_file), a, true) < 0) return -1;
    if (swept) {
        old_data = memfile_first_block(old_file, &old_size);
        new_data = memfile_first_block(new_file, &new_size);
        // The new side mostly repeats the old one: its lines are about as long.
        if (old_size > 0) {
            int64_t const likely = int64_t(a->line_count) * new_size / old_size + 1;
            capacity = grow_array_start(likely > capacity ? likely : capacity, sizeof(line_record));
        }
        if (grow_array(&b->records, &capacity, capacity) < 0) goto fail;
    } else if (read_side(new_file, capacity, b, false) < 0) {
        goto fail;
    }
    if (classify_both(env, swept, old_data + old_size, new_data, new_data + new_size, capacity,
                      counts) < 0) {
        goto fail;
    }
    return 0;

fail:
    release_env(env);
    return -1;
}

// Splits and classifies both files on used threads (more than one). Returns 0 with the counts
// in *counts, or -1 with env released.
int classify_threads(memfile *old_file, memfile *new_file, int32_t used, diff_env *env,
                     uint32_t **counts) {
    // Four groups a thread, so that a group of many lines leaves the others to the rest.
    int32_t const groups = used * 4 < 128 ? used * 4 : 128;
    uint8_t *old_groups = nullptr;
    uint8_t *new_groups = nullptr;
    if (read_sides_threads(old_file, new_file, used, groups, env, &old_groups, &new_groups) < 0) {
        return -1;
    }
    int const rc = classify_groups(env, old_groups, new_groups, groups, used, counts);
    engine_release(new_groups);
    engine_release(old_groups);
    if (rc < 0) release_env(env);
    return rc;
}

}  // namespace

// The order of the steps keeps the peak low: the classifier's slots are gone before the marks
// and search arrays are made.
int prepare_env(memfile *old_file, memfile *new_file, diff_options options, diff_env *env,
                int32_t threads) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    *a = diff_side{};
    *b = diff_side{};
    uint32_t *counts = nullptr;
    int64_t const bytes = int64_t(memfile_size(old_file)) + memfile_size(new_file);
    int32_t const used =
        threads > 1 ? threads_for_size(threads, bytes, PREPARE_BYTES_PER_THREAD) : 1;
    if ((used > 1 ? classify_threads(old_file, new_file, used, env, &counts)
                  : classify_one_thread(old_file, new_file, env, &counts)) < 0) {
        return -1;
    }
    trim_common(env);
    if (finish_side(a) < 0 || finish_side(b) < 0 ||
        discard_lines(env, counts, used, (options & DIFF_MINIMAL) != 0) < 0) {
        engine_release(counts);
        release_env(env);
        return -1;
    }
    engine_release(counts);
    return 0;
}

void release_side(diff_side *side) {
    release_if(side->kept_class);
    release_if(side->kept_index);
    if (side->changed != nullptr) engine_release(side->changed - 1);
    release_if(side->records);
}

void release_env(diff_env *env) {
    release_side(&env->new_side);
    release_side(&env->old_side);
}
