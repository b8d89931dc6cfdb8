// SPDX-License-Identifier: GPL-3.0-or-later
// The self-pipe of the window and terminal backends' signals.
#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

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

}  // namespace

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
