// SPDX-License-Identifier: GPL-3.0-or-later
// The block kernel: the lines of a block of the mail file cut, converted to
// the log's encoding and put through the message rules in one pass, 64
// bytes at a time.  Internal to the engine.
//
// For each 64 bytes it takes masks of LF, CR, 0x1A, ESC and the marks the
// rules look for.  In Shift-JIS the escape sequences, the two-byte runs
// and which bytes of them are the first of a pair come from mask
// arithmetic, the pairs are converted by arithmetic in the vector
// registers, and the escape sequences squeezed out.  The common lines are
// done there: ASCII, known escape sequences, whole pairs of row bytes, LF
// or CR LF at the end, and the rules' usual cases, header lines with
// encoded words among them (decoded from where they lie).  It stops at the
// first line that is unusual, and the byte rules' reading does that line
// the exact way (engine/rules_lines.h), which stays the reference: an unknown ESC,
// CR or 0x1A inside the line, a lone last byte or an ESC on a second byte,
// a pair whose first byte is no row byte, a designation of the mode
// already in force, a line that ends in two-byte mode; and for the rules
// the first line, a separator line, and the marks that the rules must look
// at ("/A", "=\"").  In UTF-8 the masks cut the lines and find their
// marks, and each line goes through the UTF-8 line converter: only a CR
// or 0x1A inside a line and the rules' cases stop it.  Where the rest of a
// message is dropped, it passes over the lines 64 bytes at a time and
// stops at a line that begins with "F", CR or 0x1A, which may start a
// message.
//
// The variants, one for each instruction set (engine/kernel_*.cpp), give
// the same bytes; one is chosen at start by what the processor has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/message_rules.h"

// Bytes the kernel may read behind the end of its input, and write behind
// what it returns as written.
constexpr std::size_t kKernelReadPad = 192;
constexpr std::size_t kKernelWriteSlack = 128;
// The most lines of one job.
constexpr std::size_t kKernelLines = 512;

// One call of the kernel.  It takes the lines from in that end (at their
// LF) before end, and writes what the rules keep of them to out, each
// converted and ending in CR LF: at most KernelOutBytes(end - in) bytes,
// and kKernelWriteSlack more may be written.  It stops at a line that it
// cannot do, at the first that does not end before end, or after
// kKernelLines lines, and moves in and out on to where it stopped.
struct KernelJob {
    const char* in = nullptr;  // a line starts here; readable up to end + kKernelReadPad
    const char* end = nullptr;
    char* out = nullptr;
    MessageState* st = nullptr;
    bool utf8 = false;                     // the log is in UTF-8, else in Shift-JIS
    std::string header;                    // room for a header line being decoded
    std::size_t lines = 0;                 // lines done
    std::uint32_t lineEnds[kKernelLines];  // each just past its LF, counted from where the job began
};

// What the kernel writes at most for inBytes of lines: each byte gives
// two in Shift-JIS (a line of one byte, its CR LF), three in UTF-8.
constexpr std::size_t KernelOutBytes(std::size_t inBytes, bool utf8) { return (utf8 ? 3 : 2) * inBytes; }

using KernelFunction = void (*)(KernelJob& job);

// A header line with encoded words, decoded (DecodeHeaderLine) and
// converted to out in the job's encoding; out has room for what the line
// converter writes for two bytes more than the line (engine/nisaru.h).
// Returns the count written.
std::size_t KernelDecodedLine(KernelJob& job, std::string_view line, char* out);
// The line decoded, in the job's header room.
std::string_view DecodedHeader(KernelJob& job, std::string_view line);

enum class KernelVariant { Portable, Avx2, Avx512Bw, Avx512Vbmi2 };
constexpr KernelVariant kKernelVariants[] = {KernelVariant::Portable, KernelVariant::Avx2, KernelVariant::Avx512Bw,
                                             KernelVariant::Avx512Vbmi2};

// The variant in use: the best that the processor has, or the one that the
// environment variable NISARU_KERNEL names (portable, avx2, avx512bw,
// avx512vbmi2) when the processor has it.
extern KernelFunction Kernel;

const char* KernelVariantName(KernelVariant variant);
bool KernelVariantRuns(KernelVariant variant);
// Makes the variant the one in use; false, and nothing changed, when the
// processor cannot run it.
bool UseKernelVariant(KernelVariant variant);
KernelVariant KernelVariantInUse();

// The variants' entry points (engine/kernel_*.cpp).
void KernelPortable(KernelJob& job);
void KernelAvx2(KernelJob& job);
void KernelAvx512Bw(KernelJob& job);
void KernelAvx512Vbmi2(KernelJob& job);
