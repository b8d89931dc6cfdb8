// SPDX-License-Identifier: GPL-3.0-or-later
// The signals that the window and terminal backends take: a handler writes
// each signal's number into a self-pipe, whose read end the backend's waits
// watch on the main thread.  And for nisaru-convert, which has no backend
// to take them, the signals that end its run, taken while it runs.
#pragma once

#include <csignal>

// The signals that end a run.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Catches sig with the handler and the flags, unless the caller of the
// process ignores it (nohup, a background job): then it stays ignored.
// Returns whether it was caught; old, where given, gets the action before.
bool CatchUnlessIgnored(int sig, void (*handler)(int), int flags, struct sigaction* old = nullptr);

// Opens the pipe and catches the signals that end a run, SIGINT, SIGTERM
// and SIGHUP (each left ignored when the caller of the process ignores it:
// nohup, a background job), without SA_RESTART, so that a blocking call of
// the main thread (the open of a pipe that waits for its other end) ends
// with EINTR.  SIGPIPE is ignored: a reader that goes away is a write
// failure, said as such.  False when the pipe cannot be made.
bool SignalsCatchStops();
// Catches one more signal through the pipe; interrupted calls go on.
void SignalCatch(int sig);
// The read end of the pipe: readable while signals wait to be taken.
int SignalPipeFd();
// The next signal that came, or 0 when none waits.
int SignalTake();

// From here on the signals that end a run (SIGINT, SIGTERM, SIGHUP, but one
// that the caller ignores) are taken: the first one posts WM_QUIT, so that
// the run stops as it ends, its log at a line end, and gives the rest their
// own course again (a second one ends the process at once).  The program
// then ends by it (SignalsEndBy).  False when they cannot be taken: they
// keep their course.
bool SignalsQuitTheRun();
// The signals' own course again; the signal that came, 0 when none did.
int SignalsStopTaking();
// Ends the process by the signal, as if it had taken its own course.
[[noreturn]] void SignalsEndBy(int sig);
