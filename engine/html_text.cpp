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
//   U+00A0 NO-BREAK SPACE                            a blank that is never dropped
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "engine/decode.h"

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
    if (h.Text.empty() && !evenEmpty) return;
    h.Line(h.Sink, h.Text);
    h.Text.clear();
    h.Blank = false;
    h.LineWritten = true;
}

// Text is about to join the line: the empty line due after a paragraph.
void BeforeText(HtmlText& h) {
    if (h.ParagraphEnded && h.Text.empty()) {
        if (h.LineWritten) h.Line(h.Sink, {});
        h.ParagraphEnded = false;
    }
}

// The callbacks run inside libxml2, which knows nothing of exceptions: a
// failure (memory) is kept and the parse stopped, and rethrown behind it.
template <typename Step>
void Guarded(void* context, Step step) {
    auto* ctxt = static_cast<htmlParserCtxtPtr>(context);
    auto& h = *static_cast<HtmlText*>(ctxt->_private);
    if (h.Failure) return;
    try {
        step(h);
    } catch (...) {
        h.Failure = std::current_exception();
        xmlStopParser(ctxt);
    }
}

void OnStart(void* context, const xmlChar* name, const xmlChar** /*attributes*/) {
    Guarded(context, [name](HtmlText& h) {
        if (OneOf(kSkippedElements, name)) ++h.Skipped;
        if (h.Skipped) return;
        if (std::string_view(reinterpret_cast<const char*>(name)) == "br") {
            BeforeText(h);
            EndLine(h, true);
        } else if (OneOf(kBlockElements, name)) {
            EndLine(h, false);
        } else if (IsCell(name) && !h.Text.empty()) {
            h.Blank = true;
        }
        if (std::string_view(reinterpret_cast<const char*>(name)) == "pre") ++h.Preformatted;
    });
}

void OnEnd(void* context, const xmlChar* name) {
    Guarded(context, [name](HtmlText& h) {
        if (OneOf(kSkippedElements, name)) {
            if (h.Skipped) --h.Skipped;
            return;
        }
        if (h.Skipped) return;
        if (std::string_view(reinterpret_cast<const char*>(name)) == "pre" && h.Preformatted) --h.Preformatted;
        if (OneOf(kBlockElements, name)) EndLine(h, false);
        if (OneOf(kParagraphElements, name)) h.ParagraphEnded = true;
    });
}

void OnText(void* context, const xmlChar* chars, int length) {
    Guarded(context, [chars, length](HtmlText& h) {
        if (h.Skipped) return;
        const std::string_view text(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(length));
        for (std::size_t k = 0; k < text.size(); ++k) {
            const char c = text[k];
            if (h.Preformatted) {
                if (c == '\r') continue;
                BeforeText(h);
                if (c == '\n')
                    EndLine(h, true);
                else
                    h.Text += c;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                h.Blank = !h.Text.empty();
                continue;
            }
            BeforeText(h);
            if (h.Blank) h.Text += ' ';
            h.Blank = false;
            if (c == '\xC2' && k + 1 < text.size() && text[k + 1] == '\xA0') {
                h.Text += ' ';
                ++k;
            } else {
                h.Text += c;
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
    if (!h.Failure) return;
    std::exception_ptr failure = h.Failure;
    h.Failure = nullptr;
    std::rethrow_exception(failure);
}

}  // namespace

void StartHtmlText(HtmlText& h, void (*line)(void* sink, std::string_view line), void* sink) {
    static std::once_flag initialized;
    std::call_once(initialized, xmlInitParser);
    static htmlSAXHandler sax = MakeHandler();
    h = HtmlText{};
    h.Line = line;
    h.Sink = sink;
    htmlParserCtxtPtr ctxt = htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
    if (!ctxt) throw std::bad_alloc();
    // The callbacks find the text through the parser's own slot, since with
    // a SAX handler of its own libxml2 hands them the parser, not user data.
    ctxt->_private = &h;
    htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                 HTML_PARSE_IGNORE_ENC);
    h.Parser = ctxt;
}

void AddHtmlText(HtmlText& h, std::string_view utf8) {
    auto* ctxt = static_cast<htmlParserCtxtPtr>(h.Parser);
    // libxml2 counts in int: long text goes in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (std::size_t at = 0; at < utf8.size() && !h.Failure; at += kPiece) {
        const std::size_t n = std::min(kPiece, utf8.size() - at);
        htmlParseChunk(ctxt, utf8.data() + at, static_cast<int>(n), 0);
    }
    Rethrow(h);
}

void EndHtmlText(HtmlText& h) {
    auto* ctxt = static_cast<htmlParserCtxtPtr>(h.Parser);
    if (!ctxt) return;
    if (!h.Failure) htmlParseChunk(ctxt, nullptr, 0, 1);
    htmlFreeParserCtxt(ctxt);
    h.Parser = nullptr;
    if (!h.Failure) EndLine(h, false);
    Rethrow(h);
}
