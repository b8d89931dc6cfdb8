// SPDX-License-Identifier: GPL-3.0-or-later
// The block kernel on AVX-512BW, for the processors that have it: once
// with the byte compress of VBMI2, once without it.
#include <cstdint>
#include <cstring>

#include "engine/jis/kernel.h"
#include "engine/jis/simd.h"
#include "engine/nisaru.h"

#if defined(NISARU_X86)

using simd::Avx512Block;

namespace avx512bw {

#define KERNEL_TARGET NISARU_AVX512 __attribute__((always_inline))
using Block = Avx512Block;
KERNEL_TARGET inline std::size_t Compress(const Block& block, char* o, std::uint64_t keep) {
    return block.Compress(o, keep);
}
#include "engine/jis/kernel_body.h"
#undef KERNEL_TARGET

}  // namespace avx512bw

namespace avx512vbmi2 {

#define KERNEL_TARGET NISARU_AVX512_VBMI2 __attribute__((always_inline))
using Block = Avx512Block;
KERNEL_TARGET inline std::size_t Compress(const Block& block, char* o, std::uint64_t keep) {
    return block.CompressVbmi2(o, keep);
}
#include "engine/jis/kernel_body.h"
#undef KERNEL_TARGET

}  // namespace avx512vbmi2

NISARU_AVX512 void KernelAvx512Bw(KernelJob& job) { avx512bw::RunKernel(job); }
NISARU_AVX512_VBMI2 void KernelAvx512Vbmi2(KernelJob& job) { avx512vbmi2::RunKernel(job); }

#endif
