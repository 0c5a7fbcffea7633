// prepare_env.cpp - line preparation: the two files are split into line records, every distinct
// line content gets one class id shared by both sides, the common head and tail are trimmed, and
// lines without a useful counterpart are marked changed before the search sees them.
//
// The work is laid out for large files: the records of a side are one flat array, the lines are
// split and hashed eight bytes at a time, the classifier is an open-addressing table of small
// slots that name the first line of each class, and the lines of each class are counted per side
// while classifying, so the discard step reads two counters instead of walking chains.
#include "textdiff/prepare_env.h"

#include <string.h>

#include "memory/vector_kernels.h"
#if SEAM_USE_SSE2
#include <emmintrin.h>
#endif

#include "memory/block_store.h"
#include "memory/grow_array.h"
#include "memory/wide_size.h"

namespace {

constexpr uint64_t ONE_BYTES = 0x0101010101010101ull;
constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
constexpr uint64_t NEWLINES = ONE_BYTES * '\n';
constexpr uint64_t HASH_SEED = 0x243f6a8885a308d3ull;
constexpr uint64_t HASH_MULTIPLIER = 0x9e3779b97f4a7c15ull;

// Eight bytes at p (only the first left of them when left < 8, the rest read as 0) as a word
// whose first byte is the lowest.
inline uint64_t load_word(const char *p, size_t left) {
    uint64_t w = 0;
    if (__builtin_expect(left >= 8, 1)) {
        memcpy(&w, p, 8);
    } else {
        memcpy(&w, p, left);
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

// The class hint of the line at *cursor, moving *cursor past the line (after its newline, or to
// end). Equal lines get equal hints; the hint never decides a class, it only places the line in
// the classifier. The bytes before the newline go in eight at a time: a word with a newline
// byte has its bytes from the newline on cleared, and the line's size goes in last.
inline uint32_t scan_line(const char **cursor, const char *end) {
    const char *const start = *cursor;
    const char *p = start;
    uint64_t h = HASH_SEED;
    for (;;) {
        size_t const left = size_t(end - p);
        uint64_t const w = load_word(p, left);
        uint64_t const x = w ^ NEWLINES;
        // The lowest set bit marks the first newline byte (bytes past left are 0, never one).
        uint64_t const found = (x - ONE_BYTES) & ~x & HIGH_BITS;
        if (found != 0) {
            uint64_t const lowest = found & (0 - found);
            h = (h ^ (w & ((lowest - 1) >> 7))) * HASH_MULTIPLIER;
            p += __builtin_ctzll(found) / 8 + 1;
            break;
        }
        h = (h ^ w) * HASH_MULTIPLIER;
        if (left <= 8) {
            p = end;
            break;
        }
        p += 8;
    }
    *cursor = p;
    h ^= uint64_t(p - start);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 29;
    return uint32_t(h ^ (h >> 32));
}

// One slot of the classifier: the hint of a class's first line and that line, numbered over both
// sides (old lines first) plus one; 0 for an empty slot.
struct class_slot {
    uint32_t hint;
    uint32_t first_line;
};

// Hands out class ids while prepare_env runs; shared by both sides so that ids compare across.
// counts[c] holds the lines of class c in the old side (low 16 bits) and in the new side (high
// 16 bits), each saturating at 0xffff: the discard step needs counts only up to 1024.
struct line_classifier {
    class_slot *slots;
    uint32_t mask;         // slot count - 1, the slot count a power of two
    uint32_t grow_at;      // the class count at which the slots double
    uint32_t class_count;  // the next class id
    uint32_t *counts;
    const line_record *old_records;
    const line_record *new_records;
    uint32_t old_count;
};

class_slot *new_slots(uint32_t bits) {
    int64_t const count = int64_t(1) << bits;
    auto *const slots = static_cast<class_slot *>(engine_allocate_array(count, sizeof(class_slot)));
    if (slots != nullptr) memset(slots, 0, size_t(count) * sizeof(class_slot));
    return slots;
}

void set_slot_count(line_classifier *classifier, uint32_t bits) {
    classifier->mask = uint32_t((uint64_t(1) << bits) - 1);
    // Three quarters full at most, so that probe runs stay short.
    classifier->grow_at = uint32_t(((uint64_t(1) << bits) / 4) * 3);
}

// The slots start at half the total line count and double when three quarters are taken: files
// with many repeated lines need far fewer slots than lines.
int classifier_init(line_classifier *classifier, const diff_side *a, const diff_side *b) {
    int64_t const lines = int64_t(a->line_count) + b->line_count;
    int64_t const start = lines / 2 + 16;
    uint32_t const bits =
        uint32_t(hash_table_bits(start > INT32_MAX ? INT32_MAX : uint32_t(start)));
    classifier->slots = new_slots(bits);
    if (classifier->slots == nullptr) return -1;
    set_slot_count(classifier, bits);
    // There are never more classes than lines; the counters of a class are set when it is made,
    // so only as many entries are touched as there are classes.
    classifier->counts =
        static_cast<uint32_t *>(engine_allocate_array(lines + 1, sizeof(uint32_t)));
    if (classifier->counts == nullptr) {
        engine_release(classifier->slots);
        return -1;
    }
    classifier->class_count = 0;
    classifier->old_records = a->records;
    classifier->new_records = b->records;
    classifier->old_count = uint32_t(a->line_count);
    return 0;
}

// Doubles the slots and puts every taken slot in its new place.
int classifier_grow(line_classifier *classifier) {
    uint32_t const old_mask = classifier->mask;
    uint32_t const bits = uint32_t(__builtin_popcount(old_mask)) + 1;
    if (bits > 31) return -1;
    class_slot *const slots = new_slots(bits);
    if (slots == nullptr) return -1;
    uint32_t const mask = uint32_t((uint64_t(1) << bits) - 1);
    for (uint64_t i = 0; i <= old_mask; i++) {
        class_slot const slot = classifier->slots[i];
        if (slot.first_line == 0) continue;
        uint32_t at = slot.hint & mask;
        while (slots[at].first_line != 0) at = (at + 1) & mask;
        slots[at] = slot;
    }
    engine_release(classifier->slots);
    classifier->slots = slots;
    set_slot_count(classifier, bits);
    return 0;
}

// Whether the size bytes at x and at y are equal, eight at a time; the last word of a line of
// eight bytes or more is the one that ends with its last byte.
inline bool same_bytes(const char *x, const char *y, int32_t size) {
    if (size < 8) {
        for (int32_t k = 0; k < size; k++) {
            if (x[k] != y[k]) return false;
        }
        return true;
    }
    uint64_t u, v;
    int32_t k = 0;
    for (; k + 8 < size; k += 8) {
        memcpy(&u, x + k, 8);
        memcpy(&v, y + k, 8);
        if (u != v) return false;
    }
    memcpy(&u, x + size - 8, 8);
    memcpy(&v, y + size - 8, 8);
    return u == v;
}

inline const line_record *first_record(const line_classifier *classifier, uint32_t first_line) {
    uint32_t const line = first_line - 1;
    return line < classifier->old_count ? &classifier->old_records[line]
                                        : &classifier->new_records[line - classifier->old_count];
}

// Counts one more line of class c in one side: count_shift is 0 for the old side and 16 for the
// new. A full counter stays full.
inline void count_line(line_classifier *classifier, uint32_t c, int count_shift) {
    uint32_t const counter = classifier->counts[c];
    if (((counter >> count_shift) & 0xffff) != 0xffff) {
        classifier->counts[c] = counter + (uint32_t(1) << count_shift);
    }
}

// Gives record, whose class_id still holds its hint, the class id of its content; line is its
// number over both sides. A new content gets the next id. *first receives the number plus one
// of the class's first line.
int classify_line(line_classifier *classifier, line_record *record, uint32_t line, int count_shift,
                  uint32_t *first) {
    uint32_t const hint = record->class_id;
    uint32_t at = hint & classifier->mask;
    uint32_t c;
    for (;;) {
        class_slot const slot = classifier->slots[at];
        if (slot.first_line == 0) {
            if (classifier->class_count >= classifier->grow_at) {
                if (classifier_grow(classifier) < 0) return -1;
                at = hint & classifier->mask;
                continue;
            }
            classifier->slots[at] = {hint, line + 1};
            c = classifier->class_count++;
            classifier->counts[c] = 0;
            *first = line + 1;
            break;
        }
        if (slot.hint == hint) {
            const line_record *const known = first_record(classifier, slot.first_line);
            if (known->size == record->size &&
                same_bytes(known->data, record->data, record->size)) {
                c = known->class_id;
                *first = slot.first_line;
                break;
            }
        }
        at = (at + 1) & classifier->mask;
    }
    record->class_id = c;
    count_line(classifier, c, count_shift);
    return 0;
}

// The slot that a record, whose class_id still holds its hint, finds first, and the first line of
// the class there when the hints agree (null otherwise).
inline const line_record *likely_first(const line_classifier *classifier, uint32_t hint) {
    class_slot const slot = classifier->slots[hint & classifier->mask];
    return slot.first_line != 0 && slot.hint == hint ? first_record(classifier, slot.first_line)
                                                     : nullptr;
}

// How many of the first limit bytes at x and at y are the same.
inline size_t common_prefix(const char *x, const char *y, size_t limit) {
    size_t k = 0;
#if SEAM_USE_SSE2
    for (; k + 16 <= limit; k += 16) {
        __m128i const u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + k));
        __m128i const v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + k));
        uint32_t const differ = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(u, v))) ^ 0xffffu;
        if (differ != 0) return k + size_t(__builtin_ctz(differ));
    }
#else
    for (; k + 8 <= limit; k += 8) {
        uint64_t u, v;
        memcpy(&u, x + k, 8);
        memcpy(&v, y + k, 8);
        if (u != v) break;
    }
#endif
    while (k < limit && x[k] == y[k]) k++;
    return k;
}

// The number of lines from records[i] on that equal the guide's lines from guide[guess] on, one
// for one. Both sides must each be one run of bytes, their lines back to back up to their ends:
// the bytes from both first lines on are compared in one sweep up to the first difference, and
// the lines that lie wholly before it, with the same sizes, are the equal ones.
int32_t guide_run(const line_record *guide, int64_t guess, int64_t guide_count,
                  const char *guide_end, const line_record *records, int32_t i, int32_t count,
                  const char *end) {
    const char *const x = guide[guess].data;
    const char *const y = records[i].data;
    size_t const room =
        size_t(guide_end - x) < size_t(end - y) ? size_t(guide_end - x) : size_t(end - y);
    size_t const same = common_prefix(x, y, room);
    int64_t const most = guide_count - guess < count - i ? guide_count - guess : count - i;
    size_t at = 0;
    int32_t k = 0;
    while (k < most && records[i + k].size == guide[guess + k].size &&
           at + size_t(records[i + k].size) <= same) {
        at += size_t(records[i + k].size);
        k++;
    }
    return k;
}

// Classifies the records of a side in line order. The slots are far larger than the caches, and
// a line's class most often first appeared far back, so three fetches are started ahead, each
// once the one before it has had time to arrive: the slot of a record some lines ahead, then the
// first line of the class it names, then that line's bytes.
//
// guide, when not null, is the old side, already classified: the new side mostly repeats it in
// order, so each new line is first compared with the old line after the one the previous new
// line matched, and takes that line's class when equal; only the others go to the slots. The
// fetches ahead are left out for lines whose guessed partner has their size. When end and
// guide_end are not null, each side is one run of bytes ending there, and runs of lines equal to
// the guide's are found by guide_run, a sweep over their bytes, rather than line by line.
int classify_side(line_classifier *classifier, diff_side *side, uint32_t first_line,
                  int count_shift, const diff_side *guide, const char *end, const char *guide_end) {
    enum { SLOT_AHEAD = 24, RECORD_AHEAD = 12, BYTES_AHEAD = 4 };
    line_record *const records = side->records;
    int32_t const count = side->line_count;
    const line_record *const guide_records = guide != nullptr ? guide->records : nullptr;
    int64_t const guide_count = guide != nullptr ? guide->line_count : 0;
    int64_t guess = 0;  // the guide line expected to equal line i
    // With a guide, the records come without hints, and a line is hashed only when the slots
    // need it: most lines match the guide. Bit j % 32 of hinted tells whether line j, from i to
    // i + SLOT_AHEAD, holds its hint; hashing a line again is harmless, so every bit is cleared
    // when lines are skipped.
    bool const lazy = guide != nullptr;
    uint32_t hinted = 0;
    auto has_hint = [&](int32_t j) { return !lazy || ((hinted >> (j & 31)) & 1) != 0; };
    auto give_hint = [&](int32_t j) {
        const char *cursor = records[j].data;
        records[j].class_id = scan_line(&cursor, records[j].data + records[j].size);
    };
    for (int32_t i = 0; i < count; i++) {
        if (guide_end != nullptr && guess < guide_count &&
            guide_records[guess].size == records[i].size) {
            int32_t const run =
                guide_run(guide_records, guess, guide_count, guide_end, records, i, count, end);
            for (int32_t k = 0; k < run; k++) {
                records[i + k].class_id = guide_records[guess + k].class_id;
                count_line(classifier, records[i + k].class_id, count_shift);
            }
            i += run;
            guess += run;
            if (i == count) break;
            if (run != 0) hinted = 0;
        }
        // Whether line i + k is unlikely to match its guessed partner, and so needs the slots.
        auto off_guess = [&](int32_t k) {
            return guess + k >= guide_count || guide_records[guess + k].size != records[i + k].size;
        };
        if (i + SLOT_AHEAD < count && off_guess(SLOT_AHEAD)) {
            if (lazy) {
                give_hint(i + SLOT_AHEAD);
                hinted |= uint32_t(1) << ((i + SLOT_AHEAD) & 31);
            }
            uint32_t const hint = records[i + SLOT_AHEAD].class_id;
            __builtin_prefetch(&classifier->slots[hint & classifier->mask]);
        } else {
            hinted &= ~(uint32_t(1) << ((i + SLOT_AHEAD) & 31));
        }
        if (i + RECORD_AHEAD < count && off_guess(RECORD_AHEAD) && has_hint(i + RECORD_AHEAD)) {
            const line_record *const first =
                likely_first(classifier, records[i + RECORD_AHEAD].class_id);
            if (first != nullptr) __builtin_prefetch(first);
        }
        if (i + BYTES_AHEAD < count && off_guess(BYTES_AHEAD) && has_hint(i + BYTES_AHEAD)) {
            const line_record *const first =
                likely_first(classifier, records[i + BYTES_AHEAD].class_id);
            if (first != nullptr) __builtin_prefetch(first->data);
        }
        line_record *const record = &records[i];
        if (guess < guide_count && guide_records[guess].size == record->size &&
            same_bytes(guide_records[guess].data, record->data, record->size)) {
            record->class_id = guide_records[guess].class_id;
            count_line(classifier, record->class_id, count_shift);
            guess++;
            continue;
        }
        if (!has_hint(i)) give_hint(i);
        uint32_t first = 0;
        if (classify_line(classifier, record, first_line + uint32_t(i), count_shift, &first) < 0) {
            return -1;
        }
        // A line met in the guide puts the guess after it; any other is taken for a changed line.
        guess = first - 1 < uint32_t(guide_count) ? int64_t(first) : guess + 1;
    }
    return 0;
}

// Adds the lines of the bytes from block to end to side's records, without their hints
// (class_id 0), growing the array when needed. On failure the records array is left to the
// caller (it may have moved).
int split_block(const char *block, const char *end, diff_side *side, int64_t *capacity,
                int32_t *count) {
    const char *line = block;  // the start of the next line
    const char *p = block;     // where the next newline is looked for
    int32_t n = *count;
#if SEAM_USE_SSE2
    __m128i const newline = _mm_set1_epi8('\n');
    for (; end - p >= 64; p += 64) {
        uint64_t mask = 0;
        for (int k = 0; k < 4; k++) {
            __m128i const bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
            mask |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline))))
                    << (16 * k);
        }
        if (*capacity - n < 64) {
            if (grow_array(&side->records, capacity, int64_t(n) + __builtin_popcountll(mask)) < 0) {
                *count = n;
                return -1;
            }
        }
        line_record *const records = side->records;
        while (mask != 0) {
            const char *const stop = p + __builtin_ctzll(mask) + 1;
            records[n++] = {line, int32_t(stop - line), 0};
            line = stop;
            mask &= mask - 1;
        }
    }
#endif
    while (line < end) {
        auto *const found = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *const stop = found != nullptr ? found + 1 : end;
        if (n == *capacity && grow_array(&side->records, capacity, int64_t(n) + 1) < 0) {
            *count = n;
            return -1;
        }
        side->records[n++] = {line, int32_t(stop - line), 0};
        line = stop;
        p = stop;
    }
    *count = n;
    return 0;
}

// Splits every block of file into records, growing the array when the estimate was low. On
// failure the records array is left to the caller (it may have moved).
int read_lines(memfile *file, int64_t capacity, diff_side *side, bool hash) {
    int32_t count = 0;
    int32_t block_size = 0;
    for (const char *block = memfile_first_block(file, &block_size); block != nullptr;
         block = memfile_next_block(file, &block_size)) {
        const char *cursor = block;
        const char *const end = block + block_size;
        if (!hash) {
            if (split_block(block, end, side, &capacity, &count) < 0) return -1;
            continue;
        }
        while (cursor < end) {
            if (count == capacity) {
                if (grow_array(&side->records, &capacity, int64_t(count) + 1) < 0) return -1;
            }
            line_record *const record = &side->records[count++];
            record->data = cursor;
            record->class_id = scan_line(&cursor, end);
            record->size = int32_t(cursor - record->data);
        }
    }
    side->line_count = count;
    return 0;
}

// Reads the lines of file into side's records. On failure nothing of it stays allocated.
int read_side(memfile *file, int64_t capacity, diff_side *side, bool hash) {
    side->records = nullptr;
    if (grow_array(&side->records, &capacity, capacity) < 0) return -1;
    if (read_lines(file, capacity, side, hash) < 0) {
        engine_release(side->records);
        side->records = nullptr;
        return -1;
    }
    return 0;
}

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

// Marks each middle line of side by how many lines of the other side share its class (counted
// over the whole other side, head and tail included); shift picks the other side's counter.
void mark_matches(const diff_side *side, const uint32_t *counts, int shift, char *marks) {
    int32_t const limit = rough_sqrt(side->line_count) < 1024 ? rough_sqrt(side->line_count) : 1024;
    const line_record *const records = side->records;
    for (int32_t i = side->middle_first; i <= side->middle_last; i++) {
        int32_t const count = int32_t((counts[records[i].class_id] >> shift) & 0xffff);
        marks[i] = char(count == 0 ? MATCH_NONE : count >= limit ? MATCH_MANY : MATCH_SOME);
    }
}

void keep_lines(diff_side *side, const char *marks) {
    int32_t k = 0;
    const line_record *const records = side->records;
    for (int32_t i = side->middle_first; i <= side->middle_last; i++) {
        bool const keep = marks[i] == MATCH_SOME ||
                          (marks[i] == MATCH_MANY &&
                           !discard_frequent(marks, i, side->middle_first, side->middle_last));
        if (keep) {
            side->kept_index[k] = i;
            side->kept_class[k] = records[i].class_id;
            k++;
        } else {
            side->changed[i] = 1;
        }
    }
    side->kept_count = k;
}

// One scratch block holds the match marks of both sides, indexed by line number; only the marks
// of the middles are written and read.
int discard_lines(diff_env *env, const uint32_t *counts) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    int64_t const mark_bytes = int64_t(a->line_count) + b->line_count + 2;
    auto *const scratch = static_cast<char *>(engine_allocate_array(mark_bytes, 1));
    if (scratch == nullptr) return -1;
    char *const old_marks = scratch;
    char *const new_marks = scratch + a->line_count + 1;
    mark_matches(a, counts, 16, old_marks);
    mark_matches(b, counts, 0, new_marks);
    keep_lines(a, old_marks);
    keep_lines(b, new_marks);
    engine_release(scratch);
    return 0;
}

// The records array starts at the line estimate plus one. The estimate samples the first lines
// only, and a file that opens with short lines would have it far too high; the start is capped
// and the array doubles from there as the lines come.
int64_t starting_capacity(memfile *file) {
    return grow_array_start(int64_t(memfile_estimate_lines(file)) + 1, sizeof(line_record));
}

// Both files are read before any line is classified, so that the classifier is sized from the
// real line counts; the class ids do not depend on its size.
int classify_both(diff_env *env, bool old_one_block, bool new_one_block, uint32_t **counts_out) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    line_classifier classifier;
    if (classifier_init(&classifier, a, b) < 0) return -1;
    // A side is one run of bytes when it came from one block; null when not, or without lines.
    auto run_end = [](const diff_side *side, bool one_block) -> const char * {
        if (!one_block || side->line_count == 0) return nullptr;
        line_record const &last = side->records[side->line_count - 1];
        return last.data + last.size;
    };
    const char *const old_end = run_end(a, old_one_block);
    const char *const new_end = run_end(b, new_one_block);
    bool const sweep = old_end != nullptr && new_end != nullptr;
    if (classify_side(&classifier, a, 0, 0, nullptr, nullptr, nullptr) < 0 ||
        classify_side(&classifier, b, uint32_t(a->line_count), 16, a, sweep ? new_end : nullptr,
                      sweep ? old_end : nullptr) < 0) {
        engine_release(classifier.counts);
        engine_release(classifier.slots);
        return -1;
    }
    engine_release(classifier.slots);
    *counts_out = classifier.counts;
    return 0;
}

void release_if(void *pointer) {
    if (pointer != nullptr) engine_release(pointer);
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

// The order of the steps keeps the peak low: the classifier's slots are gone before the marks
// and search arrays are made.
int prepare_env(memfile *old_file, memfile *new_file, diff_options, diff_env *env) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    *a = diff_side{};
    *b = diff_side{};
    uint32_t *counts = nullptr;
    if (read_side(old_file, starting_capacity(old_file), a, true) < 0) return -1;
    if (read_side(new_file, starting_capacity(new_file), b, false) < 0) goto fail;
    if (classify_both(env, memfile_is_single_block(old_file) != 0,
                      memfile_is_single_block(new_file) != 0, &counts) < 0) {
        goto fail;
    }
    trim_common(env);
    if (finish_side(a) < 0 || finish_side(b) < 0 || discard_lines(env, counts) < 0) {
        engine_release(counts);
        goto fail;
    }
    engine_release(counts);
    return 0;

fail:
    release_env(env);
    return -1;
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
