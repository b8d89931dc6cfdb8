// SPDX-License-Identifier: GPL-3.0-or-later
// The Japanese text that nisaru-mailgen writes: LoadText fills a pool of
// paragraphs, already wrapped into ISO-2022-JP lines, and of short UTF-8
// phrases for subjects; Jis converts any other UTF-8 text the messages hold.
// The pool is filled once, before the first message, and only read after.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A run of count items from item first on.
struct Span {
    std::uint32_t first;
    std::uint32_t count;
};

extern std::string PoolText;              // every line's bytes, one after another
extern std::vector<Span> PoolLines;       // a line: its bytes in PoolText
extern std::vector<Span> Paragraphs;      // a paragraph: its lines in PoolLines
extern std::vector<std::string> Phrases;  // UTF-8

// Fills the pool from the troff pages under corpus, or from the built-in
// text when builtinText is set or the pages hold no Japanese text (a note on
// standard error says so in the second case).  Fails when the text yields
// no phrase.
void LoadText(const std::string& corpus, bool builtinText);

// The UTF-8 text in ISO-2022-JP, beginning and ending in ASCII, characters
// that ISO-2022-JP lacks left out; only after LoadText.
std::string Jis(std::string_view utf8);

// Supplied by the program: prints "nisaru-mailgen: text" on standard error
// and exits with status 1.
[[noreturn]] void Fail(const std::string& text);
