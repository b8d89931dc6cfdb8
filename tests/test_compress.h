// SPDX-License-Identifier: GPL-3.0-or-later
// Compressed files for the tests and the fuzz targets, made with the same
// libraries the program reads them with: gzip, bzip2, xz and zstd, one
// stream each.  A library that fails here ends the process.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/decompress.h"

// Turns plain bytes into one complete compressed stream held in memory. Each library branch sizes
// the output string to an upper bound, compresses in a single call, checks the result through the
// helper that aborts on failure, then cuts the string to the length written. The table at the end
// pairs the four real formats with a name and a file suffix, so that tests can loop over them.
inline void CompressedOrEnd(bool done, const char* what) {
    if (done) return;
    std::fprintf(stderr, "compressing with %s failed\n", what);
    std::abort();
}

inline std::string Compressed(Compression kind, std::string_view plain) {
    std::string out;
    switch (kind) {
        case Compression::Gzip: {
            // Zeroed because deflateInit2 reads the allocator fields; null there selects zlib's
            // own.
            z_stream z{};
            // Adding 16 to the window bits, 15, asks for a gzip wrapper instead of a zlib one.
            CompressedOrEnd(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "zlib");
            // Asked after the init, since the bound depends on the stream's settings. The room
            // lets one Z_FINISH call reach Z_STREAM_END.
            out.resize(deflateBound(&z, plain.size()) + 32);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
            z.avail_in = static_cast<uInt>(plain.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            CompressedOrEnd(deflate(&z, Z_FINISH) == Z_STREAM_END, "zlib");
            out.resize(z.total_out);
            deflateEnd(&z);
            break;
        }
        case Compression::Bzip2: {
            // libbz2's worst case is 1% plus 600 bytes: 1000 bytes in get 1000 + 10 + 600 = 1610.
            out.resize(plain.size() + plain.size() / 100 + 600);
            // Capacity going in, compressed length coming out.
            auto size = static_cast<unsigned>(out.size());
            CompressedOrEnd(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(plain.data()),
                                                     static_cast<unsigned>(plain.size()), 9, 0, 0) == BZ_OK,
                            "libbz2");
            out.resize(size);
            break;
        }
        case Compression::Xz: {
            out.resize(lzma_stream_buffer_bound(plain.size()));
            // The write position in out: it starts at 0 and ends as the compressed length.
            std::size_t size = 0;
            CompressedOrEnd(lzma_easy_buffer_encode(
                                1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(plain.data()),
                                plain.size(), reinterpret_cast<uint8_t*>(out.data()), &size, out.size()) == LZMA_OK,
                            "liblzma");
            out.resize(size);
            break;
        }
        case Compression::Zstd: {
            // With the checksum, as the zstd command writes by default.
            ZSTD_CCtx* z = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1);
            out.resize(ZSTD_compressBound(plain.size()));
            const std::size_t size = ZSTD_compress2(z, out.data(), out.size(), plain.data(), plain.size());
            ZSTD_freeCCtx(z);
            // An error comes back as a size_t too, so it must be ruled out before the resize.
            CompressedOrEnd(!ZSTD_isError(size), "libzstd");
            out.resize(size);
            break;
        }
        case Compression::None: out = plain; break;
    }
    return out;
}

// Every compression with its name and the suffix of its files.
struct CompressionCase {
    Compression kind;
    const char* name;
    const char* suffix;
};
// GoogleTest finds this by argument type and prints the name instead of raw bytes.
inline void PrintTo(const CompressionCase& c, std::ostream* out) { *out << c.name; }
// Compression::None has no row, so a loop over these always gets compressed data.
inline constexpr CompressionCase kCompressions[] = {
    {Compression::Gzip, "gzip", ".gz"},
    {Compression::Bzip2, "bzip2", ".bz2"},
    {Compression::Xz, "xz", ".xz"},
    {Compression::Zstd, "zstd", ".zst"},
};
