// SPDX-License-Identifier: GPL-3.0-or-later
// The byte rules as the line cutter's reading (engine/line_cutter.h): each
// line through the message rules, what they keep converted to the log's
// encoding and ending in CR LF; runs of plain lines a block at a time by
// the kernel (engine/jis/kernel.h), the rest one by one the exact way: a
// line that the kernel stops at, a line cut by the end of the bytes at
// hand.  Internal to the engine.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "engine/jis/kernel.h"
#include "engine/line_cutter.h"
#include "engine/message_rules.h"
#include "engine/nisaru.h"

// A line that grows past kLongLine bytes (engine/line_cutter.h) goes out in pieces as it is read
// (SendLongLinePart), each but its last kLongLineKeep bytes, which a later
// piece may change (an escape sequence, a pair, a mark, a keyword); what
// the cut holds of the line is what has not gone.  Where the rest of the
// line decides the rules (LongLineNeedsRest), the rest is held whole, as a
// line is; so is all of a line that a UTF-8 log takes, whose converter
// reads a line's raw 8-bit text by the whole line.  A line dropped goes
// in pieces to either log.
constexpr std::size_t kLongLineKeep = 64;

struct LongLine {
    bool going = false;  // pieces of it have gone out
    bool held = false;   // its rest is held whole (all of it, where none has gone)
    LineFate fate = LineFate::Written;
    MessageState after;      // the rules' state behind it, as far as they are known
    bool twoByte = false;    // the mode where the bytes held begin
    bool markSeen = false;   // the alternative mark was in the bytes gone
    std::size_t waitTo = 0;  // it may be the boundary line while no longer than this
};

// The message state and the room a line is worked in.
struct RulesLines : MessageState {
    std::string out;  // the converted line and its CR LF
    KernelJob job;    // its header room also holds a header line decoded here
    LongLine longLine;
};

// Writes the line in the log's encoding and CR LF straight into the
// output's buffer where it has room.
template <typename Output>
void WriteLine(RulesLines& r, Output& out, std::string_view line) {
    const bool utf8 = Options.encoding == LogEncoding::Utf8;
    if (char* o = Reserve(out, (utf8 ? kUtf8Room(line.size()) : line.size() + kJisSlack) + 2)) {
        std::size_t n = utf8 ? JisLineToUtf8Into(line, o) : JisLineToSjisInto(line, o);
        o[n] = '\r';
        o[n + 1] = '\n';
        Commit(out, n + 2);
        return;
    }
    r.out = utf8 ? JisLineToUtf8(line) : JisLineToSjis(line);
    r.out += "\r\n";
    Write(out, r.out.data(), r.out.size());
}

// The rest of a line whose pieces went out (SendLongLinePart).
template <typename Output>
void FinishLongLinePieces(RulesLines& r, Output& out, std::string_view rest) {
    const LongLine& l = r.longLine;
    static_cast<MessageState&>(r) = l.after;
    if (FinishLongLine(r, rest, l.markSeen)) rest = DecodedHeader(r.job, rest);
    if (l.fate == LineFate::Dropped) return;
    bool twoByte = l.twoByte;
    std::size_t used = 0;
    r.out.resize(rest.size() + kJisSlack + 2);
    std::size_t n = JisPieceToSjisInto(rest, true, twoByte, used, r.out.data());
    r.out[n] = '\r';
    r.out[n + 1] = '\n';
    Write(out, r.out.data(), n + 2);
}

// A line through the rules, then what they keep to the output.
template <typename Output>
void TakeLine(RulesLines& r, Output& out, const LineCut& cut) {
    const std::string_view line = LineOf(cut);
    if (r.longLine.going) [[unlikely]] {
        FinishLongLinePieces(r, out, line);
        r.longLine = LongLine{};
        return;
    }
    if (r.longLine.waitTo || r.longLine.held) [[unlikely]]
        r.longLine = LongLine{};
    switch (ApplyRules(r, line, cut.seen)) {
        case LineFate::Dropped: return;
        case LineFate::Written: WriteLine(r, out, line); return;
        case LineFate::Decoded: WriteLine(r, out, DecodedHeader(r.job, line)); return;
    }
}

// Of the lines dropped at the end of a message (attachments, mostly) only
// a separator matters, and whether a line is empty.
inline bool SkipsLines(const RulesLines& r) { return r.BoundaryCount >= 2; }
inline void SkipLine(RulesLines& r, bool empty) { r.afterEmpty = empty; }

// The lines from p, a line start, that end before end, as far as the block
// kernel does them, at most a window of them, at once: converted to out, then
// lineEnds(after, lines) called once for all of them, which says in last
// whether the cutting stops there.  The bytes up to end + kKernelReadPad
// must be readable.  Returns where it stopped, a line start.  The window
// fits the room the output has, so that the output is written out as full
// as the exact way leaves it: where the room is short, the exact way does
// the next line.
template <typename Output, typename LineEnds>
const char* TakeLines(RulesLines& r, Output& out, const char* p, const char* end, LineEnds& lineEnds, bool& last) {
    constexpr std::size_t kWindow = 16 << 10, kLeast = 256;
    const bool utf8 = Options.encoding == LogEncoding::Utf8;
    const std::size_t room = Room(out);
    if (room < KernelOutBytes(kLeast, utf8) + kKernelWriteSlack) return p;
    const std::size_t window = std::min(kWindow, (room - kKernelWriteSlack) / KernelOutBytes(1, utf8));
    if (static_cast<std::size_t>(end - p) > window) end = p + window;
    char* const o = Reserve(out, KernelOutBytes(static_cast<std::size_t>(end - p), utf8) + kKernelWriteSlack);
    if (!o) return p;
    KernelJob& job = r.job;
    job.in = p;
    job.end = end;
    job.out = o;
    job.st = &r;
    job.utf8 = utf8;
    job.lines = 0;
    Kernel(job);
    // The lines end before their bytes are committed, as the exact way's do.
    last = job.lines && lineEnds(p + job.lineEnds[job.lines - 1], job.lines);
    Commit(out, static_cast<std::size_t>(job.out - o));
    return job.in;
}

// Sends what may go of the line in hand when it has grown past kLongLine.
template <typename Output>
void SendLongLinePart(RulesLines& r, LineCut& cut, Output& out) {
    LongLine& l = r.longLine;
    const std::string_view line = LineOf(cut);
    if (l.held || line.size() < kLongLine || line.size() <= l.waitTo) return;
    if (!l.going) {
        if (!StartLongLine(r, line, l.fate, l.after)) {
            l.waitTo = r.Boundary.size();
            return;
        }
        if (l.fate == LineFate::Written && Options.encoding == LogEncoding::Utf8) {
            l.held = true;
            return;
        }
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
        r.out.resize(part.size() + kJisSlack);
        const std::size_t n = JisPieceToSjisInto(part, false, l.twoByte, used, r.out.data());
        Write(out, r.out.data(), n);
    }
    DropLineStart(cut, used);
}

// A line that may go out in pieces is one thread's: the pool leaves it.
inline bool NeedsOneThread(const RulesLines& /*r*/, const LineCut& cut) { return LineOf(cut).size() >= kLongLine; }

// Each line is written as it ends: nothing waits, nothing fails here, and
// an output may be handed on at any line end, with the rules' state there.
inline void StartAt(RulesLines& /*r*/, std::int64_t /*offset*/, bool /*readAgain*/) {}
inline void LineEndsAt(RulesLines& /*r*/, std::int64_t /*offset*/) {}
inline bool TakeBytes(RulesLines& /*r*/, const char* /*bytes*/, std::size_t /*count*/) { return true; }
template <typename Output>
void EndLines(RulesLines& /*r*/, Output& /*out*/) {}
inline FileFailure LinesFailure(const RulesLines& /*r*/) { return {}; }
inline std::int64_t HandOnPoint(const RulesLines& r, std::int64_t lineEnd, const MessageState*& state) {
    state = &r;
    return lineEnd;
}
