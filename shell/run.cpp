// SPDX-License-Identifier: GPL-3.0-or-later
// The run of one mail file into its log, the same in both programs.
#include "shell/run.h"

#include <cerrno>

#include "engine/nisaru.h"
#include "resources/texts.h"
#include "shell/ending.h"

namespace {

TID WorkerTid = 0;  // the worker's thread, from its start

}  // namespace

void MeasureMail() {
    MailSize.store(InputSize(MailFile));
    BytesRead.store(0);
}

std::string StartWorker() {
    Finished.store(false);
    if (DosCreateThread(&WorkerTid, ConvertWorker, 0, 0, WorkerStackBytes()) != NO_ERROR)
        return kCannotStart + ReasonLine({errno, "pthread_create"});
    return {};
}

void RunMessageLoop(HAB hab) {
    QMSG message;
    while (WinGetMsg(hab, &message, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &message);
}

void StopRun() {
    DosKillThread(WorkerTid);
    InputClose(MailFile);
}
