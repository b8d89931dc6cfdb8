// SPDX-License-Identifier: GPL-3.0-or-later
// The line cutter: cuts the bytes of the mail file into lines, hands each
// line to the message rules and writes what they keep, converted and ending
// in CR LF, to an output.  Internal to the engine.
//
// An output is the log itself or a buffer in memory; each has the same
// three calls: Reserve(out, n) gives room for n bytes at its end (null when
// it has none to give), Commit(out, n) takes the n bytes put there, Write
// copies bytes to it; NoMoreLines(out) says that no more lines are wanted
// (the log's writes have failed, or the pool was stopped).
//
// Lines go through the block kernel (engine/jis/kernel.h) where it can do them,
// and one by one the exact way where it cannot: a line that it stops at, a
// line cut by the end of the bytes at hand, and every line of the decode
// mode.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/decode_mode.h"
#include "engine/jis/kernel.h"
#include "engine/message_rules.h"
#include "engine/nisaru.h"

// The decode mode (Options.Decode): the lines only show where messages
// start, as mail readers split them (NoteDecodedMessageStart); each message, from the start of its first line
// to the start of the next message's, goes whole to DecodeMessage
// (engine/decode/decode.h, through engine/decode_mode.h), which writes its log
// lines into the same output.
// Where the line in hand begins and ends in the mail file, and the message
// it belongs to.  Where the mail file cannot be read at an offset (a pipe,
// compressed or joined input), its bytes from HeldFrom on are held: in
// memory (Held), and once they outgrow kHeldInMemory in a temporary file
// (Spooled), so that a message of any size costs no more memory than that.
struct DecodeState {
    std::int64_t LineStart = 0;
    std::int64_t LineEnd = 0;
    bool Ranged = true;
    bool MessageOpen = false;
    bool MessageSeparated = false;
    std::int64_t MessageBegin = 0;
    MessageState BeforeMessage;  // the rules' state in front of the open message
    std::string Held;
    TempFile Spool;
    bool Spooled = false;
    std::int64_t HeldFrom = 0;
    int Error = 0;  // the first read of a message that failed, or the spool's failure
};

constexpr std::size_t kHeldInMemory = std::size_t{4} << 20;

// The message state and the room a line is worked in.
struct WorkerState : MessageState {
    std::string out;  // the converted line and its CR LF
    KernelJob job;    // its header room also holds a header line decoded here
    DecodeState decode;
};

// Whether the block kernel converts this run's lines: those of the byte
// rules.
inline bool KernelConverts() { return !Options.Decode; }
// Whether a long line goes out in pieces (SendLongLinePart): by the byte
// rules to a Shift-JIS log.  The UTF-8 converter reads a line's raw 8-bit
// text by the whole line, so a UTF-8 log takes it whole.
inline bool LongLinesGoInPieces() { return KernelConverts() && Options.Encoding == LogEncoding::ShiftJis; }

// The log itself: its own buffer takes the lines, long ones go the long way.
// Room(out) is what Reserve gives without writing anything out.
inline std::size_t Room(const OutputFile& f) { return OutputRoom(f); }
inline char* Reserve(OutputFile& f, std::size_t count) { return OutputReserve(f, count); }
inline void Commit(OutputFile& f, std::size_t count) { OutputCommit(f, count); }
inline void Write(OutputFile& f, const char* bytes, std::size_t count) { OutputWrite(f, bytes, count); }
// No more lines for a log whose writes have failed.
inline bool NoMoreLines(const OutputFile& f) { return f.error != 0; }

// Writes the line in the log's encoding and CR LF straight into the
// output's buffer where it has room.
template <typename Output>
void WriteLine(WorkerState& st, Output& out, std::string_view line) {
    const bool utf8 = Options.Encoding == LogEncoding::Utf8;
    if (char* o = Reserve(out, (utf8 ? kUtf8Room(line.size()) : line.size() + kJisSlack) + 2)) {
        std::size_t n = utf8 ? JisLineToUtf8Into(line, o) : JisLineToSjisInto(line, o);
        o[n] = '\r';
        o[n + 1] = '\n';
        Commit(out, n + 2);
        return;
    }
    st.out = utf8 ? JisLineToUtf8(line) : JisLineToSjis(line);
    st.out += "\r\n";
    Write(out, st.out.data(), st.out.size());
}

// --- The decode mode ---------------------------------------------------------

// The line in hand ends at offset of the mail file (just past its LF).
inline void LineEndsAt(WorkerState& st, std::int64_t offset) {
    st.decode.LineStart = st.decode.LineEnd;
    st.decode.LineEnd = offset;
}

template <typename Output>
void WriteDecoded(void* to, const char* bytes, std::size_t count) {
    Write(*static_cast<Output*>(to), bytes, count);
}

// The held bytes in front of offset upTo are done with.
inline void DropHeld(DecodeState& d, std::int64_t upTo) {
    d.Held.erase(0, static_cast<std::size_t>(upTo - d.HeldFrom));
    d.HeldFrom = upTo;
}

// The spool failed: nothing more is decoded.
inline bool SpoolFailed(DecodeState& d) {
    if (!d.Error) d.Error = d.Spool.error;
    return false;
}

// Bytes read of a mail file that cannot be read at an offset, held for the
// messages they belong to; false once the spool has failed.
inline bool HoldBytes(DecodeState& d, const char* bytes, std::size_t count) {
    if (d.Spooled) return TempFileAppend(d.Spool, bytes, count) || SpoolFailed(d);
    d.Held.append(bytes, count);
    if (d.Held.size() <= kHeldInMemory) return true;
    if (d.MessageOpen) DropHeld(d, d.MessageBegin);
    if (d.Held.size() <= kHeldInMemory) return true;
    d.Spooled = true;
    const bool spooled = TempFileAppend(d.Spool, d.Held.data(), d.Held.size());
    std::string().swap(d.Held);  // its memory goes back
    return spooled || SpoolFailed(d);
}

// After a message read from the spool, up to end: the bytes behind it (the
// next message's first ones) go back into memory and the spool is emptied,
// unless they are more than memory holds.
inline void LeaveSpool(DecodeState& d, std::int64_t end) {
    const auto rest = static_cast<std::size_t>(d.HeldFrom + d.Spool.size - end);
    if (rest > kHeldInMemory) return;
    d.Held.resize(rest);
    if (TempFileReadAt(d.Spool, d.Held.data(), rest, end - d.HeldFrom) != rest) {
        FileFail(d.Spool, "read of a temporary file", kFileShrank);
        SpoolFailed(d);
        return;
    }
    if (!TempFileEmpty(d.Spool)) {
        SpoolFailed(d);
        return;
    }
    d.Spooled = false;
    d.HeldFrom = end;
}

// The message in hand, which ends at offset end, to the output.  After a
// read that failed, nothing more is decoded: the log ends with what was
// read before it.
template <typename Output>
void EndMessage(WorkerState& st, Output& out, std::int64_t end) {
    DecodeState& d = st.decode;
    if (!d.MessageOpen || d.Error) return;
    d.MessageOpen = false;
    const MessageBytes message{d.MessageBegin,
                               end,
                               d.Ranged || d.Spooled ? nullptr : d.Held.data(),
                               d.Spooled ? &d.Spool : nullptr,
                               d.HeldFrom,
                               d.MessageSeparated,
                               st.Kind == Dialect::Classic};
    const int error = DecodeMessageCall(message, Options.Encoding, {WriteDecoded<Output>, &out});
    if (error && !d.Error) d.Error = error;
    if (d.Ranged || d.Error) return;
    if (d.Spooled) {
        LeaveSpool(d, end);
        return;
    }
    // The bytes of the messages done go once they are half of those held:
    // the bytes moved are never more than those dropped, however small the
    // messages.
    if (2 * static_cast<std::size_t>(end - d.HeldFrom) >= d.Held.size()) DropHeld(d, end);
}

// A line in the decode mode: where it starts a message, the message before
// it goes to the output.
template <typename Output>
[[gnu::noinline]] void NoteMessageLine(WorkerState& st, Output& out, std::string_view line) {
    const MessageState before = st;
    bool separator = false;
    if (!NoteDecodedMessageStart(st, line, separator)) return;
    EndMessage(st, out, st.decode.LineStart);
    DecodeState& d = st.decode;
    d.MessageOpen = true;
    d.MessageSeparated = separator;
    d.MessageBegin = d.LineStart;
    d.BeforeMessage = before;
}

// Where an output of the decode mode may be handed on: in front of the
// open message, whose lines are in no output yet, with the rules' state
// there; else at the line end reached.
inline std::int64_t HandOnPoint(const WorkerState& st, std::int64_t lineEnd, const MessageState*& state) {
    state = &st;
    if (!Options.Decode || !st.decode.MessageOpen) return lineEnd;
    state = &st.decode.BeforeMessage;
    return st.decode.MessageBegin;
}

// --- Each line ----------------------------------------------------------------

// Where each line is handled: the rules, then what they keep to the output.
template <typename Output>
void ConvertLine(WorkerState& st, Output& out, std::string_view line, unsigned seen) {
    if (Options.Decode) [[unlikely]] {
        NoteMessageLine(st, out, line);
        return;
    }
    switch (ApplyRules(st, line, seen)) {
        case LineFate::Dropped: return;
        case LineFate::Written: WriteLine(st, out, line); return;
        case LineFate::Decoded: WriteLine(st, out, DecodedHeader(st.job, line)); return;
    }
}

// The next LF, CR or 0x1A in [p, end), or end; adds to seen the marks
// that begin before it.
const char* FindLineByte(const char* p, const char* end, unsigned& seen);

// A line that grows past kLongLine bytes by the byte rules to a Shift-JIS
// log goes out in pieces as it is read (SendLongLinePart), each but its
// last kLongLineKeep bytes, which a later piece may change (an escape
// sequence, a pair, a mark, a keyword); what it holds of the line is what
// has not gone.  Where the rest of the line decides the rules
// (LongLineNeedsRest), the rest is held whole, as a line is.
constexpr std::size_t kLongLine = std::size_t{1} << 20;
constexpr std::size_t kLongLineKeep = 64;

struct LongLine {
    bool going = false;  // pieces of it have gone out
    bool held = false;   // its rest is held whole
    LineFate fate = LineFate::Written;
    MessageState after;      // the rules' state behind it, as far as they are known
    bool twoByte = false;    // the mode where the bytes held begin
    bool markSeen = false;   // the alternative mark was in the bytes gone
    std::size_t waitTo = 0;  // it may be the boundary line while no longer than this
};

// The line being cut: while it is one piece of the bytes at hand it is
// only viewed (first); once it has two pieces, or outlives the bytes it
// was cut from, it is copied into carry.
struct LineCut {
    std::string_view first;
    std::string carry;
    bool copied = false;
    bool started = false;  // bytes of the line have been read
    unsigned seen = 0;     // the marks the line holds
    LongLine longLine;
};

void AddToLine(LineCut& cut, const char* from, const char* to);
// The line's first count bytes have gone out.
void DropLineStart(LineCut& cut, std::size_t count);
// The bytes at hand are about to go: the line's piece is copied.
void KeepLine(LineCut& cut);
void ClearLine(LineCut& cut);
inline std::string_view LineOf(const LineCut& cut) { return cut.copied ? std::string_view(cut.carry) : cut.first; }

// The line cut, once it has ended: through the rules, or the rest of a
// line whose pieces went out (SendLongLinePart).
template <typename Output>
void ConvertCutLine(WorkerState& st, Output& out, const LineCut& cut) {
    const LongLine& l = cut.longLine;
    if (!l.going) {
        ConvertLine(st, out, LineOf(cut), cut.seen);
        return;
    }
    static_cast<MessageState&>(st) = l.after;
    std::string_view rest = LineOf(cut);
    if (FinishLongLine(st, rest, l.markSeen)) {
        st.job.header.assign(rest);
        DecodeHeaderLine(st.job.header);
        rest = st.job.header;
    }
    if (l.fate == LineFate::Dropped) return;
    bool twoByte = l.twoByte;
    std::size_t used = 0;
    st.out.resize(rest.size() + kJisSlack + 2);
    std::size_t n = JisPieceToSjisInto(rest, true, twoByte, used, st.out.data());
    st.out[n] = '\r';
    st.out[n + 1] = '\n';
    Write(out, st.out.data(), n + 2);
}

// The lines from p, a line start, that end before end, as far as the block
// kernel does them, at most a window of them: converted to out, then
// lineEnds(after, lines) called once for all of them, which says in last
// whether the cutting stops there.  The bytes up to end + kKernelReadPad
// must be readable.  Returns where it stopped, a line start.  The window
// fits the room the output has, so that the output is written out as full
// as the exact way leaves it: where the room is short, the exact way does
// the next line.
template <typename Output, typename LineEnds>
const char* KernelLines(WorkerState& st, Output& out, const char* p, const char* end, LineEnds& lineEnds, bool& last) {
    constexpr std::size_t kWindow = 16 << 10, kLeast = 256;
    const bool utf8 = Options.Encoding == LogEncoding::Utf8;
    const std::size_t room = Room(out);
    if (room < KernelOutBytes(kLeast, utf8) + kKernelWriteSlack) return p;
    const std::size_t window = std::min(kWindow, (room - kKernelWriteSlack) / KernelOutBytes(1, utf8));
    if (static_cast<std::size_t>(end - p) > window) end = p + window;
    char* const o = Reserve(out, KernelOutBytes(static_cast<std::size_t>(end - p), utf8) + kKernelWriteSlack);
    if (!o) return p;
    KernelJob& job = st.job;
    job.in = p;
    job.end = end;
    job.out = o;
    job.st = &st;
    job.utf8 = utf8;
    job.lines = 0;
    Kernel(job);
    // The lines end before their bytes are committed, as the exact way's do.
    last = job.lines && lineEnds(p + job.lineEnds[job.lines - 1], job.lines);
    Commit(out, static_cast<std::size_t>(job.out - o));
    return job.in;
}

// Cuts the bytes [p, end) into lines and converts every line that ends in
// them; a line that runs on past end stays in cut.  lineEnds(after, lines)
// says that lines more lines have ended, the last of them just before
// after (past its LF), before what they give reaches out: one line before
// it is converted, or, for the lines that the block kernel converts (those
// that end before kernelEnd, null for none), all of them once converted,
// before their bytes are committed.  When it returns true, the cutting
// stops behind that line.  It stops there too once NoMoreLines(out).
// Returns where it stopped.
template <typename Output, typename LineEnds>
const char* CutLines(WorkerState& st, LineCut& cut, Output& out, const char* p, const char* const end,
                     LineEnds lineEnds, const char* const kernelEnd = nullptr) {
    while (p < end) {
        if (!cut.started && p < kernelEnd) {
            bool last = false;
            const char* const stop = KernelLines(st, out, p, std::min(end, kernelEnd), lineEnds, last);
            if (last || NoMoreLines(out)) return stop;
            if (stop != p) {
                p = stop;
                continue;
            }
        }
        // Of the lines dropped at the end of a message (attachments,
        // mostly) only a separator matters, and such a line begins with
        // "F" once any CR and 0x1A in front are dropped; of the others only
        // whether they are empty, which one that begins with neither is
        // when its first byte is the LF.  So it is with every line after
        // the first in the decode mode, where the decoder reads the
        // message's bytes for itself.
        const bool onlySeparators = st.BoundaryCount >= 2 || (Options.Decode && st.Kind != Dialect::Undecided);
        if (onlySeparators && !cut.started && *p != 'F' && *p != '\r' && *p != 0x1A) {
            if (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                const bool empty = lf == p;
                p = static_cast<const char*>(lf) + 1;
                const bool last = lineEnds(p, 1);
                st.AfterEmpty = empty;
                if (last) return p;
                continue;
            }
        }
        const char* stop = FindLineByte(p, end, cut.seen);
        AddToLine(cut, p, stop);
        cut.started = true;
        if (stop == end) return end;
        // CR LF: the CR is dropped and the LF ends the line.
        if (*stop == '\r' && end - stop >= 2 && stop[1] == '\n') ++stop;
        p = stop + 1;
        if (*stop == '\n') {
            const bool last = lineEnds(p, 1);
            ConvertCutLine(st, out, cut);
            ClearLine(cut);
            if (last || NoMoreLines(out)) return p;
        }
    }
    return end;
}

// The last line needs no LF.
template <typename Output>
void EndLastLine(WorkerState& st, LineCut& cut, Output& out) {
    if (cut.started) ConvertCutLine(st, out, cut);
    ClearLine(cut);
}

// Sends what may go of the line in hand when it has grown past kLongLine,
// where lines go in pieces.
template <typename Output>
void SendLongLinePart(WorkerState& st, LineCut& cut, Output& out) {
    LongLine& l = cut.longLine;
    const std::string_view line = LineOf(cut);
    if (!LongLinesGoInPieces() || l.held || line.size() < kLongLine || line.size() <= l.waitTo) return;
    if (!l.going && !StartLongLine(st, line, l.fate, l.after)) {
        l.waitTo = st.Boundary.size();
        return;
    }
    l.going = true;
    if (LongLineNeedsRest(l.after, line)) {
        l.held = true;
        return;
    }
    l.markSeen = l.markSeen || HasAlternativeMark(line);
    const std::string_view part = line.substr(0, line.size() - kLongLineKeep);
    std::size_t used = part.size();
    if (l.fate == LineFate::Written) {
        st.out.resize(part.size() + kJisSlack);
        const std::size_t n = JisPieceToSjisInto(part, false, l.twoByte, used, st.out.data());
        Write(out, st.out.data(), n);
    }
    DropLineStart(cut, used);
}
