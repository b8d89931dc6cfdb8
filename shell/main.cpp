// SPDX-License-Identifier: GPL-3.0-or-later
// The entry point: start-up, the choice of the mail and log files, the
// message loop, the end of the run and the shutdown, in this order:
//   the options (the command line over the settings file); window system
//   and frame; mail file (argument or dialog), opened and measured; log
//   file (dialog, proposing the mail file's name with .log, its check boxes
//   choosing the reading), appended to after a question or created;
//   the window shown; the worker started; the loop until WM_QUIT; success
//   reported or the abort confirmed; worker stopped, files closed, window
//   and window system released, exit code.
// FatalError is the one exit for the failures met on the way.  Should
// something else end the process during the run (a window system that
// goes away ends it with exit()), the exit list stops the worker and closes
// the files first.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/nisaru.h"
#include "platform/failure.h"
#include "platform/text.h"
#include "resources/texts.h"
#include "shell/ending.h"
#include "shell/log_file.h"
#include "shell/options.h"
#include "shell/progress.h"
#include "shell/run.h"

namespace {

HAB hab = NULLHANDLE;
HMQ hmq = NULLHANDLE;
FILEDLG FileDialog;
std::string MailName;
std::string LogName;
RunOptions Run;
// The log dialog's check boxes: the reading and the log's encoding, as
// the settings file and the command line set them.
FDCHECK LogChecks[] = {{kDecodeCheck, FALSE}, {kUtf8Check, FALSE}};

[[noreturn]] void FatalError(const std::string& message) {
    WinMessageBox(HWND_DESKTOP, hwndClient, message.c_str(), kErrorCaption, 0, MB_OK);
    ReleaseAndExit(hab, hmq, 1);
}

// Runs one file dialog with a cleared record, the name it proposes and its
// check boxes filled in; returns its lReturn.
LONG AskForFile(ULONG style, const char* title, const std::string& proposed = {}, FDCHECK* checks = nullptr,
                ULONG checkCount = 0) {
    std::memset(&FileDialog, 0, sizeof FileDialog);
    FileDialog.cbSize = sizeof FileDialog;
    FileDialog.fl = style | FDS_ENABLEFILELB;
    FileDialog.pszTitle = const_cast<PSZ>(title);
    if (proposed.size() < sizeof FileDialog.szFullFile)
        std::memcpy(FileDialog.szFullFile, proposed.c_str(), proposed.size() + 1);
    FileDialog.paChecks = checks;
    FileDialog.cChecks = checkCount;
    WinFileDlg(HWND_DESKTOP, hwndFrame, &FileDialog);
    return FileDialog.lReturn;
}

// Exactly one operand is the mail file; an empty one counts as none.
bool TakeMailArgument() {
    int count = 0;
    for (const std::string& operand : Run.operands)
        if (!operand.empty()) {
            ++count;
            MailName = operand;
        }
    if (count != 1) MailName.clear();
    return count == 1;
}

// The log that the log dialog proposes: the mail file's name with .log
// added, in the mail file's folder.
std::string ProposedLogName() {
    std::error_code ignored;
    const std::filesystem::path mail = std::filesystem::absolute(MailName, ignored);
    return mail.empty() ? std::string() : mail.string() + ".log";
}

// Asks for the log file and its reading; a choice changed in the dialog is
// taken and remembered in the settings file (a failure to remember is
// said, and the run goes on).
LONG AskForLog() {
    LogChecks[0].fChecked = Run.decode ? TRUE : FALSE;
    LogChecks[1].fChecked = Run.encoding == LogEncoding::Utf8 ? TRUE : FALSE;
    const LONG answer = AskForFile(FDS_SAVEAS_DIALOG, kLogDialogTitle, ProposedLogName(), LogChecks, 2);
    if (answer != DID_OK) return answer;
    std::vector<std::string> changed;
    if ((LogChecks[0].fChecked != FALSE) != Run.decode) changed.emplace_back("decode");
    if ((LogChecks[1].fChecked != FALSE) != (Run.encoding == LogEncoding::Utf8)) changed.emplace_back("to");
    if (changed.empty()) return answer;
    Run.decode = LogChecks[0].fChecked != FALSE;
    Run.encoding = LogChecks[1].fChecked ? LogEncoding::Utf8 : LogEncoding::ShiftJis;
    UseRunOptions(Run);
    if (std::string failure = DecodeModeFailure(); !failure.empty()) FatalError(failure);
    if (std::string failure = RememberSettings(Run, changed); !failure.empty())
        WinMessageBox(HWND_DESKTOP, hwndClient, failure.c_str(), kErrorCaption, 0, MB_OK);
    return answer;
}

// An existing log is added to when the user says so.
std::string AskAppend(const std::string& path, bool /*stream*/) {
    const std::string question = PathText(path) + kExists + kAppendQuestion;
    if (WinMessageBox(HWND_DESKTOP, hwndClient, question.c_str(), kConfirmCaption, 0, MB_YESNO) == MBID_NO)
        return kUseAnotherName;
    return {};
}

// Stops the worker where it stands and closes both files; the log keeps
// everything produced until then.  Doing it again does nothing.
void StopAndClose() {
    StopRun();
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
        RunMessageLoop(hab);
        if (Finished.load(std::memory_order_acquire)) {
            // The log is written out before success is reported.
            StopAndClose();
            FailIfOutOfMemory();
            if (IoErrorMessage().empty()) WinMessageBox(HWND_DESKTOP, hwndClient, kSuccess, kEndCaption, 0, MB_OK);
        } else if (WinMessageBox(HWND_DESKTOP, hwndClient, kAbortQuestion, kAbortCaption, 0,
                                 MB_YESNO | MB_DEFBUTTON2) == MBID_YES) {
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
    FileOpenStandardDescriptors();
    // Memory that runs out while the options are read ends as it does later.
    PmInstallFailureHandlers();
    const std::string settingsFailure = TakeOptions(Program::Nisaru, argc, argv, Run);
    UseRunOptions(Run);
    SliderPos = 0;
    SliderSteps = 255;
    SliderData = SLDCDATA{sizeof(SLDCDATA), static_cast<USHORT>(SliderSteps), 0, 0, 0};
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    CreateProgressWindow(hab);
    if (!settingsFailure.empty()) FatalError(settingsFailure);
    if (std::string failure = DecodeModeFailure(); !failure.empty()) FatalError(failure);

    if (!TakeMailArgument()) {
        // A cancelled mail dialog ends the process at once, releasing
        // nothing: so the program has always ended there.
        if (AskForFile(FDS_OPEN_DIALOG, kMailDialogTitle) == DID_CANCEL) DosExit(EXIT_PROCESS, 0);
        MailName = FileDialog.szFullFile;
    }
    if (!InputOpen(MailFile, MailName)) FatalError(FileMessage(MailName, kCannotOpen, MailFile));
    MeasureMail();

    if (AskForLog() != DID_OK) ReleaseAndExit(hab, hmq, 0);
    LogName = FileDialog.szFullFile;
    if (std::string failure = OpenLogFile(LogName, Run.encoding, AskAppend, LogChoice::CheckBox); !failure.empty())
        FatalError(failure);

    ShowProgressWindow();
    DosExitList(EXLST_ADD, StopAtExit);
    if (std::string failure = StartWorker(); !failure.empty()) FatalError(failure);
    RunUntilFinished();
    Shutdown();
}
