// line_split.cpp - splits the blocks of a memory file into line records, 64 bytes at a time
// where the kernels allow it.
#include "textdiff/line_split.h"

#include <string.h>

#include <bit>

#include "memory/grow_array.h"
#include "memory/newline_scan.h"
#include "memory/parallel.h"
#include "textdiff/line_hash.h"

namespace {

#if SEAM_USE_SSE2
// Writes the ends of the lines whose newlines mask holds, as offsets base + bit + 1 ... one past
// each newline, into the sizes of records[0 ..]; returns how many. Four ends are written whatever
// the number of lines that end here, most often fewer: the surplus is written over by the next
// ones. Only more lines take a loop. So records must have room for at least 4.
inline int32_t write_line_ends(uint64_t mask, int32_t base, line_record *records) {
    int32_t taken = 0;
    for (int k = 0; k < 4; k++) {
        records[k].size = base + __builtin_ctzll(mask | (uint64_t(1) << 63));
        taken += mask != 0;
        mask &= mask - 1;
    }
    while (mask != 0) {
        records[taken++].size = base + __builtin_ctzll(mask);
        mask &= mask - 1;
    }
    return taken;
}

// Makes the records[0 .. n) whole from the line ends write_line_ends() left in their sizes, the
// first line starting at text; returns the offset where the lines after them start.
inline int32_t records_from_ends(line_record *records, int64_t n, const char *text) {
    int32_t start = 0;
    for (int64_t i = 0; i < n; i++) {
        int32_t const stop = records[i].size;
        records[i] = {text + start, stop - start, 0};
        start = stop;
    }
    return start;
}
#endif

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
        if (*capacity - n < 64) {
            if (grow_array(&side->records, capacity, int64_t(n) + 64) < 0) {
                *count = n;
                return -1;
            }
        }
        n += write_line_ends(newline_mask_64(p), int32_t(p - block) + 1, side->records + n);
    }
    line = block + records_from_ends(side->records + first, n - first, block);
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

// A piece of a block of one side: the lines that start in bytes from to to of it. The bytes of
// a line that starts there may run on past to, up to the line's end.
struct split_piece {
    const char *block;
    int32_t block_size;
    int32_t from;
    int32_t to;
    int32_t side;   // 0 the old side, 1 the new one
    int64_t first;  // the number of its first line in its side
    int64_t count;  // its lines
};

struct split_job {
    split_piece *pieces;
    line_record *records[2];
    uint8_t *groups[2];
    int32_t group_count;
};

int64_t count_newlines(const char *p, const char *end) {
    int64_t n = 0;
#if SEAM_USE_SSE2
    for (; end - p >= 64; p += 64) n += std::popcount(newline_mask_64(p));
#endif
    for (; p < end; p++) n += *p == '\n' ? 1 : 0;
    return n;
}

// A line starts at a block's first byte and after each newline but its last byte: those that
// start in from .. to follow the newlines from from - 1 to to - 2.
void count_piece(void *context, int32_t part) {
    split_piece &piece = static_cast<split_job *>(context)->pieces[part];
    int32_t const lo = piece.from > 0 ? piece.from - 1 : 0;
    piece.count =
        (piece.from == 0 ? 1 : 0) + count_newlines(piece.block + lo, piece.block + piece.to - 1);
}

// Splits the bytes from start to stop, which hold count lines, into out, as split_block() does
// but never writing past out[count - 1]: the records after the piece's are another thread's.
void split_exact(const char *start, const char *stop, line_record *out, int64_t count) {
    int64_t n = 0;
    const char *line = start;
    const char *p = start;
#if SEAM_USE_SSE2
    for (; stop - p >= 64 && count - n >= 64; p += 64) {
        n += write_line_ends(newline_mask_64(p), int32_t(p - start) + 1, out + n);
    }
    line = start + records_from_ends(out, n, start);
#endif
    while (line < stop && n < count) {
        auto *const found = static_cast<const char *>(memchr(p, '\n', size_t(stop - p)));
        const char *const end = found != nullptr ? found + 1 : stop;
        out[n++] = {line, int32_t(end - line), 0};
        line = end;
        p = end;
    }
}

// Makes the records of one piece, with their hints and groups.
void fill_piece(void *context, int32_t part) {
    auto *const job = static_cast<split_job *>(context);
    split_piece const &piece = job->pieces[part];
    if (piece.count == 0) return;
    const char *const block = piece.block;
    const char *const block_end = block + piece.block_size;
    const char *start = block;
    if (piece.from > 0) {
        // A newline lies in from - 1 .. to - 2, since a line starts in the piece.
        start = static_cast<const char *>(
                    memchr(block + piece.from - 1, '\n', size_t(piece.to - piece.from))) +
                1;
    }
    const char *stop = block_end;
    if (piece.to < piece.block_size) {
        auto *const found = static_cast<const char *>(
            memchr(block + piece.to - 1, '\n', size_t(piece.block_size - piece.to + 1)));
        if (found != nullptr) stop = found + 1;
    }
    line_record *const records = job->records[piece.side] + piece.first;
    uint8_t *const groups = job->groups[piece.side] + piece.first;
    split_exact(start, stop, records, piece.count);
    hint_lines(records, int32_t(piece.count), block_end);
    for (int64_t i = 0; i < piece.count; i++) {
        groups[i] = hint_group(records[i].class_id, job->group_count);
    }
}

// The pieces of the non-empty blocks of file, added at pieces + *count (null: only counted).
void cut_pieces(memfile *file, int32_t side, split_piece *pieces, int64_t *count) {
    int32_t size = 0;
    for (const char *block = memfile_first_block(file, &size); block != nullptr;
         block = memfile_next_block(file, &size)) {
        for (int64_t from = 0; from < size; from += SPLIT_PIECE_BYTES) {
            if (pieces != nullptr) {
                int64_t const to =
                    size - from > SPLIT_PIECE_BYTES ? from + SPLIT_PIECE_BYTES : size;
                pieces[*count] = {block, size, int32_t(from), int32_t(to), side, 0, 0};
            }
            ++*count;
        }
    }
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

int read_sides_threads(memfile *old_file, memfile *new_file, int32_t threads, int32_t groups,
                       diff_env *env, uint8_t **old_groups, uint8_t **new_groups) {
    diff_side *const sides[2] = {&env->old_side, &env->new_side};
    memfile *const files[2] = {old_file, new_file};
    int64_t piece_count = 0;
    for (int s = 0; s < 2; s++) cut_pieces(files[s], s, nullptr, &piece_count);
    if (piece_count > INT32_MAX) return -1;
    split_job job = {nullptr, {nullptr, nullptr}, {nullptr, nullptr}, groups};
    job.pieces = static_cast<split_piece *>(
        engine_allocate_array(piece_count > 0 ? piece_count : 1, sizeof(split_piece)));
    if (job.pieces == nullptr) return -1;
    piece_count = 0;
    for (int s = 0; s < 2; s++) cut_pieces(files[s], s, job.pieces, &piece_count);
    parallel_run(threads, int32_t(piece_count), count_piece, &job);
    int64_t lines[2] = {0, 0};
    for (int64_t k = 0; k < piece_count; k++) {
        split_piece &piece = job.pieces[k];
        piece.first = lines[piece.side];
        lines[piece.side] += piece.count;
    }
    // As many lines as one side can hold when its records array doubles.
    int64_t const most = int64_t(UINT32_MAX / sizeof(line_record));
    bool ok = lines[0] <= most && lines[1] <= most;
    for (int s = 0; s < 2 && ok; s++) {
        int64_t const room = lines[s] > 0 ? lines[s] : 1;
        job.records[s] =
            static_cast<line_record *>(engine_allocate_array(room, sizeof(line_record)));
        job.groups[s] = static_cast<uint8_t *>(engine_allocate_array(room, 1));
        ok = job.records[s] != nullptr && job.groups[s] != nullptr;
    }
    if (ok) parallel_run(threads, int32_t(piece_count), fill_piece, &job);
    engine_release(job.pieces);
    if (!ok) {
        for (int s = 0; s < 2; s++) {
            if (job.records[s] != nullptr) engine_release(job.records[s]);
            if (job.groups[s] != nullptr) engine_release(job.groups[s]);
        }
        return -1;
    }
    for (int s = 0; s < 2; s++) {
        sides[s]->records = job.records[s];
        sides[s]->line_count = int32_t(lines[s]);
    }
    *old_groups = job.groups[0];
    *new_groups = job.groups[1];
    return 0;
}
