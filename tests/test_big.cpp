// SPDX-License-Identifier: GPL-3.0-or-later
// Big and odd inputs: a 3 GiB mail file, one line of 1 GiB, memory that
// runs out, a mail without any LF and a file of NUL bytes.  The counts must
// stay right past 2^31 bytes (every byte read, a full progress bar at the
// end), memory must not grow with the file (only with its longest line),
// an exhausted memory must end the run with the error text and exit code
// 1, and the log must be exactly the conversion.  The conversions run in
// forked children (nisaru-convert and the window program's entry points,
// the latter on Qt offscreen) and as the built nisaru on a terminal, whose
// status line shows the percentage.  Files live in a scratch directory
// that is removed afterwards.  The programs' paths come from the build.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/nisaru.h"
#include "platform/files.h"
#include "tests/test_qt_user.h"
#include "tests/test_runs.h"
#include "tests/test_texts.h"

namespace {

constexpr long long kMiB = 1LL << 20;
constexpr long long kGiB = 1LL << 30;
// Memory that a run may take beyond the same run on a small file: buffers
// do not grow with the file, whatever its size.
constexpr long kFlatSlackKiB = 32 * 1024;

long long SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Notes BytesRead when the main thread closes the mail file, after the
// worker has ended.
int NotingClose(int fd) {
    if (fd == MailFile.fd) Shared().bytesReadAtClose = BytesRead.load();
    return RealFileSys.close(fd);
}

void NoteBytesRead() { FileSys.close = NotingClose; }

// Writes count copies of piece, then tail.
void WriteRepeated(const std::string& path, const std::string& head, const std::string& piece, long long count,
                   const std::string& tail) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    for (long long k = 0; k < count; ++k) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    out << tail;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Whether the file holds head, count copies of piece and tail, and nothing
// else; otherwise where it first differs.
testing::AssertionResult HoldsRepeated(const std::string& path, const std::string& head, const std::string& piece,
                                       long long count, const std::string& tail) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return testing::AssertionFailure() << "cannot read " << path;
    long long at = 0;
    auto expect = [&](const std::string& part) -> testing::AssertionResult {
        std::string got(part.size(), '\0');
        in.read(got.data(), static_cast<std::streamsize>(got.size()));
        got.resize(static_cast<std::size_t>(in.gcount()));
        if (got != part)
            return testing::AssertionFailure() << "at offset " << at << ": " << BytesEqual(part, got).message();
        at += static_cast<long long>(part.size());
        return testing::AssertionSuccess();
    };
    if (auto r = expect(head); !r) return r;
    for (long long k = 0; k < count; ++k)
        if (auto r = expect(piece); !r) return r;
    if (auto r = expect(tail); !r) return r;
    if (in.peek() != std::char_traits<char>::eof())
        return testing::AssertionFailure() << "more bytes after offset " << at;
    return testing::AssertionSuccess();
}

// Runs a program with its output to ours; its exit code.
int Execute(std::vector<std::string> args) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(96);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- The built nisaru on a terminal ----------------------------------------------

struct TerminalEnd {
    bool timedOut = false;
    int exitCode = -1;
    long peakKiB = 0;
    std::string shown;
};

// Runs the program on a pseudo-terminal with the terminal backend, the
// answers typed once the log prompt shows (line editing is on by then, so
// that Ctrl-U reaches it).
TerminalEnd RunOnTerminal(const std::vector<std::string>& args, const std::string& typed) {
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 120;
    int master = -1;
    std::fflush(nullptr);
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        setenv("LANG", "C.UTF-8", 1);
        setenv("NISARU_UI", "console", 1);
        setenv("TERM", "xterm", 1);
        setenv("INPUTRC", "/dev/null", 1);
        setenv("XDG_CONFIG_HOME", "/nonexistent", 1);  // no settings file
        setenv("XDG_CONFIG_DIRS", "/nonexistent", 1);  // nor the system's
        unsetenv("LC_ALL");
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(96);
    }
    TerminalEnd end;
    bool answered = false;
    int status = 0;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) end.shown.append(buffer, static_cast<std::size_t>(n));
        }
        if (!answered && end.shown.find(PromptText(utf8::kLogDialogTitle)) != std::string::npos) {
            answered = true;
            if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
                ADD_FAILURE() << "cannot type";
        }
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            end.timedOut = true;
            break;
        }
    }
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        end.shown.append(buffer, static_cast<std::size_t>(n));
    close(master);
    if (!end.timedOut && WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
    end.peakKiB = usage.ru_maxrss;
    return end;
}

// The last percentage of the status line before the success text, -1
// when there is none.
int LastPercentage(const std::string& shown) {
    const std::size_t success = shown.find(utf8::kSuccess);
    if (success == std::string::npos) return -1;
    // The bar, then the percentage: "[####] 100%".
    const std::size_t bar = shown.rfind("] ", success);
    int value = -1;
    if (bar == std::string::npos || std::sscanf(shown.c_str() + bar + 1, " %d%%", &value) != 1) return -1;
    return value;
}

// --- The three front ends on one mail file -----------------------------------------

struct RunResult {
    int exitCode = -1;
    long peakKiB = 0;
    long long bytesRead = -1;
    int percentAtEnd = -1;  // the terminal's and the window's
    std::string output;
};

// OneThread: nisaru-convert on one processor, which converts on the
// worker's own thread and reads a large file through a mapping of it.
enum class Via { Convert, OneThread, Qt, Terminal };

const char* Name(Via v) {
    switch (v) {
        case Via::Convert: return "nisaru-convert";
        case Via::OneThread: return "nisaru-convert on one processor";
        case Via::Qt: return "nisaru (Qt)";
        case Via::Terminal: return "nisaru (terminal)";
    }
    return "?";
}

void OnOneProcessor() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(98);
}

// Converts mail into log (appending when it exists, as /dev/null does).
RunResult ConvertVia(Via via, const ScratchDir& dir, const std::string& mail, const std::string& log) {
    RunResult r;
    ResetShared();
    if (via == Via::Terminal) {
        // Ctrl-U clears the name that the log prompt proposes.
        const TerminalEnd end = RunOnTerminal({NISARU, mail}, "\x15" + log + "\ny\n\n");
        EXPECT_FALSE(end.timedOut) << end.shown;
        r.exitCode = end.exitCode;
        r.peakKiB = end.peakKiB;
        r.percentAtEnd = LastPercentage(end.shown);
        r.output = end.shown;
        return r;
    }
    ChildEnd end;
    if (via == Via::Convert) {
        end = Convert(FrontEnd::Convert, mail, log, dir / "output", NoteBytesRead);
    } else if (via == Via::OneThread) {
        end = Convert(FrontEnd::Convert, mail, log, dir / "output", [] {
            OnOneProcessor();
            NoteBytesRead();
        });
    } else {
        end = RunChild(
            [&] {
                NoteBytesRead();
                UseQtUser({log, {}, true, true}, dir.path);
                CallMain(NisaruMain, {"nisaru", mail});
            },
            "", dir / "output");
        r.percentAtEnd = Shared().percentAtEnd;
    }
    EXPECT_FALSE(end.timedOut) << end.output;
    r.exitCode = end.exitCode;
    r.peakKiB = end.peakKiB;
    r.bytesRead = Shared().bytesReadAtClose;
    r.output = end.output;
    return r;
}

// --- 3 GiB -----------------------------------------------------------------------------

// A piece of generated mail repeated past 3 GiB; each copy begins with a
// separator and so converts as it does alone, and the log is the piece's
// log repeated.
TEST(BigInput, ThreeGigabytesCountEveryByteInFlatMemory) {
    ScratchDir dir;
    const std::string piece = dir / "piece", pieceLog = dir / "piece.log", mail = dir / "mail", log = dir / "log";
    ASSERT_EQ(Execute({MAILGEN, "--kind", "text", "--size", "16M", "--seed", "5", piece}), 0);
    const std::string pieceBytes = ReadBytes(piece);
    const long long copies =
        (3 * kGiB + static_cast<long long>(pieceBytes.size()) - 1) / static_cast<long long>(pieceBytes.size());
    WriteRepeated(mail, "", pieceBytes, copies, "");
    const long long size = SizeOf(mail);
    ASSERT_GT(size, 3 * kGiB);

    for (Via via : {Via::Convert, Via::OneThread, Via::Qt, Via::Terminal}) {
        SCOPED_TRACE(Name(via));
        const bool toFile = via == Via::Convert;
        // The same run on the piece alone gives the memory to compare with
        // (and, into a file, the piece's log).
        std::remove(pieceLog.c_str());
        const RunResult small = ConvertVia(via, dir, piece, toFile ? pieceLog : "/dev/null");
        ASSERT_EQ(small.exitCode, 0) << small.output;
        const auto started = std::chrono::steady_clock::now();
        const RunResult big = ConvertVia(via, dir, mail, toFile ? log : "/dev/null");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(big.exitCode, 0) << big.output;
        if (via != Via::Terminal) {
            EXPECT_EQ(big.bytesRead, size) << "BytesRead at the end is not the file's size";
        }
        if (via == Via::Qt || via == Via::Terminal) {
            EXPECT_EQ(big.percentAtEnd, 100) << "the progress at the end";
        }
        EXPECT_LE(big.peakKiB, small.peakKiB + kFlatSlackKiB) << "memory grew with the file";
        std::printf("%s: %lld bytes in %.1f s, peak memory %ld KiB (%ld KiB on %zu bytes)\n", Name(via), size, seconds,
                    big.peakKiB, small.peakKiB, pieceBytes.size());
        if (toFile) {
            EXPECT_TRUE(HoldsRepeated(log, "", ReadBytes(pieceLog), copies, ""));
            std::remove(log.c_str());
        }
    }
}

// --- One line of 1 GiB, and memory that runs out -----------------------------------------

const std::string kLineHead = "From - x\n\n";
const std::string kLineLogHead = "From - x\r\n\r\n";
const std::string kLinePiece(kMiB, 'a');

// A line of 1 GiB goes out in pieces as it is read, on the pool (which
// leaves it to one thread) and on one thread: the memory stays that of a
// short line.
TEST(BigInput, ALineOfOneGigabyteGoesOutInPieces) {
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    WriteRepeated(mail, kLineHead, kLinePiece, kGiB / kMiB, "\n");
    for (Via via : {Via::Convert, Via::OneThread}) {
        SCOPED_TRACE(Name(via));
        const RunResult r = ConvertVia(via, dir, mail, log);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.bytesRead, SizeOf(mail));
        EXPECT_TRUE(HoldsRepeated(log, kLineLogHead, kLinePiece, kGiB / kMiB, "\r\n"));
        EXPECT_LE(r.peakKiB, 256 * 1024);
        std::printf("a line of %lld bytes: peak memory %ld KiB\n", kGiB, r.peakKiB);
        std::remove(log.c_str());
    }
}

// The address space of the child limited to what it has plus room bytes.
void LimitMemoryTo(long long room) {
    std::ifstream status("/proc/self/status");
    long sizeKiB = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) sizeKiB = std::stol(line.substr(7));
    const rlim_t limit = static_cast<rlim_t>(sizeKiB) * 1024 + static_cast<rlim_t>(room);
    rlimit r{limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(97);
}

// 256 MiB more: a line of 512 MiB cannot be held, while Qt still has room
// to start its threads (with less, a file dialog that cannot start one
// waits forever).
void LimitMemory() { LimitMemoryTo(256 * kMiB); }

// A header line that holds "=?" early is held whole (its encoded words are
// decoded as one): one of 512 MiB cannot be.
TEST(BigInput, MemoryThatRunsOutEndsTheRunWithTheErrorAndExitCodeOne) {
    ScratchDir dir;
    const std::string mail = dir / "mail";
    const std::string head = "From - x\nSubject: =?";
    WriteRepeated(mail, head, kLinePiece, 512, "\n\n");
    for (Via via : {Via::Convert, Via::Qt, Via::Terminal}) {
        SCOPED_TRACE(Name(via));
        const std::string log = dir / (std::string(Name(via)) + ".log");
        ChildEnd end;
        ResetShared();
        if (via == Via::Qt) {
            end = RunChild(
                [&] {
                    LimitMemory();
                    UseQtUser({log, {}, true, true}, dir.path);
                    CallMain(NisaruMain, {"nisaru", mail});
                },
                "", dir / "output");
            EXPECT_EQ(Shared().errorShown, 1) << "no error box";
        } else {
            end = Convert(via == Via::Convert ? FrontEnd::Convert : FrontEnd::Shell, mail, log, dir / "output",
                          LimitMemory);
            EXPECT_NE(end.output.find("out of memory"), std::string::npos) << end.output;
        }
        ASSERT_FALSE(end.timedOut) << "the run did not end:\n" << end.output;
        EXPECT_EQ(end.exitCode, 1) << end.output;
        EXPECT_EQ(Shared().successShown, 0);
        EXPECT_EQ(end.output.find(utf8::kSuccess), std::string::npos) << end.output;
        // The lines converted before the line that cannot be held are written.
        EXPECT_TRUE(BytesEqual("From - x\r\n", ReadBytes(log)));
    }
}

// A message in front of a hole of 100 GiB (a sparse file) that is the rest
// of a header line behind "=?", which is held whole: the lines before it
// are written, on one thread and on the pool, and the run ends as out of
// memory.
TEST(BigInput, AMessageInFrontOfAHugeHoleKeepsItsLines) {
    ScratchDir dir;
    const std::string mail = dir / "mail";
    WriteAll(mail, "From - x\nSubject: s\n\nbody\nFrom - y\nSubject: =?");
    ASSERT_EQ(truncate(mail.c_str(), 100 * kGiB), 0);
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string log = dir / (std::string("log") + jobs);
        const ChildEnd end = RunChild(
            [&] {
                LimitMemory();
                CallMain(NisaruConvertMain, {"nisaru-convert", "--jobs", jobs, mail, log});
            },
            "", dir / "output");
        ASSERT_FALSE(end.timedOut) << end.output;
        EXPECT_EQ(end.exitCode, 1) << end.output;
        EXPECT_NE(end.output.find("out of memory"), std::string::npos) << end.output;
        EXPECT_TRUE(BytesEqual("From - x\r\nSubject: s\r\n\r\nbody\r\nFrom - y\r\n", ReadBytes(log)));
    }
}

// Under a limit of the address space (60 MiB more than the program
// has), a run that one thread finishes is finished by a pool of eight as
// well, with the same log, in both readings.
TEST(BigInput, APoolFinishesUnderAMemoryLimitWhatOneThreadDoes) {
    ScratchDir dir;
    const std::string mail = dir / "mail";
    ASSERT_EQ(Execute({MAILGEN, "--kind", "mixed", "--size", "30M", "--seed", "4", mail}), 0);
    for (const char* mode : {"--to=shift_jis", "--decode"}) {
        std::string logs[2];
        for (int k = 0; k < 2; ++k) {
            const char* jobs = k == 0 ? "1" : "8";
            SCOPED_TRACE(std::string(mode) + " --jobs " + jobs);
            const std::string log = dir / (std::string("log") + mode + jobs);
            const ChildEnd end = RunChild(
                [&] {
                    LimitMemoryTo(60 * kMiB);
                    CallMain(NisaruConvertMain, {"nisaru-convert", mode, "--jobs", jobs, mail, log});
                },
                "", dir / "output");
            ASSERT_FALSE(end.timedOut) << end.output;
            EXPECT_EQ(end.exitCode, 0) << end.output;
            logs[k] = ReadBytes(log);
        }
        EXPECT_GT(logs[0].size(), 100000u) << mode;
        EXPECT_TRUE(BytesEqual(logs[0], logs[1])) << mode;
    }
}

// --- No LF, NUL bytes ---------------------------------------------------------------------

struct OddCase {
    const char* why;
    std::function<void(const std::string& mail)> make;
    std::string logHead, logPiece;
    long long pieces;
    std::string logTail;
};

void PrintTo(const OddCase& c, std::ostream* out) { *out << c.why; }

const std::string kCrLine = "a line that ends in CR only \x1b$B$\"\x1b(B\r";

const OddCase kOddCases[] = {
    {"64 MiB without any LF is one line, its CRs dropped",
     [](const std::string& mail) {
         WriteRepeated(mail, "From - x", kCrLine, 64 * kMiB / static_cast<long long>(kCrLine.size()), "");
     },
     "From - x", "a line that ends in CR only \x82\xa0", 64 * kMiB / static_cast<long long>(kCrLine.size()), "\r\n"},
    {"256 MiB of NUL bytes (a sparse file) is one line of them",
     [](const std::string& mail) {
         const int fd = open(mail.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, 256 * kMiB), 0);
         close(fd);
     },
     "", std::string(kMiB, '\0'), 256, "\r\n"},
};

class OddInput : public testing::TestWithParam<std::tuple<OddCase, FrontEnd>> {};

TEST_P(OddInput, ConvertsWhole) {
    const auto& [c, front] = GetParam();
    SCOPED_TRACE(std::string(c.why) + ", " + Name(front));
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    c.make(mail);
    ResetShared();
    const ChildEnd end = Convert(front, mail, log, dir / "output", NoteBytesRead);
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 0) << end.output;
    EXPECT_EQ(Shared().bytesReadAtClose, SizeOf(mail));
    EXPECT_TRUE(HoldsRepeated(log, c.logHead, c.logPiece, c.pieces, c.logTail));
}

INSTANTIATE_TEST_SUITE_P(BigInput, OddInput,
                         testing::Combine(testing::ValuesIn(kOddCases),
                                          testing::Values(FrontEnd::Shell, FrontEnd::Convert)));

}  // namespace
