// The batch backend: no windows and no dialogs, only the queue.  For the
// batch converter and for tests of the engine; its windows exist in the
// core alone, and messages to them are routed as anywhere else.
#include "platform/backend.h"

namespace {

bool Initialize() { return true; }

}  // namespace

const PmBackend BatchBackend = {
    "batch", Initialize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
