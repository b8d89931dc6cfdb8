// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer over POSIX calls, each one taken from FileSys.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/thread.h"

namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr off_t kTailScan = 128;
constexpr char kEndOfFileMark = 0x1A;

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealStat(const char* path, struct stat* st) { return ::stat(path, st); }
void* RealAllocate(std::size_t alignment, std::size_t size) { return std::aligned_alloc(alignment, size); }

bool Fail(FileFailure& f, const char* op, int error) {
    if (f.error == 0) {
        f.error = error;
        f.failedOp = op;
    }
    return false;
}

bool Fail(FileFailure& f, const char* op) { return Fail(f, op, errno); }

// Waits until a non-blocking descriptor is ready for events.  A killed
// thread is interrupted here by its signal and stops when stoppable.
bool WaitUntilReady(FileFailure& f, int fd, short events, bool stoppable) {
    pollfd p{fd, events, 0};
    while (FileSys.poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return Fail(f, "poll");
        if (stoppable) PmStopPoint();
    }
    return true;
}

// Writes all of count bytes, going on after short and interrupted writes.
// A killed thread stops here while none of the bytes is out (a pipe that
// nobody reads does not hold it); once some are, it goes on until all
// are, so that the log ends at the end of a write, and stops at its next
// stop point.  A reader that goes away ends the write with an error.
bool WriteAll(OutputFile& f, const char* bytes, std::size_t count) {
    bool begun = false;
    while (count > 0) {
        ssize_t n = FileSys.write(f.fd, bytes, count);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!WaitUntilReady(f, f.fd, POLLOUT, !begun)) return false;
                continue;
            }
            if (errno != EINTR) return Fail(f, "write");
            if (!begun) PmStopPoint();
            continue;
        }
        if (n == 0) {
            errno = EIO;
            return Fail(f, "write");
        }
        begun = true;
        bytes += n;
        count -= static_cast<std::size_t>(n);
        f.written += n;
    }
    return true;
}

// A log may be a regular file, a pipe or a character device.
bool IsLogKind(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode); }

enum class Side { Mail, Log };

// Why a file of this kind is refused, 0 when it is not: a directory is
// neither read nor written as a file (open() would give one for reading),
// and the log must be of a log's kind.
int Refusal(const struct stat& st, Side side) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (side == Side::Log && !IsLogKind(st)) return kFileNotALog;
    return 0;
}

// Opens path and takes its status into st; a file that Refusal refuses is
// closed again.  A failure is recorded as the open's, except a failed fstat
// of the log, which is what takes the size of its tail ("stat").  Returns
// the descriptor, -1 after a failure.
int OpenChecked(FileFailure& f, const std::string& path, int flags, Side side, struct stat& st) {
    const int fd = FileSys.open(path.c_str(), flags, 0);
    if (fd < 0) {
        Fail(f, "open");
        return -1;
    }
    if (FileSys.fstat(fd, &st) != 0)
        Fail(f, side == Side::Log ? "stat" : "open");
    else if (const int refusal = Refusal(st, side))
        Fail(f, "open", refusal);
    else
        return fd;
    FileSys.close(fd);
    return -1;
}

// Takes the exclusive lock of a regular log, without waiting for it.
// Devices and pipes hold nothing to protect and are never locked.
bool LockLog(OutputFile& f, int fd) {
    while (FileSys.flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return Fail(f, "lock", errno == EWOULDBLOCK ? kFileInUse : errno);
    }
    return true;
}

void StartOutput(OutputFile& f, int fd, bool owns) {
    f.fd = fd;
    f.ownsFd = owns;
    f.buffer = NewFileBlock(kBlock);
}

}  // namespace

FileBlock NewFileBlock(std::size_t size) {
    constexpr std::size_t kPage = 4096;
    auto* p = static_cast<char*>(FileSys.allocate(kPage, (size + kPage - 1) / kPage * kPage));
    if (!p) throw std::bad_alloc();
    return FileBlock(p);
}

const FileSystemCalls RealFileSys = {RealOpen, ::read,  ::pread,     ::write, ::close, ::fstat,
                                     RealStat, ::lseek, ::ftruncate, ::flock, ::poll,  RealAllocate};
FileSystemCalls FileSys = RealFileSys;

void FileOpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open, so the lowest free descriptor is fd.
        const int null = open("/dev/null", O_RDONLY);
        if (null == fd) continue;
        const char* what = null < 0 ? std::strerror(errno) : "opened on another descriptor";
        char line[256];
        const int n = std::snprintf(line, sizeof line, "%s: /dev/null: %s\n", program_invocation_short_name, what);
        ssize_t ignored = write(STDERR_FILENO, line, static_cast<std::size_t>(std::max(n, 0)));
        (void)ignored;
        _exit(1);
    }
}

bool InputOpen(InputFile& f, const std::string& path) {
    f = InputFile{};
    f.path = path;
    struct stat st {};
    const int fd = OpenChecked(f, path, O_RDONLY | O_CLOEXEC, Side::Mail, st);
    if (fd < 0) return false;
    f.fd = fd;
    f.ownsFd = true;
    if (S_ISREG(st.st_mode)) f.openedSize = static_cast<std::int64_t>(st.st_size);
    return true;
}

void InputAdopt(InputFile& f, int fd, const std::string& name) {
    f = InputFile{};
    f.fd = fd;
    f.path = name;
    struct stat st {};
    if (FileSys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileSys.lseek(fd, 0, SEEK_CUR) == 0)
        f.openedSize = static_cast<std::int64_t>(st.st_size);
}

bool InputSeek(InputFile& f, std::int64_t offset) {
    if (FileSys.lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(f, "seek");
    f.position = offset;
    return true;
}

std::int64_t InputSize(InputFile& f) {
    struct stat st {};
    if (FileSys.fstat(f.fd, &st) != 0) {
        Fail(f, "stat");
        return 0;
    }
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
}

std::size_t InputRead(InputFile& f, char* buffer, std::size_t count) {
    PmStopPoint();
    if (f.error != 0) return 0;
    for (;;) {
        ssize_t n = FileSys.read(f.fd, buffer, count);
        if (n > 0) {
            f.position += n;
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            if (count > 0 && f.position < f.openedSize) Fail(f, "read", kFileShrank);
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitUntilReady(f, f.fd, POLLIN, true)) return 0;
            continue;
        }
        if (errno != EINTR) {
            Fail(f, "read");
            return 0;
        }
        PmStopPoint();
    }
}

std::size_t InputReadAt(const InputFile& f, char* buffer, std::size_t count, std::int64_t offset, int& error) {
    for (;;) {
        ssize_t n = FileSys.pread(f.fd, buffer, count, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) {
            error = errno;
            return 0;
        }
    }
}

void InputClose(InputFile& f) {
    if (f.fd >= 0 && f.ownsFd) FileSys.close(f.fd);
    f.fd = -1;
}

bool InputIsFile(InputFile& f, const std::string& path) {
    struct stat a {}, b {};
    if (f.fd < 0 || FileSys.fstat(f.fd, &a) != 0 || FileSys.stat(path.c_str(), &b) != 0) return false;
    // Only a regular file loses what is still to be read when it is written;
    // a terminal or /dev/null may well be both ends.
    return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool OutputExists(const std::string& path) {
    struct stat st {};
    return FileSys.stat(path.c_str(), &st) == 0;
}

bool OutputIsStream(const std::string& path) {
    struct stat st {};
    return FileSys.stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

bool OutputCreate(OutputFile& f, const std::string& path) {
    f = OutputFile{};
    f.path = path;
    int fd = FileSys.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(f, "create");
    if (!LockLog(f, fd)) {
        FileSys.close(fd);
        return false;
    }
    StartOutput(f, fd, true);
    return true;
}

bool OutputAppend(OutputFile& f, const std::string& path) {
    f = OutputFile{};
    f.path = path;
    // What the name is decides how it is opened; a block device is not
    // opened at all.
    struct stat st {};
    if (FileSys.stat(path.c_str(), &st) != 0) return Fail(f, "open");
    if (const int refusal = Refusal(st, Side::Log)) return Fail(f, "open", refusal);
    const bool regular = S_ISREG(st.st_mode);
    const int fd = OpenChecked(f, path, (regular ? O_RDWR : O_WRONLY) | O_APPEND | O_CLOEXEC, Side::Log, st);
    if (fd < 0) return false;
    auto fail = [&](const char* op, int error) {
        Fail(f, op, error);
        FileSys.close(fd);
        return false;
    };
    // Replaced between the look and the open by a log of the other kind.
    if (S_ISREG(st.st_mode) != regular) return fail("open", kFileNotALog);
    if (!regular) {
        StartOutput(f, fd, true);
        return true;
    }
    // Locked before the cut, which is a write.
    if (!LockLog(f, fd)) {
        FileSys.close(fd);
        return false;
    }
    off_t size = st.st_size;
    off_t start = size > kTailScan ? size - kTailScan : 0;
    char tail[kTailScan];
    std::size_t got = 0;
    while (static_cast<off_t>(got) < size - start) {
        ssize_t n = FileSys.pread(fd, tail + got, static_cast<std::size_t>(size - start) - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("read", errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // An end-of-file mark stands behind the last line end: a 0x1A that an
    // LF follows is a byte of a line (the log's own lines may hold one).
    const char* lastLine = tail;
    if (const void* lf = memrchr(tail, '\n', got)) lastLine = static_cast<const char*>(lf) + 1;
    if (const void* mark = std::memchr(lastLine, kEndOfFileMark, got - static_cast<std::size_t>(lastLine - tail))) {
        off_t cut = start + (static_cast<const char*>(mark) - tail);
        if (FileSys.ftruncate(fd, cut) != 0) return fail("truncate", errno);
    }
    // Writes go to the end anyway; the position says where they begin.
    if (FileSys.lseek(fd, 0, SEEK_END) < 0) return fail("seek", errno);
    StartOutput(f, fd, true);
    return true;
}

void OutputAdopt(OutputFile& f, int fd, const std::string& name) {
    f = OutputFile{};
    f.path = name;
    StartOutput(f, fd, false);
}

void OutputWrite(OutputFile& f, const char* bytes, std::size_t count) {
    PmStopPoint();
    if (f.error != 0 || f.fd < 0) return;
    if (count <= kBlock - f.used) {
        std::memcpy(f.buffer.get() + f.used, bytes, count);
        f.used += count;
        if (f.used == kBlock) {
            f.used = 0;
            WriteAll(f, f.buffer.get(), kBlock);
        }
        return;
    }
    // The buffered lines go first, on their own; then lines of a block or
    // more go out as they stand, fewer take the emptied buffer.
    const std::size_t buffered = f.used;
    f.used = 0;
    if (buffered > 0 && !WriteAll(f, f.buffer.get(), buffered)) return;
    if (count >= kBlock) {
        WriteAll(f, bytes, count);
        return;
    }
    std::memcpy(f.buffer.get(), bytes, count);
    f.used = count;
}

char* OutputReserve(OutputFile& f, std::size_t count) {
    PmStopPoint();
    if (f.error != 0 || f.fd < 0 || count > kBlock) return nullptr;
    if (count > kBlock - f.used) {
        std::size_t full = f.used;
        f.used = 0;
        if (!WriteAll(f, f.buffer.get(), full)) return nullptr;
    }
    return f.buffer.get() + f.used;
}

std::size_t OutputRoom(const OutputFile& f) { return kBlock - f.used; }

void OutputCommit(OutputFile& f, std::size_t count) {
    f.used += count;
    if (f.used == kBlock) {
        f.used = 0;
        WriteAll(f, f.buffer.get(), kBlock);
    }
}

bool OutputClose(OutputFile& f) {
    if (f.fd < 0) return true;
    if (f.error == 0 && f.used > 0) WriteAll(f, f.buffer.get(), f.used);
    f.used = 0;
    if (f.ownsFd && FileSys.close(f.fd) != 0) Fail(f, "close");
    f.fd = -1;
    f.buffer.reset();
    return f.error == 0;
}

std::string FileErrorReason(const char* failedOp, int error) {
    const char* reason = error == kFileShrank   ? "the file became shorter while it was read"
                         : error == kFileInUse  ? "the file is in use by another program"
                         : error == kFileNotALog ? "not a regular file, pipe or character device"
                                                 : std::strerror(error);
    return std::string(failedOp ? failedOp : "I/O") + ": " + reason;
}
