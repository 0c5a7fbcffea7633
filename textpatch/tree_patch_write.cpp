// tree_patch_write.cpp - the header of one part of a tree patch, and the base-85 lines of a
// binary part. Lines are composed in a small buffer that grows for long paths; each goes to the
// sink in one call.
#include <string.h>

#include "memory/wide_size.h"
#include "seam.h"
#include "textpatch/tree_patch_format.h"
#include "unified/unified_format.h"

namespace {

// One line being composed: its bytes, in a stack buffer or, once that is too small, in memory
// from the hooks.
struct line_buffer {
    char local[512];
    char *data;
    int64_t size;
    int64_t capacity;
    bool failed;  // memory ran out: the line is lost
};

void line_begin(line_buffer *line) {
    line->data = line->local;
    line->size = 0;
    line->capacity = int64_t(sizeof line->local);
    line->failed = false;
}

void line_release(line_buffer *line) {
    if (line->data != line->local) engine_release(line->data);
}

void line_put(line_buffer *line, const char *bytes, int64_t count) {
    if (line->failed) return;
    if (line->size + count > line->capacity) {
        int64_t grown = line->capacity * 2;
        while (grown < line->size + count) grown *= 2;
        auto *const bigger = static_cast<char *>(engine_allocate_array(grown, 1));
        if (bigger == nullptr) {
            line->failed = true;
            return;
        }
        memcpy(bigger, line->data, size_t(line->size));
        line_release(line);
        line->data = bigger;
        line->capacity = grown;
    }
    memcpy(line->data + line->size, bytes, size_t(count));
    line->size += count;
}

void line_put_text(line_buffer *line, const char *text) {
    line_put(line, text, int64_t(strlen(text)));
}

// The path or target as GNU diff writes it: bare, or quoted with escapes when it needs it.
void line_put_quoted(line_buffer *line, const char *prefix, const char *text, int32_t size) {
    bool const quoted = needs_quotes(text, size) || needs_quotes(prefix, int32_t(strlen(prefix)));
    if (!quoted) {
        line_put_text(line, prefix);
        line_put(line, text, size);
        return;
    }
    line_put(line, "\"", 1);
    line_put_text(line, prefix);
    for (int32_t i = 0; i < size; i++) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        char const letter = escape_letter(c);
        if (letter != 0) {
            char const escaped[2] = {'\\', letter};
            line_put(line, escaped, 2);
        } else if (c < ' ' || c >= 127) {
            char const octal[4] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)),
                                   char('0' + (c & 7))};
            line_put(line, octal, 4);
        } else {
            line_put(line, text + i, 1);
        }
    }
    line_put(line, "\"", 1);
}

// Ends the line, hands it to the sink and starts the next one. -1 when memory ran out for it or
// the sink failed.
int line_send(line_buffer *line, const output_sink *sink) {
    line_put(line, "\n", 1);
    int rc = -1;
    if (!line->failed && line->size <= INT32_MAX) {
        membuf const range = {line->data, int32_t(line->size)};
        rc = sink->write(sink->context, &range, 1) < 0 ? -1 : 0;
    }
    line_release(line);
    line_begin(line);
    return rc;
}

void line_put_mode(line_buffer *line, const char *words, uint32_t mode) {
    line_put_text(line, words);
    line_put_text(line, (mode & 0111) != 0 ? "100755" : "100644");
}

// The lines that say what the path is on each side, beside its content.
int write_entry_lines(const tree_patch_part *part, line_buffer *line, const output_sink *sink) {
    const tree_entry &before = part->old_entry;
    const tree_entry &after = part->new_entry;
    if (before.type == TREE_ENTRY_FILE && after.type == TREE_ENTRY_FILE) {
        if ((before.mode & 0111) != (after.mode & 0111)) {
            line_put_mode(line, "old mode ", before.mode);
            if (line_send(line, sink) < 0) return -1;
            line_put_mode(line, "new mode ", after.mode);
            if (line_send(line, sink) < 0) return -1;
        }
        return 0;
    }
    if (before.type == TREE_ENTRY_FILE) {
        line_put_mode(line, "deleted file mode ", before.mode);
        if (line_send(line, sink) < 0) return -1;
    }
    if (before.type == TREE_ENTRY_SYMLINK) {
        line_put_text(line, "old symlink ");
        line_put_quoted(line, "", before.link, before.link_size);
        if (line_send(line, sink) < 0) return -1;
    }
    if (after.type == TREE_ENTRY_FILE) {
        line_put_mode(line, "new file mode ", after.mode);
        if (line_send(line, sink) < 0) return -1;
    }
    if (after.type == TREE_ENTRY_SYMLINK) {
        line_put_text(line, "new symlink ");
        line_put_quoted(line, "", after.link, after.link_size);
        if (line_send(line, sink) < 0) return -1;
    }
    return 0;
}

// "--- a/PATH" or "--- /dev/null", and the same for "+++".
int write_name_line(const char *lead, const char *prefix, const tree_entry &entry,
                    line_buffer *line, const output_sink *sink) {
    line_put_text(line, lead);
    if (entry.type == TREE_ENTRY_FILE) {
        line_put_quoted(line, prefix, entry.path, entry.path_size);
    } else {
        line_put_text(line, "/dev/null");
    }
    return line_send(line, sink);
}

int write_header_lines(const tree_patch_part *part, line_buffer *line, const output_sink *sink) {
    line_put_text(line, "diff -ruN ");
    line_put_quoted(line, "a/", part->old_entry.path, part->old_entry.path_size);
    line_put(line, " ", 1);
    line_put_quoted(line, "b/", part->new_entry.path, part->new_entry.path_size);
    if (line_send(line, sink) < 0) return -1;
    if (write_entry_lines(part, line, sink) < 0) return -1;
    if (part->content != TREE_CONTENT_TEXT) return 0;
    if (write_name_line("--- ", "a/", part->old_entry, line, sink) < 0) return -1;
    return write_name_line("+++ ", "b/", part->new_entry, line, sink);
}

// The 5 digits of one group of 4 bytes, most significant first.
void put_group(const unsigned char *bytes, char *digits) {
    uint32_t value = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
                     uint32_t(bytes[3]);
    for (int i = 4; i >= 0; i--) {
        digits[i] = BASE85_DIGITS[value % 85];
        value /= 85;
    }
}

}  // namespace

extern "C" int tree_patch_write_header(const tree_patch_part *part, const output_sink *sink) {
    line_buffer line;
    line_begin(&line);
    int const rc = write_header_lines(part, &line, sink);
    line_release(&line);
    return rc;
}

extern "C" int tree_patch_write_delta(const char *delta, int32_t size, const output_sink *sink) {
    char text[40];
    static constexpr char lead[] = "binary delta ";
    memcpy(text, lead, sizeof lead - 1);
    int32_t length = int32_t(sizeof lead - 1);
    length += format_decimal(text + length, size);
    text[length++] = '\n';
    membuf const header = {text, length};
    if (sink->write(sink->context, &header, 1) < 0) return -1;
    const auto *const bytes = reinterpret_cast<const unsigned char *>(delta);
    for (int32_t at = 0; at < size; at += BINARY_LINE_BYTES) {
        int32_t const count = size - at < BINARY_LINE_BYTES ? size - at : BINARY_LINE_BYTES;
        char out[BINARY_LINE_CHARS];
        int32_t used = 0;
        out[used++] = binary_count_letter(count);
        for (int32_t group = 0; group < count; group += 4) {
            unsigned char four[4] = {0, 0, 0, 0};
            for (int32_t k = 0; k < 4 && group + k < count; k++) four[k] = bytes[at + group + k];
            put_group(four, out + used);
            used += 5;
        }
        out[used++] = '\n';
        membuf const range = {out, used};
        if (sink->write(sink->context, &range, 1) < 0) return -1;
    }
    return 0;
}
