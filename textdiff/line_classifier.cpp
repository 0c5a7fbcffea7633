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
#include "memory/wide_size.h"
#include "textdiff/line_hash.h"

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
            __builtin_prefetch(&slots[records[i + SLOT_AHEAD].class_id & mask]);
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
                __builtin_prefetch(&classifier->slots[hint & classifier->mask]);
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
