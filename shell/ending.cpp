// SPDX-License-Identifier: GPL-3.0-or-later
// The release at the end of both programs and the texts of their failures.
#include "shell/ending.h"

#include "engine/decode_mode.h"
#include "engine/nisaru.h"
#include "platform/failure.h"
#include "platform/text.h"
#include "resources/texts.h"

// Builds the texts for failures of files, logs and the decode mode, and ends the process. The
// texts share one layout: a sentence, then the reason in parentheses on a new line, which
// ReasonLine makes for file failures. The exit closes both files before the window, its queue and
// the window system go, in that order, and does not return.
void ReleaseAndExit(HAB hab, HMQ hmq, ULONG code) {
    InputClose(MailFile);
    OutputClose(LogFile);
    WinDestroyWindow(hwndFrame);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    DosExit(EXIT_PROCESS, code);
}

void FailIfOutOfMemory() {
    if (WorkerOutOfMemory.load()) PmUnexpectedFailure("out of memory");
}

std::string ReasonLine(const FileFailure& failure) {
    return "\n(" + LocaleText(FileErrorReason(failure.failedOp, failure.error, failure.detail)) + ")";
}

std::string FileMessage(const std::string& path, const char* ending, const FileFailure& failure) {
    std::string text = kFile + PathText(path) + ending;
    if (failure.error) text += ReasonLine(failure);
    return text;
}

std::string LogOpenMessage(const std::string& path) {
    // FileMessage is called without a failure here, so no reason line follows: the sentence alone
    // says what is wrong.
    if (LogFile.error == kFileInUse) return FileMessage(path, kInUse);
    return FileMessage(path, kCannotCreate, LogFile);
}

std::string DecodeModeFailure() {
    ModuleFailure failure = ModuleFailure::None;
    std::string reason;
    // Without --decode the || stops before LoadDecodeMode, so a missing module cannot hold up a
    // plain run.
    if (!Options.decode || LoadDecodeMode(failure, reason)) return {};
    const char* needs = failure == ModuleFailure::Missing
                            ? Tr("the decode mode (--decode) is not installed: it comes with the Debian package "
                                 "nisaru-convert")
                            : Tr("the decode mode (--decode) cannot be loaded: it needs GMime 3 and libxml2, the "
                                 "Debian packages libgmime-3.0-0 and libxml2");
    return kCannotStart + ("\n(" + LocaleText(needs) + ")") + "\n(" + LocaleText(reason) + ")";
}
