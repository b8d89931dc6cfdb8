// SPDX-License-Identifier: GPL-3.0-or-later
// The self-pipe of the window and terminal backends' signals.
#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>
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

void Catch(int sig, bool interrupting) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = interrupting ? 0 : SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// The signals that end a run of nisaru-convert: caught, each of them, while
// it runs (not while the caller ignores it).  The handler notes the first
// and tells the thread that posts WM_QUIT through a pipe, since the queue
// cannot be posted to from a handler.
constexpr int kRunEnders[] = {SIGINT, SIGTERM, SIGHUP};
bool RunEnderTaken[std::size(kRunEnders)] = {};
int QuitPipe[2] = {-1, -1};
volatile sig_atomic_t QuitSignal = 0;

void GiveRunEndersTheirCourse() {
    for (std::size_t k = 0; k < std::size(kRunEnders); ++k)
        if (RunEnderTaken[k]) std::signal(kRunEnders[k], SIG_DFL);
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
    for (std::size_t k = 0; k < std::size(kRunEnders); ++k) {
        struct sigaction old {};
        if (sigaction(kRunEnders[k], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = OnRunEnder;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        RunEnderTaken[k] = sigaction(kRunEnders[k], &sa, nullptr) == 0;
    }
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
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        Catch(sig, true);
    }
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void SignalCatch(int sig) { Catch(sig, false); }

int SignalPipeFd() { return Pipe[0]; }

int SignalTake() {
    unsigned char b;
    return Restarted([&] { return read(Pipe[0], &b, 1); }) == 1 ? b : 0;
}
