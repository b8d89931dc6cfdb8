// The release at the end of both programs and the texts of their failures.
#include "shell/ending.h"

#include "engine/nisaru.h"
#include "platform/text.h"
#include "shell/texts.h"

void ReleaseAndExit(HAB hab, HMQ hmq, ULONG code) {
    InputClose(MailFile);
    OutputClose(LogFile);
    WinDestroyWindow(hwndFrame);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    DosExit(EXIT_PROCESS, code);
}

std::string ReasonLine(const char* failedOp, int error) {
    return "\n(" + LocaleText(FileErrorReason(failedOp, error)) + ")";
}

std::string FileFailure(const std::string& path, const char* ending, const char* failedOp, int error) {
    std::string text = kFile + PathText(path) + ending;
    if (error) text += ReasonLine(failedOp, error);
    return text;
}
