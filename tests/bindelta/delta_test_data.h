// delta_test_data.h - inputs for the encoder tests: seeded random bytes, repetitive and periodic
// data, and targets made from a source by moving, inserting and deleting blocks.
#ifndef SEAM_TESTS_BINDELTA_DELTA_TEST_DATA_H
#define SEAM_TESTS_BINDELTA_DELTA_TEST_DATA_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace delta_data {

inline std::string random_bytes(size_t size, uint32_t seed, int alphabet = 256) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char &c : out) c = char(rng() % uint32_t(alphabet));
    return out;
}

inline std::string repeat(std::string_view unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; i++) out.append(unit);
    return out;
}

// Runs of one byte value of random lengths (1 to max_run), over a few values.
inline std::string byte_runs(size_t size, uint32_t seed, int max_run = 80) {
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < size) {
        char const c =
            "\0\xff"
            "ab"[rng() % 4];
        out.append(std::min(size - out.size(), size_t(1 + rng() % uint32_t(max_run))), c);
    }
    return out;
}

// A target made from source by edits: pieces of the source copied in a shuffled order, some
// dropped, with fresh bytes inserted between them and a byte changed here and there.
inline std::string edited(std::string_view source, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < source.size();) {
        size_t const n = std::min(source.size() - at, size_t(1 + rng() % 300));
        pieces.push_back(source.substr(at, n));
        at += n;
    }
    for (size_t i = 0; i + 1 < pieces.size(); i++) {
        if (rng() % 4 == 0) std::swap(pieces[i], pieces[i + 1 + rng() % (pieces.size() - i - 1)]);
    }
    std::string out;
    for (std::string_view piece : pieces) {
        switch (rng() % 6) {
            case 0:  // deleted
                break;
            case 1:  // inserted before
                out += random_bytes(1 + rng() % 40, uint32_t(rng()));
                out.append(piece);
                break;
            case 2: {  // changed byte
                std::string changed(piece);
                changed[rng() % changed.size()] ^= 0x5A;
                out += changed;
                break;
            }
            default:
                out.append(piece);
        }
    }
    return out;
}

}  // namespace delta_data

#endif
