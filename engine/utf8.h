// SPDX-License-Identifier: GPL-3.0-or-later
// The one test of a UTF-8 sequence, inline, since the loops that call it
// (the UTF-8 line converter, the decode mode's charsets) go through text
// one character at a time.
// Internal to the engine.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace utf8 {

// By the first byte of a sequence (0x80..0xFF): its length (0 for none)
// and the range of its second byte, which keeps out overlong forms,
// surrogates and what lies beyond U+10FFFF.
struct Lead {
    std::uint8_t length, low, high;
};

inline constexpr std::array<Lead, 128> kLeads = [] {
    std::array<Lead, 128> t{};
    for (unsigned first = 0xC2; first <= 0xF4; ++first) {
        Lead& lead = t[first - 0x80];
        lead = {static_cast<std::uint8_t>(first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4), 0x80, 0xBF};
        if (first == 0xE0) lead.low = 0xA0;
        if (first == 0xED) lead.high = 0x9F;
        if (first == 0xF0) lead.low = 0x90;
        if (first == 0xF4) lead.high = 0x8F;
    }
    return t;
}();

}  // namespace utf8

// Length of the well-formed UTF-8 sequence at p, a byte of 0x80 or above
// (shortest form, no surrogate, at most U+10FFFF): 0 where none begins
// there, -1 where the bytes up to end begin one that end cuts.
inline std::ptrdiff_t Utf8SequenceLength(const char* p, const char* end) {
    const utf8::Lead lead = utf8::kLeads[static_cast<std::uint8_t>(*p) - 0x80];
    if (lead.length == 0) return 0;
    const std::ptrdiff_t have = std::min<std::ptrdiff_t>(end - p, lead.length);
    if (have >= 2) {
        const auto second = static_cast<std::uint8_t>(p[1]);
        if (second < lead.low || second > lead.high) return 0;
    }
    for (std::ptrdiff_t k = 2; k < have; ++k)
        if ((static_cast<std::uint8_t>(p[k]) & 0xC0) != 0x80) return 0;
    return have == lead.length ? lead.length : -1;
}
