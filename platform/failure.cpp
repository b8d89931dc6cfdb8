// SPDX-License-Identifier: GPL-3.0-or-later
// The failure path: the handlers that catch an unexpected failure, its
// hand-over from any thread to the main one, and the box that ends the
// process.
#include "platform/failure.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <new>
#include <thread>

#include "platform/queue.h"
#include "platform/text.h"
#include "resources/texts.h"

namespace {

std::thread::id MainThread;

// A failure in another thread than the main one is handed to the main
// thread, which shows the box: window systems draw from one thread.
std::mutex FailureLock;
std::string FailureText;  // guarded by FailureLock
std::atomic<bool> FailurePending{false};

void HandOverFailure(const std::string& what) {
    {
        std::lock_guard<std::mutex> guard(FailureLock);
        if (!FailurePending.load()) FailureText = what;
        FailurePending.store(true);
    }
    // Straight to the queue: a post of a killed thread would stop here.
    QueuePost(NULLHANDLE, WM_PMFAILURE, nullptr, nullptr);
}

std::string DescribeCurrentException() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Shows the box and ends the process; main thread only.
[[noreturn]] void ShowFailure(const std::string& what) {
    std::string text = std::string(kUnexpectedFailure) + "\n(" + what + ")";
    if (PmFailureBox)
        PmFailureBox(text);
    else
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::fflush(nullptr);
    _exit(1);
}

void OnTerminate() {
    std::string what = std::current_exception() ? DescribeCurrentException() : "terminate called";
    PmUnexpectedFailure(what);
}

// The lines of a processor fault, "program: reason", made when the
// handlers are installed: the handler may only write them.
char ArithmeticFaultLine[256];
char MemoryFaultLine[256];

void MakeFaultLine(char (&line)[256], const char* reason) {
    std::snprintf(line, sizeof line, "%s: %s\n", program_invocation_short_name, reason);
}

// A processor fault leaves nothing that could safely draw a window: the
// reason goes to standard error and the process ends with exit code 1.
void OnFaultSignal(int sig) {
    const char* text = sig == SIGFPE ? ArithmeticFaultLine : MemoryFaultLine;
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
    _exit(1);
}

}  // namespace

void (*PmFailureBox)(std::string_view text) = nullptr;

bool PmIsMainThread() { return std::this_thread::get_id() == MainThread; }

void PmInstallFailureHandlers() {
    MainThread = std::this_thread::get_id();
    std::set_terminate(OnTerminate);
    MakeFaultLine(ArithmeticFaultLine, Tr("arithmetic fault"));
    MakeFaultLine(MemoryFaultLine, Tr("memory fault"));
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, OnFaultSignal);
}

void PmUnexpectedFailure(const std::string& what) {
    if (PmIsMainThread()) ShowFailure(what);
    HandOverFailure(what);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void PmCheckFailure() {
    if (!FailurePending.load()) return;
    std::string what;
    {
        std::lock_guard<std::mutex> guard(FailureLock);
        what = FailureText;
    }
    ShowFailure(what);
}

void PmHandOverException() { HandOverFailure(DescribeCurrentException()); }
