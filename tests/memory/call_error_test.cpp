// call_error_test.cpp - the reason texts of seam_error_text(), a call record's defaults, and
// how the text is cut to the caller's buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "seam.h"

namespace {

// Gives the text of an error and checks on the way that the returned length is that of the string
// in the buffer. Since the function returns the length of the whole text even when it cuts it, a
// text of 256 bytes or more would fail this check rather than pass unseen.
std::string text_of(const seam_error &error) {
    char buffer[256];
    int32_t const length = seam_error_text(&error, buffer, int32_t(sizeof buffer));
    EXPECT_EQ(length, int32_t(std::string(buffer).size()));
    return buffer;
}

// Builds an error whose text needs no more than a code, a detail and a position. The last four
// fields are the sizes and checksums of the two sources, which matter for SEAM_ERROR_WRONG_SOURCE,
// so those cases spell out the whole record.
seam_error error_of(int32_t code, int32_t detail = SEAM_DETAIL_NONE, int64_t position = 0) {
    // The values go in by the order of the fields in seam_error, so a change of that order must be
    // followed here and in the table below.
    return seam_error{code, detail, position, 0, 0, 0, 0};
}

}  // namespace

// The record is first filled with 0x5A, so a field that the init call left alone would not read as
// its default.
TEST(CallErrorTest, InitGivesTheDefaults) {
    seam_call call;
    memset(&call, 0x5A, sizeof call);
    seam_call_init(&call);
    EXPECT_EQ(call.threads, 1);
    EXPECT_EQ(call.flags, 0u);
    EXPECT_EQ(call.error.code, SEAM_OK);
    EXPECT_EQ(call.error.detail, SEAM_DETAIL_NONE);
    EXPECT_EQ(call.error.position, 0);
    // A fresh record can already be turned into text, before any call has used it.
    EXPECT_EQ(text_of(call.error), "no failure");
}

TEST(CallErrorTest, EachReasonHasItsText) {
    // Patch errors count in lines and delta errors in bytes, and a known detail replaces the
    // general wording. The position 2147483648 is one more than an int32_t holds, so it fails if
    // the number is narrowed. Checksums are padded to eight digits: 0x24a0126 reads 024a0126.
    // Detail 99 has no text, so its case falls back to the general one.
    struct {
        seam_error error;
        const char *text;
    } const cases[] = {
        {error_of(SEAM_ERROR_NO_MEMORY), "memory ran out"},
        {error_of(SEAM_ERROR_SINK), "the output could not be written"},
        {error_of(SEAM_ERROR_BAD_ARGUMENT), "an argument was refused"},
        {error_of(SEAM_ERROR_BAD_ARGUMENT, SEAM_DETAIL_PATCH_DIRECTION),
         "the patch direction is neither PATCH_NORMAL nor PATCH_REVERSE"},
        {error_of(SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_NONE, 4), "line 4: malformed patch"},
        {error_of(SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_HUNK_HEADER, 3),
         "line 3: the hunk header does not read as @@ -a,b +c,d @@"},
        {error_of(SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LINE, 9),
         "line 9: a line inside a hunk begins with none of ' ', '-' and '+'"},
        {error_of(SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_SHORT, 1),
         "line 1: the hunk ends before its header's counts are met"},
        {error_of(SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_LONG, 7),
         "line 7: the hunk holds more old or new lines than its header counts"},
        {error_of(SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_BODY_AFTER_COUNTS, 12),
         "line 12: the hunk goes on after its header's counts were met"},
        {error_of(SEAM_ERROR_MALFORMED_PATCH, SEAM_DETAIL_STRAY_BACKSLASH, 5),
         "line 5: a no-newline marker that follows no hunk line with a newline"},
        {error_of(SEAM_ERROR_NO_HUNK), "no unified hunk in the patch"},
        {error_of(SEAM_ERROR_SEVERAL_FILES, SEAM_DETAIL_NONE, 2147483648),
         "line 2147483648: the patch goes on with another file's changes; split it into one "
         "patch per file"},
        {seam_error{SEAM_ERROR_WRONG_SOURCE, SEAM_DETAIL_NONE, 0, 14, 12, 0x25d204d2, 0x189b03aa},
         "the delta was made for another source (of 14 bytes, checksum 25d204d2), not for this "
         "one (of 12 bytes, checksum 189b03aa)"},
        {seam_error{SEAM_ERROR_WRONG_SOURCE, SEAM_DETAIL_NONE, 0, 0, 3, 0, 0x24a0126},
         "the delta was made for another source (of 0 bytes, checksum 00000000), not for this "
         "one (of 3 bytes, checksum 024a0126)"},
        {error_of(SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_NONE, 8), "at byte 8: malformed delta"},
        {error_of(SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_SHORT, 5),
         "at byte 5: the delta is shorter than its 8-byte header"},
        {error_of(SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_OPERATION, 8),
         "at byte 8: an unknown operation code"},
        {error_of(SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_CUT_OFF, 17),
         "at byte 17: an operation cut off at the end of the delta"},
        {error_of(SEAM_ERROR_MALFORMED_DELTA, SEAM_DETAIL_DELTA_COPY_OUTSIDE, 26),
         "at byte 26: a copy from outside the source"},
        {error_of(SEAM_ERROR_DAMAGED_DELTA, SEAM_DETAIL_NONE, 40),
         "at byte 40: the delta is damaged: its checksum disagrees"},
        {error_of(SEAM_ERROR_UNCHECKED_DELTA),
         "the delta is of the plain form, and only checked or compressed deltas are taken"},
        // A detail of another code is ignored; an unknown code is named.
        {error_of(SEAM_ERROR_NO_HUNK, SEAM_DETAIL_HUNK_HEADER, 3), "no unified hunk in the patch"},
        {error_of(SEAM_ERROR_MALFORMED_PATCH, 99, 2), "line 2: malformed patch"},
        {error_of(77), "unknown failure (code 77)"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every wrong text.
    for (const auto &c : cases) EXPECT_EQ(text_of(c.error), c.text);
}

// The returned length is that of the whole text, without its terminator, whatever the size of the
// buffer. A caller sees a cut when the result is not less than the size it passed.
TEST(CallErrorTest, TheTextIsCutToTheBufferAndItsLengthTold) {
    seam_error const error = error_of(SEAM_ERROR_NO_MEMORY);
    char buffer[8];
    // With no zero byte in the buffer beforehand, the terminator found below must have been
    // written by the call.
    memset(buffer, 'x', sizeof buffer);
    // Of the 8 bytes one goes to the terminator, which leaves 7 for "memory " with its space.
    EXPECT_EQ(seam_error_text(&error, buffer, 8), 14);  // "memory ran out"
    EXPECT_STREQ(buffer, "memory ");
    buffer[0] = 'x';
    // A buffer of one byte has room for the terminator alone, so the text is empty.
    EXPECT_EQ(seam_error_text(&error, buffer, 1), 14);
    EXPECT_EQ(buffer[0], '\0');
    // A null buffer is accepted with size 0, so a caller can ask first and then provide 14 + 1 =
    // 15 bytes.
    EXPECT_EQ(seam_error_text(&error, nullptr, 0), 14);  // only the length
    // A negative size still gives the full length.
    EXPECT_EQ(seam_error_text(&error, buffer, -5), 14);
}
