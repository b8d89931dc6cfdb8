// SPDX-License-Identifier: GPL-3.0-or-later
// The block kernel on AVX2 (with BMI2), for the processors that have it.
#include <cstdint>
#include <cstring>

#include "engine/jis/kernel.h"
#include "engine/jis/simd.h"
#include "engine/nisaru.h"

#if defined(NISARU_X86)

namespace avx2 {

#define KERNEL_TARGET NISARU_AVX2 __attribute__((always_inline))
using Block = simd::Avx2Block;
KERNEL_TARGET inline std::size_t Compress(const Block& block, char* o, std::uint64_t keep) {
    return block.Compress(o, keep);
}
#include "engine/jis/kernel_body.h"
#undef KERNEL_TARGET

}  // namespace avx2

NISARU_AVX2 void KernelAvx2(KernelJob& job) { avx2::RunKernel(job); }

#endif
