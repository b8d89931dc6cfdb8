// SPDX-License-Identifier: GPL-3.0-or-later
// The self-pipe of the window and terminal backends' signals.
#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "platform/queue.h"
#include "platform/robust.h"

namespace {

int Pipe[2] = {-1, -1};
pthread_t MainThread;

extern "C" void OnSignal(int sig) {
    const int saved = errno;
    // Threads that the platform did not start (Qt's) may take it: it goes
    // on to the main thread, whose blocking call it is to interrupt.
    if (!pthread_equal(pthread_self(), MainThread)) {
        pthread_kill(MainThread, sig);
    } else {
        const unsigned char b = static_cast<unsigned char>(sig);
        // A full pipe holds enough signals already.
        ssize_t ignored = write(Pipe[1], &b, 1);
        (void)ignored;
    }
    errno = saved;
}

struct sigaction ActionOf(void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    return sa;
}

// The signals that end a run of nisaru-convert: caught, each of them, while
// it runs (not while the caller ignores it).  The handler notes the first
// and tells the thread that posts WM_QUIT through a pipe, since the queue
// cannot be posted to from a handler.
bool RunEnderTaken[std::size(kEndingSignals)] = {};
int QuitPipe[2] = {-1, -1};
volatile sig_atomic_t QuitSignal = 0;

void GiveRunEndersTheirCourse() {
    for (std::size_t k = 0; k < std::size(kEndingSignals); ++k)
        if (RunEnderTaken[k]) std::signal(kEndingSignals[k], SIG_DFL);
}

extern "C" void OnRunEnder(int sig) {
    const int saved = errno;
    if (QuitSignal == 0) QuitSignal = sig;
    GiveRunEndersTheirCourse();
    const char b = 1;
    ssize_t ignored = write(QuitPipe[1], &b, 1);
    (void)ignored;
    errno = saved;
}

void* PostQuitWhenTold(void*) {
    char b;
    if (Restarted([&] { return read(QuitPipe[0], &b, 1); }) == 1) QueuePost(NULLHANDLE, WM_QUIT, nullptr, nullptr);
    return nullptr;
}

}  // namespace

bool SignalsQuitTheRun() {
    if (QuitPipe[0] < 0 && pipe2(QuitPipe, O_CLOEXEC) != 0) return false;
    // The thread takes none of them: a handler that runs on it would
    // interrupt its read, which goes on.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, PostQuitWhenTold, nullptr) != 0) return false;
    pthread_detach(thread);
    for (std::size_t k = 0; k < std::size(kEndingSignals); ++k)
        RunEnderTaken[k] = CatchUnlessIgnored(kEndingSignals[k], OnRunEnder, SA_RESTART);
    return true;
}

int SignalsStopTaking() {
    GiveRunEndersTheirCourse();
    return QuitSignal;
}

void SignalsEndBy(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

bool SignalsCatchStops() {
    if (Pipe[0] >= 0) return true;  // a backend that could not start took them already
    MainThread = pthread_self();
    if (pipe2(Pipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    for (int sig : kEndingSignals) CatchUnlessIgnored(sig, OnSignal, 0);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void SignalCatch(int sig) {
    const struct sigaction sa = ActionOf(OnSignal, SA_RESTART);
    sigaction(sig, &sa, nullptr);
}

bool CatchUnlessIgnored(int sig, void (*handler)(int), int flags, struct sigaction* old) {
    struct sigaction before {};
    const bool ignored = sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN;
    if (old) *old = before;
    if (ignored) return false;
    const struct sigaction sa = ActionOf(handler, flags);
    return sigaction(sig, &sa, nullptr) == 0;
}

int SignalPipeFd() { return Pipe[0]; }

int SignalTake() {
    unsigned char b;
    return Restarted([&] { return read(Pipe[0], &b, 1); }) == 1 ? b : 0;
}
