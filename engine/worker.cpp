// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion worker: converts the mail file into the log by the message
// rules (engine/message_rules.h), each message's header and first part in
// Shift-JIS (or UTF-8), every line ending in CR LF.
//
// Two ways to run, the same bytes in the log.  On one thread the file is
// read in large blocks, and the lines and the counts are those of reading
// it byte by byte: every byte counts in BytesRead before the WM_PROGRESS
// that follows its line (one for each line read the exact way, one for the
// lines of each call of the block kernel).  On several (engine/worker_pool.h), the
// file is cut into pieces at the lines that start a message, where the
// message state starts afresh; pieces are converted side by side into
// buffers of their own and written to the log in file order, BytesRead and
// WM_PROGRESS following each piece written.
#include <sched.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "engine/decode_lines.h"
#include "engine/line_cutter.h"
#include "engine/nisaru.h"
#include "engine/rules_lines.h"
#include "engine/worker_pool.h"

InputFile MailFile;
OutputFile LogFile;
std::atomic<std::int64_t> MailSize{0};
std::atomic<std::int64_t> BytesRead{0};
std::atomic<bool> Finished{false};
std::atomic<bool> WorkerOutOfMemory{false};
std::atomic<std::int64_t> MessagesRead{0};
std::atomic<std::int64_t> MessagesDeleted{0};
HWND hwndFrame = NULLHANDLE;
WorkerOptions Options;

namespace {

constexpr std::size_t kReadBlock = 1 << 20;
// At most this many threads convert a file at once, whatever the processors.
constexpr int kMostPoolThreads = 8;

// A file of more than a block is seen through a mapping of it, window by
// window, where the system gives one: its bytes are not copied.  The last
// bytes, which the block kernel's reads behind a window's end would pass,
// and what the file grows by meanwhile, are read.
struct MailWindows {
    InputView view;
    const char* at = nullptr;   // the next window
    const char* end = nullptr;  // where the windows end; reads go on from there
};

void MapMail(MailWindows& w) {
    if (MailFile.openedSize - MailFile.position <= static_cast<std::int64_t>(kReadBlock)) return;
    if (!InputMap(MailFile, w.view)) return;
    if (w.view.size <= kKernelReadPad) return;
    w.at = w.view.bytes;
    w.end = w.view.bytes + w.view.size - kKernelReadPad;
}

// The next bytes of the mail file: a window of its mapping, or a read into
// block; none at its end and on failure.
std::size_t NextBytes(MailWindows& w, char* block, std::size_t blockBytes, const char*& bytes) {
    if (w.at < w.end) {
        PmStopPoint();
        const std::size_t got = std::min(kReadBlock, static_cast<std::size_t>(w.end - w.at));
        bytes = w.at;
        w.at += got;
        if (w.at == w.end && !InputSeek(MailFile, w.view.from + (w.end - w.view.bytes))) return 0;
        return got;
    }
    bytes = block;
    return InputRead(MailFile, block, blockBytes);
}

// The log of lines read through a mapping.  Until the file has been
// looked at after they were read they may not be the file's: it may have
// been cut meanwhile, its bytes behind the new end reading as zeros or
// still as they were.  So the log's buffer goes out only after such a
// look (InputViewEnd), and the lines that a look finds behind the file's
// end are taken back out of it.  Read from blocks, they are the file's.
struct MappedLog {
    OutputFile& log;
    const InputView* view = nullptr;  // the mapping the lines come from; null while they are read
    std::int64_t lineEnd = 0;         // the mail file's offset past the line in hand
    // Since the last look: the log's end behind the lines that end at or
    // before each mail file offset, in order; the first is the last look's.
    std::vector<std::pair<std::int64_t, std::int64_t>> ends;
    std::int64_t keptTo = -1;  // after a look that found the file shorter: where the lines kept end
};

std::int64_t LogEnd(const OutputFile& f) { return f.written + static_cast<std::int64_t>(f.used); }

void NoteLogEnd(MappedLog& m, std::int64_t mailOffset) {
    if (!m.view) return;
    if (!m.ends.empty() && m.ends.back().second == LogEnd(m.log))
        m.ends.back().first = std::max(m.ends.back().first, mailOffset);
    else
        m.ends.emplace_back(mailOffset, LogEnd(m.log));
}

// Lines end before after: what the log holds now is that of the lines
// before them.
void LinesEnd(MappedLog& m, std::int64_t after) {
    NoteLogEnd(m, m.lineEnd);
    m.lineEnd = after;
}

// Looks at the file for the bytes read up to to; false, with the lines
// behind its end taken back, when it is shorter.
bool Looked(MappedLog& m, std::int64_t to) {
    if (m.keptTo >= 0) return false;
    if (!m.view) return true;
    const std::int64_t end = InputViewEnd(MailFile, *m.view, to);
    if (end == to) {
        if (!m.ends.empty()) m.ends.erase(m.ends.begin(), m.ends.end() - 1);
        return true;
    }
    const auto kept = std::upper_bound(m.ends.begin(), m.ends.end(), end,
                                       [](std::int64_t at, const auto& e) { return at < e.first; });
    const auto& [mailTo, logTo] = kept == m.ends.begin() ? m.ends.front() : *(kept - 1);
    OutputTakeBack(m.log, logTo);
    m.keptTo = mailTo;
    return false;
}

// The output calls of the line cutter (engine/line_cutter.h): each one
// that writes the buffer out looks first.
std::size_t Room(const MappedLog& m) { return OutputRoom(m.log); }
char* Reserve(MappedLog& m, std::size_t count) {
    if (count > OutputRoom(m.log) && !Looked(m, m.lineEnd)) return nullptr;
    return m.keptTo < 0 ? OutputReserve(m.log, count) : nullptr;
}
void Commit(MappedLog& m, std::size_t count) {
    if (count == OutputRoom(m.log) && !Looked(m, m.lineEnd)) return;
    OutputCommit(m.log, count);
    NoteLogEnd(m, m.lineEnd);
}
void Write(MappedLog& m, const char* bytes, std::size_t count) {
    if ((count >= OutputRoom(m.log) && !Looked(m, m.lineEnd)) || m.keptTo >= 0) return;
    OutputWrite(m.log, bytes, count);
    NoteLogEnd(m, m.lineEnd);
}
bool NoMoreLines(const MappedLog& m) { return m.log.error != 0 || m.keptTo >= 0; }

// Converts from where the file stands, through the windows where it is
// mapped, reading into block where it is not, by the reading of the run.
template <typename Reading>
void ConvertRead(const Resume& from, MailWindows& windows, char* block, std::size_t blockBytes) {
    Reading st;
    static_cast<MessageState&>(st) = from.state;
    LineCut cut;
    std::int64_t count = BytesRead.load(std::memory_order_relaxed);
    MappedLog log{LogFile, nullptr, count, {}, -1};
    // A file read as it stands can be read again at its offsets.
    StartAt(st, count, MailFile.openedSize >= 0 && !InputIsTransformed(MailFile));
    // Of compressed or joined input the progress follows the file's own
    // bytes read, which MailSize measures.
    const auto progress = [&] { return InputIsTransformed(MailFile) ? MailFile.position : count; };
    // Lines are read, one the exact way or those of one call of the block
    // kernel: their bytes count before their notification is posted.
    const auto linesRead = [&] {
        BytesRead.store(progress(), std::memory_order_relaxed);
        WinPostMsg(hwndFrame, WM_PROGRESS, nullptr, nullptr);
    };
    for (;;) {
        const char* bytes = nullptr;
        std::size_t got = NextBytes(windows, block, blockBytes, bytes);
        if (got == 0) break;
        if (!TakeBytes(st, bytes, got)) break;
        const char* counted = bytes;
        const char* const end = bytes + got;
        const bool window = bytes != block;
        log.view = window ? &windows.view : nullptr;
        const auto lineEnds = [&](const char* after, std::size_t /*lines*/) {
            count += after - counted;
            counted = after;
            linesRead();
            LineEndsAt(st, count);
            LinesEnd(log, count);
            return false;
        };
        CutLines(st, cut, log, bytes, end, lineEnds, end);
        const std::int64_t at = window ? windows.view.from + (bytes - windows.view.bytes) : 0;
        NoteLogEnd(log, count);
        if (!Looked(log, at + static_cast<std::int64_t>(got))) {
            count = log.keptTo;
            break;
        }
        if (LogFile.error || LinesFailure(st).error) break;
        count += end - counted;
        SendLongLinePart(st, cut, log);
        KeepLine(cut);
        if (window) InputViewRelease(windows.view, at, at + static_cast<std::int64_t>(got));
    }
    // After a failed read the line is incomplete and is not written.
    if (cut.started && !MailFile.error && !LogFile.error) {
        linesRead();
        LineEndsAt(st, count);
        EndLastLine(st, cut, LogFile);
    }
    // What the reading holds back (the decode mode's message in hand) is
    // written only when all its bytes were read.
    if (!LogFile.error && !MailFile.error) EndLines(st, LogFile);
    if (const FileFailure failure = LinesFailure(st); failure.error)
        FileFail(MailFile, failure.failedOp, failure.error);
    BytesRead.store(progress(), std::memory_order_relaxed);
    MessagesRead.store(from.messagesBefore + st.messages, std::memory_order_relaxed);
}

void ConvertOnThisThread(const Resume& from) {
    if (from.offset >= 0 && !InputSeek(MailFile, from.offset)) return;
    // A regular file smaller than a block takes a block of its size.
    const std::int64_t size = MailFile.openedSize;
    const std::size_t blockBytes = size >= 0 && size < static_cast<std::int64_t>(kReadBlock)
                                       ? std::max(static_cast<std::size_t>(size), std::size_t{64} << 10)
                                       : kReadBlock;
    FileBlock block = NewFileBlock(blockBytes + kKernelReadPad);
    MailWindows windows;
    MapMail(windows);
    // A killed thread unwinds from a stop point: its mapping goes with it.
    try {
        if (Options.decode)
            ConvertRead<DecodeLines>(from, windows, block.get(), blockBytes);
        else
            ConvertRead<RulesLines>(from, windows, block.get(), blockBytes);
    } catch (...) {
        InputUnmap(windows.view);
        throw;
    }
    InputUnmap(windows.view);
}

int ThreadsToUse() {
    if (Options.threads > 0) return std::min(Options.threads, kMostPoolThreads);
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    return std::clamp(CPU_COUNT(&cpus), 1, kMostPoolThreads);
}

}  // namespace

void ConvertWorker(std::uintptr_t /*unused*/) {
    MessagesDeleted.store(0, std::memory_order_relaxed);
    WorkerOutOfMemory.store(false);
    // What the log's buffer holds when memory runs out is whole lines: they
    // are written when the log is closed.
    try {
        Resume resume;
        switch (ConvertOnThreads(ThreadsToUse(), resume)) {
            case PoolEnd::NotUsed: ConvertOnThisThread(Resume{}); break;
            case PoolEnd::OutOfMemory:
            case PoolEnd::LongLine: ConvertOnThisThread(resume); break;
            case PoolEnd::Done: break;
        }
    } catch (const std::bad_alloc&) {
        WorkerOutOfMemory.store(true);
    }
    Finished.store(true, std::memory_order_release);
    WinPostMsg(hwndFrame, WM_QUIT, nullptr, nullptr);
}
