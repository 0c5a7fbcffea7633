// orig_lines.cpp - the original's lines, found step by step as the patcher asks for them, and
// written to the sink as ranges made for the one call that takes them.
#include "textpatch/orig_lines.h"

#include <string.h>

#include "memory/grow_array.h"
#include "textpatch/patch_read.h"

namespace {

// Bytes searched for newlines per step: enough to make a step cheap, few enough that a hunk
// near the start of a large file does not have the whole file read.
constexpr int32_t SCAN_STEP = 1 << 16;

// Records that the line being read ends at file offset end.
int add_line_end(orig_lines *orig, uint32_t end) {
    if (orig->line_count + int64_t(2) > orig->capacity &&
        grow_array(&orig->starts, &orig->capacity, orig->line_count + int64_t(2)) < 0) {
        return -1;
    }
    orig->starts[++orig->line_count] = end;
    return 0;
}

// Searches the next step of the current block for newlines; at the block's end takes its
// unterminated last line and moves on to the next block.
int scan_step(orig_lines *orig) {
    orig_block const &block = orig->blocks[orig->scan_block];
    int32_t const to =
        block.size - orig->scanned > SCAN_STEP ? orig->scanned + SCAN_STEP : block.size;
    auto take = [orig, &block](const char *line_end) {
        return add_line_end(orig, block.offset + uint32_t(line_end - block.data));
    };
    if (scan_newlines(block.data + orig->scanned, block.data + to, take) < 0) return -1;
    orig->scanned = to;
    if (to < block.size) return 0;
    uint32_t const block_end = block.offset + uint32_t(block.size);
    if (orig->starts[orig->line_count] < block_end && add_line_end(orig, block_end) < 0) return -1;
    orig->scan_block++;
    orig->scanned = 0;
    orig->complete = orig->scan_block == orig->block_count;
    return 0;
}

// Makes room for count ranges.
int reserve_ranges(orig_lines *orig, int64_t count) {
    if (count <= orig->range_capacity) return 0;
    return grow_array(&orig->ranges, &orig->range_capacity, count);
}

}  // namespace

int orig_lines_init(memfile *file, orig_lines *orig) {
    *orig = orig_lines{};
    int32_t size = 0;
    int32_t blocks = 0;
    for (char *data = memfile_first_block(file, &size); data != nullptr;
         data = memfile_next_block(file, &size)) {
        if (size > 0) blocks++;
    }
    orig->estimated_lines = memfile_estimate_lines(file);
    // Room for the lines the estimate expects, capped: the estimate may be far too high, and
    // the starts double as lines are found.
    orig->capacity = grow_array_start(int64_t(orig->estimated_lines) + 1, sizeof(uint32_t));
    orig->starts = static_cast<uint32_t *>(engine_allocate_array(orig->capacity, sizeof(uint32_t)));
    orig->blocks = static_cast<orig_block *>(
        engine_allocate_array(blocks > 0 ? blocks : 1, sizeof(orig_block)));
    if (orig->starts == nullptr || orig->blocks == nullptr) {
        orig_lines_release(orig);
        return -1;
    }
    // A memfile holds at most INT32_MAX bytes, so every offset fits 32 bits.
    uint32_t offset = 0;
    for (char *data = memfile_first_block(file, &size); data != nullptr;
         data = memfile_next_block(file, &size)) {
        if (size == 0) continue;
        orig->blocks[orig->block_count++] = orig_block{offset, size, data};
        offset += uint32_t(size);
    }
    orig->starts[0] = 0;
    orig->complete = orig->block_count == 0;
    return 0;
}

int orig_lines_find(orig_lines *orig, int64_t line) {
    while (!orig->complete && orig->line_count <= line) {
        if (scan_step(orig) < 0) return -1;
    }
    return 0;
}

int orig_lines_find_all(orig_lines *orig) {
    return orig_lines_find(orig, INT64_MAX);
}

membuf orig_line(const orig_lines *orig, int64_t o) {
    uint32_t const start = orig->starts[o];
    int32_t const size = int32_t(orig->starts[o + 1] - start);
    // The block that holds the line: the last one that begins at or before it.
    int32_t low = 0, high = orig->block_count - 1;
    while (low < high) {
        int32_t const middle = low + (high - low + 1) / 2;
        if (orig->blocks[middle].offset <= start) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    orig_block const &block = orig->blocks[low];
    return membuf{block.data + (start - block.offset), size};
}

int orig_lines_write(orig_lines *orig, int64_t first, int64_t last, const output_sink *sink) {
    if (first > last) return 0;
    if (first < 0 || last >= orig->line_count) return -1;
    int64_t const count = last - first + 1;
    if (reserve_ranges(orig, count) < 0) return -1;
    for (int64_t i = 0; i < count; i++) orig->ranges[i] = orig_line(orig, first + i);
    return write_ranges(sink, orig->ranges, count);
}

int orig_lines_write_rest(orig_lines *orig, int64_t first, const output_sink *sink) {
    if (first < 0 || first > orig->line_count) return -1;
    // The rest of the file leaves in calls of at most REST_CHUNK ranges, one range a line, so that
    // copying a long tail needs no range array as large as the file.
    constexpr int64_t REST_CHUNK = 4096;
    if (reserve_ranges(orig, REST_CHUNK) < 0) return -1;
    int64_t count = 0;
    auto flush = [orig, &count, sink]() {
        if (count == 0) return 0;
        int const rc = write_ranges(sink, orig->ranges, count);
        count = 0;
        return rc;
    };
    for (int64_t line = first; line < orig->line_count; line++) {
        orig->ranges[count++] = orig_line(orig, line);
        if (count == REST_CHUNK && flush() < 0) return -1;
    }
    // The lines not found yet are read once more, from where the search for lines stopped, for
    // the ranges alone: their starts are not needed any more.
    for (int32_t b = orig->scan_block; b < orig->block_count; b++) {
        orig_block const &block = orig->blocks[b];
        const char *const end = block.data + block.size;
        const char *start = block.data;
        int32_t from = 0;
        if (b == orig->scan_block) {
            start += orig->starts[orig->line_count] - block.offset;
            from = orig->scanned;
        }
        auto take = [orig, &count, &start, &flush](const char *line_end) {
            orig->ranges[count++] = membuf{start, int32_t(line_end - start)};
            start = line_end;
            return count == REST_CHUNK ? flush() : 0;
        };
        if (scan_newlines(block.data + from, end, take) < 0) return -1;
        if (start < end && take(end) < 0) return -1;
    }
    return flush();
}

void orig_lines_release(orig_lines *orig) {
    engine_release(orig->starts);
    engine_release(orig->blocks);
    engine_release(orig->ranges);
}
