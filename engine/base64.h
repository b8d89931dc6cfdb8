// SPDX-License-Identifier: GPL-3.0-or-later
// The Base64 alphabet of RFC 2045 as one table, for both readings, which
// part over the bytes outside it:
//   the byte rules' header decoder  every other byte is a letter of value 0
//                                   ("=" and "?" in a group included);
//   the decode mode                 every other byte is skipped (line ends,
//                                   blanks, junk), "=" ends a group.
// Internal to the engine.
#pragma once

#include <cstdint>

namespace base64 {

// What the table holds for a byte outside the alphabet.
constexpr std::uint8_t kNotALetter = 0x40;

// A letter's value, 0..63; kNotALetter for every other byte.
inline constexpr auto kValues = [] {
    struct {
        std::uint8_t value[256];
    } t{};
    for (auto& v : t.value) v = kNotALetter;
    for (int b = 'A'; b <= 'Z'; ++b) t.value[b] = static_cast<std::uint8_t>(b - 'A');
    for (int b = 'a'; b <= 'z'; ++b) t.value[b] = static_cast<std::uint8_t>(b - 'a' + 26);
    for (int b = '0'; b <= '9'; ++b) t.value[b] = static_cast<std::uint8_t>(b - '0' + 52);
    t.value[static_cast<unsigned char>('+')] = 62;
    t.value[static_cast<unsigned char>('/')] = 63;
    return t;
}();

// The byte rules' value of a byte: 0 outside the alphabet.
constexpr std::uint8_t RulesValue(std::uint8_t byte) { return kValues.value[byte] & 0x3F; }

// The decode mode's value of a byte: kNotALetter for one that it skips.
constexpr std::uint8_t Value(std::uint8_t byte) { return kValues.value[byte]; }

}  // namespace base64
