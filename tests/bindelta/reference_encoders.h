// reference_encoders.h - the two encoders written as plainly as their rules read: checksums
// summed afresh at every position, every candidate compared, fingerprints reduced from scratch,
// run lengths counted again at every chunk. Slow, but with nothing to get wrong; the engine's
// deltas must equal these byte for byte.
#ifndef SEAM_TESTS_BINDELTA_REFERENCE_ENCODERS_H
#define SEAM_TESTS_BINDELTA_REFERENCE_ENCODERS_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace reference {

// Two running sums below 65521, both starting at zero, with the sum of the sums in the upper half.
// For "abc" low ends at 294 and high at 97 + 195 + 294 = 586, giving 0x024A0126; empty input gives
// 0.
inline uint32_t checksum(std::string_view bytes) {
    uint64_t low = 0, high = 0;
    for (char const c : bytes) {
        unsigned char const b = static_cast<unsigned char>(c);
        low = (low + b) % 65521;
        high = (high + low) % 65521;
    }
    return uint32_t(high << 16 | low);
}

inline void put_le32(std::string *out, uint32_t v) {
    for (int i = 0; i < 4; i++) out->push_back(char(v >> (8 * i)));
}

inline std::string header(std::string_view source) {
    std::string out;
    put_le32(&out, checksum(source));
    put_le32(&out, uint32_t(source.size()));
    return out;
}

// The length decides the tag: 255 bytes still fit the one-byte count after tag 1, while 256 take
// tag 3 and the count 00 01 00 00.
inline std::string literal(std::string_view bytes) {
    std::string out;
    if (bytes.size() <= 255) {
        out.push_back(1);
        out.push_back(char(bytes.size()));
    } else {
        out.push_back(3);
        put_le32(&out, uint32_t(bytes.size()));
    }
    out.append(bytes);
    return out;
}

inline std::string copy(int64_t offset, int64_t length) {
    // One byte of value 2, the copy tag; with the two 32-bit fields a copy always takes 9 bytes.
    std::string out(1, 2);
    put_le32(&out, uint32_t(offset));
    put_le32(&out, uint32_t(length));
    return out;
}

inline int64_t agreement(std::string_view a, size_t from_a, std::string_view b, size_t from_b) {
    size_t n = 0;
    while (from_a + n < a.size() && from_b + n < b.size() && a[from_a + n] == b[from_b + n]) n++;
    return int64_t(n);
}

// The block-hash delta; max_candidates < 0 compares every entry of the window's checksum.
inline std::string bdiff(std::string_view source, std::string_view target, int32_t block_size,
                         int max_candidates = 128) {
    int64_t const b = block_size < 16 ? 16 : block_size;
    std::vector<int64_t> blocks;
    std::vector<uint32_t> hashes;
    // The last block may be shorter than b, and its checksum then covers just the bytes that
    // remain.
    for (int64_t offset = 0; offset < int64_t(source.size()); offset += b) {
        blocks.push_back(offset);
        hashes.push_back(checksum(source.substr(size_t(offset), size_t(b))));
    }
    std::string out = header(source);
    int64_t const t = int64_t(target.size());
    int64_t cur = 0, lit = 0;
    while (cur < t) {
        uint32_t const h = checksum(target.substr(size_t(cur), size_t(b)));
        int64_t best = 0, best_offset = 0;
        int seen = 0;
        for (size_t i = 0; i < blocks.size(); i++) {
            if (hashes[i] != h) continue;
            // The limit counts entries with an equal checksum, whether or not their bytes agree,
            // so at 128 the 129th ends the search even if it would match longer.
            if (max_candidates >= 0 && ++seen > max_candidates) break;
            int64_t const n = agreement(source, size_t(blocks[i]), target, size_t(cur));
            // The strict comparison keeps the lowest source offset among equally long matches.
            if (n > best) best = n, best_offset = blocks[i];
        }
        // A copy costs 9 bytes itself, so shorter agreements stay in the pending literal, which
        // runs from lit to cur.
        if (best >= 9) {
            if (cur > lit) out += literal(target.substr(size_t(lit), size_t(cur - lit)));
            out += copy(best_offset, best);
            cur += best;
            lit = cur;
        } else {
            cur++;
        }
    }
    if (t > lit) out += literal(target.substr(size_t(lit)));
    return out;
}

constexpr uint64_t POLY = 0x36F7381AF4D70D33;

// The bytes read as one big-endian number, as a polynomial over GF(2), modulo POLY.
inline uint64_t fingerprint(std::string_view bytes) {
    uint64_t f = 0;
    for (char const c : bytes) {
        unsigned char const byte = static_cast<unsigned char>(c);
        for (int bit = 7; bit >= 0; bit--) {
            f <<= 1;
            f |= uint64_t(byte >> bit & 1);
            // POLY has degree 61, so the XOR clears bit 61 and f stays below 2^61 before the next
            // shift.
            if (f >> 61 & 1) f ^= POLY;
        }
    }
    return f;
}

struct match {
    int64_t source_offset, target_offset, length;
    bool operator==(const match &) const = default;
};

// Maps the low bits of a 20-byte window's fingerprint to the offset just past that window, so 0
// can mean an empty slot. The slot count is a power of two, as the mask requires: 100 source bytes
// ask for 10 slots and get 16. Windows sharing a slot overwrite one another, the later one
// winning.
inline std::vector<int32_t> fp_slots(std::string_view source) {
    int64_t const s = int64_t(source.size());
    int64_t slot_count = 1;
    while (slot_count < 2 * (s / 20)) slot_count *= 2;
    std::vector<int32_t> slots(size_t(slot_count), 0);
    if (s <= 20) return slots;
    int64_t run_length[256] = {}, run_end[256] = {};
    uint64_t run_fp[256] = {};
    int64_t pos = 0;
    do {
        uint64_t const fp = fingerprint(source.substr(size_t(pos), 20));
        unsigned char const c = static_cast<unsigned char>(source[size_t(pos)]);
        int64_t next = pos + 20;
        bool recorded = false;
        if (static_cast<unsigned char>(source[size_t(pos + 19)]) == c) {
            int64_t r = 0;
            while (pos + 1 + r < s && static_cast<unsigned char>(source[size_t(pos + 1 + r)]) == c)
                r++;
            // r leaves out the byte at pos, so a run needs at least 22 bytes from there. For 50
            // equal bytes r is 49 and the next window starts 40 further on. A run no longer than
            // the one kept for its byte value is stored as ordinary windows.
            if (r > 20 && r > run_length[c]) {
                run_fp[c] = fp, run_length[c] = r, run_end[c] = pos + 20;
                next = pos + 20 * (r / 20);
                recorded = true;
            }
        }
        if (!recorded) slots[size_t(fp & uint64_t(slot_count - 1))] = int32_t(pos + 20);
        // A window ending exactly at the end of the source is not recorded after the first: with
        // 40 bytes only the one at 0 goes in.
        pos = next;
    } while (pos + 20 < s);
    // Written last, so the longest run of each byte value displaces whatever window held its slot.
    for (int c = 0; c < 256; c++) {
        if (run_length[c] != 0)
            slots[size_t(run_fp[c] & uint64_t(slot_count - 1))] = int32_t(run_end[c]);
    }
    return slots;
}

// The matches in the order found; bounded applies the backward-step budget.
inline std::vector<match> fp_matches(std::string_view source, std::string_view target,
                                     bool bounded = true) {
    std::vector<int32_t> const slots = fp_slots(source);
    int64_t const s = int64_t(source.size()), t_size = int64_t(target.size());
    int64_t const budget = 16 * t_size + 65536;
    int64_t steps = 0, last_end = 0;
    std::vector<match> found;
    for (int64_t k = 20; k <= t_size; k++) {
        uint64_t const fp = fingerprint(target.substr(size_t(k - 20), 20));
        int64_t const slot = slots[size_t(fp & uint64_t(slots.size() - 1))];
        // Only the last byte is checked here; the walks below compare the rest, so a slot shared
        // by different fingerprints cannot yield a false match.
        if (slot == 0 || target[size_t(k - 1)] != source[size_t(slot - 1)]) continue;
        // The budget is tested before a walk, never during one. Once it is spent, walks stop at
        // the end of the previous match; until then they may run back into earlier matches, and
        // settle resolves the overlap.
        int64_t const floor = bounded && steps >= budget ? last_end : 0;
        int64_t t = k - 1, p = slot - 1;
        while (t > floor && p > 0 && source[size_t(p - 1)] == target[size_t(t - 1)])
            t--, p--, steps++;
        int64_t e = k, q = slot;
        while (e < t_size && q < s && source[size_t(q)] == target[size_t(e)]) e++, q++;
        if (e - t < 12) continue;
        found.push_back({p, t, e - t});
        last_end = e;
        k = e;  // the loop's k++ moves to the next window, one byte further
    }
    return found;
}

// Works from the last match to the first, with bound as the start of the nearest kept match after
// it, so later matches win. With bound at 30, a match over 10 to 35 is cut to 20 bytes, while one
// from 20 would keep only 10 and is dropped. Cutting the tail leaves both offsets valid.
inline void settle(std::vector<match> *matches, int64_t target_size) {
    int64_t bound = target_size;
    for (size_t i = matches->size(); i-- > 0;) {
        match &m = (*matches)[i];
        if (m.target_offset >= bound) {
            m.length = 0;
        } else if (m.target_offset + m.length <= bound) {
            bound = m.target_offset;
        } else if (bound - m.target_offset >= 12) {
            m.length = bound - m.target_offset;
            bound = m.target_offset;
        } else {
            m.length = 0;
        }
    }
}

inline std::string rabdiff(std::string_view source, std::string_view target, bool bounded = true) {
    std::vector<match> matches = fp_matches(source, target, bounded);
    settle(&matches, int64_t(target.size()));
    std::string out = header(source);
    // The end of the target bytes already encoded; stretches left by dropped or shortened matches
    // thus go out as literals.
    int64_t e = 0;
    for (const match &m : matches) {
        if (m.length == 0) continue;
        if (e < m.target_offset)
            out += literal(target.substr(size_t(e), size_t(m.target_offset - e)));
        out += copy(m.source_offset, m.length);
        e = m.target_offset + m.length;
    }
    if (e < int64_t(target.size())) out += literal(target.substr(size_t(e)));
    return out;
}

}  // namespace reference

#endif
