// SPDX-License-Identifier: GPL-3.0-or-later
// The line cutter's search for line ends and its line in pieces
// (engine/line_cutter.h).
#include "engine/line_cutter.h"

#include "engine/jis/simd.h"
#include "engine/message_rules.h"

// Sixteen bytes at a time.
const char* FindLineByte(const char* p, const char* end, unsigned& seen) {
    using simd::Bytes16;
    Bytes16 marks{};  // kHasSlashA and kHasEqualsMark, byte by byte
    const char* stop = nullptr;
    // Each step also looks at the byte behind each byte, so it needs 17.
    while (end - p >= 17) {
        const Bytes16 v = simd::Load(p), next = simd::Load(p + 1);
        const Bytes16 hit = reinterpret_cast<Bytes16>((v == '\n') | (v == '\r') | (v == 0x1A));
        const Bytes16 found =
            (reinterpret_cast<Bytes16>((v == '/') & ((next | 0x20) == 'a')) & kHasSlashA) |
            (reinterpret_cast<Bytes16>((v == '=') & ((next == '"') | (next == '?'))) & kHasEqualsMark);
        if (simd::Any(hit)) {
            // Only the bytes before the hit belong to this line.
            const unsigned at = simd::FirstLane(hit);
            marks |= found & simd::LanesBelow(at);
            stop = p + at;
            break;
        }
        marks |= found;
        p += 16;
    }
    std::uint64_t folded[2];
    simd::Halves(marks, folded);
    std::uint64_t all = folded[0] | folded[1];
    all |= all >> 32;
    all |= all >> 16;
    all |= all >> 8;
    seen |= static_cast<unsigned>(all) & kHasAllMarks;
    if (stop) return stop;
    // The last bytes of the block, one by one; a pair cut by the block's
    // end is caught by the marks of a line in pieces.
    for (; p < end && *p != '\n' && *p != '\r' && *p != 0x1A; ++p) {
        if (end - p < 2) continue;
        if (p[0] == '/' && (p[1] | 0x20) == 'a') seen |= kHasSlashA;
        if (p[0] == '=' && (p[1] == '"' || p[1] == '?')) seen |= kHasEqualsMark;
    }
    return p;
}

namespace {

// The line goes on in another piece: what it has is copied, and it gets
// every mark (see kHasAllMarks).
void CopyLine(LineCut& cut) {
    cut.carry.assign(cut.first);
    cut.copied = true;
    cut.seen = kHasAllMarks;
}

}  // namespace

void AddToLine(LineCut& cut, const char* from, const char* to) {
    if (from == to) return;
    if (!cut.copied && cut.first.empty()) {
        cut.first = std::string_view(from, static_cast<std::size_t>(to - from));
        return;
    }
    if (!cut.copied) CopyLine(cut);
    cut.carry.append(from, to);
}

void KeepLine(LineCut& cut) {
    if (!cut.copied && !cut.first.empty()) CopyLine(cut);
}

void DropLineStart(LineCut& cut, std::size_t count) {
    if (cut.copied)
        cut.carry.erase(0, count);
    else
        cut.first.remove_prefix(count);
}

void DropLineEnd(LineCut& cut, std::size_t count) {
    if (cut.copied)
        cut.carry.resize(std::min(count, cut.carry.size()));
    else
        cut.first = cut.first.substr(0, count);
}

void ClearLine(LineCut& cut) {
    cut.first = {};
    cut.carry.clear();
    cut.copied = false;
    cut.started = false;
    cut.seen = 0;
}
