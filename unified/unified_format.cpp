// unified_format.cpp - hunk headers, body lines with the no-newline marker, decimal numbers.
#include "unified/unified_format.h"

#include <assert.h>
#include <string.h>

// Builds unified diff text and hands each hunk header or body line to the sink in one write call,
// turning a negative result into -1. Headers are assembled left to right in a stack buffer.
// format_decimal returns a length to add to the offset, while append_text returns the new offset
// itself, so mixing up += and = would misplace what follows.
int format_decimal(char *buffer, int64_t value) {
    static const char digits[] = "0123456789";
    if (value == 0) {
        buffer[0] = '0';
        buffer[1] = '\0';
        return 1;
    }
    // Work on the magnitude in unsigned arithmetic so the most negative value needs no negation.
    uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    char scratch[24];
    int pos = int(sizeof scratch);
    // Digits come out lowest first, so scratch fills from its end backwards: 407 stores 7, 0, 4
    // and leaves pos at 21, a length of 3.
    while (magnitude != 0) {
        scratch[--pos] = digits[magnitude % 10];
        magnitude /= 10;
    }
    if (value < 0) scratch[--pos] = '-';
    int const length = int(sizeof scratch) - pos;
    memcpy(buffer, scratch + pos, size_t(length));
    buffer[length] = '\0';
    return length;
}

namespace {
// Copies no zero byte; the returned offset alone marks the end of the text.
int append_text(char *buffer, int at, const char *text) {
    size_t const length = strlen(text);
    memcpy(buffer + at, text, length);
    return at + int(length);
}
}  // namespace

int emit_hunk_header(int64_t old_first, int32_t old_count, int64_t new_first, int32_t new_count,
                     const output_sink *sink) {
    return emit_hunk_header_text(old_first, old_count, new_first, new_count, nullptr, 0, sink);
}

int emit_hunk_header_text(int64_t old_first, int32_t old_count, int64_t new_first,
                          int32_t new_count, const char *text, int32_t text_size,
                          const output_sink *sink) {
    assert(0 <= text_size && text_size <= HUNK_HEADER_TEXT_MAX);
    // Four numbers of at most 20 characters, the fixed bytes and the text.
    char header[96 + HUNK_HEADER_TEXT_MAX];
    int at = append_text(header, 0, "@@ -");
    // With old_first 1 and old_count 0 this prints 0, as in "@@ -0,0 +1,3 @@".
    at += format_decimal(header + at, old_count == 0 ? old_first - 1 : old_first);
    at = append_text(header, at, ",");
    at += format_decimal(header + at, old_count);
    at = append_text(header, at, " +");
    at += format_decimal(header + at, new_count == 0 ? new_first - 1 : new_first);
    at = append_text(header, at, ",");
    at += format_decimal(header + at, new_count);
    at = append_text(header, at, " @@");
    if (text_size > 0) {
        header[at++] = ' ';
        memcpy(header + at, text, size_t(text_size));
        at += text_size;
    }
    header[at++] = '\n';
    membuf const range = {header, int32_t(at)};
    return sink->write(sink->context, &range, 1) < 0 ? -1 : 0;
}

int emit_line(const char *line, int32_t line_size, const char *prefix, int32_t prefix_size,
              const output_sink *sink) {
    membuf const ranges[3] = {
        {prefix, prefix_size}, {line, line_size}, {NO_NEWLINE_MARKER, NO_NEWLINE_MARKER_SIZE}};
    // Testing the size first keeps an empty line from reading line[-1]; "abc" sends three ranges,
    // "abc\n" two.
    int32_t const count = (line_size >= 1 && line[line_size - 1] != '\n') ? 3 : 2;
    return sink->write(sink->context, ranges, count) < 0 ? -1 : 0;
}
