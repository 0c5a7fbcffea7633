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

// Whether line begins with the size bytes of prefix.
bool begins_with(const membuf &line, const char *prefix, int32_t size) {
    return line.size >= size && memcmp(line.data, prefix, size_t(size)) == 0;
}

// A mail signature separator: "-- " alone on its line.
bool is_signature(const membuf &line) {
    if (!begins_with(line, "-- ", 3)) return false;
    int32_t end = line.size;
    if (end > 3 && line.data[end - 1] == '\n') end--;
    if (end > 3 && line.data[end - 1] == '\r') end--;
    return end == 3;
}

// Whether the line at `line`, after a hunk, begins another file's part of a patch.
bool starts_another_file(const line_index &index, int32_t line) {
    membuf const &text = index.lines[line];
    if (begins_with(text, "diff ", 5) || begins_with(text, "Index: ", 7) ||
        begins_with(text, "Binary files ", 13)) {
        return true;
    }
    return begins_with(text, "--- ", 4) && line + 1 < index.line_count &&
           begins_with(index.lines[line + 1], "+++ ", 4);
}

int refuse(patch_reader *reader, int32_t code, int32_t detail, int32_t line) {
    reader->problem = patch_problem{code, detail, line};
    return -1;
}

// What the line right after a complete body may not be: the detail it is refused with, or
// SEAM_DETAIL_NONE when it is outside the hunk like any other line.
int32_t after_body_problem(const membuf &line) {
    switch (first_byte(line)) {
        case ' ':
        case '+':
            return SEAM_DETAIL_BODY_AFTER_COUNTS;
        case '-':
            if (is_signature(line) || begins_with(line, "--- ", 4)) return SEAM_DETAIL_NONE;
            return SEAM_DETAIL_BODY_AFTER_COUNTS;
        case '\\':
            return SEAM_DETAIL_STRAY_BACKSLASH;
        default:
            return SEAM_DETAIL_NONE;
    }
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
    for (; line < index.line_count && first_byte(index.lines[line]) != '@'; line++) {
        if (reader->hunks_read > 0 && starts_another_file(index, line))
            return refuse(reader, SEAM_ERROR_SEVERAL_FILES, SEAM_DETAIL_NONE, line);
    }
    if (line >= index.line_count) return 0;
    reader->header_line = line;
    membuf const &header_text = index.lines[line];
    if (parse_hunk_header(header_text.data, header_text.size, &reader->header) < 0)
        return refuse(reader, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_HUNK_HEADER, line);

    // The lines each side still wants; the body is complete when both are 0.
    int32_t old_left = reader->header.old_count, new_left = reader->header.new_count;
    int32_t context = 0, added = 0, removed = 0, leading = 0, run = 0;
    bool changed = false;
    int32_t body_end = line + 1;
    for (; old_left > 0 || new_left > 0; body_end++) {
        if (body_end >= index.line_count)
            return refuse(reader, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_SHORT, line);
        int const first = first_byte(index.lines[body_end]);
        switch (first) {
            case '\n':
            case ' ':
                if (old_left == 0 || new_left == 0) {
                    // An empty line that cannot be context ends the body before its counts.
                    int32_t const detail =
                        first == ' ' ? SEAM_DETAIL_BODY_LONG : SEAM_DETAIL_BODY_SHORT;
                    return refuse(reader, SEAM_ERROR_MALFORMED_PATCH, detail,
                                  first == ' ' ? body_end : line);
                }
                old_left--;
                new_left--;
                context++;
                run++;
                continue;
            case '+':
                if (new_left == 0)
                    return refuse(reader, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LONG,
                                  body_end);
                new_left--;
                added++;
                break;
            case '-':
                if (old_left == 0)
                    return refuse(reader, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LONG,
                                  body_end);
                old_left--;
                removed++;
                break;
            case '@':
                return refuse(reader, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_SHORT, line);
            case '\\':
                return refuse(reader, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_STRAY_BACKSLASH,
                              body_end);
            default:
                return refuse(reader, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LINE, body_end);
        }
        if (!changed) leading = run;
        changed = true;
        run = 0;
    }
    if (body_end < index.line_count) {
        int32_t const detail = after_body_problem(index.lines[body_end]);
        if (detail != SEAM_DETAIL_NONE)
            return refuse(reader, SEAM_ERROR_MALFORMED_PATCH, detail, body_end);
    }
    reader->context_count = context;
    reader->added_count = added;
    reader->removed_count = removed;
    reader->leading_context = leading;
    reader->trailing_context = run;
    reader->body_lines = body_end - line - 1;
    reader->hunks_read++;
    return 1;
}

int check_patch(patch_reader *reader) {
    reader->hunks_read = 0;
    int found = next_hunk(reader, 0);
    while (found == 1) found = next_hunk(reader, reader->header_line + reader->body_lines + 1);
    int32_t const hunks = reader->hunks_read;
    reader->hunks_read = 0;
    if (found < 0 && reader->problem.code != SEAM_ERROR_MALFORMED_PATCH) return -1;
    if (found == 0 && hunks == 0 && reader->index.line_count > 0)
        return refuse(reader, SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE, 0);
    reader->problem = patch_problem{SEAM_OK, SEAM_DETAIL_NONE, 0};
    return hunks;
}

int64_t patch_line_number(memfile *file, const char *line_start) {
    int64_t lines_before = 0;
    int32_t size = 0;
    for (const char *data = memfile_first_block(file, &size); data != nullptr;
         data = memfile_next_block(file, &size)) {
        bool const inside = line_start >= data && line_start < data + size;
        const char *const end = inside ? line_start : data + size;
        auto count = [&lines_before](const char *) {
            lines_before++;
            return 0;
        };
        (void)scan_newlines(data, end, count);
        if (inside) return lines_before + 1;
        // The end of a block also ends a line.
        if (size > 0 && data[size - 1] != '\n') lines_before++;
    }
    return lines_before + 1;
}
