// SPDX-License-Identifier: GPL-3.0-or-later
// The block kernel on the compiler's generic vectors: SSE2 on x86-64, and
// whatever the processor has elsewhere.
#include <cstdint>
#include <cstring>

#include "engine/jis/kernel.h"
#include "engine/jis/simd.h"
#include "engine/nisaru.h"

namespace portable {

#define KERNEL_TARGET __attribute__((always_inline))
using Block = simd::PortableBlock;
inline std::size_t Compress(const Block& block, char* o, std::uint64_t keep) { return block.Compress(o, keep); }
#include "engine/jis/kernel_body.h"
#undef KERNEL_TARGET

}  // namespace portable

void KernelPortable(KernelJob& job) { portable::RunKernel(job); }
