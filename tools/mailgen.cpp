// SPDX-License-Identifier: GPL-3.0-or-later
// nisaru-mailgen: writes a mail file of the kind the converter reads, for
// tests and benchmarks.  Messages begin with "From - <date>" lines; headers
// carry ISO-2022-JP encoded words in subjects, names and file names; bodies
// are ISO-2022-JP text, alone or in multipart/mixed with Base64 attachments,
// multipart/alternative (text/plain and text/html), the alternative nested
// in mixed, and multipart/related nested in the alternative.
//
// This file writes the messages; their Japanese text, real Japanese from the
// manual pages or a small built-in text, comes from mailgen_text.cpp.  The
// output depends on nothing but the options and the text: the random
// numbers come from our own splitmix64, never from the standard library's
// distributions, whose results differ between library versions, and no
// floating point is used.  Messages are written as they are made, so that
// any size takes the same little memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "mailgen_text.h"

// Generates a mail file message by message until the requested size is reached. main parses the
// options, loads the text and seeds the shared generator; each PutMessage then has NewMessage
// choose the shape, people, paragraphs and attachment sizes, and the Put functions write header
// and parts, nesting multiparts by calling one another. All output passes through Pending, which
// Flush empties to OutFd, while Written steers both the stopping point and the attachment sizes.
// Since every choice draws from one RandomState, adding, removing or reordering a draw changes all
// that follows for a given seed.
void Fail(const std::string& text) {
    std::fprintf(stderr, "nisaru-mailgen: %s\n", text.c_str());
    std::exit(1);
}

namespace {

// The defaults quoted here repeat those in Options, so the two have to change together.
constexpr char kUsage[] =
    "Usage: nisaru-mailgen [OPTIONS] OUT\n"
    "Writes a mail file of \"From - \" separated Japanese messages (ISO-2022-JP\n"
    "text, encoded-word headers, MIME multiparts with Base64 attachments) to OUT;\n"
    "- writes standard output.  The same options and text give the same bytes.\n"
    "\n"
    "  --seed N        seed of the random numbers (default 1)\n"
    "  --size BYTES    stop after the message that reaches BYTES (default 10M),\n"
    "                  counting each line end as one byte; a suffix K, M or G\n"
    "                  multiplies by 1024, 1024^2 or 1024^3\n"
    "  --kind KIND     text: mostly plain text messages, few small attachments;\n"
    "                  attachments: mostly multipart/mixed with large attachments;\n"
    "                  mixed: between the two (default)\n"
    "  --crlf          end lines with CR LF instead of LF (nothing else changes)\n"
    "  --corpus DIR    take the Japanese text from the troff pages under DIR\n"
    "                  (gzip-compressed or not; default /usr/share/man/ja)\n"
    "  --builtin-text  take the small built-in Japanese text instead\n"
    "  --help          this text\n"
    "\n"
    "When DIR holds no Japanese text, the built-in text is used and a note says so.\n"
    "Exit status: 0 on success, 1 on any failure.\n";

enum class Kind { Text, Attachments, Mixed };

struct Options {
    std::uint64_t seed = 1;
    // 10485760 bytes, the value that ParseSize gives for 10M.
    std::int64_t size = 10 << 20;
    Kind kind = Kind::Mixed;
    bool crlf = false;
    std::string corpus = "/usr/share/man/ja";
    bool builtinText = false;
    std::string out;
};

// ---------------------------------------------------------------------------
// Random numbers: splitmix64, and integer-only ranges drawn from it.

std::uint64_t RandomState;

std::uint64_t Random() {
    // The state moves by a fixed odd step and only the returned copy is mixed, so any seed works,
    // 0 included.
    std::uint64_t z = (RandomState += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// 0 <= result < n, by multiplication (n > 0).
__extension__ typedef unsigned __int128 Wide;

// Takes the upper 64 bits of the 128-bit product. With n = 4 and a draw of 2^63 the product is
// 2^65, which gives 2. Without the cast to Wide the product would wrap at 64 bits and lose the
// part that is wanted.
std::uint64_t Below(std::uint64_t n) { return static_cast<std::uint64_t>((static_cast<Wide>(Random()) * n) >> 64); }

std::int64_t Between(std::int64_t low, std::int64_t high) {
    // Both ends are included: Between(1, 3) adds 0, 1 or 2 to 1. high must not be below low.
    return low + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(high - low + 1)));
}

// A number is drawn whatever p is, so 0 and 100 also advance the generator.
bool Percent(int p) { return Below(100) < static_cast<std::uint64_t>(p); }

// About evenly spread over the octaves between low and high, so that small
// values are as common as large ones, as with real attachments.
std::int64_t Spread(std::int64_t low, std::int64_t high) {
    // Counts how often low can double without passing high; low must be positive or the loop would
    // not end. Spread(1, 8) finds 3 octaves.
    int octaves = 0;
    while ((low << (octaves + 1)) <= high) ++octaves;
    // Picks the octave first, then a place inside it. For Spread(1, 8) base is 1, 2, 4 or 8 with
    // equal chance; from base 8 the sum runs from 8 to 15, and min cuts it back to 8.
    std::int64_t base = low << Below(static_cast<std::uint64_t>(octaves) + 1);
    return std::min(high, base + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(base))));
}

// Index into weights, each chosen in proportion to its weight.
std::size_t Pick(std::initializer_list<int> weights) {
    int total = 0;
    for (int w : weights) total += w;
    // r falls in 0 to total - 1, so total must be positive. With weights {70, 20, 3, 4, 3, 0} and
    // r = 92, the subtractions leave 22 and then 2, which is below 3: index 2. A weight of 0 is
    // never chosen.
    std::int64_t r = static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(total)));
    std::size_t i = 0;
    for (int w : weights) {
        if (r < w) return i;
        r -= w;
        ++i;
    }
    // Not reached while r starts below total, as one of the weights must then exceed what is left
    // of r.
    return i - 1;
}

template <typename T, std::size_t N>
const T& OneOf(const T (&items)[N]) {
    return items[Below(N)];
}

// ---------------------------------------------------------------------------
// Output: one buffer, written out whenever it holds a mebibyte.

constexpr std::size_t kFlushAt = 1 << 20;

int OutFd = -1;
std::string OutName;
// Bytes put but not yet written to OutFd. Flush is the only place that empties it, so main has to
// call it once more at the end.
std::string Pending;
std::string LineEnd = "\n";
// Bytes written, every line end counted as one byte: the size of the same
// output with LF line ends, on which the choices depend, so that --crlf
// changes the line ends and nothing else.
std::int64_t Written = 0;

void Flush() {
    const char* p = Pending.data();
    std::size_t left = Pending.size();
    // write may take only part of the buffer, so the loop moves on by what was accepted and
    // retries after an interrupting signal. Any other error ends the program.
    while (left > 0) {
        ssize_t n = write(OutFd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("cannot write " + OutName + ": " + std::strerror(errno));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    Pending.clear();
}

void Put(std::string_view bytes) {
    Pending.append(bytes);
    // Counts bytes as they are. A line end inside bytes would stay LF under --crlf, so line ends
    // have to go through PutLineEnd.
    Written += static_cast<std::int64_t>(bytes.size());
    if (Pending.size() >= kFlushAt) Flush();
}

void PutLineEnd() {
    Pending += LineEnd;
    // One is added even when LineEnd is CR LF; adding its real length would make --crlf alter
    // attachment sizes and the stopping point.
    ++Written;
}

void PutLine(std::string_view bytes) {
    Put(bytes);
    PutLineEnd();
}

// ---------------------------------------------------------------------------
// People, places and names.

struct Name {
    // UTF-8, for display names and body text; roman is ASCII and goes into the address.
    const char* kanji;
    const char* roman;
};

constexpr Name kFamilyNames[] = {
    {"佐藤", "sato"},     {"鈴木", "suzuki"},   {"高橋", "takahashi"}, {"田中", "tanaka"},    {"伊藤", "ito"},
    {"渡辺", "watanabe"}, {"山本", "yamamoto"}, {"中村", "nakamura"},  {"小林", "kobayashi"}, {"加藤", "kato"},
    {"吉田", "yoshida"},  {"山田", "yamada"},   {"佐々木", "sasaki"},  {"山口", "yamaguchi"}, {"松本", "matsumoto"},
    {"井上", "inoue"},    {"木村", "kimura"},   {"林", "hayashi"},     {"斎藤", "saito"},     {"清水", "shimizu"},
};
constexpr Name kGivenNames[] = {
    {"太郎", "taro"},  {"花子", "hanako"}, {"一郎", "ichiro"}, {"健太", "kenta"}, {"美咲", "misaki"},
    {"翔太", "shota"}, {"陽子", "yoko"},   {"直樹", "naoki"},  {"由美", "yumi"},  {"大輔", "daisuke"},
    {"恵子", "keiko"}, {"誠", "makoto"},   {"裕子", "yuko"},   {"浩", "hiroshi"}, {"明美", "akemi"},
};
constexpr const char* kNetworks[] = {"192.0.2", "198.51.100", "203.0.113"};  // for documentation
constexpr const char* kDomains[] = {"example.co.jp", "example.ne.jp", "example.jp",
                                    "example.ac.jp", "example.or.jp", "example.com"};
constexpr const char* kOrganizations[] = {"株式会社見本商事", "例示システム株式会社", "架空大学 情報工学科",
                                          "見本技研株式会社 開発部", "有限会社試作堂"};
// clang-format off
constexpr const char* kSubjects[] = {
    "会議の日程について", "見積もりのお願い", "資料送付のご案内", "打ち合わせの議事録", "出張報告",
    "新しい版のお知らせ", "お問い合わせの件", "休業期間のお知らせ", "懇親会のご案内", "サーバー停止のお知らせ",
    "申込書の送付", "研修アンケートの結果", "経費精算の変更について", "事務所移転のお知らせ", "文字化けの件",
};
// clang-format on
constexpr const char* kSubjectTails[] = {"", "", "について", "の件", "（確認）"};

struct Attachment {
    const char* name;  // UTF-8
    // Written as the Content-Type, so it has to suit the extension in name.
    const char* type;
};
// clang-format off
constexpr Attachment kAttachments[] = {
    {"見積書.pdf", "application/pdf"},      {"議事録.doc", "application/msword"},
    {"資料.xls", "application/vnd.ms-excel"}, {"写真.jpg", "image/jpeg"},
    {"企画書.ppt", "application/vnd.ms-powerpoint"}, {"地図.png", "image/png"},
    {"report.pdf", "application/pdf"},      {"data2005.xls", "application/vnd.ms-excel"},
    {"DSC01234.JPG", "image/jpeg"},         {"setup.zip", "application/x-zip-compressed"},
};
// clang-format on

// What the message looks like to a mail program: the headers it writes and
// the way it writes boundaries.
enum class Agent { Thunderbird, Outlook, Sylpheed };

struct Person {
    std::string name;  // UTF-8
    std::string address;
    std::string organization;  // UTF-8
};

Person RandomPerson() {
    const Name& family = OneOf(kFamilyNames);
    const Name& given = OneOf(kGivenNames);
    Person p;
    // Family name first, then one space. PutBodyText cuts the name at that space to address people
    // by family name.
    p.name = std::string(family.kanji) + " " + given.kanji;
    // For given name taro and family name sato the local part is taro.sato or tsato, in some cases
    // followed by a number from 1 to 99.
    p.address =
        Percent(50) ? std::string(given.roman) + "." + family.roman : std::string(1, given.roman[0]) + family.roman;
    if (Percent(30)) p.address += std::to_string(Between(1, 99));
    p.address += std::string("@") + OneOf(kDomains);
    p.organization = OneOf(kOrganizations);
    return p;
}

// ---------------------------------------------------------------------------
// Encodings for headers and attachments.

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the
        // neighbouring bits. A lone "A" makes v 0x410000, whose first two sextets are both 16: the
        // result is QQ==.
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[v >> 18 & 63];
        out += kBase64[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kBase64[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
    }
    return out;
}

// PutMessage sets it before writing anything of the message; EncodedWords and the part headers
// read it.
std::string Charset = "ISO-2022-JP";  // the spelling of the current message

// Encoded words for UTF-8 text, each at most 75 characters long, holding
// whole characters and ending in ASCII.  The ISO-2022-JP text is cut
// between characters: two bytes each after ESC $, one byte otherwise.
std::vector<std::string> EncodedWords(std::string_view utf8) {
    // With the 11-letter charset name a full word is 2 + 11 + 3 + 56 + 2 = 74 characters. Another
    // three bytes would make it 78, over the limit of 75.
    constexpr std::size_t kMaxEncoded = 42;  // bytes: 56 Base64 characters
    constexpr std::string_view kAscii = "\x1b(B";
    const std::string jis = Jis(utf8);
    std::vector<std::string> words;
    std::string word;
    // A view into jis, which must outlive it. It is kept apart from wordMode because a new word
    // starts in ASCII even when the text is in the middle of a two-byte run.
    std::string_view mode = kAscii;      // the escape in force in the text
    std::string_view wordMode = kAscii;  // the escape in force at the end of word
    auto endWord = [&]() {
        // Each word has to decode on its own, so it returns to ASCII before it closes.
        if (wordMode != kAscii) word += kAscii;
        words.push_back("=?" + Charset + "?B?" + Base64(word) + "?=");
        word.clear();
        wordMode = kAscii;
    };
    for (std::size_t i = 0; i < jis.size();) {
        // Escapes are not copied here, only remembered; the code below writes one when a character
        // needs it. That way an escape is never left at the end of a word with nothing after it.
        if (jis[i] == '\x1b' && i + 3 <= jis.size()) {
            mode = std::string_view(jis).substr(i, 3);
            i += 3;
            continue;
        }
        std::size_t n = std::min(jis.size() - i, mode[1] == '$' ? std::size_t{2} : std::size_t{1});
        // Counts the escape in, the character and the escape back to ASCII that endWord will add.
        // The first kanji of a word needs 3 + 2 + 3 = 8 bytes, and 18 of them need 3 + 36 + 3 =
        // 42, which just fits.
        std::size_t needed = word.size() + (wordMode != mode ? 3 : 0) + n + (mode != kAscii ? 3 : 0);
        if (needed > kMaxEncoded && !word.empty()) endWord();
        // Has to follow endWord, which puts wordMode back to ASCII: the new word then gets its own
        // escape.
        if (wordMode != mode) {
            word += mode;
            wordMode = mode;
        }
        word.append(jis, i, n);
        i += n;
    }
    if (!word.empty()) endWord();
    return words;
}

// Encoded words side by side, for a field that is not folded.
std::string EncodedText(std::string_view utf8) {
    std::string text;
    // Decoders drop the blank between neighbouring encoded words, so the name reads as one piece.
    for (const std::string& word : EncodedWords(utf8)) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string Mailbox(const Person& p) { return EncodedText(p.name) + " <" + p.address + ">"; }

// Base64 lines of random data standing for bytes bytes of an attachment;
// the last group is padded as an encoder pads it.
void PutBase64Data(std::int64_t bytes, std::size_t lineLength) {
    std::string line;
    std::uint64_t bits = 0;
    int bitsLeft = 0;
    auto sextet = [&]() {
        // One draw serves ten characters; the four bits left over are discarded.
        if (bitsLeft < 6) {
            bits = Random();
            bitsLeft = 64;
        }
        char c = kBase64[bits & 63];
        bits >>= 6;
        bitsLeft -= 6;
        return c;
    };
    for (std::int64_t group = 0; group < bytes / 3; ++group) {
        for (int k = 0; k < 4; ++k) line += sextet();
        // lineLength has to be a multiple of 4 for lines to come out at exactly that length. At
        // 76, 100 bytes give a line of 19 groups and one of 14 groups plus the padded group, 60
        // characters.
        if (line.size() >= lineLength) {
            PutLine(line);
            line.clear();
        }
    }
    if (bytes % 3 == 1) {
        line += sextet();
        // One byte fills the first character and two bits of the second, so the lower four bits
        // stay zero, as in real Base64.
        line += kBase64[Below(4) << 4];
        line += "==";
    } else if (bytes % 3 == 2) {
        line += sextet();
        line += sextet();
        // Two bytes are 16 bits: two full characters and four bits in the third, whose lower two
        // bits stay zero.
        line += kBase64[Below(16) << 2];
        line += '=';
    }
    if (!line.empty()) PutLine(line);
}

// ---------------------------------------------------------------------------
// Dates: Japan time, no daylight saving, so the arithmetic is fixed.

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm JapanTime(std::int64_t t) {
    // Adds nine hours and then reads the result as UTC, so the time zone of the machine has no
    // influence. 1104537600 becomes 09:00 on 1 January 2005.
    std::time_t local = static_cast<std::time_t>(t + 9 * 3600);
    std::tm tm{};
    gmtime_r(&local, &tm);
    return tm;
}

// The attribute lets the compiler check the arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer results are cut to 511 characters, so this is for short pieces, not for body text.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// "Sat Jan 01 21:34:56 2005", as in the separator line.
std::string SeparatorDate(std::int64_t t) {
    std::tm tm = JapanTime(t);
    return Format("%s %s %02d %02d:%02d:%02d %d", kWeekdays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

// "Sat, 1 Jan 2005 21:34:56 +0900", as in the Date field.
std::string HeaderDate(std::int64_t t) {
    std::tm tm = JapanTime(t);
    return Format("%s, %d %s %d %02d:%02d:%02d +0900", kWeekdays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The pieces in order.  Random pieces go through here: the operands of a
// chain of + may be evaluated in any order, and so may function arguments.
std::string Joined(std::initializer_list<std::string> pieces) {
    // The elements of a braced list are evaluated from left to right, so draws made inside the
    // braces happen in the order written.
    std::string s;
    for (const std::string& piece : pieces) s += piece;
    return s;
}

std::string Hex(int digits) {
    std::string s;
    for (int i = 0; i < digits; ++i) s += "0123456789ABCDEF"[Below(16)];
    return s;
}

std::string Digits(int digits) {
    std::string s;
    // One draw per digit; leading zeros stay, so the length is always as asked.
    for (int i = 0; i < digits; ++i) s += static_cast<char>('0' + Below(10));
    return s;
}

// ---------------------------------------------------------------------------
// Messages.

struct Message {
    Agent agent = Agent::Thunderbird;
    std::int64_t date = 0;
    Person from;
    std::vector<Person> to;
    // Indexes into Paragraphs; an index may occur more than once.
    std::vector<std::uint32_t> paragraphs;  // the body text
    std::vector<std::uint32_t> quoted;      // paragraphs of the message replied to
    // Set only when quoted is not empty.
    Person quotedFrom;
    bool mixed = false;   // multipart/mixed with attachments
    int alternative = 0;  // 0 plain text, 1 text and HTML, 2 text and HTML with an image
    // Sizes before Base64 encoding, one for each attachment; empty unless mixed is set.
    std::vector<std::int64_t> attachmentSizes;
};

Kind CurrentKind = Kind::Mixed;
std::int64_t Clock = 0;  // the date of the last message
// Compared with Written, so it too counts a line end as one byte.
std::int64_t TargetSize = 0;
// Goes up only for messages that get the list tag in the subject, so the tags number without gaps.
int ListSerial = 0;

std::string NewBoundary(Agent agent) {
    switch (agent) {
        case Agent::Outlook: return Joined({"----=_NextPart_000_", Hex(4), "_", Hex(8), ".", Hex(8)});
        case Agent::Thunderbird: return "------------" + Digits(24);
        // Leaves the switch for the return below, which builds the third form.
        case Agent::Sylpheed: break;
    }
    return Joined({"Multipart=_", Hex(8), "_", Digits(6), "_", Hex(12)});
}

// Content-Type of a multipart, with the boundary parameter where the agent
// puts it: on a continuation line (tab or blank) or on the same line.
void PutMultipartType(const Message& m, const char* subtype, const std::string& boundary) {
    switch (m.agent) {
        case Agent::Outlook:
            PutLine(std::string("Content-Type: multipart/") + subtype + ";");
            PutLine("\tboundary=\"" + boundary + "\"");
            break;
        case Agent::Thunderbird:
            PutLine(std::string("Content-Type: multipart/") + subtype + ";");
            PutLine(" boundary=\"" + boundary + "\"");
            break;
        case Agent::Sylpheed:
            PutLine(std::string("Content-Type: multipart/") + subtype + "; boundary=\"" + boundary + "\"");
            break;
    }
}

void PutBoundary(const std::string& boundary, bool last) {
    // The empty line sets the delimiter off from the part before it. The first delimiter of a
    // multipart does not come through here: its writer puts it straight after the preamble.
    PutLine("");
    PutLine("--" + boundary + (last ? "--" : ""));
}

void PutPreamble(bool topLevel) {
    // Ends the header block of the multipart. The notice for old mail programs follows only in the
    // outermost one.
    PutLine("");
    if (topLevel) PutLine("This is a multi-part message in MIME format.");
}

void PutPoolLine(std::string_view prefix, std::uint32_t line, std::string_view suffix) {
    // The stored line goes out as it is, without the Jis conversion that PutBodyText applies to
    // its own strings. The index is not checked.
    const Span& s = PoolLines[line];
    Put(prefix);
    Put(std::string_view(PoolText).substr(s.first, s.count));
    Put(suffix);
    PutLineEnd();
}

// The body text, plain or as HTML lines: greeting, paragraphs, quoted
// message, signature.
void PutBodyText(const Message& m, bool html) {
    const std::string_view end = html ? "<br>" : "";
    // Converts from UTF-8 and then adds the HTML break, which is plain ASCII.
    auto text = [&](const std::string& utf8) { PutLine(Jis(utf8) + std::string(end)); };
    auto paragraphBreak = [&]() { PutLine(end); };
    // Keeps the name up to the blank, the family name. The honorific is drawn on every call, so
    // the plain and the HTML version of one message can differ in it.
    text(m.to.front().name.substr(0, m.to.front().name.find(' ')) + (Percent(70) ? "様" : "さん"));
    paragraphBreak();
    text(m.from.organization + "の" + m.from.name.substr(0, m.from.name.find(' ')) + "です。");
    paragraphBreak();
    for (std::uint32_t p : m.paragraphs) {
        const Span& para = Paragraphs[p];
        // A paragraph is a run of neighbouring entries in PoolLines, given by its first index and
        // its count.
        for (std::uint32_t l = para.first; l < para.first + para.count; ++l) PutPoolLine("", l, end);
        paragraphBreak();
    }
    text("よろしくお願いいたします。");
    paragraphBreak();
    if (!m.quoted.empty()) {
        // The quoted message is always dated exactly one day before the reply.
        text(SeparatorDate(m.date - 86400) + "、" + m.quotedFrom.name + " さんは書きました:");
        const std::string_view mark = html ? "&gt; " : "> ";
        for (std::uint32_t p : m.quoted) {
            const Span& para = Paragraphs[p];
            for (std::uint32_t l = para.first; l < para.first + para.count; ++l) PutPoolLine(mark, l, end);
            PutLine(std::string(mark) + std::string(end));
        }
        paragraphBreak();
    }
    // Two dashes and a blank are the usual signature mark; the trailing blank belongs to it.
    PutLine(std::string("-- ") + std::string(end));
    text(m.from.organization);
    text(m.from.name);
    PutLine("E-mail: " + m.from.address + std::string(end));
}

void PutTextPart(const Message& m) {
    PutLine("Content-Type: text/plain; charset=" + Charset + (m.agent == Agent::Thunderbird ? "; format=flowed" : ""));
    PutLine("Content-Transfer-Encoding: 7bit");
    // Ends the header. In a plain message that is the header PutHeader left open; in a multipart
    // it is the header of the part.
    PutLine("");
    PutBodyText(m, false);
}

void PutHtmlPart(const Message& m, const std::string& imageId) {
    PutLine("Content-Type: text/html; charset=" + Charset);
    PutLine("Content-Transfer-Encoding: 7bit");
    PutLine("");
    PutLine("<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">");
    PutLine("<html>");
    PutLine("<head>");
    PutLine("  <meta content=\"text/html;charset=" + Charset + "\" http-equiv=\"Content-Type\">");
    PutLine("</head>");
    PutLine("<body bgcolor=\"#ffffff\" text=\"#000000\">");
    // An empty imageId means that no image part follows. Otherwise the cid has to equal the
    // Content-ID that PutImagePart writes, which is why PutRelated hands both the same string.
    if (!imageId.empty()) PutLine("<img src=\"cid:" + imageId + "\" alt=\"\"><br>");
    PutBodyText(m, true);
    PutLine("</body>");
    PutLine("</html>");
}

// Both lengths are multiples of 4, as PutBase64Data needs: 18 and 19 groups.
std::size_t Base64LineLength(const Message& m) { return m.agent == Agent::Thunderbird ? 72 : 76; }

void PutImagePart(const Message& m, const std::string& imageId) {
    PutLine("Content-Type: image/png;");
    PutLine(" name=\"image001.png\"");
    PutLine("Content-Transfer-Encoding: base64");
    PutLine("Content-ID: <" + imageId + ">");
    PutLine("Content-Disposition: inline;");
    PutLine(" filename=\"image001.png\"");
    PutLine("");
    // This size is drawn while writing and is outside the budget that NewMessage sets for
    // attachments.
    PutBase64Data(Spread(2048, 40960), Base64LineLength(m));
}

void PutAttachmentPart(const Message& m, std::int64_t size) {
    const Attachment& a = OneOf(kAttachments);
    // A first byte from 0x80 up marks a Japanese name, which is encoded whole, extension included;
    // report.pdf stays as it is. The cast is needed where char is signed.
    std::string name = static_cast<unsigned char>(a.name[0]) >= 0x80 ? EncodedText(a.name) : a.name;
    PutLine(std::string("Content-Type: ") + a.type + ";");
    PutLine(" name=\"" + name + "\"");
    PutLine("Content-Transfer-Encoding: base64");
    PutLine("Content-Disposition: attachment;");
    PutLine(" filename=\"" + name + "\"");
    PutLine("");
    PutBase64Data(size, Base64LineLength(m));
}

void PutRelated(const Message& m) {
    std::string boundary = NewBoundary(m.agent);
    std::string imageId =
        Joined({"part1.", Hex(8), ".", Hex(8), "@", m.from.address.substr(m.from.address.find('@') + 1)});
    PutMultipartType(m, "related", boundary);
    PutPreamble(false);
    PutLine("--" + boundary);
    PutHtmlPart(m, imageId);
    PutBoundary(boundary, false);
    PutImagePart(m, imageId);
    PutBoundary(boundary, true);
}

void PutAlternative(const Message& m, bool topLevel) {
    std::string boundary = NewBoundary(m.agent);
    PutMultipartType(m, "alternative", boundary);
    PutPreamble(topLevel);
    PutLine("--" + boundary);
    PutTextPart(m);
    PutBoundary(boundary, false);
    // The richer form comes second: HTML alone, or a related multipart that holds the HTML and its
    // image. Each level makes its own boundary, so the delimiters do not mix.
    if (m.alternative == 2) {
        PutRelated(m);
    } else {
        PutHtmlPart(m, "");
    }
    PutBoundary(boundary, true);
}

void PutMixed(const Message& m) {
    std::string boundary = NewBoundary(m.agent);
    PutMultipartType(m, "mixed", boundary);
    PutPreamble(true);
    PutLine("--" + boundary);
    if (m.alternative) {
        // The nested multipart writes its Content-Type as the header of the first part, right
        // after the outer delimiter, so nothing may be put between the two.
        PutAlternative(m, false);
    } else {
        PutTextPart(m);
    }
    for (std::int64_t size : m.attachmentSizes) {
        PutBoundary(boundary, false);
        PutAttachmentPart(m, size);
    }
    PutBoundary(boundary, true);
    PutLine("");
}

void PutHeader(const Message& m) {
    PutLine("From - " + SeparatorDate(m.date));
    if (m.agent == Agent::Thunderbird) {
        PutLine(Percent(80) ? "X-Mozilla-Status: 0001" : "X-Mozilla-Status: 0000");
        PutLine("X-Mozilla-Status2: 00000000");
    }
    const std::string toDomain = m.to.front().address.substr(m.to.front().address.find('@') + 1);
    const std::string fromDomain = m.from.address.substr(m.from.address.find('@') + 1);
    PutLine("Return-Path: <" + m.from.address + ">");
    // Counts down so that the topmost Received field has the highest hop and the latest time, as
    // when each server adds its field on top. With 3 hops the times are 3, 2 and 1 seconds after
    // the message date.
    for (std::int64_t hop = Between(1, 3); hop > 0; --hop) {
        std::string ip = Joined({OneOf(kNetworks), ".", std::to_string(Between(1, 254))});
        PutLine("Received: from mail." + fromDomain + " (mail." + fromDomain + " [" + ip + "])");
        PutLine("\tby mx" + std::to_string(hop) + "." + toDomain + " (Postfix) with ESMTP id " + Hex(10));
        PutLine("\tfor <" + m.to.front().address + ">; " + HeaderDate(m.date + hop) + " (JST)");
    }
    PutLine(Joined({"Message-ID: <", Hex(8), ".", Hex(8), "@", fromDomain, ">"}));
    PutLine("Date: " + HeaderDate(m.date));
    PutLine("From: " + Mailbox(m.from));
    if (Percent(40)) PutLine("Organization: " + EncodedText(m.from.organization));
    switch (m.agent) {
        case Agent::Thunderbird:
            PutLine("User-Agent: Mozilla Thunderbird 1.0.2 (Windows/20050317)");
            PutLine("X-Accept-Language: ja, en-us, en");
            break;
        case Agent::Outlook:
            PutLine("X-Mailer: Microsoft Outlook Express 6.00.2900.2180");
            PutLine("X-Priority: 3");
            break;
        case Agent::Sylpheed: PutLine("X-Mailer: Sylpheed version 2.0.4 (GTK+ 2.6.10; i686-pc-linux-gnu)"); break;
    }
    PutLine("MIME-Version: 1.0");
    for (std::size_t i = 0; i < m.to.size(); ++i)
        PutLine((i == 0 ? "To: " : " ") + Mailbox(m.to[i]) + (i + 1 < m.to.size() ? "," : ""));
    if (Percent(20)) PutLine("Cc: " + RandomPerson().address);
    // Written exactly when the body quotes something, like the "Re: " further down.
    if (!m.quoted.empty()) PutLine(Joined({"In-Reply-To: <", Hex(8), ".", Hex(8), "@", toDomain, ">"}));

    std::string subject =
        Percent(50) ? std::string(OneOf(kSubjects)) : Joined({Phrases[Below(Phrases.size())], OneOf(kSubjectTails)});
    std::string prefix;
    // The tag has five digits, as in [dev-ml:00001], and stands ahead of any "Re: ".
    if (Percent(25)) prefix += Format("[dev-ml:%05d] ", ++ListSerial);
    if (!m.quoted.empty()) prefix += "Re: ";
    // A long subject is folded: one encoded word on each line.
    std::vector<std::string> words = EncodedWords(subject);
    // The prefix is ASCII and stays outside the encoded words, on the first line only. No empty
    // line follows: the part writers add their fields to this header and end it.
    for (std::size_t i = 0; i < words.size(); ++i) PutLine((i == 0 ? "Subject: " + prefix : " ") + words[i]);
}

Message NewMessage() {
    Message m;
    // The weights follow the order of the enumerators in Agent, so the two have to be changed
    // together.
    m.agent = static_cast<Agent>(Pick({45, 35, 20}));
    // Between one minute and six hours, so each message is later than the one before it.
    Clock += Between(60, 6 * 3600);
    m.date = Clock;
    m.from = RandomPerson();
    // Pick gives 0, 1 or 2, hence one to three recipients. There is always at least one, which
    // PutHeader and PutBodyText rely on when they take the first.
    for (std::int64_t n = Pick({75, 18, 7}) + 1; n > 0; --n) m.to.push_back(RandomPerson());

    // Shapes: plain, alternative, alternative with related, mixed, mixed
    // with alternative, mixed with alternative with related.
    std::size_t shape = 0;
    std::int64_t smallest = 0, largest = 0;
    switch (CurrentKind) {
        case Kind::Text:
            // The last weight is 0, so this kind never nests a related multipart inside a mixed
            // one.
            shape = Pick({70, 20, 3, 4, 3, 0});
            smallest = 1024, largest = 32 << 10;
            break;
        case Kind::Attachments:
            shape = Pick({10, 5, 5, 45, 25, 10});
            smallest = 8 << 10, largest = 2 << 20;
            break;
        case Kind::Mixed:
            shape = Pick({45, 20, 5, 18, 8, 4});
            smallest = 2 << 10, largest = 800 << 10;
            break;
    }
    m.mixed = shape >= 3;
    // Shapes 0 to 5 give 0, 1, 2, 0, 1, 2; together with mixed that covers the six combinations.
    m.alternative = shape == 1 || shape == 4 ? 1 : shape == 2 || shape == 5 ? 2 : 0;
    if (m.mixed) {
        // The attachments together get at most a quarter of the space still to fill, but 1024
        // bytes each at the least. With 10 MiB left and two attachments each may have 1310720
        // bytes.
        const std::int64_t count = static_cast<std::int64_t>(Pick({60, 25, 15})) + 1;
        // A small file still holds several messages.
        const std::int64_t budget = std::max<std::int64_t>(1024, (TargetSize - Written) / 4 / count);
        // Spread is called even when budget is the smaller, so the number of draws depends on
        // count alone.
        for (std::int64_t n = count; n > 0; --n)
            m.attachmentSizes.push_back(std::min(budget, Spread(smallest, largest)));
    }

    // The second draw is made only for the text kind, because && stops at the first false operand.
    const bool longText = CurrentKind == Kind::Text && Percent(5);
    std::int64_t paragraphs = longText ? Between(20, 80) : Spread(1, 8);
    for (; paragraphs > 0; --paragraphs) m.paragraphs.push_back(static_cast<std::uint32_t>(Below(Paragraphs.size())));
    if (Percent(30)) {
        // The reply goes to the first recipient, whose words are therefore the ones quoted.
        m.quotedFrom = m.to.front();
        for (std::int64_t n = Between(1, 3); n > 0; --n)
            m.quoted.push_back(static_cast<std::uint32_t>(Below(Paragraphs.size())));
    }
    return m;
}

void PutMessage() {
    Message m = NewMessage();
    // Has to come before PutHeader, which already writes encoded words with this name.
    Charset = Percent(85) ? "ISO-2022-JP" : "iso-2022-jp";
    PutHeader(m);
    // mixed is asked first because such a message may have an alternative too, which PutMixed then
    // nests.
    if (m.mixed) {
        PutMixed(m);
    } else if (m.alternative) {
        PutAlternative(m, true);
    } else {
        PutTextPart(m);
    }
}

// ---------------------------------------------------------------------------
// Options.

bool ParseNumber(const char* text, std::uint64_t& value) {
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success.
    errno = 0;
    value = std::strtoull(text, &end, 10);
    // Refuses an empty text, trailing characters and a leading minus, which strtoull would accept
    // and wrap to a huge number.
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

bool ParseSize(const char* text, std::int64_t& value) {
    std::string digits = text;
    int shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'K':
            case 'k': shift = 10; break;
            case 'M':
            case 'm': shift = 20; break;
            case 'G':
            case 'g': shift = 30; break;
        }
        if (shift) digits.pop_back();
    }
    std::uint64_t n = 0;
    // The limit keeps n << shift at 2^62 or less, so it fits the signed value. With G, n may be at
    // most 2^32. For 10M, n is 10 and the result 10485760; value stays untouched on failure.
    if (!ParseNumber(digits.c_str(), n) || n == 0 || n > (std::uint64_t{1} << (62 - shift))) return false;
    value = static_cast<std::int64_t>(n << shift);
    return true;
}

[[noreturn]] void UsageError(const std::string& text) {
    std::fprintf(stderr, "nisaru-mailgen: %s\n%s", text.c_str(), kUsage);
    std::exit(1);
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    bool haveOut = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) UsageError(std::string(a) + " needs a value");
            // Moves i on, so the loop does not see the value as an argument of its own. The next
            // argument is taken even when it begins with a dash.
            return argv[++i];
        };
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--seed") {
            if (!ParseNumber(value(), o.seed)) UsageError("--seed takes a number");
        } else if (a == "--size") {
            if (!ParseSize(value(), o.size)) UsageError("--size takes a positive number of bytes, with K, M or G");
        } else if (a == "--kind") {
            std::string_view k = value();
            if (k == "text")
                o.kind = Kind::Text;
            else if (k == "attachments")
                o.kind = Kind::Attachments;
            else if (k == "mixed")
                o.kind = Kind::Mixed;
            else
                UsageError("--kind is text, attachments or mixed");
        } else if (a == "--crlf") {
            o.crlf = true;
        } else if (a == "--corpus") {
            o.corpus = value();
        } else if (a == "--builtin-text") {
            o.builtinText = true;
        } else if (a.size() > 1 && a[0] == '-') {
            UsageError("unknown option " + std::string(a));
        } else if (!haveOut) {
            o.out = a;
            haveOut = true;
        } else {
            UsageError("too many arguments");
        }
    }
    if (!haveOut) UsageError("no output file");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    // Has to come before the first message, since the paragraphs and some of the subjects are
    // drawn from what it loads.
    LoadText(o.corpus, o.builtinText);

    if (o.out == "-") {
        OutFd = STDOUT_FILENO;
        OutName = "standard output";
    } else {
        OutFd = open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        OutName = o.out;
        if (OutFd < 0) Fail("cannot create " + o.out + ": " + std::strerror(errno));
    }
    LineEnd = o.crlf ? "\r\n" : "\n";
    CurrentKind = o.kind;
    TargetSize = o.size;
    // The seed must be in place before the next line, which makes the first draw.
    RandomState = o.seed;
    Clock = 1104537600 + static_cast<std::int64_t>(Below(4 * 365 * 86400));  // from 2005 on
    // The extra 64 KiB takes in what goes past the flush mark before Put looks at the size, so the
    // buffer seldom has to grow.
    Pending.reserve(kFlushAt + (64 << 10));

    while (Written < TargetSize) PutMessage();
    // Writes what is left below the flush mark. The loop ends only between messages, so the file
    // passes the target by up to one whole message.
    Flush();
    // Some file systems report a failed write only on close, so its result counts as well.
    // Standard output is left open.
    if (OutFd != STDOUT_FILENO && close(OutFd) != 0) Fail("cannot write " + o.out + ": " + std::strerror(errno));
    return 0;
}
