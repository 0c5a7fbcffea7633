// patch_read.cpp - line indexes, hunk headers and hunk bodies of unified diff text. Lines are
// found 64 bytes at a time (memchr for a block's last bytes) and stored as ranges into the
// memfile's blocks: nothing is copied, and the one array grows by doubling from a sampled
// estimate, capped so that a wrong estimate costs little.
#include "textpatch/patch_read.h"

#include <string.h>

#include "memory/grow_array.h"

namespace {

bool digit_at(const char *at, const char *end) {
    return at < end && *at >= '0' && *at <= '9';
}

// Reads "start[,count]" and the blank after it into *start and *count (count 1 when absent),
// the start made 0-based. Returns the position after the blank, or null when the range is
// malformed or a number does not fit 32 bits.
const char *parse_range(const char *at, const char *end, int32_t *start, int32_t *count) {
    if (!digit_at(at, end)) return nullptr;
    int64_t first = parse_decimal(at, end, &at);
    int64_t lines = 1;
    if (at < end && *at == ',') {
        at++;
        if (!digit_at(at, end)) return nullptr;
        lines = parse_decimal(at, end, &at);
    }
    if (at >= end || *at != ' ') return nullptr;
    if (first > INT32_MAX || lines > INT32_MAX) return nullptr;
    // An empty range's number already names its place: the line after which it lies.
    if (first > 0 && lines > 0) first--;
    *start = int32_t(first);
    *count = int32_t(lines);
    return at + 1;
}

// The first byte of a line, or -1 for a line that holds no byte (a folded empty line).
int first_byte(const membuf &line) {
    return line.size > 0 ? static_cast<unsigned char>(line.data[0]) : -1;
}

// A hunk body ends before a header line or an empty line.
bool ends_body(const membuf &line) {
    int const first = first_byte(line);
    return first == '@' || first == '\n' || first == -1;
}

// Stores one line, doubling the array when it is full. On failure the array is released.
int store_line(line_index *index, int64_t *capacity, const char *start, int32_t size) {
    if (index->line_count == *capacity &&
        grow_array(&index->lines, capacity, int64_t(index->line_count) + 1) < 0) {
        engine_release(index->lines);
        index->lines = nullptr;
        return -1;
    }
    index->lines[index->line_count++] = membuf{start, size};
    return 0;
}

// The marker folds into the line before it when that line still ends in its newline; a second
// marker, or one at the start of the patch, is an ordinary line.
bool folds_into_previous(const line_index *index, const char *start) {
    if (*start != '\\' || index->line_count == 0) return false;
    membuf const &previous = index->lines[index->line_count - 1];
    return previous.size >= 1 && previous.data[previous.size - 1] == '\n';
}

// The lines of one block, taken one by one as their ends are found.
struct line_splitter {
    line_index *index;
    int64_t *capacity;
    bool fold_marker;
    const char *line_start;  // the first byte of the line not yet taken

    // Takes the line that ends just before line_end. 0, or -1 when the array cannot grow.
    int take(const char *line_end) {
        const char *const start = line_start;
        int32_t const size = int32_t(line_end - start);
        line_start = line_end;
        if (fold_marker && folds_into_previous(index, start)) {
            index->lines[index->line_count - 1].size--;
            return 0;
        }
        if (index->line_count == *capacity) return store_line(index, capacity, start, size);
        index->lines[index->line_count++] = membuf{start, size};
        return 0;
    }
};

}  // namespace

int64_t parse_decimal(const char *text, const char *end, const char **out_end) {
    int64_t value = 0;
    for (; digit_at(text, end); text++) {
        // Past INT32_MAX the value only has to stay above it: stop growing, keep reading.
        if (value <= INT32_MAX) value = value * 10 + (*text - '0');
    }
    if (out_end != nullptr) *out_end = text;
    return value;
}

int parse_hunk_header(const char *line, int32_t size, hunk_header *header) {
    const char *const end = line + size;
    if (size < 4 || memcmp(line, "@@ -", 4) != 0) return -1;
    hunk_header read;
    const char *at = parse_range(line + 4, end, &read.old_start, &read.old_count);
    if (at == nullptr || at >= end || *at != '+') return -1;
    at = parse_range(at + 1, end, &read.new_start, &read.new_count);
    if (at == nullptr || end - at < 2 || at[0] != '@' || at[1] != '@') return -1;
    *header = read;
    return 0;
}

int split_lines(memfile *file, int fold_marker, line_index *index) {
    // The estimate sizes the start only, capped: the array doubles as the lines come.
    int64_t capacity = grow_array_start(memfile_estimate_lines(file), sizeof(membuf));
    index->line_count = 0;
    index->lines = nullptr;
    if (grow_array(&index->lines, &capacity, capacity) < 0) return -1;
    int32_t size = 0;
    for (char *data = memfile_first_block(file, &size); data != nullptr;
         data = memfile_next_block(file, &size)) {
        line_splitter splitter = {index, &capacity, fold_marker != 0, data};
        const char *const end = data + size;
        auto take = [&splitter](const char *line_end) { return splitter.take(line_end); };
        if (scan_newlines(data, end, take) < 0) return -1;
        // The end of a block also ends a line.
        if (splitter.line_start < end && splitter.take(end) < 0) return -1;
    }
    return 0;
}

void line_index_release(line_index *index) {
    engine_release(index->lines);
}

int next_hunk(patch_reader *reader, int32_t from_line) {
    line_index const &index = reader->index;
    int32_t line = from_line < 0 ? 0 : from_line;
    while (line < index.line_count && first_byte(index.lines[line]) != '@') line++;
    if (line >= index.line_count) return 0;
    reader->header_line = line;
    membuf const &header_text = index.lines[line];
    if (parse_hunk_header(header_text.data, header_text.size, &reader->header) < 0) return -1;

    int32_t context = 0, added = 0, removed = 0, leading = 0, run = 0;
    bool changed = false;
    int32_t body_end = line + 1;
    for (; body_end < index.line_count && !ends_body(index.lines[body_end]); body_end++) {
        switch (first_byte(index.lines[body_end])) {
            case ' ':
                context++;
                run++;
                continue;
            case '+':
                added++;
                break;
            case '-':
                removed++;
                break;
            default:
                return -1;
        }
        if (!changed) leading = run;
        changed = true;
        run = 0;
    }
    reader->context_count = context;
    reader->added_count = added;
    reader->removed_count = removed;
    reader->leading_context = leading;
    reader->trailing_context = run;
    if (int64_t(added) + context != reader->header.new_count ||
        int64_t(removed) + context != reader->header.old_count) {
        return -1;
    }
    reader->body_lines = body_end - line - 1;
    return 1;
}
