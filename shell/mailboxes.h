// SPDX-License-Identifier: GPL-3.0-or-later
// Many mail files and folders converted into a folder of logs
// (nisaru-convert --output-dir DIR MAIL|FOLDER...).
//
// A mail file given by itself becomes DIR/<its name>.log, one found in a
// folder given DIR/<its path below that folder>.log (below DIR/<the
// folder's name> where several are given); a compressed file's suffix
// (.gz, .bz2, .xz, .zst) is dropped first.  A folder is walked: a file
// whose first line begins with "From " (after decompression) is a mail
// file; a Thunderbird folder X.sbd holds what goes to X/, beside X.log; an
// Apple Mail export X.mbox its mailbox in the file mbox, for X.log; a
// Maildir (a folder with cur/ and new/ or tmp/), an MH folder (numbered
// message files) or a folder of message files (.eml, .emlx) F makes the one
// log F.log, its messages one after another.  Everything else is skipped
// and counted.  Each file is converted once, however it is reached.  Each log is converted in a
// child process of its own, several at once, the processors shared out
// between them as threads of their conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "shell/mail_looks.h"

// --- Many files into a folder of logs ----------------------------------------

// One conversion of the many.
struct MailboxJob {
    std::string mail;                   // the mail file, or the Maildir or MH folder
    std::vector<std::string> messages;  // a folder's message files in their order; empty for a mail file
    std::string log;
    bool oneThread = false;  // read from start to end only (compressed, or a folder)
    int threads = 1;         // its share of the processors
};

// What a conversion did.
struct MailboxCounts {
    std::int64_t messages = 0;
    std::int64_t bytesRead = 0;
    std::int64_t bytesWritten = 0;
    bool upToDate = false;  // --update: the log was newer than the mail, and left alone
};

// Converts one job in this process as the two-name form converts a file:
// returns once the log is written and closed, with the counts; a failure
// ends the process with exit code 1 after its message on standard error.
using ConvertJob = void (*)(const MailboxJob& job, MailboxCounts& counts);

struct MailboxRun {
    std::vector<std::string> inputs;  // mail files and folders, as given
    std::string outputDir;
    int processors = 0;     // to share out; 0: those the process may run on
    bool terminal = false;  // a progress line, the skipped files and a summary on standard error
    bool update = false;    // a log newer than its mail is left alone, an older one replaced
};

// Walks the inputs, converts every mail file found, and ends with the
// failures on standard error (and on a terminal the skipped files and the
// summary).  Returns the exit code: 1 when anything failed, a log that
// exists already without --append included.
int ConvertMailboxes(const MailboxRun& run, ConvertJob convert);

// A message of nisaru-convert as it goes to standard error: the program's
// name, the text in the locale's encoding on one line.
std::string MessageLine(const std::string& text);
// The progress line on standard error, drawn over its last state: the
// text as std::printf writes it with the format and the arguments.
void DrawStatusLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What a run did, for its summary: the messages, the bytes read and
// written, and the seconds it took.
std::string CountsText(const MailboxCounts& counts, double seconds);
