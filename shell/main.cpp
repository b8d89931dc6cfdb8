// SPDX-License-Identifier: GPL-3.0-or-later
// The entry point: start-up, the choice of the mail and log files, the
// message loop, the end of the run and the shutdown, in this order:
//   window system and frame; mail file (argument or dialog), opened and
//   measured; log file (dialog), appended to after a question or created;
//   the window shown; the worker started; the loop until WM_QUIT; success
//   reported or the abort confirmed; worker stopped, files closed, window
//   and window system released, exit code.
// FatalError is the one exit for the failures met on the way.  Should
// something else end the process during the run (a window system that
// goes away ends it with exit()), the exit list stops the worker and closes
// the files first.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/nisaru.h"
#include "platform/text.h"
#include "resources/texts.h"
#include "shell/ending.h"
#include "shell/progress.h"

namespace {

HAB hab = NULLHANDLE;
HMQ hmq = NULLHANDLE;
QMSG Message;
FILEDLG FileDialog;
std::string MailName;
std::string LogName;
TID WorkerTid = 0;

[[noreturn]] void FatalError(const std::string& message) {
    WinMessageBox(HWND_DESKTOP, hwndClient, message.c_str(), kErrorCaption, 0, MB_OK);
    ReleaseAndExit(hab, hmq, 1);
}

// Runs one file dialog with a cleared record; returns its lReturn.
LONG AskForFile(ULONG style, const char* title) {
    std::memset(&FileDialog, 0, sizeof FileDialog);
    FileDialog.cbSize = sizeof FileDialog;
    FileDialog.fl = style | FDS_ENABLEFILELB;
    FileDialog.pszTitle = const_cast<PSZ>(title);
    WinFileDlg(HWND_DESKTOP, hwndFrame, &FileDialog);
    return FileDialog.lReturn;
}

// Exactly one argument is the mail file; arguments arrive split by the
// caller, and an empty one counts as none.
bool TakeMailArgument(int argc, char** argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i)
        if (*argv[i]) {
            ++count;
            MailName = argv[i];
        }
    if (count != 1) MailName.clear();
    return count == 1;
}

void OpenLogFile() {
    // Converting a file into itself would make the log grow while it is read.
    if (InputIsFile(MailFile, LogName)) FatalError(kUseAnotherName);
    bool opened;
    if (OutputExists(LogName)) {
        std::string question = PathText(LogName) + kExists + kAppendQuestion;
        if (WinMessageBox(HWND_DESKTOP, hwndClient, question.c_str(), kConfirmCaption, 0, MB_YESNO) == MBID_NO)
            FatalError(kUseAnotherName);
        opened = OutputAppend(LogFile, LogName);
    } else {
        opened = OutputCreate(LogFile, LogName);
    }
    if (!opened) FatalError(LogOpenMessage(LogName));
}

// Stops the worker where it stands and closes both files; the log keeps
// everything produced until then.  Doing it again does nothing.
void StopAndClose() {
    DosKillThread(WorkerTid);
    InputClose(MailFile);
    OutputClose(LogFile);
}

// A failed read or write is never reported as success.
std::string IoErrorMessage() {
    if (MailFile.error) return FileMessage(MailName, kCannotRead, MailFile);
    if (LogFile.error) return FileMessage(LogName, kCannotWrite, LogFile);
    return {};
}

// Something other than the program ends the process during the run: the
// run ends as an abort does, the log closed with what was produced.
void StopAtExit(ULONG /*reason*/) {
    StopAndClose();
    DosExitList(EXLST_EXIT, nullptr);
}

void RunUntilFinished() {
    for (;;) {
        while (WinGetMsg(hab, &Message, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &Message);
        if (Finished.load(std::memory_order_acquire)) {
            // The log is written out before success is reported.
            StopAndClose();
            if (IoErrorMessage().empty())
                WinMessageBox(HWND_DESKTOP, hwndClient, kSuccess, kEndCaption, 0, MB_OK);
        } else if (WinMessageBox(HWND_DESKTOP, hwndClient, kAbortQuestion, kAbortCaption, 0, MB_YESNO) == MBID_YES) {
            Finished.store(true, std::memory_order_release);
        }
        if (Finished.load(std::memory_order_acquire)) return;
    }
}

void Shutdown() {
    StopAndClose();
    std::string failure = IoErrorMessage();
    if (!failure.empty()) FatalError(failure);
    ReleaseAndExit(hab, hmq, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // The two options; a mail file of such a name is given as ./--version.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("nisaru %s\n", NISARU_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::setlocale(LC_ALL, "");
        std::fputs(TextToLocale(LocaleIsJapanese() ? kNisaruHelpJapanese : kNisaruHelp).c_str(), stdout);
        return 0;
    }
    SliderPos = 0;
    SliderSteps = 255;
    SliderData = SLDCDATA{sizeof(SLDCDATA), static_cast<USHORT>(SliderSteps), 0, 0, 0};
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    CreateProgressWindow(hab);

    if (!TakeMailArgument(argc, argv)) {
        // A cancelled mail dialog ends the process at once, releasing
        // nothing: so the program has always ended there.
        if (AskForFile(FDS_OPEN_DIALOG, kMailDialogTitle) == DID_CANCEL) DosExit(EXIT_PROCESS, 0);
        MailName = FileDialog.szFullFile;
    }
    if (!InputOpen(MailFile, MailName)) FatalError(FileMessage(MailName, kCannotOpen, MailFile));
    MailSize.store(InputSize(MailFile));
    BytesRead.store(0);

    if (AskForFile(FDS_SAVEAS_DIALOG, kLogDialogTitle) != DID_OK) ReleaseAndExit(hab, hmq, 0);
    LogName = FileDialog.szFullFile;
    OpenLogFile();

    ShowProgressWindow();
    Finished.store(false);
    DosExitList(EXLST_ADD, StopAtExit);
    if (DosCreateThread(&WorkerTid, ConvertWorker, 0, 0, WorkerStackBytes()) != NO_ERROR)
        FatalError(kCannotStart + ReasonLine({errno, "pthread_create"}));
    RunUntilFinished();
    Shutdown();
}
