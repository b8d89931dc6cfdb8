// SPDX-License-Identifier: GPL-3.0-or-later
// The run of one mail file into its log, as both programs make it, in this
// order: the mail file, once open, measured; the worker started once the
// log is open too; the message loop until WM_QUIT; the worker stopped and
// the mail file closed.  What comes between (the choice of the files, the
// window or the signals, the log's close and what is said at the end) is
// each program's own.
#pragma once

#include <string>

#include "platform/pm.h"

// Takes MailFile, just opened, as what the run reads: its size is what the
// progress counts against, and nothing of it is read yet.
void MeasureMail();
// Starts the worker on MailFile and LogFile, the run not finished: empty,
// or the text of why it cannot start (the log is left open).
std::string StartWorker();
// Dispatches the queue's messages until WM_QUIT, which the worker posts at
// its end (and the abort button, a closed window or a signal before it).
void RunMessageLoop(HAB hab);
// Stops the worker where it stands and closes the mail file; the log keeps
// everything produced until then and is closed by the program.  Doing it
// again does nothing, nor does it before the worker started.
void StopRun();
