// SPDX-License-Identifier: GPL-3.0-or-later
// nisaru-convert: the batch front end.  The same worker thread and message
// queue as the window, without a window: a progress line on standard error
// when that is a terminal, messages there, and an exit code.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/nisaru.h"
#include "platform/text.h"
#include "resources/texts.h"
#include "shell/ending.h"

namespace {

// The usage text in the locale's language and encoding.
std::string Usage() { return TextToLocale(LocaleIsJapanese() ? kConvertHelpJapanese : kConvertHelp); }

struct CommandLine {
    bool append = false;
    bool decode = false;
    bool quiet = false;
    int jobs = 0;
    LogEncoding encoding = LogEncoding::ShiftJis;
    std::string mail;
    std::string log = "-";
};

HAB hab = NULLHANDLE;
HMQ hmq = NULLHANDLE;
bool ShowProgress = false;
std::chrono::steady_clock::time_point Started, LastDrawn;

// A message on one line of standard error: the system's reason, on a line
// of its own in the window's boxes, follows the text here.
void Say(const std::string& text) {
    std::string line = "nisaru-convert: " + TextToLocale(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void ClearProgress() {
    if (ShowProgress) std::fputs("\r\x1b[K", stderr);
}

// The progress line's last state: what the run did.
void ShowSummary() {
    if (!ShowProgress) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    const long long messages = MessagesRead.load(std::memory_order_relaxed);
    std::fprintf(stderr, "\r%lld message%s, %lld bytes read, %lld bytes written, %.2f s\x1b[K\n", messages,
                 messages == 1 ? "" : "s", static_cast<long long>(BytesRead.load(std::memory_order_relaxed)),
                 static_cast<long long>(LogFile.written), seconds);
    ShowProgress = false;
}

[[noreturn]] void Fail(const std::string& text) {
    ClearProgress();
    Say(text);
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
        std::fprintf(stderr, "\r%3d%%  %.1f / %.1f MB  %.0f MB/s\x1b[K", static_cast<int>(std::min(done / size, 1.0) * 100),
                     done / 1e6, size / 1e6, rate);
    else
        std::fprintf(stderr, "\r%.1f MB  %.0f MB/s\x1b[K", done / 1e6, rate);
    LastDrawn = now;
}

// The window procedure of the invisible progress window: the progress
// line is redrawn at most four times a second.
MRESULT ProgressWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg != WM_PROGRESS) return WinDefWindowProc(hwnd, msg, mp1, mp2);
    if (ShowProgress && std::chrono::steady_clock::now() - LastDrawn >= std::chrono::milliseconds(250)) DrawProgress();
    return nullptr;
}

// Whether argument i is the option with a value, as "--name=value" or as
// "--name value" (the value then the next argument, which is taken; empty
// where there is none).
bool TakeValue(std::string_view a, std::string_view name, int argc, char** argv, int& i, std::string_view& value) {
    if (a == name) {
        value = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
        return true;
    }
    if (!a.starts_with(name) || a.size() <= name.size() || a[name.size()] != '=') return false;
    value = a.substr(name.size() + 1);
    return true;
}

bool ParseOptions(int argc, char** argv, CommandLine& o) {
    int positional = 0;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (!optionsEnd && a == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && a == "--help") {
            std::fputs(Usage().c_str(), stdout);
            ReleaseAndExit(hab, hmq, 0);
        } else if (!optionsEnd && a == "--version") {
            std::printf("nisaru-convert %s\n", NISARU_VERSION);
            ReleaseAndExit(hab, hmq, 0);
        } else if (!optionsEnd && a == "--append") {
            o.append = true;
        } else if (!optionsEnd && a == "--quiet") {
            o.quiet = true;
        } else if (!optionsEnd && a == "--decode") {
            o.decode = true;
        } else if (std::string_view n; !optionsEnd && TakeValue(a, "--jobs", argc, argv, i, n)) {
            int jobs = 0;
            auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), jobs);
            if (ec != std::errc() || end != n.data() + n.size() || jobs < 1) {
                std::fprintf(stderr, "nisaru-convert: --jobs needs a number of threads, 1 or more\n%s", Usage().c_str());
                return false;
            }
            o.jobs = jobs;
        } else if (std::string_view value; !optionsEnd && TakeValue(a, "--to", argc, argv, i, value)) {
            std::string name(value);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "utf-8" || name == "utf8") {
                o.encoding = LogEncoding::Utf8;
            } else if (name == "shift_jis" || name == "shift-jis" || name == "sjis" || name == "cp932") {
                o.encoding = LogEncoding::ShiftJis;
            } else {
                std::fprintf(stderr, "nisaru-convert: --to takes shift_jis or utf-8\n%s", Usage().c_str());
                return false;
            }
        } else if (!optionsEnd && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "nisaru-convert: unknown option %s\n%s", argv[i], Usage().c_str());
            return false;
        } else if (positional == 0) {
            o.mail = a;
            ++positional;
        } else if (positional == 1) {
            o.log = a;
            ++positional;
        } else {
            std::fprintf(stderr, "nisaru-convert: too many arguments\n%s", Usage().c_str());
            return false;
        }
    }
    if (positional == 0) {
        std::fputs(Usage().c_str(), stderr);
        return false;
    }
    return true;
}

void OpenFiles(const CommandLine& o) {
    const bool fromStdin = o.mail == "-";
    const bool toStdout = o.log == "-";
    const std::string mailName = fromStdin ? "<stdin>" : o.mail;
    const std::string logName = toStdout ? "<stdout>" : o.log;

    if (fromStdin)
        InputAdopt(MailFile, STDIN_FILENO, mailName);
    else if (!InputOpen(MailFile, o.mail))
        Fail(FileMessage(mailName, kCannotOpen, MailFile));
    MailSize.store(InputSize(MailFile));
    BytesRead.store(0);

    if (InputIsFile(MailFile, toStdout ? "/dev/stdout" : o.log)) Fail(kUseAnotherName);
    if (toStdout) {
        OutputAdopt(LogFile, STDOUT_FILENO, logName);
    } else if (OutputExists(o.log)) {
        if (!o.append && !OutputIsStream(o.log)) Fail(PathText(o.log) + kExists + " (--append)");
        if (!OutputAppend(LogFile, o.log)) Fail(LogOpenMessage(o.log));
    } else if (!OutputCreate(LogFile, o.log)) {
        Fail(LogOpenMessage(o.log));
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine o;
    PmUseBackend("batch");
    hab = WinInitialize(0);
    if (!ParseOptions(argc, argv, o)) ReleaseAndExit(hab, hmq, 1);
    hmq = WinCreateMsgQueue(hab, 0);
    if (hmq == NULLHANDLE) Fail("cannot create the message queue");
    WinRegisterClass(hab, "NisaruConvert", ProgressWndProc, 0, 0);
    HWND client = NULLHANDLE;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, nullptr, "NisaruConvert", nullptr, 0, NULLHANDLE, 0, &client);

    OpenFiles(o);
    Options.Threads = o.jobs;
    Options.Encoding = o.encoding;
    Options.Decode = o.decode;
    ShowProgress = !o.quiet && isatty(STDERR_FILENO);
    Started = LastDrawn = std::chrono::steady_clock::now();

    Finished.store(false);
    TID worker = 0;
    if (DosCreateThread(&worker, ConvertWorker, 0, 0, WorkerStackBytes()) != NO_ERROR)
        Fail(kCannotStart + ReasonLine({errno, "pthread_create"}));
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);
    DosKillThread(worker);

    InputClose(MailFile);
    bool logClosed = OutputClose(LogFile);
    if (MailFile.error) Fail(FileMessage(MailFile.path, kCannotRead, MailFile));
    if (!logClosed) Fail(FileMessage(LogFile.path, kCannotWrite, LogFile));
    ShowSummary();
    ReleaseAndExit(hab, hmq, 0);
}
