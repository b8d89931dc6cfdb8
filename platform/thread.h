// SPDX-License-Identifier: GPL-3.0-or-later
// Threads and the process: DosCreateThread, DosKillThread, DosExit and
// DosExitList over POSIX threads, and the stop points of a killed thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/pm_defs.h"

// A killed thread stops at its next call into this layer (a post, a file
// read or a log write) and writes nothing after that; DosKillThread returns
// once it has stopped.  A thread that cannot be created leaves the system's
// reason in errno.  The asynchronous signals reach the main thread only.
APIRET DosCreateThread(TID* tid, PFNTHREAD proc, std::uintptr_t param, ULONG flags, ULONG stackSize);
APIRET DosKillThread(TID tid);
// Waits for the thread to end of itself, as PM's DosWaitThread with
// DCWW_WAIT does.
APIRET DosWaitThread(TID tid);
[[noreturn]] void DosExit(ULONG action, ULONG result);
// The exit list: routines (EXLST_ADD) that run, in the order added, when
// something other than DosExit ends a process that has started a thread (a
// library calling exit(), as Qt does when the display goes away), before
// any static object the threads could use is destroyed.  Each gets the
// reason (TC_EXIT) and calls DosExitList(EXLST_EXIT, nullptr) when done;
// then a line on standard error says so and the process ends with exit
// code 1.  DosExit does not run the list.
APIRET DosExitList(ULONG orderCode, PFNEXITLIST routine);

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

// The address space that the process may still take under its limit
// (ulimit -v), INT64_MAX where there is none.
std::int64_t PmAddressRoom();

// The stack a thread is given for the bytes it asks for: more under the
// sanitizers, whose frames take room of their own, and never less than
// the system's least.
std::size_t PmStackBytes(std::size_t asked);

// The call that starts a thread, which tests replace to make it fail.
extern int (*PmStartThread)(pthread_t* handle, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
