// SPDX-License-Identifier: GPL-3.0-or-later
// The encoded-word decoding of a header line read byte by byte, as plainly
// as it can be written: the reference that the tests and fuzz targets hold
// DecodeHeaderLine and the block kernel's decoded headers to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline std::string ModelDecodeHeader(std::string_view line) {
    // A position past the end reads as a zero byte.
    const auto at = [&](std::size_t k) -> unsigned char {
        return k < line.size() ? static_cast<unsigned char>(line[k]) : 0;
    };
    const auto value = [](unsigned char b) -> unsigned {
        if (b >= 'A' && b <= 'Z') return b - 'A';
        if (b >= 'a' && b <= 'z') return b - 'a' + 26;
        if (b >= '0' && b <= '9') return b - '0' + 52;
        return b == '+' ? 62 : b == '/' ? 63 : 0;
    };
    const auto prefixAt = [&](std::size_t i) {
        const std::string_view prefix = "=?ISO-2022-JP?B?";
        if (line.size() - i < prefix.size()) return false;
        for (std::size_t k = 0; k < prefix.size(); ++k) {
            unsigned char b = at(i + k);
            if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
            if (b != static_cast<unsigned char>(prefix[k])) return false;
        }
        return true;
    };
    std::string out;
    bool inside = false;
    std::size_t i = 0;
    while (i < line.size()) {
        if (prefixAt(i)) {
            inside = true;
            i += 16;
        } else if (inside && at(i) == '?') {
            inside = false;
            i += 2;
        } else if (inside) {
            unsigned v = value(at(i)) * 64 + value(at(i + 1));
            out += static_cast<char>(v >> 4);
            if (at(i + 2) != '=') {
                v = (v & 0x0F) * 64 + value(at(i + 2));
                out += static_cast<char>(v >> 2);
                if (at(i + 3) != '=') out += static_cast<char>((v & 0x03) * 64 + value(at(i + 3)));
            }
            i += 4;
        } else {
            out += line[i++];
        }
    }
    return out;
}
