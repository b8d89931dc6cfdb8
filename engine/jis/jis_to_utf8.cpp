// SPDX-License-Identifier: GPL-3.0-or-later
// ISO-2022-JP to UTF-8, one line at a time: the escape rules and modes of
// engine/jis/jis_line.h, every character read as glibc's iconv reads the CP932
// that the Shift-JIS converter writes (the tables of engine/jis/cp932_table.h,
// generated from iconv at build time).
//
// Two-byte mode: a pair whose Shift-JIS form is nothing gives nothing;
// otherwise the character of its two Shift-JIS bytes, or U+FFFD when CP932
// reads none from them (one for each pair).
//
// Single-byte mode: bytes below 0x80 are copied unchanged.  Those of 0x80
// and above, in all the line's stretches of single-byte mode together, are
// read one way, so that no line mixes two readings:
//   all of them well-formed UTF-8 sequences (shortest form, no surrogate,
//   at most U+10FFFF, each wholly inside one stretch of single-byte mode)
//                                              -> copied as they stand
//   otherwise CP932, at each of them the first that applies:
//     a CP932 single byte (0xA1..0xDF)         -> its character
//     a CP932 lead byte and the byte after it,
//     one character together                   -> that character
//     anything else                            -> U+FFFD; the scan goes on
//                                                 at the next byte
// Shift-JIS text often holds pieces that are well-formed UTF-8 (a
// half-width katakana of 0xC2..0xDF before one of 0x80..0xBF, a kanji of
// lead 0xE0..0xEF before two such bytes), but hardly ever a whole line of
// them.  The line is converted with UTF-8 kept until a byte shows that it
// is none; it is then converted again from its start as CP932.  A line of
// ASCII and JIS, or with UTF-8 text, is converted once.
// No UTF-8 sequence or CP932 pair takes an ESC: continuation bytes are
// 0x80..0xBF, CP932 trail bytes 0x40..0xFC.
#include <bit>
#include <cstring>

#include "engine/jis/cp932_table.h"
#include "engine/jis/jis_line.h"
#include "engine/nisaru.h"
#include "engine/utf8.h"

namespace {

using jis::kPair;

static_assert(std::endian::native == std::endian::little, "table entries are stored as they lie in memory");

// Writes the entry's bytes at o, and its top byte behind them into the room
// of the output; returns the new end.
inline char* PutEntry(std::uint32_t entry, char* o) {
    std::memcpy(o, &entry, sizeof entry);
    return o + (entry >> 24);
}

inline bool InGrid(std::uint8_t byte) { return static_cast<std::uint8_t>(byte - 0x21) < 94; }

// One pair: straight from the grid table, else through its Shift-JIS form.
inline char* PutPair(std::uint8_t first, std::uint8_t second, char* o) {
    if (InGrid(first) && InGrid(second)) return PutEntry(kJisGridUtf8[(first - 0x21) * 94 + (second - 0x21)], o);
    const std::uint8_t lead = kPair.lead[first];
    if (lead == 0) return o;
    const std::uint32_t entry = kSjisPairUtf8[(lead - 0x80) * 256 + kPair.trail[first & 1][second]];
    return PutEntry(entry ? entry : kUtf8Replacement, o);
}

// Eight pairs from the grid table, only when all sixteen bytes lie in the
// grid (an ESC does not); returns nullptr without writing otherwise.  The
// table positions are reckoned in 16-bit lanes, first byte low.
inline char* PutEightPairs(const char* in, char* o) {
    const simd::Bytes16 v = simd::Load(in);
    if (simd::Any(reinterpret_cast<simd::Bytes16>(v - 0x21 > 0x5D))) return nullptr;
    const simd::Lanes16 pairs = reinterpret_cast<simd::Lanes16>(v);
    const simd::Lanes16 positions = ((pairs & 0xFF) - 0x21) * 94 + ((pairs >> 8) - 0x21);
    std::uint16_t each[8];
    std::memcpy(each, &positions, sizeof each);
    for (std::uint16_t position : each) o = PutEntry(kJisGridUtf8[position], o);
    return o;
}

// Pairs up to the next ESC where a pair begins, or the end: eight at a time
// while they all lie in the grid, else one by one.
inline void TwoBytes(const char*& p, const char* end, const char* /*begin*/, char*& o) {
    for (;;) {
        while (end - p >= 16) {
            char* next = PutEightPairs(p, o);
            if (!next) break;
            p += 16;
            o = next;
        }
        int pairs = 0;
        for (; pairs < 8 && end - p >= 2 && *p != jis::ESC; ++pairs) {
            o = PutPair(static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]), o);
            p += 2;
        }
        if (pairs < 8) break;
    }
    if (end - p == 1 && *p != jis::ESC) {
        o = PutPair(static_cast<std::uint8_t>(p[0]), 0, o);
        ++p;
    }
}

// The CP932 character that starts at p, a byte of 0x80 or above.
inline void PutCp932Character(const char*& p, const char* end, char*& o) {
    const unsigned byte = static_cast<std::uint8_t>(*p) - 0x80u;
    std::uint32_t entry = kSjisByteUtf8[byte];
    if (entry) {
        ++p;
    } else if (end - p >= 2 && (entry = kSjisPairUtf8[byte * 256 + static_cast<std::uint8_t>(p[1])])) {
        p += 2;
    } else {
        entry = kUtf8Replacement;
        ++p;
    }
    o = PutEntry(entry, o);
}

// Single-byte mode up to the next ESC or the end, UTF-8 kept: bytes below
// 0x80 sixteen at a time, the sequences between them one by one.  False at
// a byte of 0x80 and above that begins no well-formed sequence: the line
// is none of UTF-8.
inline bool SingleBytesAsUtf8(const char*& p, const char* end, const char* begin, char*& o) {
    for (;;) {
        jis::CopyToStop<true>(p, end, begin, o);
        while (p < end && static_cast<std::uint8_t>(*p) >= 0x80) {
            const std::ptrdiff_t length = Utf8SequenceLength(p, end);
            if (length <= 0) return false;
            std::memcpy(o, p, static_cast<std::size_t>(length));
            p += length;
            o += length;
        }
        if (p == end || *p == jis::ESC) return true;
    }
}

// Single-byte mode up to the next ESC or the end, read as CP932.
inline void SingleBytesAsCp932(const char*& p, const char* end, const char* begin, char*& o) {
    for (;;) {
        jis::CopyToStop<true>(p, end, begin, o);
        while (p < end && static_cast<std::uint8_t>(*p) >= 0x80) PutCp932Character(p, end, o);
        if (p == end || *p == jis::ESC) return;
    }
}

}  // namespace

std::size_t Jis7BitLineToUtf8Into(std::string_view line, char* out) {
    return jis::ConvertLine<TwoBytes, jis::CopyToStop<false>>(line, out);
}

std::size_t JisLineToUtf8Into(std::string_view line, char* out) {
    const std::size_t written = jis::ConvertLine<TwoBytes, SingleBytesAsUtf8>(line, out);
    if (written != jis::kLineGivenUp) return written;
    return jis::ConvertLine<TwoBytes, SingleBytesAsCp932>(line, out);
}

bool IsUtf8(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (static_cast<std::uint8_t>(*p) < 0x80) {
            ++p;
        } else if (const std::ptrdiff_t length = Utf8SequenceLength(p, end); length > 0) {
            p += length;
        } else {
            return false;
        }
    }
    return true;
}

std::string JisLineToUtf8(std::string_view line) {
    std::string out(kUtf8Room(line.size()), '\0');
    out.resize(JisLineToUtf8Into(line, out.data()));
    return out;
}
