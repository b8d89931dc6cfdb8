// Placeholder until the qt backend is written.
#include "platform/backend.h"

namespace {
bool Initialize() { return false; }
}  // namespace

const PmBackend QtBackend = {
    "qt", Initialize, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
