// SPDX-License-Identifier: GPL-3.0-or-later
// ISO-2022-JP to Shift-JIS, one line at a time, by arithmetic alone: the
// escape rules and the pair arithmetic of engine/jis_line.h, single bytes
// copied unchanged.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/jis_line.h"
#include "engine/nisaru.h"

namespace {

using jis::kPair;

// Writes the pair's two Shift-JIS bytes at o, or nothing for a first byte
// that is no row byte; returns the new end.
inline char* PutPair(std::uint8_t first, std::uint8_t second, char* o) {
    std::uint8_t lead = kPair.lead[first];
    if (lead == 0) return o;
    o[0] = static_cast<char>(lead);
    o[1] = static_cast<char>(kPair.trail[first & 1][second]);
    return o + 2;
}

// Pairs up to the next ESC where a pair begins, or the end, eight at a time
// in 16-bit lanes holding the first byte low and the second high: all eight
// are reckoned, and those up to the first whose first byte is no row byte
// (an ESC is none) are kept.  Such a pair gives nothing, unless it is the
// ESC, which ends the run.  A lone last byte is paired with the zero that
// follows it in the lanes.
inline void TwoBytes(const char*& p, const char* end, const char* begin, char*& o) {
    using Lanes = simd::Lanes16;
    while (p < end) {
        const auto n = static_cast<std::size_t>(end - p);
        const Lanes v = jis::Load16<Lanes>(p, end, begin);
        const Lanes first = v & 0xFF;
        const Lanes second = v >> 8;
        const Lanes noRow = reinterpret_cast<Lanes>((first < 0x21) | (first > 0x7E));
        Lanes lead = ((first + 1) >> 1) + 0x70;
        lead += reinterpret_cast<Lanes>(lead > 0x9F) & 0x40;
        const Lanes odd = -(first & 1);  // all ones for an odd first byte
        const Lanes oddStep = 0x1F + (reinterpret_cast<Lanes>(second >= 0x60) & 1);
        const Lanes trail = (second + ((oddStep & odd) | (0x7E & ~odd))) & 0xFF;
        const Lanes result = lead | trail << 8;
        std::memcpy(o, &result, sizeof result);
        const std::size_t pairs = std::min<std::size_t>((n + 1) / 2, 8);  // a lone last byte is a pair
        const std::size_t kept = std::min<std::size_t>(simd::FirstLane(noRow), pairs);
        o += 2 * kept;
        p += std::min(2 * kept, n);
        if (kept == pairs) continue;
        if (*p == jis::ESC) return;
        p += std::min<std::size_t>(2, static_cast<std::size_t>(end - p));  // a pair that gives nothing
    }
}

}  // namespace

std::string JisPairToSjis(std::uint8_t first, std::uint8_t second) {
    char pair[2];
    return std::string(pair, PutPair(first, second, pair));
}

std::size_t JisLineToSjisInto(std::string_view line, char* out) {
    return jis::ConvertLine<TwoBytes, jis::CopyToStop<false>>(line, out);
}

std::size_t JisPieceToSjisInto(std::string_view piece, bool last, bool& twoByte, std::size_t& used, char* out) {
    return jis::ConvertPiece<TwoBytes, jis::CopyToStop<false>>(piece, last, twoByte, used, out);
}

void AppendJisLineToSjis(std::string_view line, std::string& out) {
    const std::size_t base = out.size();
    out.resize(base + line.size() + kJisSlack);
    out.resize(base + JisLineToSjisInto(line, out.data() + base));
}

std::string JisLineToSjis(std::string_view line) {
    std::string out;
    AppendJisLineToSjis(line, out);
    return out;
}
