// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the whole worker on arbitrary mail bytes, against the
// byte-at-a-time reading of the rules (tests/worker_model.h).  The worker
// must give the same log bytes, count every byte in BytesRead, set Finished
// and post WM_QUIT last.
//
// The first two bytes of an input choose its shape (little-endian, s); the
// rest is the mail.  Every mail runs four times: read in the worker's own
// blocks; one byte per read, where every byte is a block edge and
// every WM_PROGRESS must come at the end of its line; in short reads of 1
// to 4096 bytes, their sizes drawn from s, so that edges fall inside and
// between the pieces that the worker scans sixteen bytes at a time; and cut
// into at most 32 pieces, of a size drawn from s (a thirty-second of the
// mail and 0 to 255 bytes more), converted on 2 to 4 threads.  The whole
// reads run once more with every other variant of the block kernel that
// the processor has, and the pieces with a variant drawn from s; then all
// of that but the shaped reads with a log in UTF-8.  When
// s % 256 is 0 the mail runs a fifth time behind a filler that puts the
// real 1 MiB edge at offset s / 256 (modulo the mail's length + 1) into the
// mail.  The filler is lines of x ending in a separator line, which leaves
// the rules as they start, so its log is known without the model reading a
// megabyte.  Before a classic mail file (its first line a "From " line) the
// filler is a classic one too and ends in an empty line instead, behind
// which the mail's first line starts a message.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jis/kernel.h"
#include "engine/nisaru.h"
#include "platform/queue.h"
#include "worker_model.h"

namespace {

constexpr std::size_t kReadBlock = 1 << 20;  // the worker's read size

// Whole, OneByte and Short run on the worker's own thread; Pieces on two
// to four threads of its pool, which read the mail at their own offsets.
enum class Reads { Whole, OneByte, Short, Pieces };
const char* const kReadsName[] = {"whole reads", "one-byte reads", "short reads", "pieces on several threads"};

// Shaped reads serve the mail from memory (a system call per byte would be
// most of the run).  With one-byte reads every read re-aims hwndFrame at a
// handle of its own, kStamp plus the bytes read so far: no post then merges
// into another one, and each tells how many bytes had been read when it was
// made.
constexpr HWND kStamp = 0x40000000;
Reads Shape = Reads::Whole;
std::string_view MailServed;
std::size_t BytesHandedOut = 0;
std::size_t LineEndHandedOut = 0;  // bytes up to the last LF handed out
std::uint32_t ShortReadSeed = 0;
std::string BytesReadFault;  // the first wrong BytesRead seen

ssize_t ShapedRead(int /*fd*/, void* buffer, std::size_t count) {
    // Between reads the worker has posted every line up to an LF handed
    // out, and it never counts more than it was given.
    const auto seen = static_cast<std::size_t>(BytesRead.load(std::memory_order_relaxed));
    if (BytesReadFault.empty() && (seen < LineEndHandedOut || seen > BytesHandedOut))
        BytesReadFault = "BytesRead " + std::to_string(seen) + " after " + std::to_string(BytesHandedOut) +
                         " bytes read, " + std::to_string(LineEndHandedOut) + " of them up to an LF";
    std::size_t n = 1;
    if (Shape == Reads::Short) {
        // 1 to 4096 bytes, each power of two as likely: pieces under the 17
        // bytes of a vector step and pieces of whole lines alike.
        ShortReadSeed = ShortReadSeed * 1103515245u + 12345u;
        const unsigned bits = (ShortReadSeed >> 16) % 13;
        n += (ShortReadSeed >> 20) & ((1u << bits) - 1);
    }
    n = std::min({n, count, MailServed.size() - BytesHandedOut});
    if (n) std::memcpy(buffer, MailServed.data() + BytesHandedOut, n);  // an empty mail has no data
    BytesHandedOut += n;
    for (std::size_t k = BytesHandedOut - n; k < BytesHandedOut; ++k)
        if (MailServed[k] == '\n') LineEndHandedOut = k + 1;
    if (Shape == Reads::OneByte) hwndFrame = kStamp + static_cast<HWND>(BytesHandedOut);
    return static_cast<ssize_t>(n);
}

struct Run {
    std::string log;
    std::int64_t bytesRead = 0;
    bool finished = false;
    int progressPosts = 0;
    std::vector<std::int64_t> progressAt;  // one-byte reads: bytes read at each WM_PROGRESS
    int quits = 0;
    bool quitLast = false;
    std::int64_t quitAt = -1;  // one-byte reads: bytes read at the WM_QUIT
};

[[noreturn]] void Fail(const char* label, const std::string& what) {
    std::fprintf(stderr, "fuzz_worker, %s: %s\n", label, what.c_str());
    std::abort();
}

Run RunWorker(std::string_view mail, Reads reads, unsigned shape) {
    const WorkerFiles files = OpenWorkerFiles(mail);
    Shape = reads;
    MailServed = mail;
    BytesHandedOut = 0;
    LineEndHandedOut = 0;
    ShortReadSeed = shape;
    BytesReadFault.clear();
    hwndFrame = kStamp;
    if (reads == Reads::OneByte || reads == Reads::Short) FileSys.read = ShapedRead;
    // At most 32 pieces, so that a run's cost stays bounded, of a size
    // drawn from s, so that their edges still fall anywhere in the mail.
    const std::size_t defaultPieceBytes = Options.chunkBytes;
    Options.threads = reads == Reads::Pieces ? 2 + static_cast<int>(shape % 3) : 1;
    if (reads == Reads::Pieces) Options.chunkBytes = (mail.size() + 31) / 32 + (shape >> 2) % 256;
    ConvertWorker(0);
    Options.chunkBytes = defaultPieceBytes;
    FileSys.read = RealFileSys.read;
    const char* label = kReadsName[static_cast<int>(reads)];
    if (!BytesReadFault.empty()) Fail(label, BytesReadFault);

    Run run;
    run.bytesRead = BytesRead.load();
    run.finished = Finished.load();
    if (MailFile.error) Fail(label, "the mail: " + FileErrorReason(MailFile.failedOp, MailFile.error));
    if (!OutputClose(LogFile)) Fail(label, "the log: " + FileErrorReason(LogFile.failedOp, LogFile.error));
    InputClose(MailFile);
    run.log = TakeLog(files);

    // The WM_QUIT behind the last notification lets the queue hand out
    // every post at once.
    QMSG qmsg;
    int waitMs;
    while (QueueTake(&qmsg, false, &waitMs)) {
        run.quitLast = false;
        const std::int64_t at = static_cast<std::int64_t>(qmsg.hwnd - kStamp);
        if (qmsg.msg == WM_PROGRESS) {
            ++run.progressPosts;
            run.progressAt.push_back(at);
        } else if (qmsg.msg == WM_QUIT) {
            ++run.quits;
            run.quitLast = true;
            run.quitAt = at;
        } else {
            Fail(label, "unexpected message " + std::to_string(qmsg.msg));
        }
    }
    return run;
}

std::string HexAround(std::string_view bytes, std::size_t at) {
    std::string hex;
    for (std::size_t k = at > 8 ? at - 8 : 0; k < bytes.size() && k < at + 24; ++k) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02x", static_cast<unsigned char>(bytes[k]));
        hex += byte;
    }
    return hex;
}

// The log, the count and the end of the run, and the notifications as far
// as the shape of the reads lets them be told apart.
void Expect(std::string_view mail, std::string_view log, Reads reads, unsigned shape, const char* label) {
    const Run run = RunWorker(mail, reads, shape);
    if (run.log != log) {
        std::size_t at = 0;
        while (at < log.size() && at < run.log.size() && log[at] == run.log[at]) ++at;
        const std::string from = std::to_string(at > 8 ? at - 8 : 0);
        Fail(label, "the log differs at offset " + std::to_string(at) + " (expected " + std::to_string(log.size()) +
                        " bytes, got " + std::to_string(run.log.size()) + ")\n  expected from offset " + from + ":" +
                        HexAround(log, at) + "\n  actual   from offset " + from + ":" + HexAround(run.log, at));
    }
    if (run.bytesRead != static_cast<std::int64_t>(mail.size()))
        Fail(label, "BytesRead " + std::to_string(run.bytesRead) + " for " + std::to_string(mail.size()) + " bytes");
    if (!run.finished) Fail(label, "Finished not set");
    if (run.quits != 1 || !run.quitLast) Fail(label, std::to_string(run.quits) + " WM_QUIT, or not the last post");
    if (reads == Reads::OneByte) {
        const std::vector<std::int64_t> ends = LineEnds(mail);
        if (run.progressAt != ends)
            Fail(label, std::to_string(run.progressAt.size()) + " WM_PROGRESS for " + std::to_string(ends.size()) +
                            " lines, or at other bytes");
        if (run.quitAt != static_cast<std::int64_t>(mail.size())) Fail(label, "WM_QUIT before the last byte");
    } else if ((run.progressPosts > 0) != !mail.empty()) {
        // Merged, the notifications of a run may come out as one.
        Fail(label, std::to_string(run.progressPosts) + " WM_PROGRESS for " + std::to_string(mail.size()) + " bytes");
    }
}

// size bytes of lines of x, the last one a separator line; classic, the
// first one a separator and the last one empty.  With crlf each line ends
// in CR LF in place of its LF, as the filler's log does.
std::string Filler(std::size_t size, bool crlf, bool classic) {
    constexpr std::size_t kLine = 4096;
    auto lines = [](std::string_view lineEnd) {
        std::string text;
        for (std::size_t k = 0; k < kReadBlock / kLine; ++k) text.append(kLine - 1, 'x').append(lineEnd);
        return text;
    };
    static const std::string kLines[2] = {lines("\n"), lines("\r\n")};
    // The separator line takes what the full lines leave: kLine bytes or more.
    const std::size_t full = size / kLine - 1;
    std::string filler = kLines[crlf].substr(0, full * (kLine + crlf));
    const std::string_view lineEnd = crlf ? "\r\n" : "\n";
    if (classic) {
        filler.replace(0, 5, "From ");
        filler.append(size - full * kLine - 2, 'x').append(lineEnd).append(lineEnd);
    } else {
        filler.append("From - ").append(size - full * kLine - 8, 'x').append(lineEnd);
    }
    return filler;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    PmUseBackend("batch");
    if (WinCreateMsgQueue(WinInitialize(0), 0) == NULLHANDLE) Die("WinCreateMsgQueue");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned shape = size >= 2 ? data[0] | data[1] << 8 : 1;
    const std::string_view mail =
        size >= 2 ? std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2) : std::string_view();
    ModelCounts counts;
    const std::string log = ModelConvert(mail, &counts);
    // A mail file that begins as a compressed one does is read decompressed
    // (fuzz_decompress reads those); behind the filler it is mail.
    if (CompressionOf(mail) == Compression::None) {
        static const KernelVariant best = KernelVariantInUse();
        for (Reads reads : {Reads::Whole, Reads::OneByte, Reads::Short})
            Expect(mail, log, reads, shape, kReadsName[static_cast<int>(reads)]);
        for (KernelVariant variant : kKernelVariants) {
            if (variant == best || !UseKernelVariant(variant)) continue;
            Expect(mail, log, Reads::Whole, shape, KernelVariantName(variant));
        }
        // The pieces with a variant drawn from s, the best one most often.
        const KernelVariant drawn = kKernelVariants[shape >> 10 & 3];
        if (shape >> 12 & 1 || !UseKernelVariant(drawn)) UseKernelVariant(best);
        Expect(mail, log, Reads::Pieces, shape, kReadsName[static_cast<int>(Reads::Pieces)]);
        // A log in UTF-8: whole reads with every variant, and the pieces.
        const std::string utf8Log = ModelConvert(mail, nullptr, true);
        Options.encoding = LogEncoding::Utf8;
        for (KernelVariant variant : kKernelVariants)
            if (UseKernelVariant(variant)) Expect(mail, utf8Log, Reads::Whole, shape, "UTF-8, whole reads");
        Expect(mail, utf8Log, Reads::Pieces, shape, "UTF-8, pieces on several threads");
        Options.encoding = LogEncoding::ShiftJis;
        UseKernelVariant(best);
    }

    if (shape % 256 == 0) {
        const std::size_t fillerSize = kReadBlock - shape / 256 % (mail.size() + 1);
        Expect(Filler(fillerSize, false, counts.classic).append(mail),
               Filler(fillerSize, true, counts.classic).append(log), Reads::Whole, shape,
               "whole reads across the 1 MiB edge");
    }
    return 0;
}
