// SPDX-License-Identifier: GPL-3.0-or-later
// The pool of threads (engine/worker_pool.h).
//
// A regular file is cut into chunks of Options.chunkBytes.  The piece of
// chunk k runs from the first line in the chunk that starts a message to
// the first such line at or after the next chunk's start, or to the file's
// end: the pieces cover the file without a gap, each starts the rules
// afresh, and a chunk in which no message starts has an empty piece.  A
// thread of the pool reads and converts a piece by itself, block by block,
// so that a long message takes no more memory than a short one; the worker
// writes the pieces' lines to the log in file order, BytesRead and
// WM_PROGRESS following each buffer written.
//
// A piece that meets the end of the file ends the log there, whichever
// piece it is: when the file grows meanwhile, a later piece may find
// messages behind that end, but not the lines in between, so the log is
// the file's as it was at that end.  When the pool runs short of memory
// the worker goes on by itself from the line end that the log has
// reached, with the rules' state there: a run that one thread can finish
// never fails for the pool.
#include "engine/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "engine/decode_lines.h"
#include "engine/jis/simd.h"
#include "engine/line_cutter.h"
#include "engine/rules_lines.h"
#include "platform/thread.h"

namespace {

// How many converted bytes a piece holds before it hands them on, looked
// at after each step of kStep bytes read.  A buffer has room for a step's
// lines more (three bytes for each of a UTF-8 log, and their slack): only
// a longer line makes it grow.
constexpr std::size_t kOutputBytes = std::size_t{1} << 20;
constexpr std::size_t kStep = std::size_t{64} << 10;
constexpr std::size_t kBufferBytes = kOutputBytes + 4 * kStep;
// The converted bytes in flight, in buffers had at the start and used again
// and again: at most this many, and for a small file as many as it can fill.
// With the pages of the mapping that the threads are reading (up to two
// groups of 2 MiB each), what the pool holds stays under 48 MiB.
constexpr std::size_t kInFlightBytes = std::size_t{16} << 20;

// Converted lines in memory, and how far into the mail file they reach.
// The room grows as a line needs it and is kept when the buffer is used
// again.
struct PieceOutput {
    FileBlock bytes;
    std::size_t used = 0;
    std::size_t room = 0;
    std::int64_t end = 0;  // the mail file's bytes up to here are accounted for
    MessageState after;    // the rules' state at end
};

char* Reserve(PieceOutput& b, std::size_t count) {
    if (b.room - b.used < count) {
        std::size_t room = std::max({b.room * 2, b.used + count, std::size_t{64} << 10});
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

// Whether a line starts a message is seen with the bytes around its start:
// up to three before it (LF, CR, LF), seven from it on.  A block keeps
// kBehind bytes before what it looks at and holds back the last kKeep,
// whose lines are looked at with the next block; so every line start is
// judged on the same bytes, whichever block it falls in, and the piece
// that ends at a line agrees with the piece that starts there.
constexpr std::size_t kBehind = 3;
constexpr std::size_t kKeep = 16;
// A thread of the pool sees the mail file through the pool's mapping of
// it, a window at a time, and reads what lies behind the mapping (the last
// bytes, which the block kernel's reads behind a window would pass, and
// what the file grows by meanwhile) in blocks of a sixteenth of a chunk,
// at most 128 KiB; so it reads all of a file that cannot be mapped.
constexpr std::size_t kPieceWindow = std::size_t{256} << 10;
constexpr std::size_t kPieceBlock = std::size_t{128} << 10;
// The stack of a thread of the pool, which by the byte rules holds a few
// small frames; in the decode mode that of the worker's own thread.
constexpr std::size_t kPoolThreadStack = std::size_t{256} << 10;
// What a thread of the pool takes beside it in the decode mode, for the
// libraries' memory of a message in hand.
constexpr std::int64_t kDecodeThreadRoom = std::int64_t{16} << 20;

struct Piece {
    std::int64_t chunk = -1;         // guarded by the pool's lock
    std::deque<PieceOutput> filled;  // converted, for the log; guarded
    bool done = false;               // guarded
    bool reachedEnd = false;         // it ends at the end of the file, not at the next piece
    std::int64_t messages = 0;
    int readError = 0;  // the read that ended it early
    const char* failedOp = nullptr;
    bool outOfMemory = false;  // it could not go on for want of memory
    bool longLine = false;     // it met a line to be sent in pieces, which one thread does
    std::exception_ptr failure;
};

struct Pool {
    std::mutex lock;
    std::condition_variable work;    // a chunk to take, a buffer free, or stop
    std::condition_variable ready;   // output for the log, or a piece done
    std::vector<Piece> slots;        // chunk k in slot k % size
    std::vector<PieceOutput> spare;  // the buffers free; guarded
    std::size_t buffers = 0;         // the buffers there are
    std::vector<FileBlock> blocks;   // a read block for each thread, had before it starts
    std::size_t blocksTaken = 0;     // guarded
    std::int64_t next = 0;           // the next chunk to take; guarded
    std::int64_t oldest = 0;         // the chunk the log is written from; guarded
    std::int64_t chunks = 0;
    std::size_t chunkBytes = 0;
    std::size_t blockBytes = 0;
    Dialect kind = Dialect::FromDash;
    InputView view;             // the mail file's mapping, where the system gives one
    std::int64_t mappedTo = 0;  // where the windows of it end
    std::atomic<bool> stop{false};
    std::vector<pthread_t> threads;
};

// The first offset in [from, size) where a line starts a message, or 0;
// lines that start within seven bytes of size are not looked at.  Such a
// line begins with "F" behind an LF, which is looked for sixteen bytes at
// a time: attachments are mostly lines that start no message.
std::size_t FindMessageStart(Dialect kind, const char* bytes, std::size_t from, std::size_t size) {
    using simd::Bytes16;
    std::size_t lf = std::max<std::size_t>(from, 1) - 1;  // where the LF before a line may stand
    auto starts = [&](std::size_t at) {
        return at + kSeparator.size() <= size && StartsMessage(kind, bytes, at, size);
    };
    for (; lf + 17 <= size; lf += 16) {
        // Sixty-four bytes at a time where none of them is such an LF:
        // the seeking is as fast as the kernel's passing over the lines.
        for (; lf + 65 <= size; lf += 64) {
            Bytes16 any{};
            for (std::size_t k = 0; k < 64; k += 16)
                any |= reinterpret_cast<Bytes16>((simd::Load(bytes + lf + k) == '\n') &
                                                 (simd::Load(bytes + lf + k + 1) == 'F'));
            if (simd::Any(any)) break;
        }
        if (lf + 17 > size) break;
        const Bytes16 v = simd::Load(bytes + lf), next = simd::Load(bytes + lf + 1);
        std::uint64_t half[2];
        simd::Halves(reinterpret_cast<Bytes16>((v == '\n') & (next == 'F')), half);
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

// A piece's lines as they are converted, into a buffer of the pool's.
struct PieceSink {
    Pool& pool;
    Piece& piece;
    PieceOutput out;
    std::int64_t lineEnd = 0;  // the mail file's bytes up to the end of the line in hand
};
std::size_t Room(const PieceSink&) { return SIZE_MAX; }
char* Reserve(PieceSink& s, std::size_t count) { return Reserve(s.out, count); }
void Commit(PieceSink& s, std::size_t count) { Commit(s.out, count); }
void Write(PieceSink& s, const char* bytes, std::size_t count) { Write(s.out, bytes, count); }
// No more lines for a piece once the pool is stopped.
bool NoMoreLines(const PieceSink& s) { return s.pool.stop.load(std::memory_order_relaxed); }

// Waits for a free buffer and takes it, lock held; false once the pool
// stops.  A piece never waits while a buffer is free, but for the last
// one, which is the oldest piece's: the piece being written can always go
// on, and the log takes what is ahead of it in turn.
bool TakeBuffer(Pool& pool, std::int64_t chunk, PieceOutput& out, std::unique_lock<std::mutex>& guard) {
    pool.work.wait(guard,
                   [&] { return pool.stop || pool.spare.size() > 1 || (!pool.spare.empty() && chunk == pool.oldest); });
    if (pool.stop) return false;
    out = std::move(pool.spare.back());
    pool.spare.pop_back();
    out.used = 0;
    return true;
}

// Hands the buffer on to the log, its lines reaching the mail file's end
// with the rules' state after there; with more, takes a free one to go on.
// False once the pool is stopped: the piece ends.
bool HandOn(PieceSink& s, std::int64_t end, const MessageState& after, bool more) {
    std::unique_lock<std::mutex> guard(s.pool.lock);
    if (s.pool.stop) return false;
    s.out.end = end;
    s.out.after = after;
    s.piece.filled.push_back(std::move(s.out));
    s.out = PieceOutput{};
    s.pool.ready.notify_one();
    return !more || TakeBuffer(s.pool, s.piece.chunk, s.out, guard);
}

// A thread is done with the window's bytes [from, to): their pages leave
// the process's memory, the group of them that holds to as well.  A thread
// reading on there maps what it reads again; left, a group at each piece's
// end would stay as long as the mapping, when the next piece was done with
// it first.
void ReleaseThrough(const InputView& view, std::int64_t from, std::int64_t to) {
    InputViewRelease(view, from, (to - view.from) / kViewGroup * kViewGroup + kViewGroup + view.from);
}

// Reads and converts the piece of one chunk (see above), by the reading of
// the run.
template <typename Reading>
void ConvertChunk(Pool& pool, Piece& piece, std::int64_t chunk, const FileBlock& block, PieceSink& sink) {
    const auto C = static_cast<std::int64_t>(pool.chunkBytes);
    const std::int64_t from = chunk * C;
    // A message starting at limit or later is the next piece's; the last
    // piece has none, and reads on to the real end of a file that grew.
    const std::int64_t limit = chunk + 1 < pool.chunks ? from + C : INT64_MAX;
    Reading st;
    if (chunk > 0) st.kind = pool.kind;
    LineCut cut;
    // The mail file's bytes [pos, pos + have) are at bytes: a window of the
    // mapping, or read into block; those before done have gone through the
    // cutting.
    std::int64_t pos = std::max<std::int64_t>(from - static_cast<std::int64_t>(kBehind), 0);
    std::size_t have = 0;
    std::size_t done = 0;
    const char* bytes = block.get();
    bool windowed = pos < pool.mappedTo;
    bool seeking = chunk > 0;  // for the piece's first line
    // Lines from a window go on to the log only once the file has been
    // looked at behind them: a file cut meanwhile may read as zeros there,
    // or still as it was.  The piece then ends with the buffers handed on
    // before, a prefix of its log.
    std::int64_t seenTo = 0;  // the mapped bytes read so far end here
    std::int64_t handedTo = sink.lineEnd;
    const auto sure = [&] {
        if (seenTo == 0) return true;
        FileFailure failure;
        if (InputViewEnd(MailFile, pool.view, seenTo, failure) == seenTo) return true;
        piece.readError = failure.error;
        piece.failedOp = failure.failedOp;
        sink.out.used = 0;
        sink.lineEnd = handedTo;
        return false;
    };
    for (;;) {
        int error = 0;
        bool atEnd = false;
        if (windowed) {
            bytes = pool.view.bytes + (pos - pool.view.from);
            have =
                static_cast<std::size_t>(std::min(pos + static_cast<std::int64_t>(kPieceWindow), pool.mappedTo) - pos);
            seenTo = pos + static_cast<std::int64_t>(have);
        } else {
            bytes = block.get();
            const std::size_t got = InputReadAt(MailFile, block.get() + have, pool.blockBytes - have,
                                                pos + static_cast<std::int64_t>(have), error);
            have += got;
            atEnd = got == 0;
            if (atEnd && error == 0 && pos + static_cast<std::int64_t>(have) < MailFile.openedSize) error = kFileShrank;
        }
        const std::int64_t reached = pos + static_cast<std::int64_t>(have);
        if (error) {
            // The log ends with the lines converted so far, BytesRead where
            // they end.
            if (!sure()) break;
            piece.readError = error;
            piece.failedOp = "read";
            sink.lineEnd = pos + static_cast<std::int64_t>(done);
            break;
        }
        if (seeking) {
            const std::size_t chunkStart = from > pos ? static_cast<std::size_t>(from - pos) : 0;
            const std::size_t start = FindMessageStart(pool.kind, bytes, std::max(chunkStart, done), have);
            if (start && pos + static_cast<std::int64_t>(start) < limit) {
                seeking = false;
                done = start;
                sink.lineEnd = handedTo = pos + static_cast<std::int64_t>(start);
                StartAt(st, sink.lineEnd, true);
            } else if (atEnd || reached - static_cast<std::int64_t>(kKeep) >= limit) {
                if (windowed) ReleaseThrough(pool.view, pos, reached);
                return;  // no message starts in this chunk
            } else {
                done = have > kKeep ? have - kKeep : 0;
            }
        }
        if (!seeking) {
            // Up to the next piece's first line, or as far as is sure.
            const std::size_t upTo = atEnd ? have : std::max(have > kKeep ? have - kKeep : 0, done);
            bool nextFound = false;
            const auto lineEnds = [&](const char* after, std::size_t /*lines*/) {
                const auto at = static_cast<std::size_t>(after - bytes);
                sink.lineEnd = pos + static_cast<std::int64_t>(at);
                LineEndsAt(st, sink.lineEnd);
                nextFound = sink.lineEnd >= limit && at + kSeparator.size() <= have &&
                            StartsMessage(pool.kind, bytes, at, have);
                return nextFound;
            };
            // Lines are taken at once up to the first one at or behind
            // the limit that starts a message, the next piece's first
            // line, where the piece must end (the block kernel would take
            // it in, as the rules do).
            std::size_t blocksTo = upTo;
            if (reached > limit) {
                const std::size_t limitAt = limit > pos ? static_cast<std::size_t>(limit - pos) : 0;
                if (const std::size_t next = FindMessageStart(pool.kind, bytes, std::max(limitAt, done), have))
                    blocksTo = std::min(blocksTo, next);
            }
            // A step at a time, between which the buffer is handed on when
            // full: there the rules' state is that at the last line end.
            const char* stop = bytes + done;
            do {
                if (sink.out.used >= kOutputBytes) {
                    const MessageState* state = nullptr;
                    const std::int64_t at = HandOnPoint(st, sink.lineEnd, state);
                    if (!sure()) break;
                    if (!HandOn(sink, at, *state, true)) return;
                    handedTo = at;
                }
                const char* const stepEnd =
                    bytes + std::min<std::size_t>(upTo, static_cast<std::size_t>(stop - bytes) + kStep);
                stop = CutLines(st, cut, sink, stop, stepEnd, lineEnds, bytes + blocksTo);
                if (NoMoreLines(sink)) return;
            } while (!nextFound && stop < bytes + upTo);
            if (piece.readError) break;
            done = static_cast<std::size_t>(stop - bytes);
            if (nextFound || atEnd) {
                piece.reachedEnd = !nextFound;
                if (!nextFound) {
                    LineEndsAt(st, pos + static_cast<std::int64_t>(done));
                    EndLastLine(st, cut, sink);
                }
                sink.lineEnd = pos + static_cast<std::int64_t>(done);
                break;
            }
            KeepLine(cut);
            if (NeedsOneThread(st, cut)) {
                piece.longLine = true;
                return;
            }
            SendLongLinePart(st, cut, sink);
        }
        // Keep the bytes around the cut for the next look; the pages of a
        // window's bytes done leave the process's memory.
        const std::size_t keepFrom = done >= kBehind ? done - kBehind : 0;
        if (!windowed) {
            std::memmove(block.get(), block.get() + keepFrom, have - keepFrom);
        } else {
            InputViewRelease(pool.view, pos, pos + static_cast<std::int64_t>(keepFrom));
            // Behind the windows the file is read.
            if (reached == pool.mappedTo) {
                std::memcpy(block.get(), bytes + keepFrom, have - keepFrom);
                windowed = false;
            }
        }
        pos += static_cast<std::int64_t>(keepFrom);
        have -= keepFrom;
        done -= keepFrom;
    }
    if (windowed) ReleaseThrough(pool.view, pos, pos + static_cast<std::int64_t>(have));
    if (!piece.readError && sure()) EndLines(st, sink);
    if (const FileFailure failure = LinesFailure(st); failure.error && !piece.readError) {
        piece.readError = failure.error;
        piece.failedOp = failure.failedOp;
    }
    piece.messages = st.messages;
    // The next piece starts a message with the rules afresh.
    MessageState next;
    next.kind = pool.kind;
    HandOn(sink, sink.lineEnd, next, false);
}

void ConvertChunks(Pool& pool) {
    std::unique_lock<std::mutex> guard(pool.lock);
    const FileBlock& block = pool.blocks[pool.blocksTaken++];
    for (;;) {
        pool.work.wait(guard, [&] {
            return pool.stop ||
                   (pool.next < pool.chunks && pool.next < pool.oldest + static_cast<std::int64_t>(pool.slots.size()));
        });
        if (pool.stop) return;
        const std::int64_t chunk = pool.next++;
        Piece& piece = SlotOf(pool, chunk);
        piece = Piece{};
        piece.chunk = chunk;
        PieceSink sink{pool, piece, PieceOutput{}};
        if (!TakeBuffer(pool, chunk, sink.out, guard)) return;
        guard.unlock();
        try {
            if (Options.decode)
                ConvertChunk<DecodeLines>(pool, piece, chunk, block, sink);
            else
                ConvertChunk<RulesLines>(pool, piece, chunk, block, sink);
        } catch (const std::bad_alloc&) {
            piece.outOfMemory = true;
        } catch (...) {
            piece.failure = std::current_exception();
        }
        guard.lock();
        // Within the room reserved at the start: no allocation.
        if (sink.out.bytes) pool.spare.push_back(std::move(sink.out));
        piece.done = true;
        pool.work.notify_all();
        pool.ready.notify_one();
    }
}

void* PoolThread(void* pool) {
    ConvertChunks(*static_cast<Pool*>(pool));
    return nullptr;
}

void StopPool(Pool& pool) {
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        pool.stop = true;
    }
    pool.work.notify_all();
    for (pthread_t t : pool.threads) pthread_join(t, nullptr);
    pool.threads.clear();
    InputUnmap(pool.view);
}

// The worker's part: the pieces' lines to the log in file order, BytesRead
// and WM_PROGRESS after each buffer of them; resume follows the log's end.
// Its waits are timed, so that a killed worker comes to its stop point.
PoolEnd WritePieces(Pool& pool, Resume& resume) {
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
            if (LogFile.error) return PoolEnd::Done;
            // Nothing that allocates comes between the write and this.  A
            // piece that failed before it found its first line hands on
            // no lines, and the log's end stays where it is.
            if (out.used > 0 || out.end > resume.offset) {
                resume.offset = out.end;
                resume.state = std::move(out.after);
                BytesRead.store(out.end, std::memory_order_relaxed);
                WinPostMsg(hwndFrame, WM_PROGRESS, nullptr, nullptr);
            }
            guard.lock();
            pool.spare.push_back(std::move(out));
            guard.unlock();
            pool.work.notify_all();
        }
        if (piece.failure) std::rethrow_exception(piece.failure);
        if (piece.outOfMemory) return PoolEnd::OutOfMemory;
        if (piece.longLine) return PoolEnd::LongLine;
        resume.messagesBefore += piece.messages;
        MessagesRead.store(resume.messagesBefore, std::memory_order_relaxed);
        if (piece.readError) {
            MailFile.error = piece.readError;
            MailFile.failedOp = piece.failedOp;
            return PoolEnd::Done;
        }
        if (piece.reachedEnd) return PoolEnd::Done;
        {
            std::lock_guard<std::mutex> guard(pool.lock);
            pool.oldest = chunk + 1;
        }
        pool.work.notify_all();
    }
    return PoolEnd::Done;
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

// Up to threads threads of the pool, as many as there is memory for: their
// read blocks and the buffers of converted lines are had first, once for
// the run.  The log of a file of size bytes takes at most five times as
// many (three for each byte of a UTF-8 log and CR LF for each line), so a
// small file has fewer and smaller buffers.
void StartPool(Pool& pool, int threads, std::int64_t size) {
    // Under a limit of the address space, half of the room left is shared
    // out, a thread's stack and what its conversion takes each (the decode
    // mode's libraries end the process where they run out of memory).
    const std::size_t stackBytes = PmStackBytes(Options.decode ? WorkerStackBytes() : kPoolThreadStack);
    const std::int64_t threadRoom = static_cast<std::int64_t>(stackBytes) + (Options.decode ? kDecodeThreadRoom : 0);
    const std::int64_t room = PmAddressRoom();
    if (room != INT64_MAX)
        threads = static_cast<int>(std::min<std::int64_t>(
            threads, room / 2 / (threadRoom + static_cast<std::int64_t>(kBufferBytes + pool.blockBytes))));
    const auto most = static_cast<std::size_t>(std::max(threads, 0));
    const auto logBytes = static_cast<std::size_t>(std::min<std::int64_t>(size, INT64_MAX / 8) * 5);
    const std::size_t bufferBytes = std::min(kBufferBytes, logBytes + (std::size_t{64} << 10));
    const std::size_t fill = logBytes / kOutputBytes + most + 2;
    const std::size_t wanted = std::min({kInFlightBytes / kBufferBytes, 4 * most + 2, fill});
    pool.blocks.reserve(most);
    pool.threads.reserve(most);
    pool.spare.reserve(wanted);
    try {
        while (pool.blocks.size() < most) pool.blocks.push_back(NewFileBlock(pool.blockBytes + kKernelReadPad));
        while (pool.spare.size() < wanted) {
            PieceOutput out;
            out.bytes = NewFileBlock(bufferBytes);
            out.room = bufferBytes;
            pool.spare.push_back(std::move(out));
        }
    } catch (const std::bad_alloc&) {
        // Fewer threads: as many as have their block and a buffer, and one
        // buffer more.
    }
    pool.buffers = pool.spare.size();
    const std::size_t threadsHad = std::min(pool.blocks.size(), pool.buffers > 0 ? pool.buffers - 1 : 0);
    // Each piece in flight holds a buffer.
    pool.slots = std::vector<Piece>(std::max<std::size_t>(pool.buffers, 1));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    for (std::size_t k = 0; k < threadsHad; ++k) {
        pthread_t thread;
        if (PmStartThread(&thread, &attr, PoolThread, &pool) != 0) break;  // those there are do the work
        pool.threads.push_back(thread);
    }
    pthread_attr_destroy(&attr);
}

}  // namespace

PoolEnd ConvertOnThreads(int threads, Resume& resume) {
    Pool pool;
    pool.chunkBytes = std::max<std::size_t>(Options.chunkBytes, 1);
    pool.blockBytes = std::clamp(pool.chunkBytes / 16, 4 * kKeep, kPieceBlock);
    const std::int64_t size = MailFile.openedSize;
    // What is converted on one thread: a pipe (which is read from where it
    // stands and cannot be read at several places), compressed input or a
    // folder's messages joined (which can only be read from start to end), a
    // file read from elsewhere than its start, a file of one chunk.
    const bool pipe = size < 0;
    if (threads < 2 || pipe || InputIsTransformed(MailFile) || MailFile.position != 0 ||
        size <= static_cast<std::int64_t>(pool.chunkBytes))
        return PoolEnd::NotUsed;
    if (!ReadDialect(pool.kind)) return PoolEnd::NotUsed;
    pool.chunks = (size + static_cast<std::int64_t>(pool.chunkBytes) - 1) / static_cast<std::int64_t>(pool.chunkBytes);
    threads = static_cast<int>(std::min<std::int64_t>(threads, pool.chunks));
    if (InputMap(MailFile, pool.view) && pool.view.size > kKernelReadPad)
        pool.mappedTo = pool.view.from + static_cast<std::int64_t>(pool.view.size - kKernelReadPad);
    try {
        StartPool(pool, threads, size);
    } catch (const std::bad_alloc&) {}
    if (pool.threads.empty()) {
        StopPool(pool);
        return PoolEnd::NotUsed;
    }
    resume = Resume{};
    resume.offset = 0;
    PoolEnd end;
    try {
        end = WritePieces(pool, resume);
    } catch (const std::bad_alloc&) {
        end = PoolEnd::OutOfMemory;
    } catch (...) {
        StopPool(pool);
        throw;
    }
    StopPool(pool);
    if (end == PoolEnd::Done && !MailFile.error) InputSeek(MailFile, BytesRead.load(std::memory_order_relaxed));
    return end;
}
