// SPDX-License-Identifier: GPL-3.0-or-later
// How both programs end: what start-up acquired released in the reverse
// order, and the texts of the failures that end them.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/pm.h"

// Closes the mail file and the log file (one that is not open is left as it
// is), destroys the progress window, releases the queue and the window
// system, and ends the process with the code.
[[noreturn]] void ReleaseAndExit(HAB hab, HMQ hmq, ULONG code);

// "ファイル " + the file's name + ending, with the system's reason for the
// file's failure on a line of its own when there is one.
std::string FileMessage(const std::string& path, const char* ending, const FileFailure& failure = {});
// Why the log file could not be opened or created: another program holds
// it, or the system's reason for LogFile's failure.
std::string LogOpenMessage(const std::string& path);
// When the worker ran out of memory, the run's end as out of memory (the
// failure path's: its box or line, exit code 1); called once the log is
// closed with the lines converted.
void FailIfOutOfMemory();
// The system's reason for a failure, on a line of its own.
std::string ReasonLine(const FileFailure& failure);
// Loads the decode mode when the run asks for it, before the worker
// starts: empty, or the message that says why it cannot be had and which
// Debian package brings what is missing.
std::string DecodeModeFailure();
