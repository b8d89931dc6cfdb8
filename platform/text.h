// System texts for display.  The shell's texts are Shift-JIS (code page
// 932); a file name inside one is marked by PathText, since its bytes are
// the file system's (UTF-8 or anything else) and must not be read as
// Shift-JIS.  The mark is SO (0x0E) ... SI (0x0F) around the name, with
// DLE (0x10) before any of these three bytes inside it.
#pragma once

#include <string>
#include <string_view>

// The text in UTF-8: Shift-JIS through glibc's CP932 converter, a marked
// file name as its bytes where they are printable UTF-8, with control
// characters and bytes that are no UTF-8 shown as \xNN.
std::string TextToUtf8(std::string_view text);
// The text in the encoding of the current locale (UTF-8 on a UTF-8
// locale), for terminals; what that encoding lacks is transliterated.
std::string TextToLocale(std::string_view text);
