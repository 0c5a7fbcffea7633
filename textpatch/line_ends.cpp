// line_ends.cpp - the kinds of line end of a text, found by the newline scanner; the look stops
// as soon as the caller knows enough, so that the usual patch, whose line ends are those of its
// file, costs the patcher one look at the file's first line.
#include "textpatch/line_ends.h"

#include "memory/newline_scan.h"

void line_ends_seen(const char *data, int32_t size, uint32_t stop, uint32_t *seen) {
    if ((*seen & stop) == stop) return;
    auto note = [data, stop, seen](const char *line_end) {
        // line_end is just after a newline; the byte before that newline may lie in this piece.
        bool const crlf = line_end - data >= 2 && line_end[-2] == '\r';
        *seen |= crlf ? LINE_END_CRLF : LINE_END_LF;
        return (*seen & stop) == stop ? -1 : 0;
    };
    (void)scan_newlines(data, data + size, note);  // -1 only where the look stopped
}

added_line_end added_line_end_rule(uint32_t patch_seen, uint32_t file_seen) {
    if (patch_seen == LINE_END_CRLF && file_seen == LINE_END_LF) return ADDED_LF;
    if (patch_seen == LINE_END_LF && file_seen == LINE_END_CRLF) return ADDED_CRLF;
    return ADDED_AS_WRITTEN;
}
