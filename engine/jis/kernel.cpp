// SPDX-License-Identifier: GPL-3.0-or-later
// The choice of the block kernel's variant (engine/jis/kernel.h), made once at
// start by what the processor has.
#include "engine/jis/kernel.h"

#include <cstdlib>
#include <cstring>

#include "engine/jis/simd.h"
#include "engine/nisaru.h"

namespace {

// Before main, StartKernel tests each variant with KernelVariantRuns and leaves the chosen one in
// InUse and its entry point in Kernel, through which the kernel is called. UseKernelVariant can
// switch later and sets both, so that they keep naming the same variant. The last two functions
// serve a running kernel: they decode a header line into the job's own buffer and convert it from
// there.
KernelVariant InUse = KernelVariant::Portable;

// Outside x86 the other entry points are not even referenced, so the program links without them.
KernelFunction FunctionOf(KernelVariant variant) {
#if defined(NISARU_X86)
    switch (variant) {
        case KernelVariant::Portable: return KernelPortable;
        case KernelVariant::Avx2: return KernelAvx2;
        case KernelVariant::Avx512Bw: return KernelAvx512Bw;
        case KernelVariant::Avx512Vbmi2: return KernelAvx512Vbmi2;
    }
#endif
    (void)variant;
    return KernelPortable;
}

// The best variant that runs, unless NISARU_KERNEL names one that does.
KernelFunction StartKernel() {
    // kKernelVariants runs from weakest to strongest, so the last hit wins: with AVX2 but no
    // AVX-512, Portable is set, then Avx2, and it stays.
    for (KernelVariant variant : kKernelVariants)
        if (KernelVariantRuns(variant)) InUse = variant;
    // The match is exact and case-sensitive; an unknown or unsupported name leaves the choice
    // above.
    if (const char* name = std::getenv("NISARU_KERNEL"))
        for (KernelVariant variant : kKernelVariants)
            if (std::strcmp(name, KernelVariantName(variant)) == 0 && KernelVariantRuns(variant)) InUse = variant;
    return FunctionOf(InUse);
}

}  // namespace

KernelFunction Kernel = StartKernel();

const char* KernelVariantName(KernelVariant variant) {
    switch (variant) {
        case KernelVariant::Portable: return "portable";
        case KernelVariant::Avx2: return "avx2";
        case KernelVariant::Avx512Bw: return "avx512bw";
        case KernelVariant::Avx512Vbmi2: return "avx512vbmi2";
    }
    return "?";
}

bool KernelVariantRuns(KernelVariant variant) {
#if defined(NISARU_X86)
    // Needed before the feature tests, since StartKernel runs during static initialization.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    switch (variant) {
        case KernelVariant::Portable: return true;
        case KernelVariant::Avx2: return avx2;
        case KernelVariant::Avx512Bw: return avx512;
        case KernelVariant::Avx512Vbmi2: return avx512 && __builtin_cpu_supports("avx512vbmi2");
    }
#endif
    return variant == KernelVariant::Portable;
}

bool UseKernelVariant(KernelVariant variant) {
    // Tested before either variable is written, so a refusal changes nothing.
    if (!KernelVariantRuns(variant)) return false;
    InUse = variant;
    Kernel = FunctionOf(variant);
    return true;
}

KernelVariant KernelVariantInUse() { return InUse; }

std::size_t KernelDecodedLine(KernelJob& job, std::string_view line, char* out) {
    const std::string_view decoded = DecodedHeader(job, line);
    return job.utf8 ? JisLineToUtf8Into(decoded, out) : JisLineToSjisInto(decoded, out);
}

// The view points into job.header and holds only until the next call with the same job.
std::string_view DecodedHeader(KernelJob& job, std::string_view line) {
    // The room only grows, and is not cleared: the bytes are written over.
    if (job.header.size() < line.size() + kJisSlack) job.header.resize(line.size() + kJisSlack);
    return {job.header.data(), DecodeHeaderLineInto(line, job.header.data())};
}
