// SPDX-License-Identifier: GPL-3.0-or-later
// The cases of the two line converters, ISO-2022-JP to Shift-JIS and to
// UTF-8, in one table: each input with the Shift-JIS bytes that
// JisLineToSjis gives and the UTF-8 that JisLineToUtf8 gives, and the
// reason the row exists.  The tests of each converter run every row
// against its own column (test_converters.cpp, test_utf8.cpp).
#pragma once

#include <string>
#include <vector>

// Holds paired expectations for one decoding pass seen through two output encodings. Each row is a
// whole line without its line end and starts in single-byte mode, so a row may end in two-byte
// mode without affecting the next. Designators switch the mode, two-byte pairs are computed into
// Shift-JIS, and single bytes are copied or, for UTF-8, interpreted. The UTF-8 column can't be
// derived from the Shift-JIS one: a stray lead 82 before a two-byte run gives 82 88 9F there, yet
// U+FFFD and then 亜 here.
struct JisLineCase {
    // Raw line bytes, which may include NUL. In two-byte mode an ESC counts only where a pair
    // would begin: after ESC $ B, the bytes 30 1B 28 42 are the pairs 30 1B and 28 42, so the ESC
    // ( B inside them does not return to single-byte mode.
    std::string input;
    // Computed by arithmetic, with no check that the character exists. For 30 21 the lead is 81 +
    // (30 - 21) / 2 = 88 and, the row being even, the trail is 21 + 7E = 9F, all in hex. An odd
    // row adds 1F, or 20 from 60 upwards, which skips 7F. The trail is kept to one byte, so 21 E1
    // gives 81 01.
    std::string sjis;
    // An unassigned pair in two-byte mode is consumed whole and gives one U+FFFD. In single-byte
    // mode well-formed UTF-8 is tried first, then CP932, and a failure consumes only the first
    // byte: 88 41 gives U+FFFD and then A.
    std::string utf8;
    // Points at a string literal, so nothing has to free it.
    const char* reason;
};

// Being inline with a local static, this gives all files that include the header the same table.
// It is built on the first call, and the reference stays valid until the program's static objects
// are destroyed.
inline const std::vector<JisLineCase>& JisLineCases() {
    using namespace std::string_literals;
    // Rows are filled by position, and the first three fields share a type, so swapped columns
    // still compile. A literal containing NUL needs the s suffix, or the string ends there: 81 01
    // 81 00 would lose its last byte. A hex escape takes every hex digit that follows, so text
    // starting with one must go in a separate literal.
    static const std::vector<JisLineCase> cases = {
        // Escape sequences and the modes they switch to.
        {"", "", "", "empty line"},
        {"Subject: plain ASCII? =?x?= ok", "Subject: plain ASCII? =?x?= ok", "Subject: plain ASCII? =?x?= ok",
         "no ESC, no high byte: copied"},
        {"\x1b$B", "", "", "a designator alone writes nothing"},
        {"\x1b$B\x30\x21\x1b(B", "\x88\x9f", "亜", "one kanji between designators"},
        {"\x1b$B\x25\x21\x25\x60\x1b(B", "\x83\x40\x83\x80", "ァム",
         "two pairs, the second skipping Shift-JIS trail 0x7F"},
        {"a\x1b$B\x30\x21\x1b(Bz", "a\x88\x9fz", "a亜z", "text around a two-byte run"},
        {"\x1b$B\x30", "\x88\x7e", "\uFFFD", "lone last byte paired with 0x00 (even first): 88 7E is unassigned"},
        {"\x1b$B\x31", "\x89\x1f", "\uFFFD",
         "lone last byte paired with 0x00 (odd first): trail 0x1F wraps below 0x40"},
        {"\x1b$B\x20\x21\x30\x21", "\x88\x9f", "亜", "a blank in two-byte mode drops itself and the byte after it"},
        {"\x1b$B\x00\x21\x30\x21"s, "\x88\x9f", "亜", "NUL in two-byte mode drops itself and its partner"},
        {"\x1b$B\x7f\x21\xa4\xa2\x30\x21", "\x88\x9f", "亜", "pairs with no row byte first are dropped"},
        {"\x1b$B\x30\x1b(Babc", "\x88\x99\x84\xc0\xe1\x82\xe2\x1f", "\uFFFD\uFFFD痰\uFFFD",
         "ESC on the second byte of a pair is that byte; the line stays two-byte (88 99, 84 C0, E1 82, E2 1F)"},
        {"\x1b(B(Japan)", "(Japan)", "(Japan)", "bytes after a designator are text even when they look like one"},
        {"\x1b$@\x24\x42", "\x82\xc0", "ぢ", "\"$B\" after ESC $ @ is a pair, not a designator"},
        {"\x1b$@\x30\x21", "\x88\x9f", "亜", "ESC $ @ converts like ESC $ B"},
        {"\x1b$B\x30\x21\x1b(J\\~", "\x88\x9f\\~", "亜\\~",
         "ESC ( J like ESC ( B: no byte remapped, backslash and tilde stay themselves"},
        {"\x1b(Ixyz", "(Ixyz", "(Ixyz", "ESC ( I is unknown: only the ESC goes (single-byte)"},
        {"\x1b$B\x1b(I", "\x84\xc7", "\uFFFD",
         "ESC ( I is unknown: only the ESC goes, ( I is a pair (two-byte), 84 C7, unassigned"},
        {"\x1b$A\x30\x21", "$A0!", "$A0!", "ESC $ A is unknown: only the ESC goes"},
        {"\x1b$(D\x30\x21", "$(D0!", "$(D0!", "JIS X 0212 is not supported: only the ESC goes"},
        {"\x1b\x1b$B\x30\x21", "\x88\x9f", "亜", "an ESC before an ESC is dropped alone"},
        {"ab\x1b", "ab", "ab", "ESC as the last byte is dropped"},
        {"\x1b$B\x30\x21\x1b", "\x88\x9f", "亜", "ESC as the last byte in two-byte mode is dropped"},
        {"a\x1b(", "a(", "a(", "ESC with one byte left: the byte is text (single-byte)"},
        {"\x1b$B\x1b(", "\x84\x7e", "н",
         "ESC with one byte left: the byte pairs with 0x00 (two-byte), 84 7E, a Cyrillic letter"},
        {"\x1b$", "$", "$", "ESC with only $ left matches nothing"},

        // Two-byte mode.
        {"\x1b$B\x26\x41\x30\x21\x26\x41\x1b(B", "\x83\xbf\x88\x9f\x83\xbf", "α亜α",
         "characters of two and of three UTF-8 bytes in one run"},
        {"\x1b$B\x21\x40\x21\x41\x21\x42\x21\x5d\x1b(B", "\x81\x5f\x81\x60\x81\x61\x81\x7c", "＼～∥－",
         "CP932's own readings of the JIS symbols"},
        {"\x1b$B\x2d\x21\x2d\x62\x1b(B", "\x87\x40\x87\x82", "①№", "NEC row 13"},
        {"\x1b$B\x79\x21\x7c\x7e\x1b(B", "\xed\x40\xee\xfc", "纊＂",
         "NEC-selected IBM extensions: Shift-JIS ED 40 and EE FC"},
        {"\x1b$B\x22\x42\x1b(B", "\x81\xc0", "\uFFFD", "unassigned pair: 81 C0"},
        {"\x1b$B\x7d\x21\x7e\x7e\x1b(B", "\xef\x40\xef\xfc", "\uFFFD\uFFFD",
         "rows 0x7D and 0x7E have lead 0xEF, which CP932 leaves empty"},
        {"\x1b$B\x21\xe1\x22\x82\x1b(B", "\x81\x01\x81\x00"s, "\uFFFD\uFFFD",
         "wrapped trails 0x01 and 0x00: one U+FFFD for each pair"},
        {"\x1b$B\x31\x80\x1b(B", "\x89\xa0", "旺",
         "a second byte off the grid whose Shift-JIS form, 89 A0, is a character"},

        // Single-byte mode: raw UTF-8.
        {"caf\xc3\xa9 \xe3\x81\x82 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe3\x81\x82 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe3\x81\x82 \xf0\x9f\x98\x80", "raw UTF-8 of two, three and four bytes is kept"},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "U+10FFFF is kept"},
        {"\x1b$B\x30\x21\x1b(B\xe3\x81\x82\x1b$B\x30\x21", "\x88\x9f\xe3\x81\x82\x88\x9f", "亜あ亜",
         "raw UTF-8 between two-byte runs"},
        {"\xc0\xaf", "\xc0\xaf", "ﾀｯ", "overlong two-byte form: read as two half-width katakana"},
        {"\xe0\x80\xaf", "\xe0\x80\xaf", "烙ｯ", "overlong three-byte form: E0 80 read as a CP932 pair"},
        {"\xed\xa0\x80", "\xed\xa0\x80", "恝\uFFFD", "surrogate: ED A0 read as a CP932 pair, 80 is no character"},
        {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80", "\uE33F\uFFFD\uFFFD",
         "beyond U+10FFFF: F4 90 is in the user-defined area"},
        {"\xe3\x81", "\xe3\x81", "縺", "UTF-8 cut by the line end: E3 81 read as a CP932 pair"},
        {"\xe3\x81\x1b$B\x30\x21", "\xe3\x81\x88\x9f", "縺亜", "UTF-8 cut by an ESC: E3 81 read as a CP932 pair"},

        // Single-byte mode: CP932.
        {"\x82\xa0\x88\x9f\x80\xff", "\x82\xa0\x88\x9f\x80\xff", "あ亜\uFFFD\uFFFD",
         "Shift-JIS passes unchanged, and is read as CP932: 0x80 and 0xFF are no character"},
        {"\xb1\xb2\xdf", "\xb1\xb2\xdf", "ｱｲﾟ", "half-width katakana"},
        {"\xa0\xfd\xfe", "\xa0\xfd\xfe", "\uFFFD\uFFFD\uFFFD", "0xA0 and 0xFD..0xFE are no character"},
        {"\x83\x5c\x95\x5c", "\x83\x5c\x95\x5c", "ソ表", "a lead byte whose trail is ASCII 0x5C"},
        {"\x88\x41", "\x88\x41", "\uFFFDA", "88 41 is unassigned: U+FFFD, and the A is read again"},
        {"a\x82", "a\x82", "a\uFFFD", "a lead byte at the line end"},
        {"\x82\x1b$B\x30\x21", "\x82\x88\x9f", "\uFFFD亜",
         "a lead byte before an ESC: the ESC is still seen (in Shift-JIS the lead stands before 88 9F)"},
        {"\x82\x20z", "\x82\x20z", "\uFFFD z", "a lead byte before a blank"},
        {"\xfa\x40\xf0\x40", "\xfa\x40\xf0\x40", "ⅰ\uE000", "IBM extension and user-defined area"},
        {"\x87\x40\xed\x40", "\x87\x40\xed\x40", "①纊", "NEC row 13 and NEC-selected IBM extension"},
    };
    return cases;
}
