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

}  // namespace

std::string JisPairToSjis(std::uint8_t first, std::uint8_t second) {
    char pair[2];
    return std::string(pair, PutPair(first, second, pair));
}

void AppendJisLineToSjis(std::string_view line, std::string& out) {
    const char* p = line.data();
    const char* const end = p + line.size();
    // Text before the first ESC is single-byte and copies unchanged; most
    // lines (ASCII, Base64, Shift-JIS already) hold no ESC at all.
    const void* esc = std::memchr(p, ESC, line.size());
    if (!esc) {
        out.append(p, line.size());
        return;
    }
    // No input byte gives more than one output byte, but for a lone last
    // byte in two-byte mode, which gives two.
    const std::size_t base = out.size();
    out.resize(base + line.size() + 1);
    char* o = out.data() + base;
    const std::size_t head = static_cast<std::size_t>(static_cast<const char*>(esc) - p);
    std::memcpy(o, p, head);
    o += head;
    p += head;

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
            // Whole pairs up to the next ESC where a character begins.
            while (end - p >= 2 && *p != ESC) {
                o = PutPair(static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]), o);
                p += 2;
            }
            if (end - p == 1 && *p != ESC) {
                o = PutPair(static_cast<std::uint8_t>(p[0]), 0, o);
                ++p;
            }
        } else {
            // Copy the single-byte run up to the next ESC in one piece.
            const void* next = std::memchr(p, ESC, static_cast<std::size_t>(end - p));
            const char* stop = next ? static_cast<const char*>(next) : end;
            std::memcpy(o, p, static_cast<std::size_t>(stop - p));
            o += stop - p;
            p = stop;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}

std::string JisLineToSjis(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    AppendJisLineToSjis(line, out);
    return out;
}
