// SPDX-License-Identifier: GPL-3.0-or-later
// The failure path: how the process dies of an unexpected failure in any
// thread (an exception escaping, memory exhausted, a processor fault).
// Every such end is here.
#pragma once

#include <string>
#include <string_view>

#include "platform/pm_defs.h"

// Routes escaping exceptions and processor faults to the failure path;
// called once by WinInitialize, which also makes its thread the main one.
void PmInstallFailureHandlers();
bool PmIsMainThread();

// The box that shows the failure, the backend's: WinInitialize sets it
// once the backend is chosen.  Without one the reason goes to standard
// error.
extern void (*PmFailureBox)(std::string_view text);

// An unexpected failure: the main thread shows the error box on the
// desktop (MB_OK | MB_ERROR | MB_MOVEABLE) and the process ends with exit
// code 1.  From another thread the failure is handed to the main
// thread with WM_PMFAILURE, which the queue's consumer passes to
// PmCheckFailure, and the calling thread waits for the end.
[[noreturn]] void PmUnexpectedFailure(const std::string& what);
void PmCheckFailure();
// From the catch block of a thread's start routine: hands the exception
// being handled to the main thread as PmUnexpectedFailure does, and lets
// the thread go on to its end.
void PmHandOverException();

// A private message, below WM_USER so that it is never merged.
constexpr ULONG WM_PMFAILURE = 0x0FFE;
