// SPDX-License-Identifier: GPL-3.0-or-later
// Shift-JIS system texts with marked file names, to UTF-8 and to the
// locale's encoding, through glibc iconv; the locale and the catalogue of
// the program's own messages, through glibc gettext.
#include "platform/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <libintl.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

constexpr char SO = 0x0E;
constexpr char SI = 0x0F;
constexpr char DLE = 0x10;
constexpr char DC1 = 0x11;

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// The converters, opened when first needed and kept.
enum Direction { SjisToUtf8, LocaleToUtf8, Utf8ToLocale, kDirections };
iconv_t Converters[kDirections] = {kNoConverter, kNoConverter, kNoConverter};
bool Opened[kDirections] = {};

iconv_t Converter(Direction d) {
    if (!Opened[d]) {
        Opened[d] = true;
        const char* codeset = LocaleCodeset();
        if (d == SjisToUtf8) Converters[d] = iconv_open("UTF-8", "CP932");
        if (d == LocaleToUtf8) Converters[d] = iconv_open("UTF-8", codeset ? codeset : "UTF-8");
        if (d == Utf8ToLocale && codeset)
            Converters[d] = iconv_open((std::string(codeset) + "//TRANSLIT").c_str(), "UTF-8");
    }
    return Converters[d];
}

// Converts with the direction's converter, replacing each sequence it
// cannot take by the replacement text and going on behind it.
std::string Convert(Direction d, std::string_view in, std::string_view replacement) {
    iconv_t cd = Converter(d);
    if (cd == kNoConverter) return std::string(in);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the initial state
    std::string out;
    IconvAppend(cd, in, replacement, false, out);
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

// The catalogue's domain: share/locale/LANGUAGE/LC_MESSAGES/nisaru.mo.
constexpr char kDomain[] = "nisaru";

// The locale of the messages as the environment names it: LC_ALL, else
// LC_MESSAGES, else LANG.
std::string MessagesLocaleName() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return {};
}

// share/locale beside the program's bin directory (an installation, with
// any prefix), else the build tree's share/locale beside the program (or
// beside the directory of the tests), else where the build installs it.
// The Japanese catalogue, the one the program brings, shows which it is.
std::string CatalogueDirectory() {
    std::error_code ignored;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
    const std::filesystem::path here = program.parent_path();
    for (const std::filesystem::path& dir : {here.parent_path() / "share/locale", here / "share/locale"})
        if (std::filesystem::exists(dir / "ja/LC_MESSAGES" / (std::string(kDomain) + ".mo"), ignored)) return dir;
    return NISARU_LOCALEDIR;
}

std::string Marked(char opener, std::string_view text) {
    std::string out(1, opener);
    for (char c : text) {
        if (c == SO || c == SI || c == DLE) out += DLE;
        out += c;
    }
    out += SI;
    return out;
}

}  // namespace

const char* LocaleCodeset() {
    const char* codeset = nl_langinfo(CODESET);
    if (!codeset || !std::strcmp(codeset, "UTF-8") || !std::strcmp(codeset, "ANSI_X3.4-1968")) return nullptr;
    return codeset;
}

std::size_t IconvAppend(iconv_t cd, std::string_view in, std::string_view replacement, bool partial, std::string& out) {
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    while (left > 0) {
        // Room for most conversions in one call, within bounds.
        const std::size_t room = std::min<std::size_t>(left * 4 + 16, std::size_t{1} << 18);
        const std::size_t at = out.size();
        out.resize(at + room);
        char* dst = out.data() + at;
        std::size_t free = room;
        const std::size_t rc = iconv(cd, &src, &left, &dst, &free);
        const int error = errno;
        out.resize(static_cast<std::size_t>(dst - out.data()));
        if (rc != static_cast<std::size_t>(-1) || error == E2BIG) continue;
        if (error == EINVAL && partial) break;
        out.append(replacement);
        ++src;
        --left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a stateful charset starts over
    }
    return in.size() - left;
}

std::string PathText(std::string_view path) { return Marked(SO, path); }

std::string LocaleText(std::string_view text) { return Marked(DC1, text); }

void TextOpenConverters() {
    for (int d = 0; d < kDirections; ++d) Converter(static_cast<Direction>(d));
}

std::string TextToUtf8(std::string_view text) {
    constexpr char kOpeners[] = {SO, DC1};
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find_first_of(std::string_view(kOpeners, sizeof kOpeners), i);
        out += Convert(SjisToUtf8, text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i),
                       "\xEF\xBF\xBD");
        if (open == std::string_view::npos) break;
        std::string inside;
        std::size_t k = open + 1;
        for (; k < text.size() && text[k] != SI; ++k) {
            if (text[k] == DLE && k + 1 < text.size()) ++k;
            inside += text[k];
        }
        out += text[open] == SO ? PathForDisplay(inside) : Convert(LocaleToUtf8, inside, "\xEF\xBF\xBD");
        i = k + 1;
    }
    return out;
}

std::string TextToLocale(std::string_view text) {
    std::string utf8 = TextToUtf8(text);
    if (!LocaleCodeset()) return utf8;
    return Convert(Utf8ToLocale, utf8, "?");
}

const char* Tr(const char* english) { return dgettext(kDomain, english); }

const char* TrPlural(const char* english, const char* englishPlural, unsigned long n) {
    return dngettext(kDomain, english, englishPlural, n);
}

void TextUseLocale() {
    // Both programs take it before WinInitialize takes it again.
    static bool taken = false;
    if (taken) return;
    taken = true;
    if (!std::setlocale(LC_ALL, "")) {
        std::setlocale(LC_ALL, "C.UTF-8");
        // gettext takes LANGUAGE under any locale but C.
        const char* language = std::getenv("LANGUAGE");
        const std::string named = MessagesLocaleName();
        const std::string name = named.substr(0, named.find_first_of(".@"));
        if ((!language || !*language) && !name.empty() && name != "C" && name != "POSIX")
            setenv("LANGUAGE", name.c_str(), 1);
    }
    bindtextdomain(kDomain, CatalogueDirectory().c_str());
}

std::string LocaleTextWith(std::string_view format, std::string_view path) {
    const std::size_t at = format.find("%s");
    if (at == std::string_view::npos) return LocaleText(format);
    return LocaleText(format.substr(0, at)) + PathText(path) + LocaleText(format.substr(at + 2));
}
