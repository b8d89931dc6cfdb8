// SPDX-License-Identifier: GPL-3.0-or-later
// The line cutter: cuts the bytes of the mail file into lines and hands
// each line to a reading, which writes what it makes of them to an output.
// It knows neither reading.  Internal to the engine.
//
// An output is the log itself or a buffer in memory; each has the same
// calls: Room(out) is what Reserve gives without writing anything out,
// Reserve(out, n) gives room for n bytes at its end (null when it has none
// to give), Commit(out, n) takes the n bytes put there, Write copies bytes
// to it; NoMoreLines(out) says that no more lines are wanted (the log's
// writes have failed, or the pool was stopped).
//
// A reading is the state of one way of reading the lines, a struct derived
// from the rules' MessageState, with the same calls for each:
//   TakeLine(r, out, cut)     a line that has ended, without its LF
//   SkipsLines(r)             whether the next line matters only where it
//                             may start a message, or by being empty
//   SkipLine(r, empty)        such a line was passed over
//   TakeLines(r, out, p, end, lineEnds, last)  as many of the lines from p
//                             that end before end as it takes at once
//   LineEndsAt(r, offset)     the line in hand ends at offset of the mail file
// The worker and the pool call it too, around the cutting:
//   StartAt(r, offset, readAgain)  the lines start at offset; readAgain says
//                             whether the mail file can be read again there
//   TakeBytes(r, bytes, n)    the bytes read, before they are cut; false to stop
//   SendLongLinePart(r, cut, out)  the line in hand outlives the bytes at hand
//   NeedsOneThread(r, cut)    the line in hand is one that one thread must do
//   EndLines(r, out)          no more lines come
//   LinesFailure(r)           why the reading stopped on its own, if it did
//   HandOnPoint(r, lineEnd, state)  where an output may be handed on
// The byte rules are engine/rules_lines.h, the decode mode
// engine/decode_lines.h; the worker chooses one for the run.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/files.h"

// The log itself: its own buffer takes the lines, long ones go the long way.
inline std::size_t Room(const OutputFile& f) { return OutputRoom(f); }
inline char* Reserve(OutputFile& f, std::size_t count) { return OutputReserve(f, count); }
inline void Commit(OutputFile& f, std::size_t count) { OutputCommit(f, count); }
inline void Write(OutputFile& f, const char* bytes, std::size_t count) { OutputWrite(f, bytes, count); }
// No more lines for a log whose writes have failed.
inline bool NoMoreLines(const OutputFile& f) { return f.error != 0; }

// The next LF, CR or 0x1A in [p, end), or end; adds to seen the marks
// that begin before it.
const char* FindLineByte(const char* p, const char* end, unsigned& seen);

// The line being cut: while it is one piece of the bytes at hand it is
// only viewed (first); once it has two pieces, or outlives the bytes it
// was cut from, it is copied into carry.
struct LineCut {
    std::string_view first;
    std::string carry;
    bool copied = false;
    bool started = false;  // bytes of the line have been read
    unsigned seen = 0;     // the marks the line holds
};

// A line longer than this is long: a reading sends what it need not keep
// of it once the bytes at hand are cut (SendLongLinePart).
constexpr std::size_t kLongLine = std::size_t{1} << 20;

void AddToLine(LineCut& cut, const char* from, const char* to);
// The line's first count bytes have gone out.
void DropLineStart(LineCut& cut, std::size_t count);
// Of the line only its first count bytes are kept; it is read on.
void DropLineEnd(LineCut& cut, std::size_t count);
// The bytes at hand are about to go: the line's piece is copied.
void KeepLine(LineCut& cut);
void ClearLine(LineCut& cut);
inline std::string_view LineOf(const LineCut& cut) { return cut.copied ? std::string_view(cut.carry) : cut.first; }

// Cuts the bytes [p, end) into lines and hands every line that ends in
// them to the reading; a line that runs on past end stays in cut.
// lineEnds(after, lines) says that lines more lines have ended, the last
// of them just before after (past its LF), before what they give reaches
// out: one line before the reading takes it, or, for lines that the
// reading takes at once (TakeLines, offered those that end before
// blocksEnd), all of them once converted, before their bytes are
// committed.  When it returns true, the cutting stops behind that line.
// It stops there too once NoMoreLines(out).  Returns where it stopped.
template <typename Reading, typename Output, typename LineEnds>
const char* CutLines(Reading& r, LineCut& cut, Output& out, const char* p, const char* const end, LineEnds lineEnds,
                     const char* const blocksEnd) {
    while (p < end) {
        if (!cut.started && p < blocksEnd) {
            bool last = false;
            const char* const stop = TakeLines(r, out, p, std::min(end, blocksEnd), lineEnds, last);
            if (last || NoMoreLines(out)) return stop;
            if (stop != p) {
                p = stop;
                continue;
            }
        }
        // A line that matters only where it may start a message does so
        // only when it begins with "F" once any CR and 0x1A in front are
        // dropped; else it matters only by whether it is empty, which one
        // that begins with neither is when its first byte is the LF.
        if (SkipsLines(r) && !cut.started && *p != 'F' && *p != '\r' && *p != 0x1A) {
            if (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                const bool empty = lf == p;
                p = static_cast<const char*>(lf) + 1;
                const bool last = lineEnds(p, 1);
                SkipLine(r, empty);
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
            TakeLine(r, out, cut);
            ClearLine(cut);
            if (last || NoMoreLines(out)) return p;
        }
    }
    return end;
}

// The last line needs no LF.
template <typename Reading, typename Output>
void EndLastLine(Reading& r, LineCut& cut, Output& out) {
    if (cut.started) TakeLine(r, out, cut);
    ClearLine(cut);
}
