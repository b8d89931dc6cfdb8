// SPDX-License-Identifier: GPL-3.0-or-later
// make_cp932_table OUT: writes OUT, the C++ source of the tables declared
// in engine/jis/cp932_table.h, as glibc's iconv reads CP932: every single byte
// of 0x80 and above, every two-byte sequence with such a lead, and every
// code of the JIS X 0208 grid through its Shift-JIS form; and as it writes
// CP932: every character of the Basic Multilingual Plane, and the stand-in
// for each one that CP932 lacks where glibc's transliteration has one.
// Run by the build; fails, and writes nothing, when iconv cannot convert
// between CP932 and UTF-8.
#include <iconv.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/jis/cp932_table.h"
#include "engine/jis/jis_line.h"

namespace {

[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "make_cp932_table: %s\n", text.c_str());
    std::exit(1);
}

// The packed entry of what iconv reads from exactly these bytes when that is
// one character, 0 otherwise (an unassigned code, an incomplete or
// invalid sequence, or more than one character).
std::uint32_t ReadCharacter(iconv_t cd, const std::uint8_t* bytes, std::size_t size) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[2], out[16];
    std::memcpy(in, bytes, size);
    char* inAt = in;
    char* outAt = out;
    std::size_t inLeft = size, outLeft = sizeof out;
    if (iconv(cd, &inAt, &inLeft, &outAt, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return 0;
    const std::size_t length = sizeof out - outLeft;
    std::size_t characters = 0;
    for (std::size_t k = 0; k < length; ++k) characters += (static_cast<std::uint8_t>(out[k]) & 0xC0) != 0x80;
    if (characters != 1) return 0;
    if (length > 3) Fail("iconv reads a CP932 code as a character of more than three UTF-8 bytes; no entry holds it");
    std::uint32_t entry = static_cast<std::uint32_t>(length) << 24;
    for (std::size_t k = 0; k < length; ++k)
        entry |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(out[k])) << (8 * k);
    return entry;
}

// The UTF-8 of a code point of the Basic Multilingual Plane (0x80 and up).
std::string Utf8Of(std::uint32_t code) {
    std::string utf8;
    if (code < 0x800) {
        utf8 += static_cast<char>(0xC0 | (code >> 6));
    } else {
        utf8 += static_cast<char>(0xE0 | (code >> 12));
        utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    utf8 += static_cast<char>(0x80 | (code & 0x3F));
    return utf8;
}

// What iconv writes for one code point, or false where it writes nothing.
bool Write(iconv_t cd, std::uint32_t code, std::string& written) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string in = Utf8Of(code);
    char out[64];
    char* inAt = in.data();
    char* outAt = out;
    std::size_t inLeft = in.size(), outLeft = sizeof out;
    if (iconv(cd, &inAt, &inLeft, &outAt, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return false;
    written.assign(out, sizeof out - outLeft);
    return true;
}

// The CP932 bytes iconv writes for one code point, packed as in
// kUnicodeSjis; 0 where it writes none, or more than two bytes.
std::uint16_t WriteCharacter(iconv_t cd, std::uint32_t code) {
    std::string out;
    if (!Write(cd, code, out)) return 0;
    const auto byte = [&](std::size_t k) { return static_cast<std::uint16_t>(static_cast<std::uint8_t>(out[k])); };
    if (out.size() == 1) return byte(0);
    if (out.size() == 2) return static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
    return 0;
}

template <typename Entry>
void AppendTable(std::string& text, const char* declaration, const Entry* entries, std::size_t count) {
    text += declaration;
    text += " = {";
    char one[32];
    for (std::size_t k = 0; k < count; ++k) {
        std::snprintf(one, sizeof one, "%s0x%0*x,", k % 8 ? " " : "\n    ", static_cast<int>(2 * sizeof(Entry)),
                      static_cast<unsigned>(entries[k]));
        text += one;
    }
    text += "\n};\n";
}

[[noreturn]] void FailToOpen(const char* to, const char* from) {
    Fail(std::string("iconv cannot convert ") + from + " to " + to + " (" + std::strerror(errno) +
         "); the build reads its CP932 tables from glibc's gconv module CP932.so (Debian package libc6)");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) Fail("usage: make_cp932_table OUT");
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) FailToOpen("UTF-8", "CP932");

    static std::uint32_t byteTable[128], pairTable[128 * 256], gridTable[94 * 94];
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
        const std::uint8_t in[1] = {static_cast<std::uint8_t>(byte)};
        byteTable[byte - 0x80] = ReadCharacter(cd, in, 1);
    }
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
        for (unsigned trail = 0; trail <= 0xFF; ++trail) {
            const std::uint8_t in[2] = {static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail)};
            pairTable[(lead - 0x80) * 256 + trail] = ReadCharacter(cd, in, 2);
        }
    }
    for (unsigned first = 0x21; first <= 0x7E; ++first) {
        for (unsigned second = 0x21; second <= 0x7E; ++second) {
            const unsigned lead = jis::kPair.lead[first], trail = jis::kPair.trail[first & 1][second];
            const std::uint32_t entry = pairTable[(lead - 0x80) * 256 + trail];
            gridTable[(first - 0x21) * 94 + (second - 0x21)] = entry ? entry : kUtf8Replacement;
        }
    }
    iconv_close(cd);

    cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) FailToOpen("CP932", "UTF-8");
    static std::uint16_t unicodeTable[65536];
    // Surrogates are no characters; U+0000 stays 0 (see the header).
    for (std::uint32_t code = 0x80; code <= 0xFFFF; ++code)
        if (code < 0xD800 || code > 0xDFFF) unicodeTable[code] = WriteCharacter(cd, code);
    if (unicodeTable[0xA0] == 0) unicodeTable[0xA0] = 0x20;
    iconv_close(cd);

    // The stand-ins: glibc's transliteration to CP932 in the C.UTF-8
    // locale, whose tables hold Unicode's decompositions (é as e, a
    // combining accent as nothing) and the customary ASCII forms (© as
    // (C)).  Where it knows none it writes "?": no stand-in then, and none
    // longer than twice the character's UTF-8 (the room the log's writer
    // keeps).
    if (!std::setlocale(LC_ALL, "C.UTF-8"))
        Fail("the locale C.UTF-8, whose transliteration the build reads, is missing");
    cd = iconv_open("CP932//TRANSLIT", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) FailToOpen("CP932//TRANSLIT", "UTF-8");
    std::vector<std::uint16_t> standInCodes, standInAt;
    std::string standInBytes;
    for (std::uint32_t code = 0x80; code <= 0xFFFF; ++code) {
        std::string out;
        if (unicodeTable[code] != 0 || (code >= 0xD800 && code <= 0xDFFF) || !Write(cd, code, out)) continue;
        if (out.find('?') != std::string::npos || out.size() > 2 * Utf8Of(code).size()) continue;
        standInCodes.push_back(static_cast<std::uint16_t>(code));
        standInAt.push_back(static_cast<std::uint16_t>(standInBytes.size()));
        standInBytes += out;
    }
    standInAt.push_back(static_cast<std::uint16_t>(standInBytes.size()));
    if (standInBytes.size() > 0xFFFF) Fail("the stand-ins take more than 65,535 bytes; no offset holds them");
    iconv_close(cd);

    std::string text =
        "// Generated by make_cp932_table from glibc's iconv (CP932 to UTF-8 and\n"
        "// back); see engine/jis/cp932_table.h.\n"
        "#include \"engine/jis/cp932_table.h\"\n\n";
    AppendTable(text, "const std::uint32_t kJisGridUtf8[94 * 94]", gridTable, 94 * 94);
    AppendTable(text, "const std::uint32_t kSjisByteUtf8[128]", byteTable, 128);
    AppendTable(text, "const std::uint32_t kSjisPairUtf8[128 * 256]", pairTable, 128 * 256);
    AppendTable(text, "const std::uint16_t kUnicodeSjis[65536]", unicodeTable, 65536);
    const std::string count = std::to_string(standInCodes.size());
    text += "const std::size_t kStandInCount = " + count + ";\n";
    AppendTable(text, ("const std::uint16_t kStandInCodes[" + count + "]").c_str(), standInCodes.data(),
                standInCodes.size());
    AppendTable(text, ("const std::uint16_t kStandInAt[" + count + " + 1]").c_str(), standInAt.data(),
                standInAt.size());
    const std::vector<std::uint8_t> bytes(standInBytes.begin(), standInBytes.end());
    AppendTable(text, ("const std::uint8_t kStandInBytes[" + std::to_string(bytes.size()) + "]").c_str(), bytes.data(),
                bytes.size());

    FILE* file = std::fopen(argv[1], "wb");
    if (!file) Fail(std::string("cannot create ") + argv[1] + ": " + std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) {
        std::remove(argv[1]);
        Fail(std::string("cannot write ") + argv[1]);
    }
    return 0;
}
