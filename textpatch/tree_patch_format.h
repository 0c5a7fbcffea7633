// tree_patch_format.h - what the reader and the writer of tree patches share: the quoting of
// paths as GNU diff does it, and the base-85 lines of a binary part.
#ifndef SEAM_TEXTPATCH_TREE_PATCH_FORMAT_H
#define SEAM_TEXTPATCH_TREE_PATCH_FORMAT_H

#include <stdint.h>

// The 85 digits of a binary line, in value order.
inline constexpr char BASE85_DIGITS[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";

// Bytes of delta carried by one binary line at most, and the characters of a full line
// (the count letter, 13 groups of 5 digits, the newline).
inline constexpr int32_t BINARY_LINE_BYTES = 52;
inline constexpr int32_t BINARY_LINE_CHARS = 1 + BINARY_LINE_BYTES / 4 * 5 + 1;

// The letter that counts n bytes (1 to 52) on a binary line, and the count of a letter (0 for a
// byte that counts none).
inline char binary_count_letter(int32_t n) {
    return n <= 26 ? char('A' + n - 1) : char('a' + n - 27);
}
inline int32_t binary_letter_count(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
    if (c >= 'a' && c <= 'z') return c - 'a' + 27;
    return 0;
}

// Whether a path or a link target is written between double quotes: it holds a blank, a quote,
// a backslash, a control byte or a byte of 128 or more.
inline bool needs_quotes(const char *text, int32_t size) {
    for (int32_t i = 0; i < size; i++) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c >= 127 || c == '"' || c == '\\') return true;
    }
    return false;
}

// The letter of the one-letter escape of c (\a \b \t \n \v \f \r \" \\), or 0 when c is
// written in octal or as itself.
inline char escape_letter(unsigned char c) {
    switch (c) {
        case 7:
            return 'a';
        case 8:
            return 'b';
        case 9:
            return 't';
        case 10:
            return 'n';
        case 11:
            return 'v';
        case 12:
            return 'f';
        case 13:
            return 'r';
        case '"':
            return '"';
        case '\\':
            return '\\';
        default:
            return 0;
    }
}

#endif
