// The measures' levels and the choice between them; the plain level's kernels. The x86 levels are
// in CrestelSimdSse2.cpp and CrestelSimdAvx2.cpp.
#include "CrestelSimd.h"

#include "CrestelPeak.h"
#include "CrestelSimdX86.h"

#include <atomic>
#include <cmath>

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

#if CRESTEL_SIMD_X86
    Level detect()
    {
        __builtin_cpu_init();
        if (! __builtin_cpu_supports ("avx2"))
            return Level::sse2;
        return __builtin_cpu_supports ("fma") ? Level::avx2fma : Level::avx2;
    }
#else
    Level detect() { return Level::plain; }
#endif

    const Kernels& kernelsFor (Level level)
    {
#if CRESTEL_SIMD_X86
        switch (level)
        {
            case Level::sse2:    return levels::sse2;
            case Level::avx2:    return levels::avx2;
            case Level::avx2fma: return levels::avx2fma;
            case Level::plain:   break;
        }
#endif
        (void) level;
        return plainKernels;
    }

    std::atomic<const Kernels*> chosen { nullptr };
}

const char* nameOf (Level level)
{
    switch (level)
    {
        case Level::sse2:    return "sse2";
        case Level::avx2:    return "avx2";
        case Level::avx2fma: return "avx2fma";
        case Level::plain:   break;
    }
    return "plain";
}

Level widest()
{
    static const Level level = detect();
    return level;
}

Level active()
{
    const Kernels* k = &kernels();
    for (int level = (int) widest(); level > (int) Level::plain; --level)
        if (k == &kernelsFor ((Level) level))
            return (Level) level;
    return Level::plain;
}

Level use (Level wanted)
{
    const Level level = (int) wanted < (int) widest() ? wanted : widest();
    chosen.store (&kernelsFor (level), std::memory_order_relaxed);
    return level;
}

const Kernels& kernels()
{
    if (const auto* k = chosen.load (std::memory_order_relaxed))
        return *k;

    // First use: the widest level, unless a test has chosen one meanwhile.
    const Kernels* expected = nullptr;
    chosen.compare_exchange_strong (expected, &kernelsFor (widest()), std::memory_order_relaxed);
    return *chosen.load (std::memory_order_relaxed);
}

} // namespace crestel::simd
