// SPDX-License-Identifier: GPL-3.0-or-later
// The vector types of the engine and their mask helpers.  A compare of two
// vectors gives a mask vector, each lane all ones or all zeros; the helpers
// turn it into what the scans want: whether any lane is set, the first set
// lane.  Internal to the engine.
//
// These are the compiler's generic vectors, which the plain x86-64 build
// makes SSE2.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace simd
