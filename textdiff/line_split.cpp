// line_split.cpp - splits the blocks of a memory file into line records, 64 bytes at a time
// where the kernels allow it.
#include "textdiff/line_split.h"

#include <string.h>

#include "memory/grow_array.h"
#include "memory/newline_scan.h"
#include "textdiff/line_hash.h"

namespace {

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
    for (; end - p >= 64; p += 64) {
        uint64_t mask = newline_mask_64(p);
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

}  // namespace

int64_t starting_capacity(memfile *file) {
    return grow_array_start(int64_t(memfile_estimate_lines(file)) + 1, sizeof(line_record));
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
