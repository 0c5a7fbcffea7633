// unified_format.h - the writing primitives of unified diff text, shared by the diff's output
// stage and by the patcher's reject writer.
#ifndef SEAM_UNIFIED_UNIFIED_FORMAT_H
#define SEAM_UNIFIED_UNIFIED_FORMAT_H

#include <stdint.h>

#include "seam.h"

// Follows a written line that does not end in a newline: ends the line, then the note.
inline constexpr char NO_NEWLINE_MARKER[] = "\n\\ No newline at end of file\n";
inline constexpr int32_t NO_NEWLINE_MARKER_SIZE = int32_t(sizeof NO_NEWLINE_MARKER - 1);  // 29

// Writes "@@ -a,b +c,d @@\n" in one sink call. old_first and new_first are 1-based numbers of
// the ranges' first lines; for a range of count 0 the text carries first - 1 (the line after
// which the empty range lies). The arithmetic is wide: any 32-bit input is written exactly.
[[nodiscard]] int emit_hunk_header(int64_t old_first, int32_t old_count, int64_t new_first,
                                   int32_t new_count, const output_sink *sink);

// The longest text that may follow a hunk header's closing "@@".
constexpr int32_t HUNK_HEADER_TEXT_MAX = 64;

// emit_hunk_header() with "@@ " and text (text_size bytes, at most HUNK_HEADER_TEXT_MAX, no
// newline) after the closing "@@"; a text_size of 0 writes the plain header.
[[nodiscard]] int emit_hunk_header_text(int64_t old_first, int32_t old_count, int64_t new_first,
                                        int32_t new_count, const char *text, int32_t text_size,
                                        const output_sink *sink);

// Writes prefix, line and, when the line is not empty and lacks its newline, the marker, in one
// sink call of two or three ranges. The line's bytes are not copied.
[[nodiscard]] int emit_line(const char *line, int32_t line_size, const char *prefix,
                            int32_t prefix_size, const output_sink *sink);

// Writes the decimal text of value and a zero byte into buffer (at least 21 bytes) and returns
// the number of characters before the zero byte.
int format_decimal(char *buffer, int64_t value);

#endif
