// SPDX-License-Identifier: GPL-3.0-or-later
// make_texts TEXTS SJIS_HEADER UTF8_HEADER: reads the program's texts in
// UTF-8 from TEXTS (resources/texts.txt, which says how an entry is
// written) and writes each as a C++ constant of its name: in Shift-JIS, as
// glibc's iconv writes CP932, into SJIS_HEADER (resources/texts.h), and as
// it stands into UTF8_HEADER (resources/texts_utf8.h, namespace utf8).
// Run by the build; fails, and leaves neither header, on a line it cannot
// read, a name given twice, bytes that are no UTF-8, and a character that
// CP932 lacks or reads back as another one (the tests' UTF-8 text would then
// differ from what the program shows).
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One character of a text: its UTF-8 bytes and its CP932 bytes.
struct Character {
    std::string utf8;
    std::string sjis;
};

struct Text {
    std::string name;
    std::vector<Character> characters;
};

[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "make_texts: %s\n", text.c_str());
    std::exit(1);
}

// The length of the UTF-8 sequence that starts text, 0 where none does (a
// stray, cut or overlong sequence, a surrogate, a code beyond U+10FFFF).
std::size_t Utf8Length(std::string_view text, char32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(0);
    std::size_t length;
    char32_t least;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, least = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, least = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, least = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(k) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// All that cd writes for in, or false where it stops short of the end.
bool Convert(iconv_t cd, std::string_view in, std::string& out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char buffer[16];
    char* inAt = const_cast<char*>(in.data());
    char* outAt = buffer;
    std::size_t inLeft = in.size(), outLeft = sizeof buffer;
    if (iconv(cd, &inAt, &inLeft, &outAt, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return false;
    out.assign(buffer, sizeof buffer - outLeft);
    return true;
}

std::string CodeName(char32_t code) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
    return name;
}

// The text between the quotes that start at line[at], its escapes
// resolved; at is left behind the closing quote.
std::string Unquote(const std::string& where, std::string_view line, std::size_t& at) {
    std::string text;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
        const unsigned char c = static_cast<unsigned char>(line[at]);
        if (c < 0x20 || c == 0x7F) Fail(where + "a control character in the text; a line break is written \\n");
        if (c != '\\') {
            text += line[at];
            continue;
        }
        if (++at == line.size()) break;
        switch (line[at]) {
            case 'n': text += '\n'; break;
            case '"': text += '"'; break;
            case '\\': text += '\\'; break;
            default: Fail(where + "\\" + line[at] + " is no escape of a text (\\n, \\\" and \\\\ are)");
        }
    }
    if (at == line.size()) Fail(where + "the text has no closing double quote");
    ++at;
    return text;
}

// The text of one entry line, cut into characters with their CP932 bytes.
Text ReadEntry(const std::string& where, std::string_view line, std::size_t at, iconv_t toSjis, iconv_t fromSjis) {
    const auto isBlank = [&](std::size_t k) { return k < line.size() && (line[k] == ' ' || line[k] == '\t'); };
    const auto isNameByte = [&](std::size_t k, bool first) {
        if (k >= line.size()) return false;
        const char c = line[k];
        return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
    };
    Text entry;
    const std::size_t nameStart = at;
    while (isNameByte(at, at == nameStart)) ++at;
    entry.name = std::string(line.substr(nameStart, at - nameStart));
    if (entry.name.empty() || !isBlank(at)) Fail(where + "an entry is a name, a blank and its text in double quotes");
    while (isBlank(at)) ++at;
    if (at == line.size() || line[at] != '"') Fail(where + "the text of " + entry.name + " is not in double quotes");
    const std::string text = Unquote(where, line, at);
    while (isBlank(at)) ++at;
    if (at < line.size() && line[at] != '#') Fail(where + "more after the text of " + entry.name);

    for (std::size_t k = 0; k < text.size();) {
        char32_t code;
        const std::size_t length = Utf8Length(std::string_view(text).substr(k), code);
        if (length == 0) Fail(where + "the text of " + entry.name + " is no UTF-8");
        Character character{text.substr(k, length), {}};
        std::string back;
        if (!Convert(toSjis, character.utf8, character.sjis))
            Fail(where + CodeName(code) + " " + character.utf8 + " in " + entry.name + " has no CP932 form");
        if (!Convert(fromSjis, character.sjis, back) || back != character.utf8) {
            char32_t backCode = 0;
            if (!back.empty()) Utf8Length(back, backCode);
            Fail(where + CodeName(code) + " " + character.utf8 + " in " + entry.name + " reads back from CP932 as " +
                 CodeName(backCode) + " " + back + ", which is what the program would show");
        }
        entry.characters.push_back(std::move(character));
        k += length;
    }
    return entry;
}

std::vector<Text> ReadTexts(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (!file) Fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
    std::string content;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) content.append(buffer, got);
    const bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) Fail(std::string("cannot read ") + path);

    iconv_t toSjis = iconv_open("CP932", "UTF-8"), fromSjis = iconv_open("UTF-8", "CP932");
    if (toSjis == reinterpret_cast<iconv_t>(-1) || fromSjis == reinterpret_cast<iconv_t>(-1))
        Fail(std::string("iconv cannot convert between UTF-8 and CP932 (") + std::strerror(errno) +
             "); the build writes the texts in Shift-JIS through glibc's gconv module CP932.so (Debian package libc6)");
    std::vector<Text> texts;
    std::set<std::string> names;
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < content.size();) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string_view line = std::string_view(content).substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        const std::string where = std::string(path) + ":" + std::to_string(lineNumber) + ": ";
        const std::size_t at = line.find_first_not_of(" \t");
        if (at == std::string_view::npos || line[at] == '#') continue;
        Text entry = ReadEntry(where, line, at, toSjis, fromSjis);
        if (!names.insert(entry.name).second) Fail(where + entry.name + " is given twice");
        texts.push_back(std::move(entry));
    }
    iconv_close(toSjis);
    iconv_close(fromSjis);
    if (texts.empty()) Fail(std::string(path) + " holds no text");
    return texts;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The constant's definition: in Shift-JIS with every byte of a character
// beyond ASCII as a hex escape (a literal closed where a hex digit follows
// one), or in UTF-8 as it stands; cut into literals of some 90 bytes
// between characters.
std::string Definition(const Text& text, bool sjis) {
    std::string literals = "\"", piece;
    bool afterHex = false;
    for (const Character& character : text.characters) {
        if (piece.size() >= 90) {
            literals += piece + "\"\n    \"";
            piece.clear();
            afterHex = false;
        }
        const bool escaped = sjis && static_cast<unsigned char>(character.utf8[0]) >= 0x80;
        for (const char c : sjis ? character.sjis : character.utf8) {
            if (escaped) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
                piece += escape;
            } else if (c == '\n') {
                piece += "\\n";
            } else {
                if (afterHex && IsHexDigit(c)) piece += "\" \"";
                if (c == '"' || c == '\\') piece += '\\';
                piece += c;
            }
            afterHex = escaped;
        }
    }
    literals += piece + "\"";
    return "inline constexpr char " + text.name + "[] =\n    " + literals + ";\n";
}

// Writes text to path; what went wrong, or nothing.
std::string Write(const char* path, const std::string& text) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return std::string("cannot create ") + path + ": " + std::strerror(errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) {
        std::remove(path);
        return std::string("cannot write ") + path;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) Fail("usage: make_texts TEXTS SJIS_HEADER UTF8_HEADER");
    const std::vector<Text> texts = ReadTexts(argv[1]);

    const std::string origin =
        "// Generated by make_texts from resources/texts.txt, where the texts are\n"
        "// written (in UTF-8) and explained.\n";
    std::string sjis = origin +
                       "// The program's texts in Shift-JIS (code page 932), as the program stores\n"
                       "// and shows them.\n"
                       "#pragma once\n";
    std::string utf8 = origin +
                       "// The program's texts in UTF-8, for the tests: what the program shows\n"
                       "// where it shows UTF-8.\n"
                       "#pragma once\n\n"
                       "namespace utf8 {\n";
    for (const Text& text : texts) {
        sjis += "\n" + Definition(text, true);
        utf8 += "\n" + Definition(text, false);
    }
    utf8 += "\n}  // namespace utf8\n";

    if (const std::string failure = Write(argv[2], sjis); !failure.empty()) Fail(failure);
    if (const std::string failure = Write(argv[3], utf8); !failure.empty()) {
        std::remove(argv[2]);
        Fail(failure);
    }
    return 0;
}
