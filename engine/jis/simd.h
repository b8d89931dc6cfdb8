// SPDX-License-Identifier: GPL-3.0-or-later
// The vector types of the engine and their mask helpers.  A compare of two
// vectors gives a mask vector, each lane all ones or all zeros; the helpers
// turn it into what the scans want: whether any lane is set, the first set
// lane.  Internal to the engine.
//
// The sixteen-byte vectors are the compiler's generic ones, which the plain
// x86-64 build makes SSE2.  The block kernel (engine/jis/kernel.h) works on
// blocks of 64 bytes, one type for each instruction set it is built for,
// each with the same calls; a compare gives a 64-bit mask, one bit per byte,
// the first byte lowest.  Their functions carry the target of their
// instruction set, so that only code built for that target calls them: the
// kernel's variants, chosen at run time by what the processor has.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define NISARU_X86 1
#endif

namespace simd {

static_assert(std::endian::native == std::endian::little, "the first lane is the lowest in memory");

using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Lanes16 = std::uint16_t __attribute__((vector_size(16)));

// The sixteen bytes at p, of any alignment.
template <typename Vector = Bytes16>
inline Vector Load(const char* p) {
    Vector v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A mask of a compare as the two halves of its bits.
template <typename Vector>
inline void Halves(Vector mask, std::uint64_t (&half)[2]) {
    static_assert(sizeof(Vector) == sizeof half);
    std::memcpy(half, &mask, sizeof half);
}

template <typename Vector>
inline bool Any(Vector mask) {
    std::uint64_t half[2];
    Halves(mask, half);
    return (half[0] | half[1]) != 0;
}

// The lowest lane set in mask, or the count of lanes when none is.
template <typename Vector>
inline unsigned FirstLane(Vector mask) {
    constexpr unsigned kLaneBits = 8 * sizeof mask[0];
    constexpr unsigned kLanes = sizeof(Vector) / sizeof mask[0];
    std::uint64_t half[2];
    Halves(mask, half);
    if (half[0]) return static_cast<unsigned>(std::countr_zero(half[0])) / kLaneBits;
    if (half[1]) return kLanes / 2 + static_cast<unsigned>(std::countr_zero(half[1])) / kLaneBits;
    return kLanes;
}

// The lanes below n (all ones), as a mask of bytes.
inline Bytes16 LanesBelow(unsigned n) {
    const Bytes16 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return reinterpret_cast<Bytes16>(lane < static_cast<unsigned char>(n));
}

// --- Blocks of 64 bytes ----------------------------------------------------------
//
// Each block type has:
//   Load(p)              the 64 bytes at p
//   Eq(c)                the bytes equal to c
//   Odd(next)            the bytes CR and 0x1A, and those that begin "/A",
//                        "/a", "=\"" or "=?" (next holding the byte behind
//                        each): what a line seldom holds
//   Designators(n1, n2, toTwo, toOne)
//                        the bytes that "$@" or "$B" follow, and "(B" or
//                        "(J" (n1 and n2 the bytes one and two behind)
//   NoRowByte()          the bytes outside 0x21..0x7E
//   High()               the bytes of 0x80 and above
//   MayStartMessage()    the bytes "F", CR and 0x1A: a line that begins with
//                        one may start a message
//   Prev(before)         the block's bytes one lane up, before's last byte in
//                        lane 0: each lane holds the byte before it
//   Sjis(prev, f, s)     the bytes of f as a pair's first byte turned into its
//                        lead byte, those of s as a second byte into its trail
//                        byte (prev holding the first byte), the others as
//                        they are (the arithmetic of engine/jis/jis_line.h)
//   Store(o)             the 64 bytes to o
//   Compress(o, keep)    the bytes of keep to o, in order; returns their
//                        count.  Up to 64 bytes at o may be written.

// Masks of eight bits to eight bytes, 0xFF where the bit is set, and the
// positions of the set bits of eight, for the blocks that have no byte
// selects or compress of their own.
struct ByteTables {
    std::uint64_t expand[256];
    std::uint64_t compress[256];
};
inline constexpr ByteTables kByteTables = [] {
    ByteTables t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned n = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (!(m >> bit & 1)) continue;
            t.expand[m] |= std::uint64_t{0xFF} << (8 * bit);
            t.compress[m] |= std::uint64_t{bit} << (8 * n++);
        }
    }
    return t;
}();

constexpr std::uint64_t kEvenBits = 0x5555555555555555;

// The compiler's generic vectors, four of sixteen bytes: SSE2 on x86-64,
// whatever the processor has elsewhere.
struct PortableBlock {
    Bytes16 q[4];

    static PortableBlock Load(const char* p) {
        PortableBlock b;
        std::memcpy(b.q, p, sizeof b.q);
        return b;
    }
    static std::uint64_t Bits(Bytes16 mask) {
#if defined(NISARU_X86)
        return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(mask)));
#else
        std::uint64_t bits = 0;
        for (unsigned k = 0; k < 16; ++k) bits |= std::uint64_t{mask[k] >> 7} << k;
        return bits;
#endif
    }
    template <typename Compare>
    std::uint64_t Mask(Compare compare) const {
        std::uint64_t bits = 0;
        for (unsigned k = 0; k < 4; ++k) bits |= Bits(reinterpret_cast<Bytes16>(compare(q[k]))) << (16 * k);
        return bits;
    }
    std::uint64_t Eq(unsigned char c) const {
        return Mask([c](Bytes16 v) { return v == c; });
    }
    std::uint64_t NoRowByte() const {
        return Mask([](Bytes16 v) { return (v < 0x21) | (v > 0x7E); });
    }
    std::uint64_t High() const {
        return Mask([](Bytes16 v) { return v >= 0x80; });
    }
    std::uint64_t MayStartMessage() const {
        return Mask([](Bytes16 v) { return (v == 'F') | (v == '\r') | (v == 0x1A); });
    }
    std::uint64_t Odd(const PortableBlock& next) const {
        std::uint64_t bits = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const Bytes16 v = q[k], n = next.q[k];
            const auto odd = (v == '\r') | (v == 0x1A) | ((v == '/') & ((n | 0x20) == 'a')) |
                             ((v == '=') & ((n == '"') | (n == '?')));
            bits |= Bits(reinterpret_cast<Bytes16>(odd)) << (16 * k);
        }
        return bits;
    }
    static void Designators(const PortableBlock& n1, const PortableBlock& n2, std::uint64_t& toTwo,
                            std::uint64_t& toOne) {
        toTwo = toOne = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const Bytes16 a = n1.q[k], b = n2.q[k];
            toTwo |= Bits(reinterpret_cast<Bytes16>((a == '$') & ((b == '@') | (b == 'B')))) << (16 * k);
            toOne |= Bits(reinterpret_cast<Bytes16>((a == '(') & ((b == 'B') | (b == 'J')))) << (16 * k);
        }
    }
    PortableBlock Prev(const PortableBlock& before) const {
        PortableBlock b;
        b.q[0] =
            __builtin_shufflevector(before.q[3], q[0], 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30);
        for (unsigned k = 1; k < 4; ++k)
            b.q[k] =
                __builtin_shufflevector(q[k - 1], q[k], 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30);
        return b;
    }
    static Bytes16 Expand(std::uint64_t bits, unsigned k) {
        const std::uint64_t both[2] = {kByteTables.expand[bits >> (16 * k) & 0xFF],
                                       kByteTables.expand[bits >> (16 * k + 8) & 0xFF]};
        Bytes16 mask;
        std::memcpy(&mask, both, sizeof mask);
        return mask;
    }
    PortableBlock Sjis(const PortableBlock& prev, std::uint64_t firsts, std::uint64_t seconds) const {
        PortableBlock b;
        for (unsigned k = 0; k < 4; ++k) {
            const Bytes16 v = q[k];
            Bytes16 lead = (v >> 1) + (v & 1) + 0x70;  // (v + 1) / 2 without overflow
            lead += reinterpret_cast<Bytes16>(lead > 0x9F) & 0x40;
            const Bytes16 odd = -(prev.q[k] & 1);
            const Bytes16 oddStep = 0x1F + (reinterpret_cast<Bytes16>(v >= 0x60) & 1);
            const Bytes16 trail = v + ((oddStep & odd) | (0x7E & ~odd));
            const Bytes16 f = Expand(firsts, k), s = Expand(seconds, k);
            b.q[k] = (lead & f) | (trail & s) | (v & ~(f | s));
        }
        return b;
    }
    void Store(char* o) const { std::memcpy(o, q, sizeof q); }
    std::size_t Compress(char* o, std::uint64_t keep) const {
        unsigned char bytes[64];
        std::memcpy(bytes, q, sizeof bytes);
        std::size_t n = 0;
        for (unsigned k = 0; k < 64; ++k) {
            o[n] = static_cast<char>(bytes[k]);
            n += keep >> k & 1;
        }
        return n;
    }
};

#if defined(NISARU_X86)

#define NISARU_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define NISARU_AVX512 __attribute__((target("avx512f,avx512bw,avx2,bmi,bmi2,popcnt")))
#define NISARU_AVX512_VBMI2 __attribute__((target("avx512f,avx512bw,avx512vbmi2,avx2,bmi,bmi2,popcnt")))

// The bytes of keep, eight at a time through the table of set bits.
NISARU_AVX2 inline std::size_t CompressEights(const unsigned char* bytes, std::uint64_t keep, char* o) {
    char* const start = o;
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned m = keep >> (8 * k) & 0xFF;
        const __m128i chunk = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 8 * k));
        const __m128i order = _mm_cvtsi64_si128(static_cast<long long>(kByteTables.compress[m]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(chunk, order));
        o += _mm_popcnt_u32(m);
    }
    return static_cast<std::size_t>(o - start);
}

// Two AVX2 registers of 32 bytes.
struct Avx2Block {
    __m256i lo, hi;

    NISARU_AVX2 static Avx2Block Load(const char* p) {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
    }
    NISARU_AVX2 static std::uint64_t Bits(__m256i lo, __m256i hi) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
               std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32;
    }
    NISARU_AVX2 std::uint64_t Eq(unsigned char c) const {
        const __m256i k = _mm256_set1_epi8(static_cast<char>(c));
        return Bits(_mm256_cmpeq_epi8(lo, k), _mm256_cmpeq_epi8(hi, k));
    }
    NISARU_AVX2 static __m256i Is(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }
    NISARU_AVX2 static __m256i NoRowByte(__m256i v) {
        // v - 0x21 above 0x5D, where min(v - 0x21, 0x5D) is not v - 0x21.
        const __m256i shifted = _mm256_sub_epi8(v, _mm256_set1_epi8(0x21));
        return _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(0x5D)), shifted);
    }
    NISARU_AVX2 std::uint64_t NoRowByte() const { return ~Bits(NoRowByte(lo), NoRowByte(hi)); }
    NISARU_AVX2 std::uint64_t High() const { return Bits(lo, hi); }
    NISARU_AVX2 static __m256i MayStartMessage(__m256i v) {
        return _mm256_or_si256(_mm256_or_si256(Is(v, 'F'), Is(v, '\r')), Is(v, 0x1A));
    }
    NISARU_AVX2 std::uint64_t MayStartMessage() const { return Bits(MayStartMessage(lo), MayStartMessage(hi)); }
    NISARU_AVX2 static __m256i Odd(__m256i v, __m256i n) {
        const __m256i slashA = _mm256_and_si256(Is(v, '/'), Is(_mm256_or_si256(n, _mm256_set1_epi8(0x20)), 'a'));
        const __m256i equals = _mm256_and_si256(Is(v, '='), _mm256_or_si256(Is(n, '"'), Is(n, '?')));
        return _mm256_or_si256(_mm256_or_si256(Is(v, '\r'), Is(v, 0x1A)), _mm256_or_si256(slashA, equals));
    }
    NISARU_AVX2 std::uint64_t Odd(const Avx2Block& next) const { return Bits(Odd(lo, next.lo), Odd(hi, next.hi)); }
    NISARU_AVX2 static __m256i ToTwo(__m256i a, __m256i b) {
        return _mm256_and_si256(Is(a, '$'), _mm256_or_si256(Is(b, '@'), Is(b, 'B')));
    }
    NISARU_AVX2 static __m256i ToOne(__m256i a, __m256i b) {
        return _mm256_and_si256(Is(a, '('), _mm256_or_si256(Is(b, 'B'), Is(b, 'J')));
    }
    NISARU_AVX2 static void Designators(const Avx2Block& n1, const Avx2Block& n2, std::uint64_t& toTwo,
                                        std::uint64_t& toOne) {
        toTwo = Bits(ToTwo(n1.lo, n2.lo), ToTwo(n1.hi, n2.hi));
        toOne = Bits(ToOne(n1.lo, n2.lo), ToOne(n1.hi, n2.hi));
    }
    NISARU_AVX2 static __m256i Up(__m256i v, __m256i before) {
        return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(before, v, 0x21), 15);
    }
    NISARU_AVX2 Avx2Block Prev(const Avx2Block& before) const { return {Up(lo, before.hi), Up(hi, lo)}; }
    // 32 bits to 32 bytes: each byte takes the byte of the mask that holds
    // its bit, and keeps that bit.
    NISARU_AVX2 static __m256i Expand(std::uint32_t bits) {
        const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)),
                                                   _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2,
                                                                    2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
        const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
        return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    }
    NISARU_AVX2 static __m256i Sjis(__m256i v, __m256i prev, std::uint32_t firsts, std::uint32_t seconds) {
        const __m256i lead0 = _mm256_add_epi8(_mm256_avg_epu8(v, _mm256_setzero_si256()), _mm256_set1_epi8(0x70));
        const __m256i high =
            _mm256_cmpeq_epi8(_mm256_max_epu8(lead0, _mm256_set1_epi8(static_cast<char>(0xA0))), lead0);
        const __m256i lead = _mm256_add_epi8(lead0, _mm256_and_si256(high, _mm256_set1_epi8(0x40)));
        const __m256i odd = _mm256_cmpeq_epi8(_mm256_and_si256(prev, _mm256_set1_epi8(1)), _mm256_set1_epi8(1));
        const __m256i upper = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(0x60)), v);
        const __m256i oddStep = _mm256_sub_epi8(_mm256_set1_epi8(0x1F), upper);
        const __m256i step = _mm256_blendv_epi8(_mm256_set1_epi8(0x7E), oddStep, odd);
        const __m256i trail = _mm256_add_epi8(v, step);
        return _mm256_blendv_epi8(_mm256_blendv_epi8(v, trail, Expand(seconds)), lead, Expand(firsts));
    }
    NISARU_AVX2 Avx2Block Sjis(const Avx2Block& prev, std::uint64_t firsts, std::uint64_t seconds) const {
        return {Sjis(lo, prev.lo, static_cast<std::uint32_t>(firsts), static_cast<std::uint32_t>(seconds)),
                Sjis(hi, prev.hi, static_cast<std::uint32_t>(firsts >> 32), static_cast<std::uint32_t>(seconds >> 32))};
    }
    NISARU_AVX2 void Store(char* o) const {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), hi);
    }
    NISARU_AVX2 std::size_t Compress(char* o, std::uint64_t keep) const {
        alignas(32) unsigned char bytes[64];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), lo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes + 32), hi);
        return CompressEights(bytes, keep, o);
    }
};

// One AVX-512 register.  With VBMI2 its compress is one instruction
// (CompressVbmi2), without it goes through the table of set bits.
struct Avx512Block {
    __m512i v;

    NISARU_AVX512 static Avx512Block Load(const char* p) { return {_mm512_loadu_si512(p)}; }
    NISARU_AVX512 std::uint64_t Eq(unsigned char c) const {
        return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(c)));
    }
    NISARU_AVX512 std::uint64_t NoRowByte() const {
        return _mm512_cmpgt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(0x21)), _mm512_set1_epi8(0x5D));
    }
    NISARU_AVX512 std::uint64_t High() const { return _mm512_movepi8_mask(v); }
    NISARU_AVX512 std::uint64_t MayStartMessage() const { return Eq('F') | Eq('\r') | Eq(0x1A); }
    NISARU_AVX512 std::uint64_t Odd(const Avx512Block& next) const {
        const Avx512Block folded{_mm512_or_si512(next.v, _mm512_set1_epi8(0x20))};
        return Eq('\r') | Eq(0x1A) | (Eq('/') & folded.Eq('a')) | (Eq('=') & (next.Eq('"') | next.Eq('?')));
    }
    NISARU_AVX512 static void Designators(const Avx512Block& n1, const Avx512Block& n2, std::uint64_t& toTwo,
                                          std::uint64_t& toOne) {
        toTwo = n1.Eq('$') & (n2.Eq('@') | n2.Eq('B'));
        toOne = n1.Eq('(') & (n2.Eq('B') | n2.Eq('J'));
    }
    // Each 16-byte lane takes its last byte from the lane below (before's
    // last lane for the first).
    NISARU_AVX512 Avx512Block Prev(const Avx512Block& before) const {
        return {_mm512_alignr_epi8(v, _mm512_alignr_epi64(v, before.v, 6), 15)};
    }
    NISARU_AVX512 Avx512Block Sjis(const Avx512Block& prev, std::uint64_t firsts, std::uint64_t seconds) const {
        __m512i lead = _mm512_add_epi8(_mm512_avg_epu8(v, _mm512_setzero_si512()), _mm512_set1_epi8(0x70));
        lead = _mm512_mask_add_epi8(lead, _mm512_cmpgt_epu8_mask(lead, _mm512_set1_epi8(static_cast<char>(0x9F))), lead,
                                    _mm512_set1_epi8(0x40));
        const __mmask64 odd = _mm512_test_epi8_mask(prev.v, _mm512_set1_epi8(1));
        const __mmask64 upper = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(0x60));
        __m512i step = _mm512_mask_blend_epi8(odd, _mm512_set1_epi8(0x7E), _mm512_set1_epi8(0x1F));
        step = _mm512_mask_add_epi8(step, odd & upper, step, _mm512_set1_epi8(1));
        const __m512i trail = _mm512_add_epi8(v, step);
        return {_mm512_mask_blend_epi8(firsts, _mm512_mask_blend_epi8(seconds, v, trail), lead)};
    }
    NISARU_AVX512 void Store(char* o) const { _mm512_storeu_si512(o, v); }
    NISARU_AVX512_VBMI2 std::size_t CompressVbmi2(char* o, std::uint64_t keep) const {
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, v));
        return static_cast<std::size_t>(_mm_popcnt_u64(keep));
    }
    NISARU_AVX512 std::size_t Compress(char* o, std::uint64_t keep) const {
        alignas(64) unsigned char bytes[64];
        _mm512_store_si512(bytes, v);
        return CompressEights(bytes, keep, o);
    }
};

#endif  // NISARU_X86

}  // namespace simd
