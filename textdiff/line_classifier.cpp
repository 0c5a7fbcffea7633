// line_classifier.cpp - gives every line of both sides its class id. The classifier is an
// open-addressing table of small slots that name the first line of each class, and the lines of
// each class are counted per side while classifying, so the discard step reads two counters
// instead of walking chains. The new file mostly repeats the old one: where it does, its lines
// are found by comparing them with the old lines expected next, and only the other new lines
// are hashed and looked up. The new side is read one of two ways, by the shape of the two
// memory files; both give the same class ids.
#include "textdiff/line_classifier.h"

#include <string.h>

#include "memory/block_store.h"
#include "memory/byte_compare.h"
#include "memory/grow_array.h"
#include "memory/parallel.h"
#include "memory/prefetch.h"
#include "memory/vector_kernels.h"
#include "memory/wide_size.h"
#include "textdiff/line_hash.h"
#if SEAM_USE_SSE2
#include <emmintrin.h>
#endif

namespace {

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
    int64_t counts_capacity;  // entries of counts, at least one per class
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

// The slots start at half the total line count, or at the total count while they fit in the
// caches, and double when three quarters are taken: files with many repeated lines need far
// fewer slots than lines. new_lines is the new side's line count, or a guess at it when the new
// side is split as it is classified; the counts then grow as classes come.
int classifier_init(line_classifier *classifier, const diff_side *a, int64_t new_lines) {
    int64_t const lines = int64_t(a->line_count) + new_lines;
    int64_t const start = lines <= (int64_t(1) << 17) ? lines + 16 : lines / 2 + 16;
    uint32_t const bits =
        uint32_t(hash_table_bits(start > INT32_MAX ? INT32_MAX : uint32_t(start)));
    classifier->slots = new_slots(bits);
    if (classifier->slots == nullptr) return -1;
    set_slot_count(classifier, bits);
    // There are never more classes than lines; the counters of a class are set when it is made,
    // so only as many entries are touched as there are classes.
    classifier->counts_capacity = lines + 1;
    classifier->counts = static_cast<uint32_t *>(
        engine_allocate_array(classifier->counts_capacity, sizeof(uint32_t)));
    if (classifier->counts == nullptr) {
        engine_release(classifier->slots);
        return -1;
    }
    classifier->class_count = 0;
    classifier->old_records = a->records;
    classifier->new_records = nullptr;
    classifier->old_count = uint32_t(a->line_count);
    return 0;
}

// Doubles the slots of *slots, whose mask is old_mask, and puts every taken slot in its new
// place; the new slot count's bits in *bits_out.
int grow_slots(class_slot **slots_inout, uint32_t old_mask, uint32_t *bits_out) {
    uint32_t const bits = uint32_t(__builtin_popcount(old_mask)) + 1;
    if (bits > 31) return -1;
    class_slot *const slots = new_slots(bits);
    if (slots == nullptr) return -1;
    uint32_t const mask = uint32_t((uint64_t(1) << bits) - 1);
    for (uint64_t i = 0; i <= old_mask; i++) {
        class_slot const slot = (*slots_inout)[i];
        if (slot.first_line == 0) continue;
        uint32_t at = slot.hint & mask;
        while (slots[at].first_line != 0) at = (at + 1) & mask;
        slots[at] = slot;
    }
    engine_release(*slots_inout);
    *slots_inout = slots;
    *bits_out = bits;
    return 0;
}

// Doubles the slots and puts every taken slot in its new place.
int classifier_grow(line_classifier *classifier) {
    uint32_t bits = 0;
    if (grow_slots(&classifier->slots, classifier->mask, &bits) < 0) return -1;
    set_slot_count(classifier, bits);
    return 0;
}

inline const line_record *first_record(const line_classifier *classifier, uint32_t first_line) {
    uint32_t const line = first_line - 1;
    return line < classifier->old_count ? &classifier->old_records[line]
                                        : &classifier->new_records[line - classifier->old_count];
}

// Counts one more new line of class c. A full counter stays full.
inline void count_new_line(line_classifier *classifier, uint32_t c) {
    uint32_t const counter = classifier->counts[c];
    if ((counter >> 16) != 0xffff) classifier->counts[c] = counter + (uint32_t(1) << 16);
}

// Gives record, a new line whose class_id still holds its hint, the class id of its content;
// line is its number over both sides. A new content gets the next id. *first receives the
// number plus one of the class's first line.
int classify_line(line_classifier *classifier, line_record *record, uint32_t line,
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
            if (classifier->class_count >= classifier->counts_capacity &&
                grow_array(&classifier->counts, &classifier->counts_capacity,
                           int64_t(classifier->class_count) + 1) < 0) {
                return -1;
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
    count_new_line(classifier, c);
    return 0;
}

// The slot that a record, whose class_id still holds its hint, finds first, and the first line of
// the class there when the hints agree (null otherwise).
inline const line_record *likely_first(const line_classifier *classifier, uint32_t hint) {
    class_slot const slot = classifier->slots[hint & classifier->mask];
    return slot.first_line != 0 && slot.hint == hint ? first_record(classifier, slot.first_line)
                                                     : nullptr;
}

// Classifies the old side, the first one: its records hold their hints. The slot of a record
// some lines ahead is fetched in advance, since the slots can be far larger than the caches.
int classify_old(line_classifier *classifier, diff_side *side) {
    enum { SLOT_AHEAD = 16 };
    line_record *const records = side->records;
    int32_t const count = side->line_count;
    uint32_t *const counts = classifier->counts;
    class_slot *slots = classifier->slots;
    uint32_t mask = classifier->mask;
    uint32_t class_count = classifier->class_count;
    // Slots that fit in the cache beside the lines gain nothing from it.
    bool const fetch_ahead = mask >= (uint32_t(1) << 17);
    for (int32_t i = 0; i < count; i++) {
        if (fetch_ahead && i + SLOT_AHEAD < count) {
            prefetch_read(&slots[records[i + SLOT_AHEAD].class_id & mask]);
        }
        line_record &record = records[i];
        uint32_t const hint = record.class_id;
        uint32_t at = hint & mask;
        uint32_t c;
        for (;;) {
            class_slot const slot = slots[at];
            if (slot.first_line == 0) {
                if (__builtin_expect(class_count >= classifier->grow_at, 0)) {
                    classifier->class_count = class_count;
                    if (classifier_grow(classifier) < 0) return -1;
                    slots = classifier->slots;
                    mask = classifier->mask;
                    at = hint & mask;
                    continue;
                }
                slots[at] = {hint, uint32_t(i) + 1};
                c = class_count++;
                counts[c] = 1;
                break;
            }
            if (slot.hint == hint) {
                line_record const &known = records[slot.first_line - 1];
                if (known.size == record.size && same_bytes(known.data, record.data, record.size)) {
                    c = known.class_id;
                    if ((counts[c] & 0xffff) != 0xffff) counts[c]++;
                    break;
                }
            }
            at = (at + 1) & mask;
        }
        record.class_id = c;
    }
    classifier->class_count = class_count;
    return 0;
}

// Classifies new line i, record, against the old side, guide: it takes the class of the old
// line expected next, *guess, when it equals that line; otherwise it is hashed unless hinted and
// classified through the slots. A line met in the old side puts the guess after it; any other is
// taken for a changed line.
int classify_new_line(line_classifier *classifier, const diff_side *guide, line_record *record,
                      int32_t i, bool hinted, int64_t *guess) {
    const line_record *const guide_records = guide->records;
    int64_t const guide_count = guide->line_count;
    if (*guess < guide_count && guide_records[*guess].size == record->size &&
        same_bytes(guide_records[*guess].data, record->data, record->size)) {
        record->class_id = guide_records[*guess].class_id;
        count_new_line(classifier, record->class_id);
        ++*guess;
        return 0;
    }
    if (!hinted) record->class_id = line_hint(record->data, record->size);
    uint32_t first = 0;
    if (classify_line(classifier, record, uint32_t(guide_count) + uint32_t(i), &first) < 0) {
        return -1;
    }
    *guess = first - 1 < uint32_t(guide_count) ? int64_t(first) : *guess + 1;
    return 0;
}

// Classifies the records of the new side in line order, its records without hints, when the
// two sides are not each one run of bytes. The slots are far larger than the caches, and a
// line's class most often first appeared far back, so three fetches are started ahead, each
// once the one before it has had time to arrive: the slot of a record some lines ahead, then the
// first line of the class it names, then that line's bytes.
//
// The new side mostly repeats the old one, the guide, in order: so each new line is first
// compared with the old line after the one the previous new line matched, and takes that line's
// class when equal; only the others are hashed and go to the slots. The fetches ahead are left
// out for lines whose guessed partner has their size.
int classify_side(line_classifier *classifier, diff_side *side, const diff_side *guide) {
    enum { SLOT_AHEAD = 24, RECORD_AHEAD = 12, BYTES_AHEAD = 4 };
    line_record *const records = side->records;
    int32_t const count = side->line_count;
    const line_record *const guide_records = guide->records;
    int64_t const guide_count = guide->line_count;
    int64_t guess = 0;  // the guide line expected to equal line i
    // A line is hashed only when the slots need it. Bit j % 32 of hinted tells whether line j,
    // from i to i + SLOT_AHEAD, holds its hint; hashing a line again is harmless.
    uint32_t hinted = 0;
    auto has_hint = [&](int32_t j) { return ((hinted >> (j & 31)) & 1) != 0; };
    auto give_hint = [&](int32_t j) {
        records[j].class_id = line_hint(records[j].data, records[j].size);
    };
    classifier->new_records = records;
    for (int32_t i = 0; i < count; i++) {
        // Whether line i + k is unlikely to match its guessed partner, and so needs the slots.
        auto off_guess = [&](int32_t k) {
            return guess + k >= guide_count || guide_records[guess + k].size != records[i + k].size;
        };
        if (i + SLOT_AHEAD < count && off_guess(SLOT_AHEAD)) {
            give_hint(i + SLOT_AHEAD);
            hinted |= uint32_t(1) << ((i + SLOT_AHEAD) & 31);
            uint32_t const hint = records[i + SLOT_AHEAD].class_id;
            prefetch_read(&classifier->slots[hint & classifier->mask]);
        } else {
            hinted &= ~(uint32_t(1) << ((i + SLOT_AHEAD) & 31));
        }
        if (i + RECORD_AHEAD < count && off_guess(RECORD_AHEAD) && has_hint(i + RECORD_AHEAD)) {
            const line_record *const first =
                likely_first(classifier, records[i + RECORD_AHEAD].class_id);
            if (first != nullptr) prefetch_read(first);
        }
        if (i + BYTES_AHEAD < count && off_guess(BYTES_AHEAD) && has_hint(i + BYTES_AHEAD)) {
            const line_record *const first =
                likely_first(classifier, records[i + BYTES_AHEAD].class_id);
            if (first != nullptr) prefetch_read(first->data);
        }
        if (classify_new_line(classifier, guide, &records[i], i, has_hint(i), &guess) < 0) {
            return -1;
        }
    }
    return 0;
}

// Splits and classifies the new side when both sides are one run of bytes each: the old one,
// guide, already classified, ends at guide_end; the new one is the bytes from data to end, and
// its records array has room for capacity records. The new side mostly repeats the old one in
// order, so from the old line expected next the bytes of both are compared in one sweep up to
// the first difference: the old lines that lie wholly before it are the new side's next lines,
// which take their classes without being split, hashed or looked for. Only the others are split
// at their newline, hashed and classified through the slots. On failure the records array is
// left to the caller (it may have moved).
int sweep_new_side(line_classifier *classifier, diff_side *side, int64_t capacity,
                   const diff_side *guide, const char *guide_end, const char *data,
                   const char *end) {
    enum { BATCH = 16 };
    const line_record *const guide_records = guide->records;
    int64_t const guide_count = guide->line_count;
    bool const fetch_ahead = classifier->mask >= (uint32_t(1) << 17);
    int64_t guess = 0;  // the old line expected to equal the next new one
    int32_t n = 0;
    const char *y = data;  // the start of the next new line
    classifier->new_records = side->records;
    auto room_for_one = [&]() {
        if (n < capacity) return true;
        if (grow_array(&side->records, &capacity, int64_t(n) + 1) < 0) return false;
        classifier->new_records = side->records;
        return true;
    };
    while (y < end) {
        if (guess < guide_count) {
            const char *const x = guide_records[guess].data;
            size_t const room =
                size_t(guide_end - x) < size_t(end - y) ? size_t(guide_end - x) : size_t(end - y);
            size_t const same = size_t(count_equal_forward(x, y, int64_t(room)));
            size_t at = 0;
            while (guess < guide_count) {
                line_record const &old_line = guide_records[guess];
                size_t const size = size_t(old_line.size);
                if (at + size > same) break;
                // Only the old file's last line can lack a newline, and then a new line of the
                // same bytes is the same line only when it ends the new file too.
                if (guess + 1 == guide_count && old_line.data[size - 1] != '\n' &&
                    y + at + size != end) {
                    break;
                }
                if (!room_for_one()) {
                    side->line_count = n;
                    return -1;
                }
                side->records[n++] = {y + at, old_line.size, old_line.class_id};
                count_new_line(classifier, old_line.class_id);
                at += size;
                guess++;
            }
            y += at;
            if (y == end) break;
        }
        // The lines from y on, up to BATCH of them when the slots are larger than the caches,
        // are split and hashed, and their slots fetched, before they are classified in order.
        int32_t const batch_first = n;
        bool hinted[BATCH];
        for (int j = 0; j < (fetch_ahead ? int(BATCH) : 1) && y < end; j++) {
            auto *const newline = static_cast<const char *>(memchr(y, '\n', size_t(end - y)));
            const char *const stop = newline != nullptr ? newline + 1 : end;
            if (!room_for_one()) {
                side->line_count = n;
                return -1;
            }
            int32_t const size = int32_t(stop - y);
            // A line as long as the old line it would pair with most likely equals it, and is
            // hashed only if it does not.
            hinted[j] = j == 0 || guess + j >= guide_count || guide_records[guess + j].size != size;
            uint32_t const hint = !hinted[j]      ? 0
                                  : end - y >= 64 ? line_hint_wide(y, size)
                                                  : line_hint(y, size);
            if (fetch_ahead && hinted[j])
                prefetch_read(&classifier->slots[hint & classifier->mask]);
            side->records[n++] = {y, size, hint};
            y = stop;
        }
        for (int32_t i = batch_first; i < n; i++) {
            if (classify_new_line(classifier, guide, &side->records[i], i, hinted[i - batch_first],
                                  &guess) < 0) {
                side->line_count = n;
                return -1;
            }
        }
    }
    side->line_count = n;
    return 0;
}

// The classes of the lines on threads. Each line's group comes from its hint, so the lines of
// one content all fall in one group. First the old side: each group is classified on its own by
// one thread, through slots of its own, in line order, and its classes are numbered in the order
// their first lines appear within the group. The first line of each class is flagged; counting
// the flagged lines in line order then gives every class its id over all groups, the order of
// first appearance. Then the new side, by ranges of lines on the threads: a new line that
// equals the old line after the one the line before it matched, or that the groups' slots find
// among the old lines, takes that class; the others, fresh lines, are classified by their groups
// as the old lines were and numbered after the old classes in the order of their first
// appearance. The ids are those one classifier gives.
struct class_group {
    class_slot *slots;  // the hint of a class's first line and that line, as in line_classifier
    uint32_t mask;
    uint32_t grow_at;
    uint32_t class_count;
    uint32_t *first;   // the first line of each class, numbered over both sides; later its id
    uint32_t *counts;  // the lines of each class in each side, as classify_both() counts them
    int64_t capacity;  // entries of first and of counts
    bool failed;
};

// The flag of a line that is the first of its class, in its record's class_id while the groups'
// class numbers are there: no side holds this many lines.
constexpr uint32_t FIRST_OF_CLASS = uint32_t(1) << 31;

// The flag of a fresh new line in its group byte.
constexpr uint8_t FRESH_LINE = 0x80;

// How far the new side's counters count: the discard step tells counts only up to 1024, and
// the threads that meet a class at once may each add one past it.
constexpr uint32_t NEW_COUNT_CAP = 1024;

struct group_job {
    line_record *records[2];
    uint8_t *groups[2];
    int64_t line_count[2];
    class_group *group;
    int32_t group_count;
    int side;  // the side of the step running
    // first_lines[g * row + r]: the classes of group g whose first line lies in range r of the
    // side, its lines cut into ranges of range_lines for the numbering. Each group's row is
    // padded to whole cache lines and one more, so that no two groups count in one line.
    uint32_t *first_lines;
    int32_t ranges;
    int32_t row;
    int64_t range_lines;
    uint32_t *range_base;  // the first id given out in each range
    uint32_t *counts;      // the counts of every class by its id
};

// The record of line, numbered over both sides.
inline const line_record *job_record(const group_job *job, uint32_t line) {
    return line < job->line_count[0] ? &job->records[0][line]
                                     : &job->records[1][line - job->line_count[0]];
}

// Room for one more class in group's first and counts arrays.
int group_room(class_group *group) {
    if (group->class_count < group->capacity) return 0;
    int64_t first_capacity = group->capacity;
    if (grow_array(&group->first, &first_capacity, int64_t(group->class_count) + 1) < 0) {
        return -1;
    }
    int64_t counts_capacity = group->capacity;
    if (grow_array(&group->counts, &counts_capacity, int64_t(group->class_count) + 1) < 0) {
        return -1;
    }
    group->capacity = first_capacity < counts_capacity ? first_capacity : counts_capacity;
    return 0;
}

// Classifies line i of side s, whose class_id holds its hint, in group. A fresh new line never
// equals an old one, so the old lines' slots, whose lines hold their ids by then, only pass it
// on.
int classify_in_group(const group_job *job, class_group *group, int64_t g, int s, int64_t i) {
    line_record &record = job->records[s][i];
    uint32_t const hint = record.class_id;
    uint32_t const line = uint32_t((s == 0 ? 0 : job->line_count[0]) + i);
    uint32_t at = hint & group->mask;
    for (;;) {
        class_slot const slot = group->slots[at];
        if (slot.first_line == 0) {
            if (group->class_count >= group->grow_at) {
                uint32_t bits = 0;
                if (grow_slots(&group->slots, group->mask, &bits) < 0) return -1;
                group->mask = uint32_t((uint64_t(1) << bits) - 1);
                group->grow_at = uint32_t(((uint64_t(1) << bits) / 4) * 3);
                at = hint & group->mask;
                continue;
            }
            if (group_room(group) < 0) return -1;
            uint32_t const c = group->class_count++;
            group->slots[at] = {hint, line + 1};
            group->first[c] = line;
            group->counts[c] = s == 0 ? 1 : uint32_t(1) << 16;
            job->first_lines[g * job->row + i / job->range_lines]++;
            record.class_id = c | FIRST_OF_CLASS;
            return 0;
        }
        if (slot.hint == hint &&
            slot.first_line - 1 >= uint32_t((s == 0 ? 0 : job->line_count[0]))) {
            line_record const &known = *job_record(job, slot.first_line - 1);
            if (known.size == record.size && same_bytes(known.data, record.data, record.size)) {
                uint32_t const c = known.class_id & ~FIRST_OF_CLASS;
                uint32_t const counter = group->counts[c];
                if (s == 0) {
                    if ((counter & 0xffff) != 0xffff) group->counts[c] = counter + 1;
                } else if ((counter >> 16) != 0xffff) {
                    group->counts[c] = counter + (uint32_t(1) << 16);
                }
                record.class_id = c;
                return 0;
            }
        }
        at = (at + 1) & group->mask;
    }
}

// Classifies the lines of group g, *group, in the side of the step, in line order: on the old side
// every line of the group, with slots made here, on the new side its fresh lines. The slots
// of a batch of the group's lines are fetched before the batch is classified, since a group's
// slots can be larger than the caches.
void classify_lines_of(const group_job *job, class_group *group, int32_t g) {
    enum { BATCH = 64 };
    int const s = job->side;
    if (s == 0) {
        int64_t const estimate = job->line_count[0] / job->group_count / 2 + 16;
        uint32_t const bits = uint32_t(hash_table_bits(uint32_t(estimate)));
        group->slots = new_slots(bits);
        group->capacity = estimate;
        group->first = static_cast<uint32_t *>(engine_allocate_array(estimate, sizeof(uint32_t)));
        group->counts = static_cast<uint32_t *>(engine_allocate_array(estimate, sizeof(uint32_t)));
        if (group->slots == nullptr || group->first == nullptr || group->counts == nullptr) {
            group->failed = true;
            return;
        }
        group->mask = uint32_t((uint64_t(1) << bits) - 1);
        group->grow_at = uint32_t(((uint64_t(1) << bits) / 4) * 3);
    }
    auto const mine = uint8_t(s == 0 ? g : g | FRESH_LINE);
    const uint8_t *const groups = job->groups[s];
    const line_record *const records = job->records[s];
    int64_t const count = job->line_count[s];
    int64_t i = 0;
    while (i < count) {
        int64_t batch[BATCH];
        int taken = 0;
        while (i < count && taken < BATCH) {
#if SEAM_USE_SSE2
            // Sixteen group bytes at a time while the batch has room for all of them.
            if (count - i >= 16 && taken <= BATCH - 16) {
                __m128i const bytes =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(groups + i));
                auto mask =
                    uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(char(mine)))));
                for (; mask != 0; mask &= mask - 1) batch[taken++] = i + __builtin_ctz(mask);
                i += 16;
                continue;
            }
#endif
            if (groups[i] == mine) batch[taken++] = i;
            i++;
        }
        // A group's lines lie far apart in the records, and a class's first line anywhere:
        // each fetch is started for the whole batch before the one that needs it, the
        // records first, then their slots and bytes, then the first line of the class each
        // slot names, then its bytes.
        for (int k = 0; k < taken; k++) prefetch_read(&records[batch[k]]);
        for (int k = 0; k < taken; k++) {
            line_record const &record = records[batch[k]];
            prefetch_read(&group->slots[record.class_id & group->mask]);
            prefetch_read(record.data);
        }
        const line_record *known[BATCH];
        for (int k = 0; k < taken; k++) {
            uint32_t const hint = records[batch[k]].class_id;
            class_slot const slot = group->slots[hint & group->mask];
            known[k] = nullptr;
            if (slot.first_line != 0 && slot.hint == hint) {
                known[k] = job_record(job, slot.first_line - 1);
                prefetch_read(known[k]);
            }
        }
        for (int k = 0; k < taken; k++) {
            if (known[k] != nullptr) prefetch_read(known[k]->data);
        }
        for (int k = 0; k < taken && !group->failed; k++) {
            group->failed = classify_in_group(job, group, g, s, batch[k]) < 0;
        }
        if (group->failed) return;
    }
}

// The groups lie side by side: each thread works on a copy of its group, so that no thread
// writes where another reads.
void classify_group(void *context, int32_t g) {
    auto *const job = static_cast<group_job *>(context);
    class_group group = job->group[g];
    classify_lines_of(job, &group, g);
    job->group[g] = group;
}

// The lines of range r of the side of the step, from *from to *to.
void range_of(const group_job *job, int32_t r, int64_t *from, int64_t *to) {
    int64_t const count = job->line_count[job->side];
    *from = r * job->range_lines < count ? r * job->range_lines : count;
    *to = *from + job->range_lines < count ? *from + job->range_lines : count;
}

// Gives the classes whose first line lies in range r their ids, in line order.
void number_range(void *context, int32_t r) {
    auto *const job = static_cast<group_job *>(context);
    int const s = job->side;
    int64_t from = 0;
    int64_t to = 0;
    range_of(job, r, &from, &to);
    uint32_t next = job->range_base[r];
    for (int64_t i = from; i < to; i++) {
        uint32_t const c = job->records[s][i].class_id;
        if ((c & FIRST_OF_CLASS) == 0) continue;
        class_group *const group = &job->group[job->groups[s][i] & ~FRESH_LINE];
        uint32_t const in_group = c & ~FIRST_OF_CLASS;
        job->counts[next] = group->counts[in_group];
        group->first[in_group] = next++;
    }
}

// Gives every line of range r that a group classified the id of its class.
void name_range(void *context, int32_t r) {
    auto *const job = static_cast<group_job *>(context);
    int const s = job->side;
    int64_t from = 0;
    int64_t to = 0;
    range_of(job, r, &from, &to);
    for (int64_t i = from; i < to; i++) {
        uint8_t const group = job->groups[s][i];
        if (s == 1 && (group & FRESH_LINE) == 0) continue;
        line_record &record = job->records[s][i];
        record.class_id = job->group[group & ~FRESH_LINE].first[record.class_id & ~FIRST_OF_CLASS];
    }
}

// The old line that a new line of this hint equals, found through its group's slots, or -1.
int64_t find_old_line(const group_job *job, const line_record &record, uint8_t g) {
    class_group const *const group = &job->group[g];
    uint32_t const hint = record.class_id;
    for (uint32_t at = hint & group->mask;; at = (at + 1) & group->mask) {
        class_slot const slot = group->slots[at];
        if (slot.first_line == 0) return -1;
        if (slot.hint != hint) continue;
        line_record const &known = job->records[0][slot.first_line - 1];
        if (known.size == record.size && same_bytes(known.data, record.data, record.size)) {
            return int64_t(slot.first_line) - 1;
        }
    }
}

// Counts one more new line of class c, on any thread.
inline void count_new_line_shared(uint32_t *counts, uint32_t c) {
    if ((__atomic_load_n(&counts[c], __ATOMIC_RELAXED) >> 16) < NEW_COUNT_CAP) {
        __atomic_fetch_add(&counts[c], uint32_t(1) << 16, __ATOMIC_RELAXED);
    }
}

// Gives the new lines of range r that equal old lines the old classes, as classify_new_line()
// does: the old line expected next first, the slots for the others. The others are flagged
// fresh, their hints kept.
void match_range(void *context, int32_t r) {
    enum { SLOT_AHEAD = 16 };
    auto *const job = static_cast<group_job *>(context);
    int64_t from = 0;
    int64_t to = 0;
    range_of(job, r, &from, &to);
    const line_record *const old_records = job->records[0];
    int64_t const old_count = job->line_count[0];
    line_record *const records = job->records[1];
    uint8_t *const groups = job->groups[1];
    int64_t guess = old_count;  // none known at the start of a range
    for (int64_t i = from; i < to; i++) {
        int64_t const ahead = i + SLOT_AHEAD;
        if (ahead < to && (guess + SLOT_AHEAD >= old_count ||
                           old_records[guess + SLOT_AHEAD].size != records[ahead].size)) {
            class_group const *const group = &job->group[groups[ahead]];
            prefetch_read(&group->slots[records[ahead].class_id & group->mask]);
        }
        line_record &record = records[i];
        if (guess < old_count && old_records[guess].size == record.size &&
            same_bytes(old_records[guess].data, record.data, record.size)) {
            record.class_id = old_records[guess].class_id;
            count_new_line_shared(job->counts, record.class_id);
            guess++;
            continue;
        }
        int64_t const found = find_old_line(job, record, groups[i]);
        if (found >= 0) {
            record.class_id = old_records[found].class_id;
            count_new_line_shared(job->counts, record.class_id);
            guess = found + 1;
        } else {
            groups[i] |= FRESH_LINE;
            if (guess < old_count) guess++;
        }
    }
}

// Runs the numbering of the side of the step: the first lines of its classes counted by range
// give each range its first id, from first_id on. Returns the ids given out.
uint32_t number_side(group_job *job, int32_t threads, uint32_t first_id) {
    uint32_t classes = first_id;
    for (int32_t r = 0; r < job->ranges; r++) {
        job->range_base[r] = classes;
        for (int32_t g = 0; g < job->group_count; g++) {
            classes += job->first_lines[int64_t(g) * job->row + r];
        }
    }
    parallel_run(threads, job->ranges, number_range, job);
    parallel_run(threads, job->ranges, name_range, job);
    return classes;
}

// Starts a step on side s: its ranges, and no first lines counted yet.
void begin_side(group_job *job, int s) {
    job->side = s;
    job->range_lines = job->line_count[s] / job->ranges + 1;
    memset(job->first_lines, 0, size_t(job->group_count) * size_t(job->row) * 4);
}

bool any_failed(const group_job *job) {
    for (int32_t g = 0; g < job->group_count; g++) {
        if (job->group[g].failed) return true;
    }
    return false;
}

void release_groups(group_job *job) {
    for (int32_t g = 0; g < job->group_count; g++) {
        class_group *const group = &job->group[g];
        if (group->slots != nullptr) engine_release(group->slots);
        if (group->first != nullptr) engine_release(group->first);
        if (group->counts != nullptr) engine_release(group->counts);
    }
    engine_release(job->group);
    if (job->first_lines != nullptr) engine_release(job->first_lines);
    if (job->range_base != nullptr) engine_release(job->range_base);
}

}  // namespace

int classify_both(diff_env *env, bool swept, const char *old_end, const char *new_data,
                  const char *new_end, int64_t capacity, uint32_t **counts_out) {
    diff_side *const a = &env->old_side;
    diff_side *const b = &env->new_side;
    line_classifier classifier;
    int64_t const new_lines = swept ? a->line_count : b->line_count;
    if (classifier_init(&classifier, a, new_lines) < 0) return -1;
    if (classify_old(&classifier, a) < 0 ||
        (swept ? sweep_new_side(&classifier, b, capacity, a, old_end, new_data, new_end)
               : classify_side(&classifier, b, a)) < 0) {
        engine_release(classifier.counts);
        engine_release(classifier.slots);
        return -1;
    }
    engine_release(classifier.slots);
    *counts_out = classifier.counts;
    return 0;
}

int classify_groups(diff_env *env, uint8_t *old_groups, uint8_t *new_groups, int32_t groups,
                    int32_t threads, uint32_t **counts_out) {
    group_job job = {};
    job.records[0] = env->old_side.records;
    job.records[1] = env->new_side.records;
    job.groups[0] = old_groups;
    job.groups[1] = new_groups;
    job.line_count[0] = env->old_side.line_count;
    job.line_count[1] = env->new_side.line_count;
    job.group_count = groups;
    job.ranges = threads * 4;
    job.row = (job.ranges + 15) / 16 * 16 + 16;
    job.group = static_cast<class_group *>(engine_allocate_array(groups, sizeof(class_group)));
    if (job.group == nullptr) return -1;
    memset(job.group, 0, size_t(groups) * sizeof(class_group));
    job.first_lines =
        static_cast<uint32_t *>(engine_allocate_array(int64_t(groups) * job.row, sizeof(uint32_t)));
    job.range_base = static_cast<uint32_t *>(engine_allocate_array(job.ranges, sizeof(uint32_t)));
    if (job.first_lines == nullptr || job.range_base == nullptr) {
        release_groups(&job);
        return -1;
    }
    begin_side(&job, 0);
    parallel_run(threads, groups, classify_group, &job);
    if (any_failed(&job)) {
        release_groups(&job);
        return -1;
    }
    // Room for every old class and one for each new line.
    uint32_t old_classes = 0;
    for (int32_t g = 0; g < groups; g++) old_classes += job.group[g].class_count;
    job.counts = static_cast<uint32_t *>(
        engine_allocate_array(int64_t(old_classes) + job.line_count[1] + 1, sizeof(uint32_t)));
    if (job.counts == nullptr) {
        release_groups(&job);
        return -1;
    }
    number_side(&job, threads, 0);
    begin_side(&job, 1);
    parallel_run(threads, job.ranges, match_range, &job);
    parallel_run(threads, groups, classify_group, &job);
    if (any_failed(&job)) {
        engine_release(job.counts);
        release_groups(&job);
        return -1;
    }
    number_side(&job, threads, old_classes);
    release_groups(&job);
    *counts_out = job.counts;
    return 0;
}
