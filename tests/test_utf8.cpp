// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the ISO-2022-JP to UTF-8 line converter.  The table of cases it
// shares with the Shift-JIS converter (jis_line_cases.h) and one of its
// own, each row with the reason it exists; then the whole grid of pairs and
// of short single-byte lines against glibc's iconv at test time: a pair
// must give what iconv reads from the Shift-JIS converter's output, a
// single-byte line what iconv reads from it: all of it as UTF-8 where it
// can, else character by character as CP932, U+FFFD where iconv reads
// nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/nisaru.h"
#include "jis_line_cases.h"
#include "test_bytes.h"

using namespace std::string_literals;

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kReplacement = "\uFFFD";

// --- The tables ------------------------------------------------------------

struct LineCase {
    std::string input;
    std::string expected;
    const char* reason;
};

// Shift-JIS lines with pieces that are well-formed UTF-8: the line is
// read as CP932 whole, since not all of it is UTF-8.
const LineCase kShiftJisWithUtf8Pieces[] = {
    {"\x8e\xe8\x82\xaa\xe1\x83\x82\xea\x82\xe9\x81\x42", "手が痺れる。",
     "E1 83 82 (痺 and the lead of れ) is U+10C2 in UTF-8; 8E is no UTF-8 at all"},
    {"\xd2\xb0\xd9", "ﾒｰﾙ", "half-width D2 B0 is U+04B0; D9 at the end is cut"},
    {"\xd2\xb0\xd9\x82\xc5\x82\xb7", "ﾒｰﾙです", "D2 B0, D9 82, C5 82 are all UTF-8 before B7 shows it is none"},
    {"\xe1\x83\x82\xea", "痺れ", "a level-2 kanji of lead E1 before a hiragana"},
    {"\xea\x82\xe9", "黷\uFFFD", "lead EA with trail 82, then E9 cut by the line end"},
    {"\xc3\xbd\xc4", "ﾃｽﾄ", "C3 BD is U+00FD; C4 at the end is cut"},
    {"\xe3\x81\x82\x82\xa0", "縺ｂ\uFFFD", "UTF-8 あ before Shift-JIS あ: the whole line is CP932"},
    {"\xc3\xa9\x1b$B\x30\x21\x1b(B\x82\xa0", "ﾃｩ亜あ", "one line, two stretches of single-byte mode, one reading"},
    {"\x82\xa0\x1b$B\x30\x21\x1b(B\xc3\xa9", "あ亜ﾃｩ",
     "the same the other way round: the reading is not the first stretch's"},
    {"\xc3\xa9\x1b$B\x30\x21\x1b(B\xc3\xa9", "é亜é", "UTF-8 in every stretch stays UTF-8"},
    {"\xc3\xbd", "ý", "a line that is all UTF-8 stays UTF-8, though it might be ﾃｽ"},
    {"\x1b$B\xe1\x83\x1b(B\xc3\xa9", "é",
     "bytes of 0x80 and above in two-byte mode are pairs (with no row byte here), never text"},
};

TEST(JisLineToUtf8, ShiftJisLinesWithUtf8PiecesAreReadAsCp932) {
    for (const LineCase& c : kShiftJisWithUtf8Pieces)
        EXPECT_TRUE(BytesEqual(c.expected, JisLineToUtf8(c.input))) << "input " << Hex(c.input) << ": " << c.reason;
}

// The table shared with the Shift-JIS converter, its UTF-8 column.
TEST(JisLineToUtf8, ConvertsEachRow) {
    for (const JisLineCase& c : JisLineCases())
        EXPECT_TRUE(BytesEqual(c.utf8, JisLineToUtf8(c.input))) << "input " << Hex(c.input) << ": " << c.reason;
}

TEST(JisLineToUtf8, StartsEveryLineInSingleByteMode) {
    EXPECT_TRUE(BytesEqual("亜", JisLineToUtf8("\x1b$B\x30\x21")));
    EXPECT_TRUE(BytesEqual("0!", JisLineToUtf8("\x30\x21"))) << "the previous line's two-byte mode must not carry over";
}

// --- iconv, the reference ----------------------------------------------------

// The UTF-8 of the one CP932 character that is exactly these bytes.
std::optional<std::string> Cp932Character(std::string_view bytes) {
    std::optional<std::string> text = IconvRead("CP932", bytes);
    if (!text) return std::nullopt;
    std::size_t characters = 0;
    for (char c : *text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (characters != 1) return std::nullopt;
    return text;
}

// A line without ESC read as single-byte mode: as it stands where iconv
// reads all of it as UTF-8, else one character at a time as CP932.
std::string ReadSingleBytes(std::string_view line) {
    if (IconvRead("UTF-8", line, "UTF-32LE")) return std::string(line);
    std::string out;
    for (std::size_t at = 0; at < line.size();) {
        std::size_t taken = 0;
        if (static_cast<unsigned char>(line[at]) < 0x80) {
            out += line[at];
            taken = 1;
        }
        for (std::size_t n = 1; !taken && n <= 2 && at + n <= line.size(); ++n) {
            if (std::optional<std::string> c = Cp932Character(line.substr(at, n))) {
                out += *c;
                taken = n;
            }
        }
        if (!taken) {
            out += kReplacement;
            taken = 1;
        }
        at += taken;
    }
    return out;
}

// Notes a failure of a grid with its input, the expected and the actual
// bytes; Report shows the first ten.
void Note(std::vector<std::string>& failures, const std::string& input, const std::string& expected,
          const std::string& actual) {
    testing::AssertionResult same = BytesEqual(expected, actual);
    if (!same) failures.push_back("input " + Hex(input) + ": " + same.message());
}

std::string Report(const std::vector<std::string>& failures) {
    std::string text = std::to_string(failures.size()) + " failures, the first ones:";
    for (std::size_t k = 0; k < failures.size() && k < 10; ++k) text += "\n" + failures[k];
    return text;
}

// --- Grids against iconv -----------------------------------------------------

// Every pair in two-byte mode, alone, as the lone last byte, and nine times
// in a run (the grid pairs eight at a time).
TEST(JisLineToUtf8, EveryPairIsWhatIconvReadsFromItsShiftJis) {
    std::vector<std::string> failures;
    for (int first = 0; first < 256; ++first) {
        if (first == kEsc) continue;
        for (int second = 0; second < 256; ++second) {
            const std::string pair{static_cast<char>(first), static_cast<char>(second)};
            const std::string line = "\x1b$B" + pair;
            const std::string sjis = JisLineToSjis(line);
            const std::string expected = sjis.empty() ? "" : Cp932Character(sjis).value_or(std::string(kReplacement));
            Note(failures, line, expected, JisLineToUtf8(line));
            std::string run = "\x1b$B", nine;
            for (int k = 0; k < 9; ++k) {
                run += pair;
                nine += expected;
            }
            Note(failures, run, nine, JisLineToUtf8(run));
            if (second == 0) {
                const std::string lone = "\x1b$B" + pair.substr(0, 1);
                Note(failures, lone, expected, JisLineToUtf8(lone));
            }
        }
    }
    EXPECT_TRUE(failures.empty()) << Report(failures);
}

// The whole grid as one run, so that characters of two and of three UTF-8
// bytes follow each other in every order the table has; and pairs off the
// grid in each place of a run of kanji.
TEST(JisLineToUtf8, LongRunsConvertPairByPair) {
    std::vector<std::string> failures;
    std::string run = "\x1b$B", expected;
    for (int first = 0x21; first <= 0x7E; ++first) {
        for (int second = 0x21; second <= 0x7E; ++second) {
            const std::string pair{static_cast<char>(first), static_cast<char>(second)};
            run += pair;
            expected += JisLineToUtf8("\x1b$B" + pair);
        }
    }
    Note(failures, run, expected, JisLineToUtf8(run));
    for (const char* odd : {"\x00\x21", "\x20\x21", "\x7f\x21", "\x80\x21", "\xff\xff", "\x31\x80", "\x22\x42"}) {
        for (int place = 0; place < 12; ++place) {
            std::vector<std::string> pairs(12, "0!");
            pairs[place] = std::string(odd, 2);
            std::string line = "\x1b$B", each;
            for (const std::string& pair : pairs) {
                line += pair;
                each += JisLineToUtf8("\x1b$B" + pair);
            }
            Note(failures, line, each, JisLineToUtf8(line));
        }
    }
    EXPECT_TRUE(failures.empty()) << Report(failures);
}

// Every line of one byte and of two bytes, and of a high byte, any byte and
// a few continuations or not (UTF-8 of three and four bytes, cut or whole),
// in single-byte mode.  ESC is the table's business.  IsUtf8 says of each
// what iconv says.
TEST(JisLineToUtf8, EveryShortLineIsWhatIconvReadsInSingleByteMode) {
    std::vector<std::string> failures;
    auto check = [&](const std::string& line) {
        Note(failures, line, ReadSingleBytes(line), JisLineToUtf8(line));
        const bool utf8 = IconvRead("UTF-8", line, "UTF-32LE").has_value();
        if (IsUtf8(line) != utf8) failures.push_back("input " + Hex(line) + ": IsUtf8 says " + (utf8 ? "no" : "yes"));
    };
    for (int first = 0; first < 256; ++first) {
        if (first == kEsc) continue;
        check(std::string(1, static_cast<char>(first)));
        for (int second = 0; second < 256; ++second) {
            if (second == kEsc) continue;
            const std::string two{static_cast<char>(first), static_cast<char>(second)};
            check(two);
            if (first < 0x80) continue;
            for (const char* tail : {"\x80", "\xbf\xbf", "\x80\x80", "\x7f\x80", "\x80\xc0", "\xbf\x41"})
                check(two + tail);
        }
    }
    EXPECT_TRUE(failures.empty()) << Report(failures);
}

// A character of each kind after ASCII runs of every length up to and past
// the sixteen bytes copied at a time, then more ASCII, a two-byte run and
// ASCII again.
TEST(JisLineToUtf8, CharactersAmongAsciiRunsOfEveryLength) {
    std::vector<std::string> failures;
    const std::string ascii = "The quick brown fox jumps over the lazy dog, 0123456789.";
    const char* const characters[] = {"\xc3\xa9", "\xe3\x81\x82", "\xf0\x9f\x98\x80", "\x82\xa0",
                                      "\xb1",     "\x80",         "\x83\x5c"};
    for (const char* character : characters) {
        for (std::size_t before = 0; before <= 40; ++before) {
            for (std::size_t after = 0; after <= 20; ++after) {
                const std::string text = ascii.substr(0, before) + character + ascii.substr(before, after);
                const std::string line = text + "\x1b$B\x30\x21\x1b(B" + ascii.substr(0, after);
                Note(failures, line, ReadSingleBytes(text) + "亜" + ascii.substr(0, after), JisLineToUtf8(line));
            }
        }
    }
    EXPECT_TRUE(failures.empty()) << Report(failures);
}

// --- Real texts --------------------------------------------------------------

std::vector<std::string> SplitAtLf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
        std::size_t lf = text.find('\n', from);
        lines.push_back(text.substr(from, lf == std::string::npos ? std::string::npos : lf - from));
        if (lf == std::string::npos) return lines;
        from = lf + 1;
    }
}

// Long lines that switch sets many times: each line of the ISO-2022-JP file
// gives what iconv reads from the same line of the Shift-JIS file.
TEST(JisLineToUtf8, RealTextsGiveIconvsReadingOfTheirShiftJis) {
    const std::string dir = NISARU_REAL_FIXTURES "/";
    const std::pair<const char*, const char*> files[] = {
        {"gmime/japanese.iso-2022-jp.txt", "gmime/japanese.shift-jis.txt"},
        {"python3.11-testsuite/iso2022_jp.txt", "python3.11-testsuite/shift_jis.txt"},
        {"p5-encode/jisx0208.derived.iso2022jp", "p5-encode/jisx0208.derived.sjis"},
    };
    for (const auto& [jisFile, sjisFile] : files) {
        std::vector<std::string> jis = SplitAtLf(ReadAll(dir + jisFile)), sjis = SplitAtLf(ReadAll(dir + sjisFile));
        ASSERT_EQ(jis.size(), sjis.size()) << jisFile << ": line counts differ";
        for (std::size_t k = 0; k < jis.size(); ++k) {
            std::optional<std::string> expected = IconvRead("CP932", sjis[k]);
            ASSERT_TRUE(expected) << sjisFile << " line " << k + 1 << " is no CP932";
            EXPECT_TRUE(BytesEqual(*expected, JisLineToUtf8(jis[k]))) << jisFile << " line " << k + 1;
        }
    }
}

// The Into form stays inside the room it asks for: the bytes behind it are
// left alone even by a line whose every byte gives three.
TEST(JisLineToUtf8, IntoFormStaysInItsRoom) {
    for (const std::string& line : {"\x80\x80\x80\x80"s, "\x1b$B\x30"s, "\xb1"s, std::string(40, '\x80'), "a\x82"s}) {
        std::string buffer(kUtf8Room(line.size()) + 8, '#');
        std::size_t n = JisLineToUtf8Into(line, buffer.data());
        EXPECT_TRUE(BytesEqual(JisLineToUtf8(line), buffer.substr(0, n))) << Hex(line);
        EXPECT_LE(n, 3 * line.size()) << Hex(line);
        EXPECT_EQ(buffer.substr(kUtf8Room(line.size())), std::string(8, '#')) << Hex(line);
    }
}

}  // namespace
