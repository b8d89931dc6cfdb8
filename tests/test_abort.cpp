// Aborts at many points of a conversion, through the window program's real
// paths: on the terminal backend by SIGINT (Ctrl-C) with はい waiting on
// standard input, and on the offscreen Qt backend by the abort button and
// はい.  Each run is a forked child calling the entry point (NisaruMain),
// the mail read slowly and the files closed slowly.  Whenever the press
// comes, the run ends with exit code 0 and its log is a byte prefix of the
// complete run's log; the worker begins no write once the answer is given,
// and the main thread writes no more than the buffer it holds.  A log on a
// pipe that nobody reads must not keep an abort from ending the run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/nisaru.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "tests/test_qt_user.h"
#include "tests/test_runs.h"

int NisaruMain(int argc, char** argv);

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kLogBuffer = 64 * 1024;
const std::string kWaitText = "変換中です。お待ち下さい．．";
const std::string kSuccessText = "変換作業が正常に終了しました。";
const std::string kAbortQuestion = "中断してもいいですか？";

const KnownMail& TheMail() {
    static const KnownMail mail = MakeKnownMail(12000);  // about 650 KB, ten write blocks
    return mail;
}

// The mail in small pieces with a pause, so that a run lasts long enough
// to be aborted anywhere.
ssize_t SlowRead(int fd, void* buffer, std::size_t count) {
    std::this_thread::sleep_for(milliseconds(1));
    return RealFileSys.read(fd, buffer, std::min<std::size_t>(count, 2048));
}

bool SlowWrites = false;  // each of the worker's writes takes 30 ms

// Notes who writes what, and every write that the worker begins after the
// answer: once the main thread has set Finished for a confirmed abort, the
// worker has ended or been stopped and must not write.
ssize_t WatchedWrite(int fd, const void* bytes, std::size_t count) {
    SharedCounters& s = Shared();
    const bool worker = !PmIsMainThread();
    if (worker && Finished.load()) ++s.lateWorkerWrites;
    if (worker && SlowWrites) std::this_thread::sleep_for(milliseconds(30));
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
struct ProgramRun {
    Backend backend = Backend::Terminal;
    int slot = 0;
    ScratchDir dir;
    Child child;
    int pressAfterMs = -1;  // -1: no press
    bool signalled = false;
    Clock::time_point shownAt{};
    ChildEnd end;

    std::string Mail() const { return dir / "mail"; }
    std::string Log() const { return dir / "log"; }

    void Start(const std::string& log, bool slowWrites, const std::string& typedAfter = "y\n") {
        WriteBytes(Mail(), TheMail().mail);
        ResetShared(slot);
        const std::string mail = Mail();
        const std::string runtime = dir.path;
        auto body = [&, slowWrites] {
            SlowWrites = slowWrites;
            FileSys.read = SlowRead;
            FileSys.write = WatchedWrite;
            FileSys.close = SlowClose;
            if (backend == Backend::Qt) {
                UseQtUser({log, pressAfterMs}, runtime);
            } else {
                PmUseBackend("console");
            }
            std::string name = "nisaru", arg = mail;
            char* argv[] = {name.data(), arg.data(), nullptr};
            NisaruMain(2, argv);
        };
        // The answers wait in the pipe, which stays open: the question that
        // Ctrl-C brings reads its はい from there.
        const std::string typed = backend == Backend::Terminal ? log + "\n" + typedAfter : "";
        child = StartChild(body, typed, dir / "output", false);
    }

    // The terminal's Ctrl-C, pressAfterMs after the window shows; given up
    // when the child has ended without showing it.
    void PressIfDue() {
        if (backend != Backend::Terminal || pressAfterMs < 0 || signalled) return;
        if (shownAt == Clock::time_point{}) {
            if (child.OutputSoFar().find(kWaitText) == std::string::npos) {
                siginfo_t info{};
                if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid)
                    signalled = true;
                return;
            }
            shownAt = Clock::now();
        }
        if (Clock::now() - shownAt >= milliseconds(pressAfterMs)) {
            kill(child.pid, SIGINT);
            signalled = true;
        }
    }

    bool SuccessShown() const {
        return backend == Backend::Qt ? SharedAt(slot).successShown > 0 : end.output.find(kSuccessText) != std::string::npos;
    }
    bool AbortAsked() const {
        return backend == Backend::Qt ? SharedAt(slot).abortAsked > 0 : end.output.find(kAbortQuestion) != std::string::npos;
    }
};

ProgramRun& AddRun(std::vector<std::unique_ptr<ProgramRun>>& runs, Backend backend, int slot, int pressAfterMs) {
    runs.push_back(std::make_unique<ProgramRun>());
    ProgramRun& r = *runs.back();
    r.backend = backend;
    r.slot = slot;
    r.pressAfterMs = pressAfterMs;
    return r;
}

// Runs them all at once, pressing as each one's time comes.
void RunAll(std::vector<std::unique_ptr<ProgramRun>>& runs) {
    for (bool waiting = true; waiting;) {
        waiting = false;
        for (auto& r : runs) {
            r->PressIfDue();
            if (r->backend == Backend::Terminal && r->pressAfterMs >= 0 && !r->signalled) waiting = true;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    for (auto& r : runs) r->end = r->child.Finish();
}

class Abort : public testing::TestWithParam<Backend> {};

TEST_P(Abort, AnywhereLeavesAPrefixOfTheLogAndWritesNothingAfterTheAnswer) {
    const Backend backend = GetParam();
    const std::string& whole = TheMail().log;

    // The whole run first: its log, and how long it takes.
    std::vector<std::unique_ptr<ProgramRun>> reference;
    ProgramRun& full = AddRun(reference, backend, 0, -1);
    const auto started = Clock::now();
    full.Start(full.Log(), false);
    RunAll(reference);
    const auto duration = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    ASSERT_FALSE(full.end.timedOut) << full.end.output;
    ASSERT_EQ(full.end.exitCode, 0) << full.end.output;
    ASSERT_TRUE(full.SuccessShown()) << full.end.output;
    ASSERT_TRUE(BytesEqual(whole, ReadBytes(full.Log())));

    // Presses spread over the run and a little beyond it, at random points
    // within each stretch; half of the runs with slow writes, so that the
    // answer often comes while the worker is inside a write.
    constexpr int kRuns = 24;
    std::mt19937 random(20240101);
    std::vector<std::unique_ptr<ProgramRun>> runs;
    for (int k = 0; k < kRuns; ++k) {
        const long stretch = duration.count() * 12 / 10 / kRuns + 1;
        const int press = static_cast<int>(stretch * k + static_cast<long>(random() % stretch));
        ProgramRun& r = AddRun(runs, backend, k + 1, press);
        r.Start(r.Log(), k % 2 == 1);
    }
    RunAll(runs);

    int aborted = 0;
    for (const auto& r : runs) {
        SCOPED_TRACE(std::string(Name(backend)) + " run, pressed after " + std::to_string(r->pressAfterMs) + " ms" +
                     (r->slot % 2 == 0 ? ", slow writes" : ""));
        ASSERT_FALSE(r->end.timedOut) << "the run did not end; it showed:\n" << r->end.output;
        EXPECT_EQ(r->end.exitCode, 0) << r->end.output;
        const std::string log = ReadBytes(r->Log());
        ASSERT_LE(log.size(), whole.size());
        EXPECT_TRUE(BytesEqual(whole.substr(0, log.size()), log));
        const SharedCounters& s = SharedAt(r->slot);
        EXPECT_EQ(s.lateWorkerWrites, 0) << "the worker wrote after the answer";
        EXPECT_LE(s.mainWritten, static_cast<long long>(kLogBuffer)) << "the close wrote more than its buffer";
        EXPECT_EQ(s.written, static_cast<long long>(log.size()));
        // A press too late for the run, or a run that ended while the
        // question was open, gives the whole log; only the first shows
        // the success box.
        if (r->SuccessShown()) {
            EXPECT_EQ(log.size(), whole.size()) << "success with a part of the log";
        } else {
            EXPECT_TRUE(r->AbortAsked()) << r->end.output;
        }
        if (log.size() < whole.size()) ++aborted;
    }
    // The runs share the machine, so their timing drifts from the measured
    // one; a quarter aborted in the middle still covers the whole run.
    EXPECT_GE(aborted, kRuns / 4) << "too few presses came during the conversion";
    std::printf("%s: whole run %lld ms, %d of %d runs aborted before the end\n", Name(backend),
                static_cast<long long>(duration.count()), aborted, kRuns);
}

// The log is a named pipe that nobody reads, so the worker blocks in its
// write once the pipe is full; the abort must still stop it.
TEST_P(Abort, EndsARunWhoseLogPipeIsFull) {
    const Backend backend = GetParam();
    std::vector<std::unique_ptr<ProgramRun>> runs;
    ProgramRun& r = AddRun(runs, backend, 0, 300);
    const std::string fifo = r.dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Yes to appending to the pipe, which exists, and yes to the abort.
    r.Start(fifo, false, "y\ny\n");
    RunAll(runs);
    ASSERT_FALSE(r.end.timedOut) << "the abort did not end the run; it showed:\n" << r.end.output;
    EXPECT_EQ(r.end.exitCode, 0) << r.end.output;
    EXPECT_TRUE(r.AbortAsked()) << r.end.output;
    EXPECT_GT(SharedAt(0).written, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Abort, testing::Values(Backend::Terminal, Backend::Qt),
                         [](const testing::TestParamInfo<Backend>& param) { return std::string(Name(param.param)); });

}  // namespace
