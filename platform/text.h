// SPDX-License-Identifier: GPL-3.0-or-later
// System texts for display.  The program's texts (resources/texts.h) are
// Shift-JIS (code page 932); two kinds of text inside one are marked,
// since their bytes must not be read as Shift-JIS: a file name by PathText
// (its bytes are the file system's, UTF-8 or anything else), and a text in
// the locale's encoding by LocaleText (a system reason as strerror gives
// it, Japanese on a Japanese locale).  A mark is SO (0x0E, a file name) or DC1 (0x11, locale text)
// ... SI (0x0F), with DLE (0x10) before any of SO, SI and DLE inside.
#pragma once

#include <string>
#include <string_view>

// A file name, and a text in the locale's encoding (a system reason), as
// they go into a system text.
std::string PathText(std::string_view path);
std::string LocaleText(std::string_view text);

// Opens the converters that texts need, once and for good, so that a
// message still comes out readable when no file can be opened any more
// (descriptors exhausted): glibc's converters are modules it loads when
// asked.  WinInitialize calls it once the locale is set; the converters
// are for the main thread.
void TextOpenConverters();
// The text in UTF-8: Shift-JIS through glibc's CP932 converter, locale text
// from the locale's encoding, a marked file name as its bytes where they
// are printable UTF-8, with control characters and bytes that are no UTF-8
// shown as \xNN.
std::string TextToUtf8(std::string_view text);
// The text in the encoding of the current locale (UTF-8 on a UTF-8
// locale), for terminals; what that encoding lacks is transliterated.
std::string TextToLocale(std::string_view text);
// Whether the user reads Japanese: the language of the messages' locale
// as the environment names it (LC_ALL, else LC_MESSAGES, else LANG), also
// where that locale is not installed.
bool LocaleIsJapanese();
