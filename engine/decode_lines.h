// SPDX-License-Identifier: GPL-3.0-or-later
// The decode mode as the line cutter's reading (engine/line_cutter.h): the
// lines only show where messages start, as mail readers split them
// (NoteDecodedMessageStart); each message, from the start of its first
// line to the start of the next message's, goes whole to NisaruDecodeMessage
// (engine/decode/decode.h, through engine/decode_mode.h), which writes its
// log lines into the output.  Internal to the engine.
#pragma once

#include <string>
#include <string_view>

#include "engine/decode_mode.h"
#include "engine/line_cutter.h"
#include "engine/message_rules.h"
#include "engine/nisaru.h"

// Where the line in hand begins and ends in the mail file, and the message
// it belongs to.  Where the mail file cannot be read again at an offset (a
// pipe, compressed or joined input), its bytes from heldFrom on are held:
// in memory (held), and once they outgrow kHeldInMemory in a temporary
// file (spool), so that a message of any size costs no more memory than
// that.
struct DecodeLines : MessageState {
    std::int64_t lineStart = 0;
    std::int64_t lineEnd = 0;
    bool ranged = true;  // the decoder reads each message again at its offsets
    bool messageOpen = false;
    bool messageSeparated = false;
    std::int64_t messageBegin = 0;
    MessageState beforeMessage;  // the rules' state in front of the open message
    std::string held;
    TempFile spool;
    bool spooled = false;
    std::int64_t heldFrom = 0;
    int error = 0;  // the first read of a message that failed, or the spool's failure
};

constexpr std::size_t kHeldInMemory = std::size_t{4} << 20;

inline void StartAt(DecodeLines& r, std::int64_t offset, bool readAgain) {
    r.ranged = readAgain;
    r.lineEnd = r.heldFrom = offset;
}

inline void LineEndsAt(DecodeLines& r, std::int64_t offset) {
    r.lineStart = r.lineEnd;
    r.lineEnd = offset;
}

template <typename Output>
void WriteDecoded(void* to, const char* bytes, std::size_t count) {
    Write(*static_cast<Output*>(to), bytes, count);
}

// The held bytes in front of offset upTo are done with.
inline void DropHeld(DecodeLines& r, std::int64_t upTo) {
    r.held.erase(0, static_cast<std::size_t>(upTo - r.heldFrom));
    r.heldFrom = upTo;
}

// The spool failed: nothing more is decoded.
inline bool SpoolFailed(DecodeLines& r) {
    if (!r.error) r.error = r.spool.error;
    return false;
}

// Bytes read of a mail file that cannot be read again at an offset, held
// for the messages they belong to; false once the spool has failed.
inline bool TakeBytes(DecodeLines& r, const char* bytes, std::size_t count) {
    if (r.ranged) return true;
    if (r.spooled) return TempFileAppend(r.spool, bytes, count) || SpoolFailed(r);
    r.held.append(bytes, count);
    if (r.held.size() <= kHeldInMemory) return true;
    if (r.messageOpen) DropHeld(r, r.messageBegin);
    if (r.held.size() <= kHeldInMemory) return true;
    r.spooled = true;
    const bool spooled = TempFileAppend(r.spool, r.held.data(), r.held.size());
    std::string().swap(r.held);  // its memory goes back
    return spooled || SpoolFailed(r);
}

// After a message read from the spool, up to end: the bytes behind it (the
// next message's first ones) go back into memory and the spool is emptied,
// unless they are more than memory holds.
inline void LeaveSpool(DecodeLines& r, std::int64_t end) {
    const auto rest = static_cast<std::size_t>(r.heldFrom + r.spool.size - end);
    if (rest > kHeldInMemory) return;
    r.held.resize(rest);
    if (TempFileReadAt(r.spool, r.held.data(), rest, end - r.heldFrom) != rest) {
        FileFail(r.spool, "read of a temporary file", kFileShrank);
        SpoolFailed(r);
        return;
    }
    if (!TempFileEmpty(r.spool)) {
        SpoolFailed(r);
        return;
    }
    r.spooled = false;
    r.heldFrom = end;
}

// The message in hand, which ends at offset end, to the output.  After a
// read that failed, nothing more is decoded: the log ends with what was
// read before it.
template <typename Output>
void EndMessage(DecodeLines& r, Output& out, std::int64_t end) {
    if (!r.messageOpen || r.error) return;
    r.messageOpen = false;
    const MessageBytes message{r.messageBegin,
                               end,
                               r.ranged || r.spooled ? nullptr : r.held.data(),
                               r.spooled ? &r.spool : nullptr,
                               r.heldFrom,
                               r.messageSeparated,
                               r.kind == Dialect::Classic};
    const int error = DecodeMessageCall(message, Options.encoding, {WriteDecoded<Output>, &out});
    if (error && !r.error) r.error = error;
    if (r.ranged || r.error) return;
    if (r.spooled) {
        LeaveSpool(r, end);
        return;
    }
    // The bytes of the messages done go once they are half of those held:
    // the bytes moved are never more than those dropped, however small the
    // messages.
    if (2 * static_cast<std::size_t>(end - r.heldFrom) >= r.held.size()) DropHeld(r, end);
}

// A line: where it starts a message, the message before it goes to the
// output.
template <typename Output>
[[gnu::noinline]] void TakeLine(DecodeLines& r, Output& out, const LineCut& cut) {
    const MessageState before = r;
    bool separator = false;
    if (!NoteDecodedMessageStart(r, LineOf(cut), separator)) return;
    EndMessage(r, out, r.lineStart);
    r.messageOpen = true;
    r.messageSeparated = separator;
    r.messageBegin = r.lineStart;
    r.beforeMessage = before;
}

// After the first line, whose dialect decides what starts a message, only
// a line that may start one matters, and whether a line is empty: the
// decoder reads the message's bytes for itself.
inline bool SkipsLines(const DecodeLines& r) { return r.kind != Dialect::Undecided; }
inline void SkipLine(DecodeLines& r, bool empty) { r.afterEmpty = empty; }

// The lines are taken one by one, and read only for whether they start a
// message.
template <typename Output, typename LineEnds>
const char* TakeLines(DecodeLines& /*r*/, Output& /*out*/, const char* p, const char* /*end*/, LineEnds& /*lineEnds*/,
                      bool& /*last*/) {
    return p;
}
// A line that does not begin "From " starts no message: of a long one only
// the first bytes, which say so, are kept, so that a line of any length
// costs no more memory; and any thread does it.
template <typename Output>
void SendLongLinePart(DecodeLines& /*r*/, LineCut& cut, Output& /*out*/) {
    const std::string_view line = LineOf(cut);
    if (line.size() >= kLongLine && !line.starts_with(kClassicSeparator)) DropLineEnd(cut, kClassicSeparator.size());
}
inline bool NeedsOneThread(const DecodeLines& /*r*/, const LineCut& /*cut*/) { return false; }

// No more lines: the message in hand goes to the output.
template <typename Output>
void EndLines(DecodeLines& r, Output& out) {
    EndMessage(r, out, r.lineEnd);
}

inline FileFailure LinesFailure(const DecodeLines& r) { return {r.error, r.spool.error ? r.spool.failedOp : "read"}; }

// Where an output may be handed on: in front of the open message, whose
// lines are in no output yet, with the rules' state there; else at the
// line end reached.
inline std::int64_t HandOnPoint(const DecodeLines& r, std::int64_t lineEnd, const MessageState*& state) {
    state = &r;
    if (!r.messageOpen) return lineEnd;
    state = &r.beforeMessage;
    return r.messageBegin;
}
