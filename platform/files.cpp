// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer over POSIX calls, each one taken from FileSys.
#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/folders.h"
#include "platform/robust.h"
#include "platform/text.h"
#include "platform/thread.h"

bool FileFail(FileFailure& f, const char* op, int error) {
    if (f.error == 0) {
        f.error = error;
        f.failedOp = op;
    }
    return false;
}

namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr off_t kTailScan = 128;
constexpr char kEndOfFileMark = 0x1A;
constexpr std::size_t kSeparatorBytes = 7;  // "From - "

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealStat(const char* path, struct stat* st) { return ::stat(path, st); }
int RealLstat(const char* path, struct stat* st) { return ::lstat(path, st); }
void* RealAllocate(std::size_t alignment, std::size_t size) { return std::aligned_alloc(alignment, size); }
void* RealMmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    return ::mmap(address, length, protection, flags, fd, offset);
}
int RealMunmap(void* address, std::size_t length) { return ::munmap(address, length); }

bool Fail(FileFailure& f, const char* op) { return FileFail(f, op, errno); }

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
        FileFail(f, "open", refusal);
    else
        return fd;
    FileSys.close(fd);
    return -1;
}

// Takes the exclusive lock of a regular log, without waiting for it.
// Devices and pipes hold nothing to protect and are never locked.
bool LockLog(OutputFile& f, int fd) {
    if (Restarted([&] { return FileSys.flock(fd, LOCK_EX | LOCK_NB); }) == 0) return true;
    return FileFail(f, "lock", errno == EWOULDBLOCK ? kFileInUse : errno);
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

const FileSystemCalls RealFileSys = {RealOpen,  ::read,      ::pread,      ::write,  ::close,   ::fstat,   RealStat,
                                     ::lseek,   ::ftruncate, ::flock,      ::poll,   ::opendir, ::readdir, ::closedir,
                                     RealLstat, ::mkdir,     RealAllocate, RealMmap, RealMunmap};
FileSystemCalls FileSys = RealFileSys;

namespace {

// The standard descriptors that were closed when the program started.
bool ClosedAtStart[STDERR_FILENO + 1] = {};

}  // namespace

void FileOpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat st {};
        if (FileSys.fstat(fd, &st) == 0 || errno != EBADF) continue;
        ClosedAtStart[fd] = true;
        // The lower ones are open, so the lowest free descriptor is fd.
        const int null = FileSys.open("/dev/null", O_RDONLY, 0);
        if (null == fd) continue;
        const char* what = null < 0 ? std::strerror(errno) : "opened on another descriptor";
        char line[256];
        const int n = std::snprintf(line, sizeof line, "%s: /dev/null: %s\n", program_invocation_short_name, what);
        ssize_t ignored = FileSys.write(STDERR_FILENO, line, static_cast<std::size_t>(std::max(n, 0)));
        (void)ignored;
        _exit(1);
    }
}

namespace {

// The file's own bytes: up to count of them, 0 at its end and on failure.
// Of a regular file opened, an end before its size then is a failure.
std::size_t ReadOwnBytes(InputFile& f, char* buffer, std::size_t count) {
    if (f.messageEnd >= 0)
        count = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(count), f.messageEnd - (f.position - f.fileStart)));
    if (count == 0) return 0;
    for (;;) {
        ssize_t n = FileSys.read(f.fd, buffer, count);
        if (n > 0) {
            f.position += n;
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            if (count > 0 && f.position - f.fileStart < f.openedSize) FileFail(f, "read", kFileShrank);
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

// Readies the decompression of a file whose first bytes, already read,
// are ahead (they are taken first).
void StartDecoding(InputFile& f, Compression kind, std::string_view ahead) {
    InputDecoding& d = f.decoding;
    d.kind = kind;
    d.state = DecompressorNew(kind);
    d.raw = NewFileBlock(kBlock);
    if (!ahead.empty()) std::memcpy(d.raw.get(), ahead.data(), ahead.size());
    d.at = 0;
    d.end = ahead.size();
    d.rawEnded = false;
}

// A regular file read from its start tells its compression by its first
// bytes, read without moving the position.
bool SniffInPlace(InputFile& f) {
    char magic[kCompressionMagicBytes];
    const ssize_t read = PreadAll(FileSys.pread, f.fd, magic, sizeof magic, 0);
    if (read < 0) return Fail(f, "read");
    const auto got = static_cast<std::size_t>(read);
    f.sniffed = true;
    if (const Compression kind = CompressionOf(std::string_view(magic, got)); kind != Compression::None)
        StartDecoding(f, kind, {});
    return true;
}

// Anything else (a pipe) by its first bytes as they are read; those of a
// file that is not compressed are handed out first.
bool SniffByReading(InputFile& f) {
    char magic[kCompressionMagicBytes];
    std::size_t got = 0;
    // Read on only while the bytes could still be a magic's first ones.
    while (got == 0 || CompressionUndecided(std::string_view(magic, got))) {
        const std::size_t n = ReadOwnBytes(f, magic + got, sizeof magic - got);
        if (n == 0) break;
        got += n;
    }
    if (f.error) return false;
    f.sniffed = true;
    const std::string_view ahead(magic, got);
    if (const Compression kind = CompressionOf(ahead); kind != Compression::None)
        StartDecoding(f, kind, ahead);
    else
        f.pending.assign(ahead);
    return true;
}

// Decompressed bytes: up to count, 0 at the end of the data and on failure.
// The bytes before damage are handed out, the failure recorded with them.
std::size_t ReadDecoded(InputFile& f, char* buffer, std::size_t count) {
    InputDecoding& d = f.decoding;
    for (;;) {
        if (d.at == d.end && !d.rawEnded) {
            const std::size_t n = ReadOwnBytes(f, d.raw.get(), kBlock);
            if (f.error) return 0;
            d.at = 0;
            d.end = n;
            d.rawEnded = n == 0;
        }
        std::string_view in(d.raw.get() + d.at, d.end - d.at);
        char* out = buffer;
        const char* detail = nullptr;
        DecompressStatus status = Decompress(*d.state, in, out, buffer + count, d.rawEnded, detail);
        const bool tookNothing = d.end - d.at == in.size();
        d.at = d.end - in.size();
        const auto produced = static_cast<std::size_t>(out - buffer);
        // A library that takes nothing from what is left and gives nothing
        // would be asked again forever.
        if (status == DecompressStatus::Going && produced == 0 && tookNothing && (d.at < d.end || d.rawEnded))
            status = DecompressStatus::Damaged;
        if (status == DecompressStatus::Damaged) {
            FileFail(f, CompressionName(d.kind), kFileDamaged);
            f.detail = detail;
            return produced;
        }
        if (produced > 0 || status == DecompressStatus::Ended) return produced;
    }
}

// Ends the reading of the file at hand; a folder's next one follows.
void CloseFile(InputFile& f) {
    if (f.fd >= 0 && f.ownsFd) FileSys.close(f.fd);
    f.fd = -1;
    f.decoding = InputDecoding{};
    f.messageEnd = -1;
}

// "From - Sat Jan 03 12:34:56 2004": the separator line that Thunderbird
// writes, in the C locale's names whatever the user's locale.
std::string SeparatorLine(std::time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    if (!localtime_r(&when, &t)) t = std::tm{};
    char line[64];
    std::snprintf(line, sizeof line, "From - %s %s %02d %02d:%02d:%02d %d\n", kDays[t.tm_wday % 7],
                  kMonths[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return line;
}

bool IsEmlx(const std::string& name) {
    std::string suffix = name.substr(name.size() - std::min<std::size_t>(name.size(), 5));
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".emlx";
}

// An .emlx file's first line, the message's length in bytes (blanks around
// it allowed): reading goes on behind it and ends with the message.  A file
// without that line is read whole.
bool StartEmlx(InputFile& f) {
    char line[32];
    const ssize_t read = PreadAll(FileSys.pread, f.fd, line, sizeof line, 0);
    if (read < 0) return Fail(f, "read");
    const std::string_view head(line, static_cast<std::size_t>(read));
    const std::size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return true;
    std::string_view number = head.substr(0, lf);
    while (!number.empty() && (number.front() == ' ' || number.front() == '\t')) number.remove_prefix(1);
    while (!number.empty() && (number.back() == ' ' || number.back() == '\t' || number.back() == '\r'))
        number.remove_suffix(1);
    if (number.empty() || number.size() > 18 || number.find_first_not_of("0123456789") != std::string_view::npos)
        return true;
    std::int64_t length = 0;
    for (char c : number) length = length * 10 + (c - '0');
    const auto start = static_cast<std::int64_t>(lf + 1);
    if (FileSys.lseek(f.fd, static_cast<off_t>(start), SEEK_SET) < 0) return Fail(f, "seek");
    f.position += start;
    f.messageEnd = start + length;
    return true;
}

// The folder of a Maildir that holds the message file at path ("Maildir/"
// of "Maildir/new/x"), and its name; false where it is in neither cur/ nor new/.
bool InMaildir(const std::string& path, std::string& top, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    name = path.substr(slash + 1);
    const std::size_t up = slash < 3 ? std::string::npos : path.rfind('/', slash - 1);
    const std::string sub =
        path.substr(up == std::string::npos ? 0 : up + 1, slash - (up == std::string::npos ? 0 : up + 1));
    if (sub != "cur" && sub != "new") return false;
    top = up == std::string::npos ? std::string() : path.substr(0, up + 1);
    return true;
}

// Where a mail reader has moved the Maildir message file that was at path:
// the file in cur/ or new/ whose name up to a colon (its unique name) is
// that of path, the first in cur/, then in new/; empty where it is gone for
// good.  The folders are listed once for all the files that are looked
// for (in f.messages), and again only for a file that is not in that
// listing or gone from where it was listed: it may have moved again since.
// A folder that cannot be listed is f's failure, but for new/ where the
// file is in cur/.
std::string MovedMessage(InputFile& f, const std::string& top, const std::string& name) {
    InputMessages& m = f.messages;
    const std::string unique = name.substr(0, name.find(':'));
    if (m.listedMaildir == top) {
        const auto it = m.byUniqueName.find(unique);
        struct stat st {};
        if (it != m.byUniqueName.end() && FileSys.lstat(it->second.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return it->second;
    }
    m.listedMaildir = top;
    m.byUniqueName.clear();
    for (const char* sub : {"cur", "new"}) {
        std::vector<FolderEntry> entries;
        FileFailure failure;
        if (!FolderList(top + sub, entries, failure) && failure.error != ENOENT) {
            if (const auto it = m.byUniqueName.find(unique); it != m.byUniqueName.end()) return it->second;
            FileFail(f, failure.failedOp, failure.error);
            return {};
        }
        for (const FolderEntry& e : entries)
            if (S_ISREG(e.status.st_mode))
                m.byUniqueName.emplace(e.name.substr(0, e.name.find(':')), top + sub + "/" + e.name);
    }
    const auto it = m.byUniqueName.find(unique);
    return it == m.byUniqueName.end() ? std::string() : it->second;
}

// Opens a message file; one of a Maildir that has been moved is opened
// where it is now (name then says where), and one gone for good gives -1
// with nothing recorded.
int OpenMessage(InputFile& f, std::string& name, struct stat& st) {
    FileFailure tried;
    int fd = OpenChecked(tried, name, O_RDONLY | O_CLOEXEC, Side::Mail, st);
    std::string top, own;
    if (fd < 0 && tried.error == ENOENT && InMaildir(name, top, own)) {
        name = MovedMessage(f, top, own);
        if (name.empty()) return -1;
        tried = FileFailure{};
        fd = OpenChecked(tried, name, O_RDONLY | O_CLOEXEC, Side::Mail, st);
        // Moved again meanwhile: gone as far as this run can tell.
        if (fd < 0 && tried.error == ENOENT) {
            name.clear();
            return -1;
        }
    }
    if (fd < 0) FileFail(f, tried.failedOp, tried.error);
    return fd;
}

// Opens a folder's next message file and puts ahead of its first bytes
// the separator line that it needs: a line end too where the file before
// ended inside a line.  One gone for good is noted, and nothing opened.
bool OpenNextMessage(InputFile& f) {
    InputMessages& m = f.messages;
    std::string name = m.files[m.next++];
    struct stat st {};
    const std::string listed = name;
    const int fd = OpenMessage(f, name, st);
    if (fd < 0) {
        if (f.error == 0) {
            m.gone.push_back(listed);
            return true;
        }
        f.path = name.empty() ? listed : name;
        return false;
    }
    f.fd = fd;
    f.ownsFd = true;
    f.fileStart = f.position;
    f.openedSize = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
    // Only a regular file is looked at for compression; an .emlx is none.
    f.sniffed = true;
    if (S_ISREG(st.st_mode) && !(IsEmlx(name) ? StartEmlx(f) : SniffInPlace(f))) {
        f.path = name;
        return false;
    }
    // The file's first bytes, enough to see whether it begins with a separator.
    std::string head(kSeparatorBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const std::size_t n = f.decoding.state ? ReadDecoded(f, head.data() + got, head.size() - got)
                                               : ReadOwnBytes(f, head.data() + got, head.size() - got);
        if (n == 0) break;
        got += n;
    }
    if (f.error) {
        f.path = name;
        return false;
    }
    head.resize(got);
    f.pending.clear();
    if (m.lineOpen) f.pending += '\n';
    if (!head.starts_with("From - ")) f.pending += SeparatorLine(st.st_mtime);
    f.pending += head;
    f.pendingAt = 0;
    return true;
}

}  // namespace

bool InputOpen(InputFile& f, const std::string& path) {
    f = InputFile{};
    f.path = path;
    struct stat st {};
    const int fd = OpenChecked(f, path, O_RDONLY | O_CLOEXEC, Side::Mail, st);
    if (fd < 0) return false;
    f.fd = fd;
    f.ownsFd = true;
    if (S_ISREG(st.st_mode)) {
        f.openedSize = static_cast<std::int64_t>(st.st_size);
        if (!SniffInPlace(f)) {
            CloseFile(f);
            return false;
        }
    }
    return true;
}

void InputAdopt(InputFile& f, int fd, const std::string& name) {
    f = InputFile{};
    f.fd = fd;
    f.path = name;
    if (fd >= STDIN_FILENO && fd <= STDERR_FILENO && ClosedAtStart[fd]) {
        FileFail(f, "read", EBADF);
        return;
    }
    struct stat st {};
    if (FileSys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileSys.lseek(fd, 0, SEEK_CUR) == 0) {
        f.openedSize = static_cast<std::int64_t>(st.st_size);
        // A failure stays recorded; the first read reports it.
        SniffInPlace(f);
    }
}

bool InputOpenMessages(InputFile& f, const std::string& folder, std::vector<std::string> files) {
    f = InputFile{};
    f.path = folder;
    std::vector<std::string> found;
    for (std::string& name : files) {
        struct stat st {};
        std::string top, own;
        if (FileSys.stat(name.c_str(), &st) != 0) {
            const int error = errno;
            if (error != ENOENT || !InMaildir(name, top, own)) {
                f.path = name;
                return FileFail(f, "open", error);
            }
            std::string moved = MovedMessage(f, top, own);
            if (f.error) {
                f.path = name;
                return false;
            }
            if (moved.empty() || FileSys.stat(moved.c_str(), &st) != 0) {
                f.messages.gone.push_back(std::move(name));
                continue;
            }
            name = std::move(moved);
        }
        f.messages.totalSize += static_cast<std::int64_t>(st.st_size);
        found.push_back(std::move(name));
    }
    f.messages.files = std::move(found);
    f.sniffed = true;
    return true;
}

namespace {

// Joined from a folder's message files, also where every one of them is gone.
bool IsJoined(const InputFile& f) { return !f.messages.files.empty() || !f.messages.gone.empty(); }

}  // namespace

bool InputIsTransformed(const InputFile& f) { return f.decoding.state || IsJoined(f); }

bool InputSeek(InputFile& f, std::int64_t offset) {
    if (FileSys.lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(f, "seek");
    f.position = offset;
    return true;
}

std::int64_t InputSize(InputFile& f) {
    if (IsJoined(f)) return f.messages.totalSize;
    struct stat st {};
    if (FileSys.fstat(f.fd, &st) != 0) {
        Fail(f, "stat");
        return 0;
    }
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
}

namespace {

// What a read hands out: the first bytes kept, and whether a line is open.
std::size_t HandOut(InputFile& f, const char* buffer, std::size_t n) {
    if (f.firstBytes.size() < kFirstBytesKept)
        f.firstBytes.append(buffer, std::min(n, kFirstBytesKept - f.firstBytes.size()));
    f.messages.lineOpen = buffer[n - 1] != '\n';
    return n;
}

}  // namespace

std::size_t InputRead(InputFile& f, char* buffer, std::size_t count) {
    PmStopPoint();
    InputMessages& m = f.messages;
    for (;;) {
        if (f.error != 0 || count == 0) return 0;
        if (f.pendingAt < f.pending.size()) {
            const std::size_t n = std::min(count, f.pending.size() - f.pendingAt);
            std::memcpy(buffer, f.pending.data() + f.pendingAt, n);
            f.pendingAt += n;
            if (f.pendingAt == f.pending.size()) {
                f.pending.clear();
                f.pendingAt = 0;
            }
            return HandOut(f, buffer, n);
        }
        if (f.fd < 0) {
            if (m.next == m.files.size() || !OpenNextMessage(f)) return 0;
            continue;
        }
        if (!f.sniffed) {
            if (!SniffByReading(f)) return 0;
            continue;
        }
        const std::size_t n = f.decoding.state ? ReadDecoded(f, buffer, count) : ReadOwnBytes(f, buffer, count);
        if (n > 0) return HandOut(f, buffer, n);
        if (f.error != 0 || m.files.empty()) return 0;
        CloseFile(f);
    }
}

std::size_t InputReadAt(const InputFile& f, char* buffer, std::size_t count, std::int64_t offset, int& error) {
    const ssize_t n = PreadAll(FileSys.pread, f.fd, buffer, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    error = errno;
    return 0;
}

namespace {

// The mapping of the mail file, watched for a cut (one at a time: the
// process reads one mail file): a file cut short behind its mapping's
// start raises SIGBUS where a page of the mapping lies wholly behind the
// new end, and so does a page that the system cannot read.  The handler
// puts a page of zeros there, so that the read goes on, and notes the
// first such page; a fault anywhere else goes to the handler that was
// there before.
struct WatchedMapping {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};  // 0 while none is watched
    std::atomic<std::uintptr_t> firstFault{UINTPTR_MAX};
};
WatchedMapping Watched;
std::mutex WatchLock;             // taking and giving back the watched mapping, and the handler's setting
struct sigaction FaultBefore {};  // SIGBUS's action before ours
std::size_t PageBytes = 0;

void OnMappingFault(int sig, siginfo_t* info, void* context) {
    // A read behind the end of a file (one that kill() sent has no address).
    if (info->si_code == BUS_ADRERR) {
        const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
        if (at >= Watched.begin.load(std::memory_order_relaxed) && at < Watched.end.load(std::memory_order_relaxed)) {
            const int saved = errno;
            void* page = reinterpret_cast<void*>(at & ~(PageBytes - 1));
            const bool zeros =
                mmap(page, PageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
            errno = saved;
            if (zeros) {
                auto first = Watched.firstFault.load(std::memory_order_relaxed);
                const auto faulted = reinterpret_cast<std::uintptr_t>(page);
                while (faulted < first && !Watched.firstFault.compare_exchange_weak(first, faulted)) {}
                return;
            }
        }
    }
    if (FaultBefore.sa_flags & SA_SIGINFO) {
        FaultBefore.sa_sigaction(sig, info, context);
    } else if (FaultBefore.sa_handler == SIG_IGN) {
        // Ignored as it was, where it was sent; a fault comes again and ends the process.
        if (info->si_code > 0) signal(sig, SIG_DFL);
    } else if (FaultBefore.sa_handler != SIG_DFL) {
        FaultBefore.sa_handler(sig);
    } else {
        // As the system would have: the process ends.
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

// Makes OnMappingFault SIGBUS's handler, unless it is; false where the
// system will not.  WatchLock held.
bool WatchFaults() {
    struct sigaction now {};
    if (sigaction(SIGBUS, nullptr, &now) != 0) return false;
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == OnMappingFault) return true;
    struct sigaction ours {};
    ours.sa_sigaction = OnMappingFault;
    ours.sa_flags = SA_SIGINFO;
    sigemptyset(&ours.sa_mask);
    if (sigaction(SIGBUS, &ours, &FaultBefore) == 0) return true;
    FaultBefore = now;
    return false;
}

}  // namespace

bool InputMap(InputFile& f, InputView& view) {
    view = InputView{};
    struct stat st {};
    if (f.fd < 0 || f.openedSize < 0 || InputIsTransformed(f) || f.pendingAt < f.pending.size() ||
        FileSys.fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= f.position)
        return false;
    std::lock_guard<std::mutex> guard(WatchLock);
    if (Watched.end.load(std::memory_order_relaxed) != 0) return false;
    // A mapping left unwatched would end the process where the file is cut.
    if (!WatchFaults()) return false;
    if (PageBytes == 0) PageBytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto page = static_cast<std::int64_t>(PageBytes);
    const std::int64_t start = f.position / page * page;
    const auto length = static_cast<std::size_t>(st.st_size - start);
    void* mapped = FileSys.mmap(nullptr, length, PROT_READ, MAP_PRIVATE, f.fd, static_cast<off_t>(start));
    if (mapped == MAP_FAILED) return false;
    Watched.firstFault.store(UINTPTR_MAX, std::memory_order_relaxed);
    Watched.begin.store(reinterpret_cast<std::uintptr_t>(mapped), std::memory_order_relaxed);
    Watched.end.store(reinterpret_cast<std::uintptr_t>(mapped) + length, std::memory_order_relaxed);
    const auto skipped = static_cast<std::size_t>(f.position - start);
    view = InputView{static_cast<const char*>(mapped) + skipped, length - skipped, f.position, mapped, length};
    return true;
}

std::int64_t InputViewEnd(InputFile& f, const InputView& view, std::int64_t to) { return InputViewEnd(f, view, to, f); }

std::int64_t InputViewEnd(const InputFile& f, const InputView& view, std::int64_t to, FileFailure& failure) {
    if (!view.mapped) return to;
    struct stat st {};
    if (FileSys.fstat(f.fd, &st) != 0) {
        Fail(failure, "stat");
        return view.from;
    }
    const std::int64_t mappedFrom = view.from - (view.bytes - static_cast<const char*>(view.mapped));
    const auto mapped = reinterpret_cast<std::uintptr_t>(view.mapped);
    const std::uintptr_t fault = Watched.firstFault.load(std::memory_order_relaxed);
    const std::int64_t faultAt =
        fault < mapped + view.mappedSize ? mappedFrom + static_cast<std::int64_t>(fault - mapped) : INT64_MAX;
    const std::int64_t end = std::min({to, static_cast<std::int64_t>(st.st_size), faultAt});
    if (end == to) return to;
    if (st.st_size <= faultAt) {
        FileFail(failure, "read", kFileShrank);
        return end;
    }
    // The page is in the file: the system could not read it, and a read
    // says why (one that gives the bytes now cannot tell: the fault's
    // usual cause is said).
    char byte;
    const bool failed = Restarted([&] { return FileSys.pread(f.fd, &byte, 1, static_cast<off_t>(faultAt)); }) < 0;
    FileFail(failure, "read", failed ? errno : EIO);
    return end;
}

void InputViewRelease(const InputView& view, std::int64_t from, std::int64_t to) {
    if (!view.mapped) return;
    const auto mappedSize = static_cast<std::int64_t>(view.mappedSize);
    const std::int64_t start = view.from - (view.bytes - static_cast<const char*>(view.mapped));
    const std::int64_t first = std::max<std::int64_t>(from - start, 0) / kViewGroup * kViewGroup;
    const std::int64_t last = std::min((to - start) / kViewGroup * kViewGroup, mappedSize);
    // A hint: where the system does not take it, the pages merely stay.
    if (last > first)
        madvise(static_cast<char*>(view.mapped) + first, static_cast<std::size_t>(last - first), MADV_DONTNEED);
}

void InputUnmap(InputView& view) {
    if (!view.mapped) return;
    std::lock_guard<std::mutex> guard(WatchLock);
    Watched.end.store(0, std::memory_order_relaxed);
    Watched.begin.store(0, std::memory_order_relaxed);
    FileSys.munmap(view.mapped, view.mappedSize);
    view = InputView{};
}

void InputClose(InputFile& f) {
    CloseFile(f);
    f.messages.next = f.messages.files.size();
}

TempFile::~TempFile() {
    if (fd >= 0) FileSys.close(fd);
}

bool TempFileAppend(TempFile& f, const char* bytes, std::size_t count) {
    if (f.error) return false;
    if (f.fd < 0) {
        const char* folder = std::getenv("TMPDIR");
        if (!folder || !*folder) folder = "/tmp";
        // Appending: the writes go on at the end, also once it is emptied.
        f.fd = FileSys.open(folder, O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
        if (f.fd < 0) return Fail(f, "open of a temporary file");
    }
    while (count > 0) {
        const ssize_t n = Restarted([&] { return FileSys.write(f.fd, bytes, count); });
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return Fail(f, "write of a temporary file");
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
        f.size += n;
    }
    return true;
}

std::size_t TempFileReadAt(TempFile& f, char* buffer, std::size_t count, std::int64_t offset) {
    if (f.error) return 0;
    const ssize_t n = PreadAll(FileSys.pread, f.fd, buffer, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    Fail(f, "read of a temporary file");
    return 0;
}

bool TempFileEmpty(TempFile& f) {
    if (f.error) return false;
    if (f.fd >= 0 && Restarted([&] { return FileSys.ftruncate(f.fd, 0); }) != 0)
        return Fail(f, "truncate of a temporary file");
    f.size = 0;
    return true;
}

bool InputIsSameFileAs(InputFile& f, const std::string& path) {
    struct stat a {
    }, b{};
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
    if (const int refusal = Refusal(st, Side::Log)) return FileFail(f, "open", refusal);
    const bool regular = S_ISREG(st.st_mode);
    const int fd = OpenChecked(f, path, (regular ? O_RDWR : O_WRONLY) | O_APPEND | O_CLOEXEC, Side::Log, st);
    if (fd < 0) return false;
    auto fail = [&](const char* op, int error) {
        FileFail(f, op, error);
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
    const ssize_t read = PreadAll(FileSys.pread, fd, tail, static_cast<std::size_t>(size - start), start);
    if (read < 0) return fail("read", errno);
    const auto got = static_cast<std::size_t>(read);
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

bool OutputCreateReplacement(OutputFile& f, const std::string& path, struct stat& old) {
    f = OutputFile{};
    f.path = path;
    const int held = OpenChecked(f, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, Side::Log, old);
    if (held < 0) return false;
    auto fail = [&](const char* op, int error) {
        FileFail(f, op, error);
        FileSys.close(held);
        return false;
    };
    if (!S_ISREG(old.st_mode)) return fail("open", kFileNotALog);
    if (!LockLog(f, held)) return fail("lock", f.error);
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = FileSys.open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, old.st_mode & 07777);
    if (fd < 0) return fail("create", errno);
    StartOutput(f, fd, true);
    f.replacedFd = held;
    return true;
}

bool OutputReplace(OutputFile& f) {
    const int fd = f.fd;
    if (f.error == 0 && f.used > 0) WriteAll(f, f.buffer.get(), f.used);
    f.used = 0;
    // The file gets a name of its own beside the log, and then the log's.
    const std::string named = f.path + ".new-" + std::to_string(getpid());
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (f.error == 0 && linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        Fail(f, "link");
    } else if (f.error == 0 && std::rename(named.c_str(), f.path.c_str()) != 0) {
        Fail(f, "rename");
        unlink(named.c_str());
    }
    return OutputClose(f) && f.error == 0;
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

void OutputTakeBack(OutputFile& f, std::int64_t at) {
    const std::int64_t buffered = at - f.written;
    if (buffered >= 0 && buffered < static_cast<std::int64_t>(f.used)) f.used = static_cast<std::size_t>(buffered);
}

bool OutputClose(OutputFile& f) {
    if (f.fd < 0) return true;
    if (f.error == 0 && f.used > 0) WriteAll(f, f.buffer.get(), f.used);
    f.used = 0;
    if (f.ownsFd && FileSys.close(f.fd) != 0) Fail(f, "close");
    f.fd = -1;
    f.buffer.reset();
    if (f.replacedFd >= 0) FileSys.close(f.replacedFd);
    f.replacedFd = -1;
    return f.error == 0;
}

std::string FileErrorReason(const char* failedOp, int error, const char* detail) {
    const char* reason = error == kFileShrank    ? Tr("the file became shorter while it was read")
                         : error == kFileInUse   ? Tr("the file is in use by another program")
                         : error == kFileNotALog ? Tr("not a regular file, pipe or character device")
                         : error == kFileLinked  ? Tr("a symbolic link, not followed")
                         : error == kFileDamaged ? (detail ? Tr(detail) : Tr("the compressed data is damaged"))
                                                 : std::strerror(error);
    return std::string(failedOp ? failedOp : "I/O") + ": " + reason;
}
