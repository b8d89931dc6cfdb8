// SPDX-License-Identifier: GPL-3.0-or-later
// Html to text for the decode mode, through libxml2's html parser driven
// piece by piece (its push parser with SAX callbacks: no tree is built, so
// a long html part costs no more memory than a short one).  The parser
// takes the html as UTF-8 and ignores the charset the html itself names,
// since the part has been converted already.
//
// What the text is made of:
//   block elements (p, div, li, tr, headings, ...)  end the line
//   <br>                                             ends the line, even an empty one
//   the end of p, headings, lists, tables, blockquote, pre
//                                                    an empty line before the next text
//   td, th                                           a blank before the cell
//   script, style, title, template                   dropped
//   white space                                      one blank between words, none at the
//                                                    start or end of a line; kept in <pre>
//   &amp; &#x3042; ...                               the characters (the parser's)
//   &#128; to &#159;                                 windows-1252's characters, as html5
//                                                    reads them (&#153; is ™)
//   U+00A0 NO-BREAK SPACE                            a blank that is never dropped
//   <a href="URL">text</a>                           "text <URL>", where the text is not the URL
//   bogus markup, "<!" not opening a comment, a      dropped up to its ">", as html5 reads it
//     doctype or CDATA (<!VR>, Word's <![if ...]>)   (libxml2 would keep it as text)
//   </html>                                          dropped, so that text after it is kept
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>

#include "engine/decode/decode.h"

namespace {

constexpr std::string_view kBlockElements[] = {
    "address", "article", "aside",    "blockquote", "body",   "caption", "center", "dd",  "details", "dialog", "div",
    "dl",      "dt",      "fieldset", "figcaption", "figure", "footer",  "form",   "h1",  "h2",      "h3",     "h4",
    "h5",      "h6",      "header",   "hr",         "html",   "li",      "main",   "nav", "ol",      "p",      "pre",
    "section", "summary", "table",    "tbody",      "tfoot",  "thead",   "tr",     "ul"};
constexpr std::string_view kParagraphElements[] = {"blockquote", "h1", "h2", "h3",  "h4",    "h5",
                                                   "h6",         "ol", "p",  "pre", "table", "ul"};
constexpr std::string_view kSkippedElements[] = {"script", "style", "template", "title"};

template <std::size_t N>
bool OneOf(const std::string_view (&names)[N], const xmlChar* name) {
    const std::string_view n = reinterpret_cast<const char*>(name);
    for (std::string_view one : names)
        if (one == n) return true;
    return false;
}

bool IsCell(const xmlChar* name) {
    const std::string_view n = reinterpret_cast<const char*>(name);
    return n == "td" || n == "th";
}

void EndLine(HtmlText& h, bool evenEmpty) {
    if (h.text.empty() && !evenEmpty) return;
    h.line(h.sink, h.text);
    h.text.clear();
    h.blank = false;
    h.lineWritten = true;
}

// Text is about to join the line: the empty line due after a paragraph.
void BeforeText(HtmlText& h) {
    if (h.paragraphEnded && h.text.empty()) {
        if (h.lineWritten) h.line(h.sink, {});
        h.paragraphEnded = false;
    }
}

// The callbacks run inside libxml2, which knows nothing of exceptions: a
// failure (memory) is kept and the parse stopped, and rethrown behind it.
template <typename Step>
void Guarded(void* context, Step step) {
    auto* ctxt = static_cast<htmlParserCtxtPtr>(context);
    auto& h = *static_cast<HtmlText*>(ctxt->_private);
    if (h.failure) return;
    try {
        step(h);
    } catch (...) {
        h.failure = std::current_exception();
        xmlStopParser(ctxt);
    }
}

// The address a link's text stands for, as a reader compares them: a
// mail address without its "mailto:", a web address also without its
// scheme and a last "/".
bool LinkShowsAddress(std::string_view text, std::string_view href) {
    const auto trimmed = [](std::string_view s) {
        while (!s.empty() && (s.back() == '/' || s.back() == ' ')) s.remove_suffix(1);
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        return s;
    };
    text = trimmed(text);
    href = trimmed(href);
    for (std::string_view scheme : {"mailto:", "https://", "http://"})
        if (href.starts_with(scheme) && !text.starts_with(scheme) && text == href.substr(scheme.size())) return true;
    return text == href;
}

void OnStart(void* context, const xmlChar* name, const xmlChar** attributes) {
    Guarded(context, [name, attributes](HtmlText& h) {
        if (OneOf(kSkippedElements, name)) ++h.skipped;
        if (h.skipped) return;
        if (std::string_view(reinterpret_cast<const char*>(name)) == "a") {
            h.inLink = false;
            for (const xmlChar** a = attributes; a && a[0]; a += 2)
                if (std::string_view(reinterpret_cast<const char*>(a[0])) == "href" && a[1]) {
                    h.link = reinterpret_cast<const char*>(a[1]);
                    h.linkText.clear();
                    // Addresses within the html itself stand for nothing a
                    // reader of the text could follow.
                    h.inLink = !h.link.empty() && !h.link.starts_with('#') && !h.link.starts_with("javascript:");
                }
        }
        if (std::string_view(reinterpret_cast<const char*>(name)) == "br") {
            BeforeText(h);
            EndLine(h, true);
        } else if (OneOf(kBlockElements, name)) {
            EndLine(h, false);
        } else if (IsCell(name) && !h.text.empty()) {
            h.blank = true;
        }
        if (std::string_view(reinterpret_cast<const char*>(name)) == "pre") ++h.preformatted;
    });
}

void OnEnd(void* context, const xmlChar* name) {
    Guarded(context, [name](HtmlText& h) {
        if (OneOf(kSkippedElements, name)) {
            if (h.skipped) --h.skipped;
            return;
        }
        if (h.skipped) return;
        if (h.inLink && std::string_view(reinterpret_cast<const char*>(name)) == "a") {
            h.inLink = false;
            if (!LinkShowsAddress(h.linkText, h.link)) {
                BeforeText(h);
                if (!h.text.empty()) h.text += ' ';
                h.text += "<" + h.link + ">";
                h.blank = false;
            }
        }
        if (std::string_view(reinterpret_cast<const char*>(name)) == "pre" && h.preformatted) --h.preformatted;
        if (OneOf(kBlockElements, name)) EndLine(h, false);
        if (OneOf(kParagraphElements, name)) h.paragraphEnded = true;
    });
}

// U+0080 to U+009F as windows-1252 reads the bytes 0x80 to 0x9F (iconv's
// table); the five it leaves undefined stay.
const std::string& Windows1252Character(unsigned char c1) {
    static const auto table = [] {
        std::array<std::string, 32> characters;
        for (int k = 0; k < 32; ++k) {
            const char byte = static_cast<char>(0x80 + k);
            std::string utf8 = TextToUtf8(CharsetOfLabel("windows-1252"), std::string_view(&byte, 1));
            if (utf8 == "\xEF\xBF\xBD") utf8 = std::string("\xC2") + byte;
            characters[static_cast<std::size_t>(k)] = utf8;
        }
        return characters;
    }();
    return table[c1 - 0x80];
}

void OnText(void* context, const xmlChar* chars, int length) {
    Guarded(context, [chars, length](HtmlText& h) {
        if (h.skipped) return;
        const std::string_view text(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(length));
        if (h.inLink) h.linkText += text;
        for (std::size_t k = 0; k < text.size(); ++k) {
            const char c = text[k];
            if (h.preformatted) {
                if (c == '\r') continue;
                BeforeText(h);
                if (c == '\n')
                    EndLine(h, true);
                else
                    h.text += c;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                h.blank = !h.text.empty();
                continue;
            }
            BeforeText(h);
            if (h.blank) h.text += ' ';
            h.blank = false;
            const auto next = static_cast<unsigned char>(k + 1 < text.size() ? text[k + 1] : 0);
            if (c == '\xC2' && next == 0xA0) {
                h.text += ' ';
                ++k;
            } else if (c == '\xC2' && next >= 0x80 && next <= 0x9F) {
                h.text += Windows1252Character(next);
                ++k;
            } else {
                h.text += c;
            }
        }
    });
}

htmlSAXHandler MakeHandler() {
    htmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.startElement = OnStart;
    sax.endElement = OnEnd;
    sax.characters = OnText;
    sax.ignorableWhitespace = OnText;
    sax.cdataBlock = OnText;
    return sax;
}

void Rethrow(HtmlText& h) {
    if (!h.failure) return;
    std::exception_ptr failure = h.failure;
    h.failure = nullptr;
    std::rethrow_exception(failure);
}

}  // namespace

void StartHtmlText(HtmlText& h, void (*line)(void* sink, std::string_view line), void* sink) {
    static std::once_flag initialized;
    std::call_once(initialized, xmlInitParser);
    static htmlSAXHandler sax = MakeHandler();
    h = HtmlText{};
    h.line = line;
    h.sink = sink;
    htmlParserCtxtPtr ctxt = htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
    if (!ctxt) throw std::bad_alloc();
    // The callbacks find the text through the parser's own slot, since with
    // a SAX handler of its own libxml2 hands them the parser, not user data.
    ctxt->_private = &h;
    htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                 HTML_PARSE_IGNORE_ENC);
    h.parser = ctxt;
}

namespace {

// Whether the markup at the start of text is dropped: bogus markup, or
// </html>.  Unknown while text may be the start of longer markup (held).
enum class Markup { Kept, Dropped, Unknown };
Markup MarkupAt(std::string_view text, bool last) {
    // 1: text starts with the markup (written in lower case), letters in
    // any case; 0: text is the start of it; -1: neither.
    const auto starts = [&](std::string_view with) {
        const std::size_t n = std::min(text.size(), with.size());
        for (std::size_t k = 0; k < n; ++k)
            if ((text[k] >= 'A' && text[k] <= 'Z' ? text[k] | 0x20 : text[k]) != with[k]) return -1;
        return n == with.size() ? 1 : 0;
    };
    if (text.size() < 2) return last ? Markup::Kept : Markup::Unknown;
    if (text[1] == '/') {
        const int html = starts("</html");
        if (html == 0) return last ? Markup::Kept : Markup::Unknown;
        if (html < 0) return Markup::Kept;
        if (text.size() == 6) return last ? Markup::Kept : Markup::Unknown;
        return text[6] == '>' || text[6] == ' ' || text[6] == '\t' || text[6] == '\n' ? Markup::Dropped : Markup::Kept;
    }
    if (text[1] != '!') return Markup::Kept;
    bool open = false;
    for (std::string_view kept : {"<!--", "<!doctype", "<![cdata["}) {
        const int at = starts(kept);
        if (at > 0) return Markup::Kept;
        open = open || at == 0;
    }
    return open && !last ? Markup::Unknown : Markup::Dropped;
}

// Hands the html to the parser without the markup it would read wrong.
void ParseHtml(htmlParserCtxtPtr ctxt, std::string_view utf8) {
    // libxml2 counts in int: long text goes in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (std::size_t at = 0; at < utf8.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, utf8.size() - at);
        htmlParseChunk(ctxt, utf8.data() + at, static_cast<int>(n), 0);
    }
}

void FilterHtml(HtmlText& h, std::string_view utf8, bool last) {
    std::string joined;
    if (!h.held.empty()) {
        joined = std::move(h.held);
        joined += utf8;
        h.held.clear();
        utf8 = joined;
    }
    auto* ctxt = static_cast<htmlParserCtxtPtr>(h.parser);
    std::size_t from = 0;
    while (from < utf8.size() && !h.failure) {
        if (h.inBogusMarkup) {
            const std::size_t end = utf8.find('>', from);
            if (end == std::string_view::npos) return;
            h.inBogusMarkup = false;
            from = end + 1;
            continue;
        }
        std::size_t lt = utf8.find('<', from);
        for (; lt != std::string_view::npos; lt = utf8.find('<', lt + 1)) {
            const Markup markup = MarkupAt(utf8.substr(lt), last);
            if (markup == Markup::Kept) continue;
            ParseHtml(ctxt, utf8.substr(from, lt - from));
            if (markup == Markup::Unknown) {
                h.held.assign(utf8.substr(lt));
                return;
            }
            h.inBogusMarkup = true;
            from = lt;
            break;
        }
        if (lt == std::string_view::npos) {
            ParseHtml(ctxt, utf8.substr(from));
            return;
        }
    }
}

}  // namespace

void AddHtmlText(HtmlText& h, std::string_view utf8) {
    FilterHtml(h, utf8, false);
    Rethrow(h);
}

void EndHtmlText(HtmlText& h) {
    auto* ctxt = static_cast<htmlParserCtxtPtr>(h.parser);
    if (!ctxt) return;
    if (!h.failure) FilterHtml(h, {}, true);
    if (!h.failure) htmlParseChunk(ctxt, nullptr, 0, 1);
    htmlFreeParserCtxt(ctxt);
    h.parser = nullptr;
    if (!h.failure) EndLine(h, false);
    Rethrow(h);
}
