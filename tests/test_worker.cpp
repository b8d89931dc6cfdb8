// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the conversion worker: hand-written mail files with the logs
// they must give, the boundary values, the notifications and BytesRead,
// lines across the 1 MiB read blocks, failed reads and writes, and a
// comparison on generated mail with a byte-at-a-time reading of the rules
// (worker_model.h).
//
// The worker runs on the test's own thread (a plain call of ConvertWorker)
// except in the tests of the threaded run.  Its reads are shaped through the
// file layer's call table: whole (the worker's own 1 MiB blocks), one byte
// per read, or ragged short reads, so that every line end and every
// fragment of a line also falls on a block edge.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jis/kernel.h"
#include "engine/nisaru.h"
#include "engine/rules_lines.h"
#include "platform/queue.h"
#include "platform/robust.h"
#include "platform/thread.h"
#include "test_bytes.h"
#include "test_frame.h"
#include "worker_model.h"

using namespace std::string_literals;

namespace {

constexpr std::int64_t kReadBlock = 1 << 20;  // the worker's read size

// BytesRead as the window saw it at each WM_PROGRESS it was given.
std::vector<std::int64_t> Deliveries;

MRESULT TestClientProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg != WM_PROGRESS) return WinDefWindowProc(hwnd, msg, mp1, mp2);
    Deliveries.push_back(BytesRead.load(std::memory_order_relaxed));
    return nullptr;
}

// --- Running the worker --------------------------------------------------

// Whole, OneByte and Ragged run on the worker's own thread; Pieces on
// three threads of its pool, each reading the mail at its own offsets, in
// pieces of about PieceBytes.
enum class Reads { Whole, OneByte, Ragged, Pieces };
std::size_t PieceBytes = 64;

std::string ReadsName(Reads reads) {
    switch (reads) {
        case Reads::Whole: return "whole reads";
        case Reads::OneByte: return "one-byte reads";
        case Reads::Ragged: return "ragged reads";
        case Reads::Pieces: return "three threads, pieces of " + std::to_string(PieceBytes) + " bytes";
    }
    return "?";
}

// The queue merges a notification into one of the same window that is
// still queued, so counting deliveries cannot count posts.  With one-byte
// reads every read re-aims hwndFrame at a handle of its own, kStamp plus
// the bytes handed out so far: every post then stays a queue entry of its
// own and tells how many bytes had been read when it was made.
constexpr HWND kStamp = 0x40000000;

// State of the shaped reads, which serve the mail from memory; the worker
// runs on this thread.
std::string_view ShapedMail;
std::int64_t HandedOut = 0;  // mail bytes given to the worker
std::int64_t FailAt = -1;    // one-byte reads fail with EIO here
std::size_t RaggedTurn = 0;
const std::vector<std::int64_t>* LfEnds = nullptr;
std::size_t LfsPassed = 0;   // lines up to an LF wholly handed out
std::string BytesReadFault;  // the first wrong BytesRead seen

// Before each read: BytesRead holds at least every line up to an LF handed
// out (its WM_PROGRESS has been posted) and never more than was read.  A
// last line without LF is complete only once the end of the file is seen.
void CheckBytesRead() {
    while (LfsPassed < LfEnds->size() && (*LfEnds)[LfsPassed] <= HandedOut) ++LfsPassed;
    const std::int64_t complete = LfsPassed ? (*LfEnds)[LfsPassed - 1] : 0;
    const std::int64_t seen = BytesRead.load(std::memory_order_relaxed);
    if (BytesReadFault.empty() && (seen < complete || seen > HandedOut))
        BytesReadFault = "BytesRead " + std::to_string(seen) + " after " + std::to_string(HandedOut) +
                         " bytes read, of which " + std::to_string(complete) + " in complete lines";
}

// Hands out up to most bytes of ShapedMail, the mail being read.
ssize_t HandOut(void* buffer, std::size_t count, std::size_t most) {
    const auto left = static_cast<std::size_t>(static_cast<std::int64_t>(ShapedMail.size()) - HandedOut);
    const std::size_t n = std::min({count, most, left});
    std::memcpy(buffer, ShapedMail.data() + HandedOut, n);
    HandedOut += static_cast<std::int64_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t OneByteRead(int /*fd*/, void* buffer, std::size_t count) {
    CheckBytesRead();
    if (HandedOut == FailAt) {
        errno = EIO;
        return -1;
    }
    ssize_t n = HandOut(buffer, count, 1);
    hwndFrame = kStamp + static_cast<HWND>(HandedOut);
    return n;
}

ssize_t RaggedRead(int /*fd*/, void* buffer, std::size_t count) {
    static const std::size_t kSizes[] = {1, 2, 3, 5, 8, 13, 7, 4, 16, 17, 31, 64, 2, 1};
    return HandOut(buffer, count, kSizes[RaggedTurn++ % std::size(kSizes)]);
}

// Shaped reads are the worker's only way to the mail: it is not mapped.
void* RefusedMmap(void*, std::size_t, int, int, int, off_t) { return errno = ENODEV, MAP_FAILED; }

ssize_t FullDiskWrite(int /*fd*/, const void* /*bytes*/, std::size_t /*count*/) {
    errno = ENOSPC;
    return -1;
}

struct WorkerRun {
    std::string log;
    std::int64_t bytesRead = 0;
    std::int64_t messages = 0;
    bool finished = false;
    int mailError = 0;
    int logError = 0;
    int progressPosts = 0;                 // WM_PROGRESS entries taken from the queue
    std::vector<std::int64_t> progressAt;  // one-byte reads: bytes read at each post
    int quits = 0;
    bool quitLast = false;          // nothing came after the WM_QUIT
    std::int64_t quitAt = -1;       // one-byte reads: bytes read at the WM_QUIT
    bool addressedToFrame = true;   // whole and ragged reads: every post went to hwndFrame
    std::int64_t offsetAfter = -1;  // the mail descriptor's read position after the run
};

WorkerRun RunWorker(std::string_view mail, Reads reads, std::int64_t failAt = -1) {
    const WorkerFiles files = OpenWorkerFiles(mail);

    std::vector<std::int64_t> lfEnds = LineEnds(mail);
    if (!mail.empty() && mail.back() != '\n') lfEnds.pop_back();
    ShapedMail = mail;
    HandedOut = 0;
    FailAt = failAt;
    RaggedTurn = 0;
    LfEnds = &lfEnds;
    LfsPassed = 0;
    BytesReadFault.clear();
    hwndFrame = reads == Reads::OneByte ? kStamp : TestFrame;
    if (reads == Reads::OneByte) FileSys.read = OneByteRead;
    if (reads == Reads::Ragged) FileSys.read = RaggedRead;
    if (reads == Reads::OneByte || reads == Reads::Ragged) FileSys.mmap = RefusedMmap;
    const std::size_t defaultPieceBytes = Options.chunkBytes;
    Options.threads = reads == Reads::Pieces ? 3 : 1;
    if (reads == Reads::Pieces) Options.chunkBytes = PieceBytes;
    ConvertWorker(0);
    Options.chunkBytes = defaultPieceBytes;
    FileSys.read = RealFileSys.read;
    FileSys.mmap = RealFileSys.mmap;

    WorkerRun run;
    run.offsetAfter = lseek(files.mail, 0, SEEK_CUR);
    run.bytesRead = BytesRead.load();
    run.messages = MessagesRead.load();
    run.finished = Finished.load();
    run.mailError = MailFile.error;
    OutputClose(LogFile);
    run.logError = LogFile.error;
    InputClose(MailFile);
    run.log = TakeLog(files);
    LfEnds = nullptr;
    if (!BytesReadFault.empty()) ADD_FAILURE() << BytesReadFault << " (" << ReadsName(reads) << ")";

    // Every post is queued by now; the WM_QUIT behind the last notification
    // lets the queue hand out all of them at once.
    QMSG qmsg;
    int waitMs;
    while (QueueTake(&qmsg, false, &waitMs)) {
        if (run.quits) run.quitLast = false;
        if (reads != Reads::OneByte && qmsg.hwnd != TestFrame) run.addressedToFrame = false;
        const std::int64_t at = static_cast<std::int64_t>(qmsg.hwnd - kStamp);
        if (qmsg.msg == WM_PROGRESS) {
            ++run.progressPosts;
            if (reads == Reads::OneByte) run.progressAt.push_back(at);
        } else if (qmsg.msg == WM_QUIT) {
            ++run.quits;
            run.quitLast = true;
            if (reads == Reads::OneByte) run.quitAt = at;
        } else {
            ADD_FAILURE() << "unexpected message " << qmsg.msg;
        }
    }
    return run;
}

// Runs the worker over mail with each shape of reads and checks the log,
// the count, the end of the run and, with one-byte reads, every post.
// Returns false when something differed.
// Pieces are of the sizes given, or of a sixty-fourth of the mail where
// that is more.
bool ExpectWorkerGives(std::string_view mail, std::string_view expectedLog, const std::string& what,
                       std::initializer_list<std::size_t> pieceSizes = {5, 64}) {
    const std::vector<std::int64_t> ends = LineEnds(mail);
    ModelCounts counts;
    ModelConvert(mail, &counts);
    const auto size = static_cast<std::int64_t>(mail.size());
    bool good = true;
    struct Shape {
        Reads reads;
        std::size_t pieceBytes;
    };
    std::vector<Shape> shapes = {{Reads::Whole, 0}, {Reads::OneByte, 0}, {Reads::Ragged, 0}};
    for (std::size_t pieceBytes : pieceSizes) shapes.push_back({Reads::Pieces, std::max(pieceBytes, mail.size() / 64)});
    for (const auto [reads, pieceBytes] : shapes) {
        PieceBytes = pieceBytes;
        const std::string label = what + ", " + ReadsName(reads);
        WorkerRun run = RunWorker(mail, reads);
        auto expect = [&](bool ok, const std::string& text) {
            if (ok) return;
            ADD_FAILURE() << label << ": " << text;
            good = false;
        };
        testing::AssertionResult same = BytesEqual(expectedLog, run.log);
        expect(static_cast<bool>(same), "log differs: " + std::string(same.message()));
        expect(run.bytesRead == size,
               "BytesRead " + std::to_string(run.bytesRead) + " for " + std::to_string(size) + " bytes");
        expect(run.messages == counts.messages,
               std::to_string(run.messages) + " messages counted, " + std::to_string(counts.messages) + " expected");
        expect(run.finished, "Finished not set");
        expect(run.quits == 1 && run.quitLast,
               std::to_string(run.quits) + " WM_QUIT, last: " + std::to_string(run.quitLast));
        expect(run.mailError == 0 && run.logError == 0, "file error");
        expect(run.addressedToFrame, "a post went elsewhere than hwndFrame");
        // As a filter leaves it (the shaped reads serve the mail from memory).
        if (reads == Reads::Whole || reads == Reads::Pieces)
            expect(run.offsetAfter == size, "the read position is " + std::to_string(run.offsetAfter) + " after " +
                                                std::to_string(size) + " bytes");
        if (reads == Reads::OneByte) {
            expect(run.progressAt == ends, std::to_string(run.progressAt.size()) + " WM_PROGRESS posts for " +
                                               std::to_string(ends.size()) + " lines, or at other bytes");
            expect(run.quitAt == size, "WM_QUIT before the last byte was read");
        }
        // Merged, the notifications of a run may come out as one.
        expect((run.progressPosts > 0) == (size > 0), std::to_string(run.progressPosts) + " WM_PROGRESS posts");
        if (!good) return false;
    }
    return true;
}

// --- Hand-written mail files ---------------------------------------------

class MailFixture : public testing::TestWithParam<std::string> {};

// NAME.mail must give NAME.log; the byte-at-a-time reading of the rules
// must give it too, which keeps that reading honest for the generated mail.
TEST_P(MailFixture, GivesTheHandWrittenLog) {
    const std::string base = std::string(NISARU_WORKER_FIXTURES) + "/" + GetParam();
    std::string mail, log;
    ASSERT_TRUE(ReadWholeFile(base + ".mail", mail)) << base << ".mail: " << std::strerror(errno);
    ASSERT_TRUE(ReadWholeFile(base + ".log", log)) << base << ".log: " << std::strerror(errno);
    EXPECT_TRUE(BytesEqual(log, ModelConvert(mail))) << "the byte-at-a-time reading of the rules";
    ExpectWorkerGives(mail, log, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Worker, MailFixture, testing::ValuesIn(FixtureNames(NISARU_WORKER_FIXTURES, "mail")),
                         [](const testing::TestParamInfo<std::string>& test) { return test.param; });

// --- Boundary values -----------------------------------------------------

struct BoundaryCase {
    std::string header;    // header line(s) after the separator
    std::string boundary;  // the boundary line they set; empty: none
    const char* reason;
};

const BoundaryCase kBoundaryCases[] = {
    {"boundary=\"abc\"", "--abc", "the value between the quotes"},
    {"Content-Type: multipart/mixed; BOUNDARY=\"x-y\"", "--x-y", "upper-case keyword"},
    {"bOuNdArY=\"abc\"", "--abc", "keyword letters in any case"},
    {"\tboundary=\"abc\";", "--abc", "folded line: the last byte ; goes, then the first quote"},
    {"boundary=\"abc\" ", "--abc", "a trailing blank is the last byte that goes"},
    {"boundary=\"abc\"  ", "--abc ", "of two trailing blanks one stays"},
    {"boundary=\"abc\"; x=y", "--abc; x=", "everything behind the quote but the last byte"},
    {"boundary=\"a\"b\"", "--ab", "only the first quote is removed"},
    {"Boundary=\"AbC\"", "--AbC", "the value keeps its letter case"},
    {"boundary=\"\"", "--", "empty value"},
    {"boundary=\"x", "--", "one byte behind the quote is the byte that goes"},
    {"boundary=\"", "--", "the keyword ends the line"},
    {"boundary=\"one\" boundary=\"two\"", "--one boundary=\"two", "only the first keyword of a line counts"},
    {"Content-Type: multipart/mixed; xboundary=\"abc\"", "--abc", "the keyword counts inside a longer word"},
    {"boundary=\"first\"\nboundary=\"second\"", "--second", "a later parameter in the header replaces an earlier one"},
    {"boundary=abc", "", "no quote: no keyword"},
    {"boundary = \"abc\"", "", "blanks around = : no keyword"},
    {"boundary='abc'", "", "single quotes: no keyword"},
};

// A message with the header line and two boundary lines is written up to,
// not including, the second; without a boundary it is written whole.
TEST(WorkerBoundary, TakesTheValueBehindTheQuoteButTheLastByte) {
    for (const BoundaryCase& c : kBoundaryCases) {
        const std::string line = c.boundary.empty() ? "--abc" : c.boundary;
        const std::string kept = "From - b\n" + c.header + "\n\npreamble\n" + line + "\nfirst part\n";
        const std::string mail = kept + line + "\nsecond part\n";
        // Plain ASCII lines: the log is the written lines with CR LF.
        std::string log;
        for (char byte : c.boundary.empty() ? mail : kept) log += byte == '\n' ? "\r\n" : std::string(1, byte);
        WorkerRun run = RunWorker(mail, Reads::Whole);
        EXPECT_TRUE(BytesEqual(log, run.log)) << "header " << c.header << ": " << c.reason;
    }
}

// --- Separator lines: the two kinds of mail file ------------------------

struct SeparatorCase {
    std::string mail;
    std::string log;  // the lines written, each ending in LF here
    const char* reason;
};

// Each mail drops its lines from the second boundary line on, so that a
// line that starts a message shows by being written with what follows it.
const std::string kMultipart = "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\none\n";
const std::string kDropped = "--b\ndropped\n";

const SeparatorCase kSeparatorCases[] = {
    {"From a@b Fri Feb  2 18:30:22 2018\n" + kMultipart + kDropped + "\nFrom c@d Sat Feb  3\nnext\n",
     "From a@b Fri Feb  2 18:30:22 2018\n" + kMultipart + "From c@d Sat Feb  3\nnext\n",
     "classic file: \"From \" after an empty line starts a message"},
    {"From a@b\n" + kMultipart + kDropped + "text\nFrom c@d\nnext\n", "From a@b\n" + kMultipart,
     "classic file: \"From \" after a line that is not empty is body text"},
    {"From a@b\n" + kMultipart + kDropped + "\n>From c@d\nnext\n", "From a@b\n" + kMultipart,
     "classic file: a quoted >From line stays body text"},
    {"From a@b\n" + kMultipart + kDropped + "text\nFrom - c\nnext\n", "From a@b\n" + kMultipart,
     "classic file: \"From - \" follows the classic rule too"},
    {"From a@b\r\n" + kMultipart + kDropped + "\r\x1a\r\nFrom c@d\r\nnext\r\n",
     "From a@b\n" + kMultipart + "From c@d\nnext\n",
     "classic file: a line of CR and 0x1A alone is empty, CR LF line ends"},
    {"From -x\n" + kMultipart + kDropped + "\nFrom c@d\nnext\n", "From -x\n" + kMultipart + "From c@d\nnext\n",
     "\"From -\" without its blank begins a classic file"},
    {"\rFrom a@b\n" + kMultipart + kDropped + "\nFrom c@d\nnext\n", "From a@b\n" + kMultipart + "From c@d\nnext\n",
     "the first line is read without its CR"},
    {"From - a\n" + kMultipart + kDropped + "\nFrom c@d\nnext\n", "From - a\n" + kMultipart,
     "\"From - \" file: \"From \" after an empty line is body text"},
    {"From - a\n" + kMultipart + kDropped + "text\nFrom - c\nnext\n", "From - a\n" + kMultipart + "From - c\nnext\n",
     "\"From - \" file: \"From - \" starts a message wherever it stands"},
    {"Subject: x\n" + kMultipart + kDropped + "\nFrom c@d\nnext\n", "Subject: x\n" + kMultipart,
     "a file without a separator on its first line keeps the \"From - \" rule"},
};

TEST(WorkerSeparators, TheFirstLineDecidesHowMessagesAreSeparated) {
    for (const SeparatorCase& c : kSeparatorCases) {
        std::string log;
        for (char byte : c.log) log += byte == '\n' ? "\r\n" : std::string(1, byte);
        ExpectWorkerGives(c.mail, log, c.reason);
        EXPECT_TRUE(BytesEqual(log, ModelConvert(c.mail))) << c.reason << " (the byte-at-a-time reading)";
    }
}

// A real classic mbox of 37 bounce mails, CR LF throughout.
TEST(WorkerSeparators, ClassicMailboxGivesEveryMessage) {
    std::string mail;
    const std::string path = std::string(NISARU_REAL_FIXTURES) + "/sisimai/mbox-0";
    ASSERT_TRUE(ReadWholeFile(path, mail)) << path << ": " << std::strerror(errno);
    ModelCounts counts;
    const std::string log = ModelConvert(mail, &counts);
    EXPECT_EQ(counts.messages, 37);
    int separatorsWritten = 0;
    for (std::size_t at = 0; (at = log.find("From ", at)) != std::string::npos; ++at)
        separatorsWritten += at == 0 || log[at - 1] == '\n';
    EXPECT_EQ(separatorsWritten, 37) << "every message starts in the log";
    ExpectWorkerGives(mail, log, "mbox-0");
}

// --- Notifications and BytesRead -----------------------------------------

// The same mail, cut into lines by every shape of read, must give the log,
// the posts and the count of reading it byte by byte.
// clang-format off
const char* const kLineCutCases[] = {
    "", "\n", "\n\n", "a", "a\n", "\r", "\x1a", "\r\n", "\r\r\n\r", "a\rb\x1a" "c\nd", "\n\r\x1a\r",
    "From - x\n\n", "From - x\r\n\r\n--\r\n",
};
// clang-format on

TEST(WorkerNotifications, OnePostPerLineAfterItsBytesAreCounted) {
    for (const char* mail : kLineCutCases) ExpectWorkerGives(mail, ModelConvert(mail), "mail " + Hex(mail));
}

TEST(WorkerNotifications, EmptyMailFilePostsOnlyTheQuit) {
    WorkerRun run = RunWorker("", Reads::OneByte);
    EXPECT_EQ(run.progressPosts, 0);
    EXPECT_EQ(run.quits, 1);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.bytesRead, 0);
    EXPECT_EQ(run.log, "");
}

// The real arrangement: the worker in its own thread posting to the frame,
// the main thread's loop handing the notifications to the client.
struct ThreadedRun {
    std::string log;
    bool finishedWhenLoopEnded = false;
    APIRET kill = 0;
};

// threads: as Options.threads; 0 converts on as many as there are processors.
ThreadedRun RunWorkerThread(std::string_view mail, int threads, std::size_t pieceBytes) {
    const WorkerFiles files = OpenWorkerFiles(mail);
    hwndFrame = TestFrame;
    Deliveries.clear();
    Options.threads = threads;
    const std::size_t defaultPieceBytes = Options.chunkBytes;
    Options.chunkBytes = pieceBytes;

    ThreadedRun run;
    TID worker = 0;
    if (DosCreateThread(&worker, ConvertWorker, 0, 0, 65536) != NO_ERROR) Die("DosCreateThread");
    QMSG qmsg;
    while (WinGetMsg(TestHab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(TestHab, &qmsg);
    run.finishedWhenLoopEnded = Finished.load(std::memory_order_acquire);
    run.kill = DosKillThread(worker);
    Options.chunkBytes = defaultPieceBytes;
    OutputClose(LogFile);
    InputClose(MailFile);
    run.log = TakeLog(files);
    return run;
}

std::string GeneratedMail(std::mt19937& rng);

// On the worker's own thread, and on as many threads as there are
// processors in pieces of 100 KB: notifications never go back, and the
// last shows every byte.
TEST(WorkerThread, ProgressReachesTheWindowUpToTheFileSize) {
    std::mt19937 rng(2024);
    std::string mail;
    while (mail.size() < 3 * kReadBlock) mail += GeneratedMail(rng);
    for (int threads : {1, 0}) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "a thread for each processor");
        ThreadedRun run = RunWorkerThread(mail, threads, 100000);
        EXPECT_TRUE(run.finishedWhenLoopEnded) << "WM_QUIT arrived before Finished was set";
        EXPECT_EQ(run.kill, NO_ERROR);
        EXPECT_TRUE(BytesEqual(ModelConvert(mail), run.log));
        ASSERT_FALSE(Deliveries.empty());
        EXPECT_TRUE(std::is_sorted(Deliveries.begin(), Deliveries.end())) << "BytesRead went back";
        EXPECT_EQ(Deliveries.back(), static_cast<std::int64_t>(mail.size()))
            << "the last notification must show every byte read";
    }
}

TEST(WorkerThread, EmptyMailFileReachesTheWindowAsQuitAlone) {
    ThreadedRun run = RunWorkerThread("", 0, 100000);
    EXPECT_TRUE(run.finishedWhenLoopEnded);
    EXPECT_EQ(run.kill, NO_ERROR);
    EXPECT_EQ(run.log, "");
    EXPECT_TRUE(Deliveries.empty());
    EXPECT_EQ(BytesRead.load(), 0);
}

// --- Read blocks ---------------------------------------------------------

std::string Repeat(std::string_view piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t k = 0; k < times; ++k) text += piece;
    return text;
}

TEST(WorkerReadBlocks, LineOfThreeBlocksIsOneLine) {
    const std::string head = "From - long\nSubject: long\n\n";
    // A JIS run that straddles the second block edge.
    const std::size_t before = 2 * kReadBlock - head.size() - 9;
    const std::string mail = head + std::string(before, 'a') + "\x1b$B" + Repeat("0!", 10) + "\x1b(B" +
                             std::string(kReadBlock + 5, 'b') + "\nlast\n";
    const std::string log = "From - long\r\nSubject: long\r\n\r\n" + std::string(before, 'a') + Repeat("\x88\x9f", 10) +
                            std::string(kReadBlock + 5, 'b') + "\r\nlast\r\n";
    ExpectWorkerGives(mail, log, "a line of three blocks");
}

TEST(WorkerReadBlocks, CrLfSplitByTheBlockEdgeEndsOneLine) {
    const std::string mail = std::string(kReadBlock - 1, 'a') + "\r\nb\n";
    WorkerRun run = RunWorker(mail, Reads::Whole);
    EXPECT_TRUE(BytesEqual(std::string(kReadBlock - 1, 'a') + "\r\nb\r\n", run.log));
    EXPECT_EQ(run.bytesRead, static_cast<std::int64_t>(mail.size()));
}

// Every byte of each fragment in turn on the first byte of the second block.
TEST(WorkerReadBlocks, FragmentsAcrossTheBlockEdge) {
    const std::string head = "From - edge\nContent-Type: multipart/alternative; boundary=\"b1\"\n\n--b1\n";
    const std::string tail = "tail\n--b2\nafter\n--b1\nend";
    // clang-format off
    const std::string fragments[] = {
        "\r\n", "\n", "\r", "\x1a", "\n\n", "\r\x1a\r\n", "From - x\n", "--b1\n", "boundary=\"b2\"\n",
        "\x1b$B\x30\x21\x1b(B\n", "=?ISO-2022-JP?B?GyRCJCIbKEI=?=\n", "MULTIPART/ALTERNATIVE\n",
    };
    // clang-format on
    for (const std::string& fragment : fragments) {
        for (std::size_t onEdge = 0; onEdge <= fragment.size(); ++onEdge) {
            // The filler line ends right before the fragment, which starts
            // onEdge bytes before the edge.
            const std::size_t filler = kReadBlock - onEdge - head.size() - 1;
            const std::string mail = head + std::string(filler, 'x') + "\n" + fragment + tail;
            const std::string expected = ModelConvert(mail);
            WorkerRun run = RunWorker(mail, Reads::Whole);
            EXPECT_TRUE(BytesEqual(expected, run.log))
                << "fragment " << Hex(fragment) << ", " << onEdge << " bytes before the edge";
            EXPECT_EQ(run.bytesRead, static_cast<std::int64_t>(mail.size()));
        }
    }
}

TEST(WorkerReadBlocks, MailOfExactlyOneBlock) {
    const std::string ends[] = {"\n", "x", "\r", "\n\n"};
    for (const std::string& end : ends) {
        const std::string mail = std::string(kReadBlock - end.size(), 'a') + end;
        WorkerRun run = RunWorker(mail, Reads::Whole);
        EXPECT_TRUE(BytesEqual(ModelConvert(mail), run.log)) << "ending in " << Hex(end);
        EXPECT_EQ(run.bytesRead, kReadBlock);
    }
    const std::string mail = std::string(kReadBlock, 'a') + "\n";
    WorkerRun run = RunWorker(mail, Reads::Whole);
    EXPECT_TRUE(BytesEqual(std::string(kReadBlock, 'a') + "\r\n", run.log)) << "LF alone in the second block";
}

// --- Failed reads and writes ---------------------------------------------

// A failed read ends the run: the lines read whole are written, the line
// the failure cut is not, and the run still ends with Finished and WM_QUIT.
TEST(WorkerFailures, FailedReadEndsTheRunBeforeTheCutLine) {
    const std::string mail = "From - a\nSubject: b\n\nbody line\nnever read\n";
    const std::int64_t failAt = static_cast<std::int64_t>(mail.find("body") + 2);
    WorkerRun run = RunWorker(mail, Reads::OneByte, failAt);
    EXPECT_EQ(run.mailError, EIO);
    EXPECT_TRUE(BytesEqual("From - a\r\nSubject: b\r\n\r\n", run.log));
    EXPECT_EQ(run.progressAt, (std::vector<std::int64_t>{9, 20, 21}));
    EXPECT_EQ(run.bytesRead, failAt) << "every byte read counts, the cut line's too";
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.quits, 1);
}

// A mail file cut short while it is mapped: the pages behind the cut read
// as zeros, and the run ends as after a read at the cut, without the line
// the cut went through.  A cut inside a page reads as zeros to the page's
// end with no fault: inside the last page of a window and of the windows.
off_t CutAt = -1;
void* MmapThenCut(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    void* mapped = RealFileSys.mmap(address, length, protection, flags, fd, offset);
    if (mapped != MAP_FAILED && ftruncate(fd, CutAt) != 0) Die("ftruncate");
    return mapped;
}

// A cut that comes while the bytes behind it are read: they read as zeros
// for a stretch (the system clearing the page the cut goes through), then
// still as they were, lines ends and all, and no page faults.  The mapping
// is of a copy that reads so, a file too: pages given back come again as
// the copy has them.
void* MmapCutWhileRead(void* /*address*/, std::size_t length, int /*protection*/, int /*flags*/, int fd, off_t offset) {
    std::string seen(length, '\0');
    if (PreadAll(RealFileSys.pread, fd, seen.data(), length, offset) != static_cast<ssize_t>(length)) Die("pread");
    const auto cut = static_cast<std::size_t>(CutAt - offset);
    std::memset(seen.data() + cut, 0, std::min<std::size_t>(3000, length - cut));
    const int copy = MemoryFile(seen);
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, copy, 0);
    close(copy);
    if (ftruncate(fd, CutAt) != 0) Die("ftruncate");
    return mapped;
}

TEST(WorkerFailures, MailCutShortWhileMappedEndsTheRunBeforeTheCutLine) {
    std::mt19937 rng(7);
    std::string mail;
    while (mail.size() < 3 * kReadBlock) mail += GeneratedMail(rng);
    const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    const auto windowsEnd = static_cast<off_t>(mail.size() - kKernelReadPad);
    const off_t lastPage = (windowsEnd - 1) / page * page;
    ASSERT_GT(windowsEnd - lastPage, 2) << "the windows end inside their last page";
    for (auto* mapThenCut : {MmapThenCut, MmapCutWhileRead})
        for (off_t cut : {off_t{700001}, off_t{3 * 4096 * 128}, static_cast<off_t>(2 * kReadBlock + 999),
                          static_cast<off_t>(kReadBlock - 100), lastPage + (windowsEnd - lastPage) / 2}) {
            SCOPED_TRACE(std::string(mapThenCut == MmapThenCut ? "cut" : "cut while read") + " at " +
                         std::to_string(cut));
            CutAt = cut;
            FileSys.mmap = mapThenCut;
            WorkerRun run = RunWorker(mail, Reads::Whole);
            FileSys.mmap = RealFileSys.mmap;
            const std::string_view head = std::string_view(mail).substr(0, static_cast<std::size_t>(cut));
            const std::string_view lines = head.substr(0, head.rfind('\n') + 1);
            EXPECT_EQ(run.mailError, kFileShrank);
            EXPECT_TRUE(BytesEqual(ModelConvert(lines), run.log));
            EXPECT_EQ(run.bytesRead, static_cast<std::int64_t>(lines.size()));
            EXPECT_TRUE(run.finished);
            EXPECT_EQ(run.quits, 1);
        }
}

// A page of the mapping that the system cannot read (a disk's read error)
// faults as a cut does, but the file keeps its size: the run ends before
// the page, with the system's reason.  The mapping here is of a copy that
// ends at the page, the read of the mail there fails.
void* MmapUnreadablePage(void* /*address*/, std::size_t length, int /*protection*/, int /*flags*/, int fd,
                         off_t offset) {
    std::string head(static_cast<std::size_t>(CutAt - offset), '\0');
    if (PreadAll(RealFileSys.pread, fd, head.data(), head.size(), offset) != static_cast<ssize_t>(head.size()))
        Die("pread");
    const int copy = MemoryFile(head);
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, copy, 0);
    close(copy);
    return mapped;
}

TEST(WorkerFailures, AnUnreadablePageOfTheMappingEndsTheRunWithTheSystemsReason) {
    std::mt19937 rng(9);
    std::string mail;
    while (mail.size() < 3 * kReadBlock) mail += GeneratedMail(rng);
    CutAt = 50 * static_cast<off_t>(sysconf(_SC_PAGESIZE));
    FailingOffset = CutAt;
    FileSys.mmap = MmapUnreadablePage;
    FileSys.pread = FailingPread;
    WorkerRun run = RunWorker(mail, Reads::Whole);
    FileSys.mmap = RealFileSys.mmap;
    FileSys.pread = RealFileSys.pread;
    FailingOffset = -1;
    const std::string_view head = std::string_view(mail).substr(0, static_cast<std::size_t>(CutAt));
    const std::string_view lines = head.substr(0, head.rfind('\n') + 1);
    EXPECT_EQ(run.mailError, EIO);
    EXPECT_TRUE(BytesEqual(ModelConvert(lines), run.log));
    EXPECT_EQ(run.bytesRead, static_cast<std::int64_t>(lines.size()));
    EXPECT_TRUE(run.finished);
}

// --- Lines longer than the buffers ------------------------------------------

// The largest write of the log.
std::size_t LargestWrite = 0;
ssize_t NotedWrite(int fd, const void* buffer, std::size_t count) {
    if (fd == LogFile.fd) LargestWrite = std::max(LargestWrite, count);
    return RealFileSys.write(fd, buffer, count);
}

// A JIS line of about size bytes: ASCII, two-byte runs, their escapes,
// unknown escapes, NUL bytes, in stretches of every length, so that the
// pieces it goes out in begin anywhere in them.
std::string LongJisText(std::mt19937& rng, std::size_t size) {
    const std::string parts[] = {"plain ascii ",       "\x1b$B$\"$$0!", "\x1b(B", "\x1b$@F|", "\x1bxy",
                                 std::string(3, '\0'), "\x1b(J",        "\x1b",   "a",        "\x1b$B!"};
    std::string text;
    while (text.size() < size) text += parts[rng() % std::size(parts)];
    return text;
}

// Lines of several MiB, which go out in pieces (no write of the log holds
// more than a few of them) and give the log that the rules give them whole,
// on one thread and on the pool: in the body and in a header, the first
// line of the file, NUL bytes alone, a header line whose encoded word or
// boundary comes late, a boundary line of that size, a line dropped.
TEST(WorkerLongLines, GoOutInPiecesToTheLogOfTheRules) {
    std::mt19937 rng(11);
    const std::string big = LongJisText(rng, 8 * kReadBlock + 333);
    const std::string bigBoundary = "b" + std::string(3 * kReadBlock, 'q');
    const struct {
        const char* what;
        std::string mail;
    } cases[] = {
        {"a body line", "From - a\nSubject: s\n\n" + big + "\nlast\n"},
        {"the first line, no LF", big},
        {"NUL bytes alone", std::string(4 * kReadBlock + 5, '\0')},
        {"a header line with an encoded word late",
         "From - a\nSubject: " + big + " =?ISO-2022-JP?B?GyRCJEskWyRzJDQbKEI=?= x\n\nbody\n"},
        {"a header line with its boundary late",
         "From - a\nContent-Type: multipart/mixed; x=\"" + big + "\"; boundary=\"b1\"\n\n--b1\nkept\n--b1\ndropped\n"},
        {"a boundary of megabytes", "From - a\nContent-Type: multipart/mixed; boundary=\"" + bigBoundary + "\"\n\n--" +
                                        bigBoundary + "\n" + big + "\n--" + bigBoundary + "\ndropped\nF" + big +
                                        "\nFrom - b\n\nafter\n"},
        {"the alternative mark early in the first part, the boundary on a later line",
         "From - a\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\nmultipart/alternative " + big +
             "\nboundary=\"b2\"\n--b2\nkept\n--b2\ndropped\n--b1\ndropped\n"},
        {"the alternative mark and a boundary late in the first part",
         "From - a\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n" + big +
             " multipart/alternative; boundary=\"b2\"\n--b2\nkept\n--b2\ndropped\n--b1\ndropped\n"},
    };
    for (const auto& c : cases) {
        const std::string expected = ModelConvert(c.mail);
        for (Reads reads : {Reads::Whole, Reads::Ragged, Reads::Pieces}) {
            SCOPED_TRACE(std::string(c.what) + ", " + ReadsName(reads));
            PieceBytes = 2 * kReadBlock;
            LargestWrite = 0;
            FileSys.write = NotedWrite;
            const WorkerRun run = RunWorker(c.mail, reads);
            FileSys.write = RealFileSys.write;
            EXPECT_EQ(run.mailError, 0);
            EXPECT_TRUE(BytesEqual(expected, run.log));
            EXPECT_EQ(run.bytesRead, static_cast<std::int64_t>(c.mail.size()));
            if (std::string_view(c.what) != "a boundary of megabytes") {
                EXPECT_LE(LargestWrite, 2 * kReadBlock) << "the line went out whole";
            }
        }
        // A UTF-8 log takes such a line whole, in UTF-8.
        Options.encoding = LogEncoding::Utf8;
        for (Reads reads : {Reads::Whole, Reads::Pieces}) {
            SCOPED_TRACE(std::string(c.what) + ", UTF-8, " + ReadsName(reads));
            PieceBytes = 2 * kReadBlock;
            EXPECT_TRUE(BytesEqual(ModelConvert(c.mail, nullptr, true), RunWorker(c.mail, reads).log));
        }
        Options.encoding = LogEncoding::ShiftJis;
    }
}

// Generated mail whose lines of megabytes hold, anywhere in them, what the
// rules look for (separators, boundaries and their keyword, the alternative
// mark, encoded words, CR and 0x1A, escapes): the log of the rules.
TEST(WorkerLongLines, GeneratedLongLinesGiveTheLogOfTheRules) {
    std::mt19937 rng(12);
    const std::string tokens[] = {"From - x",
                                  "From - y\n",
                                  "\n\n",
                                  "Content-Type: multipart/mixed; boundary=\"b1\"",
                                  "boundary=\"b2\"",
                                  "multipart/alternative",
                                  "\n--b1\n",
                                  "\n--b2\n",
                                  "--b1",
                                  "=?ISO-2022-JP?B?GyRCJEskWyRzJDQbKEI=?=",
                                  "=?",
                                  "\r",
                                  "\x1a",
                                  "\x1b$B$\"",
                                  "\x1b(B",
                                  "\x1b",
                                  "text ",
                                  "\nSubject: s\n"};
    for (int round = 0; round < 6; ++round) {
        std::string mail = "From - start\nSubject: s\n";
        while (mail.size() < 6 * kReadBlock) {
            if (rng() % 4 == 0) {
                // A line of one to three MiB, mostly text, now and then a
                // token: a few in each line, or many.
                const std::size_t end = mail.size() + kReadBlock + rng() % (2 * kReadBlock);
                while (mail.size() < end) {
                    if (rng() % (round % 2 ? 64 : 30000) == 0) {
                        const std::string& t = tokens[rng() % std::size(tokens)];
                        if (t.find('\n') == std::string::npos) mail += t;
                    } else {
                        mail += "plain text of a long line ";
                    }
                }
                mail += "\n";
            } else {
                for (int k = 0; k < 20; ++k) mail += tokens[rng() % std::size(tokens)];
                mail += "\n";
            }
        }
        const std::string expected = ModelConvert(mail);
        for (Reads reads : {Reads::Whole, Reads::Pieces}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + ReadsName(reads));
            PieceBytes = 2 * kReadBlock;
            const WorkerRun run = RunWorker(mail, reads);
            EXPECT_EQ(run.mailError, 0);
            EXPECT_TRUE(BytesEqual(expected, run.log));
        }
    }
}

// Where the system maps no file, the worker reads it in blocks: the same log.
TEST(WorkerReadBlocks, MailThatCannotBeMappedIsRead) {
    std::mt19937 rng(8);
    std::string mail;
    while (mail.size() < 3 * kReadBlock) mail += GeneratedMail(rng);
    FileSys.mmap = RefusedMmap;
    WorkerRun run = RunWorker(mail, Reads::Whole);
    FileSys.mmap = RealFileSys.mmap;
    EXPECT_EQ(run.mailError, 0);
    EXPECT_TRUE(BytesEqual(ModelConvert(mail), run.log));
    EXPECT_EQ(run.bytesRead, static_cast<std::int64_t>(mail.size()));
    EXPECT_EQ(run.offsetAfter, static_cast<off_t>(mail.size()));
}

// The pool's threads see the file through one mapping: a cut while they
// do ends the run as a cut, the log a prefix of the whole log that ends at
// a line end, as far as BytesRead says; a piece whose bytes may lie
// behind the cut gives none of its lines behind the last buffer it handed
// on.
TEST(WorkerFailures, MailCutShortWhileThePoolMapsItEndsTheRunInOrder) {
    std::mt19937 rng(11);
    std::string mail;
    while (mail.size() < 3 * kReadBlock) mail += GeneratedMail(rng);
    const std::string whole = ModelConvert(mail);
    PieceBytes = 40000;
    for (auto* mapThenCut : {MmapThenCut, MmapCutWhileRead})
        for (off_t cut : {off_t{200001}, static_cast<off_t>(2 * kReadBlock + 999)}) {
            SCOPED_TRACE(std::string(mapThenCut == MmapThenCut ? "cut" : "cut while read") + " at " +
                         std::to_string(cut));
            CutAt = cut;
            FileSys.mmap = mapThenCut;
            WorkerRun run = RunWorker(mail, Reads::Pieces);
            FileSys.mmap = RealFileSys.mmap;
            EXPECT_EQ(run.mailError, kFileShrank);
            EXPECT_LE(run.bytesRead, cut);
            ASSERT_LE(run.log.size(), whole.size());
            EXPECT_TRUE(BytesEqual(whole.substr(0, run.log.size()), run.log));
            const std::string_view head = std::string_view(mail).substr(0, static_cast<std::size_t>(run.bytesRead));
            EXPECT_TRUE(head.empty() || head.ends_with('\n'));
            EXPECT_TRUE(BytesEqual(ModelConvert(head), run.log));
            EXPECT_TRUE(run.finished);
            EXPECT_EQ(run.quits, 1);
        }
}

// Read in pieces (where the system maps no file), a failure ends the run
// too: the log is the lines wholly before BytesRead, which stops short of
// the failing read.
TEST(WorkerFailures, FailedReadOfAPieceEndsTheRunInOrder) {
    std::string mail;
    for (int k = 0; mail.size() < 400000; ++k)
        mail += "From - " + std::to_string(k) + "\nSubject: s\n\nline one of " + std::to_string(k) + "\nline two\n";
    const std::string whole = ModelConvert(mail);
    PieceBytes = 4000;
    for (std::int64_t failAt : {150001, 399990}) {
        SCOPED_TRACE("failing at " + std::to_string(failAt));
        FailingOffset = failAt;
        FileSys.pread = FailingPread;
        FileSys.mmap = RefusedMmap;
        WorkerRun run = RunWorker(mail, Reads::Pieces);
        FileSys.pread = RealFileSys.pread;
        FileSys.mmap = RealFileSys.mmap;
        EXPECT_EQ(run.mailError, EIO);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.quits, 1);
        EXPECT_LE(run.bytesRead, failAt);
        // A prefix of the whole log, ending at a line end: every line that
        // ends a block before the failure, none that ends after it.
        ASSERT_LE(run.log.size(), whole.size());
        EXPECT_TRUE(BytesEqual(whole.substr(0, run.log.size()), run.log));
        EXPECT_TRUE(run.log.ends_with("\r\n"));
        const std::string_view head = std::string_view(mail).substr(0, static_cast<std::size_t>(run.bytesRead));
        EXPECT_TRUE(BytesEqual(ModelConvert(head.substr(0, head.rfind('\n') + 1)), run.log));
        // A thread reads blocks of a sixteenth of a piece.
        EXPECT_GT(run.bytesRead, failAt - static_cast<std::int64_t>(PieceBytes / 16 + 64))
            << "lines before the failing block are lost";
    }
    FailingOffset = -1;
}

// The mail file grows at its first read: pieces are cut by the size it was
// opened with, and the messages added behind it are converted too.
std::string Added;
ssize_t GrowingPread(int fd, void* buffer, std::size_t count, off_t offset) {
    if (!Added.empty()) {
        const off_t end = static_cast<off_t>(MailFile.openedSize);
        if (pwrite(fd, Added.data(), Added.size(), end) != static_cast<ssize_t>(Added.size())) Die("pwrite");
        Added.clear();
    }
    return RealFileSys.pread(fd, buffer, count, offset);
}

TEST(WorkerGrowth, MessagesAddedBehindTheLastPieceAreConverted) {
    PieceBytes = 4000;
    // Three whole pieces, so that the first added message starts where a
    // fourth would.
    std::string mail;
    for (int k = 0; mail.size() < 3 * PieceBytes - 100; ++k)
        mail += "From - " + std::to_string(k) + "\nSubject: s\n\nline of " + std::to_string(k) + "\n";
    mail += std::string(3 * PieceBytes - mail.size() - 1, 'x') + "\n";
    std::string added;
    for (int k = 0; added.size() < 3 * PieceBytes; ++k)
        added += "From - added " + std::to_string(k) + "\nSubject: t\n\nadded line\n";
    Added = added;
    FileSys.pread = GrowingPread;
    WorkerRun run = RunWorker(mail, Reads::Pieces);
    FileSys.pread = RealFileSys.pread;
    EXPECT_EQ(run.mailError, 0);
    EXPECT_TRUE(BytesEqual(ModelConvert(mail + added), run.log));
    EXPECT_EQ(run.bytesRead, static_cast<std::int64_t>(mail.size() + added.size()));
}

// The mail file grows once a piece has met its end: a piece that meets the
// end of the file ends the log there, although a later piece, reading the
// grown file, finds a message behind it.  The lines in between must not
// be lost: the log is the file's as it was, or as it grew, never a mix.
std::string AddedAtEnd;
ssize_t GrowingAtEndPread(int fd, void* buffer, std::size_t count, off_t offset) {
    const ssize_t got = RealFileSys.pread(fd, buffer, count, offset);
    if (got == 0 && !AddedAtEnd.empty() && offset >= static_cast<off_t>(MailFile.openedSize)) {
        if (pwrite(fd, AddedAtEnd.data(), AddedAtEnd.size(), offset) != static_cast<ssize_t>(AddedAtEnd.size()))
            Die("pwrite");
        AddedAtEnd.clear();
    }
    return got;
}

TEST(WorkerGrowth, AMessageRunningToTheEndKeepsTheLinesAddedBehindIt) {
    PieceBytes = 4000;
    // One message over twelve chunks: the first piece reads to the end,
    // the last is taken only once the first has been written.
    const std::string mail = "From - start\n\n" + Repeat("plain body line\n", 3000);
    const std::string added = "tail1\nFrom - 1\n\nbody1\n";
    AddedAtEnd = added;
    FileSys.pread = GrowingAtEndPread;
    WorkerRun run = RunWorker(mail, Reads::Pieces);
    FileSys.pread = RealFileSys.pread;
    ASSERT_TRUE(AddedAtEnd.empty()) << "the file did not grow";
    EXPECT_EQ(run.mailError, 0);
    const std::string old = ModelConvert(mail), grown = ModelConvert(mail + added);
    EXPECT_TRUE(run.log == old || run.log == grown)
        << "a log of " << run.log.size() << " bytes; the old file's has " << old.size() << ", the grown file's "
        << grown.size() << (run.log.find("tail1") == std::string::npos ? "; tail1 is missing" : "");
    EXPECT_EQ(run.bytesRead, static_cast<std::int64_t>(run.log == old ? mail.size() : mail.size() + added.size()));
}

// Every write of the log ends at a line end, so that a line that another
// program appends meanwhile lands between two of the run's lines; only a
// line longer than the log's buffer is written as it stands.
std::vector<std::string> WriteEndings;
ssize_t NotingWrite(int fd, const void* bytes, std::size_t count) {
    if (count > 0)
        WriteEndings.push_back(std::string(static_cast<const char*>(bytes) + count - std::min<std::size_t>(count, 2),
                                           std::min<std::size_t>(count, 2)));
    return RealFileSys.write(fd, bytes, count);
}

TEST(WorkerLogWrites, EveryWriteEndsAtALineEnd) {
    std::string mail;
    for (int k = 0; mail.size() < 3 * kReadBlock; ++k)
        mail +=
            "From - " + std::to_string(k) + "\nSubject: s\n\n" + Repeat("a body line " + std::to_string(k) + "\n", 40);
    // A line longer than the buffer, which is written as it stands.
    mail += "From - long\n\n" + std::string(200000, 'x') + "\nafter it\n";
    PieceBytes = 100000;
    for (Reads reads : {Reads::Whole, Reads::Pieces}) {
        SCOPED_TRACE(ReadsName(reads));
        WriteEndings.clear();
        FileSys.write = NotingWrite;
        WorkerRun run = RunWorker(mail, reads);
        FileSys.write = RealFileSys.write;
        EXPECT_TRUE(BytesEqual(ModelConvert(mail), run.log));
        EXPECT_GT(WriteEndings.size(), 20u);
        for (std::size_t k = 0; k < WriteEndings.size(); ++k)
            EXPECT_EQ(WriteEndings[k], "\r\n")
                << "write " << k << " of " << WriteEndings.size() << " ends inside a line";
    }
}

// A killed worker finishes the write of the log that it has begun: the log
// ends at a line end, as a log on a slow pipe must.  The writes here give
// out at most a thousand bytes each, never a line's end with the last of
// them, and the kill comes while a write is under way.
std::atomic<long long> SlowWritten{0};
std::atomic<bool> WaitingForTheKill{false};
bool KillCame = false;
ssize_t HalfLineWrite(int fd, const void* bytes, std::size_t count) {
    if (!KillCame && SlowWritten.load() >= 300000) {
        // Inside a write: the one before gave out only a part of it.
        WaitingForTheKill.store(true);
        while (!PmKillPending.load()) sched_yield();
        KillCame = true;
        return errno = EINTR, -1;
    }
    std::size_t n = std::min<std::size_t>(count, 1000);
    if (n < count && static_cast<const char*>(bytes)[n - 1] == '\n') --n;
    const ssize_t done = RealFileSys.write(fd, bytes, n);
    if (done > 0) SlowWritten += done;
    return done;
}

TEST(WorkerThread, AKilledWorkerFinishesTheWriteItHasBegun) {
    std::string mail;
    for (int k = 0; mail.size() < 2 * kReadBlock; ++k)
        mail += "From - " + std::to_string(k) + "\nSubject: s\n\n" +
                Repeat("line " + std::to_string(k) + " of the body\n", 30);
    const std::string whole = ModelConvert(mail);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const WorkerFiles files = OpenWorkerFiles(mail);
        hwndFrame = TestFrame;
        Options.threads = threads;
        const std::size_t defaultPieceBytes = Options.chunkBytes;
        Options.chunkBytes = 100000;
        // No thread is being killed now.
        PmKillPending.store(false);
        SlowWritten.store(0);
        WaitingForTheKill.store(false);
        KillCame = false;
        FileSys.write = HalfLineWrite;
        TID worker = 0;
        if (DosCreateThread(&worker, ConvertWorker, 0, 0, 65536) != NO_ERROR) Die("DosCreateThread");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!WaitingForTheKill.load() && std::chrono::steady_clock::now() < deadline) sched_yield();
        ASSERT_TRUE(WaitingForTheKill.load()) << "the worker wrote no 300 KB";
        EXPECT_EQ(DosKillThread(worker), NO_ERROR);
        FileSys.write = RealFileSys.write;
        Options.chunkBytes = defaultPieceBytes;
        OutputClose(LogFile);
        InputClose(MailFile);
        const std::string log = TakeLog(files);
        DrainQueue();
        ASSERT_LT(log.size(), whole.size()) << "the kill came after the end";
        EXPECT_TRUE(BytesEqual(whole.substr(0, log.size()), log));
        EXPECT_TRUE(log.ends_with("\r\n")) << "the log ends inside a line, at byte " << log.size();
    }
}

// Memory that cannot be had for one of the pool's blocks: the worker goes
// on by itself from where the log has come to, and the log is the same.
std::atomic<int> AllocationsLeft{-1};  // the allocation that fails when it comes to 0
void* FailingAllocate(std::size_t alignment, std::size_t size) {
    if (AllocationsLeft.fetch_sub(1) == 0) return nullptr;
    return RealFileSys.allocate(alignment, size);
}

TEST(WorkerMemory, APoolShortOfMemoryGivesTheLogOfOneThread) {
    std::string mail;
    const auto addMessages = [&](std::size_t upTo) {
        for (int k = 0; mail.size() < upTo; ++k)
            mail += "From - " + std::to_string(k) + "\nSubject: s\n\n" +
                    Repeat("line " + std::to_string(k) + " of the body\n", 300);
    };
    // A line of nearly 1 MiB in the middle, for which the buffer of its
    // piece grows after that piece has handed a buffer on (a longer one
    // would be left to one thread, which sends it in pieces).
    addMessages(5 * kReadBlock);
    mail += "From - long\nSubject: l\n\n" + std::string(kLongLine - 1000, 'x') + "\n";
    addMessages(9 * kReadBlock);
    ModelCounts counts;
    ModelConvert(mail, &counts);
    // Pieces that fill more than one buffer each, which a piece hands on in
    // the middle of it: by the byte rules at a line end, in the decode mode
    // in front of a message.
    PieceBytes = 2 * kReadBlock;
    for (bool decode : {false, true}) {
        SCOPED_TRACE(decode ? "decode mode" : "byte rules");
        Options.decode = decode;
        const std::string whole = RunWorker(mail, Reads::Whole).log;
        // Each allocation of the run in turn: the pool's read blocks, the
        // first buffers of its pieces, the later ones (how many there are
        // depends a little on how the threads take turns).
        AllocationsLeft = 1 << 30;
        FileSys.allocate = FailingAllocate;
        RunWorker(mail, Reads::Pieces);
        const int allocations = (1 << 30) - AllocationsLeft - 1;  // the first is the log's buffer, had before the run
        int failed = 0;
        for (int failing = 0; failing < allocations; ++failing) {
            SCOPED_TRACE("allocation " + std::to_string(failing) + " of " + std::to_string(allocations) + " fails");
            AllocationsLeft = failing + 1;
            WorkerRun run = RunWorker(mail, Reads::Pieces);
            failed += AllocationsLeft < 0;
            EXPECT_EQ(run.mailError, 0);
            EXPECT_EQ(run.logError, 0);
            EXPECT_TRUE(BytesEqual(whole, run.log));
            EXPECT_EQ(run.bytesRead, static_cast<std::int64_t>(mail.size()));
            EXPECT_EQ(run.offsetAfter, static_cast<std::int64_t>(mail.size()));
            EXPECT_EQ(run.messages, counts.messages);
        }
        EXPECT_GE(failed, 4) << "of " << allocations << " allocations";
        FileSys.allocate = RealFileSys.allocate;
        AllocationsLeft = -1;
    }
    Options.decode = false;
}

TEST(WorkerFailures, FailedWriteEndsTheRun) {
    std::string mail = "From - full disk\n\n";
    while (mail.size() < 4 * kReadBlock) mail += "a body line of some forty bytes or so.\nFrom - x\n\n";
    PieceBytes = 100000;
    for (Reads reads : {Reads::Whole, Reads::Pieces}) {
        SCOPED_TRACE(ReadsName(reads));
        FileSys.write = FullDiskWrite;
        WorkerRun run = RunWorker(mail, reads);
        FileSys.write = RealFileSys.write;
        EXPECT_EQ(run.logError, ENOSPC);
        EXPECT_LT(run.bytesRead, static_cast<std::int64_t>(mail.size())) << "the worker went on reading";
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.quits, 1);
        EXPECT_EQ(run.log, "");
    }
}

// --- Generated mail against the byte-at-a-time reading -------------------

// Whole lines that drive the message rules, and fragments that lines are
// put together from.
const std::string kWholeLines[] = {
    "From - Mon Jan  1 00:00:00 2024",
    "From MAILER-DAEMON Fri Feb  2 18:30:22 2018",
    ">From x",
    "From - ",
    "From -",
    "From someone@example.com",
    "from - x",
    "",
    "",
    "",
    "--b1",
    "--b1",
    "--b1",
    "--b1",
    "--b1",
    "--b2",
    "--b2",
    "--b2",
    "--b1--",
    "--b1 ",
    "--",
    "Content-Type: multipart/mixed; boundary=\"b1\"",
    "Content-Type: multipart/alternative; boundary=\"b1\"",
    "Content-Type: Multipart/Alternative;",
    "\tboundary=\"b2\"",
    "Content-Type: MULTIPART/RELATED; BOUNDARY=\"b2\"",
    "boundary=\"b1\"; charset=x",
    "boundary=\"\"",
    "boundary=b1",
    "Subject: =?ISO-2022-JP?B?GyRCJCIbKEI=?=",
    "\x1b$B$\"\x1b(B",
    "text",
};

// clang-format off
const std::string kFragments[] = {
    "From - ", "From", " ", "\t", "-", "--", "b1", "b2", "\"", "=", "?", "?=", "boundary=\"", "BOUNDARY=\"b2\"",
    "boundary=\"b1\"", "multipart/alternative", "MULTIPART/ALTERNATIVE", "multipart/", "\x1b$B", "\x1b$@", "\x1b(B",
    "\x1b(J", "\x1b(I", "\x1b", "0!", "$\"", "0", "=?ISO-2022-JP?B?", "=?iso-2022-jp?b?GyRCMCEbKEI=?=", "QUJD", "Q",
    "\r", "\x1a", "\0"s, "\xff\x80", "abc",
};
// clang-format on

const std::string kLineEndings[] = {"\n", "\n", "\n", "\n", "\n", "\r\n", "\r\n", "\r", "\x1a\n", "\n\r", ""};

std::string GeneratedMail(std::mt19937& rng) {
    auto pick = [&](const auto& list) -> const std::string& { return list[rng() % std::size(list)]; };
    std::string mail;
    const auto lines = static_cast<unsigned>(rng() % 60);
    for (unsigned k = 0; k < lines; ++k) {
        if (rng() % 3 == 0) {
            for (auto n = static_cast<unsigned>(rng() % 5); n > 0; --n) mail += pick(kFragments);
        } else {
            mail += pick(kWholeLines);
        }
        mail += pick(kLineEndings);
    }
    return mail;
}

TEST(WorkerGenerated, AgreesWithReadingTheRulesByteByByte) {
    std::mt19937 rng(1);
    ModelCounts counts;
    for (int round = 0; round < 3000; ++round) {
        // Every third mail file separates its messages the classic way.
        const std::string mail = (round % 3 == 0 ? "From a@b Mon Jan  1\n" : "") + GeneratedMail(rng);
        const std::size_t pieceBytes = 1 + static_cast<std::size_t>(round) % 61;
        if (!ExpectWorkerGives(mail, ModelConvert(mail, &counts), "generated mail " + std::to_string(round),
                               {pieceBytes})) {
            ADD_FAILURE() << "the mail: " << Hex(mail, mail.size());
            break;
        }
    }
    // The comparison means something only if the mail reached every rule.
    EXPECT_GT(counts.separators, 2000);
    EXPECT_GT(counts.classicSeparators, 200);
    EXPECT_GT(counts.headerBoundaries, 3000);
    EXPECT_GT(counts.nestedBoundaries, 200);
    EXPECT_GT(counts.droppedLines, 1500);
}

// Every variant of the block kernel that this processor runs gives the
// same logs: the hand-written mail files and generated mail, read in every
// shape and in pieces on threads.
class WorkerKernel : public testing::TestWithParam<KernelVariant> {};

TEST_P(WorkerKernel, EveryVariantGivesTheSameLogs) {
    const KernelVariant before = KernelVariantInUse();
    if (!UseKernelVariant(GetParam())) GTEST_SKIP() << "the processor lacks " << KernelVariantName(GetParam());
    for (const std::string& name : FixtureNames(NISARU_WORKER_FIXTURES, "mail")) {
        const std::string base = std::string(NISARU_WORKER_FIXTURES) + "/" + name;
        std::string mail, log;
        ASSERT_TRUE(ReadWholeFile(base + ".mail", mail) && ReadWholeFile(base + ".log", log)) << base;
        ExpectWorkerGives(mail, log, name);
    }
    std::mt19937 rng(2);
    for (int round = 0; round < 600; ++round) {
        const std::string mail = (round % 3 == 0 ? "From a@b Mon Jan  1\n" : "") + GeneratedMail(rng);
        if (!ExpectWorkerGives(mail, ModelConvert(mail), "generated mail " + std::to_string(round),
                               {1 + static_cast<std::size_t>(round) % 61})) {
            ADD_FAILURE() << "the mail: " << Hex(mail, mail.size());
            break;
        }
    }
    UseKernelVariant(before);
}

INSTANTIATE_TEST_SUITE_P(Variants, WorkerKernel, testing::ValuesIn(kKernelVariants),
                         [](const testing::TestParamInfo<KernelVariant>& test) {
                             return std::string(KernelVariantName(test.param));
                         });

}  // namespace

int main(int argc, char** argv) { return RunTestsWithFrame(argc, argv, "EngineTestClient", TestClientProc); }
