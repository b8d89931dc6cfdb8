// SPDX-License-Identifier: GPL-3.0-or-later
// Aborts at many points of a conversion, through the window program's real
// paths: on the terminal backend by SIGINT (Ctrl-C) with はい waiting on
// standard input, and on the offscreen Qt backend by the abort button and
// はい.  Each run is a forked child calling the entry point (NisaruMain),
// the mail read slowly and the files closed slowly.  Whenever the press
// comes, the run ends with exit code 0 and its log is a byte prefix of the
// complete run's log; the worker begins no write once the answer is given,
// and the main thread writes no more than the buffer it holds.  A log on a
// pipe that nobody reads must not keep an abort from ending the run.  Then
// the stops from outside: SIGTERM ends a run as a confirmed abort does and
// cancels a dialog, without the user; and a signal ends an open that waits
// for the other end of a named pipe, in both backends and nisaru-convert.
// The points where the tests act are points of the run (bytes of the mail
// read, bytes of the log written, a dialog shown), never times.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/nisaru.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "resources/texts_utf8.h"
#include "tests/test_qt_user.h"
#include "tests/test_runs.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kLogBuffer = 64 * 1024;

const KnownMail& TheMail() {
    static const KnownMail mail = MakeKnownMail(12000);  // about 650 KB, ten write blocks
    return mail;
}

// Once the mail has been read up to the press, the worker waits in its
// next read (or, with SlowWrites, inside its next write) until it is
// stopped: the answer to the question then always comes while the
// conversion runs, however busy the machine is.  A press past the mail's
// end comes after it.
long long PauseAt = -1;

// Waits until the worker is being stopped; true when it paused.
bool PauseForTheAnswer() {
    if (PauseAt < 0 || Shared().delivered < PauseAt || PmIsMainThread()) return false;
    while (!PmKillPending.load()) std::this_thread::sleep_for(milliseconds(1));
    return true;
}

bool SlowWrites = false;  // each of the worker's writes takes 30 ms

// The mail in small pieces with a pause, so that a run lasts long enough
// to be aborted anywhere; the bytes given are counted.
ssize_t SlowRead(int fd, void* buffer, std::size_t count) {
    // The stop comes as an interrupted read, at which the worker stops.
    if (!SlowWrites && PauseForTheAnswer()) return errno = EINTR, -1;
    std::this_thread::sleep_for(milliseconds(1));
    const ssize_t got = RealFileSys.read(fd, buffer, std::min<std::size_t>(count, 2048));
    if (got > 0) Shared().delivered += got;
    return got;
}

// Notes who writes what, and every write that the worker begins after the
// answer: once the main thread has set Finished for a confirmed abort, the
// worker has ended or been stopped and must not write.
ssize_t WatchedWrite(int fd, const void* bytes, std::size_t count) {
    SharedCounters& s = Shared();
    const bool worker = !PmIsMainThread();
    ++s.writesBegun;
    if (worker && Finished.load()) ++s.lateWorkerWrites;
    if (worker && SlowWrites && !PauseForTheAnswer()) std::this_thread::sleep_for(milliseconds(30));
    const ssize_t done = RealFileSys.write(fd, bytes, count);
    if (done > 0) {
        s.written += done;
        if (!worker) s.mainWritten += done;
    }
    return done;
}

// The main thread's closing of the files takes a while, so that a worker
// that was not stopped would show by writing meanwhile.
int SlowClose(int fd) {
    if (PmIsMainThread()) std::this_thread::sleep_for(milliseconds(50));
    return RealFileSys.close(fd);
}

enum class Backend { Terminal, Qt };

const char* Name(Backend b) { return b == Backend::Terminal ? "terminal" : "Qt"; }
void PrintTo(Backend b, std::ostream* out) { *out << Name(b); }

// One run of the program on mail into log.  On the terminal the log's name
// and the answers come through standard input; with Qt the user answers.
// The parent sends a signal once the run comes to a point: Ctrl-C for the
// terminal's abort button, or a stop.
struct ProgramRun {
    Backend backend = Backend::Terminal;
    int slot = 0;
    ScratchDir dir;
    Child child;
    QtUser user;     // Qt: the user; its log answer is set by Start
    int signal = 0;  // sent by the parent when due() says so (0: none)
    std::function<bool(ProgramRun&)> due;
    bool signalled = false;
    long long pauseAt = -1;  // the press's point in the mail
    ChildEnd end;

    std::string Mail() const { return dir / "mail"; }
    std::string Log() const { return dir / "log"; }
    SharedCounters& Counters() const { return SharedAt(slot); }
    bool Shows(const std::string& text) const { return child.OutputSoFar().find(text) != std::string::npos; }

    void Start(const std::string& log, bool slowWrites, const std::string& typedAfter = "y\n") {
        WriteAll(Mail(), TheMail().mail);
        ResetShared(slot);
        const std::string mail = Mail();
        const std::string runtime = dir.path;
        user.logAnswer = log;
        auto body = [&, slowWrites] {
            SlowWrites = slowWrites;
            PauseAt = pauseAt;
            FileSys.read = SlowRead;
            FileSys.write = WatchedWrite;
            FileSys.close = SlowClose;
            if (backend == Backend::Qt) {
                UseQtUser(user, runtime);
            } else {
                PmUseBackend("console");
            }
            std::string name = "nisaru", arg = mail;
            char* argv[] = {name.data(), arg.data(), nullptr};
            NisaruMain(2, argv);
        };
        // The answers wait in the pipe, which stays open: the question that
        // Ctrl-C brings reads its はい from there.
        const std::string typed = backend == Backend::Terminal && !log.empty() ? log + "\n" + typedAfter : "";
        child = StartChild(body, typed, dir / "output", false);
    }

    // Sends the signal once it is due; given up when the child has ended
    // before that.
    void SignalIfDue() {
        if (signal == 0 || signalled) return;
        if (due(*this)) {
            kill(child.pid, signal);
            signalled = true;
            return;
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid)
            signalled = true;
    }

    bool SuccessShown() const {
        return backend == Backend::Qt ? Counters().successShown > 0
                                      : end.output.find(utf8::kSuccess) != std::string::npos;
    }
    bool AbortAsked() const {
        return backend == Backend::Qt ? Counters().abortAsked > 0
                                      : end.output.find(utf8::kAbortQuestion) != std::string::npos;
    }
};

// The abort button at a point of the run: the user's click with Qt, Ctrl-C
// once the terminal shows the run under way.
void PressAt(ProgramRun& r, RunPoint point) {
    r.pauseAt = point.delivered;
    if (r.backend == Backend::Qt) {
        r.user.press = point;
        return;
    }
    r.signal = SIGINT;
    r.due = [point](ProgramRun& run) { return run.Shows(utf8::kWaitText) && point.Reached(run.Counters()); };
}

ProgramRun& AddRun(std::vector<std::unique_ptr<ProgramRun>>& runs, Backend backend, int slot) {
    runs.push_back(std::make_unique<ProgramRun>());
    ProgramRun& r = *runs.back();
    r.backend = backend;
    r.slot = slot;
    return r;
}

// Runs them all at once, signalling as each one's point comes.
void RunAll(std::vector<std::unique_ptr<ProgramRun>>& runs) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (bool waiting = true; waiting && Clock::now() < deadline;) {
        waiting = false;
        for (auto& r : runs) {
            r->SignalIfDue();
            if (r->signal != 0 && !r->signalled) waiting = true;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    for (auto& r : runs) r->end = r->child.Finish();
}

class Abort : public testing::TestWithParam<Backend> {};

TEST_P(Abort, AnywhereLeavesAPrefixOfTheLogAndWritesNothingAfterTheAnswer) {
    const Backend backend = GetParam();
    const std::string& whole = TheMail().log;

    // The whole run first.
    std::vector<std::unique_ptr<ProgramRun>> reference;
    ProgramRun& full = AddRun(reference, backend, 0);
    full.Start(full.Log(), false);
    RunAll(reference);
    ASSERT_FALSE(full.end.timedOut) << full.end.output;
    ASSERT_EQ(full.end.exitCode, 0) << full.end.output;
    ASSERT_TRUE(full.SuccessShown()) << full.end.output;
    ASSERT_TRUE(BytesEqual(whole, ReadBytes(full.Log())));

    // Presses spread over the mail and a little beyond its end, at random
    // points within each stretch of it; half of the runs with slow writes,
    // so that the answer often comes while the worker is inside a write.
    constexpr int kRuns = 24;
    const long long size = static_cast<long long>(TheMail().mail.size());
    std::mt19937 random(20240101);
    std::vector<std::unique_ptr<ProgramRun>> runs;
    std::vector<long long> pressedAt;
    for (int k = 0; k < kRuns; ++k) {
        const long long stretch = size * 12 / 10 / kRuns + 1;
        const long long press = stretch * k + static_cast<long long>(random() % stretch);
        ProgramRun& r = AddRun(runs, backend, k + 1);
        PressAt(r, RunPoint{.delivered = press});
        pressedAt.push_back(press);
        r.Start(r.Log(), k % 2 == 1);
    }
    RunAll(runs);

    int aborted = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const ProgramRun* r = runs[k].get();
        SCOPED_TRACE(std::string(Name(backend)) + " run, pressed at byte " + std::to_string(pressedAt[k]) + " of " +
                     std::to_string(size) + (r->slot % 2 == 0 ? ", slow writes" : ""));
        ASSERT_FALSE(r->end.timedOut) << "the run did not end; it showed:\n" << r->end.output;
        EXPECT_EQ(r->end.exitCode, 0) << r->end.output;
        const std::string log = ReadBytes(r->Log());
        ASSERT_LE(log.size(), whole.size());
        EXPECT_TRUE(BytesEqual(whole.substr(0, log.size()), log));
        const SharedCounters& s = r->Counters();
        EXPECT_EQ(s.lateWorkerWrites, 0) << "the worker wrote after the answer";
        EXPECT_LE(s.mainWritten, static_cast<long long>(kLogBuffer)) << "the close wrote more than its buffer";
        EXPECT_EQ(s.written, static_cast<long long>(log.size()));
        // A press past the mail's end, or a run that ended while the
        // question was open, gives the whole log; only the first shows
        // the success box.
        if (r->SuccessShown()) {
            EXPECT_EQ(log.size(), whole.size()) << "success with a part of the log";
        } else {
            EXPECT_TRUE(r->AbortAsked()) << r->end.output;
        }
        if (log.size() < whole.size()) ++aborted;
    }
    // Every press that comes a write block or more before the mail's end
    // finds the conversion running (the worker waits there for the answer).
    const auto early = std::count_if(pressedAt.begin(), pressedAt.end(), [&](long long press) {
        return press < size - static_cast<long long>(kLogBuffer);
    });
    EXPECT_GE(aborted, early) << "a press before the end came after the conversion";
    std::printf("%s: %d of %d runs aborted before the end\n", Name(backend), aborted, kRuns);
}

// The log is a named pipe whose reader reads nothing, so the worker blocks
// in its write once the pipe is full; the abort must still stop it.
TEST_P(Abort, EndsARunWhoseLogPipeIsFull) {
    const Backend backend = GetParam();
    std::vector<std::unique_ptr<ProgramRun>> runs;
    ProgramRun& r = AddRun(runs, backend, 0);
    const std::string fifo = r.dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    // Pressed once the worker writes its second block, which the pipe, full
    // with the first, does not take.
    PressAt(r, RunPoint{.writesBegun = 2});
    // Yes to appending to the pipe, which exists, and yes to the abort.
    r.Start(fifo, false, "y\ny\n");
    RunAll(runs);
    close(reader);
    ASSERT_FALSE(r.end.timedOut) << "the abort did not end the run; it showed:\n" << r.end.output;
    EXPECT_EQ(r.end.exitCode, 0) << r.end.output;
    EXPECT_TRUE(r.AbortAsked()) << r.end.output;
    EXPECT_GT(r.Counters().written, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Abort, testing::Values(Backend::Terminal, Backend::Qt),
                         [](const testing::TestParamInfo<Backend>& param) { return std::string(Name(param.param)); });

// --- Stops from outside ----------------------------------------------------------

class Stop : public testing::TestWithParam<Backend> {};

// SIGTERM in the middle of a run (a logout, a kill), with no one to answer:
// the run ends as a confirmed abort does, the log a prefix of the whole.
TEST_P(Stop, SigtermDuringARunEndsItAsAConfirmedAbort) {
    std::vector<std::unique_ptr<ProgramRun>> runs;
    ProgramRun& r = AddRun(runs, GetParam(), 0);
    r.user.answersQuestions = false;
    r.signal = SIGTERM;
    const long long half = static_cast<long long>(TheMail().mail.size() / 2);
    r.due = [half](ProgramRun& run) { return run.Counters().delivered >= half; };
    r.Start(r.Log(), false, "");
    RunAll(runs);
    ASSERT_FALSE(r.end.timedOut) << "the stop did not end the run; it showed:\n" << r.end.output;
    EXPECT_EQ(r.end.exitCode, 0) << r.end.output;
    const std::string& whole = TheMail().log;
    const std::string log = ReadBytes(r.Log());
    EXPECT_LT(log.size(), whole.size()) << "the stop came too late to be seen";
    ASSERT_LE(log.size(), whole.size());
    EXPECT_TRUE(BytesEqual(whole.substr(0, log.size()), log));
    EXPECT_EQ(r.Counters().lateWorkerWrites, 0) << "the worker wrote after the stop";
    EXPECT_FALSE(r.SuccessShown()) << r.end.output;
}

// SIGTERM while the log dialog waits: cancelled, no log is created.
TEST_P(Stop, SigtermAtTheLogDialogCancelsIt) {
    std::vector<std::unique_ptr<ProgramRun>> runs;
    ProgramRun& r = AddRun(runs, GetParam(), 0);
    r.signal = SIGTERM;
    r.due = [](ProgramRun& run) {
        return run.backend == Backend::Qt ? run.Counters().fileDialogShown > 0 : run.Shows(utf8::kLogDialogTitle);
    };
    r.Start("", false, "");
    RunAll(runs);
    ASSERT_FALSE(r.end.timedOut) << "the stop did not close the dialog; it showed:\n" << r.end.output;
    EXPECT_EQ(r.end.exitCode, 0) << r.end.output;
    EXPECT_EQ(ReadBytes(r.Log()), "<missing>");
    EXPECT_EQ(r.Counters().delivered, 0) << "the conversion began";
}

INSTANTIATE_TEST_SUITE_P(Backends, Stop, testing::Values(Backend::Terminal, Backend::Qt),
                         [](const testing::TestParamInfo<Backend>& param) { return std::string(Name(param.param)); });

// --- An open that waits for the other end of a named pipe ------------------------

enum class Program { Terminal, Qt, Convert };

const char* Name(Program p) { return p == Program::Terminal ? "terminal" : p == Program::Qt ? "Qt" : "convert"; }

class WaitingOpen : public testing::TestWithParam<std::tuple<Program, bool, int>> {};

std::string WaitingOpenName(const testing::TestParamInfo<std::tuple<Program, bool, int>>& info) {
    const auto& [program, fifoIsLog, sig] = info.param;
    return std::string(Name(program)) + (fifoIsLog ? "_log" : "_mail") + (sig == SIGTERM ? "_SIGTERM" : "_SIGINT");
}

// A named pipe as mail file with no writer, or as log with no reader: the
// open waits, and a signal ends the wait.  The window program says that
// the file cannot be opened or created and ends with 1; nisaru-convert
// keeps the signals' own course and ends by the signal.
TEST_P(WaitingOpen, EndsWhenASignalComes) {
    const auto [program, fifoIsLog, sig] = GetParam();
    SCOPED_TRACE(std::string(Name(program)) + (fifoIsLog ? ", the log a pipe" : ", the mail a pipe") + ", signal " +
                 std::to_string(sig));
    ScratchDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string mail = fifoIsLog ? dir / "mail" : fifo;
    const std::string log = fifoIsLog ? fifo : dir / "log";
    if (fifoIsLog) WriteAll(mail, TheMail().mail);
    ResetShared();
    const std::string runtime = dir.path;
    Child c = StartChild(
        [&] {
            if (program == Program::Convert) CallMain(NisaruConvertMain, {"nisaru-convert", "--", mail, log});
            if (program == Program::Qt) {
                QtUser user{log, {}, true, true};
                user.dismissesMessages = false;  // the box must close by itself
                UseQtUser(user, runtime);
            } else {
                PmUseBackend("console");
            }
            CallMain(NisaruMain, {"nisaru", mail});
        },
        log + "\ny\n", dir / "output", false);
    ASSERT_TRUE(AwaitPipeOpen(c.pid)) << "never seen waiting in the open; it showed:\n" << c.OutputSoFar();
    kill(c.pid, sig);
    const ChildEnd end = c.Finish();
    ASSERT_FALSE(end.timedOut) << "the signal did not end the open; it showed:\n" << end.output;
    if (program == Program::Convert) {
        EXPECT_EQ(end.signal, sig) << end.output;
    } else {
        EXPECT_EQ(end.exitCode, 1) << end.output;
        const std::string text = utf8::kFile + (fifoIsLog ? log + utf8::kCannotCreate : mail + utf8::kCannotOpen);
        EXPECT_NE(end.output.find(text), std::string::npos) << "expected: " << text << "\nshown:\n" << end.output;
        EXPECT_NE(end.output.find("(open: Interrupted system call)"), std::string::npos) << end.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, WaitingOpen,
                         testing::Combine(testing::Values(Program::Terminal, Program::Qt, Program::Convert),
                                          testing::Bool(), testing::Values(SIGTERM, SIGINT)),
                         WaitingOpenName);

// --- nisaru-convert ended by a signal ------------------------------------------------

// The worker's first write of the log past 128 KB gives a part of its
// bytes that ends inside a line, makes the file marker, and gives the rest
// only once the run is being stopped: a signal always comes in the middle
// of a write.
std::string HalfWrittenMarker;
long long LogBytesWritten = 0;
ssize_t WriteHalfThenWait(int fd, const void* buffer, std::size_t count) {
    if (fd != LogFile.fd || PmIsMainThread() || HalfWrittenMarker.empty() || LogBytesWritten < 128 * 1024 ||
        count < 64) {
        const ssize_t n = RealFileSys.write(fd, buffer, count);
        if (n > 0 && fd == LogFile.fd) LogBytesWritten += n;
        return n;
    }
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t part = count / 2;
    while (bytes[part - 1] == '\n') ++part;
    const ssize_t n = RealFileSys.write(fd, buffer, part);
    WriteAll(HalfWrittenMarker, "");
    HalfWrittenMarker.clear();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!PmKillPending.load() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    return n;
}

// The time of a file's last change, in seconds.
time_t ChangedAt(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// SIGTERM, SIGINT or SIGHUP to nisaru-convert in the middle of a write of
// the log, on one thread and on the pool: the write is finished and the
// log ends at a line end, with the lines of the run's start, and is given
// the time 0 that --update converts again; the process ends by the signal.
// With --update, an older log that was being converted again stays as it
// was.
TEST(ConvertSignals, EndTheLogAtALineEndAndTheRunByTheSignal) {
    for (bool update : {false, true})
        for (const char* jobs : {"1", "4"})
            for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
                SCOPED_TRACE(std::string(update ? "--update, " : "") + "--jobs " + jobs + ", signal " +
                             std::to_string(sig));
                ScratchDir dir;
                const std::string mail = dir / "mail", log = dir / "log", marker = dir / "half-written";
                WriteAll(mail, TheMail().mail);
                const std::string oldLog = "the log of an older mail file\r\n";
                if (update) {
                    WriteAll(log, oldLog);
                    const timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
                    ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), old, 0), 0);
                }
                Child c = StartChild(
                    [&] {
                        HalfWrittenMarker = marker;
                        // Pieces small enough that the mail has a dozen.
                        Options.chunkBytes = 64 * 1024;
                        FileSys.write = WriteHalfThenWait;
                        std::vector<std::string> args = {"nisaru-convert", "--jobs", jobs, "--", mail, log};
                        if (update) args.insert(args.begin() + 1, "--update");
                        CallMain(NisaruConvertMain, args);
                    },
                    "", dir / "output");
                const auto deadline = Clock::now() + std::chrono::seconds(60);
                while (ReadBytes(marker) == "<missing>" && Clock::now() < deadline)
                    std::this_thread::sleep_for(milliseconds(1));
                ASSERT_NE(ReadBytes(marker), "<missing>") << "no write began past 128 KB:\n" << c.OutputSoFar();
                kill(c.pid, sig);
                const ChildEnd end = c.Finish();
                ASSERT_FALSE(end.timedOut) << end.output;
                EXPECT_EQ(end.signal, sig) << end.output;
                const std::string got = ReadBytes(log);
                if (update) {
                    EXPECT_TRUE(BytesEqual(oldLog, got));
                    EXPECT_EQ(ChangedAt(log), 1000000000);
                    continue;
                }
                const std::string& whole = TheMail().log;
                ASSERT_LT(got.size(), whole.size()) << "the signal came after the end";
                EXPECT_TRUE(BytesEqual(whole.substr(0, got.size()), got));
                EXPECT_TRUE(got.ends_with("\r\n")) << "the log ends inside a line, at byte " << got.size();
                EXPECT_EQ(ChangedAt(log), 0) << "the log is not marked as incomplete";
            }
}

// --- A process ended from inside a library ----------------------------------------

// exit() from the main thread in the middle of a run, as Qt's platform
// plugin calls it when the display goes away: the worker stops, the log is
// closed with whole lines of the conversion and nothing else, one line on
// standard error says so, exit code 1.
int ExitAtHalf = 0;
void ExitWhenHalfIsRead() {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [] {
        if (Shared().delivered >= ExitAtHalf) std::exit(1);
    });
    timer->start(1);
}

TEST(ExitList, AnExitDuringTheRunClosesTheLogWithWholeLines) {
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    WriteAll(mail, TheMail().mail);
    ResetShared();
    const std::string runtime = dir.path;
    const ChildEnd end = RunChild(
        [&] {
            FileSys.read = SlowRead;
            UseQtUser({log, {}, true, true}, runtime);
            ExitAtHalf = static_cast<int>(TheMail().mail.size() / 2);
            qAddPreRoutine(ExitWhenHalfIsRead);
            CallMain(NisaruMain, {"nisaru", mail});
        },
        "", dir / "output");
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 1) << end.output;
    EXPECT_NE(end.output.find("exit called while the run was under way"), std::string::npos) << end.output;
    const std::string got = ReadBytes(log);
    const std::string& whole = TheMail().log;
    ASSERT_GT(got.size(), 0u) << end.output;
    ASSERT_LT(got.size(), whole.size()) << "the exit came after the end";
    EXPECT_TRUE(BytesEqual(whole.substr(0, got.size()), got));
    EXPECT_TRUE(got.ends_with("\r\n")) << "the log ends inside a line";
}

}  // namespace
