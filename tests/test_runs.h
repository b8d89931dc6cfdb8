// SPDX-License-Identifier: GPL-3.0-or-later
// Whole runs of the programs in forked children, for the tests of faults,
// aborts and odd inputs: a scratch directory, a child with its standard
// input fed from a pipe and its output captured in a file, a time limit
// that turns a hang into a failure, counters that the child's replaced
// FileSys entries share with the parent, and mail files whose log is known
// line by line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "tests/test_bytes.h"

// The entry points of the window program and of nisaru-convert, built
// with main renamed.
int NisaruMain(int argc, char** argv);
int NisaruConvertMain(int argc, char** argv);

// A directory of its own for each case, removed afterwards.
struct ScratchDir {
    std::string path;
    ScratchDir() { path = MakeTempDir("nisaru-runs-XXXXXX"); }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The file's bytes; "<missing>" when it cannot be read, which no log holds.
inline std::string ReadBytes(const std::string& path) {
    std::string bytes;
    return ReadWholeFile(path, bytes) ? bytes : std::string("<missing>");
}

// Counters in memory shared with the children (one mapping, made before
// the first fork), written by the children's replaced calls.  Children
// that run at the same time each take a slot of their own.
struct SharedCounters {
    std::atomic<long long> written;           // bytes the log's writes took
    std::atomic<long long> delivered;         // bytes the mail's reads gave
    std::atomic<long long> mainWritten;       // of written: by the main thread
    std::atomic<int> lateWorkerWrites;        // worker writes begun after the answer
    std::atomic<int> abortAsked;              // the abort question was shown
    std::atomic<int> successShown;            // the success box was shown
    std::atomic<int> percentAtEnd;            // the progress bar when it was
    std::atomic<int> errorShown;              // an error box was shown
    std::atomic<long long> bytesReadAtClose;  // BytesRead when the mail was closed
    std::atomic<int> fileDialogShown;         // a file dialog was shown
    std::atomic<int> writesBegun;             // writes of the log begun
    std::atomic<int> readsFoundEmpty;         // reads of a non-blocking input that found nothing yet
    std::atomic<int> writesFoundFull;         // writes of a non-blocking output that found no room
    std::atomic<int> released;                // the parent lets a child that waits for it go on
};

constexpr int kSharedSlots = 64;
inline int SharedSlot = 0;  // the slot of this child

inline SharedCounters& SharedAt(int slot) {
    static SharedCounters* counters = [] {
        void* p = mmap(nullptr, sizeof(SharedCounters) * kSharedSlots, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        return new (p) SharedCounters[kSharedSlots]{};
    }();
    return counters[slot];
}

inline SharedCounters& Shared() { return SharedAt(SharedSlot); }

inline void ResetShared(int slot = 0) {
    SharedSlot = slot;
    SharedCounters& s = SharedAt(slot);
    s.written = 0;
    s.delivered = 0;
    s.mainWritten = 0;
    s.lateWorkerWrites = 0;
    s.abortAsked = 0;
    s.successShown = 0;
    s.percentAtEnd = -1;
    s.errorShown = 0;
    s.bytesReadAtClose = -1;
    s.fileDialogShown = 0;
    s.writesBegun = 0;
    s.readsFoundEmpty = 0;
    s.writesFoundFull = 0;
    s.released = 0;
}

struct ChildEnd {
    bool timedOut = false;
    int exitCode = -1;   // -1: ended by a signal or timed out
    int signal = 0;      // the signal that ended it
    std::string output;  // standard output and error together
    long peakKiB = 0;    // its peak resident memory
};

// A child started by StartChild; Finish waits for it.
struct Child {
    pid_t pid = -1;
    int input = -1;          // the write end of its standard input
    std::string outputPath;  // where its standard output and error go

    std::string OutputSoFar() const { return ReadBytes(outputPath); }

    // Waits for the child's end, killing it after patience: a hang.
    ChildEnd Finish(std::chrono::seconds patience = std::chrono::seconds(60)) {
        ChildEnd end;
        if (input >= 0) close(input);
        input = -1;
        int status = 0;
        rusage usage{};
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (wait4(pid, &status, WNOHANG, &usage) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                wait4(pid, &status, 0, &usage);
                end.timedOut = true;
                break;
            }
            usleep(2000);
        }
        if (!end.timedOut && WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
        if (!end.timedOut && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
        end.output = OutputSoFar();
        end.peakKiB = usage.ru_maxrss;
        return end;
    }
};

// Runs body in a child whose standard input holds typed (more may follow
// through Child::input unless closeInput) and whose output goes to
// outputPath.  The body ends the child itself (DosExit); falling off its
// end gives exit code 99.  The child's reasons come in English and its
// texts in UTF-8; it reads no settings file.
inline Child StartChild(const std::function<void()>& body, const std::string& typed, const std::string& outputPath,
                        bool closeInput = true) {
    int feed[2];
    if (pipe(feed) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    // Typed ahead, into the pipe's buffer: a child that ends before it
    // reads must not leave the write to a pipe without a reader.
    if (!typed.empty() && write(feed[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
        ADD_FAILURE() << "cannot type into the child: " << std::strerror(errno);
    std::fflush(nullptr);
    Child c;
    c.outputPath = outputPath;
    c.pid = fork();
    if (c.pid == 0) {
        int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (out < 0 || dup2(feed[0], STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0)
            _exit(98);
        close(feed[0]);
        close(feed[1]);
        close(out);
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LANGUAGE");
        // No settings file of the user's: one where none is.
        setenv("XDG_CONFIG_HOME", (std::filesystem::path(outputPath).parent_path() / "no-settings").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (std::filesystem::path(outputPath).parent_path() / "no-settings").c_str(), 1);
        body();
        _exit(99);
    }
    close(feed[0]);
    c.input = feed[1];
    if (closeInput) {
        close(c.input);
        c.input = -1;
    }
    return c;
}

// Waits until the process waits in the open of a named pipe for its other
// end (the kernel shows it in /proc), up to a minute.
inline bool AwaitPipeOpen(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
        std::string where;
        if (std::getline(in, where) && where == "wait_for_partner") return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(1000);
    }
}

inline ChildEnd RunChild(const std::function<void()>& body, const std::string& typed, const std::string& outputPath) {
    return StartChild(body, typed, outputPath).Finish();
}

// A mail file and its log, line by line: line k of the mail gives line k
// of the log, so the log of any head of the mail is known.  The messages
// carry an encoded-word subject and a JIS body line, and no boundaries.
struct KnownMail {
    std::string mail, log;
    std::vector<std::size_t> mailEnds, logEnds;  // offsets just past each line

    void Add(const std::string& mailLine, const std::string& logLine) {
        mail += mailLine + "\n";
        log += logLine + "\r\n";
        mailEnds.push_back(mail.size());
        logEnds.push_back(log.size());
    }

    // The log of the lines that lie wholly within the first n bytes.
    std::string LogOfHead(long long n) const {
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < mailEnds.size() && static_cast<long long>(mailEnds[k]) <= n; ++k)
            bytes = logEnds[k];
        return log.substr(0, bytes);
    }
};

inline KnownMail MakeKnownMail(int messages) {
    KnownMail m;
    for (int i = 0; i < messages; ++i) {
        const std::string n = std::to_string(i);
        m.Add("From - " + n, "From - " + n);
        m.Add("Subject: =?ISO-2022-JP?B?GyRCJEskWyRzJDQbKEI=?= " + n, "Subject: \x82\xc9\x82\xd9\x82\xf1\x82\xb2 " + n);
        m.Add("", "");
        m.Add("body \x1b$B$\"\x1b(B " + n, "body \x82\xa0 " + n);
    }
    return m;
}

// --- Conversions by the window program on its terminal backend and by
// nisaru-convert --------------------------------------------------------------

enum class FrontEnd { Shell, Convert };

inline const char* Name(FrontEnd f) { return f == FrontEnd::Shell ? "nisaru (terminal)" : "nisaru-convert"; }
inline void PrintTo(FrontEnd f, std::ostream* out) { *out << Name(f); }

[[noreturn]] inline void CallMain(int (*entry)(int, char**), std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    entry(static_cast<int>(args.size()), argv.data());
    _exit(99);
}

// Starts one conversion of mail into log in a child, with inject called
// there first.  The shell takes the mail as its argument and the log from
// its prompt, and is told Yes when it asks to append; nisaru-convert is
// given --append when the log exists.
inline Child StartConvert(
    FrontEnd front, const std::string& mail, const std::string& log, const std::string& outputPath,
    const std::function<void()>& inject = [] {}) {
    struct stat st {};
    const bool exists = stat(log.c_str(), &st) == 0;
    if (front == FrontEnd::Shell)
        return StartChild(
            [&] {
                inject();
                PmUseBackend("console");
                CallMain(NisaruMain, {"nisaru", mail});
            },
            log + "\n" + (exists ? "y\n" : ""), outputPath);
    return StartChild(
        [&] {
            inject();
            std::vector<std::string> args{"nisaru-convert"};
            if (exists) args.push_back("--append");
            // Names with a leading dash are names after "--".
            args.insert(args.end(), {"--", mail, log});
            CallMain(NisaruConvertMain, args);
        },
        "", outputPath);
}

inline ChildEnd Convert(
    FrontEnd front, const std::string& mail, const std::string& log, const std::string& outputPath,
    const std::function<void()>& inject = [] {}) {
    return StartConvert(front, mail, log, outputPath, inject).Finish();
}
