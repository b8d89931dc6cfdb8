// SPDX-License-Identifier: GPL-3.0-or-later
// The message rules: which lines start a message, where a header ends, the
// boundary lines of a multipart, and which lines reach the log.  Internal
// to the engine.
//
// A line ends at LF; CR and 0x1A are dropped wherever they stand.  Two
// kinds of mail file, told apart by their first line: where it begins with
// "From " but not with "From - ", the file separates its messages the
// classic way, and a line beginning with "From " starts a message when it
// is the first line or follows an empty line.  In every other file a line
// beginning with the seven bytes "From - " starts a message wherever it
// stands.  A message starts with its header; the first empty line starts
// the body.  Of a multipart message everything from its second boundary
// line on is dropped; when the message or its first part is
// multipart/alternative, a boundary parameter in the body after the first
// boundary line takes over, so that only the first part of the nested
// multipart is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::string_view kSeparator = "From - ";
constexpr std::string_view kClassicSeparator = "From ";

// What a line holds, noted while its end is searched: "/A" or "/a" (the
// alternative mark is looked for only then; "/" alone is common in JIS
// two-byte text), and "=" followed by a double quote or "?" (the boundary
// keyword and encoded words are looked for only then).  A line cut from
// several pieces (a CR inside, or a block edge) gets both always, since
// dropped bytes join others.
constexpr unsigned kHasSlashA = 1;
constexpr unsigned kHasEqualsMark = 2;
constexpr unsigned kHasAllMarks = kHasSlashA | kHasEqualsMark;

enum class Dialect { Undecided, FromDash, Classic };

// The state of the message being read, which is all that the rules carry
// from one line to the next.
struct MessageState {
    Dialect kind = Dialect::Undecided;  // decided by the first line
    bool afterEmpty = true;             // the line before was empty, or there was none
    std::int64_t messages = 0;          // separator lines, and the lines before the first
    bool InHeader = true;
    bool AlternativeSeen = false;
    std::string Boundary;  // "--" and the boundary value
    std::int32_t BoundaryCount = 0;
};

// The kind of mail file that begins with this line.
Dialect DialectOf(std::string_view firstLine);

// Whether a line starts a message, told two ways that agree.  By the state:
// the line itself and whether the line before it was empty.
inline bool IsSeparator(const MessageState& st, std::string_view line) {
    if (st.kind == Dialect::Classic) return st.afterEmpty && line.starts_with(kClassicSeparator);
    return line.starts_with(kSeparator);
}
// By the bytes around its start, for a reader that comes in at any byte:
// the line that starts at offset at of bytes is a "From - " line, or in a
// classic file a "From " line behind an empty one (up to three bytes
// before it: LF, CR, LF).  A start missed (one behind CR or 0x1A bytes, or
// in a line of 0x1A bytes) only makes a piece longer.
inline bool StartsMessage(Dialect kind, const char* bytes, std::size_t at, std::size_t size) {
    const std::string_view rest(bytes + at, size - at);
    if (kind == Dialect::FromDash) return rest.starts_with(kSeparator);
    return rest.starts_with(kClassicSeparator) &&
           ((at >= 2 && bytes[at - 2] == '\n') || (at >= 3 && bytes[at - 2] == '\r' && bytes[at - 3] == '\n'));
}

// Whether a line is a classic envelope, "From ", an address and a date
// ("From sender@example.jp Mon Dec  2 09:00:00 2024"): a time and a year
// after the address, as mail readers tell one from text beginning "From ".
bool IsEnvelopeLine(std::string_view line);

// Whether the line holds "MULTIPART/ALTERNATIVE", letters in any case.
bool HasAlternativeMark(std::string_view line);

// Where a line stands among the messages, the first thing the rules look
// at: the first line decides the dialect, a separator starts a message and
// so does the first line, and whether the line is empty is kept for the
// next.  Returns whether the line starts a message; separator says whether
// it is a separator line.
bool NoteMessageStart(MessageState& st, std::string_view line, bool& separator);
// The same for the decode mode, which splits as mail readers do: in a
// "From - " file a classic envelope after an empty line starts a message
// too (mailboxes joined from both kinds).  The byte rules keep to the
// dialect of the first line.
bool NoteDecodedMessageStart(MessageState& st, std::string_view line, bool& separator);

// What the rules make of a line: nothing, the line as it stands, or, for a
// header line that may hold encoded words, the line as DecodeHeaderLine
// leaves it.
enum class LineFate { Dropped, Written, Decoded };

// The rules for one line, in file order; seen holds its marks (above).
LineFate ApplyRules(MessageState& st, std::string_view line, unsigned seen);

// A line too long to hold whole goes through the rules in two steps, which
// come to what ApplyRules does with the line.  StartLongLine, with its
// first bytes (more than seven), gives its fate and, in after, the state
// behind it as far as they tell; false while they may still be the whole
// of the boundary line.  FinishLongLine, with the rest of the line, whose
// bytes before it held no boundary keyword and, in a header, no "=?",
// and markSeen telling whether they held the alternative mark, makes after
// the state behind the line, and says whether the rest goes through
// DecodeHeaderLine.  Where that keyword or "=?" would count
// (LongLineNeedsRest), the line's rest is held from there on.
bool StartLongLine(const MessageState& st, std::string_view head, LineFate& fate, MessageState& after);
bool LongLineNeedsRest(const MessageState& after, std::string_view part);
bool FinishLongLine(MessageState& after, std::string_view rest, bool markSeen);

// The byte rules leave the text of some messages encoded: a Base64 or
// quoted-printable text, a charset other than ISO-2022-JP and US-ASCII,
// encoded words other than ISO-2022-JP B words.  The scan counts those
// messages, line by line in file order, by the rules' own reading.
struct EncodedTextScan {
    MessageState rules;
    bool inContentType = false;  // the line continues a Content-Type field
    bool inPartHeader = false;   // between the first boundary line and the empty line after it
    bool flagged = false;        // the message in hand is one
    std::int64_t messages = 0;   // those done
    std::string line;            // a line cut by the end of the bytes at hand
};
void ScanForEncodedText(EncodedTextScan& scan, std::string_view line);
// The same for the mail file's next bytes, cut into lines (CR and 0x1A
// dropped); where only the next message's start matters, the lines in
// between are passed over as a whole.
void ScanBytesForEncodedText(EncodedTextScan& scan, std::string_view bytes);
// The count, the last line and message included.
std::int64_t EncodedTextMessages(EncodedTextScan& scan);
