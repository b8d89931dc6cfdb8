// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: compressed mail files through the file layer, as the worker
// reads them, in raw reads and output reads of shaped sizes.
//
// The first byte of an input chooses the compression (bits 0-1: gzip,
// bzip2, xz, zstd), what the rest is (bits 2-3), and the sizes of the reads
// (bits 4-7, with the next byte).  The rest is:
//   0  compressed data, behind the compression's magic: whatever it holds,
//      the read ends, with the content or with kFileDamaged;
//   1  plain bytes, compressed here: they come back whole, and the whole
//      file is read;
//   2  plain bytes, compressed here and cut short at a point they choose:
//      what comes back is the start of them, and the read fails with
//      kFileDamaged;
//   3  plain bytes, compressed here with one byte changed where they say:
//      the read ends, with some content or with kFileDamaged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "test_compress.h"

namespace {

// Enough to see that a bomb is read as such; no mail needs the rest here.
constexpr std::size_t kMostOut = std::size_t{64} << 20;

std::size_t RawPiece = 0;  // 0: as asked

ssize_t ShapedRead(int fd, void* buffer, std::size_t count) {
    return RealFileSys.read(fd, buffer, RawPiece && count > RawPiece ? RawPiece : count);
}

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_decompress, %s %s\n", what, detail.c_str());
    std::abort();
}

// Another number from the plain bytes, where there are some.
std::size_t Drawn(std::string_view plain, std::size_t salt) {
    std::size_t h = salt * 0x9E3779B97F4A7C15u;
    for (unsigned char c : plain.substr(0, 16)) h = (h ^ c) * 0x100000001B3u;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const CompressionCase& c = kCompressions[data[0] & 3];
    const int what = (data[0] >> 2) & 3;
    const unsigned shape = static_cast<unsigned>(data[0] >> 4) << 8 | data[1];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    RawPiece = shape & 0x800 ? (shape & 0x3F) + 1 : 0;
    const std::size_t outPiece = shape & 0x400 ? ((shape >> 6) & 0xF) * 97 + 1 : std::size_t{1} << 20;

    std::string file;
    if (what == 0) {
        static constexpr std::string_view kMagic[] = {"\x1f\x8b\x08",
                                                      "BZh91AY&SY",
                                                      {"\xfd"
                                                       "7zXZ\0",
                                                       6},
                                                      "\x28\xb5\x2f\xfd"};
        file = std::string(kMagic[data[0] & 3]) + std::string(rest);
    } else {
        file = Compressed(c.kind, rest);
        // Past the magic, which every stream is longer than.
        if (what == 2) file.resize(kCompressionMagicBytes + Drawn(rest, 1) % (file.size() - kCompressionMagicBytes));
        if (what == 3) file[Drawn(rest, 2) % file.size()] ^= static_cast<char>(Drawn(rest, 3) % 255 + 1);
    }

    const int fd = memfd_create("mail", MFD_CLOEXEC);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        Fail("memfd");
    FileSys.read = ShapedRead;
    InputFile f;
    InputAdopt(f, fd, "mail");
    std::string out, buffer(outPiece, '\0');
    while (out.size() < kMostOut)
        if (const std::size_t n = InputRead(f, buffer.data(), buffer.size()))
            out.append(buffer, 0, n);
        else
            break;
    FileSys.read = RealFileSys.read;
    const bool cutOff = out.size() >= kMostOut;
    close(fd);

    if (f.error != 0 && f.error != kFileDamaged) Fail("a read failed", FileErrorReason(f.failedOp, f.error, f.detail));
    if (f.error == kFileDamaged && (!f.detail || std::strcmp(f.failedOp, c.name) != 0))
        Fail("damage without its compression and reason");
    if ((what == 1 || what == 2) && !InputIsTransformed(f)) Fail("compressed data not told by its first bytes");
    if (what == 1) {
        if (f.error) Fail("whole data is damaged", FileErrorReason(f.failedOp, f.error, f.detail));
        if (out != rest) Fail("whole data came back changed");
        if (f.position != static_cast<std::int64_t>(file.size())) Fail("not every compressed byte was read");
    }
    if (what == 2) {
        if (!cutOff && f.error != kFileDamaged) Fail("data cut short is not damaged");
        if (out.size() > rest.size() || rest.substr(0, out.size()) != out) Fail("data cut short came back changed");
    }
    return 0;
}
