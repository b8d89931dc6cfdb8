// SPDX-License-Identifier: GPL-3.0-or-later
// The decode mode as the worker reaches it: one call for each message,
// NisaruDecodeMessage (engine/decode/decode.h), in the module nisaru-decode.so that the
// programs load when the decode mode is asked for, or linked into the
// program (the decode mode's tests).  Internal to the engine and the shell.
#pragma once

#include <string>

#include "engine/decode/decode.h"
#include "platform/module.h"

constexpr const char* kDecodeModule = "nisaru-decode.so";

using DecodeMessageFunction = int (*)(const MessageBytes& message, LogEncoding to, DecodedOutput out);
// What the worker calls: the decode mode linked in, else null until
// LoadDecodeMode.
extern DecodeMessageFunction DecodeMessageCall;

// Makes DecodeMessageCall the module's, loading it where the decode mode is
// not linked in; false, with why (platform/module.h), when it cannot.
// Called before the worker starts.
bool LoadDecodeMode(ModuleFailure& failure, std::string& reason);
