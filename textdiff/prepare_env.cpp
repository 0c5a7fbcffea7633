// prepare_env.cpp - line preparation: the two files are split into line records, every distinct
// line content gets one class id shared by both sides, the common head and tail are trimmed, and
// lines without a useful counterpart are marked changed before the search sees them.
//
// The work is laid out for large files: the records of a side are one flat array, the old file
// is split 64 bytes at a time and each line hashed without a branch on its size, the classifier
// is an open-addressing table of small slots that name the first line of each class, and the
// lines of each class are counted per side while classifying, so the discard step reads two
// counters instead of walking chains. The new file mostly repeats the old one: where it does,
// its lines are found by comparing the bytes of both files in one sweep, and only the other new
// lines are split, hashed and looked up.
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

constexpr uint64_t HASH_SEED = 0x243f6a8885a308d3ull;
constexpr uint64_t HASH_MULTIPLIER = 0x9e3779b97f4a7c15ull;

// Eight bytes at p as a word whose first byte is the lowest.
inline uint64_t load8(const char *p) {
    uint64_t w;
    memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

// The 128-bit product of x and y folded to 64 bits: every bit of either factor reaches every
// bit of the result.
inline uint64_t fold_multiply(uint64_t x, uint64_t y) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 wide;
    wide const product = wide(x) * y;
    return uint64_t(product) ^ uint64_t(product >> 64);
#else
    uint64_t const lo = (x & 0xffffffffu) * (y & 0xffffffffu);
    uint64_t const mid1 = (x >> 32) * (y & 0xffffffffu);
    uint64_t const mid2 = (x & 0xffffffffu) * (y >> 32);
    uint64_t const cross = (lo >> 32) + (mid1 & 0xffffffffu) + (mid2 & 0xffffffffu);
    uint64_t const hi = (x >> 32) * (y >> 32) + (mid1 >> 32) + (mid2 >> 32) + (cross >> 32);
    return ((lo & 0xffffffffu) | cross << 32) ^ hi;
#endif
}

// 64 bytes of 0xff, then 64 of 0: the 64 bytes from 64 - s on keep the first s bytes of a run
// of 64.
struct byte_window {
    char bytes[128];
};
constexpr byte_window make_byte_window() {
    byte_window window{};
    for (int k = 0; k < 64; k++) window.bytes[k] = char(0xff);
    return window;
}
alignas(64) constexpr byte_window BYTE_WINDOW = make_byte_window();

// Keys of the four runs of 16 bytes at the head of a line, two words each.
constexpr uint64_t HEAD_KEYS[8] = {
    0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull, 0x082efa98ec4e6c89ull,
    0x452821e638d01377ull, 0xbe5466cf34e90c6cull, 0xc0ac29b7c97c50ddull, 0x3f84d5b5b5470917ull,
};

// A line's hint is made of its first 64 bytes, the head, those past the line's end read as 0,
// then of the bytes after them for a longer line, and its size. Each word of the head is keyed
// by its place and multiplied by its other half, and the products are summed with the words, so
// that no word waits for another; the sums, the rest of the line and the size are then folded
// together. The hint never decides a class, it only places the line in the classifier: it only
// has to be the same for the same bytes on this machine.
//
// The sums of the head at p, of which the first size bytes (all when size >= 64) are the line's;
// all 64 must be readable.
struct head_sums {
    uint64_t first;
    uint64_t second;
};
inline head_sums sum_head(const char *p, int32_t size) {
    const char *const mask = BYTE_WINDOW.bytes + 64 - (size < 64 ? size : 64);
#if SEAM_USE_SSE2
    __m128i sum = _mm_setzero_si128();
    for (int k = 0; k < 4; k++) {
        __m128i const bytes =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(mask + 16 * k)));
        __m128i const keyed = _mm_xor_si128(
            bytes, _mm_set_epi64x(int64_t(HEAD_KEYS[2 * k + 1]), int64_t(HEAD_KEYS[2 * k])));
        __m128i const product = _mm_mul_epu32(keyed, _mm_srli_epi64(keyed, 32));
        sum = _mm_add_epi64(
            sum, _mm_add_epi64(product, _mm_shuffle_epi32(bytes, _MM_SHUFFLE(1, 0, 3, 2))));
    }
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), sum);
    return {lanes[0], lanes[1]};
#else
    head_sums sums = {0, 0};
    for (int k = 0; k < 4; k++) {
        uint64_t const first = load8(p + 16 * k) & load8(mask + 16 * k);
        uint64_t const second = load8(p + 16 * k + 8) & load8(mask + 16 * k + 8);
        uint64_t const first_keyed = first ^ HEAD_KEYS[2 * k];
        uint64_t const second_keyed = second ^ HEAD_KEYS[2 * k + 1];
        sums.first += (first_keyed & 0xffffffffu) * (first_keyed >> 32) + second;
        sums.second += (second_keyed & 0xffffffffu) * (second_keyed >> 32) + first;
    }
    return sums;
#endif
}

// What the bytes of a line from 64 on add to its hint, in runs of 16 bytes folded through one
// multiplication each, the sum rotated before each so that the runs count by their place.
inline uint64_t sum_tail(const char *p, int32_t size) {
    uint64_t sum = 0;
    for (int32_t at = 64; at < size; at += 16) {
        const char *run = p + at;
        char last[16] = {};
        if (size - at < 16) {
            memcpy(last, run, size_t(size - at));
            run = last;
        }
        sum = ((sum << 23) | (sum >> 41)) +
              fold_multiply(load8(run) ^ HEAD_KEYS[1], load8(run + 8) ^ HEAD_KEYS[2]);
    }
    return sum;
}

inline uint32_t finish_hint(head_sums head, uint64_t tail, int32_t size) {
    uint64_t const h = fold_multiply(head.first ^ HASH_SEED ^ uint64_t(uint32_t(size)),
                                     head.second ^ tail ^ HASH_MULTIPLIER);
    return uint32_t(h ^ (h >> 32));
}

// The hint of a line of size bytes at p that has 64 readable bytes from its start.
inline uint32_t line_hint_wide(const char *p, int32_t size) {
    return finish_hint(sum_head(p, size), size > 64 ? sum_tail(p, size) : 0, size);
}

// The hint of a line of size bytes at p, reading no byte past it: its head is copied first.
inline uint32_t line_hint(const char *p, int32_t size) {
    char head[64] = {};
    memcpy(head, p, size < 64 ? size_t(size) : 64);
    return finish_hint(sum_head(head, size), size > 64 ? sum_tail(p, size) : 0, size);
}

// Gives each of count records its hint; their lines lie in a run of bytes that ends at end.
void hint_lines(line_record *records, int32_t count, const char *end) {
    for (int32_t i = 0; i < count; i++) {
        line_record &record = records[i];
        record.class_id = end - record.data >= 64 ? line_hint_wide(record.data, record.size)
                                                  : line_hint(record.data, record.size);
    }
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
            size_t const same = common_prefix(x, y, room);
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

// Adds the lines of the bytes from block to end to side's records, with their hints when hash is
// set (class_id 0 otherwise), growing the array when needed. On failure the records array is
// left to the caller (it may have moved).
int split_block(const char *block, const char *end, diff_side *side, int64_t *capacity,
                int32_t *count, bool hash) {
    const char *line = block;  // the start of the next line
    const char *p = block;     // where the next newline is looked for
    int32_t const first = *count;
    int32_t n = first;
#if SEAM_USE_SSE2
    // The ends of the lines, as offsets one past their newlines, are written into the sizes of
    // the records first, then each record is made whole from its end and the one before.
    __m128i const newline = _mm_set1_epi8('\n');
    for (; end - p >= 64; p += 64) {
        uint64_t mask = 0;
        for (int k = 0; k < 4; k++) {
            __m128i const bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
            mask |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline))))
                    << (16 * k);
        }
        if (*capacity - n < 64) {
            if (grow_array(&side->records, capacity, int64_t(n) + 64) < 0) {
                *count = n;
                return -1;
            }
        }
        // Four ends are written whatever the number of lines that end here, most often fewer:
        // the surplus is written over by the next ones. Only more lines take a loop.
        line_record *const records = side->records + n;
        int32_t const base = int32_t(p - block) + 1;
        int taken = 0;
        for (int k = 0; k < 4; k++) {
            records[k].size = base + __builtin_ctzll(mask | (uint64_t(1) << 63));
            taken += mask != 0;
            mask &= mask - 1;
        }
        n += taken;
        while (mask != 0) {
            side->records[n++].size = base + __builtin_ctzll(mask);
            mask &= mask - 1;
        }
    }
    int32_t start = 0;
    for (int32_t i = first; i < n; i++) {
        int32_t const stop = side->records[i].size;
        side->records[i] = {block + start, stop - start, 0};
        start = stop;
    }
    line = block + start;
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
    if (hash) hint_lines(side->records + first, n - first, end);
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
        if (split_block(block, block + block_size, side, &capacity, &count, hash) < 0) return -1;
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
        // A frequent line next to a line with some matches, or at an end of the middle, stays
        // without the look at its neighbourhood.
        bool const keep = marks[i] == MATCH_SOME ||
                          (marks[i] == MATCH_MANY &&
                           (i == side->middle_first || marks[i - 1] == MATCH_SOME ||
                            i == side->middle_last || marks[i + 1] == MATCH_SOME ||
                            !discard_frequent(marks, i, side->middle_first, side->middle_last)));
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

// The old side is classified first, then the new one. When both files are one run of bytes,
// the new one is split as it is classified (new_data to new_end, its records array allocated
// with room for capacity); otherwise it has been split before, so that the classifier is sized
// from the real line counts. The class ids do not depend on the classifier's size.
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
                      &counts) < 0) {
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
