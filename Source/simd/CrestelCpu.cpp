// Which Highway targets the processor runs, asked of the processor. A target counts only when
// every feature its code may use is reported, and, for the AVX targets, when the operating system
// saves the registers they use (XCR0). The feature groups follow Highway's own requirements of
// each target, so that a target chosen here is one Highway would choose too.
#include "CrestelCpu.h"

#include <hwy/detect_targets.h>

#if HWY_ARCH_X86
 #include <cpuid.h>
#elif HWY_ARCH_ARM_A64 && defined(__linux__)
 #include <sys/auxv.h>
 #include <sys/prctl.h>
#endif

namespace crestel::simd
{
namespace
{
#if HWY_ARCH_X86
    // One bit per processor feature the targets need.
    constexpr std::uint64_t sse = 1ull << 0;
    constexpr std::uint64_t sse2 = 1ull << 1;
    constexpr std::uint64_t sse3 = 1ull << 2;
    constexpr std::uint64_t ssse3 = 1ull << 3;
    constexpr std::uint64_t sse41 = 1ull << 4;
    constexpr std::uint64_t sse42 = 1ull << 5;
    constexpr std::uint64_t clmul = 1ull << 6;
    constexpr std::uint64_t aes = 1ull << 7;
    constexpr std::uint64_t avx = 1ull << 8;
    constexpr std::uint64_t avx2 = 1ull << 9;
    constexpr std::uint64_t f16c = 1ull << 10;
    constexpr std::uint64_t fma = 1ull << 11;
    constexpr std::uint64_t lzcnt = 1ull << 12;
    constexpr std::uint64_t bmi = 1ull << 13;
    constexpr std::uint64_t bmi2 = 1ull << 14;
    constexpr std::uint64_t avx512f = 1ull << 15;
    constexpr std::uint64_t avx512vl = 1ull << 16;
    constexpr std::uint64_t avx512cd = 1ull << 17;
    constexpr std::uint64_t avx512dq = 1ull << 18;
    constexpr std::uint64_t avx512bw = 1ull << 19;
    constexpr std::uint64_t avx512fp16 = 1ull << 20;
    constexpr std::uint64_t vnni = 1ull << 21;
    constexpr std::uint64_t vpclmulqdq = 1ull << 22;
    constexpr std::uint64_t vbmi = 1ull << 23;
    constexpr std::uint64_t vbmi2 = 1ull << 24;
    constexpr std::uint64_t vaes = 1ull << 25;
    constexpr std::uint64_t popcntdq = 1ull << 26;
    constexpr std::uint64_t bitalg = 1ull << 27;
    constexpr std::uint64_t gfni = 1ull << 28;
    constexpr std::uint64_t osxsave = 1ull << 29;

    constexpr std::uint64_t groupSsse3 = sse | sse2 | sse3 | ssse3;
    constexpr std::uint64_t groupSse4 = groupSsse3 | sse41 | sse42 | clmul | aes;
    constexpr std::uint64_t groupAvx2 = groupSse4 | avx | avx2 | lzcnt | bmi | bmi2 | fma | f16c;
    constexpr std::uint64_t groupAvx3 = groupAvx2 | avx512f | avx512vl | avx512dq | avx512bw | avx512cd;
    constexpr std::uint64_t groupAvx3Dl = groupAvx3 | vnni | vpclmulqdq | vbmi | vbmi2 | vaes | popcntdq | bitalg | gfni;

    bool bit (unsigned reg, int index)
    {
        return (reg >> index) & 1u;
    }

    std::uint64_t features()
    {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid (0, &a, &b, &c, &d) == 0)
            return 0;
        const unsigned maxLeaf = a;

        std::uint64_t f = 0;
        __cpuid_count (1, 0, a, b, c, d);
        f |= bit (d, 25) ? sse : 0;
        f |= bit (d, 26) ? sse2 : 0;
        f |= bit (c, 0) ? sse3 : 0;
        f |= bit (c, 1) ? clmul : 0;
        f |= bit (c, 9) ? ssse3 : 0;
        f |= bit (c, 12) ? fma : 0;
        f |= bit (c, 19) ? sse41 : 0;
        f |= bit (c, 20) ? sse42 : 0;
        f |= bit (c, 25) ? aes : 0;
        f |= bit (c, 27) ? osxsave : 0;
        f |= bit (c, 28) ? avx : 0;
        f |= bit (c, 29) ? f16c : 0;

        if (__get_cpuid (0x80000001u, &a, &b, &c, &d) != 0)
            f |= bit (c, 5) ? lzcnt : 0;

        if (maxLeaf >= 7)
        {
            __cpuid_count (7, 0, a, b, c, d);
            f |= bit (b, 3) ? bmi : 0;
            f |= bit (b, 5) ? avx2 : 0;
            f |= bit (b, 8) ? bmi2 : 0;
            f |= bit (b, 16) ? avx512f : 0;
            f |= bit (b, 17) ? avx512dq : 0;
            f |= bit (b, 28) ? avx512cd : 0;
            f |= bit (b, 30) ? avx512bw : 0;
            f |= bit (b, 31) ? avx512vl : 0;
            f |= bit (c, 1) ? vbmi : 0;
            f |= bit (c, 6) ? vbmi2 : 0;
            f |= bit (c, 8) ? gfni : 0;
            f |= bit (c, 9) ? vaes : 0;
            f |= bit (c, 10) ? vpclmulqdq : 0;
            f |= bit (c, 11) ? vnni : 0;
            f |= bit (c, 12) ? bitalg : 0;
            f |= bit (c, 14) ? popcntdq : 0;
            f |= bit (d, 23) ? avx512fp16 : 0;
        }
        return f;
    }

    // XCR0, the register state the operating system saves; XGETBV is valid only with OSXSAVE.
    unsigned savedState()
    {
        unsigned lo = 0, hi = 0;
        __asm__ volatile ("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        return lo;
    }

#ifdef HWY_AVX3_ZEN4
    bool isAmd()
    {
        unsigned a = 0, b = 0, c = 0, d = 0;
        // "AuthenticAMD" in EBX, EDX, ECX.
        return __get_cpuid (0, &a, &b, &c, &d) != 0 && b == 0x68747541u && d == 0x69746e65u && c == 0x444d4163u;
    }
#endif

    std::int64_t detect()
    {
        const std::uint64_t f = features();
        const auto has = [f] (std::uint64_t group) { return (f & group) == group; };

        std::int64_t avx2Targets = HWY_AVX2;
        std::int64_t avx3Targets = HWY_AVX3 | HWY_AVX3_DL;
 #ifdef HWY_AVX3_ZEN4
        avx3Targets |= HWY_AVX3_ZEN4;
 #endif
 #ifdef HWY_AVX3_SPR
        avx3Targets |= HWY_AVX3_SPR;
 #endif
        avx2Targets |= avx3Targets;

        std::int64_t t = 0;
 #ifdef HWY_SSE2
        t |= has (sse | sse2) ? HWY_SSE2 : 0;
 #endif
        t |= has (groupSsse3) ? HWY_SSSE3 : 0;
        t |= has (groupSse4) ? HWY_SSE4 : 0;
        t |= has (groupAvx2) ? HWY_AVX2 : 0;
        t |= has (groupAvx3) ? HWY_AVX3 : 0;
        t |= has (groupAvx3Dl) ? HWY_AVX3_DL : 0;
 #ifdef HWY_AVX3_SPR
        t |= has (groupAvx3Dl | avx512fp16) ? HWY_AVX3_SPR : 0;
 #endif
 #ifdef HWY_AVX3_ZEN4
        // Highway's variant of AVX3_DL for AMD's processors.
        t |= has (groupAvx3Dl) && isAmd() ? HWY_AVX3_ZEN4 : 0;
 #endif

        // Without the operating system's saving of the wide registers, no AVX target.
        if (! has (osxsave))
            return t & ~avx2Targets;
        const unsigned xcr0 = savedState();
        if (! bit (xcr0, 1) || ! bit (xcr0, 2))
            t &= ~avx2Targets;
        if (! bit (xcr0, 5) || ! bit (xcr0, 6) || ! bit (xcr0, 7))
            t &= ~avx3Targets;
        return t;
    }

    constexpr std::int64_t vectorTargets = HWY_SSSE3 | HWY_SSE4 | HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL
 #ifdef HWY_SSE2
                                           | HWY_SSE2
 #endif
 #ifdef HWY_AVX3_ZEN4
                                           | HWY_AVX3_ZEN4
 #endif
 #ifdef HWY_AVX3_SPR
                                           | HWY_AVX3_SPR
 #endif
        ;

#elif HWY_ARCH_ARM_A64 && defined(__linux__)
    // The kernel's capability bits (asm/hwcap.h) and its SVE vector length query (linux/prctl.h),
    // spelled here for older headers.
    constexpr unsigned long capAes = 1ul << 3, capHalf = 1ul << 10, capDot = 1ul << 20, capSve = 1ul << 22;
    constexpr unsigned long cap2Sve2 = 1ul << 1, cap2SveAes = 1ul << 2, cap2Bf16 = 1ul << 14;
    constexpr int getSveLength = 51, sveLengthMask = 0xffff;

    // This thread's SVE vector length in bytes (0 without SVE).
    int sveBytes()
    {
        const int r = prctl (getSveLength, 0, 0, 0, 0);
        return r < 0 ? 0 : (r & sveLengthMask);
    }

    std::int64_t detect()
    {
        const unsigned long hw = getauxval (AT_HWCAP), hw2 = getauxval (AT_HWCAP2);
        std::int64_t t = 0;
 #ifdef HWY_NEON_WITHOUT_AES
        t |= HWY_NEON_WITHOUT_AES;
 #endif
        t |= (hw & capAes) != 0 ? HWY_NEON : 0;
 #ifdef HWY_NEON_BF16
        // Highway 1.2's NEON with half floats, dot products and bfloat16.
        t |= (hw & (capAes | capHalf | capDot)) == (capAes | capHalf | capDot) && (hw2 & cap2Bf16) != 0 ? HWY_NEON_BF16 : 0;
 #endif
        t |= (hw & capSve) != 0 ? HWY_SVE : 0;
        t |= (hw2 & cap2Sve2) != 0 && (hw2 & cap2SveAes) != 0 ? HWY_SVE2 : 0;

        // Highway's two targets for one vector length: SVE at 256 bits (Neoverse V1), SVE2 at
        // 128 bits (Neoverse N2), each where the processor's vectors have exactly that length.
        const int bytes = (t & (HWY_SVE | HWY_SVE2)) != 0 ? sveBytes() : 0;
        t |= (t & HWY_SVE) != 0 && bytes == 32 ? HWY_SVE_256 : 0;
        t |= (t & HWY_SVE2) != 0 && bytes == 16 ? HWY_SVE2_128 : 0;
        return t;
    }

    constexpr std::int64_t vectorTargets = HWY_NEON | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128
 #ifdef HWY_NEON_WITHOUT_AES
                                           | HWY_NEON_WITHOUT_AES
 #endif
 #ifdef HWY_NEON_BF16
                                           | HWY_NEON_BF16
 #endif
        ;

#else
    std::int64_t detect()
    {
        return 0;
    }

    constexpr std::int64_t vectorTargets = 0;
#endif

    // Highway's portable targets run on every processor.
    constexpr std::int64_t portable = HWY_EMU128 | HWY_SCALAR;
}

std::int64_t processorTargets()
{
    static const std::int64_t targets = detect() | portable;
    return targets;
}

std::int64_t knownTargets()
{
    return vectorTargets | portable;
}

} // namespace crestel::simd
