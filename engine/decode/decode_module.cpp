// SPDX-License-Identifier: GPL-3.0-or-later
// The entry of the decode mode's module (engine/decode_mode.h).
#include "engine/decode_mode.h"

int NisaruDecodeMessage(const MessageBytes& message, LogEncoding to, DecodedOutput out) {
    return DecodeMessage(message, to, out);
}
