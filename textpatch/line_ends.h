// line_ends.h - the line-end style of a text: whether its lines end in newlines alone, in
// carriage return and newline, or in both. A patch that went through a mailer or another
// checkout has other line ends than the file it is applied to; the patcher then writes the
// lines it adds with the file's line end rather than the patch's.
#ifndef SEAM_TEXTPATCH_LINE_ENDS_H
#define SEAM_TEXTPATCH_LINE_ENDS_H

#include <stdint.h>

// Bits of the kinds of line end seen in a text. Only lines that end with a newline count: a
// newline after a carriage return is CRLF, any other newline LF.
enum : uint32_t { LINE_END_LF = 1u, LINE_END_CRLF = 2u };

// Adds to *seen the kinds of line end among the size bytes at data (one piece of a text: a line
// never spans two pieces), and stops looking once *seen holds every bit of stop.
void line_ends_seen(const char *data, int32_t size, uint32_t stop, uint32_t *seen);

// What the patcher does with the line end of a line it adds.
enum added_line_end : uint8_t {
    ADDED_AS_WRITTEN,  // as the patch has it
    ADDED_LF,          // CRLF patch on an LF file: the carriage return dropped
    ADDED_CRLF,        // LF patch on a CRLF file: a carriage return put before the newline
};

// The rule for a patch whose lines are all of the kind patch_seen (a single bit) applied to a
// file whose lines are all of the kind file_seen: a line end of the file's kind when both are
// one kind and differ, else as written. A text with both kinds, or with no line end at all,
// keeps the patch's lines as they are.
added_line_end added_line_end_rule(uint32_t patch_seen, uint32_t file_seen);

#endif
