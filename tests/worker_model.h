// SPDX-License-Identifier: GPL-3.0-or-later
// A byte-at-a-time reading of the worker's rules, deliberately simple, for
// the worker's tests and its fuzz target to compare the real worker with;
// and the memory files that both run the worker on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How often the rules that matter most were met, so that a comparison can
// tell whether its mail reached them.
struct ModelCounts {
    bool classic = false;  // the first line separates the messages the classic way
    int messages = 0;      // separators, and the lines ahead of the first one
    int separators = 0;
    int classicSeparators = 0;  // of separators: in a classic mail file, after the first line
    int headerBoundaries = 0;
    int nestedBoundaries = 0;
    int droppedLines = 0;
};

// The log file that the mail gives, in Shift-JIS or in UTF-8 (each line
// through the engine's line converter).
std::string ModelConvert(std::string_view mail, ModelCounts* counts = nullptr, bool utf8 = false);

// Where each line ends (the count of bytes up to and including it): one per
// LF, and one more at the end when the mail does not end with an LF.
std::vector<std::int64_t> LineEnds(std::string_view mail);

// A memory file holding bytes, its offset at 0, and the whole content of
// one; any failure ends the process with the reason on standard error.
[[noreturn]] void Die(const char* what);
int MemoryFile(std::string_view bytes);
std::string MemoryFileContent(int fd);

// The worker's two files as memory files: MailFile holding the mail and
// LogFile empty, with MailSize, BytesRead and Finished set as the shell
// sets them.  After the run, once both are closed, TakeLog returns what
// the log holds and closes the memory files.
struct WorkerFiles {
    int mail;
    int log;
};
WorkerFiles OpenWorkerFiles(std::string_view mail);
std::string TakeLog(WorkerFiles files);

// Takes every message the worker posted from the queue, where the posts are
// not what is tested.
void DrainQueue();

// FileSys.pread for the tests of failed reads: a read of the mail that takes
// in FailingOffset fails with EIO, at whatever offset and by whichever thread
// it is made (none while FailingOffset is -1).
extern std::int64_t FailingOffset;
ssize_t FailingPread(int fd, void* buffer, std::size_t count, off_t offset);
