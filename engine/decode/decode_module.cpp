// SPDX-License-Identifier: GPL-3.0-or-later
// The entry of the decode mode's module, which the programs look up
// (engine/decode_mode.h).
#include "engine/decode/decode.h"

int NisaruDecodeMessage(const MessageBytes& message, LogEncoding to, DecodedOutput out) {
    return DecodeMessage(message, to, out);
}
