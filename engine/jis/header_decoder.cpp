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
#include <cstdint>
#include <cstring>

#include "engine/base64.h"
#include "engine/jis/simd.h"
#include "engine/nisaru.h"

namespace {

constexpr char kPrefix[] = "=?ISO-2022-JP?B?";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

// The prefix's sixteen bytes as two words, and the bits that fold its
// letters (the rule of engine/letters.h): a byte ORed with 0x20 is the lower-case
// letter only where it is that letter in either case.
struct PrefixWords {
    std::uint64_t lower[2], fold[2];
};
constexpr PrefixWords kPrefixWords = [] {
    PrefixWords w{};
    for (std::size_t k = 0; k < kPrefixLength; ++k) {
        const bool letter = kPrefix[k] >= 'A' && kPrefix[k] <= 'Z';
        const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(kPrefix[k]) | (letter ? 0x20 : 0));
        w.lower[k / 8] |= byte << (8 * (k % 8));
        w.fold[k / 8] |= std::uint64_t{letter ? 0x20u : 0u} << (8 * (k % 8));
    }
    return w;
}();

bool PrefixAt(std::string_view line, std::size_t i) {
    if (line[i] != '=' || line.size() - i < kPrefixLength) return false;
    std::uint64_t word[2];
    std::memcpy(word, line.data() + i, sizeof word);
    return ((word[0] | kPrefixWords.fold[0]) ^ kPrefixWords.lower[0]) == 0 &&
           ((word[1] | kPrefixWords.fold[1]) ^ kPrefixWords.lower[1]) == 0;
}

// Sixteen bytes of Base64 text at p, all of them of the alphabet, to the
// twelve bytes they encode at o (sixteen written); false, and nothing
// written, where one of them is no letter of it.  Each four-byte lane
// holds a group, its first byte lowest.
inline bool DecodeSixteen(const char* p, char* o) {
    using simd::Bytes16;
    using Lanes32 = std::uint32_t __attribute__((vector_size(16)));
    const Bytes16 v = simd::Load(p);
    const auto upper = reinterpret_cast<Bytes16>(v - 'A' < 26), lower = reinterpret_cast<Bytes16>(v - 'a' < 26);
    const auto digit = reinterpret_cast<Bytes16>(v - '0' < 10);
    const auto plus = reinterpret_cast<Bytes16>(v == '+'), slash = reinterpret_cast<Bytes16>(v == '/');
    if (simd::Any(~(upper | lower | digit | plus | slash))) return false;
    const Bytes16 value =
        (upper & (v - 'A')) | (lower & (v - 'a' + 26)) | (digit & (v - '0' + 52)) | (plus & 62) | (slash & 63);
    const Lanes32 x = reinterpret_cast<Lanes32>(value);
    const Lanes32 a = x & 0xFF, b = x >> 8 & 0xFF, c = x >> 16 & 0xFF, d = x >> 24;
    // The group's three bytes, the first lowest.
    const Lanes32 bytes = (a << 2 | b >> 4) | ((b << 4 & 0xF0) | c >> 2) << 8 | ((c << 6 & 0xC0) | d) << 16;
    std::uint32_t each[4];
    std::memcpy(each, &bytes, sizeof each);
    for (unsigned k = 0; k < 4; ++k) std::memcpy(o + 3 * k, &each[k], sizeof each[k]);
    return true;
}

}  // namespace

std::uint8_t Base64Value(std::uint8_t byte) { return base64::RulesValue(byte); }

std::size_t DecodeHeaderLineInto(std::string_view in, char* const out) {
    const std::size_t n = in.size();
    auto at = [&](std::size_t k) -> std::uint8_t { return k < n ? static_cast<std::uint8_t>(in[k]) : 0; };
    char* o = out;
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
            // Four groups at once where sixteen letters of the alphabet
            // follow: none of them ends the word or holds a pad.
            if (n - i >= 16 && DecodeSixteen(in.data() + i, o)) {
                o += 12;
                i += 16;
                continue;
            }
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
    return static_cast<std::size_t>(o - out);
}

void DecodeHeaderLine(std::string& line) {
    // Lines without "=?" hold no prefix and stay as they are.
    if (line.find("=?") == std::string::npos) return;
    // Made in room kept from line to line, which the line's own takes in
    // turn, so that a run of header lines allocates nothing.
    thread_local std::string out;
    out.resize(line.size() + kJisSlack);
    out.resize(DecodeHeaderLineInto(line, out.data()));
    line.swap(out);
}
