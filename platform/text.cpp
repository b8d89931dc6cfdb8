// Shift-JIS system texts with marked file names, to UTF-8 and to the
// locale's encoding, through glibc iconv.
#include "platform/text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/pm.h"

namespace {

constexpr char SO = 0x0E;
constexpr char SI = 0x0F;
constexpr char DLE = 0x10;

// Converts with iconv, replacing each sequence it cannot take by the
// replacement text and going on behind it.
std::string Convert(const char* to, const char* from, std::string_view in, std::string_view replacement) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
    std::string out;
    char buffer[1024];
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    while (left > 0) {
        char* dst = buffer;
        std::size_t room = sizeof buffer;
        std::size_t rc = iconv(cd, &src, &left, &dst, &room);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out.append(replacement);
            ++src;
            --left;
        }
    }
    iconv_close(cd);
    return out;
}

// Length of the UTF-8 sequence at s that is valid and printable, 0 if none.
std::size_t PrintableUtf8(const unsigned char* s, std::size_t n) {
    unsigned char b = s[0];
    if (b < 0x20 || b == 0x7F) return 0;
    if (b < 0x80) return 1;
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || b > 0xF4 || n < len) return 0;
    std::uint32_t cp = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (s[k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (cp >= 0x80 && cp < 0xA0) return 0;  // C1 controls
    return len;
}

std::string PathForDisplay(std::string_view path) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(path.data());
    std::size_t i = 0;
    while (i < path.size()) {
        if (std::size_t len = PrintableUtf8(s + i, path.size() - i)) {
            out.append(path.substr(i, len));
            i += len;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[s[i] >> 4];
            out += kHex[s[i] & 0x0F];
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string PathText(std::string_view path) {
    std::string out(1, SO);
    for (char c : path) {
        if (c == SO || c == SI || c == DLE) out += DLE;
        out += c;
    }
    out += SI;
    return out;
}

std::string TextToUtf8(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t so = text.find(SO, i);
        out += Convert("UTF-8", "CP932", text.substr(i, so == std::string_view::npos ? std::string_view::npos : so - i),
                       "\xEF\xBF\xBD");
        if (so == std::string_view::npos) break;
        std::string path;
        std::size_t k = so + 1;
        for (; k < text.size() && text[k] != SI; ++k) {
            if (text[k] == DLE && k + 1 < text.size()) ++k;
            path += text[k];
        }
        out += PathForDisplay(path);
        i = k + 1;
    }
    return out;
}

std::string TextToLocale(std::string_view text) {
    std::string utf8 = TextToUtf8(text);
    const char* codeset = nl_langinfo(CODESET);
    // A plain C locale says ASCII, which would turn every Japanese text into
    // question marks; terminals of today read UTF-8, so that is written.
    if (!codeset || !std::strcmp(codeset, "UTF-8") || !std::strcmp(codeset, "ANSI_X3.4-1968")) return utf8;
    return Convert((std::string(codeset) + "//TRANSLIT").c_str(), "UTF-8", utf8, "?");
}
