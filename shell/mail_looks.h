// SPDX-License-Identifier: GPL-3.0-or-later
// The looks at a file's first bytes, decompressed, that tell mail from
// what is not: for the files found in folders, for a log that may be a
// mailbox, and for the note that a mail file may be none.
#pragma once

#include <string>
#include <string_view>

#include "platform/decompress.h"
#include "platform/files.h"

// How much of a file is looked at: its first block, decompressed.
constexpr std::size_t kLookBytes = 4096;
// The first bytes of a regular file (kLookBytes, or as many as asked),
// decompressed, and its compression; false when it cannot be read (failure
// says why).
bool ReadHead(const std::string& path, std::string& head, Compression& kind, FileFailure& failure,
              std::size_t bytes = kLookBytes);
// A mailbox of either kind: its first line, without CR and 0x1A bytes,
// begins with "From ".
bool StartsAsMailbox(std::string_view head);
// Plainly a mail file, which no log of ours ever is: its first line begins
// with "From " and ends in an LF with no CR before it (a log's lines end in
// CR LF); or, its lines in CR LF as Windows mail programs write them, it
// holds what no log holds: a MIME part after a message's first, or
// ISO-2022-JP escape sequences in text of 7-bit bytes only.
constexpr std::size_t kMailLookBytes = 64 * 1024;  // the head that IsPlainlyMailFile is best given
bool IsPlainlyMailFile(std::string_view head);
// Looks like mail at all: no NUL byte, and among the first lines one shaped
// like a header field ("Name:", letters, digits and hyphens) or a "From "
// line.
bool LooksLikeMail(std::string_view head);
