// SPDX-License-Identifier: GPL-3.0-or-later
// nisaru-convert: the batch front end.  The same worker thread and message
// queue as the window, without a window: a progress line on standard error
// when that is a terminal, messages there, and an exit code.  A log on
// standard output that is a terminal comes in the locale's encoding.  With
// --output-dir, many mail files and folders, each converted as one is
// here, in a child process (shell/mailboxes.h).
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/message_rules.h"
#include "engine/nisaru.h"
#include "platform/failure.h"
#include "platform/signals.h"
#include "platform/terminal_log.h"
#include "platform/text.h"
#include "resources/texts.h"
#include "shell/ending.h"
#include "shell/log_file.h"
#include "shell/mailboxes.h"
#include "shell/options.h"
#include "shell/run.h"

namespace {

HAB hab = NULLHANDLE;
HMQ hmq = NULLHANDLE;
RunOptions Run;
bool ShowProgress = false;
bool LogShownInLocale = false;  // the log reaches the terminal through terminal_log
// Why a folder's message file is skipped, translated when it is said.
constexpr const char* kGoneMessage = N_("gone while its folder was read");
// --update: the log was newer than its mail, and is left alone; or it is
// converted again into its replacement.
bool UpToDate = false;
bool Replacing = false;
// The log did not exist before this run, which is one of many (-d): one
// that it made and could not convert into is removed, as the next run of
// the many would refuse it.
bool LogCreatedHere = false;
bool OneOfMany = false;
// The mail file given has no message header in its first block.
bool Doubtful = false;
std::chrono::steady_clock::time_point Started, LastDrawn;

// A message on one line of standard error: the system's reason, on a line
// of its own in the window's boxes, follows the text here.
void Say(const std::string& text) {
    const std::string line = MessageLine(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void ClearProgress() {
    if (ShowProgress) std::fputs("\r\x1b[K", stderr);
}

// The progress line's last state: what the run did.
// The messages whose text the byte rules left encoded, the mail file read
// again; -1 where it cannot be (standard input).
std::int64_t MessagesLeftEncoded(const std::string& mail) {
    InputFile file;
    if (mail == "-" || !InputOpen(file, mail)) return -1;
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    const FileBlock block = NewFileBlock(kBlock);
    EncodedTextScan scan;
    while (const std::size_t got = InputRead(file, block.get(), kBlock))
        ScanBytesForEncodedText(scan, std::string_view(block.get(), got));
    InputClose(file);
    return file.error ? -1 : EncodedTextMessages(scan);
}

// A count in its translated message, the format's plural form for it.
void SayCount(const char* format, std::int64_t count) {
    std::fprintf(stderr, format, static_cast<long long>(count));
    std::fputs("\n", stderr);
}

// The progress line's last state: what the run did; what the decode mode
// left out, and where the byte rules left text encoded, which it reads.
void ShowSummary(const std::string& mail) {
    if (!ShowProgress) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    const MailboxCounts counts{MessagesRead.load(std::memory_order_relaxed), BytesRead.load(std::memory_order_relaxed),
                               LogFile.written};
    DrawStatusLine("%s", CountsText(counts, seconds).c_str());
    std::fputs("\n", stderr);
    if (Doubtful) std::fprintf(stderr, "%s\n", Tr("no message header found: is this a mail file?"));
    if (const std::int64_t deleted = MessagesDeleted.load(std::memory_order_relaxed); deleted > 0)
        SayCount(
            TrPlural("%lld deleted message left out (--keep-deleted shows it)",
                     "%lld deleted messages left out (--keep-deleted shows them)", static_cast<unsigned long>(deleted)),
            deleted);
    if (!Options.decode)
        if (const std::int64_t encoded = MessagesLeftEncoded(mail); encoded > 0)
            SayCount(TrPlural("%lld message holds text left encoded (Base64, quoted-printable, a charset\n"
                              "other than ISO-2022-JP, encoded words): --decode reads it as a mail reader does",
                              "%lld messages hold text left encoded (Base64, quoted-printable, a charset\n"
                              "other than ISO-2022-JP, encoded words): --decode reads them as a mail reader does",
                              static_cast<unsigned long>(encoded)),
                     encoded);
    ShowProgress = false;
}

// A log that this run has written to and not finished is marked so that
// --update converts it again.
[[noreturn]] void Fail(const std::string& text) {
    ClearProgress();
    Say(text);
    if (LogFile.written > 0 && !Replacing) LogMarkIncomplete(LogFile.path);
    ReleaseAndExit(hab, hmq, 1);
}

void DrawProgress() {
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - Started).count();
    double done = static_cast<double>(BytesRead.load(std::memory_order_relaxed));
    double size = static_cast<double>(MailSize.load(std::memory_order_relaxed));
    double rate = seconds > 0 ? done / seconds / 1e6 : 0;
    // A mail file that grows while it is read shows 100% from its first size on.
    if (size > 0)
        DrawStatusLine(Tr("%3d%%  %.1f / %.1f MB  %.0f MB/s"), static_cast<int>(std::min(done / size, 1.0) * 100),
                       done / 1e6, size / 1e6, rate);
    else
        DrawStatusLine(Tr("%.1f MB read  %.0f MB/s"), done / 1e6, rate);
    LastDrawn = now;
}

// The window procedure of the invisible progress window: the progress
// line is redrawn at most four times a second.
MRESULT ProgressWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg != WM_PROGRESS) return WinDefWindowProc(hwnd, msg, mp1, mp2);
    if (ShowProgress && std::chrono::steady_clock::now() - LastDrawn >= std::chrono::milliseconds(250)) DrawProgress();
    return nullptr;
}

// Without --append an existing log is left alone; a device or a pipe holds
// nothing that could be overwritten.
std::string AskAppend(const std::string& path, bool stream) {
    if (Run.append || stream) return {};
    return PathText(path) + kExists + " (--append)";
}

bool IsShiftJis(const char* codeset) {
    for (const char* name : {"SHIFT_JIS", "SJIS", "CP932", "WINDOWS-31J"})
        if (strcasecmp(codeset, name) == 0) return true;
    return false;
}

// The descriptor that a log on standard output is written to.  A terminal
// is read by the user: there the log comes in the locale's encoding, unless
// the command line names one.
int StandardOutputLog() {
    if (!isatty(STDOUT_FILENO) || CommandLineGave(Run, "to")) return STDOUT_FILENO;
    const char* codeset = LocaleCodeset();
    if (codeset && IsShiftJis(codeset)) {
        Run.encoding = LogEncoding::ShiftJis;
        return STDOUT_FILENO;
    }
    Run.encoding = LogEncoding::Utf8;
    if (!codeset) return STDOUT_FILENO;
    int fd = -1;
    if (!TerminalLogStart(STDOUT_FILENO, codeset, fd)) Fail(FileMessage("<stdout>", kCannotWrite, {errno, "pipe"}));
    LogShownInLocale = true;
    return fd;
}

// Whether the existing log at path is plainly a mail file.
bool IsMailFile(const std::string& path) {
    std::string head;
    Compression kind;
    FileFailure failure;
    return ReadHead(path, head, kind, failure, kMailLookBytes) && IsPlainlyMailFile(head);
}

// A folder's message files (messages) are opened as one mail file.
void OpenFiles(const std::string& mail, const std::string& log, const std::vector<std::string>& messages) {
    const bool fromStdin = mail == "-";
    const std::string mailName = fromStdin ? "<stdin>" : mail;

    if (!messages.empty()) {
        if (!InputOpenMessages(MailFile, mail, messages)) Fail(FileMessage(MailFile.path, kCannotOpen, MailFile));
    } else if (fromStdin) {
        InputAdopt(MailFile, STDIN_FILENO, mailName);
    } else if (!InputOpen(MailFile, mail)) {
        // Folders are for --output-dir.
        Fail(FileMessage(mailName, kCannotOpen, MailFile) + (MailFile.error == EISDIR ? " (--output-dir)" : ""));
    }
    MeasureMail();

    if (log == "-") {
        if (std::string refusal = MailIsLog("/dev/stdout", "<stdout>"); !refusal.empty()) Fail(refusal);
        OutputAdopt(LogFile, StandardOutputLog(), "<stdout>");
        return;
    }
    // A mailbox given as the log would be damaged by the lines added (the
    // mail file itself is refused as that first).
    if (std::string refusal = MailIsLog(log, log); !refusal.empty()) Fail(refusal);
    if (OutputExists(log) && !OutputIsStream(log) && IsMailFile(log)) Fail(FileMessage(log, kLooksLikeMail));
    if (Run.update && OutputExists(log) && !OutputIsStream(log)) {
        struct stat old {};
        if (!OutputCreateReplacement(LogFile, log, old)) Fail(LogOpenMessage(log));
        UpToDate = LogIsUpToDate(old, mail, messages);
        Replacing = !UpToDate;
        if (UpToDate) OutputClose(LogFile);
        return;
    }
    LogCreatedHere = !OutputExists(log);
    if (std::string failure = OpenLogFile(log, Run.encoding, AskAppend); !failure.empty()) Fail(failure);
}

// Converts one mail file (or a folder's message files) into its log and
// closes both; a failure ends the process.
void ConvertOne(const std::string& mail, const std::string& log, const std::vector<std::string>& messages) {
    hmq = WinCreateMsgQueue(hab, 0);
    if (hmq == NULLHANDLE) Fail(LocaleText(Tr("cannot create the message queue")));
    WinRegisterClass(hab, "NisaruConvert", ProgressWndProc, 0, 0);
    HWND client = NULLHANDLE;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, nullptr, "NisaruConvert", nullptr, 0, NULLHANDLE, 0, &client);

    OpenFiles(mail, log, messages);
    if (UpToDate) {
        InputClose(MailFile);
        return;
    }
    Options.encoding = Run.encoding;
    ShowProgress = !Run.quiet && isatty(STDERR_FILENO);
    // A file that does not look like mail is converted all the same; the
    // summary says so.  Standard input that is a file is looked at through
    // /dev/stdin, not as a file named "-"; a pipe (compressed or not) at
    // the first bytes that the run reads of it, once they are read.
    std::string head;
    Compression kind;
    FileFailure failure;
    Doubtful = ShowProgress && MailFile.openedSize >= 0 &&
               ReadHead(mail == "-" ? "/dev/stdin" : mail, head, kind, failure) && !head.empty() &&
               !LooksLikeMail(head);
    Started = LastDrawn = std::chrono::steady_clock::now();

    // A signal that ends the run stops the worker where it stands, so that
    // the log is closed with the lines converted, at a line end; then the
    // process ends by the signal.  Where they cannot be taken, it merely
    // ends.
    SignalsQuitTheRun();
    if (std::string cannotStart = StartWorker(); !cannotStart.empty()) {
        // Nothing converted: a log made for it would be refused by the next run.
        OutputClose(LogFile);
        if (LogCreatedHere && OneOfMany) unlink(log.c_str());
        Fail(cannotStart);
    }
    RunMessageLoop(hab);
    const int stoppedBy = SignalsStopTaking();
    StopRun();

    if (MailFile.openedSize < 0)
        Doubtful = ShowProgress && !MailFile.firstBytes.empty() && !LooksLikeMail(MailFile.firstBytes);
    // A mail reader may delete a message while its folder is read.
    for (const std::string& gone : MailFile.messages.gone)
        Say(LocaleTextWith(Tr("%s: skipped"), gone) + LocaleText(std::string(" (") + Tr(kGoneMessage) + ")"));
    // A replacement takes the old log's place only when all was read.  A
    // log that a signal or the want of memory cut short is marked as the
    // failures' logs are (Fail), so that --update converts it again; one of
    // many is marked by the parent, which says so.
    const bool cutShort = stoppedBy || WorkerOutOfMemory.load();
    const bool logClosed = Replacing && !cutShort && !MailFile.error ? OutputReplace(LogFile) : OutputClose(LogFile);
    if (cutShort && !Replacing && !OneOfMany && LogFile.written > 0) LogMarkIncomplete(LogFile.path);
    const FileFailure shown = LogShownInLocale ? TerminalLogFinish() : FileFailure{};
    if (stoppedBy) {
        ClearProgress();
        SignalsEndBy(stoppedBy);
    }
    if (WorkerOutOfMemory.load()) {
        ClearProgress();
        FailIfOutOfMemory();
    }
    if (MailFile.error) Fail(FileMessage(MailFile.path, kCannotRead, MailFile));
    if (!logClosed) Fail(FileMessage(LogFile.path, kCannotWrite, LogFile));
    if (shown.error) Fail(FileMessage("<stdout>", kCannotWrite, shown));
}

// One of many, in a child process: quietly, into the log named for it.
void ConvertJobHere(const MailboxJob& job, MailboxCounts& counts) {
    Run.quiet = true;
    OneOfMany = true;
    ConvertOne(job.mail, job.log, job.messages);
    counts = {MessagesRead.load(), BytesRead.load(), LogFile.written, UpToDate};
}

}  // namespace

int main(int argc, char** argv) {
    FileOpenStandardDescriptors();
    // Memory that runs out while the options are read ends as it does later.
    PmInstallFailureHandlers();
    const std::string settingsFailure = TakeOptions(Program::Convert, argc, argv, Run);
    PmUseBackend("batch");
    hab = WinInitialize(0);
    if (!settingsFailure.empty()) Fail(settingsFailure);
    UseRunOptions(Run);
    if (std::string failure = DecodeModeFailure(); !failure.empty()) Fail(failure);
    if (!Run.outputDir.empty()) {
        const MailboxRun run{Run.operands, Run.outputDir, Run.jobs, !Run.quiet && isatty(STDERR_FILENO), Run.update};
        ReleaseAndExit(hab, hmq, static_cast<ULONG>(ConvertMailboxes(run, ConvertJobHere)));
    }
    const std::string log = Run.operands.size() > 1 ? Run.operands[1] : "-";
    ConvertOne(Run.operands[0], log, {});
    if (UpToDate && !Run.quiet && isatty(STDERR_FILENO))
        Say(LocaleTextWith(Tr("%s is newer than the mail file: left as it is"), log));
    if (!UpToDate) ShowSummary(Run.operands[0]);
    ReleaseAndExit(hab, hmq, 0);
}
