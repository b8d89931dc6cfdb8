// SPDX-License-Identifier: GPL-3.0-or-later
// Faults through whole runs: the window program on its terminal backend
// (shell/main.cpp built as NisaruMain, answers on a pipe) and nisaru-convert
// (built as NisaruConvertMain), each in a forked child whose FileSys
// entries fail as a full or broken disk, a failing mail read, a mail file
// cut or extended while it is read, or a log that cannot be created.
// Every run must end: with exit code 1 and the error text, never the
// success text, when anything failed; with the log holding exactly the
// bytes that reached the disk before the fault, or the lines read before
// it; and with an appended-to log keeping its old bytes.  Then names of
// every kind, which must reach the file system untouched and show
// readably in the messages.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/nisaru.h"
#include "platform/backend.h"
#include "platform/children.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "resources/texts.h"
#include "tests/test_bytes.h"
#include "tests/test_compress.h"
#include "tests/test_locales.h"
#include "tests/test_runs.h"
#include "tests/test_texts.h"

namespace {

// --- Injected faults ------------------------------------------------------------

// The disk under the log: it takes budget bytes (-1: any number), then
// every write fails with error, or takes nothing when zero is set; a write
// takes at most piece bytes (0: all); the log's close fails with
// closeError.
struct DiskFault {
    long long budget = -1;
    int error = 0;
    bool zero = false;
    std::size_t piece = 0;
    int closeError = 0;
};

// The mail file: reads give at most piece bytes (0: all); once `at` bytes
// are delivered, every read fails (Error), or the file is cut to cutTo
// bytes (Cut), or a message is added at its end (Grow).
struct MailFault {
    enum What { None, Error, Cut, Grow } what = None;
    long long at = 0;
    long long cutTo = 0;
    std::size_t piece = 0;
};

DiskFault Disk;
MailFault Mail;
std::string MailPath;  // the mail file of the run, for Cut and Grow
bool MailChanged = false;

ssize_t FaultyWrite(int fd, const void* bytes, std::size_t count) {
    SharedCounters& s = Shared();
    if (Disk.budget >= 0 && s.written >= Disk.budget) {
        if (Disk.zero) return 0;
        errno = Disk.error;
        return -1;
    }
    std::size_t take = count;
    if (Disk.piece > 0) take = std::min(take, Disk.piece);
    if (Disk.budget >= 0) take = std::min<std::size_t>(take, static_cast<std::size_t>(Disk.budget - s.written));
    const ssize_t done = RealFileSys.write(fd, bytes, take);
    if (done > 0) s.written += done;
    return done;
}

int FaultyClose(int fd) {
    const bool isLog = fd == LogFile.fd;
    const int rc = RealFileSys.close(fd);
    if (isLog && Disk.closeError) {
        errno = Disk.closeError;
        return -1;
    }
    return rc;
}

ssize_t FaultyRead(int fd, void* buffer, std::size_t count) {
    // Other files (an existing log looked at first) are read as they are.
    if (fd != MailFile.fd) return RealFileSys.read(fd, buffer, count);
    SharedCounters& s = Shared();
    if (Mail.piece > 0) count = std::min(count, Mail.piece);
    if (Mail.what != MailFault::None && s.delivered >= Mail.at && !MailChanged) {
        if (Mail.what == MailFault::Error) {
            errno = EIO;
            return -1;
        }
        MailChanged = true;
        if (Mail.what == MailFault::Cut && truncate(MailPath.c_str(), Mail.cutTo) != 0) std::abort();
        if (Mail.what == MailFault::Grow) {
            const int extra = open(MailPath.c_str(), O_WRONLY | O_APPEND);
            const char more[] = "From - added later\n\n";
            if (extra < 0 || write(extra, more, sizeof more - 1) != sizeof more - 1) std::abort();
            close(extra);
        }
    } else if (Mail.what != MailFault::None && !MailChanged) {
        // Up to the fault exactly, so that the bytes before it are known.
        count = std::min<std::size_t>(count, static_cast<std::size_t>(Mail.at - s.delivered));
    }
    const ssize_t got = RealFileSys.read(fd, buffer, count);
    if (got > 0) s.delivered += got;
    return got;
}

// --- The table of faults ---------------------------------------------------------

enum class Outcome { Success, ReadError, WriteError };

enum class LogIs {
    Whole,      // the whole conversion
    Written,    // exactly the bytes the disk took
    LinesRead,  // the log of the mail lines read whole before the fault
    Grown       // the whole conversion and the message added meanwhile
};

struct FaultCase {
    const char* why;
    DiskFault disk;
    MailFault mail;
    Outcome outcome;
    const char* reason;  // in the message, in parentheses
    LogIs log;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.why; }

constexpr long long kBlock = 64 * 1024;
const KnownMail& TheMail() {
    static const KnownMail mail = MakeKnownMail(12000);  // about 650 KB, ten write blocks
    return mail;
}
const std::string kOldLog = "old line\r\n" + std::string(70001, 'o') + "\r\n";

std::vector<FaultCase> FaultCases() {
    const long long logSize = static_cast<long long>(TheMail().log.size());
    const long long mailSize = static_cast<long long>(TheMail().mail.size());
    // clang-format off
    return {
        {"the disk fills in the middle of a block: a short write, then ENOSPC",
         {.budget = 100000, .error = ENOSPC}, {}, Outcome::WriteError, "write: No space left on device", LogIs::Written},
        {"a disk error on a whole block: EIO, nothing of it written",
         {.budget = 2 * kBlock, .error = EIO}, {}, Outcome::WriteError, "write: Input/output error", LogIs::Written},
        {"the disk fills while the last, partial block is written out at the close",
         {.budget = logSize - 100, .error = ENOSPC}, {}, Outcome::WriteError, "write: No space left on device",
         LogIs::Written},
        {"a write that takes nothing is a failure, not a loop",
         {.budget = 3 * kBlock, .zero = true}, {}, Outcome::WriteError, "write: Input/output error", LogIs::Written},
        {"writes that take 1000 bytes at a time are no failure",
         {.piece = 1000}, {}, Outcome::Success, "", LogIs::Whole},
        {"the log's close fails after every byte reached it",
         {.closeError = EIO}, {}, Outcome::WriteError, "close: Input/output error", LogIs::Whole},
        {"a read fails in the middle of the mail file, inside a line",
         {}, {.what = MailFault::Error, .at = 150001, .piece = 4096}, Outcome::ReadError, "read: Input/output error",
         LogIs::LinesRead},
        {"the first read of the mail file fails",
         {}, {.what = MailFault::Error, .at = 0}, Outcome::ReadError, "read: Input/output error", LogIs::LinesRead},
        {"the mail file is cut short while it is read",
         {}, {.what = MailFault::Cut, .at = 150000, .cutTo = 200003, .piece = 4096}, Outcome::ReadError,
         "read: the file became shorter while it was read", LogIs::LinesRead},
        {"the mail file grows at its end while it is read: the added message is converted too",
         {}, {.what = MailFault::Grow, .at = mailSize, .piece = 4096}, Outcome::Success, "", LogIs::Grown},
    };
    // clang-format on
}

class Faults : public testing::TestWithParam<std::tuple<FaultCase, FrontEnd, bool>> {};

TEST_P(Faults, EndWithTheErrorAndKeepWhatReachedTheDisk) {
    const auto& [c, front, appended] = GetParam();
    SCOPED_TRACE(std::string(c.why) + ", " + Name(front) + (appended ? ", appended to" : ", new log"));
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    WriteAll(mail, TheMail().mail);
    const std::string old = appended ? kOldLog : "";
    if (appended) WriteAll(log, old);
    ResetShared();

    const ChildEnd end = Convert(front, mail, log, dir / "output", [&] {
        Disk = c.disk;
        Mail = c.mail;
        MailPath = mail;
        FileSys.write = FaultyWrite;
        FileSys.close = FaultyClose;
        FileSys.read = FaultyRead;
    });
    ASSERT_FALSE(end.timedOut) << "the run did not end; it showed:\n" << end.output;

    const bool success = c.outcome == Outcome::Success;
    EXPECT_EQ(end.exitCode, success ? 0 : 1) << end.output;
    EXPECT_EQ(end.output.find(utf8::kSuccess) != std::string::npos, success && front == FrontEnd::Shell) << end.output;
    if (!success) {
        const std::string text =
            c.outcome == Outcome::ReadError ? FileText(mail, utf8::kCannotRead) : FileText(log, utf8::kCannotWrite);
        EXPECT_NE(end.output.find(text), std::string::npos) << "expected: " << text << "\nshown:\n" << end.output;
        EXPECT_NE(end.output.find("(" + std::string(c.reason) + ")"), std::string::npos)
            << "expected reason: " << c.reason << "\nshown:\n"
            << end.output;
    }

    const std::string got = ReadBytes(log);
    ASSERT_GE(got.size(), old.size());
    EXPECT_TRUE(BytesEqual(old, got.substr(0, old.size()))) << "the old log lost bytes";
    std::string expected;
    switch (c.log) {
        case LogIs::Whole: expected = TheMail().log; break;
        case LogIs::Written:
            expected = TheMail().log.substr(0, static_cast<std::size_t>(Shared().written.load()));
            EXPECT_LT(expected.size(), TheMail().log.size()) << "the fault came after the whole log";
            break;
        case LogIs::LinesRead: expected = TheMail().LogOfHead(Shared().delivered); break;
        case LogIs::Grown: expected = TheMail().log + "From - added later\r\n\r\n"; break;
    }
    EXPECT_TRUE(BytesEqual(expected, got.substr(old.size())));
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, Faults,
                         testing::Combine(testing::ValuesIn(FaultCases()),
                                          testing::Values(FrontEnd::Shell, FrontEnd::Convert), testing::Bool()));

// --- Compressed mail files -------------------------------------------------------

class Compressed : public testing::TestWithParam<std::tuple<CompressionCase, FrontEnd>> {};

// Read as their content, through both front ends; a stream cut short is a
// read error that keeps the whole lines before it.
TEST_P(Compressed, AreReadAsTheirContent) {
    const auto& [c, front] = GetParam();
    ScratchDir dir;
    const std::string mail = dir / (std::string("mail") + c.suffix), log = dir / "log";
    const std::string packed = ::Compressed(c.kind, TheMail().mail);
    WriteAll(mail, packed);
    const ChildEnd end = Convert(front, mail, log, dir / "output");
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 0) << end.output;
    EXPECT_TRUE(BytesEqual(TheMail().log, ReadBytes(log)));

    std::filesystem::remove(log);
    WriteAll(mail, packed.substr(0, packed.size() / 2));
    const ChildEnd cut = Convert(front, mail, log, dir / "output");
    ASSERT_FALSE(cut.timedOut) << cut.output;
    EXPECT_EQ(cut.exitCode, 1) << cut.output;
    EXPECT_EQ(cut.output.find(utf8::kSuccess), std::string::npos) << cut.output;
    EXPECT_NE(cut.output.find(FileText(mail, utf8::kCannotRead)), std::string::npos) << cut.output;
    EXPECT_NE(cut.output.find(std::string("(") + c.name + ": "), std::string::npos) << cut.output;
    const std::string got = ReadBytes(log);
    // bzip2 gives nothing of a block (900 kB here, the whole mail) before
    // the block has ended.
    if (c.kind != Compression::Bzip2) {
        EXPECT_GT(got.size(), 0u);
    }
    EXPECT_TRUE(got.empty() || got.ends_with("\r\n"));
    EXPECT_TRUE(BytesEqual(TheMail().log.substr(0, got.size()), got));
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, Compressed,
                         testing::Combine(testing::ValuesIn(kCompressions),
                                          testing::Values(FrontEnd::Shell, FrontEnd::Convert)));

// --- A log that cannot be made ---------------------------------------------------

int RefusedCreate(const char* path, int flags, mode_t mode) {
    if (flags & O_CREAT) return errno = EACCES, -1;
    return RealFileSys.open(path, flags, mode);
}

int RefusedWriteOpen(const char* path, int flags, mode_t mode) {
    if ((flags & O_ACCMODE) != O_RDONLY) return errno = EACCES, -1;
    return RealFileSys.open(path, flags, mode);
}

struct CreateCase {
    const char* why;
    std::string log;                        // in the scratch directory
    int (*open)(const char*, int, mode_t);  // null: the real one
    bool logExists;
    const char* reason;
    // Makes what stands at the log's path; false when this system cannot.
    bool (*make)(const std::string& path) = nullptr;
};

// A listening socket: it exists, and is no file a log could be.
bool MakeSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A block device of a number that no driver has, so that nothing is there
// to be written even if it were opened.
bool MakeBlockDevice(const std::string& path) { return mknod(path.c_str(), S_IFBLK | 0600, makedev(0, 0)) == 0; }

void PrintTo(const CreateCase& c, std::ostream* out) { *out << c.why; }

const CreateCase kCreateCases[] = {
    {"a log in a directory that does not exist", "no such dir/x.log", nullptr, false,
     "create: No such file or directory"},
    // Root may write anywhere: a directory that refuses it is injected.
    {"a log in a directory that is not writable", "x.log", RefusedCreate, false, "create: Permission denied"},
    {"an existing log that cannot be opened for writing", "x.log", RefusedWriteOpen, true, "open: Permission denied"},
    {"a name longer than the file system takes: said so, not taken as existing", std::string(300, 'n'), nullptr, false,
     "create: File name too long"},
    {"a socket", "sock", nullptr, true, "open: not a regular file, pipe or character device", MakeSocket},
    {"a block device, which would be written from its start", "blockdev", nullptr, true,
     "open: not a regular file, pipe or character device", MakeBlockDevice},
};

class LogCannotBeMade : public testing::TestWithParam<std::tuple<CreateCase, FrontEnd>> {};

TEST_P(LogCannotBeMade, GivesTheCreateErrorAndLeavesTheLogAlone) {
    const auto& [c, front] = GetParam();
    SCOPED_TRACE(std::string(c.why) + ", " + Name(front));
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / c.log;
    WriteAll(mail, TheMail().mail);
    if (c.make && !c.make(log)) GTEST_SKIP() << "cannot make it here: " << std::strerror(errno);
    if (c.logExists && !c.make) WriteAll(log, kOldLog);
    const ChildEnd end = Convert(front, mail, log, dir / "output", [&] {
        if (c.open) FileSys.open = c.open;
    });
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 1) << end.output;
    const std::string text = FileText(log, utf8::kCannotCreate);
    EXPECT_NE(end.output.find(text), std::string::npos) << "expected: " << text << "\nshown:\n" << end.output;
    EXPECT_NE(end.output.find(std::string("(") + c.reason + ")"), std::string::npos) << end.output;
    EXPECT_EQ(end.output.find(utf8::kSuccess), std::string::npos);
    if (!c.make) {
        EXPECT_EQ(ReadBytes(log), c.logExists ? kOldLog : "<missing>");
    }
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, LogCannotBeMade,
                         testing::Combine(testing::ValuesIn(kCreateCases),
                                          testing::Values(FrontEnd::Shell, FrontEnd::Convert)));

// --- Names -------------------------------------------------------------------------

// Names of every kind, used for the mail file and, where a prompt can take
// them, the log; shown is how a message spells them (file system bytes
// that are printable UTF-8 as they are, everything else as \xNN).
struct NameCase {
    const char* why;
    std::string name;
    std::string shown;
    bool typedAsAnswer;  // one line of the terminal's prompt can hold it
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.why; }

const NameCase kNames[] = {
    {"spaces inside", "mail  with spaces", "mail  with spaces", true},
    {"quotes of both kinds", "it's \"quoted\"", "it's \"quoted\"", true},
    {"what a shell would run", "$(touch pwned); `touch pwned` | x & y > z", "$(touch pwned); `touch pwned` | x & y > z",
     true},
    {"a newline", "line one\nline two", "line one\\x0Aline two", false},
    {"a tab and a terminal escape", "a\tb\x1b[31mred", "a\\x09b\\x1B[31mred", true},
    {"bytes that are no UTF-8 (Shift-JIS)", "\x83\x81\x81\x5b\x83\x8b \xff", "\\x83\\x81\\x81[\\x83\\x8B \\xFF", true},
    {"a leading dash", "-n --append", "-n --append", true},
    {"Japanese", "受信箱 メール.mbx", "受信箱 メール.mbx", true},
};

// The names in dir, byte for byte.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class Names : public testing::TestWithParam<std::tuple<NameCase, FrontEnd>> {};

TEST_P(Names, ReachTheFileSystemUntouchedAndShowReadably) {
    const auto& [c, front] = GetParam();
    SCOPED_TRACE(std::string(c.why) + ", " + Name(front));
    ScratchDir dir;
    const std::string files = dir / "files";
    mkdir(files.c_str(), 0700);
    const std::string mail = files + "/" + c.name;
    // A name the prompt cannot take as it is gets a plain log name.
    const std::string logName = front == FrontEnd::Convert || c.typedAsAnswer ? c.name + ".log" : "plain.log";
    const std::string log = files + "/" + logName;
    WriteAll(mail, TheMail().mail);

    const ChildEnd done = Convert(front, mail, log, dir / "output");
    ASSERT_FALSE(done.timedOut) << done.output;
    EXPECT_EQ(done.exitCode, 0) << done.output;
    std::vector<std::string> expected{c.name, logName};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(files), expected) << "the names did not reach the file system as they are";
    EXPECT_TRUE(BytesEqual(TheMail().log, ReadBytes(log)));
    EXPECT_FALSE(std::filesystem::exists("pwned")) << "a name went through a shell";

    // Missing, the mail file's name shows in the open error.
    const ChildEnd missing = Convert(front, mail + " gone", dir / "unused.log", dir / "output");
    ASSERT_FALSE(missing.timedOut) << missing.output;
    EXPECT_EQ(missing.exitCode, 1);
    const std::string text = FileText(files + "/" + c.shown + " gone", utf8::kCannotOpen);
    EXPECT_NE(missing.output.find(text), std::string::npos) << "expected: " << text << "\nshown:\n" << missing.output;
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, Names,
                         testing::Combine(testing::ValuesIn(kNames),
                                          testing::Values(FrontEnd::Shell, FrontEnd::Convert)));

// --- The log shared with other programs ----------------------------------------------

// The mail read as ever, except that the run waits after its first read
// until the parent lets it go on: it holds its log while a second run
// starts, however slowly that one starts.  The bytes given are counted.
ssize_t HeldRead(int fd, void* buffer, std::size_t count) {
    const ssize_t got = RealFileSys.read(fd, buffer, count);
    if (got > 0) Shared().delivered += got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Shared().released && std::chrono::steady_clock::now() < deadline) usleep(1000);
    return got;
}

class LogInUse : public testing::TestWithParam<std::tuple<FrontEnd, FrontEnd>> {};

// A second run into the log of a run under way (the first one created it)
// is refused before it writes: the first run's log comes out whole.
TEST_P(LogInUse, ASecondRunIsRefusedBeforeItWrites) {
    const auto& [first, second] = GetParam();
    SCOPED_TRACE(std::string(Name(first)) + " first, " + Name(second) + " second");
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    WriteAll(mail, TheMail().mail);
    ResetShared(1);
    Child running = StartConvert(first, mail, log, dir / "first", [] { FileSys.read = HeldRead; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (SharedAt(1).delivered == 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_GT(SharedAt(1).delivered, 0) << "the first run did not begin";
    const ChildEnd refused = Convert(second, mail, log, dir / "second");
    SharedAt(1).released = 1;
    const ChildEnd done = running.Finish();
    ASSERT_FALSE(refused.timedOut) << refused.output;
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find(FileText(log, utf8::kInUse)), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find(utf8::kSuccess), std::string::npos);
    ASSERT_FALSE(done.timedOut) << done.output;
    EXPECT_EQ(done.exitCode, 0) << done.output;
    EXPECT_TRUE(BytesEqual(TheMail().log, ReadBytes(log)));
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, LogInUse,
                         testing::Combine(testing::Values(FrontEnd::Shell, FrontEnd::Convert),
                                          testing::Values(FrontEnd::Shell, FrontEnd::Convert)));

class LockedLog : public testing::TestWithParam<FrontEnd> {};

// Another program that holds the log locked: nothing is written, not even
// the cut of the end-of-file mark.
TEST_P(LockedLog, IsLeftAlone) {
    const FrontEnd front = GetParam();
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    WriteAll(mail, TheMail().mail);
    const std::string old = "old line\r\n\x1a";
    WriteAll(log, old);
    const int holder = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0) << std::strerror(errno);
    const ChildEnd end = Convert(front, mail, log, dir / "output");
    close(holder);
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 1) << end.output;
    EXPECT_NE(end.output.find(FileText(log, utf8::kInUse)), std::string::npos) << end.output;
    EXPECT_TRUE(BytesEqual(old, ReadBytes(log)));
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, LockedLog, testing::Values(FrontEnd::Shell, FrontEnd::Convert));

// --update writes the new log beside the old one and puts it in the old
// one's place at the end: where that fails, the run fails with the
// system's reason, the old log is as it was and nothing is left beside it.
struct ReplaceCase {
    const char* why;
    void (*inject)();
    const char* reason;
};

void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.why; }

const ReplaceCase kReplaceCases[] = {
    {"the new log cannot be linked beside the old one",
     [] { FileSys.linkat = [](int, const char*, int, const char*, int) { return errno = EPERM, -1; }; },
     "link: Operation not permitted"},
    {"the new log cannot be renamed over the old one",
     [] { FileSys.rename = [](const char*, const char*) { return errno = EIO, -1; }; }, "rename: Input/output error"},
};

class FailedReplacement : public testing::TestWithParam<ReplaceCase> {};

TEST_P(FailedReplacement, LeavesTheOldLog) {
    const ReplaceCase& c = GetParam();
    ScratchDir dir;
    const std::string files = dir / "files";
    ASSERT_EQ(mkdir(files.c_str(), 0700), 0) << std::strerror(errno);
    const std::string mail = files + "/mail", log = files + "/log";
    WriteAll(mail, TheMail().mail);
    WriteAll(log, kOldLog);
    std::filesystem::last_write_time(log, std::filesystem::last_write_time(mail) - std::chrono::hours(1));
    const ChildEnd end = RunChild(
        [&] {
            c.inject();
            CallMain(NisaruConvertMain, {"nisaru-convert", "--update", "--", mail, log});
        },
        "", dir / "output");
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 1) << end.output;
    EXPECT_NE(end.output.find(FileText(log, utf8::kCannotWrite)), std::string::npos) << end.output;
    EXPECT_NE(end.output.find(std::string("(") + c.reason + ")"), std::string::npos) << end.output;
    EXPECT_TRUE(BytesEqual(kOldLog, ReadBytes(log)));
    EXPECT_EQ(Listing(files), (std::vector<std::string>{"log", "mail"}));
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, FailedReplacement, testing::ValuesIn(kReplaceCases));

class SharedLog : public testing::TestWithParam<std::tuple<FrontEnd, bool>> {};

// A line that another program appends while the run writes stays: the
// run's blocks go behind it, never over it.
bool ForeignWritten = false;
std::string ForeignLog;
ssize_t WriteAfterAForeignLine(int fd, const void* bytes, std::size_t count) {
    if (!ForeignWritten && fd == LogFile.fd) {
        ForeignWritten = true;
        const int other = open(ForeignLog.c_str(), O_WRONLY | O_APPEND);
        const char line[] = "a line of another program\r\n";
        if (other < 0 || write(other, line, sizeof line - 1) != sizeof line - 1) std::abort();
        close(other);
    }
    return RealFileSys.write(fd, bytes, count);
}

TEST_P(SharedLog, AnotherProgramsLinesAreNeverOverwritten) {
    const auto& [front, appended] = GetParam();
    SCOPED_TRACE(std::string(Name(front)) + (appended ? ", appended to" : ", new log"));
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    WriteAll(mail, TheMail().mail);
    const std::string old = appended ? kOldLog : "";
    if (appended) WriteAll(log, old);
    const ChildEnd end = Convert(front, mail, log, dir / "output", [&] {
        ForeignLog = log;
        FileSys.write = WriteAfterAForeignLine;
    });
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 0) << end.output;
    EXPECT_TRUE(BytesEqual(old + "a line of another program\r\n" + TheMail().log, ReadBytes(log)));
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, SharedLog,
                         testing::Combine(testing::Values(FrontEnd::Shell, FrontEnd::Convert), testing::Bool()));

// --- Pipes ---------------------------------------------------------------------------

// A named pipe as log whose reader leaves after the first bytes: the window
// program reports the write failure; nisaru-convert ends by SIGPIPE as
// other filters do, or reports it when its caller ignores SIGPIPE; on
// standard output the same.
// --- Mail files as users have them ----------------------------------------------

// A real classic mailbox (37 messages behind "From " lines) appended to a
// log whose last line holds a 0x1A of its own: every message is converted,
// and the old log stays whole, its 0x1A no end-of-file mark.
class MailFiles : public testing::TestWithParam<FrontEnd> {};

TEST_P(MailFiles, ClassicMailboxAppendedToALogWithItsOwn0x1A) {
    ScratchDir dir;
    const std::string mail = std::string(NISARU_REAL_FIXTURES) + "/sisimai/mbox-0";
    const std::string fresh = dir / "fresh.log", log = dir / "log";
    const ChildEnd reference = Convert(FrontEnd::Convert, mail, fresh, dir / "reference");
    ASSERT_EQ(reference.exitCode, 0) << reference.output;
    const std::string converted = ReadBytes(fresh);
    int messages = 0;
    for (std::size_t at = 0; (at = converted.find("From ", at)) != std::string::npos; ++at)
        messages += at == 0 || converted[at - 1] == '\n';
    EXPECT_EQ(messages, 37) << "every message of the mailbox";

    const std::string old = "Subject: \x1a in a line\r\nbody \x81\x1a end\r\n";
    WriteAll(log, old);
    const ChildEnd end = Convert(GetParam(), mail, log, dir / "output");
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 0) << end.output;
    EXPECT_TRUE(BytesEqual(old + converted, ReadBytes(log)));
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, MailFiles, testing::Values(FrontEnd::Shell, FrontEnd::Convert));

TEST(Pipes, AReaderThatLeavesIsAWriteFailure) {
    struct Case {
        const char* why;
        FrontEnd front;
        bool toStdout;
        bool callerIgnoresSigpipe;
    } const cases[] = {
        {"nisaru, a named pipe", FrontEnd::Shell, false, false},
        {"nisaru-convert, a named pipe", FrontEnd::Convert, false, false},
        {"nisaru-convert, standard output", FrontEnd::Convert, true, false},
        {"nisaru-convert, standard output, SIGPIPE ignored by its caller", FrontEnd::Convert, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDir dir;
        const std::string mail = dir / "mail", fifo = dir / "fifo";
        WriteAll(mail, TheMail().mail);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Child child = c.toStdout ? StartChild(
                                       [&] {
                                           const int out = open(fifo.c_str(), O_WRONLY);
                                           if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(97);
                                           if (c.callerIgnoresSigpipe) signal(SIGPIPE, SIG_IGN);
                                           CallMain(NisaruConvertMain, {"nisaru-convert", mail});
                                       },
                                       "", dir / "output")
                                 : StartConvert(c.front, mail, fifo, dir / "output");
        const int reader = open(fifo.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        char first[100];
        ASSERT_GT(read(reader, first, sizeof first), 0);
        close(reader);
        const ChildEnd end = child.Finish();
        ASSERT_FALSE(end.timedOut) << "the run hung on a pipe without a reader:\n" << end.output;
        if (c.front == FrontEnd::Convert && !c.callerIgnoresSigpipe) {
            EXPECT_EQ(end.signal, SIGPIPE) << end.output;
            EXPECT_EQ(end.output, "");
        } else {
            EXPECT_EQ(end.exitCode, 1) << end.output;
            EXPECT_NE(end.output.find(utf8::kCannotWrite), std::string::npos) << end.output;
            EXPECT_NE(end.output.find("(write: Broken pipe)"), std::string::npos) << end.output;
        }
    }
}

class LogPipe : public testing::TestWithParam<FrontEnd> {};

// A named pipe as log waits for its reader, who then gets the whole log.
TEST_P(LogPipe, WaitsForItsReader) {
    ScratchDir dir;
    const std::string mail = dir / "mail", fifo = dir / "fifo";
    WriteAll(mail, TheMail().mail);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child child = StartConvert(GetParam(), mail, fifo, dir / "output");
    ASSERT_TRUE(AwaitPipeOpen(child.pid)) << "the open did not wait for the reader:\n" << child.OutputSoFar();
    const int reader = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    std::string log;
    char buffer[65536];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) log.append(buffer, static_cast<std::size_t>(n));
    close(reader);
    const ChildEnd end = child.Finish();
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 0) << end.output;
    EXPECT_TRUE(BytesEqual(TheMail().log, log));
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, LogPipe, testing::Values(FrontEnd::Shell, FrontEnd::Convert));

ssize_t CountingRead(int fd, void* buffer, std::size_t count) {
    const ssize_t got = RealFileSys.read(fd, buffer, count);
    if (got < 0 && errno == EAGAIN) ++Shared().readsFoundEmpty;
    if (got > 0) Shared().delivered += got;
    return got;
}

ssize_t CountingWrite(int fd, const void* bytes, std::size_t count) {
    const ssize_t done = RealFileSys.write(fd, bytes, count);
    if (done < 0 && errno == EAGAIN) ++Shared().writesFoundFull;
    return done;
}

// Standard input and output inherited non-blocking: a read that finds
// nothing yet and a write that finds no room wait and go on.
TEST(Pipes, NonBlockingStandardStreamsAreWaitedFor) {
    ScratchDir dir;
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // The child's ends are non-blocking; the flag is the open file's.
    ASSERT_EQ(fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    ResetShared();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        FileSys.read = CountingRead;
        FileSys.write = CountingWrite;
        CallMain(NisaruConvertMain, {"nisaru-convert", "-", "-"});
    }
    close(in[0]);
    close(out[1]);
    const std::string& mail = TheMail().mail;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto waitFor = [&](const std::function<bool()>& condition) {
        while (!condition() && std::chrono::steady_clock::now() < deadline) usleep(1000);
        return condition();
    };
    // A first piece, then nothing until the child has found its input
    // empty; the rest from another thread, and nothing read from the
    // output until a write has found it full.
    const std::size_t first = 32 * 1024;
    ASSERT_EQ(write(in[1], mail.data(), first), static_cast<ssize_t>(first)) << std::strerror(errno);
    EXPECT_TRUE(waitFor([] { return Shared().readsFoundEmpty > 0; })) << "no read found the input empty";
    std::thread feeder([&] {
        for (std::size_t at = first; at < mail.size();) {
            const ssize_t n = write(in[1], mail.data() + at, mail.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        close(in[1]);
    });
    EXPECT_TRUE(waitFor([] { return Shared().writesFoundFull > 0; })) << "no write found the output full";
    std::string log;
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) log.append(buffer, static_cast<std::size_t>(n));
    feeder.join();
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(BytesEqual(TheMail().log, log));
}

// --- The process's edges ----------------------------------------------------------

int FailingThreadStart(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

struct EdgeCase {
    const char* why;
    std::function<void(const std::string& dir)> inject;  // in the child, first
    int exitCode;
    std::vector<std::string> shown;  // each must appear
    std::function<bool(const std::string& log)> logIs;
};

void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.why; }

constexpr long long kFileSizeLimit = 100000;

const std::vector<EdgeCase>& EdgeCases() {
    static const std::vector<EdgeCase> cases = {
        {"the worker thread cannot be created: an error, not a run that never moves",
         [](const std::string&) { PmStartThread = FailingThreadStart; },
         1,
         {utf8::kCannotStart, "(pthread_create: Resource temporarily unavailable)"},
         [](const std::string& log) { return log.empty(); }},
        {"a file size limit: the write fails with its reason, the log keeps what fitted",
         [](const std::string&) {
             const rlimit limit{static_cast<rlim_t>(kFileSizeLimit), static_cast<rlim_t>(kFileSizeLimit)};
             if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
         },
         1,
         {utf8::kCannotWrite, "(write: File too large)"},
         [](const std::string& log) {
             return log.size() == static_cast<std::size_t>(kFileSizeLimit) &&
                    log == TheMail().log.substr(0, log.size());
         }},
        {"no descriptor left when the mail is opened: the message is still readable",
         [](const std::string&) {
             FileSys.open = [](const char* path, int flags, mode_t mode) {
                 while (dup(STDERR_FILENO) >= 0) {}
                 return RealFileSys.open(path, flags, mode);
             };
         },
         1,
         {utf8::kCannotOpen, "(open: Too many open files)"},
         [](const std::string& log) { return log == "<missing>"; }},
    };
    return cases;
}

class ProcessEdges : public testing::TestWithParam<std::tuple<EdgeCase, FrontEnd>> {};

TEST_P(ProcessEdges, EndAsTheySay) {
    const auto& [c, front] = GetParam();
    SCOPED_TRACE(std::string(c.why) + ", " + Name(front));
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    WriteAll(mail, TheMail().mail);
    const std::string path = dir.path;
    const ChildEnd end = Convert(front, mail, log, dir / "output", [&] { c.inject(path); });
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, c.exitCode) << end.output;
    for (const std::string& text : c.shown)
        EXPECT_NE(end.output.find(text), std::string::npos) << text << "\n" << end.output;
    EXPECT_TRUE(c.logIs(ReadBytes(log))) << "the log: " << ReadBytes(log).size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, ProcessEdges,
                         testing::Combine(testing::ValuesIn(EdgeCases()),
                                          testing::Values(FrontEnd::Shell, FrontEnd::Convert)));

// Closed standard descriptors: no file of the program takes their place.
// nisaru-convert's log on a closed standard output fails as a write, its
// mail from a closed standard input as a read; the terminal program with a
// closed standard input takes the end of input.
TEST(StandardDescriptors, ClosedOnesAreNoPlaceForFiles) {
    ScratchDir dir;
    const std::string mail = dir / "mail";
    WriteAll(mail, TheMail().mail);
    const ChildEnd noOutput = RunChild(
        [&] {
            close(STDOUT_FILENO);
            CallMain(NisaruConvertMain, {"nisaru-convert", mail, "-"});
        },
        "", dir / "output");
    ASSERT_FALSE(noOutput.timedOut) << noOutput.output;
    EXPECT_EQ(noOutput.exitCode, 1) << noOutput.output;
    EXPECT_NE(noOutput.output.find(FileText("<stdout>", utf8::kCannotWrite) + " (write: Bad file descriptor)"),
              std::string::npos)
        << noOutput.output;

    const ChildEnd noMail = RunChild(
        [&] {
            close(STDIN_FILENO);
            CallMain(NisaruConvertMain, {"nisaru-convert", "-", dir / "log"});
        },
        "", dir / "output");
    ASSERT_FALSE(noMail.timedOut) << noMail.output;
    EXPECT_EQ(noMail.exitCode, 1) << noMail.output;
    EXPECT_NE(noMail.output.find(FileText("<stdin>", utf8::kCannotRead) + " (read: Bad file descriptor)"),
              std::string::npos)
        << noMail.output;
    std::filesystem::remove(dir / "log");

    const ChildEnd noInput = RunChild(
        [&] {
            close(STDIN_FILENO);
            PmUseBackend("console");
            CallMain(NisaruMain, {"nisaru", mail});
        },
        "", dir / "output");
    ASSERT_FALSE(noInput.timedOut) << "the prompt waited for a closed input:\n" << noInput.output;
    EXPECT_EQ(noInput.exitCode, 0) << noInput.output;
    EXPECT_NE(noInput.output.find(PromptText(utf8::kLogDialogTitle) + "\n"), std::string::npos) << noInput.output;
    EXPECT_EQ(Listing(dir.path), (std::vector<std::string>{"mail", "output"})) << "a log was made";
}

// NISARU_UI names what a user may choose; the batch backend is the
// program's own.
TEST(Interfaces, UnknownNamesAreRefused) {
    ScratchDir dir;
    for (const char* name : {"batch", "gtk"}) {
        SCOPED_TRACE(name);
        const ChildEnd end = RunChild(
            [&] {
                setenv("NISARU_UI", name, 1);
                CallMain(NisaruMain, {"nisaru", dir / "missing"});
            },
            "", dir / "output");
        ASSERT_FALSE(end.timedOut) << end.output;
        EXPECT_EQ(end.exitCode, 1) << end.output;
        EXPECT_NE(end.output.find(std::string("NISARU_UI=") + name + ": unknown (qt, console)"), std::string::npos)
            << end.output;
    }
}

// A window system that fails to start (here Qt's eglfs platform without a
// display device, which ends the process from inside Qt) is no abort: the
// program runs in the terminal, or ends with 1 when the window was asked for.
TEST(Interfaces, AQtThatCannotStartIsNoAbort) {
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    WriteAll(mail, TheMail().mail);
    const std::string runtime = dir.path;
    auto start = [&](const char* ui) {
        return RunChild(
            [&, ui] {
                setenv("QT_QPA_PLATFORM", "eglfs", 1);
                setenv("QT_QPA_EGLFS_INTEGRATION", "eglfs_kms", 1);
                setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                setenv("DISPLAY", ":0", 1);
                if (ui)
                    setenv("NISARU_UI", ui, 1);
                else
                    unsetenv("NISARU_UI");
                CallMain(NisaruMain, {"nisaru", mail});
            },
            log + "\n", dir / "output");
    };
    const ChildEnd fallBack = start(nullptr);
    ASSERT_FALSE(fallBack.timedOut) << fallBack.output;
    if (fallBack.output.find(PromptText(utf8::kLogDialogTitle)) == std::string::npos && fallBack.exitCode == 0)
        GTEST_SKIP() << "Qt's eglfs platform started here";
    EXPECT_EQ(fallBack.exitCode, 0) << fallBack.output;
    EXPECT_NE(fallBack.output.find(utf8::kSuccess), std::string::npos) << fallBack.output;
    EXPECT_TRUE(BytesEqual(TheMail().log, ReadBytes(log)));

    const ChildEnd asked = start("qt");
    ASSERT_FALSE(asked.timedOut) << asked.output;
    EXPECT_EQ(asked.exitCode, 1) << asked.output;
    EXPECT_NE(asked.output.find("NISARU_UI=qt: cannot start here"), std::string::npos) << asked.output;
}

// --- Japanese locales -------------------------------------------------------------

// strerror's text for error in that locale, in the locale's encoding.
std::string ReasonIn(const std::string& locale, int error) {
    setenv("LOCPATH", JapaneseLocales().c_str(), 1);
    locale_t l = newlocale(LC_ALL_MASK, locale.c_str(), nullptr);
    unsetenv("LOCPATH");
    if (!l) return "";
    std::string reason = strerror_l(error, l);
    freelocale(l);
    return reason;
}

std::string ToUtf8(const std::string& bytes, const char* from) {
    return IconvRead(from, bytes).value_or("<not " + std::string(from) + ">");
}

class JapaneseLocale : public testing::TestWithParam<std::tuple<const char*, FrontEnd>> {};

// Under a Japanese locale the system's reason comes in Japanese, in the
// locale's encoding as everything else, readable; the window's texts too.
TEST_P(JapaneseLocale, ReasonsAreReadable) {
    const auto& [charmap, front] = GetParam();
    if (JapaneseLocales().empty()) GTEST_SKIP() << "localedef cannot make ja_JP locales here (package locales)";
    const std::string locale = std::string("ja_JP.") + charmap;
    const std::string reason = ToUtf8(ReasonIn(locale, ENOSPC), charmap);
    if (reason == std::strerror(ENOSPC) || reason.empty())
        GTEST_SKIP() << "libc's Japanese messages are not installed (package libc-l10n)";
    SCOPED_TRACE(locale + ", " + Name(front));
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    WriteAll(mail, TheMail().mail);
    ResetShared();
    const ChildEnd end = Convert(front, mail, log, dir / "output", [&] {
        setenv("LOCPATH", JapaneseLocales().c_str(), 1);
        setenv("LANG", locale.c_str(), 1);
        Disk = {.budget = 100000, .error = ENOSPC};
        FileSys.write = FaultyWrite;
    });
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 1) << end.output;
    const std::string shown = ToUtf8(end.output, charmap);
    EXPECT_NE(shown.find(FileText(log, utf8::kCannotWrite)), std::string::npos) << shown;
    EXPECT_NE(shown.find("(write: " + reason + ")"), std::string::npos) << "expected: " << reason << "\n" << shown;

    // The window's texts: UTF-8 from the same system text.
    const ChildEnd window = RunChild(
        [&] {
            setenv("LOCPATH", JapaneseLocales().c_str(), 1);
            if (!std::setlocale(LC_ALL, locale.c_str())) _exit(97);
            // The message as the shell makes it, in Shift-JIS.
            const std::string text = TextToUtf8(kFile + PathText(log) + kCannotWrite + "\n(" +
                                                LocaleText(FileErrorReason("write", ENOSPC)) + ")");
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            _exit(0);
        },
        "", dir / "window");
    EXPECT_EQ(window.exitCode, 0);
    EXPECT_TRUE(BytesEqual(FileText(log, utf8::kCannotWrite) + "\n(write: " + reason + ")", window.output));
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, JapaneseLocale,
                         testing::Combine(testing::Values("UTF-8", "EUC-JP"),
                                          testing::Values(FrontEnd::Shell, FrontEnd::Convert)));

// --- Many mail files at once ----------------------------------------------------

// A mail file whose child cannot be started is a failure of its own, said
// with the system's reason, and leaves no log; the next one is converted
// all the same.
TEST(ManyMailFiles, AChildThatCannotStartIsAFailureWithTheReason) {
    struct Case {
        const char* why;
        void (*failOnce)();
        const char* reason;
    };
    static int failures;
    const Case cases[] = {
        {"no room for one more process",
         [] {
             ProcessSys.fork = [] {
                 if (failures++ > 0) return RealProcessSys.fork();
                 errno = ENOMEM;
                 return pid_t{-1};
             };
         },
         "fork: Cannot allocate memory"},
        {"no descriptor for the pipe",
         [] {
             ProcessSys.pipe = [](int ends[2]) {
                 if (failures++ > 0) return RealProcessSys.pipe(ends);
                 errno = EMFILE;
                 return -1;
             };
         },
         "pipe: Too many open files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDir dir;
        const std::string a = dir / "a", b = dir / "b", out = dir / "out";
        WriteAll(a, TheMail().mail);
        WriteAll(b, TheMail().mail);
        const ChildEnd end = RunChild(
            [&] {
                failures = 0;
                c.failOnce();
                CallMain(NisaruConvertMain, {"nisaru-convert", "--jobs", "1", "-d", out, a, b});
            },
            "", dir / "output");
        ASSERT_FALSE(end.timedOut) << end.output;
        EXPECT_EQ(end.exitCode, 1) << end.output;
        EXPECT_NE(end.output.find(FileText(a, utf8::kCannotConvert)), std::string::npos) << end.output;
        EXPECT_NE(end.output.find(std::string("(") + c.reason + ")"), std::string::npos) << end.output;
        EXPECT_EQ(ReadBytes(out + "/a.log"), "<missing>");
        EXPECT_TRUE(BytesEqual(TheMail().log, ReadBytes(out + "/b.log")));
    }
}

// A child whose worker thread cannot start says why and leaves no log it
// made, which the next run would refuse as one of another run: that run
// converts the mail file whole.
TEST(ManyMailFiles, AWorkerThatCannotStartLeavesNoLogItMade) {
    ScratchDir dir;
    const std::string mail = dir / "a", out = dir / "out";
    WriteAll(mail, TheMail().mail);
    const ChildEnd failed = RunChild(
        [&] {
            PmStartThread = FailingThreadStart;
            CallMain(NisaruConvertMain, {"nisaru-convert", "-d", out, mail});
        },
        "", dir / "output");
    ASSERT_FALSE(failed.timedOut) << failed.output;
    EXPECT_EQ(failed.exitCode, 1) << failed.output;
    EXPECT_NE(failed.output.find("(pthread_create: Resource temporarily unavailable)"), std::string::npos)
        << failed.output;
    EXPECT_EQ(ReadBytes(out + "/a.log"), "<missing>");
    const ChildEnd again = RunChild(
        [&] {
            CallMain(NisaruConvertMain, {"nisaru-convert", "-d", out, mail});
        },
        "", dir / "output");
    ASSERT_FALSE(again.timedOut) << again.output;
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_TRUE(BytesEqual(TheMail().log, ReadBytes(out + "/a.log")));
}

// A child that a fault ends in the middle of its log (its first write of
// the log, then SIGSEGV) ends with 1, as a fault does; the log it left is
// said to be incomplete and dated 0, and --update converts it whole.
ssize_t WriteThenFault(int fd, const void* buffer, std::size_t count) {
    const ssize_t n = RealFileSys.write(fd, buffer, count);
    if (fd == LogFile.fd) raise(SIGSEGV);
    return n;
}

TEST(ManyMailFiles, AChildThatAFaultEndsLeavesItsLogMarkedIncomplete) {
    ScratchDir dir;
    const std::string mail = dir / "a", out = dir / "out", log = out + "/a.log";
    WriteAll(mail, TheMail().mail);
    const ChildEnd faulted = RunChild(
        [&] {
            FileSys.write = WriteThenFault;
            CallMain(NisaruConvertMain, {"nisaru-convert", "-d", out, mail});
        },
        "", dir / "output");
    ASSERT_FALSE(faulted.timedOut) << faulted.output;
    EXPECT_EQ(faulted.exitCode, 1) << faulted.output;
    EXPECT_NE(faulted.output.find(log + ": left incomplete"), std::string::npos) << faulted.output;
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_EQ(st.st_mtime, 0);
    const ChildEnd again = RunChild(
        [&] {
            CallMain(NisaruConvertMain, {"nisaru-convert", "--update", "-d", out, mail});
        },
        "", dir / "output");
    ASSERT_FALSE(again.timedOut) << again.output;
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_TRUE(BytesEqual(TheMail().log, ReadBytes(log)));
}

}  // namespace
