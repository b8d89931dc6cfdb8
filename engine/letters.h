// SPDX-License-Identifier: GPL-3.0-or-later
// The one letter-case rule of the mail rules: where a keyword is compared
// without regard to case, only the ASCII letters a..z fold to A..Z, byte by
// byte; every other byte, 0x80..0xFF included, must match exactly.
#pragma once

#include <cstddef>
#include <string>

// Whether the n bytes at p equal the keyword, written in upper case.
inline bool FoldedEqual(const char* p, const char* keyword, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        const char key = keyword[k];
        const bool same = key >= 'A' && key <= 'Z' ? (p[k] | 0x20) == (key | 0x20) : p[k] == key;
        if (!same) return false;
    }
    return true;
}

// The ASCII letters of s in lower case, every other byte as it is.
inline void AsciiLower(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}
