// Threads of the platform layer: the stop points of a killed thread and the
// process-wide handling of unexpected failures.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "platform/pm.h"

// A thread killed with DosKillThread stops at its next stop point: every
// post, mail read and log write of that thread is one.  The thread unwinds
// from there (by an exception that only the thread's start routine
// catches), so it writes nothing more.  While no thread has been killed it
// costs one load of a global.
extern std::atomic<bool> PmKillPending;
void PmStopIfKilled();
inline void PmStopPoint() {
    if (PmKillPending.load(std::memory_order_relaxed)) PmStopIfKilled();
}

// An unexpected failure (an exception escaping, memory exhausted) in any
// thread: the main thread shows the error box on the desktop (MB_OK |
// MB_ERROR | MB_MOVEABLE) and the process ends with exit code 1.  From
// another thread the failure is handed to the main thread with
// WM_PMFAILURE, which the queue's consumer passes to PmCheckFailure.
[[noreturn]] void PmUnexpectedFailure(const std::string& what);
void PmCheckFailure();
// Shows the box and ends the process; main thread only (pm.cpp).
[[noreturn]] void PmShowFailure(const std::string& what);

// A private message, below WM_USER so that it is never merged.
constexpr ULONG WM_PMFAILURE = 0x0FFE;

// Routes escaping exceptions and processor faults to the failure path;
// called once by WinInitialize, which also makes its thread the main one.
void PmInstallFailureHandlers();
bool PmIsMainThread();

// The call that starts a thread, which tests replace to make it fail.
extern int (*PmStartThread)(pthread_t* handle, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
