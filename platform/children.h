// SPDX-License-Identifier: GPL-3.0-or-later
// Child processes, for runs over many mail files: each child runs a job of
// the parent's with its standard error a pipe to the parent, which reads
// what it says and waits for its end.  A signal that ends the run
// (SIGINT, SIGTERM, SIGHUP) ends the children with it: the parent passes it
// on to each, waits for them, and then ends by it itself; one that the
// caller ignores stays ignored.  The signals are blocked but while the
// parent waits for its children (ChildrenWait), so that none comes between
// the look at ChildrenEndingSignal and the wait.
//
// The system calls go through ProcessSys, a table that tests replace entry
// by entry to make them fail, as FileSys for the files.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <vector>

#include "platform/files.h"

struct ProcessCalls {
    int (*pipe)(int ends[2]);
    pid_t (*fork)();
    pid_t (*waitpid)(pid_t pid, int* status, int options);
    int (*kill)(pid_t pid, int sig);
    int (*ppoll)(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
};
extern ProcessCalls ProcessSys;
// The real calls, for putting an entry back.
extern const ProcessCalls RealProcessSys;

struct ChildProcess {
    pid_t pid = -1;
    int err = -1;        // the read end of its standard error
    timespec started{};  // by the clock that gives files their times
};

// From here on the signals that end a run are taken for the children
// (ChildrenEndingSignal); ChildrenRestoreSignals gives them their course
// again.
void ChildrenCatchSignals();
void ChildrenRestoreSignals();
// The ending signal that came, 0 while none has.
int ChildrenEndingSignal();

// Starts job in a child process, its standard error a pipe to child.err,
// the descriptors of the other children closed there first; the child
// ends with exit code 0 when job returns.  False, with the failure, when it
// cannot be started.
bool ChildStart(const std::function<void()>& job, const std::vector<ChildProcess>& others, ChildProcess& child,
                FileFailure& why);

// Waits until one of the children's standard errors has something to read
// or has closed (fds[k].revents set), or a signal came: false then (EINTR),
// and on any other failure, with errno.
bool ChildrenWait(std::vector<pollfd>& fds);

// A read of what the child said: as read(2), restarted after a signal.
ssize_t ChildRead(const ChildProcess& child, char* bytes, std::size_t count);

// The end of a child whose standard error has closed: its pipe closed, its
// wait status.
int ChildReap(ChildProcess& child);

// Passes sig on to each child and waits for them all.
void ChildrenEndBy(const std::vector<ChildProcess>& children, int sig);
