// SPDX-License-Identifier: GPL-3.0-or-later
// Decompression over zlib (gzip), libbz2, liblzma (xz) and libzstd.  Each
// library is run until it makes no more progress with what it was given;
// a stream that ends with input left behind it is followed by the next
// one, as gzip, bzip2, xz and zstd themselves read concatenated files.
#include "platform/decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "platform/text.h"

namespace {

// What is wrong, translated when it is said (FileErrorReason): the
// libraries' own texts are English, and would stand inside a translated
// message.
constexpr const char* kEndsEarly = N_("the compressed data ends early");
constexpr const char* kDamaged = N_("the compressed data is damaged");
constexpr const char* kCheckFails = N_("the compressed data fails its check sum");

// zlib tells a wrong check sum, and a stream that does not begin as gzip,
// from other damage by its text alone.
const char* GzipReason(const char* msg) {
    if (!msg) return kDamaged;
    for (const char* check : {"incorrect data check", "incorrect length check", "header crc mismatch"})
        if (std::strcmp(msg, check) == 0) return kCheckFails;
    for (const char* header : {"incorrect header check", "unknown compression method"})
        if (std::strcmp(msg, header) == 0) return N_("no gzip stream where one should begin");
    return kDamaged;
}

const char* ZstdReason(ZSTD_ErrorCode code) {
    switch (code) {
        case ZSTD_error_checksum_wrong: return kCheckFails;
        case ZSTD_error_prefix_unknown: return N_("no zstd frame where one should begin");
        case ZSTD_error_frameParameter_unsupported:
        case ZSTD_error_frameParameter_windowTooLarge:
        case ZSTD_error_parameter_unsupported: return N_("zstd options this library does not support");
        case ZSTD_error_dictionary_wrong: return N_("the zstd data needs a dictionary");
        default: return kDamaged;
    }
}

}  // namespace

struct Decompressor {
    Compression kind = Compression::None;
    bool inStream = false;  // a stream has begun and not yet ended
    bool started = false;   // a stream has begun before
    z_stream gzip{};
    bz_stream bzip2{};
    lzma_stream xz = LZMA_STREAM_INIT;
    ZSTD_DStream* zstd = nullptr;
};

namespace {

// The magic of each kind; '#' stands for bzip2's block size, a digit 1-9.
struct Magic {
    Compression kind;
    std::string_view bytes;
};
// clang-format off
constexpr Magic kMagics[] = {
    {Compression::Gzip, "\x1f\x8b\x08"},
    {Compression::Bzip2, "BZh#\x31\x41\x59\x26\x53\x59"},  // a block
    {Compression::Bzip2, "BZh#\x17\x72\x45\x38\x50\x90"},  // the end: an empty stream
    {Compression::Xz, std::string_view("\xfd" "7zXZ\0", 6)},
    {Compression::Zstd, "\x28\xb5\x2f\xfd"},
};
// clang-format on

// How many of the magic's first bytes b matches.
std::size_t Matching(std::string_view magic, std::string_view b) {
    std::size_t k = 0;
    for (; k < magic.size() && k < b.size(); ++k)
        if (magic[k] == '#' ? b[k] < '1' || b[k] > '9' : b[k] != magic[k]) break;
    return k;
}

}  // namespace

Compression CompressionOf(std::string_view b) {
    for (const Magic& m : kMagics)
        if (Matching(m.bytes, b) == m.bytes.size()) return m.kind;
    return Compression::None;
}

bool CompressionUndecided(std::string_view b) {
    for (const Magic& m : kMagics)
        if (b.size() < m.bytes.size() && Matching(m.bytes, b) == b.size()) return true;
    return false;
}

const char* CompressionName(Compression kind) {
    switch (kind) {
        case Compression::Gzip: return "gzip";
        case Compression::Bzip2: return "bzip2";
        case Compression::Xz: return "xz";
        case Compression::Zstd: return "zstd";
        case Compression::None: break;
    }
    return "read";
}

std::size_t CompressedSuffixLength(std::string_view name) {
    for (std::string_view suffix : {".gz", ".bz2", ".xz", ".zst"})
        if (name.size() > suffix.size() && name.ends_with(suffix)) return suffix.size();
    return 0;
}

void DecompressorFree::operator()(Decompressor* d) const {
    switch (d->kind) {
        case Compression::Gzip: inflateEnd(&d->gzip); break;
        case Compression::Bzip2: BZ2_bzDecompressEnd(&d->bzip2); break;
        case Compression::Xz: lzma_end(&d->xz); break;
        case Compression::Zstd: ZSTD_freeDStream(d->zstd); break;
        case Compression::None: break;
    }
    delete d;
}

DecompressorPtr DecompressorNew(Compression kind) {
    DecompressorPtr d(new Decompressor);
    bool ready = false;
    switch (kind) {
        case Compression::Gzip: ready = inflateInit2(&d->gzip, 15 + 16) == Z_OK; break;  // gzip wrapper only
        case Compression::Bzip2: ready = BZ2_bzDecompressInit(&d->bzip2, 0, 0) == BZ_OK; break;
        case Compression::Xz: ready = lzma_stream_decoder(&d->xz, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK; break;
        case Compression::Zstd: ready = (d->zstd = ZSTD_createDStream()) != nullptr; break;
        case Compression::None: break;
    }
    if (!ready) throw std::bad_alloc();
    d->kind = kind;
    return d;
}

namespace {

// One call of the library on [in, inEnd) and [out, outEnd); moves both on.
// Returns Going, or Ended when a stream has ended (xz: the whole input),
// or Damaged.
DecompressStatus Step(Decompressor& d, const char*& in, const char* inEnd, char*& out, char* outEnd, bool finish,
                      const char*& reason) {
    const auto inLeft = static_cast<std::size_t>(inEnd - in);
    const auto outLeft = static_cast<std::size_t>(outEnd - out);
    switch (d.kind) {
        case Compression::Gzip: {
            z_stream& z = d.gzip;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
            z.avail_in = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = static_cast<uInt>(std::min<std::size_t>(outLeft, UINT_MAX));
            const int r = inflate(&z, Z_NO_FLUSH);
            in = reinterpret_cast<const char*>(z.next_in);
            out = reinterpret_cast<char*>(z.next_out);
            if (r == Z_STREAM_END) return DecompressStatus::Ended;
            if (r == Z_OK || r == Z_BUF_ERROR) return DecompressStatus::Going;
            if (r == Z_MEM_ERROR) throw std::bad_alloc();
            reason = GzipReason(z.msg);
            return DecompressStatus::Damaged;
        }
        case Compression::Bzip2: {
            bz_stream& z = d.bzip2;
            z.next_in = const_cast<char*>(in);
            z.avail_in = static_cast<unsigned>(std::min<std::size_t>(inLeft, UINT_MAX));
            z.next_out = out;
            z.avail_out = static_cast<unsigned>(std::min<std::size_t>(outLeft, UINT_MAX));
            const int r = BZ2_bzDecompress(&z);
            in = z.next_in;
            out = z.next_out;
            if (r == BZ_STREAM_END) return DecompressStatus::Ended;
            if (r == BZ_OK) return DecompressStatus::Going;
            if (r == BZ_MEM_ERROR) throw std::bad_alloc();
            reason = r == BZ_DATA_ERROR_MAGIC ? N_("no bzip2 stream where one should begin") : kDamaged;
            return DecompressStatus::Damaged;
        }
        case Compression::Xz: {
            lzma_stream& z = d.xz;
            z.next_in = reinterpret_cast<const uint8_t*>(in);
            z.avail_in = inLeft;
            z.next_out = reinterpret_cast<uint8_t*>(out);
            z.avail_out = outLeft;
            const lzma_ret r = lzma_code(&z, finish ? LZMA_FINISH : LZMA_RUN);
            in = reinterpret_cast<const char*>(z.next_in);
            out = reinterpret_cast<char*>(z.next_out);
            switch (r) {
                case LZMA_OK: return DecompressStatus::Going;
                case LZMA_STREAM_END: return DecompressStatus::Ended;
                // No progress possible: at the end of the input, a stream cut short.
                case LZMA_BUF_ERROR:
                    if (!finish) return DecompressStatus::Going;
                    reason = kEndsEarly;
                    return DecompressStatus::Damaged;
                case LZMA_MEM_ERROR: throw std::bad_alloc();
                case LZMA_FORMAT_ERROR: reason = N_("no xz stream where one should begin"); break;
                case LZMA_OPTIONS_ERROR: reason = N_("xz options this library does not support"); break;
                default: reason = kDamaged; break;
            }
            return DecompressStatus::Damaged;
        }
        case Compression::Zstd: {
            ZSTD_inBuffer zin{in, inLeft, 0};
            ZSTD_outBuffer zout{out, outLeft, 0};
            const std::size_t r = ZSTD_decompressStream(d.zstd, &zout, &zin);
            in += zin.pos;
            out += zout.pos;
            if (ZSTD_isError(r)) {
                if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) throw std::bad_alloc();
                reason = ZstdReason(ZSTD_getErrorCode(r));
                return DecompressStatus::Damaged;
            }
            // 0: a frame has ended and all of it is out.
            return r == 0 ? DecompressStatus::Ended : DecompressStatus::Going;
        }
        case Compression::None: break;
    }
    reason = kDamaged;
    return DecompressStatus::Damaged;
}

// Begins the next stream behind one that has ended.  zlib and libbz2 end
// with each stream; liblzma reads on by itself (LZMA_CONCATENATED) and so
// does libzstd.
void Restart(Decompressor& d) {
    if (d.kind == Compression::Gzip) {
        inflateReset(&d.gzip);
    } else if (d.kind == Compression::Bzip2) {
        BZ2_bzDecompressEnd(&d.bzip2);
        d.bzip2 = bz_stream{};
        if (BZ2_bzDecompressInit(&d.bzip2, 0, 0) != BZ_OK) {
            d.kind = Compression::None;  // nothing left to end
            throw std::bad_alloc();
        }
    }
}

}  // namespace

DecompressStatus Decompress(Decompressor& d, std::string_view& in, char*& out, char* outEnd, bool finish,
                            const char*& reason) {
    const char* next = in.data();
    const char* const inEnd = in.data() + in.size();
    DecompressStatus status = DecompressStatus::Going;
    while (out < outEnd) {
        if (!d.inStream) {
            // Between streams: the next one begins with the next byte.
            if (next == inEnd) break;
            if (d.started) Restart(d);
            d.started = d.inStream = true;
        }
        const char* const wasIn = next;
        char* const wasOut = out;
        status = Step(d, next, inEnd, out, outEnd, finish, reason);
        if (status == DecompressStatus::Damaged) break;
        if (status == DecompressStatus::Ended) {
            d.inStream = false;
            continue;
        }
        if (next == wasIn && out == wasOut) break;  // wants more input, or more room
    }
    in = std::string_view(next, static_cast<std::size_t>(inEnd - next));
    if (status == DecompressStatus::Damaged) return status;
    if (!finish || next != inEnd || out == outEnd) return DecompressStatus::Going;
    // All input is in and there was room left: the data ended, or not.
    if (d.inStream) {
        reason = kEndsEarly;
        return DecompressStatus::Damaged;
    }
    return DecompressStatus::Ended;
}
