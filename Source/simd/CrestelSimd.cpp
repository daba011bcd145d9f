// The measures' levels: the plain kernels, the Highway targets' kernel tables and the choice
// between them. foreach_target.h compiles this file once per target, each time with the kernels
// of the -inl.h files; the level choice and the plain kernels are compiled once (HWY_ONCE).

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

// The target's table, for HWY_DYNAMIC_DISPATCH.
static const Kernels* TargetKernels()
{
    return &targetKernels;
}
} // namespace crestel::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include "CrestelPeak.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace crestel::simd
{

HWY_EXPORT (TargetKernels);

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

    // The table of a target this processor runs: Highway's dispatch, shown only that target.
    const Kernels* kernelsAt (Level target)
    {
        hwy::SetSupportedTargetsForTest (target);
        hwy::GetChosenTarget().Update (hwy::SupportedTargets());
        const Kernels* k = HWY_DYNAMIC_DISPATCH (TargetKernels)();
        hwy::SetSupportedTargetsForTest (0);
        hwy::GetChosenTarget().Update (hwy::SupportedTargets());
        return k;
    }

    struct Choice
    {
        Level level;
        const Kernels* kernels;
    };

    // The widest target, and its table as Highway's own dispatch picks it.
    Choice detect()
    {
        const int64_t targets = hwy::SupportedTargets() & HWY_TARGETS;
        return { targets & -targets, HWY_DYNAMIC_DISPATCH (TargetKernels)() };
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
    return (hwy::SupportedTargets() & level) != 0;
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
    const Kernels* k = wanted == plain ? &plainKernels
                     : wanted == widest() ? best().kernels
                                          : kernelsAt (wanted);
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
