// tree_patch_read.cpp - splitting a patch of many files into its parts. Each part's header lines
// are read into what the path is on either side; its hunks are walked by their counts (so that
// a removed line "-- x" is never taken for a file header) and left in place for the text
// patcher; a binary part's lines are decoded into the tree's storage, with the paths.
#include <string.h>

#include "memory/call_error.h"
#include "memory/grow_array.h"
#include "seam.h"
#include "textpatch/patch_read.h"
#include "textpatch/tree_patch_format.h"

namespace {

constexpr int32_t STORAGE_BLOCK = 1 << 16;

struct base85_table {
    signed char value[256];
};

constexpr base85_table make_base85_table() {
    base85_table table{};
    for (int i = 0; i < 256; i++) table.value[i] = -1;
    for (int i = 0; i < 85; i++)
        table.value[static_cast<unsigned char>(BASE85_DIGITS[i])] = static_cast<signed char>(i);
    return table;
}

constexpr base85_table BASE85_VALUES = make_base85_table();

// A line without its line end ("\n" or "\r\n").
struct text_view {
    const char *data;
    int32_t size;
};

text_view bare_line(const membuf &line) {
    int32_t size = line.size;
    if (size > 0 && line.data[size - 1] == '\n') size--;
    if (size > 0 && line.data[size - 1] == '\r') size--;
    return {line.data, size};
}

// The index of the first c in view, or -1.
int32_t find_byte(text_view view, char c) {
    if (view.size <= 0) return -1;
    const void *const found = memchr(view.data, c, size_t(view.size));
    return found == nullptr ? -1 : int32_t(static_cast<const char *>(found) - view.data);
}

bool begins_with(const membuf &line, const char *prefix) {
    size_t const size = strlen(prefix);
    return size_t(line.size) >= size && memcmp(line.data, prefix, size) == 0;
}

bool view_equals(text_view view, const char *text) {
    size_t const size = strlen(text);
    return size_t(view.size) == size && memcmp(view.data, text, size) == 0;
}

// What the header lines of the current part said.
struct part_facts {
    int64_t first_line;  // 0-based index of the part's first line
    text_view diff_names;
    bool has_diff_names;
    text_view index_name;  // "Index: NAME"
    bool has_index_name;
    text_view old_name, new_name;  // of the --- and +++ lines, still quoted
    bool has_names;
    bool old_none, new_none;  // /dev/null or dated at the epoch
    bool new_file, deleted_file;
    uint32_t new_file_mode, deleted_file_mode, old_mode, new_mode;
    text_view old_link, new_link;
    bool has_old_link, has_new_link;
    bool renamed;
    int32_t content;
    int64_t text_first;  // first hunk's line, -1 before any
    membuf delta;
};

struct reader {
    tree_patch *tree;
    line_index index;
    seam_call *call;
    part_facts facts;
    bool in_part;
};

int refuse(reader *r, int32_t code, int32_t detail, int64_t line) {
    call_fail_at(r->call, code, detail, line + 1);
    return -1;
}

int header_problem(reader *r, int64_t line) {
    return refuse(r, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_TREE_HEADER, line);
}

// Room for size bytes in the tree's storage, or null when memory ran out (recorded).
char *store(reader *r, int64_t size) {
    if (size > INT32_MAX) return nullptr;
    char *const at = memfile_append_space(&r->tree->storage, int32_t(size));
    if (at == nullptr) call_fail(r->call, SEAM_ERROR_NO_MEMORY, SEAM_DETAIL_NONE);
    return at;
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// Reads a name that begins with a double quote at text (size bytes) into out (room for size
// bytes): returns the bytes consumed, quotes included, or -1 when it does not read. *out_size
// receives the unquoted length.
int32_t unquote(const char *text, int32_t size, char *out, int32_t *out_size) {
    int32_t used = 0;
    int32_t at = 1;
    while (at < size && text[at] != '"') {
        char c = text[at++];
        if (c == '\\') {
            if (at >= size) return -1;
            char const e = text[at++];
            static constexpr char letters[] = "abtnvfr\"\\";
            static constexpr char bytes[] = "\a\b\t\n\v\f\r\"\\";
            const char *const found = strchr(letters, e);
            if (e != '\0' && found != nullptr) {
                c = bytes[found - letters];
            } else if (is_octal(e)) {
                int value = e - '0';
                for (int k = 0; k < 2 && at < size && is_octal(text[at]); k++) {
                    value = value * 8 + (text[at++] - '0');
                }
                if (value > 255) return -1;
                c = char(value);
            } else {
                return -1;
            }
        }
        out[used++] = c;
    }
    if (at >= size) return -1;
    *out_size = used;
    return at + 1;
}

// Stores a name or target, unquoted when it is quoted, and zero-terminated. -1 when it does not
// read (with the problem recorded at line) or memory ran out.
int store_name(reader *r, text_view view, int64_t line, const char **out, int32_t *out_size) {
    char *const at = store(r, int64_t(view.size) + 1);
    if (at == nullptr) return -1;
    int32_t size = view.size;
    if (view.size > 0 && view.data[0] == '"') {
        if (unquote(view.data, view.size, at, &size) != view.size) return header_problem(r, line);
    } else {
        memcpy(at, view.data, size_t(view.size));
    }
    at[size] = '\0';
    *out = at;
    *out_size = size;
    return 0;
}

// The length of the name at the start of text: a quoted name through its closing quote, else
// everything up to the first tab (or the end). -1 for a quoted name that does not end.
int32_t name_length(text_view text) {
    if (text.size > 0 && text.data[0] == '"') {
        for (int32_t at = 1; at < text.size; at++) {
            if (text.data[at] == '\\') {
                at++;
            } else if (text.data[at] == '"') {
                return at + 1;
            }
        }
        return -1;
    }
    int32_t const tab = find_byte(text, '\t');
    return tab < 0 ? text.size : tab;
}

int64_t read_number(const char *&at, const char *end, int digits) {
    int64_t value = 0;
    for (int k = 0; k < digits; k++) {
        if (at >= end || *at < '0' || *at > '9') return -1;
        value = value * 10 + (*at++ - '0');
    }
    return value;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    int64_t const era = (y >= 0 ? y : y - 399) / 400;
    int64_t const yoe = y - era * 400;
    int64_t const doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Whether a date as GNU diff writes it ("1970-01-01 00:00:00.000000000 +0000", in any zone)
// names the epoch: the date of a side that is no file.
bool is_epoch(text_view date) {
    const char *at = date.data;
    const char *const end = date.data + date.size;
    int64_t const year = read_number(at, end, 4);
    if (year < 0 || at >= end || *at++ != '-') return false;
    int64_t const month = read_number(at, end, 2);
    if (month < 1 || at >= end || *at++ != '-') return false;
    int64_t const day = read_number(at, end, 2);
    if (day < 1 || at >= end || *at++ != ' ') return false;
    int64_t const hour = read_number(at, end, 2);
    if (hour < 0 || at >= end || *at++ != ':') return false;
    int64_t const minute = read_number(at, end, 2);
    if (minute < 0 || at >= end || *at++ != ':') return false;
    int64_t const second = read_number(at, end, 2);
    if (second < 0) return false;
    bool fraction = false;
    if (at < end && *at == '.') {
        at++;
        while (at < end && *at >= '0' && *at <= '9') {
            if (*at != '0') fraction = true;
            at++;
        }
    }
    if (fraction || at >= end || *at++ != ' ' || at >= end) return false;
    int64_t const sign = *at == '-' ? -1 : 1;
    if (*at != '-' && *at != '+') return false;
    at++;
    int64_t const zone = read_number(at, end, 4);
    if (zone < 0) return false;
    int64_t const offset = sign * ((zone / 100) * 3600 + (zone % 100) * 60);
    int64_t const seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return seconds - offset == 0;
}

// "--- NAME[<tab>DATE]": the name still quoted, and whether the side is no file.
bool read_name_line(text_view rest, text_view *name, bool *none) {
    int32_t const length = name_length(rest);
    if (length <= 0) return false;
    *name = {rest.data, length};
    text_view const after = {rest.data + length, rest.size - length};
    *none = view_equals(*name, "/dev/null") ||
            (after.size > 1 && after.data[0] == '\t' && is_epoch({after.data + 1, after.size - 1}));
    return true;
}

// "100644", "100755" or "120000" and the like: the permission bits, or -1.
int64_t read_mode(text_view text) {
    if (text.size < 6 || text.size > 7) return -1;
    int64_t value = 0;
    for (int32_t i = 0; i < text.size; i++) {
        if (!is_octal(text.data[i])) return -1;
        value = value * 8 + (text.data[i] - '0');
    }
    if ((value & 0170000) != 0100000) return -1;  // a regular file's
    return value & 0777;
}

text_view after_prefix(text_view line, const char *prefix) {
    size_t const size = strlen(prefix);
    return {line.data + size, line.size - int32_t(size)};
}

void facts_begin(part_facts *facts, int64_t line) {
    *facts = part_facts{};
    facts->first_line = line;
    facts->text_first = -1;
}

// The names of "diff [options] A B": the two names, still quoted. A name pair without quotes
// may hold blanks: it is split in its middle when both halves name the same path below their
// first folder (as every part that seam writes does), else at its first blank.
bool split_diff_names(text_view names, text_view *a, text_view *b) {
    if (names.size > 0 && names.data[0] == '"') {
        int32_t const length = name_length(names);
        if (length < 0 || length + 1 >= names.size || names.data[length] != ' ') return false;
        *a = {names.data, length};
        *b = {names.data + length + 1, names.size - length - 1};
        return true;
    }
    if (names.size % 2 == 1 && names.data[names.size / 2] == ' ') {
        int32_t const half = names.size / 2;
        const char *const second = names.data + half + 1;
        int32_t const first_slash = find_byte({names.data, half}, '/');
        int32_t const second_slash = find_byte({second, half}, '/');
        if (first_slash >= 0 && first_slash == second_slash &&
            memcmp(names.data + first_slash, second + first_slash, size_t(half - first_slash)) ==
                0) {
            *a = {names.data, half};
            *b = {second, half};
            return true;
        }
    }
    int32_t const at = find_byte(names, ' ');
    if (at < 0) return false;
    *a = {names.data, at};
    *b = {names.data + at + 1, names.size - at - 1};
    return b->size > 0 && a->size > 0;
}

// "diff -ruN a/x b/x", "diff --git a/x b/x": what follows the options.
void read_diff_line(part_facts *facts, text_view line) {
    text_view rest = after_prefix(line, "diff ");
    while (rest.size > 1 && rest.data[0] == '-') {
        int32_t const at = find_byte(rest, ' ') + 1;
        if (at == 0) return;
        rest = {rest.data + at, rest.size - at};
    }
    facts->diff_names = rest;
    facts->has_diff_names = rest.size > 0;
}

// Decodes the lines of "binary delta N" that follow line into storage. Returns the index of the
// last line taken, or -1.
int64_t read_delta(reader *r, int64_t line, text_view count_text) {
    const char *at = count_text.data;
    int64_t const size = parse_decimal(at, count_text.data + count_text.size, &at);
    if (at == count_text.data || at != count_text.data + count_text.size) {
        return header_problem(r, line);
    }
    // Each byte takes more than one character of the lines after: a larger count cannot be met.
    const membuf &last = r->index.lines[r->index.line_count - 1];
    int64_t const room = last.data + last.size - r->index.lines[line].data;
    if (size > room) return header_problem(r, line);
    char *const out = store(r, size);
    if (out == nullptr) return -1;
    int64_t done = 0;
    int64_t next = line + 1;
    while (done < size) {
        if (next >= r->index.line_count) return header_problem(r, line);
        text_view const text = bare_line(r->index.lines[next]);
        int32_t const count = text.size > 0 ? binary_letter_count(text.data[0]) : 0;
        int32_t const groups = (count + 3) / 4;
        if (count == 0 || text.size != 1 + groups * 5 || count > size - done) {
            return header_problem(r, next);
        }
        for (int32_t g = 0; g < groups; g++) {
            uint64_t value = 0;
            for (int k = 0; k < 5; k++) {
                int const digit =
                    BASE85_VALUES.value[static_cast<unsigned char>(text.data[1 + g * 5 + k])];
                if (digit < 0) return header_problem(r, next);
                value = value * 85 + uint64_t(digit);
            }
            if (value > UINT32_MAX) return header_problem(r, next);
            for (int k = 0; k < 4 && g * 4 + k < count; k++) {
                out[done + g * 4 + k] = char(value >> (24 - 8 * k));
            }
        }
        done += count;
        next++;
    }
    r->facts.delta = {out, int32_t(size)};
    r->facts.content = TREE_CONTENT_BINARY;
    return next - 1;
}

// Walks the body of the hunk whose header is at line by its counts. Returns the index of the
// last line of the body (a no-newline marker after it included), or -1.
int64_t walk_hunk(reader *r, int64_t line) {
    const membuf &text = r->index.lines[line];
    hunk_header header;
    if (parse_hunk_header(text.data, text.size, &header) < 0) {
        return refuse(r, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_HUNK_HEADER, line);
    }
    int64_t old_left = header.old_count;
    int64_t new_left = header.new_count;
    int64_t next = line + 1;
    while (old_left > 0 || new_left > 0) {
        if (next >= r->index.line_count) {
            return refuse(r, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_SHORT, line);
        }
        text_view const body = bare_line(r->index.lines[next]);
        char const c = body.size > 0 ? body.data[0] : ' ';
        bool const old_side = c == ' ' || c == '-';
        bool const new_side = c == ' ' || c == '+';
        if (c == '\\') {
            next++;
            continue;
        }
        if (!old_side && !new_side) {
            return refuse(r, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LINE, next);
        }
        if ((old_side && old_left == 0) || (new_side && new_left == 0)) {
            return refuse(r, SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LONG, next);
        }
        old_left -= old_side ? 1 : 0;
        new_left -= new_side ? 1 : 0;
        next++;
    }
    if (next < r->index.line_count && begins_with(r->index.lines[next], "\\")) next++;
    return next - 1;
}

// A line of GNU diff -r that tells of a change it does not carry: "Binary files A and B differ"
// (which version-control tools write inside a part of their own), "File A is a directory while
// file B is a regular file".
bool is_untold_change(const membuf &text) {
    if (begins_with(text, "Binary files ")) return true;
    if (!begins_with(text, "File ")) return false;
    text_view const rest = bare_line(text);
    for (int32_t at = 0; at + 12 <= rest.size; at++) {
        if (memcmp(rest.data + at, " while file ", 12) == 0) return true;
    }
    return false;
}

// Reads one header line of the current part (before its hunks). -1 when it is refused.
int read_header_line(reader *r, int64_t line) {
    part_facts &f = r->facts;
    text_view const text = bare_line(r->index.lines[line]);
    const membuf &raw = r->index.lines[line];
    if (begins_with(raw, "new file mode ") || begins_with(raw, "deleted file mode ") ||
        begins_with(raw, "old mode ") || begins_with(raw, "new mode ")) {
        text_view mode_text = text;
        // The mode is the last word of the line.
        for (int32_t i = text.size - 1; i >= 0; i--) {
            if (text.data[i] == ' ') {
                mode_text = {text.data + i + 1, text.size - i - 1};
                break;
            }
        }
        int64_t const mode = read_mode(mode_text);
        if (mode < 0) return header_problem(r, line);
        if (begins_with(raw, "new file mode ")) {
            f.new_file = true;
            f.new_file_mode = uint32_t(mode);
        } else if (begins_with(raw, "deleted file mode ")) {
            f.deleted_file = true;
            f.deleted_file_mode = uint32_t(mode);
        } else if (begins_with(raw, "old mode ")) {
            f.old_mode = uint32_t(mode) | 0100000;
        } else {
            f.new_mode = uint32_t(mode) | 0100000;
        }
        return 0;
    }
    if (begins_with(raw, "old symlink ") || begins_with(raw, "new symlink ")) {
        bool const old_side = raw.data[0] == 'o';
        text_view const target = after_prefix(text, "old symlink ");
        if (target.size == 0 || name_length(target) != target.size) return header_problem(r, line);
        (old_side ? f.old_link : f.new_link) = target;
        (old_side ? f.has_old_link : f.has_new_link) = true;
        return 0;
    }
    if (begins_with(raw, "rename from ") || begins_with(raw, "rename to ")) {
        f.renamed = true;
        return 0;
    }
    if (begins_with(raw, "copy from ") || begins_with(raw, "copy to "))
        return header_problem(r, line);
    if (is_untold_change(raw) || begins_with(raw, "GIT binary patch")) {
        f.content = TREE_CONTENT_MISSING;
        return 0;
    }
    return 0;  // index, similarity and any other line: nothing to take
}

// Fills one side of the finished part from its facts.
int fill_entry(reader *r, tree_entry *entry, bool has_name, text_view name, bool none,
               bool has_link, text_view link, int64_t line) {
    *entry = tree_entry{nullptr, 0, TREE_ENTRY_FILE, 0, nullptr, 0};
    if (has_name && !view_equals(name, "/dev/null")) {
        if (store_name(r, name, line, &entry->path, &entry->path_size) < 0) return -1;
        if (entry->path_size == 0 || find_byte({entry->path, entry->path_size}, '\0') >= 0) {
            return header_problem(r, line);
        }
    }
    if (has_link) {
        entry->type = TREE_ENTRY_SYMLINK;
        if (store_name(r, link, line, &entry->link, &entry->link_size) < 0) return -1;
        if (entry->link_size == 0 || find_byte({entry->link, entry->link_size}, '\0') >= 0) {
            return header_problem(r, line);
        }
    } else if (none) {
        entry->type = TREE_ENTRY_NONE;
    }
    return 0;
}

// Ends the current part at end_line (exclusive) and adds it to the tree.
int finish_part(reader *r, int64_t end_line) {
    if (!r->in_part) return 0;
    r->in_part = false;
    part_facts &f = r->facts;
    tree_patch *const tree = r->tree;
    if (grow_array(&tree->parts, &tree->capacity, int64_t(tree->part_count) + 1) < 0) {
        call_fail(r->call, SEAM_ERROR_NO_MEMORY, SEAM_DETAIL_NONE);
        return -1;
    }
    tree_patch_part &part = tree->parts[tree->part_count];
    part = tree_patch_part{};
    int64_t const at = f.first_line;
    text_view old_name = f.old_name, new_name = f.new_name;
    bool has_old = f.has_names, has_new = f.has_names;
    if (!f.has_names && f.has_diff_names) {
        if (!split_diff_names(f.diff_names, &old_name, &new_name)) return header_problem(r, at);
        has_old = has_new = true;
    } else if (!f.has_names && f.has_index_name) {
        old_name = new_name = f.index_name;
        has_old = has_new = true;
    }
    if (!has_old && !has_new) return header_problem(r, at);
    // A link's part names the file on its other side by a mode line; without one, that side
    // is nothing.
    bool const old_none =
        !f.has_old_link && (f.new_file || (f.has_names && f.old_none) ||
                            (f.has_new_link && !f.deleted_file && f.old_mode == 0));
    bool const new_none = !f.has_new_link && (f.deleted_file || (f.has_names && f.new_none) ||
                                              (f.has_old_link && !f.new_file && f.new_mode == 0));
    if (fill_entry(r, &part.old_entry, has_old, old_name, old_none, f.has_old_link, f.old_link,
                   at) < 0 ||
        fill_entry(r, &part.new_entry, has_new, new_name, new_none, f.has_new_link, f.new_link,
                   at) < 0) {
        return -1;
    }
    // A path that is nothing on both sides is no change; a part must name one.
    if ((part.old_entry.type == TREE_ENTRY_NONE && part.new_entry.type == TREE_ENTRY_NONE) ||
        (part.old_entry.path == nullptr && part.new_entry.path == nullptr)) {
        return header_problem(r, at);
    }
    if (part.old_entry.type == TREE_ENTRY_FILE) {
        part.old_entry.mode = f.deleted_file ? f.deleted_file_mode : f.old_mode & 0777;
    }
    if (part.new_entry.type == TREE_ENTRY_FILE) {
        part.new_entry.mode = f.new_file ? f.new_file_mode : f.new_mode & 0777;
    }
    part.content = f.content;
    part.renamed = f.renamed ? 1 : 0;
    part.line = at + 1;
    if (f.content == TREE_CONTENT_TEXT) {
        const membuf &first = r->index.lines[f.text_first];
        const membuf &last = r->index.lines[end_line - 1];
        part.text = {first.data, int32_t(last.data + last.size - first.data)};
        part.text_line = f.text_first + 1;
    } else if (f.content == TREE_CONTENT_BINARY) {
        part.delta = f.delta;
    }
    tree->part_count++;
    return 0;
}

int start_part(reader *r, int64_t line) {
    if (finish_part(r, line) < 0) return -1;
    facts_begin(&r->facts, line);
    r->in_part = true;
    return 0;
}

bool is_name_pair(const reader *r, int64_t line) {
    return begins_with(r->index.lines[line], "--- ") && line + 1 < r->index.line_count &&
           begins_with(r->index.lines[line + 1], "+++ ");
}

// The --- and +++ lines at line and line + 1.
int read_name_pair(reader *r, int64_t line) {
    part_facts &f = r->facts;
    text_view const old_rest = after_prefix(bare_line(r->index.lines[line]), "--- ");
    text_view const new_rest = after_prefix(bare_line(r->index.lines[line + 1]), "+++ ");
    if (!read_name_line(old_rest, &f.old_name, &f.old_none)) return header_problem(r, line);
    if (!read_name_line(new_rest, &f.new_name, &f.new_none)) return header_problem(r, line + 1);
    f.has_names = true;
    return 0;
}

// Whether the line begins another part: "diff " and "Index: " lines always, a --- +++ pair
// unless it is the first pair of a part that has no hunks yet.
bool starts_part(const reader *r, int64_t line) {
    const membuf &text = r->index.lines[line];
    if (begins_with(text, "diff ") || begins_with(text, "Index: ")) return true;
    bool const busy = !r->in_part || r->facts.has_names || r->facts.text_first >= 0 ||
                      r->facts.content != TREE_CONTENT_NONE;
    if (is_untold_change(text)) return busy || begins_with(text, "File ");
    if (!is_name_pair(r, line)) return false;
    return busy;
}

// The first name of an untold change: what follows "Binary files " or "File " up to " and " or
// " is ".
text_view untold_name(const membuf &line) {
    text_view const text = bare_line(line);
    bool const binary = begins_with(line, "Binary files ");
    int32_t const skip = binary ? 13 : 5;
    const char *const until = binary ? " and " : " is ";
    int32_t const until_size = int32_t(strlen(until));
    for (int32_t at = skip; at + until_size <= text.size; at++) {
        if (memcmp(text.data + at, until, size_t(until_size)) == 0) {
            return {text.data + skip, at - skip};
        }
    }
    return {text.data + skip, text.size - skip};
}

int read_lines(reader *r) {
    int64_t const count = r->index.line_count;
    for (int64_t line = 0; line < count; line++) {
        const membuf &text = r->index.lines[line];
        if (starts_part(r, line)) {
            if (start_part(r, line) < 0) return -1;
            if (begins_with(text, "diff ")) {
                read_diff_line(&r->facts, bare_line(text));
                continue;
            }
            if (is_untold_change(text)) {
                r->facts.index_name = untold_name(text);
                r->facts.has_index_name = r->facts.index_name.size > 0;
                r->facts.content = TREE_CONTENT_MISSING;
                continue;
            }
            if (begins_with(text, "Index: ")) {
                r->facts.index_name = after_prefix(bare_line(text), "Index: ");
                r->facts.has_index_name = r->facts.index_name.size > 0;
                continue;
            }
        }
        if (!r->in_part) continue;
        part_facts &f = r->facts;
        bool const before_content = f.text_first < 0 && f.content == TREE_CONTENT_NONE;
        if (before_content && !f.has_names && is_name_pair(r, line)) {
            if (read_name_pair(r, line) < 0) return -1;
            line++;
            continue;
        }
        if (begins_with(text, "@")) {
            if (f.content == TREE_CONTENT_BINARY || f.content == TREE_CONTENT_MISSING) {
                return header_problem(r, line);
            }
            int64_t const last = walk_hunk(r, line);
            if (last < 0) return -1;
            if (f.text_first < 0) f.text_first = line;
            f.content = TREE_CONTENT_TEXT;
            line = last;
            continue;
        }
        if (before_content && begins_with(text, "binary delta ")) {
            int64_t const last =
                read_delta(r, line, after_prefix(bare_line(text), "binary delta "));
            if (last < 0) return -1;
            line = last;
            continue;
        }
        if (before_content && read_header_line(r, line) < 0) return -1;
    }
    return finish_part(r, count);
}

// The patch as one block: in place when it is one, else joined into the tree's storage.
int patch_as_one_block(memfile *patch, tree_patch *tree, memfile *view, memfile_block *block,
                       seam_call *call) {
    if (memfile_is_single_block(patch)) {
        int32_t size = 0;
        const char *const data = memfile_first_block(patch, &size);
        return memfile_init_borrowed(view, block, data == nullptr ? "" : data, size);
    }
    char *const joined = memfile_append_space(&tree->storage, memfile_size(patch));
    if (joined == nullptr) {
        call_fail(call, SEAM_ERROR_NO_MEMORY, SEAM_DETAIL_NONE);
        return -1;
    }
    int32_t used = 0;
    int32_t size = 0;
    for (const char *data = memfile_first_block(patch, &size); data != nullptr;
         data = memfile_next_block(patch, &size)) {
        memcpy(joined + used, data, size_t(size));
        used += size;
    }
    return memfile_init_borrowed(view, block, joined, used);
}

}  // namespace

extern "C" void tree_patch_release(tree_patch *tree) {
    engine_release(tree->parts);
    memfile_release(&tree->storage);
}

extern "C" int tree_patch_read(memfile *patch, tree_patch *tree, seam_call *call) {
    call_begin(call);
    tree->part_count = 0;
    tree->parts = nullptr;
    tree->capacity = 0;
    memfile_init(&tree->storage, STORAGE_BLOCK);
    memfile view;
    memfile_block block;
    if (patch_as_one_block(patch, tree, &view, &block, call) < 0) {
        tree_patch_release(tree);
        return -1;
    }
    reader r{};
    r.tree = tree;
    r.call = call;
    if (split_lines(&view, 0, &r.index) < 0) {
        call_fail(call, SEAM_ERROR_NO_MEMORY, SEAM_DETAIL_NONE);
        tree_patch_release(tree);
        return -1;
    }
    int rc = read_lines(&r);
    if (rc == 0 && tree->part_count == 0 && memfile_size(&view) > 0) {
        call_fail(call, SEAM_ERROR_NO_HUNK, SEAM_DETAIL_NONE);
        rc = -1;
    }
    line_index_release(&r.index);
    if (rc < 0) {
        tree_patch_release(tree);
        return -1;
    }
    return tree->part_count;
}
