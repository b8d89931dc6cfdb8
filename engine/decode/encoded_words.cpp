// SPDX-License-Identifier: GPL-3.0-or-later
// Header values of the decode mode: RFC 2047 encoded words decoded word by
// word, the raw text between them, RFC 2231 parameters, and the forgiving
// Base64 that encoded words and bodies share.  GMime 3.2's own decoder
// joins the Base64 of adjacent words and stops at the first padding (since
// 3.2.13: GMime issue #150 on GitHub, jstedfast/gmime), which loses every
// word after a padded one (most ISO-2022-JP words end in padding); its
// parameter values come out of its own charset table.  So these few steps
// are ours, on the raw values that GMime's parser keeps.
//
// An encoded word is "=?" charset ["*" language] "?" B or Q "?" text "?=",
// the text holding no "?", wherever it stands (inside a word too, as mail
// readers take it).  B text is Base64 (below); in Q text "_" is a blank and
// "=" with two hex digits a byte.  The bytes of adjacent words (nothing
// but blanks between them, which are dropped) of one charset are joined
// before they are converted, since a sender may cut a character between
// two words.  Other text is ISO-2022-JP when it holds an escape sequence,
// UTF-8 when it is valid, else the message's charset, else the guess.
//
// Base64 here skips bytes outside its alphabet (line ends, blanks, junk),
// and padding ends a group of four, not the text: a group cut short gives
// the bytes its sextets hold (two give one, three give two), and decoding
// goes on after it.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "engine/base64.h"
#include "engine/decode/decode.h"
#include "engine/letters.h"

namespace {

// The bytes of a group of count sextets (the last in the low bits): three
// of four, two of three, one of two, none of one.
char* PutGroup(std::uint32_t bits, int count, char* o) {
    if (count < 2) return o;
    bits <<= 6 * (4 - count);
    *o++ = static_cast<char>(bits >> 16);
    if (count >= 3) *o++ = static_cast<char>(bits >> 8);
    if (count == 4) *o++ = static_cast<char>(bits);
    return o;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The value on one line: line ends dropped (the blanks of a folded line
// stay), blanks at both ends trimmed.
std::string Unfold(std::string_view raw) {
    while (!raw.empty() && (IsBlank(raw.front()) || raw.front() == '\r' || raw.front() == '\n')) raw.remove_prefix(1);
    while (!raw.empty() && (IsBlank(raw.back()) || raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    std::string line;
    line.reserve(raw.size());
    for (std::size_t lf; (lf = raw.find('\n')) != std::string_view::npos;) {
        line.append(raw.substr(0, lf));
        raw.remove_prefix(lf + 1);
    }
    line.append(raw);
    if (line.find('\r') != std::string::npos) line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    return line;
}

// Raw text of a header: see the top of the file.
void AppendRawText(std::string_view bytes, const Charset& fallback, std::string& out) {
    Charset from{CharsetKind::Utf8, "", false};
    if (HasEscapeSequence(bytes)) {
        from = CharsetOfLabel("iso-2022-jp");
    } else if (!IsUtf8(bytes)) {
        from = fallback.kind == CharsetKind::Iconv ? fallback : GuessCharset(bytes);
    }
    out += TextToUtf8(from, bytes);
}

struct EncodedWord {
    std::size_t begin = 0, end = 0;  // "=?" up to behind "?="
    std::string_view charset;        // its label, without a language
    char encoding = 'B';             // B or Q, in upper case
    std::string_view text;
};

// The encoded word that begins at at ("=?"), if one does.
bool WordAt(std::string_view s, std::size_t at, EncodedWord& w) {
    const std::size_t charsetEnd = s.find('?', at + 2);
    if (charsetEnd == std::string_view::npos || charsetEnd == at + 2 || charsetEnd + 2 >= s.size()) return false;
    std::string_view label = s.substr(at + 2, charsetEnd - at - 2);
    if (std::any_of(label.begin(), label.end(), [](char c) { return IsBlank(c) || c == '='; })) return false;
    const char encoding = static_cast<char>(s[charsetEnd + 1] & ~0x20);
    if ((encoding != 'B' && encoding != 'Q') || s[charsetEnd + 2] != '?') return false;
    const std::size_t textBegin = charsetEnd + 3;
    const std::size_t textEnd = s.find('?', textBegin);
    if (textEnd == std::string_view::npos || textEnd + 1 >= s.size() || s[textEnd + 1] != '=') return false;
    if (const std::size_t star = label.find('*'); star != std::string_view::npos) label = label.substr(0, star);
    w = {at, textEnd + 2, label, encoding, s.substr(textBegin, textEnd - textBegin)};
    return true;
}

void AppendWordBytes(const EncodedWord& w, std::string& bytes) {
    if (w.encoding == 'B') {
        Base64Decoder d;
        DecodeBase64(d, w.text, bytes);
        EndBase64(d, bytes);
        return;
    }
    for (std::size_t k = 0; k < w.text.size(); ++k) {
        const char c = w.text[k];
        int high, low;
        if (c == '_') {
            bytes += ' ';
        } else if (c == '=' && k + 2 < w.text.size() && (high = HexValue(w.text[k + 1])) >= 0 &&
                   (low = HexValue(w.text[k + 2])) >= 0) {
            bytes += static_cast<char>(high * 16 + low);
            k += 2;
        } else {
            bytes += c;
        }
    }
}

bool SameLabel(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// A run of adjacent words of one charset, its bytes joined.
void AppendWords(std::string_view label, const std::string& bytes, std::string& out) {
    const Charset charset = CharsetOfLabel(label);
    out += TextToUtf8(charset, bytes);
}

// One line of UTF-8: line ends that encoded words held become blanks, NUL
// and 0x1A (which no header text holds, and which a log never shows in a
// header) are dropped, and blanks at the end go.
void EndValue(std::string& value) {
    std::erase_if(value, [](char c) { return c == '\0' || c == '\x1A'; });
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    value.erase(value.find_last_not_of(" \t") + 1);
}

bool PlainAscii(std::string_view s) {
    const auto special = [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == '\x1B'; };
    return s.find("=?") == std::string_view::npos && std::none_of(s.begin(), s.end(), special);
}

// The decoded value of text already on one line.
std::string DecodeLine(std::string_view line, const Charset& fallback) {
    if (PlainAscii(line)) return std::string(line);
    std::string value;
    std::string label, bytes;  // the run of words being joined
    std::size_t rawFrom = 0;   // where the text not yet written begins
    bool inRun = false;
    auto endRun = [&] {
        if (inRun) AppendWords(label, bytes, value);
        inRun = false;
        bytes.clear();
    };
    for (std::size_t at = line.find("=?"); at != std::string_view::npos; at = line.find("=?", at)) {
        EncodedWord w;
        if (!WordAt(line, at, w)) {
            at += 2;
            continue;
        }
        const std::string_view between = line.substr(rawFrom, at - rawFrom);
        const bool adjacent = inRun && std::all_of(between.begin(), between.end(), IsBlank);
        if (!adjacent) {
            endRun();
            AppendRawText(between, fallback, value);
        }
        if (adjacent && !SameLabel(label, w.charset)) endRun();
        if (!inRun) label.assign(w.charset);
        inRun = true;
        AppendWordBytes(w, bytes);
        rawFrom = at = w.end;
    }
    endRun();
    AppendRawText(line.substr(rawFrom), fallback, value);
    return value;
}

// --- Parameters ----------------------------------------------------------------

struct Parameter {
    std::string name;   // as written, in lower case
    std::string value;  // unquoted
};

bool IsSjisLead(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }
bool IsSjisTrail(unsigned char byte) { return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC); }

// The bytes of a quoted string from at (behind its opening quote) onto
// value, "\\" taking the byte after it as it is; returns the position of
// the closing quote.  A raw Shift-JIS value (sjis) keeps the trail byte
// behind each lead byte as it is too, since that may be a backslash (表 is
// 0x95 0x5C); a quote is no trail byte, so one behind a lead byte (a
// Latin-1 or EUC-JP name read as Shift-JIS) still closes the string.
std::size_t Unquote(std::string_view s, std::size_t at, bool sjis, std::string& value) {
    for (; at < s.size() && s[at] != '"'; ++at) {
        const bool lead = sjis && at + 1 < s.size() && IsSjisLead(static_cast<unsigned char>(s[at])) &&
                          IsSjisTrail(static_cast<unsigned char>(s[at + 1]));
        if ((s[at] == '\\' || lead) && at + 1 < s.size()) {
            if (lead) value += s[at];
            ++at;
        }
        value += s[at];
    }
    return at;
}

// The parameters after the value's first ";": name "=" token or quoted
// string, each up to the next ";" (loosely, as mailers write them).
std::vector<Parameter> Parameters(std::string_view s) {
    std::vector<Parameter> list;
    std::size_t at = s.find(';');
    while (at != std::string_view::npos && at < s.size()) {
        ++at;  // past ";"
        while (at < s.size() && IsBlank(s[at])) ++at;
        const std::size_t nameBegin = at;
        while (at < s.size() && s[at] != '=' && s[at] != ';' && !IsBlank(s[at])) ++at;
        Parameter p;
        p.name.assign(s.substr(nameBegin, at - nameBegin));
        AsciiLower(p.name);
        while (at < s.size() && IsBlank(s[at])) ++at;
        if (at >= s.size() || s[at] != '=') {
            at = s.find(';', at);
            continue;
        }
        ++at;
        while (at < s.size() && IsBlank(s[at])) ++at;
        if (at < s.size() && s[at] == '"') {
            const std::size_t open = at + 1;
            at = Unquote(s, open, false, p.value);
            if (!IsUtf8(p.value)) {
                p.value.clear();
                at = Unquote(s, open, true, p.value);
            }
            at = s.find(';', at);
        } else {
            const std::size_t end = std::min(s.find(';', at), s.size());
            std::string_view token = s.substr(at, end - at);
            while (!token.empty() && IsBlank(token.back())) token.remove_suffix(1);
            p.value.assign(token);
            at = end;
        }
        if (!p.name.empty()) list.push_back(std::move(p));
        if (at == s.size()) break;
    }
    return list;
}

void AppendPercentDecoded(std::string_view s, std::string& out) {
    for (std::size_t k = 0; k < s.size(); ++k) {
        int high, low;
        if (s[k] == '%' && k + 2 < s.size() && (high = HexValue(s[k + 1])) >= 0 && (low = HexValue(s[k + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            k += 2;
        } else {
            out += s[k];
        }
    }
}

}  // namespace

void DecodeBase64(Base64Decoder& d, std::string_view text, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    std::uint32_t bits = d.bits;
    int count = d.count;
    const std::size_t at = out.size();
    // Never more bytes than the text has, and the three of an open group.
    out.resize(at + text.size() + 3);
    char* o = out.data() + at;
    while (p < end) {
        // Four sextets in a row, the common case.
        if (count == 0 && end - p >= 4) {
            const unsigned a = base64::Value(p[0]), b = base64::Value(p[1]);
            const unsigned c = base64::Value(p[2]), e = base64::Value(p[3]);
            if (((a | b | c | e) & base64::kNotALetter) == 0) {
                const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                                        static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(e);
                o = PutGroup(v, 4, o);
                p += 4;
                continue;
            }
        }
        const unsigned char byte = *p++;
        const unsigned sextet = base64::Value(byte);
        if (sextet != base64::kNotALetter) {
            bits = bits << 6 | static_cast<std::uint32_t>(sextet);
            if (++count < 4) continue;
        } else if (byte != '=') {
            continue;
        }
        o = PutGroup(bits, count, o);
        bits = 0;
        count = 0;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    d.bits = bits;
    d.count = count;
}

bool IsBase64Text(std::string_view sample) {
    std::size_t lines = 0, others = 0;
    for (std::size_t from = 0; from < sample.size();) {
        std::size_t lf = sample.find('\n', from);
        if (lf == std::string_view::npos) lf = sample.size();
        std::string_view line = sample.substr(from, lf - from);
        while (!line.empty() && (line.back() == '\r' || IsBlank(line.back()))) line.remove_suffix(1);
        if (!line.empty()) {
            ++lines;
            others += std::any_of(line.begin(), line.end(), [](char c) {
                return c != '=' && base64::Value(static_cast<unsigned char>(c)) == base64::kNotALetter;
            });
        }
        from = lf + 1;
    }
    return others * 2 <= lines;
}

void EndBase64(Base64Decoder& d, std::string& out) {
    char bytes[3];
    out.append(bytes, static_cast<std::size_t>(PutGroup(d.bits, d.count, bytes) - bytes));
    d = Base64Decoder{};
}

std::string RawTextToUtf8(std::string_view bytes, const Charset& fallback) {
    std::string text;
    AppendRawText(bytes, fallback, text);
    return text;
}

std::string DecodeHeaderValue(std::string_view raw, const Charset& fallback) {
    std::string value = DecodeLine(Unfold(raw), fallback);
    EndValue(value);
    return value;
}

std::string DecodeParameter(std::string_view raw, std::string_view name, const Charset& fallback) {
    const std::string line = Unfold(raw);
    const std::vector<Parameter> list = Parameters(line);
    // RFC 2231: name*=charset'language'%XX..., or the pieces name*0,
    // name*1*, ... in any order, "*" behind the number marking a piece in
    // %XX form; the charset stands in front of the first piece.
    std::map<int, const Parameter*> pieces;
    const Parameter* whole = nullptr;
    const Parameter* plain = nullptr;
    for (const Parameter& p : list) {
        const std::string_view n = p.name;
        if (n.size() < name.size() || n.substr(0, name.size()) != name) continue;
        const std::string_view rest = n.substr(name.size());
        if (rest.empty()) {
            if (!plain) plain = &p;
        } else if (rest == "*") {
            if (!whole) whole = &p;
        } else if (rest[0] == '*') {
            std::string_view number = rest.substr(1);
            if (!number.empty() && number.back() == '*') number.remove_suffix(1);
            if (number.empty() || number.size() > 4 ||
                !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            pieces.emplace(std::stoi(std::string(number)), &p);
        }
    }
    if (whole || !pieces.empty()) {
        std::string label, bytes;
        bool first = true;
        auto add = [&](const Parameter& p, bool encoded) {
            std::string_view v = p.value;
            if (first && encoded) {
                // charset'language' in front of the first piece
                const std::size_t quote = v.find('\'');
                const std::size_t second = quote == std::string_view::npos ? quote : v.find('\'', quote + 1);
                if (second != std::string_view::npos) {
                    label.assign(v.substr(0, quote));
                    v.remove_prefix(second + 1);
                }
            }
            first = false;
            if (encoded)
                AppendPercentDecoded(v, bytes);
            else
                bytes.append(v);
        };
        if (whole)
            add(*whole, true);
        else
            for (const auto& [number, p] : pieces) add(*p, p->name.back() == '*');
        std::string value;
        if (label.empty())
            AppendRawText(bytes, fallback, value);
        else
            value = TextToUtf8(CharsetOfLabel(label), bytes);
        EndValue(value);
        return value;
    }
    if (!plain) return {};
    std::string value = DecodeLine(plain->value, fallback);
    EndValue(value);
    return value;
}
