// SPDX-License-Identifier: GPL-3.0-or-later
// Compressed mail files: gzip, bzip2, xz and zstd, told by their first
// bytes (never by the name), decompressed by their own libraries as they
// are read.  Pure steps over buffers: the file layer does the reading.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

enum class Compression { None, Gzip, Bzip2, Xz, Zstd };

// The bytes that tell a compressed file: gzip 1F 8B 08; bzip2 "BZh", the
// block size 1-9 and the magic of a block or of the stream's end; xz FD
// "7zXZ" 00; zstd 28 B5 2F FD.  A mail file never begins with any of them.
constexpr std::size_t kCompressionMagicBytes = 10;
Compression CompressionOf(std::string_view firstBytes);
// Whether these first bytes, fewer than kCompressionMagicBytes, may still
// begin a compressed file: only then are more needed to tell.
bool CompressionUndecided(std::string_view firstBytes);
// "gzip", "bzip2", "xz", "zstd"; the operation named in a failure.
const char* CompressionName(Compression kind);
// Whether name ends in the usual suffix of a compressed file (.gz, .bz2,
// .xz, .zst), and its length.
std::size_t CompressedSuffixLength(std::string_view name);

// A library's decompression state.
struct Decompressor;
struct DecompressorFree {
    void operator()(Decompressor* d) const;
};
using DecompressorPtr = std::unique_ptr<Decompressor, DecompressorFree>;
// Throws std::bad_alloc when the library has no memory for it.
DecompressorPtr DecompressorNew(Compression kind);

enum class DecompressStatus {
    Going,    // bytes taken or given; give more input, or more room
    Ended,    // the input ended where a stream ends: everything is out
    Damaged,  // the data is damaged or cut short; reason says how
};
// Takes compressed bytes from the front of in and writes plain ones at out,
// up to outEnd, moving both on.  Streams that follow one another (gzip
// members, concatenated files) give one output.  finish says that in holds
// the last of the input; only then is the end checked.  reason is a static
// text, the library's where it has one.
DecompressStatus Decompress(Decompressor& d, std::string_view& in, char*& out, char* outEnd, bool finish,
                            const char*& reason);
