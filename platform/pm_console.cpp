// Placeholder until the console backend is written.
#include "platform/backend.h"

namespace {
bool Initialize() { return false; }
}  // namespace

const PmBackend ConsoleBackend = {
    "console", Initialize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
