// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion worker: cuts the mail file into lines, follows messages
// and MIME parts, and writes each message's header and first part to the
// log file in Shift-JIS (or UTF-8), every line ending in CR LF.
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
//
// Two ways to run, the same bytes in the log.  On one thread the file is
// read in large blocks, and the lines, the counts and the notifications
// are those of reading it byte by byte: every byte counts in BytesRead
// before its line's WM_PROGRESS.  On several, the file is cut into pieces
// at the lines that start a message, where the message state starts
// afresh; pieces are converted side by side into buffers of their own and
// written to the log in file order, BytesRead and WM_PROGRESS following
// each piece written.
//
// In the decode mode (Options.Decode) the lines only show where messages
// start, by the same rules; each message, from the start of its first line
// to the start of the next message's, goes whole to DecodeMessage
// (engine/mail_decoder.cpp), which writes its log lines into the same
// output.
#include <sched.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/decode.h"
#include "engine/letters.h"
#include "engine/nisaru.h"
#include "platform/thread.h"

InputFile MailFile;
OutputFile LogFile;
std::atomic<std::int64_t> MailSize{0};
std::atomic<std::int64_t> BytesRead{0};
std::atomic<bool> Finished{false};
std::atomic<std::int64_t> MessagesRead{0};
HWND hwndFrame = NULLHANDLE;
WorkerOptions Options;

namespace {

constexpr std::size_t kReadBlock = 1 << 20;
constexpr std::string_view kSeparator = "From - ";
constexpr std::string_view kClassicSeparator = "From ";
constexpr std::size_t npos = std::string_view::npos;
constexpr int kMaxThreads = 8;
// How many converted bytes a piece holds before it hands them on.
constexpr std::size_t kOutputBytes = std::size_t{1} << 20;

// --- The message rules ------------------------------------------------------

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

// The state of the message being read.
struct WorkerState {
    Dialect Kind = Dialect::Undecided;  // decided by the first line
    bool AfterEmpty = true;             // the line before was empty, or there was none
    std::int64_t Messages = 0;          // separator lines, and the lines before the first
    bool InHeader = true;
    bool AlternativeSeen = false;
    std::string Boundary;       // "--" and the boundary value
    std::int32_t BoundaryCount = 0;
    std::string header;         // a header line being decoded
    std::string out;            // the converted line and its CR LF
    // The decode mode: where the line in hand begins and ends in the mail
    // file, and the message it belongs to.  Where the mail file cannot be
    // read at an offset (a pipe), its bytes from HeldFrom on are held.
    std::int64_t LineStart = 0;
    std::int64_t LineEnd = 0;
    bool Ranged = true;
    bool MessageOpen = false;
    bool MessageSeparated = false;
    std::int64_t MessageBegin = 0;
    std::string Held;
    std::int64_t HeldFrom = 0;
    int DecodeError = 0;        // the first read of a message that failed
};

// The line in hand ends at offset of the mail file (just past its LF).
void LineEndsAt(WorkerState& st, std::int64_t offset) {
    st.LineStart = st.LineEnd;
    st.LineEnd = offset;
}

bool BeginsWith(std::string_view line, std::string_view head) {
    return line.size() >= head.size() && std::memcmp(line.data(), head.data(), head.size()) == 0;
}

// The kind of mail file that begins with this line.
Dialect DialectOf(std::string_view firstLine) {
    return BeginsWith(firstLine, kClassicSeparator) && !BeginsWith(firstLine, kSeparator) ? Dialect::Classic
                                                                                        : Dialect::FromDash;
}

bool IsSeparator(const WorkerState& st, std::string_view line) {
    if (st.Kind == Dialect::Classic) return st.AfterEmpty && BeginsWith(line, kClassicSeparator);
    return BeginsWith(line, kSeparator);
}

// Whether the line holds "MULTIPART/ALTERNATIVE", letters in any case;
// found through its "/".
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

// The boundary value is everything behind the opening quote but the line's
// last byte (the closing quote where the line ends with it); the first
// double quote left in it is removed.
void TakeBoundary(WorkerState& st, std::string_view line, std::size_t keyword) {
    constexpr std::size_t kKeyword = 10;  // BOUNDARY="
    std::size_t start = keyword + kKeyword;
    std::size_t length = line.size() > start + 1 ? line.size() - start - 1 : 0;
    st.Boundary.assign("--");
    st.Boundary.append(line.substr(start, length));
    std::size_t quote = st.Boundary.find('"');
    if (quote != npos) st.Boundary.erase(quote, 1);
}

// --- Where converted lines go -------------------------------------------------

// Converted lines in memory, and how far into the mail file they reach.
// The room grows as lines need it and is kept when the buffer is used again.
struct PieceOutput {
    FileBlock bytes;
    std::size_t used = 0;
    std::size_t room = 0;
    std::int64_t end = 0;  // the mail file's bytes up to here are accounted for
};

char* Reserve(PieceOutput& b, std::size_t count) {
    if (b.room - b.used < count) {
        std::size_t room = std::max({b.room * 2, b.used + count, kOutputBytes + (std::size_t{64} << 10)});
        FileBlock bigger = NewFileBlock(room);
        if (b.used) std::memcpy(bigger.get(), b.bytes.get(), b.used);
        b.bytes = std::move(bigger);
        b.room = room;
    }
    return b.bytes.get() + b.used;
}
void Commit(PieceOutput& b, std::size_t count) { b.used += count; }
void Write(PieceOutput& b, const char* bytes, std::size_t count) {
    std::memcpy(Reserve(b, count), bytes, count);
    b.used += count;
}

// The log itself: its own buffer takes the lines, long ones go the long way.
char* Reserve(OutputFile& f, std::size_t count) { return OutputReserve(f, count); }
void Commit(OutputFile& f, std::size_t count) { OutputCommit(f, count); }
void Write(OutputFile& f, const char* bytes, std::size_t count) { OutputWrite(f, bytes, count); }
bool Stopped(const OutputFile& f) { return f.error != 0; }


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

template <typename Output>
void WriteDecoded(void* to, const char* bytes, std::size_t count) {
    Write(*static_cast<Output*>(to), bytes, count);
}

// The message in hand, which ends at offset end, to the output.
// After a read that failed, nothing more is decoded: the log ends with
// what was read before it.
template <typename Output>
void EndMessage(WorkerState& st, Output& out, std::int64_t end) {
    if (!st.MessageOpen || st.DecodeError) return;
    st.MessageOpen = false;
    const MessageBytes message{st.MessageBegin, end, st.Ranged ? nullptr : st.Held.data(), st.HeldFrom,
                               st.MessageSeparated, st.Kind == Dialect::Classic};
    const int error = DecodeMessage(message, Options.Encoding, {WriteDecoded<Output>, &out});
    if (error && !st.DecodeError) st.DecodeError = error;
    if (!st.Ranged) {
        st.Held.erase(0, static_cast<std::size_t>(end - st.HeldFrom));
        st.HeldFrom = end;
    }
}

// Kept out of ConvertLine, whose every line it would slow by the rules.
template <typename Output>
[[gnu::noinline]] void NoteMessageLine(WorkerState& st, Output& out, bool starts, bool separated) {
    if (!starts) return;
    EndMessage(st, out, st.LineStart);
    st.MessageOpen = true;
    st.MessageSeparated = separated;
    st.MessageBegin = st.LineStart;
}

template <typename Output>
void ConvertLine(WorkerState& st, Output& out, std::string_view line, unsigned seen) {
    const bool first = st.Kind == Dialect::Undecided;
    if (first) st.Kind = DialectOf(line);
    const bool separator = IsSeparator(st, line);
    st.AfterEmpty = line.empty();
    // Lines ahead of the first separator make a message of their own.
    if (separator || first) ++st.Messages;
    if (Options.Decode) [[unlikely]] {
        NoteMessageLine(st, out, separator || first, separator);
        return;
    }
    if (separator) {
        st.InHeader = true;
        st.AlternativeSeen = false;
        st.Boundary.clear();
        st.BoundaryCount = 0;
    } else if (line.empty()) {
        st.InHeader = false;
    } else if (line == st.Boundary) {
        ++st.BoundaryCount;
    }
    if (st.BoundaryCount >= 2) return;

    if ((seen & kHasSlashA) && HasAlternativeMark(line)) st.AlternativeSeen = true;
    if (st.InHeader && (seen & kHasEqualsMark)) {
        std::size_t keyword = FindBoundaryKeyword(line);
        if (keyword != npos) TakeBoundary(st, line, keyword);
        // Only a line with "=?" can hold an encoded word.
        if (line.find("=?") != std::string_view::npos) {
            st.header.assign(line);
            DecodeHeaderLine(st.header);
            WriteLine(st, out, st.header);
            return;
        }
    } else if (!st.InHeader && st.AlternativeSeen && st.BoundaryCount == 1 && (seen & kHasEqualsMark)) {
        std::size_t keyword = FindBoundaryKeyword(line);
        if (keyword != npos) {
            TakeBoundary(st, line, keyword);
            st.AlternativeSeen = false;
            st.BoundaryCount = 0;
        }
    }
    WriteLine(st, out, line);
}

// --- Cutting lines ------------------------------------------------------------

// The next LF, CR or 0x1A in [p, end), or end, sixteen bytes at a time;
// adds to seen the marks that begin before it.
const char* FindLineByte(const char* p, const char* end, unsigned& seen) {
    static_assert(std::endian::native == std::endian::little, "byte order of the mask scan");
    using Bytes = unsigned char __attribute__((vector_size(16)));
    Bytes marks{};  // kHasSlashA and kHasEqualsMark, byte by byte
    const char* stop = nullptr;
    // Each step also looks at the byte behind each byte, so it needs 17.
    while (end - p >= 17) {
        Bytes v, next;
        std::memcpy(&v, p, sizeof v);
        std::memcpy(&next, p + 1, sizeof next);
        Bytes hit = reinterpret_cast<Bytes>((v == '\n') | (v == '\r') | (v == 0x1A));
        Bytes found = (reinterpret_cast<Bytes>((v == '/') & ((next | 0x20) == 'a')) & kHasSlashA) |
                      (reinterpret_cast<Bytes>((v == '=') & ((next == '"') | (next == '?'))) & kHasEqualsMark);
        std::uint64_t half[2];
        std::memcpy(half, &hit, sizeof half);
        if (half[0] | half[1]) {
            // Only the bytes before the hit belong to this line.
            unsigned at = half[0] ? std::countr_zero(half[0]) >> 3 : 8 + (std::countr_zero(half[1]) >> 3);
            const Bytes lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
            marks |= found & reinterpret_cast<Bytes>(lane < static_cast<unsigned char>(at));
            stop = p + at;
            break;
        }
        marks |= found;
        p += 16;
    }
    std::uint64_t folded[2];
    std::memcpy(folded, &marks, sizeof folded);
    std::uint64_t all = folded[0] | folded[1];
    all |= all >> 32;
    all |= all >> 16;
    all |= all >> 8;
    seen |= static_cast<unsigned>(all) & kHasAllMarks;
    if (stop) return stop;
    // The last bytes of the block, one by one; a pair cut by the block's
    // end is caught by the marks of a line in pieces.
    for (; p < end && *p != '\n' && *p != '\r' && *p != 0x1A; ++p) {
        if (end - p < 2) continue;
        if (p[0] == '/' && (p[1] | 0x20) == 'a') seen |= kHasSlashA;
        if (p[0] == '=' && (p[1] == '"' || p[1] == '?')) seen |= kHasEqualsMark;
    }
    return p;
}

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

// The line goes on in another piece: what it has is copied, and it gets
// every mark (see kHasAllMarks).
void CopyLine(LineCut& cut) {
    cut.carry.assign(cut.first);
    cut.copied = true;
    cut.seen = kHasAllMarks;
}

void AddToLine(LineCut& cut, const char* from, const char* to) {
    if (from == to) return;
    if (!cut.copied && cut.first.empty()) {
        cut.first = std::string_view(from, static_cast<std::size_t>(to - from));
        return;
    }
    if (!cut.copied) CopyLine(cut);
    cut.carry.append(from, to);
}

// The bytes at hand are about to go: the line's piece is copied.
void KeepLine(LineCut& cut) {
    if (!cut.copied && !cut.first.empty()) CopyLine(cut);
}

std::string_view LineOf(const LineCut& cut) { return cut.copied ? std::string_view(cut.carry) : cut.first; }

void ClearLine(LineCut& cut) {
    cut.first = {};
    cut.carry.clear();
    cut.copied = false;
    cut.started = false;
    cut.seen = 0;
}

// Cuts the bytes [p, end) into lines and converts every line that ends in
// them; a line that runs on past end stays in cut.  lineEnds(after) is
// called for each line before it is converted, after pointing just past its
// LF; when it returns true, the cutting stops behind that line.  It stops
// there too once Stopped(out).  Returns where it stopped.
template <typename Output, typename LineEnds>
const char* CutLines(WorkerState& st, LineCut& cut, Output& out, const char* p, const char* const end,
                     LineEnds lineEnds) {
    while (p < end) {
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
                st.AfterEmpty = lf == p;
                p = static_cast<const char*>(lf) + 1;
                if (lineEnds(p)) return p;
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
            const bool last = lineEnds(p);
            ConvertLine(st, out, LineOf(cut), cut.seen);
            ClearLine(cut);
            if (last || Stopped(out)) return p;
        }
    }
    return end;
}

// The last line needs no LF.
template <typename Output>
void EndLastLine(WorkerState& st, LineCut& cut, Output& out) {
    if (cut.started) ConvertLine(st, out, LineOf(cut), cut.seen);
    ClearLine(cut);
}

// --- One thread ---------------------------------------------------------------

void ConvertOnThisThread() {
    FileBlock block = NewFileBlock(kReadBlock);
    WorkerState st;
    st.Ranged = MailFile.openedSize >= 0 && MailFile.position == 0;
    LineCut cut;
    std::int64_t count = BytesRead.load(std::memory_order_relaxed);
    // A line is read: its bytes count before its notification is posted.
    const auto lineRead = [&] {
        BytesRead.store(count, std::memory_order_relaxed);
        WinPostMsg(hwndFrame, WM_PROGRESS, nullptr, nullptr);
    };
    for (;;) {
        std::size_t got = InputRead(MailFile, block.get(), kReadBlock);
        if (got == 0) break;
        if (Options.Decode && !st.Ranged) st.Held.append(block.get(), got);
        const char* counted = block.get();
        CutLines(st, cut, LogFile, block.get(), block.get() + got, [&](const char* after) {
            count += after - counted;
            counted = after;
            lineRead();
            LineEndsAt(st, count);
            return false;
        });
        if (LogFile.error || st.DecodeError) break;
        count += block.get() + got - counted;
        KeepLine(cut);
    }
    // After a failed read the line is incomplete and is not written.
    if (cut.started && !MailFile.error && !LogFile.error) {
        lineRead();
        LineEndsAt(st, count);
        EndLastLine(st, cut, LogFile);
    }
    if (!LogFile.error) EndMessage(st, LogFile, st.LineEnd);
    if (st.DecodeError && !MailFile.error) {
        MailFile.error = st.DecodeError;
        MailFile.failedOp = "read";
    }
    BytesRead.store(count, std::memory_order_relaxed);
    MessagesRead.store(st.Messages, std::memory_order_relaxed);
}

// --- Several threads ----------------------------------------------------------
//
// A regular file is cut into chunks of Options.ChunkBytes.  The piece of
// chunk k runs from the first line in the chunk that starts a message to
// the first such line at or after the next chunk's start, or to the file's
// end: the pieces cover the file without a gap, each starts the rules
// afresh, and a chunk in which no message starts has an empty piece.  A
// thread of the pool reads and converts a piece by itself, block by block,
// so that a long message takes no more memory than a short one; the worker
// writes the pieces' lines to the log in file order.

// Whether a line starts a message is seen with the bytes around its start:
// up to three before it (LF, CR, LF), seven from it on.  A block keeps
// kBehind bytes before what it looks at and holds back the last kKeep,
// whose lines are looked at with the next block; so every line start is
// judged on the same bytes, whichever block it falls in, and the piece
// that ends at a line agrees with the piece that starts there.
constexpr std::size_t kBehind = 3;
constexpr std::size_t kKeep = 16;
// A thread of the pool reads in blocks that stay in its processor's cache
// while they are converted: a sixteenth of a chunk, at most 128 KiB.
constexpr std::size_t kPieceBlock = std::size_t{128} << 10;

struct Piece {
    std::int64_t chunk = -1;          // guarded by the pool's lock
    std::deque<PieceOutput> filled;   // converted, for the log; guarded
    bool done = false;                // guarded
    std::int64_t messages = 0;
    int readError = 0;                // the read that ended it early
    const char* failedOp = nullptr;
    std::exception_ptr failure;
};

struct Pool {
    std::mutex lock;
    std::condition_variable work;     // a chunk to take, room for output, or stop
    std::condition_variable ready;    // output for the log, or a piece done
    std::vector<Piece> slots;         // chunk k in slot k % size
    std::vector<PieceOutput> spare;   // guarded
    std::int64_t next = 0;            // the next chunk to take; guarded
    std::int64_t oldest = 0;          // the chunk the log is written from; guarded
    std::int64_t chunks = 0;
    std::size_t chunkBytes = 0;
    std::size_t blockBytes = 0;
    Dialect kind = Dialect::FromDash;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// Whether the line that starts at offset at of bytes starts a message by
// the bytes around it: a "From - " line, or in a classic file a "From "
// line behind an empty one.  A start missed (one behind CR or 0x1A bytes,
// or in a line of 0x1A bytes) only makes a piece longer.
bool StartsMessage(Dialect kind, const char* bytes, std::size_t at, std::size_t size) {
    const std::string_view rest(bytes + at, size - at);
    if (kind == Dialect::FromDash) return BeginsWith(rest, kSeparator);
    return BeginsWith(rest, kClassicSeparator) &&
           ((at >= 2 && bytes[at - 2] == '\n') || (at >= 3 && bytes[at - 2] == '\r' && bytes[at - 3] == '\n'));
}

// The first offset in [from, size) where a line starts a message, or 0;
// lines that start within seven bytes of size are not looked at.  Such a
// line begins with "F" behind an LF, which is looked for sixteen bytes at
// a time: attachments are mostly lines that start no message.
std::size_t FindMessageStart(Dialect kind, const char* bytes, std::size_t from, std::size_t size) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    std::size_t lf = std::max<std::size_t>(from, 1) - 1;  // where the LF before a line may stand
    auto starts = [&](std::size_t at) { return at + kSeparator.size() <= size && StartsMessage(kind, bytes, at, size); };
    for (; lf + 17 <= size; lf += 16) {
        Bytes v, next;
        std::memcpy(&v, bytes + lf, sizeof v);
        std::memcpy(&next, bytes + lf + 1, sizeof next);
        Bytes hit = reinterpret_cast<Bytes>((v == '\n') & (next == 'F'));
        std::uint64_t half[2];
        std::memcpy(half, &hit, sizeof half);
        for (std::size_t h = 0; h < 2; ++h)
            for (std::uint64_t m = half[h]; m; m &= m - 1) {
                const std::size_t at = lf + 8 * h + (static_cast<std::size_t>(std::countr_zero(m)) >> 3) + 1;
                if (starts(at)) return at;
            }
    }
    for (; lf + 1 < size; ++lf)
        if (bytes[lf] == '\n' && bytes[lf + 1] == 'F' && starts(lf + 1)) return lf + 1;
    return 0;
}

Piece& SlotOf(Pool& pool, std::int64_t chunk) {
    return pool.slots[static_cast<std::size_t>(chunk) % pool.slots.size()];
}

// A piece's lines as they are converted.  A piece ahead of the one being
// written may hand on two buffers, then waits for the log to take them.
struct PieceSink {
    Pool& pool;
    Piece& piece;
    PieceOutput out;
    std::int64_t lineEnd = 0;  // the mail file's bytes up to the end of the line in hand
};
char* Reserve(PieceSink& s, std::size_t count) { return Reserve(s.out, count); }
void Commit(PieceSink& s, std::size_t count) { Commit(s.out, count); }
void Write(PieceSink& s, const char* bytes, std::size_t count) { Write(s.out, bytes, count); }
bool Stopped(const PieceSink& s) { return s.pool.stop.load(std::memory_order_relaxed); }

// An empty buffer, of those written before where there are; lock held.
PieceOutput SpareOutput(Pool& pool) {
    if (pool.spare.empty()) return PieceOutput{};
    PieceOutput out = std::move(pool.spare.back());
    pool.spare.pop_back();
    out.used = 0;
    return out;
}

void HandOn(PieceSink& s, std::int64_t end) {
    std::unique_lock<std::mutex> guard(s.pool.lock);
    s.pool.work.wait(guard, [&] { return s.pool.stop || s.piece.filled.size() < 2; });
    if (s.pool.stop) return;
    s.out.end = end;
    s.piece.filled.push_back(std::move(s.out));
    s.out = SpareOutput(s.pool);
    s.pool.ready.notify_one();
}

// Reads and converts the piece of one chunk (see above).
void ConvertChunk(Pool& pool, Piece& piece, std::int64_t chunk, const FileBlock& block, PieceSink& sink) {
    const auto C = static_cast<std::int64_t>(pool.chunkBytes);
    const std::int64_t from = chunk * C;
    // A message starting at limit or later is the next piece's; the last
    // piece has none, and reads on to the real end of a file that grew.
    const std::int64_t limit = chunk + 1 < pool.chunks ? from + C : INT64_MAX;
    WorkerState st;
    if (chunk > 0) st.Kind = pool.kind;
    LineCut cut;
    // The block holds the mail file's bytes [pos, pos + have); those before
    // done have gone through the cutting.
    std::int64_t pos = std::max<std::int64_t>(from - static_cast<std::int64_t>(kBehind), 0);
    std::size_t have = 0;
    std::size_t done = 0;
    bool seeking = chunk > 0;  // for the piece's first line
    for (;;) {
        int error = 0;
        const std::size_t got =
            InputReadAt(MailFile, block.get() + have, pool.blockBytes - have, pos + static_cast<std::int64_t>(have), error);
        have += got;
        const std::int64_t reached = pos + static_cast<std::int64_t>(have);
        const bool atEnd = got == 0;
        if (atEnd && error == 0 && reached < MailFile.openedSize) error = kFileShrank;
        if (error) {
            // The log ends with the lines converted so far, BytesRead where
            // they end.
            piece.readError = error;
            piece.failedOp = "read";
            sink.lineEnd = pos + static_cast<std::int64_t>(done);
            break;
        }
        const char* bytes = block.get();
        if (seeking) {
            const std::size_t chunkStart = from > pos ? static_cast<std::size_t>(from - pos) : 0;
            const std::size_t start = FindMessageStart(pool.kind, bytes, std::max(chunkStart, done), have);
            if (start && pos + static_cast<std::int64_t>(start) < limit) {
                seeking = false;
                done = start;
                sink.lineEnd = pos + static_cast<std::int64_t>(start);
                st.LineEnd = sink.lineEnd;
            } else if (atEnd || reached - static_cast<std::int64_t>(kKeep) >= limit) {
                return;  // no message starts in this chunk
            } else {
                done = have > kKeep ? have - kKeep : 0;
            }
        }
        if (!seeking) {
            // Up to the next piece's first line, or as far as is sure.
            const std::size_t upTo = atEnd ? have : std::max(have > kKeep ? have - kKeep : 0, done);
            bool nextFound = false;
            const char* stop = CutLines(st, cut, sink, bytes + done, bytes + upTo, [&](const char* after) {
                if (sink.out.used >= kOutputBytes) HandOn(sink, sink.lineEnd);
                const auto at = static_cast<std::size_t>(after - bytes);
                sink.lineEnd = pos + static_cast<std::int64_t>(at);
                LineEndsAt(st, sink.lineEnd);
                nextFound = sink.lineEnd >= limit && at + kSeparator.size() <= have &&
                            StartsMessage(pool.kind, bytes, at, have);
                return nextFound;
            });
            if (Stopped(sink)) return;
            done = static_cast<std::size_t>(stop - bytes);
            if (nextFound || atEnd) {
                if (!nextFound) {
                    LineEndsAt(st, pos + static_cast<std::int64_t>(done));
                    EndLastLine(st, cut, sink);
                }
                sink.lineEnd = pos + static_cast<std::int64_t>(done);
                break;
            }
            KeepLine(cut);
        }
        // Keep the bytes around the cut for the next look.
        const std::size_t keepFrom = done >= kBehind ? done - kBehind : 0;
        std::memmove(block.get(), block.get() + keepFrom, have - keepFrom);
        pos += static_cast<std::int64_t>(keepFrom);
        have -= keepFrom;
        done -= keepFrom;
    }
    EndMessage(st, sink, st.LineEnd);
    if (st.DecodeError && !piece.readError) {
        piece.readError = st.DecodeError;
        piece.failedOp = "read";
    }
    piece.messages = st.Messages;
    HandOn(sink, sink.lineEnd);
}

void ConvertChunks(Pool& pool) {
    const FileBlock block = NewFileBlock(pool.blockBytes);
    std::unique_lock<std::mutex> guard(pool.lock);
    for (;;) {
        pool.work.wait(guard, [&] {
            return pool.stop || (pool.next < pool.chunks &&
                                 pool.next < pool.oldest + static_cast<std::int64_t>(pool.slots.size()));
        });
        if (pool.stop) return;
        const std::int64_t chunk = pool.next++;
        Piece& piece = SlotOf(pool, chunk);
        piece = Piece{};
        piece.chunk = chunk;
        PieceSink sink{pool, piece, SpareOutput(pool)};
        guard.unlock();
        try {
            ConvertChunk(pool, piece, chunk, block, sink);
        } catch (...) {
            piece.failure = std::current_exception();
        }
        guard.lock();
        pool.spare.push_back(std::move(sink.out));
        piece.done = true;
        pool.ready.notify_one();
    }
}

void StopPool(Pool& pool) {
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        pool.stop = true;
    }
    pool.work.notify_all();
    for (std::thread& t : pool.threads) t.join();
    pool.threads.clear();
}

// The worker's part: the pieces' lines to the log in file order, BytesRead
// and WM_PROGRESS after each buffer of them.  Its waits are timed, so that
// a killed worker comes to its stop point.
void WritePieces(Pool& pool) {
    std::int64_t messages = 0;
    for (std::int64_t chunk = 0; chunk < pool.chunks; ++chunk) {
        Piece& piece = SlotOf(pool, chunk);
        for (;;) {
            std::unique_lock<std::mutex> guard(pool.lock);
            const auto ready = [&] { return piece.chunk == chunk && (!piece.filled.empty() || piece.done); };
            if (!pool.ready.wait_for(guard, std::chrono::milliseconds(20), ready)) {
                guard.unlock();
                PmStopPoint();
                continue;
            }
            if (piece.filled.empty()) break;
            PieceOutput out = std::move(piece.filled.front());
            piece.filled.pop_front();
            guard.unlock();
            pool.work.notify_all();
            Write(LogFile, out.bytes.get(), out.used);
            if (LogFile.error) return;
            BytesRead.store(out.end, std::memory_order_relaxed);
            WinPostMsg(hwndFrame, WM_PROGRESS, nullptr, nullptr);
            guard.lock();
            pool.spare.push_back(std::move(out));
        }
        if (piece.failure) std::rethrow_exception(piece.failure);
        messages += piece.messages;
        MessagesRead.store(messages, std::memory_order_relaxed);
        if (piece.readError) {
            MailFile.error = piece.readError;
            MailFile.failedOp = piece.failedOp;
            return;
        }
        {
            std::lock_guard<std::mutex> guard(pool.lock);
            pool.oldest = chunk + 1;
        }
        pool.work.notify_all();
    }
}

// The first line's kind, from its first bytes without CR and 0x1A; false
// when they cannot be read.
bool ReadDialect(Dialect& kind) {
    std::string head;
    char bytes[4096];
    for (std::int64_t at = 0; head.size() < kSeparator.size();) {
        int error = 0;
        const std::size_t got = InputReadAt(MailFile, bytes, sizeof bytes, at, error);
        if (error) return false;
        std::size_t k = 0;
        for (; k < got && bytes[k] != '\n' && head.size() < kSeparator.size(); ++k)
            if (bytes[k] != '\r' && bytes[k] != 0x1A) head += bytes[k];
        if (got == 0 || k < got) break;
        at += static_cast<std::int64_t>(got);
    }
    kind = DialectOf(head);
    return true;
}

int ThreadsToUse() {
    if (Options.Threads > 0) return std::min(Options.Threads, kMaxThreads);
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    return std::clamp(CPU_COUNT(&cpus), 1, kMaxThreads);
}

// Converts on a pool of threads; false when there is no use for one: a
// pipe (which cannot be read at several places), a file of one chunk, a
// file whose first line cannot be read, no thread to be had.
bool ConvertOnThreads(int threads) {
    Pool pool;
    pool.chunkBytes = std::max<std::size_t>(Options.ChunkBytes, 1);
    pool.blockBytes = std::clamp(pool.chunkBytes / 16, 4 * kKeep, kPieceBlock);
    const std::int64_t size = MailFile.openedSize;
    if (threads < 2 || MailFile.position != 0 || size <= static_cast<std::int64_t>(pool.chunkBytes)) return false;
    if (!ReadDialect(pool.kind)) return false;
    pool.chunks = (size + static_cast<std::int64_t>(pool.chunkBytes) - 1) / static_cast<std::int64_t>(pool.chunkBytes);
    threads = static_cast<int>(std::min<std::int64_t>(threads, pool.chunks));
    pool.slots = std::vector<Piece>(2 * static_cast<std::size_t>(threads));
    try {
        for (int k = 0; k < threads; ++k) pool.threads.emplace_back(ConvertChunks, std::ref(pool));
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those there are do the work.
    }
    if (pool.threads.empty()) return false;
    try {
        WritePieces(pool);
    } catch (...) {
        StopPool(pool);
        throw;
    }
    StopPool(pool);
    return true;
}

}  // namespace

void ConvertWorker(std::uintptr_t /*unused*/) {
    if (!ConvertOnThreads(ThreadsToUse())) ConvertOnThisThread();
    Finished.store(true, std::memory_order_release);
    WinPostMsg(hwndFrame, WM_QUIT, nullptr, nullptr);
}
