// line_hash.cpp - the hints of a run of records, and the byte-at-a-time line hash.
#include "textdiff/line_hash.h"

// Stores each line's hint in its class_id for the classifier to place it by, while line_hash()
// separately hashes one line per call and advances the caller's cursor.
void hint_lines(line_record *records, int32_t count, const char *end) {
    for (int32_t i = 0; i < count; i++) {
        line_record &record = records[i];
        // A 3-byte line starting 10 bytes before end takes line_hint(), as the wide form would
        // load 54 bytes past end.
        record.class_id = end - record.data >= 64 ? line_hint_wide(record.data, record.size)
                                                  : line_hint(record.data, record.size);
    }
}

uint32_t line_hash(const char **cursor, const char *end) {
    const char *const start = *cursor;
    auto *const newline = static_cast<const char *>(memchr(start, '\n', size_t(end - start)));
    const char *const stop = newline != nullptr ? newline : end;
    uint32_t h = 5381;
    for (const char *at = start; at < stop; at++) {
        // Byte 0xff enters as 0xffffffff even where plain char is unsigned.
        h = (h * 33) ^ uint32_t(int32_t(static_cast<signed char>(*at)));
    }
    *cursor = newline != nullptr ? newline + 1 : end;
    return h;
}
