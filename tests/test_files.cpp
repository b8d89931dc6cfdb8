// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer: the append rule, creation that never replaces, the
// existence test, the buffered writer and its failures, and the input side.
// Failures are made by replacing entries of FileSys; each test puts the real
// calls back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <utime.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "tests/test_bytes.h"
#include "tests/test_compress.h"

namespace {

// The tests take this to be the size at which the writer sends its buffer on:
// WriterHoldsBytesUntilABlockIsFull expects an empty file at kBlock - 1 bytes and a full block one
// byte later. It has to change together with the writer's buffer, or the cases at the block edges
// test nothing special.
constexpr std::size_t kBlock = 64 * 1024;

// Bytes that do not repeat with the block size, so that a block written
// twice, dropped or out of place shows.
std::string Pattern(std::size_t n) {
    // The seed is fixed, so each run gives the same bytes and a shorter pattern is the start of a
    // longer one.
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        // The multiplication wraps modulo 2^32, which unsigned arithmetic defines. The byte is
        // taken from the top because the low bits of such a generator repeat quickly: the lowest
        // byte comes round again every 256 steps, which would hide a block that is out of place.
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Asks the system directly and not through FileSys, so an injected failure does not reach it. A
// size of -1 means that the stat failed, which keeps a missing file apart from an empty one.
off_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Injected behaviour, read by the replacement calls below.
int InjectedErrno = 0;
std::size_t WriteBudget = 0;  // bytes that reach the file before writes fail
std::size_t WritePiece = 0;   // largest piece one write takes (0: no limit)
bool FailWithZero = false;    // a failing write returns 0 instead of -1
// Set by LimitedWrite once the budget is used up. It stays set until a test clears it, so a test
// that runs several rounds must reset it in each.
bool WriteFailed = false;
int WritesAfterFailure = 0;
int InterruptEvery = 0;  // every n-th call fails with EINTR (0: never)
// Counts the calls of Interrupt, but some tests also count reads or folder listings with it. Such
// a test must know its value before the calls it wants to measure.
int CallCount = 0;
// Successful opens are counted here and attempted closes below. Equal numbers after a test step
// mean that each descriptor opened through FileSys was also given back; descriptors a test opens
// with the plain system call are in neither count.
int OpenCount = 0;
int CloseCount = 0;

// With InterruptEvery at 3, calls 3, 6 and 9 fail. From 2 upwards no two calls in a row are
// interrupted, so one retry gets through; at 1 a caller that retries would loop for ever. Calls
// are counted even while interruption is switched off.
bool Interrupt() {
    ++CallCount;
    if (InterruptEvery > 0 && CallCount % InterruptEvery == 0) {
        errno = EINTR;
        return true;
    }
    return false;
}

// A disk that takes WriteBudget bytes, in pieces of at most WritePiece.
ssize_t LimitedWrite(int fd, const void* bytes, std::size_t count) {
    // Stands before the interruption check so that a call made after the failure counts whatever
    // happens to it.
    if (WriteFailed) ++WritesAfterFailure;
    if (Interrupt()) return -1;
    // The failure comes on the call after the budget is spent, not on the one that spends it. When
    // 0 is returned errno is left alone, so the caller has to find its own error code for a write
    // that takes nothing.
    if (WriteBudget == 0) {
        WriteFailed = true;
        if (FailWithZero) return 0;
        errno = InjectedErrno;
        return -1;
    }
    // A write larger than the budget becomes a short write first. With 66536 bytes of budget and
    // blocks of 65536, the first call takes a whole block, the second takes 1000 bytes, and the
    // third fails.
    std::size_t n = std::min(count, WriteBudget);
    if (WritePiece > 0) n = std::min(n, WritePiece);
    ssize_t done = ::write(fd, bytes, n);
    // Only what the system took is charged, so the file ends up with exactly as many bytes as the
    // budget allowed.
    if (done > 0) WriteBudget -= static_cast<std::size_t>(done);
    return done;
}

// A failed open has no descriptor to close, so counting it would upset the comparison with
// CloseCount.
int CountingOpen(const char* path, int flags, mode_t mode) {
    int fd = RealFileSys.open(path, flags, mode);
    if (fd >= 0) ++OpenCount;
    return fd;
}

// Counts before closing, so that a close which reports an error still counts as the descriptor
// given back.
int CountingClose(int fd) {
    ++CloseCount;
    return RealFileSys.close(fd);
}

// Gives each test an empty directory of its own, cleared counters and a FileSys that counts opens
// and closes. The counters and FileSys are global and outlive a test, so SetUp resets whatever an
// earlier test may have changed.
class FileLayer : public testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        dir = MakeTempDir("nisaru-files-XXXXXX");
        // A fatal failure here keeps the test body from running. With an empty dir, Path("log")
        // would be "/log" and the tests would work in the root directory.
        ASSERT_FALSE(dir.empty());
        InjectedErrno = 0;
        WriteBudget = 0;
        WritePiece = 0;
        FailWithZero = false;
        WriteFailed = false;
        WritesAfterFailure = 0;
        InterruptEvery = 0;
        CallCount = 0;
        OpenCount = 0;
        CloseCount = 0;
        FileSys.open = CountingOpen;
        FileSys.close = CountingClose;
    }

    void TearDown() override {
        // The whole table is copied back, so a test may replace any entry and may also leave early
        // through a failed ASSERT without affecting the next one.
        FileSys = RealFileSys;
        std::filesystem::remove_all(dir);
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// ---------------------------------------------------------------------------
// Appending: the end-of-file mark rule.

struct AppendCase {
    const char* why;
    // A hex escape takes in every hex digit behind it, so the literals in the table are split
    // after \x1a where a letter such as 'c' follows. Written in one piece, "\x1acd" would be a
    // single escape and not a mark with two letters.
    std::string old;       // the file before
    std::string expected;  // the file after appending "NEW"
};

// The filler is neither 0x1A nor LF, so the marks in a case are just those written out. The
// lengths place them at the edge: 72 + 1 + 127 makes 200 bytes, whose last 128 begin at offset 72,
// right on the mark. With one more filler byte behind it they begin at 73 and the mark is outside.
std::string Filler(std::size_t n) { return std::string(n, 'a'); }

// clang-format off
const AppendCase kAppendCases[] = {
    {"an empty file is extended", "", "NEW"},
    {"a file without a mark is extended unchanged", "old\r\n", "old\r\nNEW"},
    {"a short file is scanned whole", "ab\x1a" "cd", "abNEW"},
    {"a mark as the very last byte", "old\r\n\x1a", "old\r\nNEW"},
    {"a file that is nothing but a mark becomes empty first", "\x1a", "NEW"},
    {"several marks: the cut is at the first of them", "old\x1a" "x\x1a" "y\x1a", "oldNEW"},
    {"a mark at the first of the last 128 bytes is found",
     Filler(72) + "\x1a" + Filler(127), Filler(72) + "NEW"},
    {"a mark 129 bytes from the end is left alone", Filler(72) + "\x1a" + Filler(128),
     Filler(72) + "\x1a" + Filler(128) + "NEW"},
    {"a mark further back stays; the cut is at the first mark within the last 128",
     "\x1a" + Filler(200) + "\x1a" "tail\x1a", "\x1a" + Filler(200) + "NEW"},
    {"a file of exactly 128 bytes with a mark at its start", "\x1a" + Filler(127), "NEW"},
    {"a 0x1A that an LF follows is a byte of a line, no mark", "a\x1a" "b\r\nc\x1a" "d\r\n", "a\x1a" "b\r\nc\x1a" "d\r\nNEW"},
    {"only a 0x1A behind the last LF is a mark", "a\x1a\r\nb\x1a" "c", "a\x1a\r\nbNEW"},
    {"a file larger than the write block keeps all but its tail",
     Filler(99950) + "\x1a" + Filler(49), Filler(99950) + "NEW"},
};
// clang-format on

// Reads of the tail that come back in pieces of at most five bytes and
// are interrupted now and then must give the same result.
ssize_t PiecewisePread(int fd, void* buffer, std::size_t count, off_t offset) {
    // An interruption is reported before anything is read, as the system does it, so the caller
    // may repeat the same read at the same offset.
    if (Interrupt()) return -1;
    // The caller has to move both buffer and offset on by what it got. A tail of 128 bytes takes
    // 26 successful reads here, 25 of five bytes and one of three, so a mark can lie in any of
    // several pieces.
    return ::pread(fd, buffer, std::min<std::size_t>(count, 5), offset);
}

// Runs each case twice, once with the real pread and once with PiecewisePread, and expects the
// same file both times. The expected text shows both where the cut was made and that "NEW" landed
// directly behind it.
TEST_F(FileLayer, AppendCutsAtTheFirstMarkWithinTheLast128Bytes) {
    for (bool piecewise : {false, true}) {
        for (const auto& c : kAppendCases) {
            SCOPED_TRACE(std::string(c.why) + (piecewise ? " (tail read in pieces)" : ""));
            const std::string path = Path("log");
            WriteAll(path, c.old);
            FileSys.pread = piecewise ? PiecewisePread : RealFileSys.pread;
            // In this test only PiecewisePread asks Interrupt, so writes are not disturbed.
            // CallCount runs on from case to case, so the interruption does not fall on the same
            // read in each.
            InterruptEvery = piecewise ? 3 : 0;
            OutputFile f;
            ASSERT_TRUE(OutputAppend(f, path)) << FileErrorReason(f.failedOp, f.error);
            OutputWrite(f, "NEW", 3);
            ASSERT_TRUE(OutputClose(f)) << FileErrorReason(f.failedOp, f.error);
            EXPECT_TRUE(BytesEqual(c.expected, ReadAll(path)));
        }
    }
}

// Each case breaks one system call that appending needs. prepare is a plain function pointer, so
// the lambdas in the table cannot capture anything; what the test needs to know comes back as the
// return value.
struct AppendFailure {
    const char* why;
    int (*prepare)(FileSystemCalls& sys);  // replaces one call; returns the errno it makes
    const char* op;
};

const AppendFailure kAppendFailures[] = {
    {"the file cannot be opened for writing",
     [](FileSystemCalls& sys) {
         // The comma expression sets errno and then yields -1, as a failing system call does. This
         // replacement also displaces CountingOpen, so OpenCount stays 0 and a close of the
         // descriptor that was not obtained would show as a difference.
         sys.open = [](const char*, int, mode_t) { return errno = EACCES, -1; };
         return EACCES;
     },
     "open"},
    {"its size cannot be taken",
     [](FileSystemCalls& sys) {
         // Here the open has already succeeded, so the failure path has a descriptor to give back.
         sys.fstat = [](int, struct stat*) { return errno = EIO, -1; };
         return EIO;
     },
     "stat"},
    {"its tail cannot be read",
     [](FileSystemCalls& sys) {
         // The return type is spelled out because -1 alone would make the lambda return int, and a
         // function pointer returning ssize_t cannot be made from that.
         sys.pread = [](int, void*, std::size_t, off_t) -> ssize_t { return errno = EIO, -1; };
         return EIO;
     },
     "read"},
    {"the mark cannot be cut off",
     [](FileSystemCalls& sys) {
         // This case is reached only because the test's file holds a mark behind its last LF;
         // without one there would be nothing to cut off.
         sys.ftruncate = [](int, off_t) { return errno = EPERM, -1; };
         return EPERM;
     },
     "truncate"},
};

// For each broken call the append must fail with that call's errno and name, close what it opened
// and leave the file byte for byte as it was, mark and tail included.
TEST_F(FileLayer, AppendFailureLeavesTheFileAndClosesWhatItOpened) {
    // clang-format off
    const std::string old = "old\r\n\x1a" "rest";
    // clang-format on
    for (const auto& c : kAppendFailures) {
        SCOPED_TRACE(c.why);
        const std::string path = Path("log");
        WriteAll(path, old);
        OpenCount = CloseCount = 0;
        // The call is replaced only after the file has been written and the counts cleared, so the
        // failure and the counts belong to OutputAppend alone.
        int expectedErrno = c.prepare(FileSys);
        OutputFile f;
        EXPECT_FALSE(OutputAppend(f, path));
        EXPECT_EQ(f.error, expectedErrno) << std::strerror(f.error);
        EXPECT_STREQ(f.failedOp, c.op);
        EXPECT_EQ(OpenCount, CloseCount) << "a descriptor was left open";
        EXPECT_TRUE(OutputClose(f)) << "a file that failed to open is not open";
        // Resetting the whole table undoes whichever entry the case replaced, but it removes the
        // two counting calls too, so these must be put in again for the next case.
        FileSys = RealFileSys;
        FileSys.open = CountingOpen;
        FileSys.close = CountingClose;
        EXPECT_TRUE(BytesEqual(old, ReadAll(path)));
    }
}

// The system itself refuses to open a directory for writing, and its EISDIR must come through
// unchanged.
TEST_F(FileLayer, AppendToADirectoryFails) {
    OutputFile f;
    EXPECT_FALSE(OutputAppend(f, dir));
    EXPECT_EQ(f.error, EISDIR) << std::strerror(f.error);
    EXPECT_EQ(OpenCount, CloseCount);
}

// ---------------------------------------------------------------------------
// Creating and the existence test.

TEST_F(FileLayer, CreateNeverReplacesWhatIsThere) {
    struct Case {
        const char* why;
        // Puts something at the name "log" before the create is tried. Two of the cases also
        // involve a second name, "target".
        void (*make)(const std::string& dir);
    } const cases[] = {
        {"a file", [](const std::string& d) { WriteAll(d + "/log", "old"); }},
        {"an empty file", [](const std::string& d) { WriteAll(d + "/log", ""); }},
        {"a directory", [](const std::string& d) { std::filesystem::create_directory(d + "/log"); }},
        {"a link to a file",
         [](const std::string& d) {
             WriteAll(d + "/target", "old");
             std::filesystem::create_symlink("target", d + "/log");
         }},
        {"a dangling link: its target must not be created",
         [](const std::string& d) { std::filesystem::create_symlink("target", d + "/log"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // remove_all takes away a link itself and not what it points to, so the target needs a
        // removal of its own. A name that is not there is no error, which the first round relies
        // on.
        std::filesystem::remove_all(Path("log"));
        std::filesystem::remove_all(Path("target"));
        c.make(dir);
        // This test follows links, so a link to a file counts as a regular file and its content is
        // compared through the link. For a directory and for a dangling link it is false, and
        // nothing is read.
        const bool isFile = std::filesystem::is_regular_file(Path("log"));
        const std::string before = isFile ? ReadAll(Path("log")) : "";
        // True only for the link to a file. For the dangling link it is false and must still be
        // false after the attempt: a create that followed the link would leave a new "target"
        // behind.
        const bool hadTarget = std::filesystem::exists(Path("target"));
        OutputFile f;
        EXPECT_FALSE(OutputCreate(f, Path("log")));
        EXPECT_EQ(f.error, EEXIST) << std::strerror(f.error);
        EXPECT_STREQ(f.failedOp, "create");
        EXPECT_EQ(std::filesystem::is_regular_file(Path("log")), isFile);
        if (isFile) {
            EXPECT_TRUE(BytesEqual(before, ReadAll(Path("log"))));
        }
        EXPECT_EQ(std::filesystem::exists(Path("target")), hadTarget);
        EXPECT_EQ(OpenCount, CloseCount);
    }
}

// The file must exist with size 0 straight after the create, before any write or close, and a
// close without writes must not add anything.
TEST_F(FileLayer, CreateMakesANewEmptyFile) {
    OutputFile f;
    ASSERT_TRUE(OutputCreate(f, Path("log"))) << FileErrorReason(f.failedOp, f.error);
    EXPECT_EQ(SizeOf(Path("log")), 0);
    EXPECT_TRUE(OutputClose(f));
    EXPECT_EQ(SizeOf(Path("log")), 0);
    EXPECT_EQ(OpenCount, CloseCount);
}

// Reads InjectedErrno at the time of the call, so a test sets that before it asks OutputExists.
int InjectedStat(const char*, struct stat*) { return errno = InjectedErrno, -1; }

// The answer must be that of a stat which follows links: a link counts only if its target is
// there, and a failed lookup of any kind counts as not existing.
TEST_F(FileLayer, ExistsForWhatAStatFinds) {
    struct Case {
        const char* why;
        const char* name;
        void (*make)(const std::string& dir);
        int statErrno;  // injected failure of the lookup, 0: the real one
        bool exists;
    } const cases[] = {
        {"a file", "log", [](const std::string& d) { WriteAll(d + "/log", "x"); }, 0, true},
        {"an empty file", "log", [](const std::string& d) { WriteAll(d + "/log", ""); }, 0, true},
        {"a directory", "log", [](const std::string& d) { std::filesystem::create_directory(d + "/log"); }, 0, true},
        {"a file nobody may read", "log",
         [](const std::string& d) {
             WriteAll(d + "/log", "x");
             // Looking a file up needs search permission on the folders above it, not read
             // permission on the file, so mode 0 must not make it look absent.
             chmod((d + "/log").c_str(), 0);
         },
         0, true},
        {"a link to a file", "log",
         [](const std::string& d) {
             WriteAll(d + "/target", "x");
             std::filesystem::create_symlink("target", d + "/log");
         },
         0, true},
        // The create that follows never replaces, and says why it fails.
        {"a name whose lookup is denied is left to the create", "log", [](const std::string&) {}, EACCES, false},
        {"a name whose lookup fails otherwise is left to the create", "log", [](const std::string&) {}, EIO, false},
        {"a missing name", "log", [](const std::string&) {}, 0, false},
        {"a name in a missing directory", "nodir/log", [](const std::string&) {}, 0, false},
        {"a dangling link", "log", [](const std::string& d) { std::filesystem::create_symlink("target", d + "/log"); },
         0, false},
        {"a name below a file, which cannot be there", "file/log",
         [](const std::string& d) { WriteAll(d + "/file", "x"); }, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The cases create different names ("log", "target", "file"), so everything in the
        // directory goes. A leftover "log" would make the cases with a missing name pass or fail
        // for the wrong reason.
        for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry);
        c.make(dir);
        InjectedErrno = c.statErrno;
        FileSys.stat = c.statErrno ? InjectedStat : RealFileSys.stat;
        EXPECT_EQ(OutputExists(Path(c.name)), c.exists);
        FileSys.stat = RealFileSys.stat;
    }
}

// Covers both kinds of answer by file type, and also a missing name, which is no stream because it
// can still be created as a plain file.
TEST_F(FileLayer, StreamsAreWhatHoldsNothingToOverwrite) {
    WriteAll(Path("file"), "x");
    // Nothing ever opens the other end of this pipe. A check that opened the name in the usual
    // blocking way would hang here, so the answer has to come from the file's status.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0) << std::strerror(errno);
    std::filesystem::create_symlink("/dev/null", Path("null"));
    struct Case {
        const char* why;
        std::string path;
        bool stream;
    } const cases[] = {
        {"a character device", "/dev/null", true},
        {"a named pipe", Path("fifo"), true},
        {"a link to a device", Path("null"), true},
        {"a regular file", Path("file"), false},
        {"a directory", dir, false},
        {"a missing name", Path("missing"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(OutputIsStream(c.path), c.stream);
    }
}

// ---------------------------------------------------------------------------
// The buffered writer.

constexpr std::size_t kTotal = 4 * kBlock + 17;  // ends in a partial block

// How bytes reach the writer: copied by OutputWrite, or put straight into
// the buffer as the worker does: room reserved (exactly, or with slack that
// is scribbled on and left unused), the bytes committed, OutputWrite where
// no room is given.
enum class Way { Write, Reserve, ReserveWithSlack };
constexpr Way kWays[] = {Way::Write, Way::Reserve, Way::ReserveWithSlack};
// Together with the case of kBlock - kSlack bytes this makes a reservation that fits a block
// exactly: 65518 + 18 = 65536.
constexpr std::size_t kSlack = 18;

std::string WayName(Way way) {
    return way == Way::Write ? " (OutputWrite)" : way == Way::Reserve ? " (OutputReserve)" : " (OutputReserve, slack)";
}

// Writes bytes in the given sizes, taken in turn.
void WriteInSizes(OutputFile& f, const std::string& bytes, const std::vector<std::size_t>& sizes, Way way) {
    const std::size_t slack = way == Way::ReserveWithSlack ? kSlack : 0;
    std::size_t at = 0;
    for (std::size_t k = 0; at < bytes.size(); ++k) {
        // The last piece is cut to what is left. A size of 0 leaves the position where it is but
        // still moves on to the next size, so the loop ends as long as one size in the list is
        // above 0.
        std::size_t n = std::min(sizes[k % sizes.size()], bytes.size() - at);
        // No room may be given, and the same piece then goes through OutputWrite. Both routes can
        // therefore alternate within one file, and the order of the bytes must hold across the
        // change.
        char* room = way != Way::Write ? OutputReserve(f, n + slack) : nullptr;
        if (room) {
            // The filler also covers the slack, which is not committed. If slack bytes got into
            // the file, the 0xEE would show up in the comparison with the pattern.
            std::memset(room, 0xEE, n + slack);  // the room given must all be there
            std::memcpy(room, bytes.data() + at, n);
            // Commits only the n bytes filled with content, although n + slack were reserved. The
            // next piece must start directly behind them.
            OutputCommit(f, n);
        } else {
            OutputWrite(f, bytes.data() + at, n);
        }
        at += n;
    }
}

// Runs every list of sizes with every way of handing over bytes. The total of 262161 bytes is four
// blocks and 17 bytes, so the close always has a remainder to write unless a large write already
// sent it on.
TEST_F(FileLayer, WriterKeepsEveryByteInOrderForAllWriteSizes) {
    struct Case {
        const char* why;
        std::vector<std::size_t> sizes;
    } const cases[] = {
        {"single bytes", {1}},
        {"odd sizes that straddle blocks", {7, 4093, 65531}},
        {"exactly one block a write", {kBlock}},
        {"one byte short of a block", {kBlock - 1}},
        {"one byte over a block", {kBlock + 1}},
        {"several blocks at once behind a partial one", {10, 3 * kBlock + 5}},
        {"pieces that leave just their slack free in a block", {kBlock - kSlack}},
        {"everything in one write", {kTotal}},
        {"empty writes between", {0, 5000}},
    };
    const std::string bytes = Pattern(kTotal);
    for (Way way : kWays) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.why + WayName(way));
            // OutputCreate refuses a name that exists, so the file of the round before has to go
            // first.
            std::filesystem::remove(Path("log"));
            OutputFile f;
            ASSERT_TRUE(OutputCreate(f, Path("log")));
            WriteInSizes(f, bytes, c.sizes, way);
            EXPECT_TRUE(OutputClose(f)) << FileErrorReason(f.failedOp, f.error);
            EXPECT_TRUE(BytesEqual(bytes, ReadAll(Path("log"))));
        }
    }
}

// Checks the moments at which the file grows, not just its final content: 65535 bytes are held
// back, byte 65536 sends the whole block, and the 10 bytes after it wait for the close.
TEST_F(FileLayer, WriterHoldsBytesUntilABlockIsFull) {
    const std::string bytes = Pattern(kBlock + 10);
    OutputFile f;
    ASSERT_TRUE(OutputCreate(f, Path("log")));
    OutputWrite(f, bytes.data(), kBlock - 1);
    EXPECT_EQ(SizeOf(Path("log")), 0);
    // The full block goes out with the write that fills it, not with the next one.
    OutputWrite(f, bytes.data() + kBlock - 1, 1);
    EXPECT_EQ(SizeOf(Path("log")), static_cast<off_t>(kBlock));
    OutputWrite(f, bytes.data() + kBlock, 10);
    EXPECT_EQ(SizeOf(Path("log")), static_cast<off_t>(kBlock));
    EXPECT_TRUE(OutputClose(f));
    EXPECT_TRUE(BytesEqual(bytes, ReadAll(Path("log"))));
}

// Whatever the way and size of the writes, the file must end up with exactly the bytes the disk
// took, and the error must last until the close reports it. WriteInSizes carries on after the
// failure, so the writer itself has to drop what comes later.
TEST_F(FileLayer, WriterStopsAtTheFirstFailureAndKeepsWhatWasWritten) {
    struct Case {
        const char* why;
        // Chosen to fail at different places. With 4 * kBlock + 5 all four full blocks get
        // through, the close then writes 5 of the remaining 17 bytes, and its next attempt fails.
        std::size_t budget;  // bytes the disk takes
        int error;
        bool zero;  // the failing write returns 0
    } const cases[] = {
        {"disk full at the first block", 0, ENOSPC, false},
        {"disk full after two blocks", 2 * kBlock, ENOSPC, false},
        {"an I/O error after a short write inside a block", kBlock + 1000, EIO, false},
        {"a write that takes nothing counts as an I/O error", kBlock, EIO, true},
        {"disk full at the last, partial block written by close", 4 * kBlock + 5, ENOSPC, false},
    };
    const std::string bytes = Pattern(kTotal);
    // Small writes fill the buffer; large ones send whole blocks straight
    // from the caller's bytes.
    const std::vector<std::size_t> plans[] = {{5000}, {3 * kBlock + 5}};
    for (const auto& c : cases) {
        for (const auto& [sizes, way] :
             {std::pair{plans[0], Way::Write}, std::pair{plans[1], Way::Write}, std::pair{plans[0], Way::Reserve},
              std::pair{plans[0], Way::ReserveWithSlack}}) {
            SCOPED_TRACE(std::string(c.why) + ", writes of " + std::to_string(sizes[0]) + " bytes" + WayName(way));
            std::filesystem::remove(Path("log"));
            WriteBudget = c.budget;
            InjectedErrno = c.error;
            FailWithZero = c.zero;
            // The failure flag and its counter are global, and the round before has set the flag.
            // Without the reset, the first good write of this round would count as one made after
            // a failure.
            WriteFailed = false;
            WritesAfterFailure = 0;
            FileSys.write = LimitedWrite;
            OutputFile f;
            ASSERT_TRUE(OutputCreate(f, Path("log")));
            WriteInSizes(f, bytes, sizes, way);
            EXPECT_FALSE(OutputClose(f)) << "close reports the failure";
            FileSys.write = RealFileSys.write;
            // Shows that the injected failure was really met; otherwise the check below, that no
            // write followed it, would pass without meaning.
            EXPECT_TRUE(WriteFailed);
            EXPECT_EQ(WritesAfterFailure, 0) << "nothing is written after a failure";
            EXPECT_EQ(f.error, c.error) << std::strerror(f.error);
            EXPECT_STREQ(f.failedOp, "write");
            // The budget is also the length of the expected content: a short write before the
            // failure keeps its bytes, and none are repeated or skipped.
            EXPECT_TRUE(BytesEqual(bytes.substr(0, c.budget), ReadAll(Path("log"))));
            EXPECT_EQ(OpenCount, CloseCount);
        }
    }
}

// A block of 65536 bytes needs 66 successful writes here, 65 of 1000 bytes and one of 536, with
// every third call interrupted. The writer has to continue behind what was taken and repeat what
// was interrupted.
TEST_F(FileLayer, WriterGoesOnAfterShortAndInterruptedWrites) {
    const std::string bytes = Pattern(kTotal);
    for (Way way : kWays) {
        SCOPED_TRACE(WayName(way));
        std::filesystem::remove(Path("log"));
        // Set anew in each round, since LimitedWrite counts it down. It is far more than is
        // written, so no write runs into the end of the disk.
        WriteBudget = SIZE_MAX;
        WritePiece = 1000;
        InterruptEvery = 3;
        FileSys.write = LimitedWrite;
        OutputFile f;
        ASSERT_TRUE(OutputCreate(f, Path("log")));
        // Pieces of 32891 bytes do not divide a block: two of them make 65782, which is 246 over,
        // so blocks and pieces keep different borders.
        WriteInSizes(f, bytes, {kBlock / 2 + 123}, way);
        EXPECT_TRUE(OutputClose(f)) << FileErrorReason(f.failedOp, f.error);
        EXPECT_TRUE(BytesEqual(bytes, ReadAll(Path("log"))));
    }
}

TEST_F(FileLayer, WriterReportsAFailedClose) {
    // As on a network file system: the descriptor is gone, the data maybe not.
    FileSys.close = [](int fd) {
        ::close(fd);
        // errno is set after the real close, which could change it.
        return errno = EIO, -1;
    };
    OutputFile f;
    ASSERT_TRUE(OutputCreate(f, Path("log")));
    OutputWrite(f, "abc", 3);
    EXPECT_FALSE(OutputClose(f));
    EXPECT_EQ(f.error, EIO);
    EXPECT_STREQ(f.failedOp, "close");
    // The bytes were written before the close was tried, so they are in the file although the
    // close fails.
    EXPECT_EQ(ReadAll(Path("log")), "abc");
    // A second attempt must not pass the old number to the system again, because by then it may
    // belong to another open file.
    EXPECT_TRUE(OutputClose(f)) << "a second close has nothing to do";
}

// Closing an adopted file must still write out what the buffer holds, but leave the descriptor to
// whoever opened it. Both sides, output and input, are held to this.
TEST_F(FileLayer, AdoptedDescriptorsAreNotClosed) {
    int fd = ::open(Path("out").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    OutputFile out;
    OutputAdopt(out, fd, "<stdout>");
    OutputWrite(out, "abc", 3);
    EXPECT_TRUE(OutputClose(out));
    // F_GETFD fails on a closed descriptor and changes nothing on an open one, so it serves as a
    // test for being open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the output descriptor was closed";
    ::close(fd);
    EXPECT_EQ(ReadAll(Path("out")), "abc");

    fd = ::open(Path("out").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    InputFile in;
    InputAdopt(in, fd, "<stdin>");
    InputClose(in);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the input descriptor was closed";
    ::close(fd);
}

// ---------------------------------------------------------------------------
// The input side.

TEST_F(FileLayer, InputOpenRefusesWhatCannotBeRead) {
    struct Case {
        const char* why;
        std::string path;
        int error;
    } const cases[] = {
        {"a directory", dir, EISDIR},
        {"a missing file", Path("missing"), ENOENT},
        {"a name below a file", Path("file/x"), ENOTDIR},
    };
    // The file is needed only by the last case, where a path that leads through it must give
    // ENOTDIR rather than ENOENT.
    WriteAll(Path("file"), "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        InputFile f;
        EXPECT_FALSE(InputOpen(f, c.path));
        EXPECT_EQ(f.error, c.error) << std::strerror(f.error);
        EXPECT_STREQ(f.failedOp, "open");
        EXPECT_EQ(f.fd, -1);
        // The system lets a directory be opened for reading, so in that case InputOpen may hold a
        // descriptor by the time it refuses, and must give it back.
        EXPECT_EQ(OpenCount, CloseCount) << "a descriptor was left open";
    }
}

TEST_F(FileLayer, InputReadsEverythingAndReportsAFailedRead) {
    const std::string bytes = Pattern(3 * kBlock + 1);
    WriteAll(Path("mail"), bytes);
    InputFile f;
    ASSERT_TRUE(InputOpen(f, Path("mail")));
    EXPECT_EQ(InputSize(f), static_cast<std::int64_t>(bytes.size()));

    // Interrupted reads are retried.
    InterruptEvery = 2;
    FileSys.read = [](int fd, void* buffer, std::size_t count) -> ssize_t {
        if (Interrupt()) return -1;
        return ::read(fd, buffer, count);
    };
    std::string got(kBlock, '\0');
    ASSERT_EQ(InputRead(f, got.data(), kBlock), kBlock);

    FileSys.read = [](int, void*, std::size_t) -> ssize_t {
        ++CallCount;
        return errno = EIO, -1;
    };
    // Cleared after the good read, so that it counts only the calls of the failing replacement.
    CallCount = 0;
    // InputRead returns 0 for a failure as well as at the end, so only f.error tells the two
    // apart.
    EXPECT_EQ(InputRead(f, got.data(), kBlock), 0u);
    EXPECT_EQ(f.error, EIO);
    EXPECT_STREQ(f.failedOp, "read");
    // The failure sticks: no later read reaches the system.
    EXPECT_EQ(InputRead(f, got.data(), kBlock), 0u);
    // One call for two InputRead calls: the second was answered from the stored error.
    EXPECT_EQ(CallCount, 1);
    InputClose(f);
    EXPECT_EQ(OpenCount, CloseCount);
}

// A pipe has no length to ask for, so callers must take 0 as "no size known" and not as "nothing
// to read".
TEST_F(FileLayer, InputSizeOfAPipeIsZero) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    InputFile f;
    InputAdopt(f, fds[0], "<stdin>");
    EXPECT_EQ(InputSize(f), 0);
    char buffer[8];
    // The writing end is still open, so the read has to return the 3 bytes at hand. One that
    // waited until all 8 were there would block for ever.
    EXPECT_EQ(InputRead(f, buffer, sizeof buffer), 3u);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Guards against writing over the file being read, so it must ask for the file itself: comparing
// names would miss links and other spellings, and comparing content would wrongly catch a copy.
TEST_F(FileLayer, InputIsFileSeesThroughLinksAndOnlyForRegularFiles) {
    WriteAll(Path("mail"), "same");
    WriteAll(Path("copy"), "same");
    std::filesystem::create_directory(Path("sub"));
    std::filesystem::create_hard_link(Path("mail"), Path("hard"));
    std::filesystem::create_symlink("mail", Path("soft"));
    struct Case {
        const char* why;
        std::string input;
        std::string other;
        bool same;
    } const cases[] = {
        {"the same name", Path("mail"), Path("mail"), true},
        {"another spelling of the name", Path("mail"), dir + "/sub/../mail", true},
        {"a hard link", Path("mail"), Path("hard"), true},
        {"a symbolic link", Path("mail"), Path("soft"), true},
        {"opened through the link", Path("soft"), Path("mail"), true},
        {"a copy with the same content", Path("mail"), Path("copy"), false},
        {"a missing name", Path("mail"), Path("missing"), false},
        // Reading and writing a device at once destroys nothing.
        {"a device on both ends", "/dev/null", "/dev/null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        InputFile f;
        ASSERT_TRUE(InputOpen(f, c.input)) << FileErrorReason(f.failedOp, f.error);
        EXPECT_EQ(InputIsSameFileAs(f, c.other), c.same);
        InputClose(f);
    }
    // A default InputFile has no descriptor, and the question must be answered with no instead of
    // failing.
    InputFile closed;
    EXPECT_FALSE(InputIsSameFileAs(closed, Path("mail"))) << "a file that is not open is no file";
}

// ---------------------------------------------------------------------------
// Compressed input.

// Everything InputRead gives, in reads of at most piece bytes.
std::string ReadToEnd(InputFile& f, std::size_t piece = kBlock) {
    // The loop ends at the first 0 from InputRead, which may be the end or an error. Callers
    // therefore check f.error afterwards; what was read before an error is still returned.
    std::string all, buffer(piece, '\0');
    while (std::size_t n = InputRead(f, buffer.data(), piece)) all.append(buffer, 0, n);
    return all;
}

TEST_F(FileLayer, CompressedFilesReadAsTheirContent) {
    const std::string plain = Pattern(3 * kBlock + 1);
    for (const auto& c : kCompressions) {
        SCOPED_TRACE(c.name);
        // Two streams one after the other, as cat makes of two files.
        const std::string packed = Compressed(c.kind, plain) + Compressed(c.kind, "and more\n");
        WriteAll(Path("mail"), packed);
        // The first size is larger than the whole content of 196618 bytes, the second far smaller
        // than a block, so the unpacked data must come out the same however it is divided.
        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
            SCOPED_TRACE(piece);
            InputFile f;
            ASSERT_TRUE(InputOpen(f, Path("mail"))) << FileErrorReason(f.failedOp, f.error);
            EXPECT_TRUE(InputIsTransformed(f));
            EXPECT_EQ(InputSize(f), static_cast<std::int64_t>(packed.size())) << "the progress measures the file";
            EXPECT_TRUE(BytesEqual(plain + "and more\n", ReadToEnd(f, piece)));
            EXPECT_EQ(f.error, 0) << FileErrorReason(f.failedOp, f.error, f.detail);
            // The position counts compressed bytes just as InputSize does, so at the end the two
            // are equal and a progress display reaches its full value.
            EXPECT_EQ(f.position, static_cast<std::int64_t>(packed.size()));
            InputClose(f);
        }
    }
    EXPECT_EQ(OpenCount, CloseCount);
}

// A reason as a Japanese locale reads it: the catalogue's, or the English
// text itself where the catalogue has none.
std::string InJapanese(const char* english) {
    TextUseLocale();
    // setlocale returns a pointer into storage that a later call may change, so the name is copied
    // before the locale is switched.
    const std::string was = std::setlocale(LC_ALL, nullptr);
    // gettext ignores LANGUAGE in the plain "C" locale, so another one has to be in force before
    // the translation is asked for.
    std::setlocale(LC_ALL, "C.UTF-8");
    setenv("LANGUAGE", "ja", 1);
    std::string japanese = Tr(english);
    unsetenv("LANGUAGE");
    std::setlocale(LC_ALL, was.c_str());
    return japanese;
}

TEST_F(FileLayer, DamagedCompressedDataIsAReadErrorAfterWhatCameBefore) {
    std::string plain;
    // The numbers jump about (0, 7919, 15838, ...) and do not repeat over this length, so the text
    // does not shrink to next to nothing and a cut in the middle of the packed data falls inside
    // real content.
    for (int k = 0; plain.size() < 4 * kBlock; ++k) plain += "line " + std::to_string(k * 7919 % 100003) + "\n";
    for (const auto& c : kCompressions) {
        SCOPED_TRACE(c.name);
        const std::string packed = Compressed(c.kind, plain);
        struct Case {
            const char* why;
            std::string bytes;
            // False for the changed byte in the middle: a decoder may hand out wrong bytes before
            // it notices, so only the error is checked there and not the text.
            bool prefix;  // what comes out before the error is the start of the content
        } const cases[] = {
            {"cut in the middle", packed.substr(0, packed.size() / 2), true},
            {"cut a byte short", packed.substr(0, packed.size() - 1), true},
            {"garbage behind the stream", packed + "garbage!", true},
            {"a byte changed",
             [&] {
                 std::string b = packed;
                 // The exclusive or with a value other than 0 always gives a different byte,
                 // whatever was there.
                 b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x55);
                 return b;
             }(),
             false},
            {"a byte of the end changed (gzip: the check sum)",
             [&] {
                 std::string b = packed;
                 // A gzip stream ends with a four-byte check sum and a four-byte length, so the
                 // eighth byte from the end is the first of the check sum. The content itself is
                 // undamaged, and just the final check can notice.
                 b[b.size() - 8] = static_cast<char>(b[b.size() - 8] ^ 0x55);
                 return b;
             }(),
             true},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.why);
            WriteAll(Path("mail"), k.bytes);
            InputFile f;
            ASSERT_TRUE(InputOpen(f, Path("mail")));
            const std::string got = ReadToEnd(f);
            EXPECT_EQ(f.error, kFileDamaged) << FileErrorReason(f.failedOp, f.error, f.detail);
            EXPECT_STREQ(f.failedOp, c.name);
            // The test must stop on null, because the text is used next. InJapanese returns the
            // English where the catalogue has nothing, so the two differ only if the message has a
            // translation.
            ASSERT_NE(f.detail, nullptr);
            // Our own text, translated: never the library's English.
            EXPECT_NE(InJapanese(f.detail), f.detail);
            if (k.prefix) {
                // Checked before the comparison, because substr cuts off at the end of plain and
                // would not by itself show that too much came out.
                EXPECT_LE(got.size(), plain.size());
                EXPECT_TRUE(BytesEqual(plain.substr(0, got.size()), got));
            }
            // The failure sticks.
            char more[16];
            EXPECT_EQ(InputRead(f, more, sizeof more), 0u);
            InputClose(f);
        }
    }
}

TEST_F(FileLayer, CompressedFileReadErrorsAndPipes) {
    const std::string plain = "From - x\n\nbody\n";
    const std::string packed = Compressed(Compression::Xz, plain);
    WriteAll(Path("mail"), packed);
    InputFile f;
    ASSERT_TRUE(InputOpen(f, Path("mail")));
    // Replaced only after the open has succeeded, so it is the read of the packed data that fails.
    // The error must be the system's EIO, not damaged data.
    FileSys.read = [](int, void*, std::size_t) -> ssize_t { return errno = EIO, -1; };
    char buffer[64];
    EXPECT_EQ(InputRead(f, buffer, sizeof buffer), 0u);
    EXPECT_EQ(f.error, EIO);
    EXPECT_STREQ(f.failedOp, "read");
    InputClose(f);
    FileSys.read = RealFileSys.read;

    // A failed look at the first bytes fails the open.
    FileSys.pread = [](int, void*, std::size_t, off_t) -> ssize_t { return errno = EIO, -1; };
    EXPECT_FALSE(InputOpen(f, Path("mail")));
    EXPECT_STREQ(f.failedOp, "read");
    // The look at the first bytes needs an open descriptor, so this failure has one to close.
    EXPECT_EQ(OpenCount, CloseCount);
    FileSys.pread = RealFileSys.pread;

    // A pipe tells its compression by the first bytes it gives; a short
    // pipe that is not compressed gives its bytes all the same.
    struct Case {
        const char* why;
        std::string bytes, content;
    } const cases[] = {
        {"compressed", packed, plain},
        {"plain and shorter than the magic", "abc", "abc"},
        {"plain", plain, plain},
        {"empty", "", ""},
        {"text that begins like bzip2", "BZh9 is no stream\n", "BZh9 is no stream\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // One thread plays both ends of the pipe. This works because the few bytes fit into the
        // pipe's buffer; a larger text would block here with nobody reading.
        ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        ::close(fds[1]);
        // The same object is used again after the failed open above, so adopting a descriptor must
        // clear the old error; the check for 0 below depends on it.
        InputAdopt(f, fds[0], "<stdin>");
        // Reads of 3 bytes are smaller than what is needed to recognise a compression. The bytes
        // taken for that look cannot be put back into a pipe, so they must be kept and handed out
        // in turn.
        EXPECT_TRUE(BytesEqual(c.content, ReadToEnd(f, 3)));
        EXPECT_EQ(f.error, 0) << FileErrorReason(f.failedOp, f.error, f.detail);
        ::close(fds[0]);
    }
}

// ---------------------------------------------------------------------------
// A folder's message files read as one mail file.

TEST_F(FileLayer, MessagesReadOneAfterAnotherEachBehindASeparator) {
    // The separator shows the file's time as local time, so the zone is fixed for the expected
    // text to hold on any machine. tzset makes the change take effect.
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    tzset();
    const std::string first = "Subject: a\n\nbody\n";
    const std::string own = "From - Mon Jan  1 00:00:00 2024\nSubject: b\n\nno line end";
    const std::string third = "Subject: c\r\n\r\nc\r\n";
    const std::string classic = "From someone@example.com Sat Jan  3 12:34:56 2004\nSubject: d\n\nd\n";
    WriteAll(Path("1"), first);
    WriteAll(Path("2"), own);
    WriteAll(Path("3.gz"), Compressed(Compression::Gzip, third));
    WriteAll(Path("4"), classic);
    WriteAll(Path("5"), "");
    for (const char* name : {"1", "2", "3.gz", "4", "5"}) {
        const struct utimbuf times { 1073133296, 1073133296 };  // Sat Jan 03 12:34:56 2004 UTC
        ASSERT_EQ(utime(Path(name).c_str(), &times), 0);
    }
    const std::string separator = "From - Sat Jan 03 12:34:56 2004\n";
    // File by file: 1 gets a separator; 2 has its own From line but no line end, so one is added;
    // 3.gz gets a separator before its unpacked text, whose CR LF stay; 4 keeps its classic From
    // line; and 5, being empty, gives a separator alone.
    const std::string expected = separator + first + own + "\n" + separator + third + separator + classic + separator;
    std::int64_t size = 0;
    // Sizes as they are on disk, so 3.gz counts with its packed size. The separators and the added
    // line end belong to no file and are not counted.
    for (const char* name : {"1", "2", "3.gz", "4", "5"}) size += static_cast<std::int64_t>(SizeOf(Path(name)));
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{5}}) {
        SCOPED_TRACE(piece);
        InputFile f;
        ASSERT_TRUE(InputOpenMessages(f, dir, {Path("1"), Path("2"), Path("3.gz"), Path("4"), Path("5")}));
        EXPECT_TRUE(InputIsTransformed(f));
        EXPECT_EQ(InputSize(f), size);
        EXPECT_TRUE(BytesEqual(expected, ReadToEnd(f, piece)));
        EXPECT_EQ(f.error, 0) << FileErrorReason(f.failedOp, f.error, f.detail);
        EXPECT_EQ(f.position, size) << "the progress counts the files' own bytes";
        InputClose(f);
    }
    EXPECT_EQ(OpenCount, CloseCount);
    // The zone belongs to the whole process, so it is taken back for the tests that follow.
    unsetenv("TZ");
    tzset();
}

TEST_F(FileLayer, AMessageFileThatFailsIsNamed) {
    WriteAll(Path("1"), "Subject: a\n\n");
    WriteAll(Path("2"), "Subject: b\n\n");
    InputFile f;
    EXPECT_FALSE(InputOpenMessages(f, dir, {Path("1"), Path("missing")}));
    EXPECT_EQ(f.error, ENOENT);
    // The path names the message file at fault and not the folder that was opened.
    EXPECT_EQ(f.path, Path("missing"));

    // One that goes away after the folder was opened fails when it is reached.
    ASSERT_TRUE(InputOpenMessages(f, dir, {Path("1"), Path("2")}));
    // The file lies outside any Maildir cur/ or new/, so its loss is an error; the Maildir test
    // further down expects a lost message to be skipped.
    std::filesystem::remove(Path("2"));
    const std::string got = ReadToEnd(f);
    // Only the end is compared, because the separator before it contains the time at which the
    // test wrote the file.
    EXPECT_TRUE(got.ends_with("Subject: a\n\n")) << got;
    EXPECT_EQ(f.error, ENOENT);
    EXPECT_STREQ(f.failedOp, "open");
    EXPECT_EQ(f.path, Path("2"));
    InputClose(f);
    EXPECT_EQ(OpenCount, CloseCount);
}

// A mail reader moves a Maildir's message from new/ to cur/ when it is
// seen, and its flags behind the colon change: the file is read where it
// is now, found under its unique name.  One gone for good is skipped and
// listed, whether it went before the folder was opened or after.
TEST_F(FileLayer, AMovedMaildirMessageIsReadWhereItIsNow) {
    std::filesystem::create_directories(Path("md/cur"));
    std::filesystem::create_directories(Path("md/new"));
    const std::vector<std::string> listed = {Path("md/new/1.a"), Path("md/new/2.b"), Path("md/cur/3.c:2,S"),
                                             Path("md/new/4.d"), Path("md/new/5.e")};
    // The subject is the one character behind the last dot: "a" for 1.a and "c" for 3.c:2,S. It
    // shows later which message was read, whatever its file is called by then.
    for (const std::string& name : listed)
        WriteAll(name, "From - x\nSubject: " + name.substr(name.rfind('.') + 1, 1) + "\n");
    std::filesystem::rename(Path("md/new/1.a"), Path("md/cur/1.a:2,S"));
    std::filesystem::remove(Path("md/new/5.e"));
    InputFile f;
    ASSERT_TRUE(InputOpenMessages(f, dir, listed));
    // Everything from here on happens behind the reader's back: the names found at opening are out
    // of date for 2.b, 3.c and 4.d when reading reaches them.
    std::filesystem::rename(Path("md/new/2.b"), Path("md/cur/2.b:2,S"));
    std::filesystem::rename(Path("md/cur/3.c:2,S"), Path("md/cur/3.c:2,RS"));
    std::filesystem::remove(Path("md/new/4.d"));
    // The messages come in the order of the list, not of the folders they are in now. Each begins
    // with its own From line, so no separator is added.
    EXPECT_EQ(ReadToEnd(f), "From - x\nSubject: a\nFrom - x\nSubject: b\nFrom - x\nSubject: c\n");
    EXPECT_EQ(f.error, 0) << FileErrorReason(f.failedOp, f.error, f.detail);
    // The order is that of discovery: 5.e was already missing at opening, 4.d only when its turn
    // came.
    EXPECT_EQ(f.messages.gone, (std::vector<std::string>{Path("md/new/5.e"), Path("md/new/4.d")}));
    InputClose(f);
    EXPECT_EQ(OpenCount, CloseCount);
}

// A mail reader that opens the folder moves every message of new/: one
// listing of the Maildir finds them all, and one more those it moved after
// that listing, a message moved twice among them.
TEST_F(FileLayer, MessagesMovedTogetherAreFoundFromOneListing) {
    std::filesystem::create_directories(Path("md/cur"));
    std::filesystem::create_directories(Path("md/new"));
    std::vector<std::string> listed;
    std::string expected;
    for (char c = '1'; c <= '6'; ++c) {
        listed.push_back(Path(std::string("md/new/") + c));
        std::string message = "From - x\nSubject: ";
        message += c;
        message += '\n';
        WriteAll(listed.back(), message);
        expected += message;
    }
    // A message seen in new/ goes to cur/ with its flags behind a colon.
    auto see = [&](char c) { std::filesystem::rename(Path("md/new/") + c, Path("md/cur/") + c + ":2,S"); };
    for (char c : {'1', '2', '3'}) see(c);
    // Interruption is off in this test, so CallCount holds nothing but the folders opened.
    FileSys.opendir = [](const char* path) {
        ++CallCount;
        return RealFileSys.opendir(path);
    };
    InputFile f;
    ASSERT_TRUE(InputOpenMessages(f, dir, listed));
    EXPECT_EQ(CallCount, 2) << "cur/ and new/ listed once";
    // The third message moves for the second time, so the place found at opening no longer holds
    // either and it must be searched for again.
    std::filesystem::rename(Path("md/cur/3:2,S"), Path("md/cur/3:2,RS"));
    for (char c : {'4', '5', '6'}) see(c);
    EXPECT_EQ(ReadToEnd(f), expected);
    EXPECT_EQ(f.error, 0) << FileErrorReason(f.failedOp, f.error, f.detail);
    EXPECT_TRUE(f.messages.gone.empty());
    // Messages 3 to 6 are all out of place by now, yet only two more folders are opened, cur/ and
    // new/ once each. A listing for each of the four would have brought the count to 10.
    EXPECT_EQ(CallCount, 4) << "listed once more for those moved since";
    InputClose(f);
    EXPECT_EQ(OpenCount, CloseCount);
}

// ---------------------------------------------------------------------------
// Folders.

TEST_F(FileLayer, FoldersAreListedAndCreated) {
    std::filesystem::create_directories(Path("a/b"));
    WriteAll(Path("a/z"), "z");
    std::filesystem::create_symlink("b", Path("a/link"));
    std::vector<FolderEntry> entries;
    FileFailure failure;
    ASSERT_TRUE(FolderList(Path("a"), entries, failure));
    // The entries are indexed next, so the test must stop on a wrong count. Three also means that
    // "." and ".." are left out.
    ASSERT_EQ(entries.size(), 3u);
    // The system gives folder entries in no fixed order, so these checks by position hold only if
    // FolderList sorts by name.
    EXPECT_EQ(entries[0].name, "b");
    EXPECT_TRUE(S_ISDIR(entries[0].status.st_mode));
    EXPECT_EQ(entries[1].name, "link");
    EXPECT_TRUE(S_ISLNK(entries[1].status.st_mode)) << "a link is listed as a link";
    EXPECT_EQ(entries[2].name, "z");

    EXPECT_TRUE(FolderCreate(Path("new/deep/er"), failure));
    EXPECT_TRUE(std::filesystem::is_directory(Path("new/deep/er")));
    EXPECT_TRUE(FolderCreate(Path("new/deep"), failure)) << "one that exists is fine";
    EXPECT_FALSE(FolderCreate(Path("a/z/x"), failure));
    EXPECT_EQ(failure.error, ENOTDIR);
    EXPECT_STREQ(failure.failedOp, "create");

    // Cleared so that the next checks cannot be met by values left from the failure before.
    failure = {};
    // readdir returns null both at the end and on an error, and only errno tells them apart. A
    // FolderList that took null for the end would report an empty folder here.
    FileSys.readdir = [](DIR*) -> dirent* { return errno = EIO, nullptr; };
    EXPECT_FALSE(FolderList(Path("a"), entries, failure));
    EXPECT_EQ(failure.error, EIO);
    EXPECT_STREQ(failure.failedOp, "read");
    failure = {};
    // The failing readdir is still in place, but a plain file is refused when it is opened as a
    // folder, so the error must be ENOTDIR from "open" and not EIO from "read".
    EXPECT_FALSE(FolderList(Path("a/z"), entries, failure));
    EXPECT_EQ(failure.error, ENOTDIR);
    EXPECT_STREQ(failure.failedOp, "open");
}

}  // namespace
