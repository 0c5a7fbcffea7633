// prepare_env.cpp - line preparation: the two files are split into line records, every distinct
// line content gets one class id shared by both sides, the common head and tail are trimmed, and
// lines without a useful counterpart are marked changed before the search sees them.
#include "textdiff/prepare_env.h"

#include <string.h>

#include "memory/wide_size.h"

namespace {

// One distinct line content, met first at data.
struct line_class {
    line_class *next;  // bucket chain
    uint32_t hash;
    const char *data;
    int32_t size;
    int32_t class_id;
};

// Hands out class ids while prepare_env runs; shared by both sides so that ids compare across.
struct line_classifier {
    uint32_t table_bits;
    int32_t table_size;
    line_class **buckets;
    block_store node_store;
    int32_t next_class_id;
};

uint32_t bucket_of(uint32_t value, uint32_t bits) {
    return (value + (value >> bits)) & ((uint32_t(1) << bits) - 1);
}

// A zeroed array of 2^bits pointers; null when it cannot be allocated.
line_record **new_bucket_array(uint32_t bits, size_t pointer_size) {
    int64_t const count = int64_t(1) << bits;
    void *const table = engine_allocate_array(count, pointer_size);
    if (table != nullptr) memset(table, 0, size_t(count) * pointer_size);
    return static_cast<line_record **>(table);
}

uint32_t table_size_hint(int64_t size) {
    return size > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(size);
}

int classifier_init(line_classifier *classifier, int64_t size_hint) {
    classifier->table_bits = uint32_t(hash_table_bits(table_size_hint(size_hint)));
    int64_t const per_chunk = size_hint / 4 + 1;
    block_store_init(&classifier->node_store, int32_t(sizeof(line_class)),
                     per_chunk > INT32_MAX ? INT32_MAX : int32_t(per_chunk));
    classifier->buckets = reinterpret_cast<line_class **>(
        new_bucket_array(classifier->table_bits, sizeof(line_class *)));
    if (classifier->buckets == nullptr) {
        block_store_release(&classifier->node_store);
        return -1;
    }
    // The bucket array was allocated, so 2^table_bits pointers fit the hooks and the int.
    classifier->table_size = int32_t(int64_t(1) << classifier->table_bits);
    classifier->next_class_id = 0;
    return 0;
}

void classifier_release(line_classifier *classifier) {
    engine_release(classifier->buckets);
    block_store_release(&classifier->node_store);
}

int classify_line(line_classifier *classifier, line_record **side_table, uint32_t side_bits,
                  line_record *record) {
    uint32_t const h = record->class_id;
    line_class **const bucket = &classifier->buckets[bucket_of(h, classifier->table_bits)];
    line_class *node = *bucket;
    while (node != nullptr && !(node->hash == h && node->size == record->size &&
                                memcmp(node->data, record->data, size_t(record->size)) == 0)) {
        node = node->next;
    }
    if (node == nullptr) {
        node = static_cast<line_class *>(block_store_alloc(&classifier->node_store));
        if (node == nullptr) return -1;
        node->class_id = classifier->next_class_id++;
        node->data = record->data;
        node->size = record->size;
        node->hash = h;
        node->next = *bucket;
        *bucket = node;
    }
    uint32_t const c = uint32_t(node->class_id);
    record->class_id = c;
    line_record **const side_bucket = &side_table[bucket_of(c, side_bits)];
    record->next = *side_bucket;
    *side_bucket = record;
    return 0;
}

// Splits every block of file into records. On failure the records array is left to the caller
// (it may have moved); the side's store holds what was taken.
int read_lines(memfile *file, int64_t capacity, diff_side *side, int32_t *count_out) {
    int32_t count = 0;
    int32_t block_size = 0;
    for (const char *block = memfile_first_block(file, &block_size); block != nullptr;
         block = memfile_next_block(file, &block_size)) {
        const char *cursor = block;
        const char *const end = block + block_size;
        while (cursor < end) {
            const char *const start = cursor;
            uint32_t const h = line_hash(&cursor, end);
            if (count == capacity) {
                // Double, but never past the largest array the hooks can express.
                int64_t const most = int64_t(UINT32_MAX / sizeof(line_record *));
                int64_t const wanted = capacity * 2 < most ? capacity * 2 : most;
                if (wanted <= capacity) return -1;
                auto *const grown = static_cast<line_record **>(
                    engine_reallocate_array(side->records, wanted, sizeof(line_record *)));
                if (grown == nullptr) return -1;
                side->records = grown;
                capacity = wanted;
            }
            auto *const record = static_cast<line_record *>(block_store_alloc(&side->record_store));
            if (record == nullptr) return -1;
            record->data = start;
            record->size = int32_t(cursor - start);
            record->class_id = h;
            side->records[count++] = record;
        }
    }
    *count_out = count;
    return 0;
}

// Classifies the records in line order. The classifier's buckets are far larger than the caches,
// so the bucket of a record some lines ahead, and then the first node in it, is fetched early.
int classify_lines(line_classifier *classifier, diff_side *side, int32_t count) {
    enum { AHEAD = 16 };
    line_record *const *const records = side->records;
    for (int32_t i = 0; i < count; i++) {
        if (i + AHEAD < count) {
            uint32_t const h = records[i + AHEAD]->class_id;
            __builtin_prefetch(&classifier->buckets[bucket_of(h, classifier->table_bits)]);
        }
        if (i + AHEAD / 2 < count) {
            uint32_t const h = records[i + AHEAD / 2]->class_id;
            __builtin_prefetch(classifier->buckets[bucket_of(h, classifier->table_bits)]);
        }
        if (classify_line(classifier, side->class_table, side->class_table_bits, records[i]) < 0) {
            return -1;
        }
    }
    return 0;
}

// Reads the lines of file into side's records. On failure nothing of it stays allocated.
int read_side(memfile *file, int64_t capacity, diff_side *side) {
    int64_t const per_chunk = capacity / 4 + 1;
    block_store_init(&side->record_store, int32_t(sizeof(line_record)),
                     per_chunk > INT32_MAX ? INT32_MAX : int32_t(per_chunk));
    side->records =
        static_cast<line_record **>(engine_allocate_array(capacity, sizeof(line_record *)));
    if (side->records == nullptr || read_lines(file, capacity, side, &side->line_count) < 0) {
        engine_release(side->records);
        block_store_release(&side->record_store);
        return -1;
    }
    return 0;
}

void release_lines(diff_side *side) {
    engine_release(side->records);
    block_store_release(&side->record_store);
}

// Classifies the lines of a read side and makes its marks and search arrays. The class table is
// sized from the lines actually read: sized from the estimate, a file whose first lines are far
// longer than the rest would get chains as long as the estimate is short. On failure what this
// call allocated is freed; the records stay for the caller.
int finish_side(line_classifier *classifier, diff_side *side) {
    int32_t const count = side->line_count;
    side->class_table_bits = uint32_t(hash_table_bits(table_size_hint(int64_t(count) + 1)));
    side->class_table = new_bucket_array(side->class_table_bits, sizeof(line_record *));
    if (side->class_table == nullptr) return -1;
    if (classify_lines(classifier, side, count) < 0) goto release_table;
    {
        auto *const changed_block = static_cast<char *>(engine_allocate_array(count, 1, 2));
        if (changed_block == nullptr) goto release_table;
        memset(changed_block, 0, size_t(count) + 2);
        side->changed = changed_block + 1;
        side->kept_index =
            static_cast<int32_t *>(engine_allocate_array(int64_t(count) + 1, sizeof(int32_t)));
        if (side->kept_index == nullptr) goto release_changed;
        side->kept_class =
            static_cast<uint32_t *>(engine_allocate_array(int64_t(count) + 1, sizeof(uint32_t)));
        if (side->kept_class == nullptr) goto release_kept_index;
    }
    side->middle_first = 0;
    side->middle_last = count - 1;
    side->kept_count = 0;
    return 0;

release_kept_index:
    engine_release(side->kept_index);
release_changed:
    engine_release(side->changed - 1);
release_table:
    engine_release(side->class_table);
    return -1;
}

void trim_common(diff_env *env) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    int32_t const n = a->line_count < b->line_count ? a->line_count : b->line_count;
    int32_t head = 0;
    while (head < n && a->records[head]->class_id == b->records[head]->class_id) head++;
    int32_t tail = 0;
    while (tail < n - head && a->records[a->line_count - 1 - tail]->class_id ==
                                  b->records[b->line_count - 1 - tail]->class_id) {
        tail++;
    }
    a->middle_first = head;
    b->middle_first = head;
    a->middle_last = a->line_count - tail - 1;
    b->middle_last = b->line_count - tail - 1;
}

// How many lines of side are in class c, counted up to limit.
int32_t count_in_class(const diff_side *side, uint32_t c, int32_t limit) {
    int32_t count = 0;
    for (const line_record *r = side->class_table[bucket_of(c, side->class_table_bits)];
         r != nullptr && count < limit; r = r->next) {
        if (r->class_id == c) count++;
    }
    return count;
}

// Marks each middle line of side by how many lines of other share its class. Many lines share a
// class (blank lines, braces), so each class is counted once: memo[c] holds its count plus one,
// 0 while it has not been counted.
void mark_matches(const diff_side *side, const diff_side *other, char *marks, uint16_t *memo) {
    int32_t const limit = rough_sqrt(side->line_count) < 1024 ? rough_sqrt(side->line_count) : 1024;
    for (int32_t i = side->middle_first; i <= side->middle_last; i++) {
        uint32_t const c = side->records[i]->class_id;
        if (memo[c] == 0) memo[c] = uint16_t(count_in_class(other, c, limit) + 1);
        int32_t const count = memo[c] - 1;
        marks[i] = char(count == 0 ? MATCH_NONE : count >= limit ? MATCH_MANY : MATCH_SOME);
    }
}

void keep_lines(diff_side *side, const char *marks) {
    int32_t k = 0;
    for (int32_t i = side->middle_first; i <= side->middle_last; i++) {
        bool const keep = marks[i] == MATCH_SOME ||
                          (marks[i] == MATCH_MANY &&
                           !discard_frequent(marks, i, side->middle_first, side->middle_last));
        if (keep) {
            side->kept_index[k] = i;
            side->kept_class[k] = side->records[i]->class_id;
            k++;
        } else {
            side->changed[i] = 1;
        }
    }
    side->kept_count = k;
}

// One zeroed scratch block holds the match marks of both sides (indexed by line number) and the
// two class count memos.
int discard_lines(diff_env *env, int32_t class_count) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    int64_t const mark_bytes = (int64_t(a->line_count) + b->line_count + 2 + 1) / 2 * 2;
    int64_t const memo_entries = 2 * int64_t(class_count);
    auto *const scratch = static_cast<char *>(
        engine_allocate_array(memo_entries, sizeof(uint16_t), uint64_t(mark_bytes)));
    if (scratch == nullptr) return -1;
    memset(scratch, 0, size_t(mark_bytes) + size_t(memo_entries) * sizeof(uint16_t));
    char *const old_marks = scratch;
    char *const new_marks = scratch + a->line_count + 1;
    auto *const old_memo = reinterpret_cast<uint16_t *>(scratch + mark_bytes);
    mark_matches(a, b, old_marks, old_memo);
    mark_matches(b, a, new_marks, old_memo + class_count);
    keep_lines(a, old_marks);
    keep_lines(b, new_marks);
    engine_release(scratch);
    return 0;
}

}  // namespace

uint32_t line_hash(const char **cursor, const char *end) {
    const char *const start = *cursor;
    auto *const newline = static_cast<const char *>(memchr(start, '\n', size_t(end - start)));
    const char *const stop = newline != nullptr ? newline : end;
    uint32_t h = 5381;
    for (const char *at = start; at < stop; at++) {
        h = (h * 33) ^ uint32_t(int32_t(static_cast<signed char>(*at)));
    }
    *cursor = newline != nullptr ? newline + 1 : end;
    return h;
}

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

// The records array starts at the line estimate plus one. The estimate samples the first lines
// only: a large file that starts with very short lines would ask for an array (and record
// chunks) beyond what the hooks can express, and fail although its real lines fit. The start is
// therefore capped; the array doubles from there when a file really has more lines.
static int64_t starting_capacity(memfile *file) {
    constexpr int64_t MAX_STARTING_CAPACITY = int64_t(1) << 24;
    int64_t const capacity = int64_t(memfile_estimate_lines(file)) + 1;
    return capacity < MAX_STARTING_CAPACITY ? capacity : MAX_STARTING_CAPACITY;
}

// Both files are read before any line is classified, so that the classifier is sized from the
// real line counts; the class ids do not depend on its size.
int prepare_env(memfile *old_file, memfile *new_file, diff_options, diff_env *env) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    line_classifier classifier;
    if (read_side(old_file, starting_capacity(old_file), a) < 0) return -1;
    if (read_side(new_file, starting_capacity(new_file), b) < 0) {
        goto release_old_lines;
    }
    if (classifier_init(&classifier, int64_t(a->line_count) + b->line_count + 3) < 0) {
        goto release_new_lines;
    }
    if (finish_side(&classifier, a) < 0) goto release_classifier;
    if (finish_side(&classifier, b) < 0) goto release_old_side;
    {
        int32_t const class_count = classifier.next_class_id;
        classifier_release(&classifier);
        trim_common(env);
        if (discard_lines(env, class_count) < 0) {
            release_env(env);
            return -1;
        }
    }
    return 0;

release_old_side:
    release_side(a);
    classifier_release(&classifier);
    release_lines(b);
    return -1;
release_classifier:
    classifier_release(&classifier);
release_new_lines:
    release_lines(b);
release_old_lines:
    release_lines(a);
    return -1;
}

void release_side(diff_side *side) {
    engine_release(side->class_table);
    engine_release(side->kept_index);
    engine_release(side->changed - 1);
    engine_release(side->kept_class);
    engine_release(side->records);
    block_store_release(&side->record_store);
}

void release_env(diff_env *env) {
    release_side(&env->new_side);
    release_side(&env->old_side);
}
