// SPDX-License-Identifier: GPL-3.0-or-later
// The CP932 tables of the UTF-8 line converter and of the decode mode's
// Shift-JIS log, generated at build time from glibc's iconv by
// tools/make_cp932_table.cpp.
//
// Every entry of the CP932 to UTF-8 tables is one character's UTF-8 bytes
// packed little-endian into the low three bytes, the count of bytes in the
// top byte; 0 where iconv reads no single character from exactly those
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// U+FFFD, EF BF BD, as an entry.
constexpr std::uint32_t kUtf8Replacement = 0x03BDBFEF;

// The JIS X 0208 grid, both bytes 0x21..0x7E, at (first - 0x21) * 94 +
// (second - 0x21): the character of the pair's Shift-JIS form, U+FFFD
// where there is none (every entry is a character).
extern const std::uint32_t kJisGridUtf8[94 * 94];
// Single bytes 0x80..0xFF at byte - 0x80.
extern const std::uint32_t kSjisByteUtf8[128];
// Two-byte sequences with a lead of 0x80..0xFF at (lead - 0x80) * 256 + trail.
extern const std::uint32_t kSjisPairUtf8[128 * 256];
// Each character of the Basic Multilingual Plane at its code point, as
// iconv writes it in CP932 (UTF-8 to CP932, with its stand-ins for the JIS
// forms, U+301C WAVE DASH as 0x81 0x60, ...): a two-byte code as lead * 256
// + trail, a single byte as itself; 0 where iconv writes none.  U+0000 is
// 0 too (the caller copies every byte below 0x80), and U+00A0 NO-BREAK
// SPACE is the blank 0x20, as Windows writes it.
extern const std::uint16_t kUnicodeSjis[65536];
// The stand-ins of the characters of the Basic Multilingual Plane that
// kUnicodeSjis lacks, as glibc's transliteration writes them in CP932 (its
// tables hold Unicode's decompositions: é as e, © as (C), a combining
// accent as nothing): the codes, ascending; where each one's CP932 bytes
// begin in kStandInBytes, and behind the last its end.  A character that
// has none is left out.
extern const std::size_t kStandInCount;
extern const std::uint16_t kStandInCodes[];
extern const std::uint16_t kStandInAt[];
extern const std::uint8_t kStandInBytes[];
