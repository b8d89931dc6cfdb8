// SPDX-License-Identifier: GPL-3.0-or-later
// ISO-2022-JP B encoded words in one header line, replaced in place by the
// raw bytes they encode; no other charset or encoding is touched.
//
// The prefix "=?ISO-2022-JP?B?" matches anywhere, ASCII letters folded, and
// enters an encoded word (also when already inside one).  Inside, a "?"
// where a group begins ends the word and skips itself and the byte after it
// (the "=" of "?=", unseen).  Otherwise four bytes b0..b3 form a group:
//   v = val(b0) * 64 + val(b1)                 -> byte v >> 4
//   unless b2 is "=": v = (v & 0x0F) * 64 + val(b2)  -> byte v >> 2
//     unless b3 is "=": v = (v & 0x03) * 64 + val(b3) -> byte v
// and the scan moves on by four bytes, pads or not.  val() is the Base64
// alphabet's value, 0 for every other byte ("=", "?", blanks, 0x80..0xFF).
// Positions past the end of the line read as 0x00: no pad, value 0.
#include <cstring>

#include "engine/letters.h"
#include "engine/nisaru.h"

namespace {

constexpr char kPrefix[] = "=?ISO-2022-JP?B?";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

bool PrefixAt(std::string_view line, std::size_t i) {
    return line[i] == '=' && line.size() - i >= kPrefixLength && FoldedEqual(line.data() + i, kPrefix, kPrefixLength);
}

constexpr auto kBase64 = [] {
    struct {
        std::uint8_t value[256];
    } t{};
    for (int b = 'A'; b <= 'Z'; ++b) t.value[b] = static_cast<std::uint8_t>(b - 'A');
    for (int b = 'a'; b <= 'z'; ++b) t.value[b] = static_cast<std::uint8_t>(b - 'a' + 26);
    for (int b = '0'; b <= '9'; ++b) t.value[b] = static_cast<std::uint8_t>(b - '0' + 52);
    t.value[static_cast<unsigned char>('+')] = 62;
    t.value[static_cast<unsigned char>('/')] = 63;
    return t;
}();

}  // namespace

std::uint8_t Base64Value(std::uint8_t byte) { return kBase64.value[byte]; }

void DecodeHeaderLine(std::string& line) {
    const std::string_view in = line;
    const std::size_t n = in.size();
    // Lines without "=?" hold no prefix and stay as they are.
    if (in.find("=?") == std::string_view::npos) return;

    auto at = [&](std::size_t k) -> std::uint8_t { return k < n ? static_cast<std::uint8_t>(in[k]) : 0; };
    // A group cut short by the end of the line gives up to three bytes from
    // one, so the result is at most two bytes longer than the line.  It is
    // made in room kept from line to line, which the line's own takes in
    // turn, so that a run of header lines allocates nothing.
    thread_local std::string out;
    out.resize(n + 2);
    char* o = out.data();
    bool inside = false;
    std::size_t i = 0;
    while (i < n) {
        if (PrefixAt(in, i)) {
            inside = true;
            i += kPrefixLength;
        } else if (inside && in[i] == '?') {
            inside = false;
            i += 2;
        } else if (inside) {
            unsigned v = Base64Value(at(i)) * 64u + Base64Value(at(i + 1));
            *o++ = static_cast<char>(v >> 4);
            if (at(i + 2) != '=') {
                v = (v & 0x0Fu) * 64u + Base64Value(at(i + 2));
                *o++ = static_cast<char>(v >> 2);
                if (at(i + 3) != '=') {
                    v = (v & 0x03u) * 64u + Base64Value(at(i + 3));
                    *o++ = static_cast<char>(v);
                }
            }
            i += 4;
        } else {
            // Outside, everything up to the next "=" (where a prefix could
            // begin) is copied as it is.
            const void* eq = std::memchr(in.data() + i + 1, '=', n - i - 1);
            std::size_t stop = eq ? static_cast<std::size_t>(static_cast<const char*>(eq) - in.data()) : n;
            std::memcpy(o, in.data() + i, stop - i);
            o += stop - i;
            i = stop;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    line.swap(out);
}
