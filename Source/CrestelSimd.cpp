/*
 * Sums taps times samples for two filters, one of 128 taps and a symmetric one of 65, in versions
 * for SSE2, AVX2 and plain C++. A level's functions sit in a constant table, and one atomic
 * pointer says which table is in force. kernels() fills that pointer on first use from what the
 * processor reports; use() replaces it. The versions add in different orders, so their last bits
 * may differ.
 */
#include "CrestelSimd.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
 #define CRESTEL_X86 1
#else
 #define CRESTEL_X86 0
#endif

namespace crestel::simd
{

namespace
{
#if CRESTEL_X86
    // Four accumulators of two taps each, so that the additions overlap, added in a fixed order.
    double hsum (__m128d s0, __m128d s1, __m128d s2, __m128d s3)
    {
        const __m128d s = _mm_add_pd (_mm_add_pd (s0, s1), _mm_add_pd (s2, s3));
        return _mm_cvtsd_f64 (_mm_add_sd (s, _mm_unpackhi_pd (s, s)));
    }

    double dot128Sse2 (const double* h, const double* x)
    {
        __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        for (int k = 0; k < 128; k += 8)
        {
            s0 = _mm_add_pd (s0, _mm_mul_pd (_mm_loadu_pd (h + k), _mm_loadu_pd (x + k)));
            s1 = _mm_add_pd (s1, _mm_mul_pd (_mm_loadu_pd (h + k + 2), _mm_loadu_pd (x + k + 2)));
            s2 = _mm_add_pd (s2, _mm_mul_pd (_mm_loadu_pd (h + k + 4), _mm_loadu_pd (x + k + 4)));
            s3 = _mm_add_pd (s3, _mm_mul_pd (_mm_loadu_pd (h + k + 6), _mm_loadu_pd (x + k + 6)));
        }
        return hsum (s0, s1, s2, s3);
    }

    // The newer half of the stretch is read backwards: its pairs are swapped in the register.
    inline __attribute__ ((always_inline)) double pairs65Sse2 (const double* h, const double* x)
    {
        __m128d s0 = _mm_setzero_pd(), s1 = s0;
        for (int j = 0; j < 32; j += 4)
        {
            // At j = 0 this loads x[63] and x[64], swapped below to stand against x[0] and x[1];
            // back1 brings x[62] and x[61] for x[2] and x[3]. The last turn, j = 28, reaches down
            // to x[33], so the centre is left out.
            const __m128d back0 = _mm_loadu_pd (x + 63 - j);
            const __m128d back1 = _mm_loadu_pd (x + 61 - j);
            const __m128d p0 = _mm_add_pd (_mm_loadu_pd (x + j), _mm_shuffle_pd (back0, back0, 1));
            const __m128d p1 = _mm_add_pd (_mm_loadu_pd (x + j + 2), _mm_shuffle_pd (back1, back1, 1));
            s0 = _mm_add_pd (s0, _mm_mul_pd (_mm_loadu_pd (h + j), p0));
            s1 = _mm_add_pd (s1, _mm_mul_pd (_mm_loadu_pd (h + j + 2), p1));
        }
        const __m128d s = _mm_add_pd (s0, s1);
        // x[32] is its own mirror image and is added once, outside the pairs.
        return h[32] * x[32] + _mm_cvtsd_f64 (_mm_add_sd (s, _mm_unpackhi_pd (s, s)));
    }

    // The target attribute allows AVX2 instructions here while the rest keeps the baseline, so
    // this may run only where detect() has found AVX2.
    __attribute__ ((target ("avx2"))) double dot128Avx2 (const double* h, const double* x)
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        for (int k = 0; k < 128; k += 16)
        {
            s0 = _mm256_add_pd (s0, _mm256_mul_pd (_mm256_loadu_pd (h + k), _mm256_loadu_pd (x + k)));
            s1 = _mm256_add_pd (s1, _mm256_mul_pd (_mm256_loadu_pd (h + k + 4), _mm256_loadu_pd (x + k + 4)));
            s2 = _mm256_add_pd (s2, _mm256_mul_pd (_mm256_loadu_pd (h + k + 8), _mm256_loadu_pd (x + k + 8)));
            s3 = _mm256_add_pd (s3, _mm256_mul_pd (_mm256_loadu_pd (h + k + 12), _mm256_loadu_pd (x + k + 12)));
        }
        const __m256d s = _mm256_add_pd (_mm256_add_pd (s0, s1), _mm256_add_pd (s2, s3));
        const __m128d h2 = _mm_add_pd (_mm256_castpd256_pd128 (s), _mm256_extractf128_pd (s, 1));
        return _mm_cvtsd_f64 (_mm_add_sd (h2, _mm_unpackhi_pd (h2, h2)));
    }

    // Carries the same target as bands65Avx2, without which it could not be inlined there.
    __attribute__ ((target ("avx2"))) inline __attribute__ ((always_inline)) double pairs65Avx2 (const double* h, const double* x)
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0;
        for (int j = 0; j < 32; j += 8)
        {
            // 0x1b reverses all four lanes, across the 128-bit halves: x[61] to x[64] become x[64]
            // down to x[61], facing x[0] to x[3].
            const __m256d back0 = _mm256_permute4x64_pd (_mm256_loadu_pd (x + 61 - j), 0x1b);
            const __m256d back1 = _mm256_permute4x64_pd (_mm256_loadu_pd (x + 57 - j), 0x1b);
            const __m256d p0 = _mm256_add_pd (_mm256_loadu_pd (x + j), back0);
            const __m256d p1 = _mm256_add_pd (_mm256_loadu_pd (x + j + 4), back1);
            s0 = _mm256_add_pd (s0, _mm256_mul_pd (_mm256_loadu_pd (h + j), p0));
            s1 = _mm256_add_pd (s1, _mm256_mul_pd (_mm256_loadu_pd (h + j + 4), p1));
        }
        const __m256d s = _mm256_add_pd (s0, s1);
        const __m128d h2 = _mm_add_pd (_mm256_castpd256_pd128 (s), _mm256_extractf128_pd (s, 1));
        return h[32] * x[32] + _mm_cvtsd_f64 (_mm_add_sd (h2, _mm_unpackhi_pd (h2, h2)));
    }

    // A stretch of outputs in one call, the kernel inlined into the loop.
    void bands65Sse2 (const double* h, const double* x, int n, double* out)
    {
        // Each output moves the 65-sample window on by one, so x must hold n + 64 samples; n of 0
        // or less writes nothing.
        for (int i = 0; i < n; ++i)
            out[i] = pairs65Sse2 (h, x + i);
    }

    __attribute__ ((target ("avx2"))) void bands65Avx2 (const double* h, const double* x, int n, double* out)
    {
        for (int i = 0; i < n; ++i)
            out[i] = pairs65Avx2 (h, x + i);
    }

    const Kernels sse2Kernels { dot128Sse2, pairs65Sse2, bands65Sse2 };
    const Kernels avx2Kernels { dot128Avx2, pairs65Avx2, bands65Avx2 };

    Level detect()
    {
        // __builtin_cpu_supports reads what this fills in; the explicit call covers a first use
        // from a static initialiser.
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") ? Level::avx2 : Level::sse2;
    }
#else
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

    // Other processors have one level, named after the baseline.
    const Kernels sse2Kernels { dot128Plain, pairs65Plain, bands65Plain };
    // A copy with its own address but the same functions.
    const Kernels avx2Kernels = sse2Kernels;

    Level detect() { return Level::sse2; }
#endif

    // Null until the first kernels() or use(). Relaxed order is enough, as the pointer announces
    // no other data written by the storing thread.
    std::atomic<const Kernels*> current { nullptr };

    const Kernels& kernelsFor (Level level)
    {
        return level == Level::avx2 ? avx2Kernels : sse2Kernels;
    }
}

Level widest()
{
    // A function-local static, so that threads arriving together still run detect() once.
    static const Level level = detect();
    return level;
}

Level active()
{
    // The tables are told apart by address. kernels() makes the first choice if there is none yet,
    // so asking for the level also settles it.
    return &kernels() == &avx2Kernels && widest() == Level::avx2 ? Level::avx2 : Level::sse2;
}

Level use (Level wanted)
{
    // A request for AVX2 on a processor without it comes down to SSE2 here, which keeps
    // unsupported instructions from being reached.
    const Level level = wanted == Level::avx2 ? widest() : Level::sse2;
    current.store (&kernelsFor (level), std::memory_order_relaxed);
    return level;
}

const Kernels& kernels()
{
    if (const auto* k = current.load (std::memory_order_relaxed))
        return *k;

    // First use: the widest level, unless a test has chosen one meanwhile.
    const Kernels* expected = nullptr;
    const Kernels* chosen = &kernelsFor (widest());
    // If use() has stored a table since the load above, the exchange fails and leaves it; the next
    // line reads whichever won.
    current.compare_exchange_strong (expected, chosen, std::memory_order_relaxed);
    return *current.load (std::memory_order_relaxed);
}

} // namespace crestel::simd
