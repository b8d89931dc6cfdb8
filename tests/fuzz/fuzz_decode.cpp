// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the decode mode on arbitrary mail bytes.  GMime, libxml2 and
// our own decoders must neither crash nor read outside their memory (the
// sanitizers watch), and the log must be one: the same on the worker's own
// thread, on two to four threads of its pool in at most 32 pieces (a
// thirty-second of the mail and 0 to 255 bytes more), and read from a pipe (each message's lines in memory); a UTF-8
// log valid UTF-8, and the Shift-JIS log that log's characters in CP932, which `iconv -f CP932` reads without a fault.
//
// The first two bytes of an input choose its shape (little-endian, s): the
// pool's threads and pieces, as fuzz_worker draws them; the rest is the mail.
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/decode/decode.h"
#include "engine/nisaru.h"
#include "worker_model.h"

namespace {

[[noreturn]] void Fail(const char* label, const std::string& what) {
    std::fprintf(stderr, "fuzz_decode, %s: %s\n", label, what.c_str());
    std::abort();
}

void Run(LogEncoding to, int threads, std::size_t chunkBytes) {
    Options.threads = threads;
    Options.chunkBytes = chunkBytes;
    Options.encoding = to;
    Options.decode = true;
    ConvertWorker(0);
    Options = WorkerOptions{};
}

void CheckFiles(const char* label) {
    if (MailFile.error) Fail(label, "the mail: " + FileErrorReason(MailFile.failedOp, MailFile.error));
    if (!Finished.load()) Fail(label, "Finished not set");
    if (!OutputClose(LogFile)) Fail(label, "the log: " + FileErrorReason(LogFile.failedOp, LogFile.error));
    InputClose(MailFile);
    DrainQueue();
}

std::string FromMemory(std::string_view mail, LogEncoding to, int threads, std::size_t chunkBytes, const char* label) {
    const WorkerFiles files = OpenWorkerFiles(mail);
    Run(to, threads, chunkBytes);
    CheckFiles(label);
    return TakeLog(files);
}

// The inputs are at most a few kilobytes (tools/fuzz.sh: -max_len), which a
// pipe holds whole: written and closed before the worker reads.
std::string FromPipe(std::string_view mail, LogEncoding to) {
    int ends[2];
    if (pipe(ends) != 0) Die("pipe");
    if (write(ends[1], mail.data(), mail.size()) != static_cast<ssize_t>(mail.size())) Die("write to the pipe");
    close(ends[1]);
    const int log = MemoryFile("");
    InputAdopt(MailFile, ends[0], "pipe");
    OutputAdopt(LogFile, log, "log");
    BytesRead.store(0);
    Finished.store(false);
    Run(to, 1, std::size_t{1} << 22);
    CheckFiles("from a pipe");
    close(ends[0]);
    std::string bytes = MemoryFileContent(log);
    close(log);
    return bytes;
}

void ExpectSame(std::string_view expected, std::string_view actual, const char* label) {
    if (expected == actual) return;
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    Fail(label, "the log differs at offset " + std::to_string(at) + " (" + std::to_string(expected.size()) +
                    " bytes expected, " + std::to_string(actual.size()) + " got)");
}

void ExpectCp932(std::string_view log) {
    static iconv_t cd = iconv_open("UTF-8", "CP932");
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(log.data());
    std::size_t inLeft = log.size();
    std::string out(4 * log.size() + 16, '\0');
    char* o = out.data();
    std::size_t outLeft = out.size();
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<std::size_t>(-1))
        Fail("Shift-JIS log",
             "iconv -f CP932 stops at offset " + std::to_string(log.size() - inLeft) + ": " + std::strerror(errno));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    PmUseBackend("batch");
    if (WinCreateMsgQueue(WinInitialize(0), 0) == NULLHANDLE) Die("WinCreateMsgQueue");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned shape = size >= 2 ? data[0] | data[1] << 8 : 1;
    const std::string_view mail =
        size >= 2 ? std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2) : std::string_view();
    const std::string utf8 = FromMemory(mail, LogEncoding::Utf8, 1, std::size_t{1} << 22, "one thread");
    if (!IsUtf8(utf8)) Fail("UTF-8 log", "not valid UTF-8");
    const int threads = 2 + static_cast<int>(shape % 3);
    const std::size_t pieceBytes = (mail.size() + 31) / 32 + (shape >> 2) % 256;
    ExpectSame(utf8, FromMemory(mail, LogEncoding::Utf8, threads, pieceBytes, "pieces"), "pieces on several threads");
    ExpectSame(utf8, FromPipe(mail, LogEncoding::Utf8), "from a pipe");
    const std::string sjis = FromMemory(mail, LogEncoding::ShiftJis, 1, std::size_t{1} << 22, "Shift-JIS");
    std::string expected;
    AppendUtf8ToLog(utf8, LogEncoding::ShiftJis, expected);
    ExpectSame(expected, sjis, "the Shift-JIS log as the UTF-8 log in CP932");
    ExpectCp932(sjis);
    return 0;
}
