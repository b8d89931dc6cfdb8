// SPDX-License-Identifier: GPL-3.0-or-later
// The message rules, line by line (engine/message_rules.h).
#include "engine/message_rules.h"

#include <cstring>

#include "engine/letters.h"
#include "engine/nisaru.h"

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Position of the first BOUNDARY=" (letters in any case, then a double
// quote), found through its "=", or npos.
std::size_t FindBoundaryKeyword(std::string_view line) {
    constexpr std::size_t kWord = 8;  // BOUNDARY
    if (line.size() < kWord + 2) return npos;
    const char* const base = line.data();
    const char* const last = base + line.size() - 2;  // the "=" needs a byte behind it
    for (const char* p = base + kWord; p <= last;) {
        const void* eq = std::memchr(p, '=', static_cast<std::size_t>(last - p) + 1);
        if (!eq) return npos;
        p = static_cast<const char*>(eq);
        if (p[1] == '"' && FoldedEqual(p - kWord, "BOUNDARY", kWord)) return static_cast<std::size_t>(p - kWord - base);
        ++p;
    }
    return npos;
}

// Takes the boundary of a line with the keyword; false for one without.
// The boundary value is everything behind the opening quote but the line's
// last byte (the closing quote where the line ends with it); the first
// double quote left in it is removed.
bool TakeBoundary(MessageState& st, std::string_view line) {
    const std::size_t keyword = FindBoundaryKeyword(line);
    if (keyword == npos) return false;
    constexpr std::size_t kKeyword = 10;  // BOUNDARY="
    std::size_t start = keyword + kKeyword;
    std::size_t length = line.size() > start + 1 ? line.size() - start - 1 : 0;
    st.Boundary.assign("--");
    st.Boundary.append(line.substr(start, length));
    std::size_t quote = st.Boundary.find('"');
    if (quote != npos) st.Boundary.erase(quote, 1);
    return true;
}

// A separator line: a new message's header begins, with no boundary.
void EnterMessage(MessageState& st) {
    st.InHeader = true;
    st.AlternativeSeen = false;
    st.Boundary.clear();
    st.BoundaryCount = 0;
}

// The rules on a kept line's text, its place among the messages known:
// the alternative mark, a boundary keyword in a header, or one behind the
// mark in the first part, where the alternative's boundary is counted
// afresh.  seen says which marks the line may hold.  Returns whether it is
// a header line with "=?", which may hold an encoded word.
bool FollowText(MessageState& st, std::string_view line, unsigned seen) {
    if ((seen & kHasSlashA) && HasAlternativeMark(line)) st.AlternativeSeen = true;
    if (!(seen & kHasEqualsMark)) return false;
    if (st.InHeader) {
        TakeBoundary(st, line);
        return line.find("=?") != npos;
    }
    if (st.AlternativeSeen && st.BoundaryCount == 1 && TakeBoundary(st, line)) {
        st.AlternativeSeen = false;
        st.BoundaryCount = 0;
    }
    return false;
}

}  // namespace

Dialect DialectOf(std::string_view firstLine) {
    return firstLine.starts_with(kClassicSeparator) && !firstLine.starts_with(kSeparator) ? Dialect::Classic
                                                                                          : Dialect::FromDash;
}

bool IsEnvelopeLine(std::string_view line) {
    if (!line.starts_with(kClassicSeparator)) return false;
    line.remove_prefix(kClassicSeparator.size());
    const std::size_t addressEnd = line.find_first_of(" \t");
    if (addressEnd == 0 || addressEnd == npos) return false;
    const std::string_view date = line.substr(addressEnd);
    const auto digit = [&](std::size_t k) { return k < date.size() && date[k] >= '0' && date[k] <= '9'; };
    bool time = false, year = false, name = false;
    for (std::size_t k = 0; k < date.size(); ++k) {
        if (!digit(k) || (k > 0 && digit(k - 1))) continue;
        std::size_t run = k;
        while (digit(run)) ++run;
        if (run - k <= 2 && run < date.size() && date[run] == ':' && digit(run + 1) && digit(run + 2)) time = true;
        if (run - k == 4) year = true;
    }
    for (std::string_view word : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Jan", "Feb", "Mar", "Apr", "May",
                                  "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"})
        name = name || date.find(word) != npos;
    return time && year && name;
}

// Found through its "/".
bool HasAlternativeMark(std::string_view line) {
    constexpr std::size_t kBefore = 9, kAfter = 11;  // MULTIPART, ALTERNATIVE
    if (line.size() < kBefore + 1 + kAfter) return false;
    const char* const first = line.data() + kBefore;
    const char* const last = line.data() + line.size() - kAfter - 1;
    for (const char* p = first; p <= last;) {
        const void* slash = std::memchr(p, '/', static_cast<std::size_t>(last - p) + 1);
        if (!slash) return false;
        p = static_cast<const char*>(slash);
        if (FoldedEqual(p - kBefore, "MULTIPART", kBefore) && FoldedEqual(p + 1, "ALTERNATIVE", kAfter)) return true;
        ++p;
    }
    return false;
}

bool NoteMessageStart(MessageState& st, std::string_view line, bool& separator) {
    const bool first = st.kind == Dialect::Undecided;
    if (first) st.kind = DialectOf(line);
    separator = IsSeparator(st, line);
    st.afterEmpty = line.empty();
    // Lines ahead of the first separator make a message of their own.
    if (separator || first) ++st.messages;
    return separator || first;
}

bool NoteDecodedMessageStart(MessageState& st, std::string_view line, bool& separator) {
    const bool afterEmpty = st.afterEmpty;
    if (NoteMessageStart(st, line, separator)) return true;
    if (st.kind != Dialect::FromDash || !afterEmpty || !IsEnvelopeLine(line)) return false;
    separator = true;
    ++st.messages;
    return true;
}

bool StartLongLine(const MessageState& st, std::string_view head, LineFate& fate, MessageState& after) {
    after = st;
    bool separator = false;
    NoteMessageStart(after, head, separator);
    if (separator) {
        EnterMessage(after);
    } else if (after.Boundary.size() >= head.size() && std::string_view(after.Boundary).starts_with(head)) {
        return false;
    }
    fate = after.BoundaryCount >= 2 ? LineFate::Dropped : LineFate::Written;
    return true;
}

bool LongLineNeedsRest(const MessageState& after, std::string_view part) {
    if (after.BoundaryCount >= 2) return false;
    // A boundary keyword is taken in a header, and behind the alternative
    // mark (which the line itself may hold) in the first part.
    if ((after.InHeader || after.BoundaryCount == 1) && FindBoundaryKeyword(part) != npos) return true;
    return after.InHeader && part.find("=?") != npos;
}

bool FinishLongLine(MessageState& after, std::string_view rest, bool markSeen) {
    if (after.BoundaryCount >= 2) return false;
    if (markSeen) after.AlternativeSeen = true;
    return FollowText(after, rest, kHasAllMarks);
}

LineFate ApplyRules(MessageState& st, std::string_view line, unsigned seen) {
    bool separator = false;
    NoteMessageStart(st, line, separator);
    if (separator) {
        EnterMessage(st);
    } else if (line.empty()) {
        st.InHeader = false;
    } else if (line == st.Boundary) {
        ++st.BoundaryCount;
    }
    if (st.BoundaryCount >= 2) return LineFate::Dropped;
    return FollowText(st, line, seen) ? LineFate::Decoded : LineFate::Written;
}

bool RulesDropALine(std::string_view text) {
    MessageState st;
    std::string line;
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        line.clear();
        for (char c : text.substr(0, end))
            if (c != '\r' && c != 0x1A) line += c;
        if (ApplyRules(st, line, kHasAllMarks) == LineFate::Dropped) return true;
    }
    return false;
}

namespace {

// Whether text holds keyword (written in upper case), letters in any case.
bool HasFolded(std::string_view text, std::string_view keyword) {
    for (std::size_t k = 0; k + keyword.size() <= text.size(); ++k)
        if (FoldedEqual(text.data() + k, keyword.data(), keyword.size())) return true;
    return false;
}

bool StartsFolded(std::string_view text, std::string_view keyword) {
    return text.size() >= keyword.size() && FoldedEqual(text.data(), keyword.data(), keyword.size());
}

// A charset parameter that names neither ISO-2022-JP nor US-ASCII.
bool HasOtherCharset(std::string_view line) {
    for (std::size_t k = 0; k + 8 <= line.size(); ++k) {
        if (!FoldedEqual(line.data() + k, "CHARSET=", 8)) continue;
        std::string_view value = line.substr(k + 8);
        if (value.starts_with('"')) value.remove_prefix(1);
        const std::size_t end = value.find_first_of("\"; \t");
        value = value.substr(0, end);
        if (!value.empty() && !(value.size() == 11 && StartsFolded(value, "ISO-2022-JP")) &&
            !(value.size() == 8 && StartsFolded(value, "US-ASCII")))
            return true;
    }
    return false;
}

// An encoded word that the rules keep as it stands: another charset, or Q.
bool HasKeptEncodedWord(std::string_view line) {
    for (std::size_t at = line.find("=?"); at != npos; at = line.find("=?", at + 2)) {
        const std::size_t charsetEnd = line.find('?', at + 2);
        if (charsetEnd == npos || charsetEnd + 2 >= line.size() || line[charsetEnd + 2] != '?') continue;
        std::string_view charset = line.substr(at + 2, charsetEnd - at - 2);
        charset = charset.substr(0, charset.find('*'));
        const char encoding = line[charsetEnd + 1];
        if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') continue;
        if (encoding == 'Q' || encoding == 'q' || charset.size() != 11 || !StartsFolded(charset, "ISO-2022-JP"))
            return true;
    }
    return false;
}

// Whether nothing but the start of the next message matters any more:
// the message is counted, or the rules have read all the header fields
// they keep (the message's, and of a multipart the first part's, unless
// that is an alternative whose own first part follows).
bool WaitsForMessage(const EncodedTextScan& scan) {
    const MessageState& st = scan.rules;
    if (scan.flagged || st.BoundaryCount >= 2) return true;
    if (st.InHeader) return false;
    return st.Boundary.empty() || (st.BoundaryCount == 1 && !scan.inPartHeader && !st.AlternativeSeen);
}

}  // namespace

void ScanForEncodedText(EncodedTextScan& scan, std::string_view line) {
    MessageState& st = scan.rules;
    // Of the lines in between only a separator matters, which begins with
    // "F" (the caller drops CR and 0x1A), and whether a line is empty.
    if (!line.starts_with('F') && WaitsForMessage(scan)) {
        st.afterEmpty = line.empty();
        return;
    }
    const std::int64_t before = st.messages;
    const std::int32_t boundaries = st.BoundaryCount;
    const bool header = st.InHeader;
    const LineFate fate = ApplyRules(st, line, kHasAllMarks);
    if (st.messages != before) {
        if (scan.flagged) ++scan.messages;
        scan.flagged = false;
        scan.inContentType = false;
        scan.inPartHeader = false;
    }
    if (st.BoundaryCount == 1 && boundaries == 0) scan.inPartHeader = true;
    if (line.empty()) scan.inPartHeader = false;
    if (fate == LineFate::Dropped || scan.flagged) return;
    if (!line.starts_with(' ') && !line.starts_with('\t')) scan.inContentType = StartsFolded(line, "CONTENT-TYPE:");
    if (StartsFolded(line, "CONTENT-TRANSFER-ENCODING:"))
        scan.flagged = HasFolded(line, "BASE64") || HasFolded(line, "QUOTED-PRINTABLE");
    else if (scan.inContentType)
        scan.flagged = HasOtherCharset(line);
    else if (header && fate == LineFate::Decoded)
        scan.flagged = HasKeptEncodedWord(line);
}

namespace {

// Whether the line that ends at bytes[end] is empty once its CR and 0x1A
// are dropped; bytes begin at a line start.
bool EndsEmptyLine(std::string_view bytes, std::size_t end) {
    while (end > 0 && (bytes[end - 1] == '\r' || bytes[end - 1] == '\x1A')) --end;
    return end == 0 || bytes[end - 1] == '\n';
}

// The line held and the rest of it, CR and 0x1A dropped.
void ScanHeldLine(EncodedTextScan& scan, std::string_view rest) {
    scan.line.append(rest);
    std::erase_if(scan.line, [](char c) { return c == '\r' || c == '\x1A'; });
    ScanForEncodedText(scan, scan.line);
    scan.line.clear();
}

}  // namespace

void ScanBytesForEncodedText(EncodedTextScan& scan, std::string_view bytes) {
    while (!bytes.empty()) {
        // Passed over up to the next line that begins with "F" (a start
        // behind CR or 0x1A is missed: two messages count as one).
        if (scan.line.empty() && bytes[0] != 'F' && WaitsForMessage(scan)) {
            const std::size_t at = bytes.find("\nF");
            const std::size_t end = at != npos ? at : bytes.rfind('\n');
            if (end == npos) {
                scan.line.assign(bytes);
                return;
            }
            scan.rules.afterEmpty = EndsEmptyLine(bytes, end);
            bytes.remove_prefix(end + 1);
            if (at == npos) {
                scan.line.assign(bytes);
                return;
            }
        }
        const std::size_t lf = bytes.find('\n');
        if (lf == npos) {
            scan.line.append(bytes);
            return;
        }
        const std::string_view line = bytes.substr(0, lf);
        if (scan.line.empty() && !std::memchr(line.data(), '\r', lf) && !std::memchr(line.data(), '\x1A', lf))
            ScanForEncodedText(scan, line);
        else
            ScanHeldLine(scan, line);
        bytes.remove_prefix(lf + 1);
    }
}

std::int64_t EncodedTextMessages(EncodedTextScan& scan) {
    if (!scan.line.empty()) ScanHeldLine(scan, {});
    return scan.messages + (scan.flagged ? 1 : 0);
}
