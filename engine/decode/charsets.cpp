// SPDX-License-Identifier: GPL-3.0-or-later
// Charsets of the decode mode: labels read as the WHATWG Encoding Standard
// reads them (as mail readers and browsers do), text converted to UTF-8
// (ISO-2022-JP by our own converter, which knows the NEC and IBM rows that
// iconv's ISO-2022-JP lacks; everything else by glibc's iconv), the guess
// of a charset that is missing, unknown or wrong, and UTF-8 written in the
// log's encoding.
//
// The guess, for bytes whose charset is not known:
//   an ESC followed by "$" or "("       -> ISO-2022-JP
//   valid UTF-8 (ASCII is)              -> UTF-8
//   otherwise CP932 or EUC-JP: the one that reads the bytes with fewer
//   faults, then the one in which more of them are kana and Japanese
//   punctuation, then CP932
// where the CP932 reading has kana at 82 9F..F1 and 83 40..96, punctuation
// at 81 40..5B; the EUC-JP reading kana at A4 A1..F3 and A5 A1..F6,
// punctuation at A1 A1..BB.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/decode/decode.h"
#include "engine/decode/iconv_names.h"
#include "engine/jis/cp932_table.h"
#include "engine/letters.h"
#include "engine/utf8.h"
#include "platform/text.h"

namespace {

// --- Labels ----------------------------------------------------------------------

struct Encoding {
    const char* iconv;  // iconv's name; "" for UTF-8 and ISO-2022-JP
    CharsetKind kind;
    const char* labels;  // the WHATWG labels, separated by blanks
};

// The WHATWG Encoding Standard's table of encodings and their labels, each
// with the iconv charset that reads it.  Where the standard's encoding is
// an extension of the charset of its name, the extension is taken: GBK as
// GB18030 (the standard's GBK decoder is gb18030's), Big5 as Big5-HKSCS,
// EUC-KR as CP949, EUC-JP as EUC-JP-MS, Shift_JIS as CP932, KOI8-U as
// KOI8-RU.  The standard's "replacement" encoding, which turns a whole text
// into one U+FFFD so that a browser shows nothing it could misread, is
// left out: its labels (ISO-2022-KR, ISO-2022-CN, ...) go to iconv, which
// reads them, since a log should lose nothing.  x-user-defined is left out
// too, for want of an iconv charset.
constexpr Encoding kEncodings[] = {
    {"", CharsetKind::Utf8, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", CharsetKind::Iconv, "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", CharsetKind::Iconv,
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", CharsetKind::Iconv,
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", CharsetKind::Iconv,
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", CharsetKind::Iconv,
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", CharsetKind::Iconv,
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", CharsetKind::Iconv,
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", CharsetKind::Iconv,
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", CharsetKind::Iconv, "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", CharsetKind::Iconv, "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", CharsetKind::Iconv, "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", CharsetKind::Iconv, "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", CharsetKind::Iconv, "iso-8859-16"},
    {"KOI8-R", CharsetKind::Iconv, "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-RU", CharsetKind::Iconv, "koi8-ru koi8-u"},
    {"MACINTOSH", CharsetKind::Iconv, "csmacintosh mac macintosh x-mac-roman"},
    {"CP874", CharsetKind::Iconv, "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"CP1250", CharsetKind::Iconv, "cp1250 windows-1250 x-cp1250"},
    {"CP1251", CharsetKind::Iconv, "cp1251 windows-1251 x-cp1251"},
    {"CP1252", CharsetKind::Iconv,
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"CP1253", CharsetKind::Iconv, "cp1253 windows-1253 x-cp1253"},
    {"CP1254", CharsetKind::Iconv,
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"CP1255", CharsetKind::Iconv, "cp1255 windows-1255 x-cp1255"},
    {"CP1256", CharsetKind::Iconv, "cp1256 windows-1256 x-cp1256"},
    {"CP1257", CharsetKind::Iconv, "cp1257 windows-1257 x-cp1257"},
    {"CP1258", CharsetKind::Iconv, "cp1258 windows-1258 x-cp1258"},
    {"MAC-CYRILLIC", CharsetKind::Iconv, "x-mac-cyrillic x-mac-ukrainian"},
    {"GB18030", CharsetKind::Iconv,
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk gb18030"},
    {"BIG5-HKSCS", CharsetKind::Iconv, "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP-MS", CharsetKind::Iconv, "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"", CharsetKind::Jis, "csiso2022jp iso-2022-jp"},
    {"CP932", CharsetKind::Iconv, "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"CP949", CharsetKind::Iconv,
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {"UTF-16BE", CharsetKind::Iconv, "unicodefffe utf-16be"},
    {"UTF-16LE", CharsetKind::Iconv, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    // Beyond the standard, which leaves UTF-7 out for browsers: its labels
    // as IANA registers them (RFC 1642's among them), which mail carries.
    {"UTF-7", CharsetKind::Iconv, "csunicode11utf7 unicode-1-1-utf-7 utf-7"},
};

// The labels of US-ASCII, whose text has no bytes of 0x80 and above.
constexpr std::string_view kAsciiLabels[] = {"ansi_x3.4-1968", "ascii", "us-ascii"};

// Every label with its encoding's place in kEncodings, sorted by label.
std::vector<std::pair<std::string_view, std::size_t>> LabelIndex() {
    std::vector<std::pair<std::string_view, std::size_t>> index;
    for (std::size_t e = 0; e < std::size(kEncodings); ++e)
        for (std::string_view list = kEncodings[e].labels; !list.empty();) {
            const std::size_t blank = list.find(' ');
            index.emplace_back(list.substr(0, blank), e);
            if (blank == std::string_view::npos) break;
            list.remove_prefix(blank + 1);
        }
    std::sort(index.begin(), index.end());
    return index;
}

// The encoding of a label (in lower case) in kEncodings, or null.
const Encoding* EncodingOfLabel(std::string_view label) {
    static const auto index = LabelIndex();
    const auto at = std::lower_bound(index.begin(), index.end(), label,
                                     [](const auto& entry, std::string_view l) { return entry.first < l; });
    return at != index.end() && at->first == label ? &kEncodings[at->second] : nullptr;
}

// --- iconv ---------------------------------------------------------------------

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// The iconv descriptors to UTF-8 a thread has opened: opening one costs
// far more than converting a header.  A few dozen are kept, the one used
// longest ago closed for a new one; a decoder's descriptor stays open
// while it converts a text, since nothing asks for other charsets then
// but a faulty line's few legacy ones.
constexpr std::size_t kIconvsKept = 32;
struct CachedIconv {
    const char* name;  // a name of the charset tables, which live on
    iconv_t cd;
    std::uint64_t used;
};
struct IconvCache {
    std::vector<CachedIconv> open;
    std::uint64_t clock = 0;
    ~IconvCache() {
        for (const CachedIconv& e : open)
            if (e.cd != kNoIconv) iconv_close(e.cd);
    }
};

// Room for converted bytes, kept by the thread: the converters write into
// it and the result is appended where it goes.
char* Scratch(std::size_t size) {
    thread_local std::vector<char> scratch;
    if (scratch.size() < size) scratch.resize(std::max(size, scratch.size() * 2));
    return scratch.data();
}

// A descriptor from name (an iconv name of kEncodings or of kIconvNames)
// to UTF-8, in its initial state; kNoIconv when iconv cannot open it.
iconv_t IconvToUtf8(const char* name) {
    thread_local IconvCache cache;
    ++cache.clock;
    for (CachedIconv& e : cache.open)
        if (e.name == name || std::strcmp(e.name, name) == 0) {
            e.used = cache.clock;
            if (e.cd != kNoIconv) iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
            return e.cd;
        }
    const iconv_t cd = iconv_open("UTF-8", name);
    if (cache.open.size() < kIconvsKept) {
        cache.open.push_back({name, cd, cache.clock});
    } else {
        CachedIconv& oldest = *std::min_element(cache.open.begin(), cache.open.end(),
                                                [](const auto& a, const auto& b) { return a.used < b.used; });
        if (oldest.cd != kNoIconv) iconv_close(oldest.cd);
        oldest = {name, cd, cache.clock};
    }
    return cd;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Converts bytes with cd onto out; what does not convert becomes U+FFFD,
// one for each byte skipped.  Returns how far it got: all of bytes, or,
// unless last, the start of a character cut by their end.
std::size_t IconvToUtf8Append(iconv_t cd, std::string_view bytes, bool last, std::string& out) {
    const std::size_t done = IconvAppend(cd, bytes, kReplacement, !last, out);
    if (last) {
        // A stateful charset may have a shift to write at its end.
        char tail[16];
        char* o = tail;
        std::size_t outLeft = sizeof tail;
        iconv(cd, nullptr, nullptr, &o, &outLeft);
        out.append(tail, static_cast<std::size_t>(o - tail));
    }
    return done;
}

// --- UTF-8 -----------------------------------------------------------------------

// Where in bytes, from from on, the first byte of 0x80 and above stands
// that begins no well-formed sequence, or one that the end of bytes cuts;
// bytes.size() when there is none.  ASCII goes eight bytes at a time.
std::size_t FirstUtf8Fault(std::string_view bytes, std::size_t from) {
    const char* p = bytes.data() + from;
    const char* const end = bytes.data() + bytes.size();
    while (p < end) {
        std::uint64_t eight;
        while (end - p >= 8 && (std::memcpy(&eight, p, 8), (eight & 0x8080808080808080u) == 0)) p += 8;
        if (p == end) break;
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const std::ptrdiff_t length = Utf8SequenceLength(p, end);
        if (length <= 0) break;
        p += length;
    }
    return static_cast<std::size_t>(p - bytes.data());
}

// Whether bytes are valid UTF-8; a sequence cut by their end counts as
// valid when cut is true (the bytes are the start of a longer text).
bool Utf8Valid(std::string_view bytes, bool cut) {
    const std::size_t fault = FirstUtf8Fault(bytes, 0);
    return fault == bytes.size() || (cut && Utf8SequenceLength(bytes.data() + fault, bytes.data() + bytes.size()) < 0);
}

// Copies UTF-8 onto out, U+FFFD for each byte that begins no sequence.
void Utf8WithReplacements(std::string_view bytes, std::string& out) {
    for (std::size_t from = 0; from < bytes.size();) {
        const std::size_t fault = FirstUtf8Fault(bytes, from);
        out.append(bytes.substr(from, fault - from));
        if (fault == bytes.size()) break;
        const std::ptrdiff_t length = Utf8SequenceLength(bytes.data() + fault, bytes.data() + bytes.size());
        // A sequence cut by the end is one fault, its bytes one U+FFFD each.
        const std::size_t bad = length < 0 ? bytes.size() - fault : 1;
        for (std::size_t k = 0; k < bad; ++k) out += kReplacement;
        from = fault + bad;
    }
}

// --- ISO-2022-JP ------------------------------------------------------------------

// ISO-2022-JP as Japanese mailers write it, beyond the escapes of the
// line converters (ASCII, JIS X 0201 Roman read as ASCII, JIS X 0208):
//   ESC ( I                 JIS X 0201 katakana: 0x21..0x5F are U+FF61..U+FF9F
//   SO ... SI               the same katakana, shifted in and out
//   ESC $ ( D               JIS X 0212, as EUC-JP-MS reads 0x8F and the pair
//   ESC $ ( O, Q / ESC $ ( P  JIS X 0213 planes 1 / 2, as EUC-JISX0213 does
//   ESC $ A / ESC $ ( C     GB 2312 / KS X 1001 (ISO-2022-JP-2), as EUC-CN
//                           and EUC-KR read the pair
//   ESC $ ( B, ESC & @      JIS X 0208 in its long form, and the announcer
//                           of its 1990 edition (dropped)
// A line that holds none of them is read by JisLineToUtf8Into.  Any other
// escape is dropped alone, as by the line converters; each line starts in
// ASCII.
enum class JisSet { Ascii, Jis0208, Katakana, Jis0212, Jis0213, Jis0213Plane2, Gb2312, Ksc5601 };

// The set that the escape sequence at p (behind its ESC) designates, and
// its length; 0 for a sequence that is none of them.
std::size_t JisDesignation(const char* p, const char* end, JisSet& set) {
    const std::string_view rest(p, static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - p, 3)));
    static constexpr struct {
        std::string_view Sequence;
        JisSet Set;
    } kSequences[] = {
        {"(B", JisSet::Ascii},    {"(J", JisSet::Ascii},          {"(I", JisSet::Katakana}, {"$@", JisSet::Jis0208},
        {"$B", JisSet::Jis0208},  {"$(B", JisSet::Jis0208},       {"$(D", JisSet::Jis0212}, {"$(O", JisSet::Jis0213},
        {"$(Q", JisSet::Jis0213}, {"$(P", JisSet::Jis0213Plane2}, {"$A", JisSet::Gb2312},   {"$(C", JisSet::Ksc5601},
    };
    for (const auto& s : kSequences)
        if (rest.starts_with(s.Sequence)) {
            set = s.Set;
            return s.Sequence.size();
        }
    return 0;
}

// Whether the line needs more than JisLineToUtf8Into reads: a shift out
// (SO; every line starts shifted in, so an SI alone changes nothing), or
// an escape other than those of the line converters.  Eight bytes at a
// time while none of them is a control byte.
bool HasJisExtensions(std::string_view line) {
    const char* p = line.data();
    const char* const end = p + line.size();
    while (p < end) {
        std::uint64_t eight;
        if (end - p >= 8 &&
            (std::memcpy(&eight, p, 8), ((eight - 0x2020202020202020u) & ~eight & 0x8080808080808080u) == 0)) {
            p += 8;
            continue;
        }
        for (const char* const stop = std::min(p + 8, end); p < stop; ++p) {
            if (*p == 0x0E) return true;
            if (*p != 0x1B) continue;
            if (end - p < 3) return true;
            const char set = p[1], final = p[2];
            if (!(set == '$' && (final == 'B' || final == '@')) && !(set == '(' && (final == 'B' || final == 'J')))
                return true;
        }
    }
    return false;
}

// The pairs of a two-byte set other than JIS X 0208 onto out, through the
// EUC form iconv reads; bytes outside 0x21..0x7E stand for themselves.
void AppendEucPairs(std::string_view run, JisSet set, std::string& out) {
    const char* name = set == JisSet::Jis0212   ? "EUC-JP-MS"
                       : set == JisSet::Gb2312  ? "EUC-CN"
                       : set == JisSet::Ksc5601 ? "EUC-KR"
                                                : "EUC-JISX0213";
    const bool plane2 = set == JisSet::Jis0212 || set == JisSet::Jis0213Plane2;
    const iconv_t cd = IconvToUtf8(name);
    std::string euc;
    const auto convert = [&] {
        if (cd != kNoIconv)
            IconvAppend(cd, euc, kReplacement, false, out);
        else
            for (std::size_t k = 0; k < euc.size(); ++k) out += kReplacement;
        euc.clear();
    };
    const auto inGrid = [](char c) { return c >= 0x21 && c <= 0x7E; };
    for (std::size_t k = 0; k < run.size(); ++k) {
        if (!inGrid(run[k])) {
            euc += run[k];
        } else if (k + 1 < run.size() && inGrid(run[k + 1])) {
            if (plane2) euc += '\x8F';
            euc += static_cast<char>(run[k] | 0x80);
            euc += static_cast<char>(run[++k] | 0x80);
        } else {
            convert();
            out += kReplacement;  // a pair cut short
        }
    }
    convert();
}

// One line with extensions onto out, run by run of one set.
void AppendExtendedJisLine(std::string_view line, std::string& out) {
    JisSet designated = JisSet::Ascii;
    bool shifted = false;
    const char* p = line.data();
    const char* const end = p + line.size();
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '\x1B' && *p != 0x0E && *p != 0x0F) ++p;
        const std::string_view text(run, static_cast<std::size_t>(p - run));
        const JisSet set = shifted ? JisSet::Katakana : designated;
        if (set == JisSet::Katakana) {
            for (const char c : text) {
                const auto b = static_cast<unsigned char>(c);
                if (b >= 0x21 && b <= 0x5F) {
                    const unsigned code = 0xFF61 + b - 0x21;
                    out += static_cast<char>(0xE0 | code >> 12);
                    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else if (b < 0x21) {
                    out += c;
                } else {
                    out += kReplacement;
                }
            }
        } else if (set == JisSet::Ascii || set == JisSet::Jis0208) {
            const std::string piece = set == JisSet::Jis0208 ? "\x1B$B" + std::string(text) : std::string(text);
            char* const buffer = Scratch(kUtf8Room(piece.size()));
            out.append(buffer, JisLineToUtf8Into(piece, buffer));
        } else {
            AppendEucPairs(text, set, out);
        }
        if (p == end) break;
        if (*p == 0x0E || *p == 0x0F) {
            shifted = *p++ == 0x0E;
            continue;
        }
        ++p;  // ESC
        if (end - p >= 3 && std::string_view(p, 3) == "&@\x1B") {
            p += 2;  // the 1990 announcer: its designation follows
            continue;
        }
        p += JisDesignation(p, end, designated);
    }
}

// One line of ISO-2022-JP (without its LF) to UTF-8 onto out.
void AppendJisLine(std::string_view line, std::string& out) {
    if (HasJisExtensions(line)) {
        AppendExtendedJisLine(line, out);
        return;
    }
    char* const buffer = Scratch(kUtf8Room(line.size()));
    out.append(buffer, JisLineToUtf8Into(line, buffer));
}

// Converts the lines of bytes that end in LF onto out, each with its LF;
// the rest waits for its LF unless last.  Returns how far it got.
std::size_t JisAppend(std::string_view bytes, bool last, std::string& out) {
    std::size_t from = 0;
    while (from < bytes.size()) {
        const std::size_t lf = bytes.find('\n', from);
        if (lf == std::string_view::npos && !last) return from;
        const std::size_t to = lf == std::string_view::npos ? bytes.size() : lf;
        AppendJisLine(bytes.substr(from, to - from), out);
        if (lf == std::string_view::npos) break;
        out += '\n';
        from = lf + 1;
    }
    return bytes.size();
}

// --- The guess ---------------------------------------------------------------------

struct JapaneseReading {
    std::size_t faults = 0;
    std::size_t kana = 0;
};

}  // namespace

bool HasEscapeSequence(std::string_view bytes) {
    for (std::size_t at = bytes.find('\x1B'); at != std::string_view::npos; at = bytes.find('\x1B', at + 1))
        if (at + 1 < bytes.size() && (bytes[at + 1] == '$' || bytes[at + 1] == '(')) return true;
    return false;
}

namespace {

bool HasEightBit(std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The bytes read as CP932 (by the tables iconv's reading was taken from);
// cut says the bytes are the start of a longer text, whose end may cut a
// character.
JapaneseReading ReadAsCp932(std::string_view bytes, bool cut) {
    JapaneseReading r;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        if (kSjisByteUtf8[*p - 0x80]) {
            ++p;
            continue;
        }
        if (end - p >= 2 && kSjisPairUtf8[(p[0] - 0x80) * 256 + p[1]]) {
            if ((p[0] == 0x82 && p[1] >= 0x9F && p[1] <= 0xF1) || (p[0] == 0x83 && p[1] >= 0x40 && p[1] <= 0x96) ||
                (p[0] == 0x81 && p[1] >= 0x40 && p[1] <= 0x5B))
                ++r.kana;
            p += 2;
            continue;
        }
        // A lead byte cut by the end of a sample is no fault.
        if (end - p >= 2 || !cut) ++r.faults;
        ++p;
    }
    return r;
}

// The bytes read as EUC-JP: two bytes of A1..FE, 8E and a half-width kana
// A1..DF, or 8F and two bytes of A1..FE.
JapaneseReading ReadAsEucJp(std::string_view bytes, bool cut) {
    JapaneseReading r;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    const auto high = [](unsigned char b) { return b >= 0xA1 && b <= 0xFE; };
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::ptrdiff_t left = end - p;
        if (high(p[0]) && left >= 2 && high(p[1])) {
            if ((p[0] == 0xA4 && p[1] <= 0xF3) || (p[0] == 0xA5 && p[1] <= 0xF6) || (p[0] == 0xA1 && p[1] <= 0xBB))
                ++r.kana;
            p += 2;
        } else if (p[0] == 0x8E && left >= 2 && p[1] >= 0xA1 && p[1] <= 0xDF) {
            p += 2;
        } else if (p[0] == 0x8F && left >= 3 && high(p[1]) && high(p[2])) {
            p += 3;
        } else {
            if (left >= 3 || !cut || !(high(p[0]) || p[0] == 0x8E || p[0] == 0x8F)) ++r.faults;
            ++p;
        }
    }
    return r;
}

// The bytes read as windows-1252: its five unassigned bytes are faults,
// and a letter of 0xC0..0xFF (but × and ÷) behind an ASCII letter and in
// front of an ASCII byte or the end is a Latin letter (the ä of
// "diesjährige", the é of "café."), unless that letter is the second byte
// of a CP932 pair: kanji whose second bytes are ASCII stand side by side.
struct LatinReading {
    std::size_t faults = 0;
    std::size_t letters = 0;
};

LatinReading ReadAsWindows1252(std::string_view bytes) {
    LatinReading r;
    const auto* const b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    bool afterLetter = false;  // behind an ASCII letter of its own
    for (std::size_t k = 0; k < n;) {
        const unsigned char c = b[k];
        if (c < 0x80) {
            afterLetter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
            ++k;
            continue;
        }
        if (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D) ++r.faults;
        const bool asciiNext = k + 1 == n || b[k + 1] < 0x80;
        if (c >= 0xC0 && c != 0xD7 && c != 0xF7 && afterLetter && asciiNext) ++r.letters;
        afterLetter = false;
        k += k + 1 < n && b[k + 1] < 0x80 && kSjisPairUtf8[(c - 0x80) * 256 + b[k + 1]] ? 2 : 1;
    }
    return r;
}

// The legacy charset that 8-bit bytes (no UTF-8, no escapes) read best in,
// with the faults of that reading: CP932 or EUC-JP, whichever reads them
// with fewer faults, then with more kana; windows-1252 in place of both
// when it reads them with no more faults and finds more Latin letters than
// the Japanese reading finds kana.
struct LegacyReading {
    const char* name;
    std::size_t faults;
};

LegacyReading ReadAsLegacy(std::string_view bytes, bool cut) {
    const JapaneseReading sjis = ReadAsCp932(bytes, cut), euc = ReadAsEucJp(bytes, cut);
    const bool eucWins = euc.faults != sjis.faults ? euc.faults < sjis.faults : euc.kana > sjis.kana;
    const JapaneseReading& japanese = eucWins ? euc : sjis;
    const LatinReading latin = ReadAsWindows1252(bytes);
    if (latin.faults <= japanese.faults && latin.letters > japanese.kana) return {"CP1252", latin.faults};
    return {eucWins ? "EUC-JP-MS" : "CP932", japanese.faults};
}

// The faults of the bytes in one of ReadAsLegacy's charsets.
std::size_t LegacyFaults(const char* name, std::string_view bytes) {
    if (name == std::string_view("CP1252")) return ReadAsWindows1252(bytes).faults;
    return (name == std::string_view("CP932") ? ReadAsCp932(bytes, false) : ReadAsEucJp(bytes, false)).faults;
}

// --- Faulty lines in UTF-8 ---------------------------------------------------------

// The sequences of 8-bit bytes in UTF-8 text that are well-formed, and the
// bytes of 0x80 and above that begin none (a sequence the end cuts, when
// cut, is neither).
struct Utf8Faults {
    std::size_t sequences = 0;
    std::size_t faults = 0;
};

Utf8Faults CountUtf8Faults(std::string_view text, bool cut) {
    Utf8Faults count;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t fault = FirstUtf8Fault(text, from);
        for (std::size_t k = from; k < fault; ++k)
            count.sequences += (static_cast<unsigned char>(text[k]) & 0xC0) == 0xC0;
        if (fault == text.size()) break;
        if (cut && Utf8SequenceLength(text.data() + fault, text.data() + text.size()) < 0) break;
        ++count.faults;
        from = fault + 1;
    }
    return count;
}

// How many bytes at the start of line continue a sequence that the end of
// the line before cuts (a line break put inside a character), where they
// complete it; 0 where they do not.
std::size_t SplitTail(std::string_view before, std::string_view line) {
    const std::size_t fault = FirstUtf8Fault(before, 0);
    if (fault == before.size()) return 0;
    const char* const lead = before.data() + fault;
    if (Utf8SequenceLength(lead, before.data() + before.size()) >= 0) return 0;
    std::string joined(before.substr(fault));
    const std::size_t have = joined.size();
    joined.append(line.substr(0, 4 - std::min<std::size_t>(have, 4)));
    const std::ptrdiff_t length = Utf8SequenceLength(joined.data(), joined.data() + joined.size());
    return length > 0 ? static_cast<std::size_t>(length) - have : 0;
}

// UTF-8 for a sample declared UTF-8 that is mostly UTF-8: some of its
// lines hold well-formed 8-bit sequences, and fewer than half of those
// that hold anything are faulty (a character cut by a line break is no
// fault here); its faulty lines are read in the legacy charset they read
// best in together.  Unknown for any other sample.
Charset MostlyUtf8(std::string_view sample) {
    std::size_t faulty = 0, valid = 0, eightBit = 0;
    std::string faultyBytes;
    std::string_view before;
    for (std::size_t from = 0; from < sample.size();) {
        std::size_t lf = sample.find('\n', from);
        const bool cut = lf == std::string_view::npos;
        if (cut) lf = sample.size();
        std::string_view line = sample.substr(from, lf - from);
        from = lf + 1;
        const std::string_view whole = line;
        line.remove_prefix(SplitTail(before, line));
        before = whole;
        // A character cut by the line's end that the next line completes
        // is checked there.
        std::size_t fault = FirstUtf8Fault(line, 0);
        if (fault < line.size() && Utf8SequenceLength(line.data() + fault, line.data() + line.size()) < 0 &&
            (cut || SplitTail(line, sample.substr(from, 4)) > 0))
            fault = line.size();
        if (whole.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        if (fault < line.size()) {
            ++faulty;
            faultyBytes.append(whole);
            faultyBytes += '\n';
        } else {
            ++valid;
            eightBit += HasEightBit(whole);
        }
    }
    if (eightBit == 0 || faulty * 2 >= faulty + valid) return {};
    Charset utf8{CharsetKind::Utf8, "", false};
    if (faulty > 0) utf8.legacy = ReadAsLegacy(faultyBytes, false).name;
    return utf8;
}

// One line that is no UTF-8 (without its LF), onto out.  A line that has
// more bytes that begin no sequence than sequences of 8-bit bytes that are
// well-formed is no UTF-8 at all: it is read in legacy (or, for null, in
// the charset it reads best in itself) when that reads it with fewer
// faults than UTF-8 does, its faults U+FFFD.  Any other line (a stray
// byte in UTF-8, a character cut by a line break) is UTF-8 with U+FFFD for
// each byte that begins no sequence.
void AppendFaultyLine(std::string_view line, const char* legacy, std::string& out) {
    const Utf8Faults count = CountUtf8Faults(line, false);
    if (count.faults > count.sequences) {
        const LegacyReading own =
            legacy ? LegacyReading{legacy, LegacyFaults(legacy, line)} : ReadAsLegacy(line, false);
        const iconv_t cd = own.faults < count.faults ? IconvToUtf8(own.name) : kNoIconv;
        if (cd != kNoIconv) {
            IconvAppend(cd, line, kReplacement, false, out);
            return;
        }
    }
    Utf8WithReplacements(line, out);
}

// A line longer than this is not held back whole for the next piece: it
// is read piece by piece.
constexpr std::size_t kLineHeld = std::size_t{64} << 10;

// Copies UTF-8 onto out: valid lines as they stand, the others by
// AppendFaultyLine.  Returns how far it got: unless last, the start of
// the line that the end of bytes cuts (of a character, in a line longer
// than kLineHeld).
std::size_t Utf8Append(std::string_view bytes, bool last, const char* legacy, std::string& out) {
    std::size_t stop = bytes.size();
    if (!last) {
        const std::size_t lf = bytes.rfind('\n');
        const std::size_t open = lf == std::string_view::npos ? 0 : lf + 1;
        if (bytes.size() - open < kLineHeld) stop = open;
    }
    const std::string_view whole = bytes.substr(0, stop);
    std::size_t from = 0;
    while (from < stop) {
        const std::size_t fault = FirstUtf8Fault(whole, from);
        if (fault == stop) break;
        const char* const at = bytes.data() + fault;
        if (!last && stop == bytes.size() && Utf8SequenceLength(at, bytes.data() + bytes.size()) < 0) {
            out.append(bytes.substr(from, fault - from));
            return fault;
        }
        const std::size_t lf = whole.rfind('\n', fault);
        const std::size_t begin = lf == std::string_view::npos || lf < from ? from : lf + 1;
        const std::size_t end = std::min(whole.find('\n', fault), stop);
        out.append(bytes.substr(from, begin - from));
        AppendFaultyLine(whole.substr(begin, end - begin), legacy, out);
        from = end;
    }
    out.append(bytes.substr(from, stop - from));
    return stop;
}

Charset IconvCharset(const char* name) { return Charset{CharsetKind::Iconv, name, false}; }

bool AsciiReadsAsItself(const Charset& c) {
    if (c.kind != CharsetKind::Iconv) return true;
    for (const Encoding& e : kEncodings)
        if (e.iconv == std::string_view(c.name))
            return !std::string_view(c.name).starts_with("UTF-16") && c.name != std::string_view("UTF-7");
    return false;
}

bool IsCp932(const Charset& c) { return c.kind == CharsetKind::Iconv && c.name == std::string_view("CP932"); }
bool IsEucJp(const Charset& c) { return c.kind == CharsetKind::Iconv && c.name == std::string_view("EUC-JP-MS"); }

}  // namespace

Charset CharsetOfLabel(std::string_view label) {
    // Surrounding white space dropped, ASCII letters in lower case.
    while (!label.empty() && (label.front() == ' ' || label.front() == '\t')) label.remove_prefix(1);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\t')) label.remove_suffix(1);
    std::string lower(label);
    AsciiLower(lower);
    if (lower.empty()) return {};
    if (const Encoding* e = EncodingOfLabel(lower)) {
        Charset c{e->kind, e->iconv, e->kind == CharsetKind::Jis};
        for (std::string_view ascii : kAsciiLabels) c.sevenBit |= lower == ascii;
        return c;
    }
    // A name of iconv's own (CP932, ISO-2022-JP-2, UTF-7, ...).
    const char* const* const names = kIconvNames;
    const char* const* const at = std::lower_bound(names, names + kIconvNameCount, lower,
                                                   [](const char* name, const std::string& l) { return name < l; });
    if (at == names + kIconvNameCount || *at != lower || IconvToUtf8(*at) == kNoIconv) return {};
    return IconvCharset(*at);
}

Charset GuessCharset(std::string_view bytes) {
    if (HasEscapeSequence(bytes)) return Charset{CharsetKind::Jis, "", true};
    if (Utf8Valid(bytes, true)) return Charset{CharsetKind::Utf8, "", false};
    return IconvCharset(ReadAsLegacy(bytes, true).name);
}

Charset CharsetForText(const Charset& declared, std::string_view sample) {
    switch (declared.kind) {
        case CharsetKind::Unknown: return GuessCharset(sample);
        case CharsetKind::Utf8:
            if (Utf8Valid(sample, true)) return declared;
            if (const Charset utf8 = MostlyUtf8(sample); utf8.kind == CharsetKind::Utf8) return utf8;
            return GuessCharset(sample);
        case CharsetKind::Jis: return HasEightBit(sample) ? GuessCharset(sample) : declared;
        case CharsetKind::Iconv: break;
    }
    // US-ASCII with bytes it cannot hold, or with ISO-2022-JP's escapes.
    if (declared.sevenBit && (HasEightBit(sample) || HasEscapeSequence(sample))) return GuessCharset(sample);
    // Shift_JIS sent as EUC-JP or the other way round: the other reading
    // has fewer faults, or as few and finds kana where the declared one
    // finds none (EUC-JP kana read as CP932 are half-width katakana, no
    // fault but no kana either).
    if ((IsCp932(declared) || IsEucJp(declared)) && HasEightBit(sample)) {
        const JapaneseReading sjis = ReadAsCp932(sample, true), euc = ReadAsEucJp(sample, true);
        const JapaneseReading& own = IsCp932(declared) ? sjis : euc;
        const JapaneseReading& other = IsCp932(declared) ? euc : sjis;
        if (other.faults < own.faults || (other.faults == own.faults && own.kana == 0 && other.kana > 0))
            return IconvCharset(IsCp932(declared) ? "EUC-JP-MS" : "CP932");
    }
    return declared;
}

void StartTextDecoder(TextDecoder& d, const Charset& from) {
    d.from = from;
    d.carry.clear();
    d.iconv = nullptr;
    if (from.kind == CharsetKind::Iconv) {
        const iconv_t cd = IconvToUtf8(from.name);
        if (cd != kNoIconv) d.iconv = cd;
    }
}

void DecodeText(TextDecoder& d, std::string_view bytes, bool last, std::string& out) {
    std::string joined;
    if (!d.carry.empty()) {
        joined = std::move(d.carry);
        joined.append(bytes);
        bytes = joined;
    }
    std::size_t done;
    switch (d.from.kind) {
        case CharsetKind::Jis: done = JisAppend(bytes, last, out); break;
        case CharsetKind::Iconv:
            if (d.iconv) {
                done = IconvToUtf8Append(static_cast<iconv_t>(d.iconv), bytes, last, out);
                break;
            }
            [[fallthrough]];  // a charset iconv cannot open after all
        default: done = Utf8Append(bytes, last, d.from.legacy, out); break;
    }
    d.carry.assign(bytes.substr(done));
}

std::string TextToUtf8(const Charset& from, std::string_view bytes) {
    std::string out;
    // ASCII without escapes reads as itself in every charset but the
    // sixteen-bit ones and those of iconv's own (UTF-7, ...), and but
    // ISO-2022-JP's shifts to katakana.
    const bool shifts = from.kind == CharsetKind::Jis && HasJisExtensions(bytes);
    if (!HasEightBit(bytes) && !HasEscapeSequence(bytes) && !shifts && AsciiReadsAsItself(from)) {
        out.assign(bytes);
        return out;
    }
    TextDecoder d;
    StartTextDecoder(d, CharsetForText(from, bytes));
    DecodeText(d, bytes, true, out);
    return out;
}

// The CP932 code of each two-byte Shift-JIS sequence as a character of it
// is written in a Shift-JIS log (through UTF-8: kSjisPairUtf8, then
// kUnicodeSjis), 0x81AC (〓) where CP932 reads no character from it; at
// (lead - 0x80) * 256 + trail.
const std::uint16_t* CanonicalPairs() {
    static const auto table = [] {
        std::vector<std::uint16_t> t(128 * 256);
        for (std::size_t k = 0; k < t.size(); ++k) {
            const std::uint32_t entry = kSjisPairUtf8[k];
            std::uint32_t code = 0;
            const std::uint32_t b0 = entry & 0xFF, b1 = (entry >> 8) & 0xFF, b2 = (entry >> 16) & 0xFF;
            switch (entry >> 24) {
                case 1: code = b0; break;
                case 2: code = (b0 & 0x1F) << 6 | (b1 & 0x3F); break;
                case 3: code = (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F); break;
                default: break;
            }
            const std::uint16_t sjis = code ? kUnicodeSjis[code] : 0;
            t[k] = sjis >= 0x100 ? sjis : 0x81AC;
        }
        return t;
    }();
    return table.data();
}

void AppendJisLineToLog(std::string_view line, LogEncoding to, std::string& out) {
    if (HasJisExtensions(line)) {
        std::string utf8;
        AppendExtendedJisLine(line, utf8);
        AppendUtf8ToLog(utf8, to, out);
        return;
    }
    if (to == LogEncoding::Utf8 || HasEightBit(line)) {
        char* const buffer = Scratch(kUtf8Room(line.size()));
        const std::string_view utf8(buffer, JisLineToUtf8Into(line, buffer));
        AppendUtf8ToLog(utf8, to, out);
        return;
    }
    // Seven-bit ISO-2022-JP: its Shift-JIS form holds bytes of 0x80 and
    // above only as the lead bytes of pairs.
    const std::uint16_t* const canonical = CanonicalPairs();
    const std::size_t at = out.size();
    out.resize(at + line.size() + kJisSlack);
    char* const begin = out.data() + at;
    char* const end = begin + JisLineToSjisInto(line, begin);
    for (char* p = begin; p < end; ++p) {
        const auto lead = static_cast<unsigned char>(*p);
        if (lead < 0x80) continue;
        const std::uint16_t sjis = canonical[(lead - 0x80) * 256 + static_cast<unsigned char>(p[1])];
        p[0] = static_cast<char>(sjis >> 8);
        p[1] = static_cast<char>(sjis & 0xFF);
        ++p;
    }
    out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace {

// The stand-in of a character CP932 lacks (kStandInCodes), else 〓, at o;
// returns the new end.  A stand-in takes at most twice the character's
// UTF-8.
char* PutStandIn(std::uint32_t code, char* o) {
    const std::uint16_t* const end = kStandInCodes + kStandInCount;
    const std::uint16_t* const at = std::lower_bound(kStandInCodes, end, code);
    if (code == 0 || at == end || *at != code) {
        *o++ = '\x81';  // 〓
        *o++ = '\xAC';
        return o;
    }
    const std::size_t k = static_cast<std::size_t>(at - kStandInCodes);
    const std::size_t size = kStandInAt[k + 1] - kStandInAt[k];
    std::memcpy(o, kStandInBytes + kStandInAt[k], size);
    return o + size;
}

}  // namespace

void AppendUtf8ToLog(std::string_view utf8, LogEncoding to, std::string& out) {
    if (to == LogEncoding::Utf8) {
        out.append(utf8);
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = p + utf8.size();
    // A character takes two CP932 bytes at most, and one UTF-8 byte at least.
    // utf8 must not lie in out, which grows here.
    const std::size_t at = out.size();
    out.resize(at + 2 * utf8.size());
    char* o = out.data() + at;
    while (p < end) {
        // ASCII eight bytes at a time.
        std::uint64_t eight;
        while (end - p >= 8 && (std::memcpy(&eight, p, 8), (eight & 0x8080808080808080u) == 0)) {
            std::memcpy(o, p, 8);
            o += 8;
            p += 8;
        }
        if (p == end) break;
        const unsigned char first = *p;
        if (first < 0x80) {
            *o++ = static_cast<char>(first);
            ++p;
            continue;
        }
        std::uint32_t code = 0;
        int length = 1;
        if (first >= 0xC0 && first < 0xE0 && end - p >= 2) {
            code = (first & 0x1Fu) << 6 | (p[1] & 0x3Fu);
            length = 2;
        } else if (first >= 0xE0 && first < 0xF0 && end - p >= 3) {
            code = (first & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            length = 3;
        } else if (first >= 0xF0) {
            length = std::min<int>(4, static_cast<int>(end - p));
        }
        p += length;
        const std::uint16_t sjis = code ? kUnicodeSjis[code] : 0;
        if (sjis == 0) {
            o = PutStandIn(code, o);
        } else if (sjis < 0x100) {
            *o++ = static_cast<char>(sjis);
        } else {
            *o++ = static_cast<char>(sjis >> 8);
            *o++ = static_cast<char>(sjis & 0xFF);
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}
