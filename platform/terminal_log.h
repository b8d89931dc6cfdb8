// SPDX-License-Identifier: GPL-3.0-or-later
// The log shown on a terminal whose locale reads neither UTF-8 nor
// Shift-JIS (EUC-JP, say): the log is written in UTF-8 into a pipe, and a
// thread of its own writes what comes out of the pipe to the terminal in
// the locale's encoding, converted by iconv (what that encoding lacks
// transliterated).  Main thread only.
#pragma once

#include "platform/files.h"

// Starts the thread that shows the pipe's UTF-8 on terminal in codeset;
// the pipe's write end, for the log, goes into logFd.  False when the
// converter, the pipe or the thread cannot be had: errno says why.
bool TerminalLogStart(int terminal, const char* codeset, int& logFd);
// Once the log is closed: closes the pipe's write end and waits until the
// thread has shown everything and ended.  The first failure of the
// terminal's writes, none when everything reached it.
FileFailure TerminalLogFinish();
