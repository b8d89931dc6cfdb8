// SPDX-License-Identifier: GPL-3.0-or-later
// The decode mode's one entry (engine/decode_mode.h).
#include "engine/decode_mode.h"

// A weak reference pulls nothing in: it is null unless the decode mode's
// objects are linked into the program.
#pragma weak NisaruDecodeMessage

DecodeMessageFunction DecodeMessageCall = NisaruDecodeMessage;

bool LoadDecodeMode(ModuleFailure& failure, std::string& reason) {
    failure = ModuleFailure::None;
    if (DecodeMessageCall) return true;
    DecodeMessageCall =
        reinterpret_cast<DecodeMessageFunction>(ModuleSymbol(kDecodeModule, "NisaruDecodeMessage", failure, reason));
    return DecodeMessageCall != nullptr;
}
