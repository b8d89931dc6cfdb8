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
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/nisaru.h"
#include "platform/backend.h"
#include "platform/files.h"
#include "tests/test_runs.h"

namespace {

const std::string kSuccessText = "変換作業が正常に終了しました。";
const std::string kCannotRead = " を読めません。";
const std::string kCannotWrite = " に書き込めません。";
const std::string kCannotCreate = " を作成出来ません。";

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
    Whole,     // the whole conversion
    Written,   // exactly the bytes the disk took
    LinesRead, // the log of the mail lines read whole before the fault
    Grown      // the whole conversion and the message added meanwhile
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
}

class Faults : public testing::TestWithParam<std::tuple<FaultCase, FrontEnd, bool>> {};

TEST_P(Faults, EndWithTheErrorAndKeepWhatReachedTheDisk) {
    const auto& [c, front, appended] = GetParam();
    SCOPED_TRACE(std::string(c.why) + ", " + Name(front) + (appended ? ", appended to" : ", new log"));
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / "log";
    WriteBytes(mail, TheMail().mail);
    const std::string old = appended ? kOldLog : "";
    if (appended) WriteBytes(log, old);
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
    EXPECT_EQ(end.output.find(kSuccessText) != std::string::npos, success && front == FrontEnd::Shell) << end.output;
    if (!success) {
        const std::string text = "ファイル " + (c.outcome == Outcome::ReadError ? mail + kCannotRead : log + kCannotWrite);
        EXPECT_NE(end.output.find(text), std::string::npos) << "expected: " << text << "\nshown:\n" << end.output;
        EXPECT_NE(end.output.find("(" + std::string(c.reason) + ")"), std::string::npos)
            << "expected reason: " << c.reason << "\nshown:\n" << end.output;
    }

    const std::string got = ReadBytes(log);
    ASSERT_GE(got.size(), old.size());
    EXPECT_TRUE(BytesEqual(old, got.substr(0, old.size()))) << "the old log lost bytes";
    std::string expected;
    switch (c.log) {
        case LogIs::Whole:
            expected = TheMail().log;
            break;
        case LogIs::Written:
            expected = TheMail().log.substr(0, static_cast<std::size_t>(Shared().written.load()));
            EXPECT_LT(expected.size(), TheMail().log.size()) << "the fault came after the whole log";
            break;
        case LogIs::LinesRead:
            expected = TheMail().LogOfHead(Shared().delivered);
            break;
        case LogIs::Grown:
            expected = TheMail().log + "From - added later\r\n\r\n";
            break;
    }
    EXPECT_TRUE(BytesEqual(expected, got.substr(old.size())));
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, Faults,
                         testing::Combine(testing::ValuesIn(FaultCases()),
                                          testing::Values(FrontEnd::Shell, FrontEnd::Convert), testing::Bool()));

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
    const char* log;  // in the scratch directory
    int (*open)(const char*, int, mode_t);  // null: the real one
    bool logExists;
    const char* reason;  // nisaru-convert names it
};

void PrintTo(const CreateCase& c, std::ostream* out) { *out << c.why; }

const CreateCase kCreateCases[] = {
    {"a log in a directory that does not exist", "no such dir/x.log", nullptr, false,
     "create: No such file or directory"},
    // Root may write anywhere: a directory that refuses it is injected.
    {"a log in a directory that is not writable", "x.log", RefusedCreate, false, "create: Permission denied"},
    {"an existing log that cannot be opened for writing", "x.log", RefusedWriteOpen, true, "open: Permission denied"},
};

class LogCannotBeMade : public testing::TestWithParam<std::tuple<CreateCase, FrontEnd>> {};

TEST_P(LogCannotBeMade, GivesTheCreateErrorAndLeavesTheLogAlone) {
    const auto& [c, front] = GetParam();
    SCOPED_TRACE(std::string(c.why) + ", " + Name(front));
    ScratchDir dir;
    const std::string mail = dir / "mail", log = dir / c.log;
    WriteBytes(mail, TheMail().mail);
    if (c.logExists) WriteBytes(log, kOldLog);
    const ChildEnd end = Convert(front, mail, log, dir / "output", [&] {
        if (c.open) FileSys.open = c.open;
    });
    ASSERT_FALSE(end.timedOut) << end.output;
    EXPECT_EQ(end.exitCode, 1) << end.output;
    const std::string text = "ファイル " + log + kCannotCreate;
    EXPECT_NE(end.output.find(text), std::string::npos) << "expected: " << text << "\nshown:\n" << end.output;
    if (front == FrontEnd::Convert) {
        EXPECT_NE(end.output.find(c.reason), std::string::npos) << end.output;
    }
    EXPECT_EQ(end.output.find(kSuccessText), std::string::npos);
    EXPECT_EQ(ReadBytes(log), c.logExists ? kOldLog : "<missing>");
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
    WriteBytes(mail, TheMail().mail);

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
    const std::string text = "ファイル " + files + "/" + c.shown + " gone を開けません。";
    EXPECT_NE(missing.output.find(text), std::string::npos) << "expected: " << text << "\nshown:\n" << missing.output;
}

INSTANTIATE_TEST_SUITE_P(WholeRuns, Names,
                         testing::Combine(testing::ValuesIn(kNames), testing::Values(FrontEnd::Shell, FrontEnd::Convert)));

}  // namespace
