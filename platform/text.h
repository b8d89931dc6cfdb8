// SPDX-License-Identifier: GPL-3.0-or-later
// System texts for display.  The program's texts (resources/texts.txt) are
// Shift-JIS (code page 932); two kinds of text inside one are marked,
// since their bytes must not be read as Shift-JIS: a file name by PathText
// (its bytes are the file system's, UTF-8 or anything else), and a text in
// the locale's encoding by LocaleText (a system reason as strerror gives
// it, one of the program's own messages below; Japanese on a Japanese
// locale).  A mark is SO (0x0E, a file name) or DC1 (0x11, locale text)
// ... SI (0x0F), with DLE (0x10) before any of SO, SI and DLE inside.
#pragma once

#include <iconv.h>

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
// The locale's encoding as nl_langinfo names it, or null where texts are
// written in UTF-8: a UTF-8 locale, or plain ASCII (a C locale), which
// would turn every Japanese text into question marks; terminals of today
// read UTF-8.
const char* LocaleCodeset();
// Converts in with cd (iconv), appending to out; each sequence that cd
// cannot take becomes the replacement text, the conversion going on behind
// it in cd's initial state.  With partial, a sequence cut by the end of in is left over for the
// next piece.  Returns the count of bytes of in taken.
std::size_t IconvAppend(iconv_t cd, std::string_view in, std::string_view replacement, bool partial, std::string& out);

// The program's own messages, apart from the original texts of
// resources/texts.txt, which never change: English in the source, in the
// user's language through the catalogue nisaru.mo (po/), in the locale's
// encoding.  xgettext finds them by the names Tr, TrPlural and N_ (po/).
const char* Tr(const char* english);
const char* TrPlural(const char* english, const char* englishPlural, unsigned long n);
// Marks a message in a table, which Tr translates where it is used.
constexpr const char* N_(const char* english) { return english; }

// Takes the locale from the environment and finds the catalogue: the one
// installed beside the program (share/locale next to its bin directory),
// or the build tree's.  Where the locale that the environment names is not
// installed (a container, say), its language is still taken, with UTF-8
// texts.  Called first by both programs; WinInitialize calls it too, and
// every call but the first does nothing.
void TextUseLocale();

// A message in the locale's encoding with one %s, which stands for a file
// name, as it goes into a system text (LocaleText around PathText).
std::string LocaleTextWith(std::string_view format, std::string_view path);
