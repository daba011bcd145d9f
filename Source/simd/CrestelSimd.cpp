// The measures' levels: the plain kernels, the Highway targets' kernel tables and the choice
// between them. foreach_target.h compiles this file once per target, each time with the kernels
// of the -inl.h files; the level choice and the plain kernels are compiled once (HWY_ONCE).
//
// The choice is the plug-in's own: which targets the processor runs is asked of the processor
// (CrestelCpu.cpp) and each target's table is found by its bit, not through HWY_DYNAMIC_DISPATCH.
// Highway's dispatch keeps its choice in the shared library's global state, which every other
// plug-in in the host that uses the library reads and writes; this code needs only Highway's
// headers, and nothing of libhwy.so, whose loading also runs a timer calibration with an
// instruction some processors lack.

// Every target Highway can make here, its portable EMU128 included, so that tests can hold each
// one to the plain level.
#ifndef HWY_COMPILE_ALL_ATTAINABLE
 #define HWY_COMPILE_ALL_ATTAINABLE
#endif
// Highway swaps EMU128 for its one-lane SCALAR under GCC before 12.3, for a bug there in vectorised
// integer multiply-high; these kernels compute in doubles only, and the agreement tests hold
// EMU128 to the plain level.
#ifndef HWY_BROKEN_EMU128
 #define HWY_BROKEN_EMU128 0
#endif

#include "CrestelSimd.h"

#include <cstdint>

#ifndef CRESTEL_SIMD_TARGET_TABLE
 #define CRESTEL_SIMD_TARGET_TABLE
namespace crestel::simd
{
// The kernel table of the target whose bit is Target; each target compiled below gives its own.
template <std::int64_t Target>
struct TargetTable
{
    static constexpr const Kernels* kernels = nullptr;
};
} // namespace crestel::simd
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "CrestelSimd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "CrestelFir-inl.h"
#include "CrestelTruePeak-inl.h"
#include "CrestelWeighting-inl.h"

HWY_BEFORE_NAMESPACE();
namespace crestel::simd::HWY_NAMESPACE
{
const Kernels targetKernels { Dot128, Pairs65, Bands65, Pair, Pairs, Highest, Weigh };
} // namespace crestel::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

namespace crestel::simd
{
template <>
struct TargetTable<HWY_TARGET>
{
    static constexpr const Kernels* kernels = &HWY_NAMESPACE::targetKernels;
};
} // namespace crestel::simd

#if HWY_ONCE

#include "CrestelCpu.h"
#include "CrestelPeak.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

namespace crestel::simd
{

namespace
{
    double dot128Plain (const double* h, const double* x)
    {
        double s0 = 0.0, s1 = 0.0;
        for (int k = 0; k < 128; k += 2)
        {
            s0 += h[k] * x[k];
            s1 += h[k + 1] * x[k + 1];
        }
        return s0 + s1;
    }

    double pairs65Plain (const double* h, const double* x)
    {
        double s = h[32] * x[32];
        for (int j = 0; j < 32; ++j)
            s += h[j] * (x[64 - j] + x[j]);
        return s;
    }

    void bands65Plain (const double* h, const double* x, int n, double* out)
    {
        for (int i = 0; i < n; ++i)
            out[i] = pairs65Plain (h, x + i);
    }

    void pairPlain (const Tables&, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
    {
        readL = l.run (xl);
        readR = r.run (xr);
    }

    void pairsPlain (const Tables&, Peak& l, Peak& r, const double* xl, const double* xr, int n, double* readL, double* readR)
    {
        for (int i = 0; i < n; ++i)
        {
            readL[i] = l.run (xl[i]);
            readR[i] = r.run (xr[i]);
        }
    }

    double highestPlain (const Tables&, Peak& l, Peak& r, const double* xl, const double* xr, int n)
    {
        double h = 0.0;
        for (int i = 0; i < n; ++i)
            for (const double reading : { l.run (xl[i]), r.run (xr[i]) })
                if (reading > h || std::isnan (reading))
                    h = reading;
        return h;
    }

    // Transposed direct form II: shelf, then high pass with feed-forward 1, -2, 1.
    void weighPlain (Weighting& w, const float* left, const float* right, int n, double& power)
    {
        for (int i = 0; i < n; ++i)
        {
            double y[2];
            const double x[2] = { left[i], right[i] };
            for (int ch = 0; ch < 2; ++ch)
            {
                double* s = w.zs[ch];
                const double u = w.sb0 * x[ch] + s[0];
                s[0] = w.sb1 * x[ch] - w.sa1 * u + s[1];
                s[1] = w.sb2 * x[ch] - w.sa2 * u;

                double* h = w.zh[ch];
                y[ch] = u + h[0];
                h[0] = -2.0 * u - w.ha1 * y[ch] + h[1];
                h[1] = u - w.ha2 * y[ch];
            }
            power += y[0] * y[0] + y[1] * y[1];
        }
    }

    const Kernels plainKernels { dot128Plain, pairs65Plain, bands65Plain, pairPlain, pairsPlain, highestPlain, weighPlain };

    // Every target's table by the index of its bit; null for a bit this build has no target of.
    template <std::size_t... Bit>
    constexpr std::array<const Kernels*, sizeof...(Bit)> tablesByBit (std::index_sequence<Bit...>)
    {
        return { TargetTable<std::int64_t { 1 } << Bit>::kernels... };
    }

    constexpr auto targetTables = tablesByBit (std::make_index_sequence<63>());

    // The table of one target of this build.
    const Kernels* tableOf (Level target)
    {
        for (std::size_t b = 0; b < targetTables.size(); ++b)
            if (target == std::int64_t { 1 } << b)
                return targetTables[b];
        return nullptr;
    }

    // The targets this build holds and this processor runs.
    std::int64_t runnable()
    {
        return processorTargets() & HWY_TARGETS;
    }

    struct Choice
    {
        Level level;
        const Kernels* kernels;
    };

    // The widest target this processor runs: the lowest bit. EMU128 is always there.
    Choice detect()
    {
        const std::int64_t targets = runnable();
        const Level level = targets & -targets;
        return { level, tableOf (level) };
    }

    const Choice& best()
    {
        static const Choice choice = detect();
        return choice;
    }

    std::atomic<const Kernels*> chosen { nullptr };
    std::atomic<Level> chosenLevel { plain };
}

const char* nameOf (Level level)
{
    return level == plain ? "plain" : hwy::TargetName (level);
}

Level named (const char* name)
{
    for (const Level level : compiled())
        if (std::strcmp (name, nameOf (level)) == 0)
            return level;
    return -1;
}

std::vector<Level> compiled()
{
    std::vector<Level> levels { plain };
    for (int64_t targets = HWY_TARGETS; targets != 0; targets &= targets - 1)
        levels.push_back (targets & -targets);
    return levels;
}

bool runs (Level level)
{
    if (level == plain)
        return true;
    // One target's bit, of a target this build holds.
    if ((level & (level - 1)) != 0 || (level & HWY_TARGETS) == 0)
        return false;
    return (runnable() & level) != 0 && tableOf (level) != nullptr;
}

Level widest()
{
    return best().level;
}

Level active()
{
    kernels();
    return chosenLevel.load (std::memory_order_relaxed);
}

Level use (Level wanted)
{
    if (! runs (wanted))
        return active();
    const Kernels* k = wanted == plain ? &plainKernels : tableOf (wanted);
    chosenLevel.store (wanted, std::memory_order_relaxed);
    chosen.store (k, std::memory_order_relaxed);
    return wanted;
}

const Kernels& kernels()
{
    if (const auto* k = chosen.load (std::memory_order_relaxed))
        return *k;

    // First use: the widest target, unless a test has chosen a level meanwhile.
    const Kernels* expected = nullptr;
    if (chosen.compare_exchange_strong (expected, best().kernels, std::memory_order_relaxed))
        chosenLevel.store (widest(), std::memory_order_relaxed);
    return *chosen.load (std::memory_order_relaxed);
}

} // namespace crestel::simd

#endif // HWY_ONCE
