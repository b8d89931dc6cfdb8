// SPDX-License-Identifier: GPL-3.0-or-later
// The decode mode (--decode): each message read as a mail reader reads it,
// its structure, transfer encodings and charsets through GMime and iconv,
// written as text.  Internal to the engine (the worker and the tests).
//
//   engine/decode/charsets.cpp       charset labels, conversion to UTF-8, the guess
//                             of a missing charset, UTF-8 to the log
//   engine/decode/encoded_words.cpp  header values: encoded words, raw 8-bit text,
//                             Base64 (also past padding), file name parameters
//   engine/decode/html_text.cpp      html to text, with libxml2's html parser
//   engine/decode/mail_decoder.cpp   one message from the mail file to log lines
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "engine/nisaru.h"

// --- Charsets ---------------------------------------------------------------

// How the bytes of a charset are read: as UTF-8, through our ISO-2022-JP
// converter, through iconv under name, or not at all (a label nobody knows).
enum class CharsetKind { Unknown, Utf8, Jis, Iconv };
struct Charset {
    CharsetKind kind = CharsetKind::Unknown;
    const char* name = "";  // iconv's name for kind Iconv
    // Seven-bit charsets (US-ASCII, ISO-2022-JP) cannot hold bytes of 0x80
    // and above: a text that has them is in another charset.
    bool sevenBit = false;
    // For kind Utf8: the legacy charset (iconv's name) that the text's
    // faulty lines read best in together, or null (each such line's own).
    const char* legacy = nullptr;
};

// A charset label as the WHATWG Encoding Standard reads it (Shift_JIS and
// its aliases as CP932, EUC-JP as EUC-JP-MS, ISO-8859-1 and US-ASCII as
// windows-1252, ...), and UTF-7 under its labels; a label it does not
// list, as iconv knows it when it is a name iconv lists (kIconvNames).
// Blanks around it and the case of its letters do not count.
Charset CharsetOfLabel(std::string_view label);
// The charset a Japanese reader would take the bytes for: ISO-2022-JP when
// they hold an escape sequence, UTF-8 when they are valid UTF-8, else
// CP932 or EUC-JP, whichever reads them with fewer
// faults and more kana, or windows-1252 where the bytes are Latin letters
// between ASCII ones rather than kana and kanji.
Charset GuessCharset(std::string_view bytes);
// The charset to read bytes declared as `declared` in: the declared one,
// unless it is unknown or plainly wrong, then the guess.  Plainly wrong:
// 8-bit bytes or ISO-2022-JP's escapes under a seven-bit charset, UTF-8
// under UTF-8 that is mostly none (no line of valid 8-bit UTF-8, or half of
// the lines or more faulty), and Shift_JIS and EUC-JP mistaken for each
// other.
Charset CharsetForText(const Charset& declared, std::string_view sample);

// Conversion to UTF-8 piece by piece: a character cut by the end of one
// piece is completed by the next; bytes that do not decode give U+FFFD.
// ISO-2022-JP is converted line by line (each line starts in ASCII), and
// so is UTF-8, so a line waits for its LF: a line of UTF-8 that is none
// is read on its own, in the legacy charset that reads it with fewer
// faults (where its bytes are mostly no UTF-8 sequences), else with U+FFFD
// for its faults.
struct TextDecoder {
    Charset from;
    void* iconv = nullptr;  // iconv_t, from a cache of the thread's
    std::string carry;      // bytes of a character or a line still open
};
void StartTextDecoder(TextDecoder& d, const Charset& from);
// Appends the UTF-8 of bytes to out; with last, also what is left open.
void DecodeText(TextDecoder& d, std::string_view bytes, bool last, std::string& out);
// All of bytes in one go.
std::string TextToUtf8(const Charset& from, std::string_view bytes);
// Whether bytes hold the start of an ISO-2022-JP escape sequence: ESC
// followed by "$" or "(".
bool HasEscapeSequence(std::string_view bytes);

// UTF-8 (valid, as every converter here writes it) to the log's encoding:
// kept as it is for a UTF-8 log; for a Shift-JIS log each character in
// CP932, the usual stand-ins for the JIS forms CP932 lacks (U+301C WAVE
// DASH as U+FF5E, ...), glibc's transliteration for the characters that
// have one (kStandInCodes: é as e, © as (C)), and 〓 (0x81 0xAC) for every
// other one.
void AppendUtf8ToLog(std::string_view utf8, LogEncoding to, std::string& out);
// One line of ISO-2022-JP to the log's encoding: exactly what converting
// it to UTF-8 (JisLineToUtf8) and that to the log gives, straight through
// Shift-JIS where the line is seven-bit.
void AppendJisLineToLog(std::string_view line, LogEncoding to, std::string& out);

// --- Header values ----------------------------------------------------------

// Base64 piece by piece, forgiving: bytes outside the alphabet are skipped,
// and padding ends a group of four but not the text, so that text whose
// pieces were each padded decodes whole.
struct Base64Decoder {
    std::uint32_t bits = 0;
    int count = 0;  // sextets in bits
};
void DecodeBase64(Base64Decoder& d, std::string_view text, std::string& out);
// The bytes of a group left open at the end (two or three sextets).
void EndBase64(Base64Decoder& d, std::string& out);
// Whether the start of a text sent as Base64 is Base64: at most half of
// its lines hold bytes other than the alphabet's and "=" (a list's footer
// below the Base64 is; text that was never encoded is not).
bool IsBase64Text(std::string_view sample);

// One header field's value as it stands in the mail (after the colon,
// folded, raw bytes) to UTF-8 on one line: unfolded, trimmed, encoded
// words (B and Q, any charset) decoded word by word, the decoded bytes of
// adjacent words of one charset joined before they are converted, and the
// blanks between adjacent words dropped.  Other text is read as
// ISO-2022-JP when it holds an escape sequence, as UTF-8 when valid, else
// in `fallback` (the message's charset), else in the guess (GuessCharset).
std::string DecodeHeaderValue(std::string_view raw, const Charset& fallback);
// Raw header text (no encoded words looked for) by the same rule.
std::string RawTextToUtf8(std::string_view bytes, const Charset& fallback);
// The value of a parameter (filename, name) of a Content-Disposition or
// Content-Type value, decoded to UTF-8: RFC 2231 (name*=, name*0*=, ...,
// in its charset) before a plain name= whose value may hold encoded words.
// Empty when there is none.
std::string DecodeParameter(std::string_view raw, std::string_view name, const Charset& fallback);

// --- Html ---------------------------------------------------------------------

// Html to text, piece by piece: UTF-8 in, lines of UTF-8 out.  Block
// elements and <br> end lines, table cells are set apart by a blank,
// script and style are dropped, entities are decoded, runs of white space
// are one blank outside <pre>, a link's address follows its text where it
// differs from it, and text after </html> is kept.  Lines are handed to
// line(sink, text).
struct HtmlText {
    void* parser = nullptr;  // libxml2's html push parser
    void (*line)(void* sink, std::string_view line) = nullptr;
    void* sink = nullptr;
    std::string text;             // the line being made
    bool blank = false;           // a blank is due before the next word
    bool paragraphEnded = false;  // an empty line is due before the next text
    bool lineWritten = false;
    int skipped = 0;       // depth inside script, style or title
    int preformatted = 0;  // depth inside pre
    std::string link;      // the address of the link the text is in
    std::string linkText;  // its text so far
    bool inLink = false;
    std::string held;            // the start of markup cut by the end of a piece
    bool inBogusMarkup = false;  // inside "<!...>" that is dropped, up to its ">"
    std::exception_ptr failure;  // thrown in a callback, rethrown outside libxml2
};
void StartHtmlText(HtmlText& h, void (*line)(void* sink, std::string_view line), void* sink);
void AddHtmlText(HtmlText& h, std::string_view utf8);
// The end of the html: the last line, and the parser released.
void EndHtmlText(HtmlText& h);

// --- Messages -------------------------------------------------------------------

// Where a message's bytes are: [begin, end) of MailFile, read where they
// lie; or, where the mail file cannot be read at an offset (a pipe), the
// mail's bytes from offset heldFrom on, in memory at held or in the
// temporary file spool.  The first line is the message's separator line
// when separated; classic says the mail file separates its messages the
// classic way, so that its body lines beginning ">From " were quoted by
// the mail system.
struct MessageBytes {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    const char* held = nullptr;
    TempFile* spool = nullptr;
    std::int64_t heldFrom = 0;
    bool separated = false;
    bool classic = false;
};

// Where the log bytes of a message go: write(to, bytes, count), piece by
// piece as they are made.
struct DecodedOutput {
    void (*write)(void* to, const char* bytes, std::size_t count) = nullptr;
    void* to = nullptr;
};

// Writes one message in the log's encoding, every line ending in CR LF:
// its separator and envelope lines as they stand; every header field on
// one line, its name as written and its value decoded; an empty line; its
// body in reading order (every text part that is no attachment as text,
// text/plain before text/html within multipart/alternative, html as text;
// forwarded messages framed, as messages; one line for every other part).
// A message that does not parse is written as the text it holds.
// Returns 0, or the errno of a read of the mail file that failed: of what
// was made before it only lines handed on already were written, none made
// of bytes the read did not give.
// Its name is the one that the programs look up in the module.
extern "C" int NisaruDecodeMessage(const MessageBytes& message, LogEncoding to, DecodedOutput out);
