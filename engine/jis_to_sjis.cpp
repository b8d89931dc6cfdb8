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

// Appends the pair's two Shift-JIS bytes, or nothing for a first byte that
// is no row byte.
inline void AppendPair(std::uint8_t first, std::uint8_t second, std::string& out) {
    if (first < 0x21 || first > 0x7E) return;
    std::uint8_t trail;
    if (first & 1)
        trail = static_cast<std::uint8_t>(second + (second < 0x60 ? 0x1F : 0x20));
    else
        trail = static_cast<std::uint8_t>(second + 0x7E);
    unsigned lead = (first + 1u) / 2u + 0x70u;
    if (lead > 0x9F) lead += 0x40;
    out.push_back(static_cast<char>(lead));
    out.push_back(static_cast<char>(trail));
}

}  // namespace

std::string JisPairToSjis(std::uint8_t first, std::uint8_t second) {
    std::string out;
    AppendPair(first, second, out);
    return out;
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
    out.append(p, static_cast<const char*>(esc));
    p = static_cast<const char*>(esc);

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
            auto first = static_cast<std::uint8_t>(p[0]);
            auto second = end - p >= 2 ? static_cast<std::uint8_t>(p[1]) : std::uint8_t{0};
            AppendPair(first, second, out);
            p += end - p >= 2 ? 2 : 1;
        } else {
            // Copy the single-byte run up to the next ESC in one piece.
            const void* next = std::memchr(p, ESC, static_cast<std::size_t>(end - p));
            const char* stop = next ? static_cast<const char*>(next) : end;
            out.append(p, stop);
            p = stop;
        }
    }
}

std::string JisLineToSjis(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    AppendJisLineToSjis(line, out);
    return out;
}
