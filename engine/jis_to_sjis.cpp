// ISO-2022-JP to Shift-JIS, one line at a time, by arithmetic alone.
//
// Escape sequences (ESC = 0x1B followed by two designator bytes):
//   ESC $ @   ESC $ B   -> two-byte mode (JIS X 0208, both editions alike)
//   ESC ( B   ESC ( J   -> single-byte mode (bytes copied unchanged)
// Any other ESC is dropped alone and the bytes after it are text.  An ESC is
// seen only where a character begins: on the second byte of a pair it is that
// pair's second byte.  Every line starts in single-byte mode.
//
// A pair (first, second), every sum modulo 256:
//   first outside 0x21..0x7E       -> nothing (the second byte goes with it)
//   trail = second + 0x1F          if first is odd and second < 0x60
//         = second + 0x20          if first is odd and second >= 0x60
//         = second + 0x7E          if first is even
//   lead  = (first + 1) / 2 + 0x70, plus 0x40 when that exceeds 0x9F
// A lone last byte in two-byte mode is paired with 0x00.
#include <bit>
#include <cstring>

#include "engine/nisaru.h"

namespace {

constexpr char ESC = 0x1B;

// The pair arithmetic above as tables: lead byte by first byte (0 for no row
// byte: the pair gives nothing), trail byte by the first byte's parity and
// the second byte.
struct PairTables {
    std::uint8_t lead[256];
    std::uint8_t trail[2][256];
};

constexpr PairTables kPair = [] {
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

// Writes the pair's two Shift-JIS bytes at o, or nothing for a first byte
// that is no row byte; returns the new end.
inline char* PutPair(std::uint8_t first, std::uint8_t second, char* o) {
    std::uint8_t lead = kPair.lead[first];
    if (lead == 0) return o;
    o[0] = static_cast<char>(lead);
    o[1] = static_cast<char>(kPair.trail[first & 1][second]);
    return o + 2;
}

// The same arithmetic on eight pairs at once, in 16-bit lanes holding the
// first byte low and the second high.  Only when all eight first bytes are
// row bytes (an ESC where a character begins is none); returns false
// without writing otherwise.
inline bool PutEightPairs(const char* in, char* out) {
    using Lanes = std::uint16_t __attribute__((vector_size(16)));
    Lanes v;
    std::memcpy(&v, in, sizeof v);
    const Lanes first = v & 0xFF;
    const Lanes second = v >> 8;
    const Lanes noRow = reinterpret_cast<Lanes>((first < 0x21) | (first > 0x7E));
    std::uint64_t any[2];
    std::memcpy(any, &noRow, sizeof any);
    if (any[0] | any[1]) return false;
    Lanes lead = ((first + 1) >> 1) + 0x70;
    lead += reinterpret_cast<Lanes>(lead > 0x9F) & 0x40;
    const Lanes odd = -(first & 1);  // all ones for an odd first byte
    const Lanes oddStep = 0x1F + (reinterpret_cast<Lanes>(second >= 0x60) & 1);
    const Lanes trail = (second + ((oddStep & odd) | (0x7E & ~odd))) & 0xFF;
    const Lanes result = lead | trail << 8;
    std::memcpy(out, &result, sizeof result);
    return true;
}

// Position of the first ESC among the lanes from `from` on, or 16.
inline unsigned FirstEsc(const char* p, unsigned from) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    Bytes v;
    std::memcpy(&v, p, sizeof v);
    const Bytes lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes hit = reinterpret_cast<Bytes>((v == ESC) & (lane >= static_cast<unsigned char>(from)));
    std::uint64_t half[2];
    std::memcpy(half, &hit, sizeof half);
    if (half[0]) return std::countr_zero(half[0]) >> 3;
    if (half[1]) return 8 + (std::countr_zero(half[1]) >> 3);
    return 16;
}

// Copies single bytes unchanged up to the next ESC or the end, sixteen at
// a time into the slack behind the output.  A run of sixteen bytes or more
// takes its last piece as the sixteen bytes before its end, overlapping
// bytes already copied (copied again to the same place, since single bytes
// map one to one).
inline void CopyToEsc(const char*& p, const char* end, char*& o) {
    const char* const run = p;
    char* const out = o;
    while (end - p >= 16) {
        std::memcpy(o, p, 16);
        unsigned at = FirstEsc(p, 0);
        p += at;
        o += at;
        if (at < 16) return;
    }
    if (p == end) return;
    if (end - run >= 16) {
        const char* last = end - 16;
        std::memcpy(out + (last - run), last, 16);
        unsigned at = FirstEsc(last, static_cast<unsigned>(p - last));
        p = last + at;
        o = out + (p - run);
        return;
    }
    while (p < end && *p != ESC) *o++ = *p++;
}

}  // namespace

std::string JisPairToSjis(std::uint8_t first, std::uint8_t second) {
    char pair[2];
    return std::string(pair, PutPair(first, second, pair));
}

std::size_t JisLineToSjisInto(std::string_view line, char* out) {
    const char* p = line.data();
    const char* const end = p + line.size();
    char* o = out;
    bool twoByte = false;
    while (p < end) {
        if (*p == ESC) {
            ++p;
            if (end - p >= 2) {
                if (p[0] == '$' && (p[1] == '@' || p[1] == 'B')) {
                    twoByte = true;
                    p += 2;
                } else if (p[0] == '(' && (p[1] == 'B' || p[1] == 'J')) {
                    twoByte = false;
                    p += 2;
                }
            }
        } else if (twoByte) {
            // Whole pairs up to the next ESC where a character begins: eight
            // at a time while they are all characters, else one by one.
            for (;;) {
                while (end - p >= 16 && PutEightPairs(p, o)) {
                    p += 16;
                    o += 16;
                }
                int pairs = 0;
                for (; pairs < 8 && end - p >= 2 && *p != ESC; ++pairs) {
                    o = PutPair(static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]), o);
                    p += 2;
                }
                if (pairs < 8) break;
            }
            if (end - p == 1 && *p != ESC) {
                o = PutPair(static_cast<std::uint8_t>(p[0]), 0, o);
                ++p;
            }
        } else {
            CopyToEsc(p, end, o);
        }
    }
    return static_cast<std::size_t>(o - out);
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
