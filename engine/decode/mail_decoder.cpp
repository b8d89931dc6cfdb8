// SPDX-License-Identifier: GPL-3.0-or-later
// One message of the decode mode, from the mail file to log lines.  GMime
// parses the message where it lies in the mail file (a stream of our own
// over the file layer's reads at an offset: a part's content is a range of
// the file, never a copy, so an attachment of any size costs no memory,
// and every read goes through FileSys, where it is checked and where tests
// make it fail); the choice of what to write, Base64, the charsets and the
// header values are ours (engine/decode/encoded_words.cpp, engine/decode/charsets.cpp).
//
// What a message gives, every line ending in CR LF:
//   its separator line and the envelope lines behind it, as they stand
//   each header field in the order of the mail, "Name: value" on one line
//   an empty line
//   its body in reading order: every text/plain or text/html part that is
//     no attachment as text; of multipart/alternative one form, the one
//     with text/plain before one with html, of multipart/related the root
//     first (its "start", else its first part); a forwarded message
//     (message/rfc822) framed by two lines, its header and body as a
//     message's; one line for every other part: its file name, type and
//     size.  The other forms of the text in its multipart/alternative are
//     left out, being the same text.
//
// A part's fields are read as a mail reader reads them: the first of two
// Content-Type fields counts, and one that names no media type is
// text/plain in US-ASCII.  A multipart whose boundary GMime cannot find
// (a broken Content-Type) has its whole body as its text.
//
// The text is read piece by piece: its transfer encoding decoded (Base64
// by ours, which reads past padding where GMime's stops since 3.2.13,
// GMime issue #150 on GitHub (jstedfast/gmime); quoted-printable by
// GMime's), its charset read from the first 64 KiB (the declared one,
// or the guess where that is missing, unknown or wrong), converted, and cut
// into lines (CR and 0x1A dropped, as everywhere in the program); html goes
// through engine/decode/html_text.cpp.  The charset of the text is also the one
// in which the header's raw 8-bit bytes are read.
//
// A message GMime cannot parse is written as the text it holds.  A read
// of the mail file that fails ends the message: the lines handed on before
// it stay, nothing made after it is written.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/decode/decode.h"
#include "engine/letters.h"
#include "resources/texts.h"

// After the platform's headers: GLib's TRUE and FALSE are macros, the
// platform's are constants of the same names.
#include <gmime/gmime.h>

namespace {

// --- A stream over the mail file --------------------------------------------

// What the streams of one message read from: the mail file at offsets
// through one block of the thread's, or the message's bytes in memory.
struct StreamSource {
    const char* held = nullptr;  // the mail's bytes from heldFrom on, when in memory
    TempFile* spool = nullptr;   // or when in a temporary file
    std::int64_t heldFrom = 0;
    std::int64_t end = 0;  // the message's end in the mail file
    char* block = nullptr;
    std::size_t blockSize = 0;
    std::int64_t blockAt = 0;
    std::size_t blockHas = 0;
    int error = 0;  // the first read that failed
    // While GMime parses the message: the parts whose content it has found
    // (each one's stream numbered in that order) and the header fields it
    // has read.  Past kMostParts or kMostFields the parse is cut: nothing
    // from cutAt on is read while parsing, and the parts numbered below
    // whole are those parsed whole before the cut.
    bool parsing = false;
    int parts = 0;
    int fields = 0;
    std::int64_t cutAt = INT64_MAX;
    int whole = INT_MAX;
};

constexpr std::size_t kStreamBlock = std::size_t{128} << 10;

// GMime's objects of a message take about 2 KB a part and 500 bytes a
// header field, all of them until the message is written: a message is
// read up to these, so that no message holds more than some 25 MB of them
// on each thread.
constexpr int kMostParts = 10000;
constexpr int kMostFields = 10000;

bool ParseCut(const StreamSource& s) { return s.cutAt != INT64_MAX; }

// The parse reads nothing from offset at on: GMime ends it there as at the
// message's end.
void CutParse(StreamSource& s, std::int64_t at) {
    if (ParseCut(s)) return;
    s.cutAt = at;
    s.whole = std::min(s.parts, kMostParts);
}

// Up to count bytes at offset at of the mail file or the spool.
std::size_t ReadAt(StreamSource& s, char* buffer, std::size_t count, std::int64_t at, int& error) {
    if (!s.spool) return InputReadAt(MailFile, buffer, count, at, error);
    const std::size_t got = TempFileReadAt(*s.spool, buffer, count, at - s.heldFrom);
    error = s.spool->error;
    return got;
}

// Up to len bytes at offset at, which lies before the message's end; -1
// after a failure, which is kept in the source.
ssize_t ReadSourceBytes(StreamSource& s, std::int64_t at, char* buffer, std::size_t len) {
    if (s.error) return -1;
    if (s.held) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(len), s.end - at));
        std::memcpy(buffer, s.held + (at - s.heldFrom), n);
        return static_cast<ssize_t>(n);
    }
    const auto fail = [&](int error) {
        s.error = error;
        return ssize_t{-1};
    };
    if (len >= s.blockSize) {
        int error = 0;
        const std::size_t got = ReadAt(s, buffer, len, at, error);
        if (error) return fail(error);
        return got ? static_cast<ssize_t>(got) : fail(kFileShrank);
    }
    if (at < s.blockAt || at >= s.blockAt + static_cast<std::int64_t>(s.blockHas)) {
        int error = 0;
        s.blockHas = 0;
        s.blockAt = at;
        const auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(s.blockSize), s.end - at));
        const std::size_t got = ReadAt(s, s.block, want, at, error);
        if (error) return fail(error);
        // The message was cut from bytes read before: it cannot end early.
        if (got == 0) return fail(kFileShrank);
        s.blockHas = got;
    }
    const auto from = static_cast<std::size_t>(at - s.blockAt);
    const std::size_t n = std::min(len, s.blockHas - from);
    std::memcpy(buffer, s.block + from, n);
    return static_cast<ssize_t>(n);
}

// The same, a bare CR (one not followed by LF, as old Macintosh programs
// end lines) read as LF: a line end in the header and the text alike, in
// place, so that every offset stays where it is.
ssize_t ReadSource(StreamSource& s, std::int64_t at, char* buffer, std::size_t len) {
    const ssize_t n = ReadSourceBytes(s, at, buffer, len);
    if (n <= 0) return n;
    char* const end = buffer + n;
    for (char* cr = buffer; (cr = static_cast<char*>(std::memchr(cr, '\r', static_cast<std::size_t>(end - cr))));
         ++cr) {
        char next = 0;
        if (cr + 1 < end)
            next = cr[1];
        else if (at + n < s.end && ReadSourceBytes(s, at + n, &next, 1) != 1)
            return -1;
        if (next != '\n') *cr = '\n';
    }
    return n;
}

}  // namespace

// A GMime stream over a StreamSource, bounded to the message or to a part
// of it (GObject's type macros want these names outside any namespace).
struct NisaruRangeStream {
    GMimeStream parent_instance;
    StreamSource* source;
    int part;  // of a part's content: its number in the order parsed; else -1
};
struct NisaruRangeStreamClass {
    GMimeStreamClass parent_class;
};
G_DEFINE_TYPE(NisaruRangeStream, nisaru_range_stream, GMIME_TYPE_STREAM)

namespace {

GMimeStream* NewRangeStream(StreamSource* source, std::int64_t begin, std::int64_t end) {
    auto* stream = static_cast<NisaruRangeStream*>(g_object_new(nisaru_range_stream_get_type(), nullptr));
    stream->source = source;
    g_mime_stream_construct(&stream->parent_instance, begin, end);
    return &stream->parent_instance;
}

ssize_t RangeRead(GMimeStream* stream, char* buffer, std::size_t len) {
    StreamSource& source = *reinterpret_cast<NisaruRangeStream*>(stream)->source;
    const std::int64_t end = source.parsing ? std::min(stream->bound_end, source.cutAt) : stream->bound_end;
    if (stream->position >= end) return 0;
    len = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(len), end - stream->position));
    const ssize_t n = ReadSource(source, stream->position, buffer, len);
    if (n > 0) stream->position += n;
    return n;
}
ssize_t RangeWrite(GMimeStream*, const char*, std::size_t) { return -1; }
int RangeFlush(GMimeStream*) { return 0; }
int RangeClose(GMimeStream*) { return 0; }
gboolean RangeEos(GMimeStream* stream) { return stream->position >= stream->bound_end; }
int RangeReset(GMimeStream* stream) {
    stream->position = stream->bound_start;
    return 0;
}
gint64 RangeSeek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
    gint64 to = whence == GMIME_STREAM_SEEK_SET   ? offset
                : whence == GMIME_STREAM_SEEK_CUR ? stream->position + offset
                                                  : stream->bound_end + offset;
    stream->position = std::clamp(to, stream->bound_start, stream->bound_end);
    return stream->position;
}
gint64 RangeTell(GMimeStream* stream) { return stream->position; }
gint64 RangeLength(GMimeStream* stream) { return stream->bound_end - stream->bound_start; }
// While parsing, GMime makes one for each part's content, once it has
// found the content's end.
GMimeStream* RangeSubstream(GMimeStream* stream, gint64 begin, gint64 end) {
    StreamSource& source = *reinterpret_cast<NisaruRangeStream*>(stream)->source;
    GMimeStream* part = NewRangeStream(&source, begin, end);
    if (source.parsing) {
        reinterpret_cast<NisaruRangeStream*>(part)->part = source.parts++;
        if (source.parts > kMostParts) CutParse(source, begin);
    }
    return part;
}

}  // namespace

static void nisaru_range_stream_class_init(NisaruRangeStreamClass* klass) {
    GMimeStreamClass* stream = &klass->parent_class;
    stream->read = RangeRead;
    stream->write = RangeWrite;
    stream->flush = RangeFlush;
    stream->close = RangeClose;
    stream->eos = RangeEos;
    stream->reset = RangeReset;
    stream->seek = RangeSeek;
    stream->tell = RangeTell;
    stream->length = RangeLength;
    stream->substream = RangeSubstream;
}

static void nisaru_range_stream_init(NisaruRangeStream* stream) {
    stream->source = nullptr;
    stream->part = -1;
}

namespace {

struct Unref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

// A part's fields are read as a mail reader reads them: of two fields of
// one name the first counts (GMime takes the last).
const char* RawHeader(GMimeObject* o, const char* name) {
    GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(o), name);
    return header ? g_mime_header_get_raw_value(header) : nullptr;
}

bool IsTokenByte(char c) { return c > ' ' && c < 0x7F && !std::strchr("()<>@,;:\\\"/[]?=", c); }

// The first token of a field's value, and where it ends.
std::string_view FirstToken(std::string_view value, std::size_t& end) {
    const std::size_t from = std::min(value.size(), value.find_first_not_of(" \t\r\n"));
    end = from;
    while (end < value.size() && IsTokenByte(value[end])) ++end;
    return value.substr(from, end - from);
}

// A part's media type as its first Content-Type field gives it; text/plain
// where that holds none ("BINARY;name=notes", "X-sun-attachment"), as RFC
// 2045 says.
enum class TypeField { Missing, Invalid, Valid };
TypeField FirstMediaType(GMimeObject* o, std::string_view& type, std::string_view& subtype) {
    const char* raw = RawHeader(o, "Content-Type");
    if (!raw) return TypeField::Missing;
    const std::string_view value = raw;
    std::size_t at = 0;
    const std::string_view first = FirstToken(value, at);
    std::size_t end = at;
    const std::string_view second = at < value.size() && value[at] == '/' ? FirstToken(value.substr(at + 1), end) : "";
    const std::size_t rest = std::min(value.size(), at + 1 + end);
    const bool valid =
        !first.empty() && !second.empty() && (rest == value.size() || std::strchr(" \t\r\n;(", value[rest]));
    type = valid ? first : "text";
    subtype = valid ? second : "plain";
    return valid ? TypeField::Valid : TypeField::Invalid;
}

// Whether the part is of type/subtype; subtype "*" is any.
bool TypeIs(GMimeObject* o, const char* type, const char* subtype) {
    std::string_view first, second;
    if (FirstMediaType(o, first, second) == TypeField::Missing) {
        GMimeContentType* ct = g_mime_object_get_content_type(o);
        return ct && g_mime_content_type_is_type(ct, type, subtype);
    }
    const auto same = [](std::string_view field, const char* name) {
        return field.size() == std::strlen(name) && g_ascii_strncasecmp(field.data(), name, field.size()) == 0;
    };
    return same(first, type) && (std::string_view(subtype) == "*" || same(second, subtype));
}

// "type/subtype" in lower case.
std::string MediaTypeText(GMimeObject* o) {
    std::string text = "application/octet-stream";
    std::string_view first, second;
    if (FirstMediaType(o, first, second) != TypeField::Missing) {
        text.assign(first).append("/").append(second);
    } else if (GMimeContentType* ct = g_mime_object_get_content_type(o)) {
        char* mime = g_mime_content_type_get_mime_type(ct);
        text = mime;
        g_free(mime);
    }
    AsciiLower(text);
    return text;
}

// --- Log lines -------------------------------------------------------------------

constexpr std::size_t kHandOn = std::size_t{64} << 10;
constexpr std::size_t kSample = std::size_t{64} << 10;
constexpr std::size_t kReadPiece = std::size_t{64} << 10;

struct Decoding {
    LogEncoding to;
    DecodedOutput out;
    StreamSource* source = nullptr;
    bool classic = false;
    std::string log;   // log bytes not handed on yet
    Charset fallback;  // for the header's raw 8-bit bytes
};

// After a read that failed, what was made is not handed on: it may be
// made of part of the bytes (a text cut short, a wrong size).  What went
// before it holds whole lines made of bytes read whole.
void HandOn(Decoding& d) {
    if (!d.log.empty() && !d.source->error) d.out.write(d.out.to, d.log.data(), d.log.size());
    d.log.clear();
}

// A line of the log ends; the log goes out in pieces of kHandOn.
void EndLogLine(Decoding& d) {
    d.log += "\r\n";
    if (d.log.size() >= kHandOn) HandOn(d);
}

void PutLine(Decoding& d, std::string_view utf8) {
    AppendUtf8ToLog(utf8, d.to, d.log);
    EndLogLine(d);
}

// A label of the log's lines (kAttachmentLabel, ...), in UTF-8.
std::string LabelText(const char* sjis) { return TextToUtf8(CharsetOfLabel("shift_jis"), sjis); }

// --- Text, piece by piece --------------------------------------------------------

// A part's content, read and decoded from its transfer encoding.
struct ContentReader {
    GMimeStream* raw = nullptr;
    GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT;
    Base64Decoder base64;
    GMimeEncoding quotedPrintable;
    char* piece = nullptr;  // kReadPiece bytes of the thread's
};

char* ReadPiece() {
    thread_local FileBlock piece = NewFileBlock(kReadPiece);
    return piece.get();
}

// Up to count bytes of the stream, fewer only at its end: a read of the
// range stream stops where a block of the file does.
ssize_t ReadWhole(GMimeStream* stream, char* buffer, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = g_mime_stream_read(stream, buffer + got, count - got);
        if (n < 0) return got > 0 ? static_cast<ssize_t>(got) : n;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

void StartContent(ContentReader& r, GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    r.raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    r.encoding = content ? g_mime_data_wrapper_get_encoding(content) : GMIME_CONTENT_ENCODING_DEFAULT;
    if (r.raw) g_mime_stream_reset(r.raw);
    if (r.encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)
        g_mime_encoding_init_decode(&r.quotedPrintable, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    r.piece = ReadPiece();
}

// Appends the next decoded piece to out; false at the end (when the last
// bytes have been appended).
bool ReadContent(ContentReader& r, std::string& out) {
    const ssize_t n = r.raw ? g_mime_stream_read(r.raw, r.piece, kReadPiece) : 0;
    const std::string_view raw(r.piece, n > 0 ? static_cast<std::size_t>(n) : 0);
    switch (r.encoding) {
        case GMIME_CONTENT_ENCODING_BASE64:
            DecodeBase64(r.base64, raw, out);
            if (n <= 0) EndBase64(r.base64, out);
            break;
        case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE: {
            const std::size_t at = out.size();
            out.resize(at + g_mime_encoding_outlen(&r.quotedPrintable, raw.size()));
            char* const to = out.data() + at;
            const std::size_t made = n > 0 ? g_mime_encoding_step(&r.quotedPrintable, raw.data(), raw.size(), to)
                                           : g_mime_encoding_flush(&r.quotedPrintable, raw.data(), 0, to);
            out.resize(at + made);
            break;
        }
        default: out.append(raw); break;
    }
    return n > 0;
}

// The text's lines as they come: cut at LF, CR LF and a bare CR, 0x1A
// dropped, and in a classic mailbox one ">" taken from the ">From " lines
// the mail system quoted (Base64 text holds no such lines).
struct TextLines {
    Decoding* to = nullptr;
    bool unquote = false;
    bool jis = false;  // the lines are ISO-2022-JP, converted one by one
    std::string line;
    bool afterCr = false;  // a CR ended the last line: an LF right behind it ends none
};

void EndTextLine(TextLines& t) {
    std::string_view line = t.line;
    if (t.unquote && line.starts_with('>')) {
        const std::size_t from = line.find_first_not_of('>');
        if (from != std::string_view::npos && line.substr(from).starts_with("From ")) line.remove_prefix(1);
    }
    if (t.jis) {
        Decoding& d = *t.to;
        AppendJisLineToLog(line, d.to, d.log);
        EndLogLine(d);
    } else {
        PutLine(*t.to, line);
    }
    t.line.clear();
}

// The text's bytes, UTF-8 or (when t.jis) ISO-2022-JP, both of which hold
// every ASCII byte as itself.
void AddTextLines(TextLines& t, std::string_view text) {
    std::size_t from = 0;
    if (t.afterCr && !text.empty()) {
        t.afterCr = false;
        if (text[0] == '\n') from = 1;
    }
    while (from < text.size()) {
        const std::size_t lf = text.find('\n', from);
        std::string_view piece = text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
        bool endedByCr = false;
        // (find_first_of would call memchr once for each byte.)
        while (!piece.empty()) {
            const void* cr = std::memchr(piece.data(), '\r', piece.size());
            const void* mark = std::memchr(piece.data(), '\x1A', piece.size());
            const char* drop = static_cast<const char*>(!cr ? mark : !mark ? cr : std::min(cr, mark));
            const std::size_t keep = drop ? static_cast<std::size_t>(drop - piece.data()) : piece.size();
            t.line.append(piece.substr(0, keep));
            piece.remove_prefix(std::min(piece.size(), keep + 1));
            endedByCr = drop && *drop == '\r';
            if (endedByCr) EndTextLine(t);
        }
        if (lf == std::string_view::npos) {
            t.afterCr = endedByCr;
            break;
        }
        if (!endedByCr) EndTextLine(t);
        from = lf + 1;
    }
}

void PutHtmlLine(void* to, std::string_view line) { PutLine(*static_cast<Decoding*>(to), line); }

// The bytes of a part decoded so far, and the charset they are read in.
struct TextStart {
    ContentReader reader;
    Owned<GMimeStream> prologue;  // the text of a multipart without parts
    std::string decoded;
    bool more = true;
    Charset from;
};

// The charset an html text names in its first kilobyte (<meta charset=...>
// or <meta http-equiv=... content="...; charset=...">), as the WHATWG
// prescan finds it where the part names none.
Charset CharsetOfHtml(std::string_view html) {
    html = html.substr(0, 1024);
    std::string lower(html);
    AsciiLower(lower);
    for (std::size_t meta = lower.find("<meta"); meta != std::string::npos; meta = lower.find("<meta", meta + 5)) {
        const std::size_t close = lower.find('>', meta);
        const std::size_t at = lower.find("charset", meta);
        if (at == std::string::npos || at > close) continue;
        std::size_t k = at + 7;
        while (k < lower.size() && (lower[k] == ' ' || lower[k] == '=' || lower[k] == '"' || lower[k] == '\'')) ++k;
        const std::size_t end = lower.find_first_of(" \"';/>", k);
        const Charset c = CharsetOfLabel(std::string_view(lower).substr(k, end == std::string::npos ? end : end - k));
        if (c.kind != CharsetKind::Unknown) return c;
    }
    return {};
}

// Reads the first 64 KiB of the text and takes its charset.  Text sent as
// Base64 that is plainly none (most of its lines hold other characters)
// is read as it stands, as mail readers do.
void BeginText(TextStart& t, GMimeObject* text, Charset declared) {
    if (GMIME_IS_PART(text)) {
        StartContent(t.reader, GMIME_PART(text));
    } else {
        const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(text));
        t.prologue.reset(g_mime_stream_mem_new_with_buffer(prologue, std::strlen(prologue)));
        t.reader.raw = t.prologue.get();
        t.reader.piece = ReadPiece();
    }
    if (t.reader.encoding == GMIME_CONTENT_ENCODING_BASE64) {
        // The sample is read into the reader's piece, which the reading
        // from the start fills again.
        static_assert(kSample <= kReadPiece);
        const ssize_t n = ReadWhole(t.reader.raw, t.reader.piece, kSample);
        if (!IsBase64Text(std::string_view(t.reader.piece, n > 0 ? static_cast<std::size_t>(n) : 0)))
            t.reader.encoding = GMIME_CONTENT_ENCODING_7BIT;
        g_mime_stream_reset(t.reader.raw);
    }
    while (t.more && t.decoded.size() < kSample) t.more = ReadContent(t.reader, t.decoded);
    if (declared.kind == CharsetKind::Unknown && TypeIs(text, "text", "html")) declared = CharsetOfHtml(t.decoded);
    t.from = CharsetForText(declared, t.decoded);
}

// ISO-2022-JP text is cut into lines first and each line converted
// straight into the log's encoding (ISO-2022-JP starts every line in
// ASCII, and its lines are most Japanese mail); any other goes through
// UTF-8.
void WriteText(Decoding& d, TextStart& t, bool html) {
    TextDecoder decoder;
    StartTextDecoder(decoder, t.from);
    const bool jis = !html && t.from.kind == CharsetKind::Jis;
    TextLines lines{&d, d.classic && t.reader.encoding != GMIME_CONTENT_ENCODING_BASE64, jis, {}};
    HtmlText htmlText;
    if (html) StartHtmlText(htmlText, PutHtmlLine, &d);
    std::string utf8;
    for (;;) {
        if (!jis) DecodeText(decoder, t.decoded, !t.more, utf8);
        const std::string_view text = jis ? std::string_view(t.decoded) : utf8;
        if (html)
            AddHtmlText(htmlText, text);
        else
            AddTextLines(lines, text);
        t.decoded.clear();
        utf8.clear();
        if (!t.more) break;
        t.more = ReadContent(t.reader, t.decoded);
    }
    if (html)
        EndHtmlText(htmlText);
    else if (!lines.line.empty())
        EndTextLine(lines);
}

// --- The parts ---------------------------------------------------------------------

bool IsAttachment(GMimeObject* o) {
    const char* raw = RawHeader(o, "Content-Disposition");
    std::size_t end = 0;
    const std::string_view disposition = raw ? FirstToken(raw, end) : "";
    return disposition.size() == 10 && g_ascii_strncasecmp(disposition.data(), "attachment", 10) == 0;
}

// A text part: text/plain, text/html, or a part that GMime did not split
// by the multipart type its first Content-Type field names (it split by
// another field), whose body is its text as a multipart's without parts is.
bool IsTextLeaf(GMimeObject* o, bool plainOnly) {
    return GMIME_IS_PART(o) && !IsAttachment(o) &&
           (TypeIs(o, "text", "plain") || (!plainOnly && (TypeIs(o, "text", "html") || TypeIs(o, "multipart", "*"))));
}

// The root of a multipart/related: the part its start parameter names,
// else its first part.
int RelatedRoot(GMimeMultipart* related) {
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(related));
    const char* start = type ? g_mime_content_type_get_parameter(type, "start") : nullptr;
    if (start) {
        std::string_view id = start;
        if (id.starts_with('<') && id.ends_with('>')) id = id.substr(1, id.size() - 2);
        for (int k = 0; k < g_mime_multipart_get_count(related); ++k) {
            const char* cid = g_mime_object_get_content_id(g_mime_multipart_get_part(related, k));
            if (cid && id == cid) return k;
        }
    }
    return 0;
}

// A multipart whose boundary GMime did not find has no parts, and its
// whole body as its prologue: that body is its text.
bool IsUnsplitMultipart(GMimeObject* o) {
    if (!GMIME_IS_MULTIPART(o) || g_mime_multipart_get_count(GMIME_MULTIPART(o)) > 0) return false;
    const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(o));
    return prologue && *prologue;
}

GMimeObject* FindText(GMimeObject* o, bool plainOnly) {
    if (IsUnsplitMultipart(o)) return o;
    if (!GMIME_IS_MULTIPART(o)) return IsTextLeaf(o, plainOnly) ? o : nullptr;
    auto* multipart = GMIME_MULTIPART(o);
    const int count = g_mime_multipart_get_count(multipart);
    if (TypeIs(o, "multipart", "alternative")) {
        for (int k = 0; k < count; ++k)
            if (GMimeObject* text = FindText(g_mime_multipart_get_part(multipart, k), true)) return text;
        if (plainOnly) return nullptr;
    }
    if (GMIME_IS_MULTIPART_SIGNED(o) && count > 0) return FindText(g_mime_multipart_get_part(multipart, 0), plainOnly);
    const int first = TypeIs(o, "multipart", "related") ? RelatedRoot(multipart) : 0;
    if (first > 0)
        if (GMimeObject* text = FindText(g_mime_multipart_get_part(multipart, first), plainOnly)) return text;
    for (int k = 0; k < count; ++k)
        if (GMimeObject* text = FindText(g_mime_multipart_get_part(multipart, k), plainOnly)) return text;
    return nullptr;
}

// The size of Base64 content of length bytes from its first and last
// bytes, as the Base64 writers write it: lines of one length, each with its
// line end, padding at the end only.  (Reading it through would cost as
// much as the rest of the message.)
std::int64_t Base64Size(GMimeStream* raw, std::int64_t length) {
    char head[1024], tail[16];
    g_mime_stream_reset(raw);
    const ssize_t got = ReadWhole(raw, head, sizeof head);
    const std::int64_t from = std::max<std::int64_t>(0, length - static_cast<std::int64_t>(sizeof tail));
    g_mime_stream_seek(raw, raw->bound_start + from, GMIME_STREAM_SEEK_SET);
    const ssize_t n = ReadWhole(raw, tail, sizeof tail);
    if (got <= 0 || n <= 0) return 0;
    // Line ends and blanks at the end, and the padding in front of them.
    ssize_t k = n;
    while (k > 0 && (tail[k - 1] == '\r' || tail[k - 1] == '\n' || tail[k - 1] == ' ' || tail[k - 1] == '\t')) --k;
    const std::int64_t end = length - (n - k);
    std::int64_t padding = 0;
    while (k > 0 && tail[k - 1] == '=') --k, ++padding;
    // The lines before the last are as long as the first.
    const std::string_view first(head, static_cast<std::size_t>(got));
    const std::size_t lf = first.find('\n');
    std::int64_t text = end;
    if (lf != std::string_view::npos) {
        const auto line = static_cast<std::int64_t>(lf + 1);
        const std::int64_t lineEnd = lf > 0 && first[lf - 1] == '\r' ? 2 : 1;
        const std::int64_t before = end > 0 ? (end - 1) / line : 0;
        text = end - before * lineEnd;
    }
    text = std::max<std::int64_t>(0, text - padding);
    return text / 4 * 3 + (text % 4 == 3 ? 2 : text % 4 == 2 ? 1 : 0);
}

// The decoded size of a part's content: Base64 from its length, the
// quoted-printable read through, anything else as it stands.
std::int64_t ContentSize(GMimePart* part) {
    ContentReader reader;
    StartContent(reader, part);
    if (!reader.raw) return 0;
    const std::int64_t length = g_mime_stream_length(reader.raw);
    if (reader.encoding == GMIME_CONTENT_ENCODING_BASE64) return Base64Size(reader.raw, length);
    if (reader.encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) return length;
    std::int64_t size = 0;
    std::string decoded;
    for (bool more = true; more;) {
        more = ReadContent(reader, decoded);
        size += static_cast<std::int64_t>(decoded.size());
        decoded.clear();
    }
    return size;
}

std::int64_t MessagePartSize(GMimeMessagePart* part) {
    GMimeMessage* message = g_mime_message_part_get_message(part);
    if (!message) return 0;
    Owned<GMimeStream> counter(g_mime_stream_null_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, counter.get());
    return static_cast<std::int64_t>(GMIME_STREAM_NULL(counter.get())->written);
}

// "12 B", "12 KB", "1.5 MB": kilobytes of 1024 bytes, rounded.
std::string SizeText(std::int64_t bytes) {
    char text[32];
    constexpr std::int64_t kKilo = 1024, kMega = kKilo * kKilo;
    if (bytes < kKilo)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else if (bytes < kMega)
        std::snprintf(text, sizeof text, "%lld KB", static_cast<long long>((bytes + kKilo / 2) / kKilo));
    else {
        const std::int64_t tenths = (bytes * 10 + kMega / 2) / kMega;
        std::snprintf(text, sizeof text, "%lld.%lld MB", static_cast<long long>(tenths / 10),
                      static_cast<long long>(tenths % 10));
    }
    return text;
}

// "[添付ファイル: 見積書.pdf (application/pdf, 12 KB)]", the name left out
// where the part has none; label is the line's first word.
void PutPartLine(Decoding& d, GMimeObject* o, const char* label = kAttachmentLabel) {
    std::string name;
    if (const char* disposition = RawHeader(o, "Content-Disposition"))
        name = DecodeParameter(disposition, "filename", d.fallback);
    if (name.empty())
        if (const char* type = RawHeader(o, "Content-Type")) name = DecodeParameter(type, "name", d.fallback);
    const std::string type = MediaTypeText(o);
    const std::int64_t size = GMIME_IS_MESSAGE_PART(o) ? MessagePartSize(GMIME_MESSAGE_PART(o))
                              : GMIME_IS_PART(o)       ? ContentSize(GMIME_PART(o))
                                                       : 0;
    std::string line = "[" + LabelText(label) + ": ";
    if (!name.empty()) line += name + " ";
    line += "(" + type + ", " + SizeText(size) + ")]";
    PutLine(d, line);
}

// The number of the last part in o, in the order parsed; -1 for none.
int LastPart(GMimeObject* o) {
    if (GMIME_IS_MULTIPART(o)) {
        int last = -1;
        for (int k = 0; k < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++k)
            last = std::max(last, LastPart(g_mime_multipart_get_part(GMIME_MULTIPART(o), k)));
        return last;
    }
    if (GMIME_IS_MESSAGE_PART(o)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
        GMimeObject* body = message ? g_mime_message_get_mime_part(message) : nullptr;
        return body ? LastPart(body) : -1;
    }
    GMimeDataWrapper* content = GMIME_IS_PART(o) ? g_mime_part_get_content(GMIME_PART(o)) : nullptr;
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    return stream && G_TYPE_CHECK_INSTANCE_TYPE(stream, nisaru_range_stream_get_type())
               ? reinterpret_cast<NisaruRangeStream*>(stream)->part
               : -1;
}

// Whether the part (or the text of a multipart) was parsed whole: always,
// but where the parse was cut.
bool ParsedWhole(const Decoding& d, GMimeObject* o) {
    if (!ParseCut(*d.source)) return true;
    const int last = LastPart(o);
    return last >= 0 && last < d.source->whole;
}

// The line that ends a message whose parse was cut.
void PutPartsLeftOut(Decoding& d) {
    std::string line = LabelText(kPartsLeftOut);
    line.replace(line.find("%1"), 2, std::to_string(kMostParts));
    PutLine(d, "[" + line + "]");
}

// The other forms of a text in its multipart/alternative: not their texts,
// being the same text, but every other part they hold (an html form's
// images).
void PutOtherFormLines(Decoding& d, GMimeObject* o) {
    if (GMIME_IS_MULTIPART(o)) {
        for (int k = 0; k < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++k)
            PutOtherFormLines(d, g_mime_multipart_get_part(GMIME_MULTIPART(o), k));
        return;
    }
    if (!IsTextLeaf(o, false) && ParsedWhole(d, o)) PutPartLine(d, o);
}

// --- Headers -----------------------------------------------------------------------

// The message is parsed as its top MIME part, which keeps every header
// field in the order of the mail (a GMimeMessage would sort the Content-*
// fields out, and parse addresses and dates that are not needed here).
// Whether the run shows the field of that name (Options.headerFields).
bool FieldShown(const char* name) {
    if (Options.everyHeaderField) return true;
    for (const std::string& shown : Options.headerFields)
        if (g_ascii_strcasecmp(shown.c_str(), name) == 0) return true;
    return false;
}

void PutHeaderFields(Decoding& d, GMimeObject* top) {
    GMimeHeaderList* list = g_mime_object_get_header_list(top);
    std::string line;
    for (int k = 0; k < std::min(g_mime_header_list_get_count(list), kMostFields); ++k) {
        GMimeHeader* field = g_mime_header_list_get_header_at(list, k);
        const char* name = g_mime_header_get_name(field);
        if (!FieldShown(name)) continue;
        const char* raw = g_mime_header_get_raw_value(field);
        // A name is ASCII by the rules; a raw 8-bit byte in it is read as
        // in the value.
        if (IsUtf8(name))
            line.assign(name);
        else
            line = RawTextToUtf8(name, d.fallback);
        line += ": ";
        line += DecodeHeaderValue(raw ? raw : "", d.fallback);
        PutLine(d, line);
    }
}

// The charset of a part's first Content-Type field; US-ASCII where that
// names no media type.
Charset DeclaredCharset(GMimeObject* o) {
    std::string_view type, subtype;
    const TypeField field = FirstMediaType(o, type, subtype);
    if (field == TypeField::Missing) return {};
    if (field == TypeField::Invalid) return CharsetOfLabel("us-ascii");
    const char* raw = RawHeader(o, "Content-Type");
    const std::string label = DecodeParameter(raw, "charset", {});
    return label.empty() ? Charset{} : CharsetOfLabel(label);
}

// --- One message -------------------------------------------------------------------

// The separator line: up to the first LF, CR and 0x1A dropped; at is set
// behind its LF (to end when it has none).
std::string ReadSeparator(StreamSource& source, std::int64_t& at, std::int64_t end) {
    std::string line;
    char piece[4096];
    while (at < end) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - at, sizeof piece));
        const ssize_t n = ReadSource(source, at, piece, want);
        if (n <= 0) break;
        const auto* lf = static_cast<const char*>(std::memchr(piece, '\n', static_cast<std::size_t>(n)));
        const std::size_t take = lf ? static_cast<std::size_t>(lf - piece) : static_cast<std::size_t>(n);
        for (std::size_t k = 0; k < take; ++k)
            if (piece[k] != '\r' && piece[k] != '\x1A') line += piece[k];
        at += lf ? static_cast<std::int64_t>(take) + 1 : n;
        if (lf) break;
    }
    return line;
}

// An envelope line at a message's start: "From " not followed by a colon
// (the obsolete form of a From field, "From : name").
bool IsEnvelopeStart(std::string_view line) {
    if (!line.starts_with("From ")) return false;
    const std::size_t next = line.find_first_not_of(" \t", 5);
    return next != std::string_view::npos && line[next] != ':';
}

// A message GMime could not parse: its bytes as text, their charset guessed.
void WriteUnparsed(Decoding& d, GMimeStream* stream) {
    TextStart t;
    t.reader.raw = stream;
    t.reader.piece = ReadPiece();
    g_mime_stream_reset(stream);
    while (t.more && t.decoded.size() < kSample) t.more = ReadContent(t.reader, t.decoded);
    t.from = GuessCharset(t.decoded);
    WriteText(d, t, false);
}

// The source of the message the thread's parser reads.
thread_local StreamSource* Parsed = nullptr;

// Every header field GMime reads, of every part, at its offset.
void CountField(GMimeParser*, const char*, const char*, gint64 at, gpointer) {
    if (++Parsed->fields > kMostFields) CutParse(*Parsed, at);
}

void PutMessage(Decoding& d, GMimeObject* top, GMimeObject* fields);

// The text that a message's header is written before: begun already, its
// charset the one of the header's raw 8-bit bytes.
struct FirstText {
    GMimeObject* part = nullptr;
    TextStart start;
};

void PutText(Decoding& d, GMimeObject* text, FirstText& first) {
    const bool html = TypeIs(text, "text", "html");
    if (text == first.part) {
        WriteText(d, first.start, html);
        return;
    }
    TextStart start;
    BeginText(start, text, DeclaredCharset(text));
    WriteText(d, start, html);
}

// A forwarded message, framed: the line of the part, its header and
// body as a message's, and the frame's end.  One GMime cannot read is a
// part like any other.
void PutForwarded(Decoding& d, GMimeMessagePart* part) {
    GMimeMessage* message = g_mime_message_part_get_message(part);
    GMimeObject* body = message ? g_mime_message_get_mime_part(message) : nullptr;
    if (!body) {
        PutPartLine(d, GMIME_OBJECT(part));
        return;
    }
    PutPartLine(d, GMIME_OBJECT(part), kForwardedLabel);
    const Charset outer = d.fallback;
    PutMessage(d, body, GMIME_OBJECT(message));
    d.fallback = outer;
    PutLine(d, "[" + LabelText(kForwardedEnd) + "]");
}

// What a part holds, in reading order: every text that is no attachment
// as text, a forwarded message framed, every other part as its line.  Of
// multipart/alternative one form is read, text/plain before text/html;
// of multipart/related the root first.
void PutBody(Decoding& d, GMimeObject* o, FirstText& first) {
    if ((!GMIME_IS_MULTIPART(o) || IsUnsplitMultipart(o)) && !ParsedWhole(d, o)) return;
    if (IsUnsplitMultipart(o) || IsTextLeaf(o, false)) return PutText(d, o, first);
    if (GMIME_IS_MESSAGE_PART(o)) return PutForwarded(d, GMIME_MESSAGE_PART(o));
    if (!GMIME_IS_MULTIPART(o)) return PutPartLine(d, o);
    auto* multipart = GMIME_MULTIPART(o);
    const int count = g_mime_multipart_get_count(multipart);
    int read = -1;  // the part read first: the form of the text, the root
    if (TypeIs(o, "multipart", "alternative")) {
        for (int k = 0; k < count && read < 0; ++k)
            if (FindText(g_mime_multipart_get_part(multipart, k), true)) read = k;
        for (int k = 0; k < count && read < 0; ++k)
            if (FindText(g_mime_multipart_get_part(multipart, k), false)) read = k;
        if (read >= 0) {
            PutBody(d, g_mime_multipart_get_part(multipart, read), first);
            for (int k = 0; k < count; ++k)
                if (k != read) PutOtherFormLines(d, g_mime_multipart_get_part(multipart, k));
            return;
        }
    } else if (TypeIs(o, "multipart", "related") && count > 0) {
        read = RelatedRoot(multipart);
        PutBody(d, g_mime_multipart_get_part(multipart, read), first);
    }
    for (int k = 0; k < count; ++k)
        if (k != read) PutBody(d, g_mime_multipart_get_part(multipart, k), first);
}

// A message: its header, an empty line, its body (top).  The header is
// top's fields, or of a forwarded message those of message and then
// top's, where GMime keeps the Content-* fields.
void PutMessage(Decoding& d, GMimeObject* top, GMimeObject* message) {
    FirstText first;
    first.part = FindText(top, false);
    if (first.part && !ParsedWhole(d, first.part)) first.part = nullptr;
    if (first.part) {
        BeginText(first.start, first.part, DeclaredCharset(first.part));
        d.fallback = first.start.from;
    } else {
        d.fallback = DeclaredCharset(top);
    }
    if (message) PutHeaderFields(d, message);
    PutHeaderFields(d, top);
    PutLine(d, {});
    PutBody(d, top, first);
}

// The thread's parsers, used again for every message: making one costs
// more than parsing a short message.  The one that counts the header fields
// (which costs a tenth of the time on short messages) reads a message long
// enough to hold more than kMostFields of them, of three bytes at least
// ("a:" and its LF).
GMimeParser* Parser(bool countFields) {
    thread_local Owned<GMimeParser> plain(g_mime_parser_new());
    thread_local Owned<GMimeParser> counting = [] {
        GMimeParser* made = g_mime_parser_new();
        g_mime_parser_set_header_regex(made, "^", CountField, nullptr);
        return Owned<GMimeParser>(made);
    }();
    return countFields ? counting.get() : plain.get();
}

GMimeObject* ParseOnce(StreamSource& source, GMimeStream* stream) {
    GMimeParser* const parser = Parser(g_mime_stream_length(stream) > 3 * kMostFields);
    g_mime_stream_reset(stream);
    g_mime_parser_init_with_stream(parser, stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
    g_mime_parser_set_persist_stream(parser, TRUE);
    Parsed = &source;
    source.parsing = true;
    source.parts = source.fields = 0;
    GMimeObject* top = g_mime_parser_construct_part(parser, nullptr);
    source.parsing = false;
    return top;
}

// The message's top part, which keeps every header field in the order of
// the mail (a GMimeMessage would sort the Content-* fields out, and parse
// addresses and dates that are not needed here); null where GMime reads
// none.  A cut parse went on over what GMime had read ahead of the cut, as
// far as its reads happened to go: parsed again, it ends at the cut (the
// first one's objects going first).
GMimeObject* ParseMessage(StreamSource& source, GMimeStream* stream) {
    Owned<GMimeObject> top(ParseOnce(source, stream));
    if (ParseCut(source)) {
        top.reset();
        top.reset(ParseOnce(source, stream));
    }
    return top.release();
}

// Thunderbird's mark of a message deleted but not yet compacted away: the
// flag 0x0008 of its X-Mozilla-Status field (four hexadecimal digits).
bool IsDeleted(GMimeObject* top) {
    const char* status = RawHeader(top, "X-Mozilla-Status");
    return status && (std::strtoul(status, nullptr, 16) & 0x0008) != 0;
}

void InitializeLibraries() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace

int NisaruDecodeMessage(const MessageBytes& message, LogEncoding to, DecodedOutput out) {
    InitializeLibraries();
    thread_local FileBlock block = NewFileBlock(kStreamBlock);
    StreamSource source;
    source.held = message.held;
    source.spool = message.spool;
    source.heldFrom = message.heldFrom;
    source.block = block.get();
    source.blockSize = kStreamBlock;
    source.blockAt = message.begin;
    source.end = message.end;
    std::int64_t begin = message.begin;
    const std::int64_t end = message.end;

    Decoding d{to, out, &source, message.classic, {}, {}};
    // The separator line, and the envelope lines behind it ("From " lines,
    // which no header field begins with: a message file that begins with
    // one, joined behind a "From - " line): the message's envelope, written
    // as it stands, never read as its header.
    std::vector<std::string> envelope;
    for (bool first = message.separated; first || begin < end; first = false) {
        std::int64_t at = begin;
        std::string line = ReadSeparator(source, at, end);
        if (source.error || (!first && !IsEnvelopeStart(line))) break;
        envelope.push_back(std::move(line));
        begin = at;
    }
    Owned<GMimeStream> stream;
    Owned<GMimeObject> top;
    if (begin < end && !source.error) {
        stream.reset(NewRangeStream(&source, begin, end));
        top.reset(ParseMessage(source, stream.get()));
    }
    if (top && !Options.keepDeleted && IsDeleted(top.get())) {
        MessagesDeleted.fetch_add(1, std::memory_order_relaxed);
        return source.error;
    }
    for (const std::string& line : envelope) PutLine(d, RawTextToUtf8(line, Charset{}));
    if (top) {
        PutMessage(d, top.get(), nullptr);
        if (ParseCut(source)) PutPartsLeftOut(d);
    } else if (stream && !source.error)
        WriteUnparsed(d, stream.get());
    HandOn(d);
    return source.error;
}
