// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the two pure converters: ISO-2022-JP to Shift-JIS and the
// encoded-word header decoder.  Each table row carries the reason it
// exists; the line converter's table is the one it shares with the UTF-8
// converter (jis_line_cases.h).  Real texts by others (fixtures/real) check
// the whole JIS X 0208 arithmetic against Shift-JIS produced by other
// converters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/nisaru.h"
#include "jis_line_cases.h"
#include "test_bytes.h"

using namespace std::string_literals;

namespace {

// --- JisPairToSjis --------------------------------------------------------

struct PairCase {
    // Any byte value may stand here, not just the row bytes 0x21 to 0x7E, because the table also
    // pins what happens outside that range.
    std::uint8_t first;
    std::uint8_t second;
    // Empty means the pair gives no output at all. A std::string rather than a C string, so that a
    // result such as 0x81 0x00 keeps its NUL; that row needs the s suffix for the same reason.
    std::string expected;
    const char* reason;
};

// The rows can be worked by hand. The lead is 0x81 plus half of first - 0x21, and 0x40 more once
// it passes 0x9F. An even first byte adds 0x7E to the second: 0x30 0x21 gives 0x81 + 7 = 0x88 and
// 0x21 + 0x7E = 0x9F. An odd one adds 0x1F, or 0x20 from second byte 0x60 up. Trails are cut to
// eight bits, so 0x21 0xE1 gives 0x101 and keeps 0x01. Only the first byte is range-checked.
const PairCase kPairCases[] = {
    {0x30, 0x21, "\x88\x9f", "first kanji of level 1"},
    {0x24, 0x22, "\x82\xa0", "hiragana a: even row"},
    {0x25, 0x21, "\x83\x40", "katakana row, odd first byte"},
    {0x25, 0x60, "\x83\x80", "odd first byte, second 0x60 skips trail 0x7F"},
    {0x21, 0x21, "\x81\x40", "lowest code"},
    {0x5F, 0x21, "\xe0\x40", "first row whose lead jumps past 0x9F"},
    {0x7E, 0x7E, "\xef\xfc", "highest code"},
    {0x5E, 0x7E, "\x9f\xfc", "last row below the jump keeps lead 0x9F"},
    {0x5D, 0x5F, "\x9f\x7e", "odd first byte, second 0x5F is the last one below 0x60"},
    {0x22, 0x21, "\x81\x9f", "even first byte starts its trail at 0x9F"},
    {0x22, 0x00, "\x81\x7e", "even first byte, second 0x00: trail 0x7E"},
    {0x21, 0x00, "\x81\x1f", "odd first byte, second 0x00: trail 0x1F"},
    {0x21, 0xE1, "\x81\x01", "odd first byte, second 0xE1 wraps to 0x01"},
    {0x21, 0xFF, "\x81\x1f", "odd first byte, second 0xFF wraps to 0x1F"},
    {0x22, 0x82, "\x81\x00"s, "even first byte, second 0x82 wraps to 0x00"},
    {0x22, 0xFF, "\x81\x7d", "even first byte, second 0xFF wraps to 0x7D"},
    {0x20, 0x21, "", "0x20 is below the row bytes: nothing"},
    {0x7F, 0x21, "", "0x7F is above the row bytes: nothing"},
    {0x00, 0x00, "", "NUL is no row byte"},
    {0xA4, 0xA2, "", "EUC-JP bytes are no row bytes"},
    {0xFF, 0x21, "", "0xFF is no row byte"},
};

TEST(JisPairToSjis, ConvertsByArithmetic) {
    for (const PairCase& c : kPairCases) {
        // Used for the failure message only. The braces pick the list constructor, which keeps
        // both bytes even when one is NUL.
        std::string input{static_cast<char>(c.first), static_cast<char>(c.second)};
        EXPECT_TRUE(BytesEqual(c.expected, JisPairToSjis(c.first, c.second)))
            << "pair " << Hex(input) << ": " << c.reason;
    }
}

// Every code of the 94 x 94 grid lands in the Shift-JIS ranges (lead
// 0x81..0x9F or 0xE0..0xEF, trail 0x40..0xFC without 0x7F) and no two
// codes share a result.
TEST(JisPairToSjis, MapsTheWholeGridOneToOneIntoShiftJis) {
    // Grows to 94 x 94 = 8836 entries if no two codes collide.
    std::set<std::string> seen;
    // The counters are plain unsigned so that the failure message prints them as hex numbers; a
    // std::uint8_t would be streamed as a character.
    for (unsigned first = 0x21; first <= 0x7E; ++first) {
        for (unsigned second = 0x21; second <= 0x7E; ++second) {
            std::string sjis = JisPairToSjis(static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second));
            // ASSERT, not EXPECT: the next lines index both bytes, so a result of another length
            // has to end the test here.
            ASSERT_EQ(sjis.size(), 2u) << std::hex << first << " " << second;
            // Plain char may be signed, and then 0x81 would compare as a negative number and miss
            // both lead ranges.
            auto lead = static_cast<unsigned char>(sjis[0]);
            auto trail = static_cast<unsigned char>(sjis[1]);
            EXPECT_TRUE((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEF)) << Hex(sjis);
            EXPECT_TRUE(trail >= 0x40 && trail <= 0xFC && trail != 0x7F) << Hex(sjis);
            // insert reports false in second when the value was already in the set, which is how a
            // collision shows.
            EXPECT_TRUE(seen.insert(sjis).second) << "twice: " << Hex(sjis);
        }
    }
}

// --- JisLineToSjis --------------------------------------------------------

// The table shared with the UTF-8 converter, its Shift-JIS column.
TEST(JisLineToSjis, ConvertsEachRow) {
    for (const JisLineCase& c : JisLineCases())
        EXPECT_TRUE(BytesEqual(c.sjis, JisLineToSjis(c.input))) << "input " << Hex(c.input) << ": " << c.reason;
}

// Long two-byte runs may be converted many pairs at a time; every pair
// must still convert as it does alone, wherever it stands in the run.
TEST(JisLineToSjis, LongRunsConvertPairByPair) {
    // Keeps only the first failure. The loops below check over 65,000 lines, and one broken rule
    // could otherwise fill the log with thousands of messages.
    std::string failures;
    auto check = [&](const std::vector<std::string>& pairs) {
        // The escape sequence puts the line in two-byte mode, and nothing switches back, so the
        // run reaches the very end of the line. The expected bytes come from JisPairToSjis, which
        // the tests above pin on its own.
        std::string line = "\x1b$B", expected;
        for (const std::string& pair : pairs) {
            line += pair;
            expected += JisPairToSjis(static_cast<std::uint8_t>(pair[0]), static_cast<std::uint8_t>(pair[1]));
        }
        testing::AssertionResult same = BytesEqual(expected, JisLineToSjis(line));
        if (!same && failures.empty()) failures = "input " + Hex(line) + ": " + same.message();
    };
    // Nine of the same pair, for every first byte but ESC and every second.
    for (int first = 0; first < 256; ++first) {
        // At the start of a pair ESC opens an escape sequence instead of a code, so converting
        // pair by pair would not predict the result. As a second byte it is ordinary data and
        // stays in the test.
        if (first == 0x1B) continue;
        for (int second = 0; second < 256; ++second)
            check(std::vector<std::string>(9, std::string{static_cast<char>(first), static_cast<char>(second)}));
    }
    // One pair that gives nothing, in each place of a run of kanji.
    for (const char* odd : {"\x00\x21", "\x20\x21", "\x7f\x21", "\x80\x21", "\xff\xff"}) {
        // Twelve places move the odd pair through the start, middle and end of the run. It adds
        // nothing, so each line must give the other eleven kanji, 22 bytes, with no gap and no
        // shift.
        for (int place = 0; place < 12; ++place) {
            std::vector<std::string> pairs(12, "0!");
            // The length is given because the first odd pair begins with NUL; without it that
            // string would come out empty.
            pairs[place] = std::string(odd, 2);
            check(pairs);
        }
    }
    EXPECT_TRUE(failures.empty()) << failures;
}

TEST(JisLineToSjis, CopiesEveryByteButEscInSingleByteMode) {
    std::string line;
    // ESC is left out since it would start an escape sequence. The other 255 values, NUL and the
    // high bytes included, must come through unchanged and in order.
    for (int b = 0; b < 256; ++b)
        if (b != 0x1B) line += static_cast<char>(b);
    EXPECT_TRUE(BytesEqual(line, JisLineToSjis(line)));
}

TEST(JisLineToSjis, StartsEveryLineInSingleByteMode) {
    // This line ends while still in two-byte mode, so the order of the two checks matters: the
    // next call gets the same bytes 0x30 0x21 and must read them as text.
    EXPECT_TRUE(BytesEqual("\x88\x9f", JisLineToSjis("\x1b$B\x30\x21")));
    EXPECT_TRUE(BytesEqual("0!", JisLineToSjis("\x30\x21"))) << "the previous line's two-byte mode must not carry over";
}

// The append form adds to what the string holds and keeps it.
// A line in pieces, cut anywhere (inside an escape sequence, a pair, a
// run), gives the bytes of the line whole: each row of the table, and a
// long line of every shape, in two pieces at every cut and in many.
std::string InPieces(std::string_view line, const std::vector<std::size_t>& cuts) {
    std::string out;
    // Lives outside the loop because the mode has to survive from one piece to the next. It starts
    // false, as a line starts in single-byte mode.
    bool twoByte = false;
    std::size_t from = 0;
    // One round more than there are cuts: the extra one takes the rest of the line and is flagged
    // as last. An empty list of cuts therefore means one piece.
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const bool last = k == cuts.size();
        // A cut that lies before from would make to - from wrap round to a huge length; max turns
        // it into an empty piece instead.
        const std::size_t to = last ? line.size() : std::max(cuts[k], from);
        const std::string_view piece = line.substr(from, to - from);
        // The converter writes through a bare pointer and is not told the size, so the room must
        // be big enough beforehand: the piece's length plus kJisSlack.
        std::string room(piece.size() + kJisSlack, '\0');
        std::size_t used = 0;
        out.append(room.data(), JisPieceToSjisInto(piece, last, twoByte, used, room.data()));
        // Advance by what was consumed, not by the piece's length. If a piece ends in half a pair
        // or half an escape sequence and the converter leaves that tail, the next piece begins
        // with it.
        from += used;
    }
    return out;
}

TEST(JisLineToSjis, InPiecesGivesTheLinesBytes) {
    std::vector<std::string> lines;
    for (const JisLineCase& c : JisLineCases()) lines.emplace_back(c.input);
    std::string mixed;
    const char* parts[] = {"ab", "\x1b$B", "0!", "\x1b(B", "\x1b$@", "F|", "\x1b", "\x1bx", "\x7f\x80", "\x1b(J", "!"};
    // A fixed recurrence, so the line is the same on every run: k goes 0, 3, 24, 171, which picks
    // "ab", ESC ( B, "0!" and a lone ESC. Unsigned overflow is well defined, so k may wrap. The
    // single "!" puts later pairs out of step.
    for (unsigned k = 0; mixed.size() < 300; k = k * 7 + 3) mixed += parts[k % std::size(parts)];
    lines.push_back(mixed);
    for (const std::string& line : lines) {
        // The one-call conversion is the reference; the pieces are compared with it, not with the
        // table's expected column.
        const std::string whole = JisLineToSjis(line);
        // Cuts at 0 and at the line's size are included on purpose: they give an empty first or an
        // empty last piece.
        for (std::size_t cut = 0; cut <= line.size(); ++cut)
            ASSERT_TRUE(BytesEqual(whole, InPieces(line, {cut}))) << Hex(line) << " cut at " << cut;
        std::vector<std::size_t> cuts;
        // Cuts fall at 1, 3, 7, 10, 11, 13 and so on, giving piece lengths that vary from one to
        // four bytes. They must rise, as InPieces walks them in order. A line under two bytes gets
        // no cuts and goes through whole.
        for (std::size_t at = 1; at < line.size(); at += 1 + at % 5) cuts.push_back(at);
        EXPECT_TRUE(BytesEqual(whole, InPieces(line, cuts))) << Hex(line) << " in many pieces";
    }
}

TEST(JisLineToSjis, AppendFormKeepsWhatIsThere) {
    std::string out = "kept ";
    AppendJisLineToSjis("\x1b$B\x30\x21\x1b(B!", out);
    EXPECT_TRUE(BytesEqual("kept \x88\x9f!", out));
    // The second call must add behind the first result without a separator and without touching
    // it.
    AppendJisLineToSjis("plain", out);
    EXPECT_TRUE(BytesEqual("kept \x88\x9f!plain", out));
}

// --- Base64Value ----------------------------------------------------------

struct Base64Case {
    char byte;
    // 0 stands both for 'A' and for every byte outside the alphabet, so a caller cannot tell the
    // two apart by the value.
    int value;
    const char* reason;
};

// clang-format off
const Base64Case kBase64Cases[] = {
    {'A', 0, "first upper-case letter"},   {'Z', 25, "last upper-case letter"},
    {'a', 26, "first lower-case letter"},  {'z', 51, "last lower-case letter"},
    {'0', 52, "first digit"},              {'9', 61, "last digit"},
    {'+', 62, "plus"},                     {'/', 63, "slash"},
    {'=', 0, "the pad counts as 0"},       {'?', 0, "question mark is outside the alphabet"},
    {' ', 0, "blank is outside"},          {'\0', 0, "NUL is outside"},
    {'@', 0, "the byte before A"},         {'[', 0, "the byte after Z"},
    {'`', 0, "the byte before a"},         {'{', 0, "the byte after z"},
    {':', 0, "the byte after 9"},          {'-', 0, "URL-safe 62 is not in this alphabet"},
    {'_', 0, "URL-safe 63 is not in this alphabet"},
    {'\x80', 0, "high bytes are outside"}, {'\xc1', 0, "0xC1 is no A, whatever its low bits"},
    {'\xff', 0, "0xFF is outside"},
};
// clang-format on

TEST(Base64Value, ValuesOfTheAlphabetAndZeroElsewhere) {
    for (const Base64Case& c : kBase64Cases)
        EXPECT_EQ(c.value, Base64Value(static_cast<std::uint8_t>(c.byte)))
            << "byte " << Hex(std::string(1, c.byte)) << ": " << c.reason;
    // A letter's position in this string is its value, which gives an expectation for all 256
    // bytes, independent of the table.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int b = 0; b < 256; ++b) {
        // std::string::find searches only the 64 letters, so NUL is not found; strchr would match
        // the terminator and report 64.
        std::size_t at = alphabet.find(static_cast<char>(b));
        int expected = at == std::string::npos ? 0 : static_cast<int>(at);
        EXPECT_EQ(expected, Base64Value(static_cast<std::uint8_t>(b))) << "byte " << b;
    }
}

// --- DecodeHeaderLine -----------------------------------------------------

struct LineCase {
    std::string input;
    std::string expected;
    const char* reason;
};

// After the 16-byte prefix the text is read in groups of four, and a closing ? is looked for only
// where a group begins. In the last row QUJD gives ABC, then "Q?= " is taken as a group: Q is 16,
// ? is 0, and the = in third place ends it after one byte, 0x40. The next group, "tail", has the
// values 45, 26, 34, 37 and gives 0xB5 0xA8 0xA5.
const LineCase kHeaderCases[] = {
    {"", "", "empty line"},
    {"Subject: Is it done?", "Subject: Is it done?", "no prefix: a final question mark stays"},
    {"Subject: a? b = c ?= d", "Subject: a? b = c ?= d", "? and = outside an encoded word are copied"},
    {"Subject: =?ISO-2022-JP?B?GyRCJCIbKEI=?=", "Subject: \x1b$B$\"\x1b(B", "one word: its raw ISO-2022-JP bytes"},
    {"=?iso-2022-jp?b?QUJD?=", "ABC", "lower-case prefix"},
    {"=?Iso-2022-Jp?B?QUJD?=", "ABC", "mixed-case prefix"},
    {"=?ISO-2022-JP?B?YWJj?=", "abc", "Base64 letters are not folded"},
    {"=?ISO-2022-JP?B?+/+/?=", "\xfb\xff\xbf", "+ and / are 62 and 63"},
    {"=?ISO-2022-JP?B?09az?=", "\xd3\xd6\xb3", "digits and lower-case letters"},
    {"=?ISO-2022-JP?B?AAD/?=", "\x00\x00\xff"s, "decoded bytes are not interpreted: NUL and 0xFF"},
    {"=?ISO-2022-JP?B?QUJD?=", "ABC", "a full group gives three bytes"},
    {"=?ISO-2022-JP?B?QUI=?=", "AB", "a pad in fourth place gives two bytes"},
    {"=?ISO-2022-JP?B?QQ==?=", "A", "a pad in third place gives one byte"},
    {"=?ISO-2022-JP?B?QQ=A?=", "A", "the byte after a third-place pad is skipped"},
    {"=?ISO-2022-JP?B?==QQ?=", "\x00\x04\x10"s, "pads in the first two places count as 0"},
    {"=?ISO-2022-JP?B?Q JD?=", "\x40\x02\x43", "a blank inside the text is value 0"},
    {"=?ISO-2022-JP?B?QUJD?= =?ISO-2022-JP?B?REVG?=", "ABC DEF", "the blank between two words stays"},
    {"=?ISO-2022-JP?B?QUJD?==?ISO-2022-JP?B?REVG?=", "ABCDEF", "two words back to back"},
    {"x=?ISO-2022-JP?B?QUJD?=y", "xABCy", "a word in the middle of a word"},
    {"Subject: =?ISO-2022-JP?B?QUJD?= and ?= more", "Subject: ABC and ?= more", "after the word ?= is text"},
    {"=?UTF-8?B?QUJD?=", "=?UTF-8?B?QUJD?=", "another charset is left alone"},
    {"=?ISO-2022-JP?Q?=1B$B$\"=1B(B?=", "=?ISO-2022-JP?Q?=1B$B$\"=1B(B?=", "the Q encoding is left alone"},
    {"=?ISO_2022_JP?B?QUJD?=", "=?ISO_2022_JP?B?QUJD?=", "only letters fold: _ is no -"},
    {"=?\xc9SO-2022-JP?B?QUJD?=", "=?\xc9SO-2022-JP?B?QUJD?=", "0xC9 does not fold to I"},
    {"xx=?ISO-2022-JP?B", "xx=?ISO-2022-JP?B", "fewer than 16 bytes left never match"},
    {"Subject: =?ISO-2022-JP?B?", "Subject: ", "a prefix at the end of the line is removed"},
    {"=?ISO-2022-JP?B?=?ISO-2022-JP?B?QUJD?=", "ABC", "a prefix right behind a prefix restarts the word"},
    {"=?ISO-2022-JP?B?QUJD=?ISO-2022-JP?B?REVG?=", "ABCDEF", "a prefix where a group begins is skipped"},
    {"=?ISO-2022-JP?B?QUJD?xyz", "ABCyz", "? and any byte close the word; that byte is skipped"},
    {"=?ISO-2022-JP?B?QUJDQUJ", "ABCAB\x40", "no closing ?=: the group on the third-last byte reads a 0x00"},
    {"=?ISO-2022-JP?B?QUJDQU=", "ABCA", "group on the third-last byte ending in a pad gives one byte"},
    {"=?ISO-2022-JP?B?QUJDQU", "ABCA\x40\x00"s, "group on the second-last byte: past the end reads 0x00, no pad"},
    {"=?ISO-2022-JP?B?QUJDQ", "ABC\x40\x00\x00"s, "group on the last byte: past the end reads 0x00, no pad"},
    {"=?ISO-2022-JP?B?QU?=", "A\x40", "a ? in third place is value 0, the = of ?= in fourth ends the group"},
    {"=?ISO-2022-JP?B?QUJDQ?= tail", "ABC\x40\xb5\xa8\xa5", "text of 4n+1 bytes swallows ?= and goes on"},
};

TEST(DecodeHeaderLine, DecodesEachRow) {
    for (const LineCase& c : kHeaderCases) {
        // DecodeHeaderLine changes its argument in place, so it gets a copy; the table is const
        // and the message still needs the input.
        std::string line = c.input;
        DecodeHeaderLine(line);
        EXPECT_TRUE(BytesEqual(c.expected, line)) << "input " << Hex(c.input) << " (" << c.input << "): " << c.reason;
    }
}

// --- Real texts -----------------------------------------------------------

std::vector<std::string> SplitAtLf(const std::string& text) {
    // Text with n line feeds gives n + 1 entries: "a\nb\n" becomes "a", "b" and an empty string,
    // and empty text gives one empty line. A CR stays at the end of its line.
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
        std::size_t lf = text.find('\n', from);
        lines.push_back(text.substr(from, lf == std::string::npos ? std::string::npos : lf - from));
        if (lf == std::string::npos) return lines;
        // May equal text.size() when the text ends in a line feed. find then reports npos and
        // substr gives an empty string without throwing, so the loop ends on the next round.
        from = lf + 1;
    }
}

struct GoldenPair {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores, as GoogleTest demands.
    const char* name;
    const char* jis;
    const char* sjis;
};

class RealText : public testing::TestWithParam<GoldenPair> {};

// Each line converted on its own gives the same line of the Shift-JIS file.
TEST_P(RealText, ConvertsLineByLineToTheShiftJisFile) {
    const GoldenPair& pair = GetParam();
    // The macro must expand to a string literal, since it is joined to "/" by literal
    // concatenation.
    const std::string dir = NISARU_REAL_FIXTURES "/";
    std::string jis, sjis;
    // A missing file ends the test here; going on would compare empty texts and could pass.
    ASSERT_TRUE(ReadWholeFile(dir + pair.jis, jis)) << dir + pair.jis << ": " << std::strerror(errno);
    ASSERT_TRUE(ReadWholeFile(dir + pair.sjis, sjis)) << dir + pair.sjis << ": " << std::strerror(errno);
    // Splitting by bytes is sound in both encodings: 0x0A lies outside the JIS codes 0x21 to 0x7E
    // and outside the Shift-JIS trails 0x40 to 0xFC, so it cannot be half of a character.
    std::vector<std::string> in = SplitAtLf(jis), expected = SplitAtLf(sjis);
    // The loop runs over in but also indexes expected, so unequal counts must stop the test before
    // it.
    ASSERT_EQ(in.size(), expected.size()) << "line counts differ";
    for (std::size_t k = 0; k < in.size(); ++k)
        EXPECT_TRUE(BytesEqual(expected[k], JisLineToSjis(in[k]))) << pair.jis << " line " << k + 1;
}

const GoldenPair kGoldenPairs[] = {
    {"gmime", "gmime/japanese.iso-2022-jp.txt", "gmime/japanese.shift-jis.txt"},
    {"python", "python3.11-testsuite/iso2022_jp.txt", "python3.11-testsuite/shift_jis.txt"},
    {"jisx0208_every_character", "p5-encode/jisx0208.derived.iso2022jp", "p5-encode/jisx0208.derived.sjis"},
};

// The lambda names each instance after its pair instead of its index, giving for example
// Golden/RealText.ConvertsLineByLineToTheShiftJisFile/gmime.
INSTANTIATE_TEST_SUITE_P(Golden, RealText, testing::ValuesIn(kGoldenPairs),
                         [](const testing::TestParamInfo<GoldenPair>& test) { return std::string(test.param.name); });

// Encoded words from p5-encode's mime_header_iso2022jp.t; the expected
// Shift-JIS is its EUC-JP text converted by iconv.  The second vector is
// one header folded over two lines, each decoded on its own.
TEST(HeaderLine, RealEncodedWordsDecodeAndConvertToShiftJis) {
    // clang-format off
    const LineCase cases[] = {
        {"Subject: =?ISO-2022-JP?B?GyRCNEE7eiEiJSslPyUrJUohIiRSJGkkLCRKGyhC?=",
         "Subject: \x8a\xbf\x8e\x9a\x81\x41\x83\x4a\x83\x5e\x83\x4a\x83\x69\x81\x41\x82\xd0\x82\xe7\x82\xaa\x82\xc8",
         "one word holding a whole JIS run"},
        {"Subject: =?ISO-2022-JP?B?GyRCNEE7eiEiJSslPyUrJUohIiRSJGkkLCRKJE46LiQ4JEMkPxsoQlN1?=",
         "Subject: \x8a\xbf\x8e\x9a\x81\x41\x83\x4a\x83\x5e\x83\x4a\x83\x69\x81\x41\x82\xd0\x82\xe7\x82\xaa\x82\xc8"
         "\x82\xcc\x8d\xac\x82\xb6\x82\xc1\x82\xbd" "Su",
         "first line of a folded header: JIS run, then ASCII after ESC ( B"},
        {" =?ISO-2022-JP?B?YmplY3Q=?= Header.", " bject Header.", "continuation line: plain ASCII word"},
        {"Subject: foo bar", "Subject: foo bar", "no encoded word"},
    };
    // clang-format on
    for (const LineCase& c : cases) {
        std::string line = c.input;
        // Decoding has to come first. It leaves raw ISO-2022-JP bytes, escape sequences included,
        // in the line, and the converter acts on those. An undecoded word is plain ASCII, which
        // the converter would merely copy.
        DecodeHeaderLine(line);
        EXPECT_TRUE(BytesEqual(c.expected, JisLineToSjis(line))) << c.input << ": " << c.reason;
    }
}

}  // namespace
