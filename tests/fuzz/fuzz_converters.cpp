// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the line converters on arbitrary bytes.  They must not
// crash or read outside the line (the sanitizers watch that), and their
// output stays within what the byte rules allow: every input byte gives at
// most one Shift-JIS byte, but for a lone last byte in two-byte mode (two)
// or a Base64 group cut short by the end of the line (up to three from
// one), and at most three UTF-8 bytes.  The UTF-8 is well-formed and holds
// no ESC, so it comes back unchanged from a second conversion; of a line
// without bytes of 0x80 and above the 7-bit converter gives it too.  Every
// variant of the block kernel that the processor has, given the bytes as a
// line of a message body and as one of a header, for a log in Shift-JIS
// and in UTF-8, either leaves it to the exact path or gives what the exact
// path gives, encoded words decoded.
// The decoded header is the plain byte-by-byte reading's
// (tests/header_model.h).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/jis/kernel.h"
#include "engine/nisaru.h"
#include "header_model.h"

namespace {

// The kernel on the line as a line of state's message, against the rules
// and the exact path.
void CheckKernel(const std::string& line, const MessageState& state, bool utf8) {
    const std::string text = line + "\n";
    std::string in = text + std::string(kKernelReadPad, '\x1b');
    std::string kept;
    for (char byte : line)
        if (byte != '\r' && byte != '\x1a') kept += byte;
    MessageState rules = state;
    std::string exact;
    switch (ApplyRules(rules, kept, kHasAllMarks)) {
        case LineFate::Dropped: break;
        case LineFate::Decoded: kept = ModelDecodeHeader(kept); [[fallthrough]];
        case LineFate::Written: exact = (utf8 ? JisLineToUtf8(kept) : JisLineToSjis(kept)) + "\r\n"; break;
    }
    static const KernelVariant best = KernelVariantInUse();
    static auto job = std::make_unique<KernelJob>();
    for (KernelVariant variant : kKernelVariants) {
        if (!UseKernelVariant(variant)) continue;
        // A line with an LF of its own is more than one line.
        if (line.find('\n') != std::string::npos) break;
        MessageState st = state;
        std::string out(KernelOutBytes(text.size(), utf8) + kKernelWriteSlack, '\0');
        *job = KernelJob{};
        job->utf8 = utf8;
        job->in = in.data();
        job->end = in.data() + text.size();
        job->out = out.data();
        job->st = &st;
        Kernel(*job);
        if (job->lines > 1) std::abort();
        if (job->lines == 1 && (job->in != job->end || std::string(out.data(), job->out) != exact)) std::abort();
        if (job->lines == 0 && (job->in != in.data() || job->out != out.data())) std::abort();
    }
    UseKernelVariant(best);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);

    std::string sjis = JisLineToSjis(line);
    if (sjis.size() > size + 1) std::abort();
    // A line without ESC passes unchanged.
    if (line.find('\x1B') == std::string::npos && sjis != line) std::abort();

    std::string utf8 = JisLineToUtf8(line);
    if (utf8.size() > 3 * size) std::abort();
    // A line without ESC and without a byte of 0x80 or above passes unchanged.
    bool high = false;
    for (char c : line) high |= static_cast<unsigned char>(c) >= 0x80;
    if (line.find('\x1B') == std::string::npos && !high && utf8 != line) std::abort();
    // Without such bytes the 7-bit form gives the same.
    std::string seven(kUtf8Room(size), '\0');
    seven.resize(Jis7BitLineToUtf8Into(line, seven.data()));
    if (!high && seven != utf8) std::abort();
    if (JisLineToUtf8(utf8) != utf8) std::abort();

    std::string header = line;
    DecodeHeaderLine(header);
    if (header != ModelDecodeHeader(line)) std::abort();
    if (header.size() > size + 2) std::abort();
    if (line.find("=?") == std::string::npos && header != line) std::abort();

    // The line in a body, and in a header, where encoded words are decoded.
    MessageState body;
    body.kind = Dialect::FromDash;
    body.InHeader = false;
    MessageState head = body;
    head.InHeader = true;
    for (const bool inUtf8 : {false, true}) {
        CheckKernel(line, body, inUtf8);
        CheckKernel(line, head, inUtf8);
    }
    return 0;
}
