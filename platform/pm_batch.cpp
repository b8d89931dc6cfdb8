// SPDX-License-Identifier: GPL-3.0-or-later
// The batch backend: no windows and no dialogs, only the queue.  For the
// batch converter and for tests of the engine; its windows exist in the
// core alone, and messages to them are routed as anywhere else.
//
// Implements initialize only.  Everything else is left to the core: no
// window has a native form, nothing is drawn, a message box answers
// MBID_ERROR, a file dialog is cancelled, the core waits on the queue
// itself, and an unexpected failure's reason goes to standard error.
#include "platform/backend.h"

namespace {

bool Initialize() { return true; }

}  // namespace

const PmBackend BatchBackend = {
    .name = "batch",
    .initialize = Initialize,
};
