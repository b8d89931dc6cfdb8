// SPDX-License-Identifier: GPL-3.0-or-later
// How both programs open the log: the one decision between creating it,
// adding to it and refusing it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/nisaru.h"

// Whether to add to the log that exists at path (stream: a device or a
// pipe, which holds nothing to protect): the text of the refusal, or
// nothing to add to it.
using AppendDecision = std::string (*)(const std::string& path, bool stream);

// Where the user chose the encoding, which a refusal of the other one
// names: an option (--to) or the log dialog's check box.
enum class LogChoice { Option, CheckBox };

// Opens LogFile at path for a run that writes the encoding, after MailFile
// is open.  Refused, with nothing written: the mail file itself under any
// name; a directory; an existing log whose own text is in the other
// encoding (EncodingOfLog), saying how choice changes it; an existing log
// that askAppend refuses.  Otherwise an existing log is added to and a
// missing one created.  Returns the failure as a system text, empty when
// LogFile is open.
std::string OpenLogFile(const std::string& path, LogEncoding encoding, AppendDecision askAppend,
                        LogChoice choice = LogChoice::Option);

// The refusal of a log at path (shown as name) that is the mail file
// itself, under any name: empty when it is another file.
std::string MailIsLog(const std::string& path, const std::string& name);

// The encoding of the text a log holds already, seen in its last 64 KiB:
// where its bytes of 0x80 and above are all UTF-8 it is UTF-8, elsewhere
// Shift-JIS; Unknown where there are none (plain ASCII, to which either
// may be added) or the log is no regular file that can be read.
enum class LogTextEncoding { Unknown, ShiftJis, Utf8 };
LogTextEncoding EncodingOfLog(const std::string& path);

// Whether a log with the status log is up to date with its mail (a file,
// or a folder's message files): newer than the mail's newest file, and
// for a folder than the folders its files are listed from, whose times
// tell of a message moved in (which keeps its own time) or removed.  Never
// for standard input, nor for a mail that cannot be looked at.  A log
// that a run left incomplete is given the time 0 (LogMarkIncomplete), so
// that it is never up to date.
bool LogIsUpToDate(const struct stat& log, const std::string& mail, const std::vector<std::string>& messages);
// Whether another run (or program) holds the log at path locked, as a run
// writing it does.
bool LogInUse(const std::string& path);
// Gives the log at path the time 0, unless it is no regular file (a link
// is not followed); false when that fails.
bool LogMarkIncomplete(const std::string& path);
