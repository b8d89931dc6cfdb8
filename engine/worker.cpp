// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion worker: converts the mail file into the log by the message
// rules (engine/message_rules.h), each message's header and first part in
// Shift-JIS (or UTF-8), every line ending in CR LF.
//
// Two ways to run, the same bytes in the log.  On one thread the file is
// read in large blocks, and the lines, the counts and the notifications
// are those of reading it byte by byte: every byte counts in BytesRead
// before its line's WM_PROGRESS.  On several (engine/worker_pool.h), the
// file is cut into pieces at the lines that start a message, where the
// message state starts afresh; pieces are converted side by side into
// buffers of their own and written to the log in file order, BytesRead and
// WM_PROGRESS following each piece written.
#include <sched.h>

#include <algorithm>

#include "engine/line_cutter.h"
#include "engine/nisaru.h"
#include "engine/worker_pool.h"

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
    WorkerState st;
    static_cast<MessageState&>(st) = from.state;
    LineCut cut;
    std::int64_t count = BytesRead.load(std::memory_order_relaxed);
    // The decode mode reads each message again at its offsets, where the
    // file allows it; else it holds the bytes read.
    st.decode.Ranged = MailFile.openedSize >= 0 && !InputIsTransformed(MailFile);
    st.decode.LineEnd = st.decode.HeldFrom = count;
    // Of compressed or joined input the progress follows the file's own
    // bytes read, which MailSize measures.
    const auto progress = [&] { return InputIsTransformed(MailFile) ? MailFile.position : count; };
    // Lines are read: their bytes count before their notifications are
    // posted, one for each.
    const auto linesRead = [&](std::size_t lines) {
        BytesRead.store(progress(), std::memory_order_relaxed);
        for (std::size_t k = 0; k < lines; ++k) WinPostMsg(hwndFrame, WM_PROGRESS, nullptr, nullptr);
    };
    for (;;) {
        const char* bytes = nullptr;
        std::size_t got = NextBytes(windows, block.get(), blockBytes, bytes);
        if (got == 0) break;
        if (Options.Decode && !st.decode.Ranged) st.decode.Held.append(bytes, got);
        const char* counted = bytes;
        const char* const end = bytes + got;
        const auto lineEnds = [&](const char* after, std::size_t lines) {
            count += after - counted;
            counted = after;
            linesRead(lines);
            LineEndsAt(st, count);
            return false;
        };
        CutLines(st, cut, LogFile, bytes, end, lineEnds, KernelConverts() ? end : nullptr);
        const bool window = bytes != block.get();
        const std::int64_t at = window ? windows.view.from + (bytes - windows.view.bytes) : 0;
        // Behind a cut the mapping reads as zeros: no line of them has ended.
        if (window && InputViewCutShort(MailFile, windows.view, at + static_cast<std::int64_t>(got))) break;
        if (LogFile.error || st.decode.Error) break;
        count += end - counted;
        KeepLine(cut);
        if (window) InputViewRelease(windows.view, at, at + static_cast<std::int64_t>(got));
    }
    // After a failed read the line is incomplete and is not written.
    if (cut.started && !MailFile.error && !LogFile.error) {
        linesRead(1);
        LineEndsAt(st, count);
        EndLastLine(st, cut, LogFile);
    }
    // A message of the decode mode whose bytes were not all read is not written.
    if (!LogFile.error && !MailFile.error) EndMessage(st, LogFile, st.decode.LineEnd);
    InputUnmap(windows.view);
    if (st.decode.Error) FileFail(MailFile, "read", st.decode.Error);
    BytesRead.store(progress(), std::memory_order_relaxed);
    MessagesRead.store(from.messagesBefore + st.Messages, std::memory_order_relaxed);
}

int ThreadsToUse() {
    if (Options.Threads > 0) return std::min(Options.Threads, kMostPoolThreads);
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    return std::clamp(CPU_COUNT(&cpus), 1, kMostPoolThreads);
}

}  // namespace

void ConvertWorker(std::uintptr_t /*unused*/) {
    Resume resume;
    switch (ConvertOnThreads(ThreadsToUse(), resume)) {
        case PoolEnd::NotUsed: ConvertOnThisThread(Resume{}); break;
        case PoolEnd::OutOfMemory: ConvertOnThisThread(resume); break;
        case PoolEnd::Done: break;
    }
    Finished.store(true, std::memory_order_release);
    WinPostMsg(hwndFrame, WM_QUIT, nullptr, nullptr);
}
