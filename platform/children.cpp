// SPDX-License-Identifier: GPL-3.0-or-later
// Child processes: see platform/children.h.
#include "platform/children.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "platform/robust.h"
#include "platform/signals.h"
#include "platform/thread.h"

// Runs jobs in forked children and lets one parent follow them through pipes. ChildrenCatchSignals
// comes first, because it saves the mask that ChildrenWait and ChildrenRestoreSignals use. Each
// ChildStart then yields a pipe end to poll and read until it closes, and ChildReap collects the
// status; ChildrenEndBy cuts the run short instead.
ProcessCalls ProcessSys = {
    [](int ends[2]) { return ::pipe(ends); },
    [] { return ::fork(); },
    [](pid_t pid, int* status, int options) { return ::waitpid(pid, status, options); },
    [](pid_t pid, int sig) { return ::kill(pid, sig); },
    [](pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
        return ::ppoll(fds, count, timeout, mask);
    },
};
// Must stay below ProcessSys, whose entries it copies at start-up.
const ProcessCalls RealProcessSys = ProcessSys;

namespace {

volatile sig_atomic_t EndingSignal = 0;
struct sigaction OldActions[std::size(kEndingSignals)];
sigset_t OldMask;

}  // namespace

void ChildrenCatchSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (std::size_t k = 0; k < std::size(kEndingSignals); ++k) {
        CatchUnlessIgnored(
            kEndingSignals[k], [](int sig) { EndingSignal = sig; }, 0, &OldActions[k]);
        sigaddset(&ending, kEndingSignals[k]);
    }
    // Blocked signals stay pending until ChildrenWait lets them in.
    sigprocmask(SIG_BLOCK, &ending, &OldMask);
}

void ChildrenRestoreSignals() {
    for (std::size_t k = 0; k < std::size(kEndingSignals); ++k) sigaction(kEndingSignals[k], &OldActions[k], nullptr);
    sigprocmask(SIG_SETMASK, &OldMask, nullptr);
}

int ChildrenEndingSignal() { return EndingSignal; }

bool ChildStart(const std::function<void()>& job, const std::vector<ChildProcess>& others, ChildProcess& child,
                FileFailure& why) {
    int err[2];
    if (ProcessSys.pipe(err) != 0) return FileFail(why, "pipe", errno);
    timespec started{};
    // Read before the fork, so that nothing the child does precedes it.
    clock_gettime(CLOCK_REALTIME_COARSE, &started);
    const pid_t pid = ProcessSys.fork();
    if (pid < 0) {
        // Saved because close may change errno.
        const int error = errno;
        close(err[0]);
        close(err[1]);
        return FileFail(why, "fork", error);
    }
    if (pid == 0) {
        // The child inherits the handlers and the blocked mask; with them, a signal passed on
        // would not end it.
        ChildrenRestoreSignals();
        for (const ChildProcess& other : others) close(other.err);
        close(err[0]);
        if (dup2(err[1], STDERR_FILENO) < 0) _exit(1);
        close(err[1]);
        job();
        DosExit(EXIT_PROCESS, 0);
    }
    // While the parent held this write end, child.err would never reach end of file.
    close(err[1]);
    child = ChildProcess{pid, err[0], started};
    return true;
}

// ppoll swaps in the old mask and waits in one atomic step.
bool ChildrenWait(std::vector<pollfd>& fds) { return ProcessSys.ppoll(fds.data(), fds.size(), nullptr, &OldMask) >= 0; }

ssize_t ChildRead(const ChildProcess& child, char* bytes, std::size_t count) {
    return Restarted([&] { return read(child.err, bytes, count); });
}

int ChildReap(ChildProcess& child) {
    close(child.err);
    child.err = -1;
    int status = 0;
    Restarted([&] { return ProcessSys.waitpid(child.pid, &status, 0); });
    return status;
}

void ChildrenEndBy(const std::vector<ChildProcess>& children, int sig) {
    // All are signalled before the first wait, so they end side by side.
    for (const ChildProcess& c : children) ProcessSys.kill(c.pid, sig);
    for (const ChildProcess& c : children) Restarted([&] { return ProcessSys.waitpid(c.pid, nullptr, 0); });
}
