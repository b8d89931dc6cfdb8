// SPDX-License-Identifier: GPL-3.0-or-later
// The looks at a file's first bytes: see shell/mail_looks.h.
#include "shell/mail_looks.h"

#include <algorithm>
#include <iterator>

#include "engine/nisaru.h"

bool ReadHead(const std::string& path, std::string& head, Compression& kind, FileFailure& failure, std::size_t bytes) {
    InputFile f;
    head.clear();
    kind = Compression::None;
    if (InputOpen(f, path)) {
        head.resize(bytes);
        std::size_t got = 0;
        while (got < head.size())
            if (const std::size_t n = InputRead(f, head.data() + got, head.size() - got))
                got += n;
            else
                break;
        head.resize(got);
        kind = f.decoding.kind;
    }
    failure = f;
    InputClose(f);
    return failure.error == 0;
}

namespace {

constexpr std::string_view kFrom = "From ";
constexpr std::size_t kHeaderLinesLooked = 10;
// The escape sequences of ISO-2022-JP text.
constexpr std::string_view kJisEscapes[] = {"\x1b$B", "\x1b$@", "\x1b(B", "\x1b(J"};

std::string_view FirstLine(std::string_view head) { return head.substr(0, head.find('\n')); }

// The start of a line as the conversion reads it: CR and 0x1A dropped.
std::string LineStart(std::string_view line) {
    std::string start;
    for (char c : line.substr(0, 80))
        if (c != '\r' && c != 0x1A) start += c;
    return start;
}

}  // namespace

bool StartsAsMailbox(std::string_view head) { return LineStart(FirstLine(head)).starts_with(kFrom); }

bool IsPlainlyMailFile(std::string_view head) {
    const std::size_t lf = head.find('\n');
    if (!head.starts_with(kFrom) || lf == std::string_view::npos) return false;
    if (head.substr(0, lf).find('\r') == std::string_view::npos) return true;
    // Lines in CR LF, as a log's: what no log holds.  A part after a
    // message's first the rules drop from every log; an escape sequence
    // none of the byte rules' logs keeps, and 7-bit text is no log's of
    // Japanese mail (Shift-JIS and UTF-8 have bytes of 0x80 and above).
    const bool escapes = std::any_of(std::begin(kJisEscapes), std::end(kJisEscapes),
                                     [&](std::string_view e) { return head.find(e) != std::string_view::npos; });
    const bool sevenBit =
        std::all_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return RulesDropALine(head) || (escapes && sevenBit);
}

bool LooksLikeMail(std::string_view head) {
    if (head.find('\0') != std::string_view::npos) return false;
    for (std::size_t k = 0; k < kHeaderLinesLooked && !head.empty(); ++k) {
        const std::string_view whole = FirstLine(head);
        const std::string line = LineStart(whole);
        if (line.starts_with(kFrom)) return true;
        const std::size_t name =
            line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-");
        if (name > 0 && name != std::string::npos && line[name] == ':') return true;
        head.remove_prefix(std::min(head.size(), whole.size() + 1));
    }
    return false;
}
