// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer: the mail file read in large blocks (decompressed where
// it is compressed, or joined from a folder's message files), the log file
// written through a 64 KiB buffer, and the existence, create and append
// rules.
//
// Every system call goes through FileSys, a table that tests replace entry
// by entry to make a call fail (no mocks of our own logic).  Every failure
// saves errno at once and records it with the operation as the file's
// FileFailure; FileErrorReason turns them into "operation: reason".
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/decompress.h"

// Page-aligned memory for file data: the kernel copies to and from aligned
// buffers several times faster than to the odd addresses malloc gives.
struct FileBlockFree {
    void operator()(char* p) const { std::free(p); }
};
using FileBlock = std::unique_ptr<char[], FileBlockFree>;
FileBlock NewFileBlock(std::size_t size);

struct FileSystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buffer, std::size_t count);
    ssize_t (*pread)(int fd, void* buffer, std::size_t count, off_t offset);
    ssize_t (*write)(int fd, const void* buffer, std::size_t count);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*ftruncate)(int fd, off_t length);
    int (*flock)(int fd, int operation);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
    // Folders (platform/folders.h).
    DIR* (*opendir)(const char* path);
    dirent* (*readdir)(DIR* folder);
    int (*closedir)(DIR* folder);
    int (*lstat)(const char* path, struct stat* st);
    int (*mkdir)(const char* path, mode_t mode);
    // The memory of file blocks (NewFileBlock), which tests make run out.
    void* (*allocate)(std::size_t alignment, std::size_t size);
    // Mappings of a mail file (InputMap).
    void* (*mmap)(void* address, std::size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, std::size_t length);
};
extern FileSystemCalls FileSys;
// The real calls, for putting an entry back.
extern const FileSystemCalls RealFileSys;

// The first failure of a file, which InputFile and OutputFile share: the
// errno it saved, or one of the errors of our own below, and the operation
// that failed; 0 and null while there is none.  Later failures are not
// recorded: the first one says why.
struct FileFailure {
    int error = 0;
    const char* failedOp = nullptr;
    const char* detail = nullptr;  // kFileDamaged: what is wrong, a static text
};
// Records error, with the operation op, as f's failure unless it has one
// already; false, for a failing call to return.
bool FileFail(FileFailure& f, const char* op, int error);

// Errors of our own beside the errno values: a regular file that ended
// short of its size when opened; a log that another program holds locked;
// a log that is no regular file, pipe or character device (a block device
// would be written from its start).
constexpr int kFileShrank = -1;
constexpr int kFileInUse = -2;
constexpr int kFileNotALog = -3;
// Compressed data that is damaged or cut short; the operation names the
// compression, the detail says what the library found.
constexpr int kFileDamaged = -4;
// A symbolic link where a folder or a log is made and no link is followed.
constexpr int kFileLinked = -5;

// A compressed file's state: the library's, and the compressed bytes read
// ahead of it.
struct InputDecoding {
    Compression kind = Compression::None;
    DecompressorPtr state;
    FileBlock raw;
    std::size_t at = 0;
    std::size_t end = 0;
    bool rawEnded = false;
};

// A folder's message files, read as one mail file.
struct InputMessages {
    std::vector<std::string> files;  // in the order they are read
    std::size_t next = 0;            // the next one to open
    std::int64_t totalSize = 0;      // their sizes when the folder was opened
    bool lineOpen = false;           // what was handed out ends inside a line
    std::vector<std::string> gone;   // message files of a Maildir gone for good, skipped
    // Where a Maildir's message files were when its cur/ and new/ were last
    // listed (at the first one found moved): each by its unique name.  A
    // mail reader moves every one of them when it opens the folder, and
    // one listing then finds them all.
    std::string listedMaildir;  // its folder ("Maildir/")
    std::unordered_map<std::string, std::string> byUniqueName;
};

struct InputFile : FileFailure {
    int fd = -1;
    bool ownsFd = false;
    std::string path;
    std::int64_t openedSize = -1;  // a regular file's size when opened; -1: not checked (a pipe)
    std::int64_t position = 0;     // bytes read so far, of the file itself (compressed ones, of every message file)
    std::int64_t fileStart = 0;    // the position where the file being read began
    std::int64_t messageEnd = -1;  // of an .emlx file, where its message ends (its property list is not read)
    bool sniffed = false;          // whether it is compressed is known
    InputDecoding decoding;
    std::string pending;        // handed out before reading on: bytes read to tell the compression,
    std::size_t pendingAt = 0;  // a separator line, a line end
    InputMessages messages;
    std::string firstBytes;  // the first kFirstBytesKept handed out, for a look at what a pipe holds
};
constexpr std::size_t kFirstBytesKept = 4096;

struct OutputFile : FileFailure {
    int fd = -1;
    bool ownsFd = false;
    std::string path;
    FileBlock buffer;  // 64 KiB while open
    std::size_t used = 0;
    std::int64_t written = 0;  // bytes that reached the file
    int replacedFd = -1;       // of a replacement: the log it replaces, held locked
};

// Opens every one of the descriptors 0, 1 and 2 that is closed on /dev/null,
// read-only, so that no file opened later takes its place: reading a closed
// standard input then gives the end of input (a mail file read from it
// fails with EBADF: InputAdopt), writing a closed standard output or error
// fails with EBADF.  Called first thing by both programs,
// before the options are read, and again by WinInitialize.
void FileOpenStandardDescriptors();

// Reads and writes of a descriptor that is non-blocking (an inherited
// standard input or output may be) wait until it is ready and go on; that
// wait is a stop point of a killed thread.

// Opens path read-only; a directory is refused (EISDIR).  A regular file
// is read to its real end, which a mail program may move on meanwhile; one
// that ends short of the size it had when opened has lost what the log
// would have held.  A compressed file (gzip, bzip2, xz, zstd: see
// decompress.h) is read decompressed; a regular one is told at the open,
// anything else by its first bytes when they are read.
bool InputOpen(InputFile& f, const std::string& path);
// Takes an already open descriptor (standard input); it is not closed.  A
// regular file read from its start is read as one from InputOpen is; of
// anything else the size is not checked.  A standard descriptor that was
// closed when the program started fails at the first read (EBADF).
void InputAdopt(InputFile& f, int fd, const std::string& name);
// Moves the read position of a regular file, neither compressed nor
// joined, to offset: where the reads of a file read at several places at
// once end, or where reading goes on after them.  A failure is recorded as
// the seek's.
bool InputSeek(InputFile& f, std::int64_t offset);
// Opens the message files of a folder (a Maildir, an MH folder) as one mail
// file: the files one after another in the order given, each behind a
// separator line of its own, "From - " and the file's modification time as
// mail programs write it ("From - Sat Jan 03 12:34:56 2004", local time),
// unless its first line begins with "From - " already; a file that does
// not end in a line end gets one.  Each file may be compressed.  A file
// named .emlx (.partial.emlx) is read as Apple Mail stores a message: a
// line with the message's length in bytes, then the message, as far as the
// file holds it, and behind it a property list that is not read.  A file is
// opened when it is reached; when one fails, path names it.  A Maildir's
// message file (in cur/ or new/) that is gone may have been moved by a mail
// reader that saw it: it is looked for in both under its unique name (the
// name up to a colon), and where it is gone for good, skipped and listed
// in messages.gone.
bool InputOpenMessages(InputFile& f, const std::string& folder, std::vector<std::string> files);
// Whether what is read is not the file's own bytes (decompressed, or joined
// from message files): it can only be read from start to end, and position
// counts the file's own bytes.
bool InputIsTransformed(const InputFile& f);
// Size in bytes of a regular file (compressed or not; of a folder's message
// files, their sum when opened); 0 for a pipe or terminal.
std::int64_t InputSize(InputFile& f);
// Reads up to count bytes; returns 0 at the end of the file and on failure
// (then f.error is set).  Interrupted reads are retried.  For a file from
// InputOpen, an end before its size when opened is a failure (kFileShrank).
// Of compressed data the bytes before the damage are handed out first.
std::size_t InputRead(InputFile& f, char* buffer, std::size_t count);
// Reads count bytes at offset, for several threads at once: f is not
// changed.  Returns fewer only at the end of the file (a file system may
// give fewer than asked for: reading goes on), 0 on failure, when error is
// set to errno.  Interrupted reads are retried.
std::size_t InputReadAt(const InputFile& f, char* buffer, std::size_t count, std::int64_t offset, int& error);
// A regular file's bytes seen in memory, without the copy that a read
// makes: [from, from + size) of the file at bytes.  When the file is cut
// short while it is mapped, its bytes from the cut on read as zeros (a
// page wholly behind the cut faults, one that the cut goes through does
// not), or for a while still as they were: the lines read from a view
// count only once InputViewEnd has looked at the file after them.
struct InputView {
    const char* bytes = nullptr;
    std::size_t size = 0;
    std::int64_t from = 0;
    void* mapped = nullptr;  // the whole mapping, from a page start; null while there is none
    std::size_t mappedSize = 0;
};
// Maps the bytes of f from its read position to its size now; false, and
// nothing recorded, where there is nothing to map or the system will not
// (a pipe, compressed or joined input, a mapping held already, a cut that
// could not be watched for): f is then read.  The read position is not
// moved.
bool InputMap(InputFile& f, InputView& view);
// How far the view's bytes before the file's offset to, read before this
// look at the file, are the file's: to, or less where the file is shorter
// now (it was cut while it was read: the bytes from its end on may have
// read as zeros, or still as they were) or a page of the view could not be
// read (it reads as zeros).  Then the failure is recorded: a cut as a
// read's at the cut (kFileShrank), a page the system could not read with
// the system's reason, a stat that could not tell as the stat's (and none
// of the bytes since the last look count).
std::int64_t InputViewEnd(InputFile& f, const InputView& view, std::int64_t to);
// The same for one of several readers of the view (the pool's threads):
// the failure is recorded in failure, f is not changed.
std::int64_t InputViewEnd(const InputFile& f, const InputView& view, std::int64_t to, FileFailure& failure);
// The file's bytes [from, to) are read no more: the pages that hold them
// leave the process's memory (the file keeps them), so that what it holds
// of the file does not grow with the file.  The system maps a file's pages
// in groups around the one read (64 KiB of them, or a whole large page of
// its cache, up to 2 MiB): a group that holds bytes behind to stays, since
// reading them would map it again, whole.
void InputViewRelease(const InputView& view, std::int64_t from, std::int64_t to);
constexpr std::int64_t kViewGroup = std::int64_t{2} << 20;
void InputUnmap(InputView& view);
// Closing a file that is not open does nothing.
void InputClose(InputFile& f);
// Whether f and the file at path are one regular file (also through links),
// which writing would change under the reader.  Devices and pipes never are.
bool InputIsSameFileAs(InputFile& f, const std::string& path);

// A file of the process's own for bytes set aside that would take too much
// memory: created at the first append in the folder TMPDIR names (else
// /tmp) without a name (O_TMPFILE), so that it is gone however the process
// ends.  A failure is recorded with an operation that names the file as a
// temporary one; after it nothing more is done.
struct TempFile : FileFailure {
    int fd = -1;
    std::int64_t size = 0;  // the bytes appended since it was emptied
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
};
bool TempFileAppend(TempFile& f, const char* bytes, std::size_t count);
// Reads up to count bytes at offset, fewer only at its end; 0 on failure.
std::size_t TempFileReadAt(TempFile& f, char* buffer, std::size_t count, std::int64_t offset);
// Makes it empty again, for the next bytes.
bool TempFileEmpty(TempFile& f);

// True when something exists at path (stat succeeds): the log is then
// appended to.  A name that cannot be looked up is left to the create,
// which never replaces a file and fails with the true reason.
bool OutputExists(const std::string& path);
// True for a character device or a pipe (/dev/null, a FIFO): such a log is
// written to, it holds nothing that could be overwritten.
bool OutputIsStream(const std::string& path);
// A log that is a regular file is opened for appending (O_APPEND: the lines
// another program adds meanwhile are never overwritten) and held under an
// exclusive lock (flock) until it is closed; one that another program holds
// locked fails with kFileInUse before anything is written to it.

// Creates a new file; fails if one appeared meanwhile (never replaces).
bool OutputCreate(OutputFile& f, const std::string& path);
// Opens an existing file for appending: a regular file, a pipe or a
// character device, anything else fails with kFileNotALog (a directory
// with EISDIR).  A pipe is opened for writing only, so the open waits for
// its reader (a signal to the waiting thread ends the wait with EINTR) and
// a reader that leaves is a write failure.  Of a regular file, once it is
// locked, an end-of-file mark is a 0x1A among its last 128 bytes with no LF
// after it; when there is one, the file is cut at the first of them first.
bool OutputAppend(OutputFile& f, const std::string& path);
// A new log in place of the regular file at path, for a run that converts
// it again: the old log is held locked (kFileInUse where another program
// holds it: a second run into it ends at once) and its status taken into
// old; the new one is written as a file without a name in its folder,
// with its permissions.  OutputReplace puts it in the old one's place;
// closed without that, or the process ended, it is gone and the old log
// whole.  A link is not followed (ELOOP).
bool OutputCreateReplacement(OutputFile& f, const std::string& path, struct stat& old);
// Writes out a replacement and renames it over the log it replaces; false
// on failure, the old log then left whole.
bool OutputReplace(OutputFile& f);
// Takes an already open descriptor (standard output); it is not closed.
void OutputAdopt(OutputFile& f, int fd, const std::string& name);
// Writes of the log are whole lines: every write of the file ends at a line
// end (but for a line longer than the buffer, which goes out whole), so
// that a line another program appends meanwhile lands between two lines.
// A write once begun is finished, also when its thread is killed meanwhile
// (one that has not begun stops at once, so that a pipe nobody reads does
// not hold a killed thread): the log ends with the lines of its last
// write, not inside one of them.
//
// Buffered write of whole lines; the buffer goes out when it is full, and
// bytes too many for its room go out straight behind it.  After a failure
// nothing more is written: the file keeps what reached it before.
void OutputWrite(OutputFile& f, const char* bytes, std::size_t count);
// Room for count bytes at the end of the buffer, which is written out first
// when it lacks the room; null when count exceeds a block or the file has
// failed.  OutputCommit then takes the bytes actually put there, which end
// at a line end.
char* OutputReserve(OutputFile& f, std::size_t count);
void OutputCommit(OutputFile& f, std::size_t count);
// Takes the bytes in the buffer from the log's offset at on (counted as
// written is, then the buffer's) back out; what was written stays.
void OutputTakeBack(OutputFile& f, std::int64_t at);
// The room that OutputReserve gives without writing the buffer out first.
std::size_t OutputRoom(const OutputFile& f);
// Writes out the buffer and closes; false when that or an earlier write
// failed.  Closing a file that is not open does nothing and returns true.
bool OutputClose(OutputFile& f);

// "operation: reason" for a recorded failure: an errno value as strerror
// says it, in the locale's language and encoding (LocaleText marks it
// inside a system text); an error of our own in its text of our own,
// translated as the program's other messages are, or for kFileDamaged the
// detail.
std::string FileErrorReason(const char* failedOp, int error, const char* detail = nullptr);
