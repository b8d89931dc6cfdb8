// SPDX-License-Identifier: GPL-3.0-or-later
// What the line converters share: the escape rules and the two modes, the
// JIS X 0208 to Shift-JIS pair arithmetic, and the copy of single bytes
// sixteen at a time.  Internal to the engine (and the table generator).
//
// Escape sequences (ESC = 0x1B followed by two designator bytes):
//   ESC $ @   ESC $ B   -> two-byte mode (JIS X 0208, both editions alike)
//   ESC ( B   ESC ( J   -> single-byte mode
// Any other ESC is dropped alone and the bytes after it are text.  An ESC is
// seen only where a character begins: on the second byte of a pair it is that
// pair's second byte.  Every line starts in single-byte mode.  In two-byte
// mode the bytes go in pairs (first, second); a lone last byte is paired
// with 0x00.
//
// A pair's Shift-JIS form, every sum modulo 256:
//   first outside 0x21..0x7E       -> nothing (the second byte goes with it)
//   trail = second + 0x1F          if first is odd and second < 0x60
//         = second + 0x20          if first is odd and second >= 0x60
//         = second + 0x7E          if first is even
//   lead  = (first + 1) / 2 + 0x70, plus 0x40 when that exceeds 0x9F
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "engine/jis/simd.h"

namespace jis {

constexpr char ESC = 0x1B;

// The pair arithmetic above as tables: lead byte by first byte (0 for no row
// byte: the pair gives nothing), trail byte by the first byte's parity and
// the second byte.
struct PairTables {
    std::uint8_t lead[256];
    std::uint8_t trail[2][256];
};

inline constexpr PairTables kPair = [] {
    PairTables t{};
    for (unsigned first = 0; first < 256; ++first) {
        unsigned lead = (first + 1) / 2 + 0x70;
        if (lead > 0x9F) lead += 0x40;
        t.lead[first] = first >= 0x21 && first <= 0x7E ? static_cast<std::uint8_t>(lead) : 0;
    }
    for (unsigned second = 0; second < 256; ++second) {
        t.trail[0][second] = static_cast<std::uint8_t>(second + 0x7E);
        t.trail[1][second] = static_cast<std::uint8_t>(second + (second < 0x60 ? 0x1F : 0x20));
    }
    return t;
}();

// The sixteen bytes at p, or the n < 16 that the line holds from p on
// followed by zero bytes; begin is the line's first byte.  Nothing outside
// the line is read: a short rest is taken from the sixteen bytes that end
// the line and shifted down, or where the line is shorter, copied.
template <typename Vector>
inline Vector Load16(const char* p, const char* end, const char* begin) {
    Vector v;
    const auto n = static_cast<unsigned>(end - p);
    if (end - p >= 16) {
        std::memcpy(&v, p, sizeof v);
    } else if (end - begin >= 16) {
        __extension__ unsigned __int128 tail;
        std::memcpy(&tail, end - 16, sizeof tail);
        tail >>= 8 * (16 - n);
        std::memcpy(&v, &tail, sizeof v);
    } else {
        unsigned char padded[16] = {};
        std::memcpy(padded, p, n);
        std::memcpy(&v, padded, sizeof v);
    }
    return v;
}

// Position of the first byte among the lanes from `from` on that ends a run
// of single bytes copied as they are, or 16: an ESC, and with kHighStops
// also any byte of 0x80 and above.
template <bool kHighStops>
inline unsigned FirstStop(const char* p, unsigned from) {
    using simd::Bytes16;
    const Bytes16 v = simd::Load(p);
    Bytes16 stop = reinterpret_cast<Bytes16>(v == static_cast<unsigned char>(ESC));
    if constexpr (kHighStops) stop |= reinterpret_cast<Bytes16>(v >= 0x80);
    return simd::FirstLane(stop & ~simd::LanesBelow(from));
}

// Copies single bytes unchanged up to the next stop (FirstStop) or the end,
// sixteen at a time into the room behind the output.  A run of sixteen
// bytes or more takes its last piece as the sixteen bytes before its end,
// overlapping bytes already copied (copied again to the same place, since
// the bytes of the run map one to one).
template <bool kHighStops>
inline void CopyToStop(const char*& p, const char* end, const char* begin, char*& o) {
    const char* const run = p;
    char* const out = o;
    while (end - p >= 16) {
        std::memcpy(o, p, 16);
        unsigned at = FirstStop<kHighStops>(p, 0);
        p += at;
        o += at;
        if (at < 16) return;
    }
    if (p == end) return;
    if (end - run >= 16) {
        const char* last = end - 16;
        std::memcpy(out + (last - run), last, 16);
        unsigned at = FirstStop<kHighStops>(last, static_cast<unsigned>(p - last));
        p = last + at;
        o = out + (p - run);
        return;
    }
    // A short run at the line's end, from a copy of the bytes left.
    char bytes[16];
    const auto rest = Load16<simd::Bytes16>(p, end, begin);
    std::memcpy(bytes, &rest, sizeof bytes);
    std::memcpy(o, bytes, sizeof bytes);
    const unsigned at = std::min(FirstStop<kHighStops>(bytes, 0), static_cast<unsigned>(end - p));
    p += at;
    o += at;
}

// The ESC at p: past it, and past the two bytes of a designation behind it
// (the mode set to what that designates); any other ESC is dropped alone.
inline const char* PastEscape(const char* p, const char* end, bool& twoByte) {
    ++p;
    if (end - p >= 2) {
        if (p[0] == '$' && (p[1] == '@' || p[1] == 'B')) {
            twoByte = true;
            return p + 2;
        }
        if (p[0] == '(' && (p[1] == 'B' || p[1] == 'J')) {
            twoByte = false;
            return p + 2;
        }
    }
    return p;
}

// What ConvertLine returns for a line that its SingleBytes gave up.
constexpr std::size_t kLineGivenUp = static_cast<std::size_t>(-1);

// One line through the escape rules and the two modes; returns the count
// written at out.  TwoBytes(p, end, begin, o) converts pairs up to the next
// ESC that stands where a pair begins, or the end; SingleBytes(p, end,
// begin, o) converts single bytes up to the next ESC or the end (begin is
// the line's first byte).  A SingleBytes that returns bool gives the line
// up by returning false: ConvertLine then returns kLineGivenUp at once, and
// what it wrote at out is to be thrown away.
template <auto TwoBytes, auto SingleBytes>
inline std::size_t ConvertLine(std::string_view line, char* out) {
    const char* p = line.data();
    const char* const end = p + line.size();
    char* o = out;
    bool twoByte = false;
    while (p < end) {
        if (*p == ESC) {
            p = PastEscape(p, end, twoByte);
        } else if (twoByte) {
            TwoBytes(p, end, line.data(), o);
        } else if constexpr (std::is_void_v<decltype(SingleBytes(p, end, line.data(), o))>) {
            SingleBytes(p, end, line.data(), o);
        } else if (!SingleBytes(p, end, line.data(), o)) {
            return kLineGivenUp;
        }
    }
    return static_cast<std::size_t>(o - out);
}

// A line through the same rules in pieces, the mode where each begins
// carried in twoByte: the bytes of the piece that a later one may change
// (an ESC without its two bytes behind it, a lone byte of two-byte mode)
// are not converted unless the piece is the line's last; used says how
// many were.  The pieces give the bytes that the line gives whole.
template <auto TwoBytes, auto SingleBytes>
inline std::size_t ConvertPiece(std::string_view piece, bool last, bool& twoByte, std::size_t& used, char* out) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    char* o = out;
    while (p < end) {
        if (*p == ESC) {
            if (!last && end - p < 3) break;
            p = PastEscape(p, end, twoByte);
        } else if (twoByte) {
            // Whole pairs only, but in the last piece.
            const char* const pairsEnd = last ? end : p + ((end - p) & ~std::ptrdiff_t{1});
            if (p == pairsEnd) break;
            TwoBytes(p, pairsEnd, piece.data(), o);
        } else {
            SingleBytes(p, end, piece.data(), o);
        }
    }
    used = static_cast<std::size_t>(p - piece.data());
    return static_cast<std::size_t>(o - out);
}

}  // namespace jis
