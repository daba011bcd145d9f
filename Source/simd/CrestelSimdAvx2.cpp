// The AVX2 level and the AVX2+FMA level: the FIR kernels four taps to a register, the true-peak
// pair step, and stretches of samples worked through in passes. The FMA level's kernels are the
// AVX2 ones with each multiply and add fused (rounded once), and the compiler may fuse other
// products in its functions too, so it is held to the plain level within 1e-9, not to the bit.
#include "CrestelSimdX86.h"

#if CRESTEL_SIMD_X86

#include <algorithm>
#include <limits>

// Every function that holds four-wide vectors is compiled for the level's instructions, so that
// none is passed or returned where they are missing.
#define CRESTEL_AVX2 __attribute__ ((target ("avx2")))
#define CRESTEL_AVX2FMA __attribute__ ((target ("avx2,fma")))

namespace crestel::simd::levels
{

namespace
{
    CRESTEL_AVX2 CRESTEL_INLINE double hsum4 (__m256d s)
    {
        const __m128d h2 = _mm_add_pd (_mm256_castpd256_pd128 (s), _mm256_extractf128_pd (s, 1));
        return _mm_cvtsd_f64 (_mm_add_sd (h2, _mm_unpackhi_pd (h2, h2)));
    }

    // Four accumulators of four taps each, added in a fixed order.
    CRESTEL_AVX2 double dot128Avx2 (const double* h, const double* x)
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        for (int k = 0; k < 128; k += 16)
        {
            s0 = _mm256_add_pd (s0, _mm256_mul_pd (_mm256_loadu_pd (h + k), _mm256_loadu_pd (x + k)));
            s1 = _mm256_add_pd (s1, _mm256_mul_pd (_mm256_loadu_pd (h + k + 4), _mm256_loadu_pd (x + k + 4)));
            s2 = _mm256_add_pd (s2, _mm256_mul_pd (_mm256_loadu_pd (h + k + 8), _mm256_loadu_pd (x + k + 8)));
            s3 = _mm256_add_pd (s3, _mm256_mul_pd (_mm256_loadu_pd (h + k + 12), _mm256_loadu_pd (x + k + 12)));
        }
        return hsum4 (_mm256_add_pd (_mm256_add_pd (s0, s1), _mm256_add_pd (s2, s3)));
    }

    CRESTEL_AVX2FMA double dot128Fma (const double* h, const double* x)
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        for (int k = 0; k < 128; k += 16)
        {
            s0 = _mm256_fmadd_pd (_mm256_loadu_pd (h + k), _mm256_loadu_pd (x + k), s0);
            s1 = _mm256_fmadd_pd (_mm256_loadu_pd (h + k + 4), _mm256_loadu_pd (x + k + 4), s1);
            s2 = _mm256_fmadd_pd (_mm256_loadu_pd (h + k + 8), _mm256_loadu_pd (x + k + 8), s2);
            s3 = _mm256_fmadd_pd (_mm256_loadu_pd (h + k + 12), _mm256_loadu_pd (x + k + 12), s3);
        }
        return hsum4 (_mm256_add_pd (_mm256_add_pd (s0, s1), _mm256_add_pd (s2, s3)));
    }

    // x[j] + x[64 - j] for four j from j on: the newer half read backwards, reversed in the register.
    CRESTEL_AVX2 CRESTEL_INLINE __m256d folded (const double* x, int j)
    {
        return _mm256_add_pd (_mm256_loadu_pd (x + j), _mm256_permute4x64_pd (_mm256_loadu_pd (x + 61 - j), 0x1b));
    }

    CRESTEL_AVX2 CRESTEL_INLINE double pairs65Avx2 (const double* h, const double* x)
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0;
        for (int j = 0; j < 32; j += 8)
        {
            s0 = _mm256_add_pd (s0, _mm256_mul_pd (_mm256_loadu_pd (h + j), folded (x, j)));
            s1 = _mm256_add_pd (s1, _mm256_mul_pd (_mm256_loadu_pd (h + j + 4), folded (x, j + 4)));
        }
        return h[32] * x[32] + hsum4 (_mm256_add_pd (s0, s1));
    }

    CRESTEL_AVX2FMA CRESTEL_INLINE double pairs65Fma (const double* h, const double* x)
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0;
        for (int j = 0; j < 32; j += 8)
        {
            s0 = _mm256_fmadd_pd (_mm256_loadu_pd (h + j), folded (x, j), s0);
            s1 = _mm256_fmadd_pd (_mm256_loadu_pd (h + j + 4), folded (x, j + 4), s1);
        }
        return std::fma (h[32], x[32], hsum4 (_mm256_add_pd (s0, s1)));
    }

    // A stretch of outputs in one call, the kernel inlined into the loop.
    CRESTEL_AVX2 void bands65Avx2 (const double* h, const double* x, int n, double* out)
    {
        for (int i = 0; i < n; ++i)
            out[i] = pairs65Avx2 (h, x + i);
    }

    CRESTEL_AVX2FMA void bands65Fma (const double* h, const double* x, int n, double* out)
    {
        for (int i = 0; i < n; ++i)
            out[i] = pairs65Fma (h, x + i);
    }

    // Four taps' worth of x[k] + w[k].
    CRESTEL_AVX2 CRESTEL_INLINE __m256d pair4 (const double* x, const double* w)
    {
        return _mm256_add_pd (_mm256_loadu_pd (x), _mm256_loadu_pd (w));
    }

    // The first stage of two channels, as the SSE2 level's (CrestelSimdSse2.cpp) four taps at a time.
    CRESTEL_AVX2 CRESTEL_INLINE void halfBandAvx2 (const double* h, const double* x, const double* w, double xn,
                                                   const double* y, const double* v, double yn, double& dx, double& dy)
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, t0 = s0, t1 = s0;
        const __m256d w0 = _mm256_blend_pd (_mm256_loadu_pd (w), _mm256_set1_pd (xn), 1);
        const __m256d v0 = _mm256_blend_pd (_mm256_loadu_pd (v), _mm256_set1_pd (yn), 1);
        for (int k = 0; k < 64; k += 8)
        {
            const __m256d h0 = _mm256_loadu_pd (h + k), h1 = _mm256_loadu_pd (h + k + 4);
            const __m256d xw = k == 0 ? _mm256_add_pd (_mm256_loadu_pd (x), w0) : pair4 (x + k, w + k);
            const __m256d yv = k == 0 ? _mm256_add_pd (_mm256_loadu_pd (y), v0) : pair4 (y + k, v + k);
            s0 = _mm256_add_pd (s0, _mm256_mul_pd (h0, xw));
            s1 = _mm256_add_pd (s1, _mm256_mul_pd (h1, pair4 (x + k + 4, w + k + 4)));
            t0 = _mm256_add_pd (t0, _mm256_mul_pd (h0, yv));
            t1 = _mm256_add_pd (t1, _mm256_mul_pd (h1, pair4 (y + k + 4, v + k + 4)));
        }
        dx = hsum4 (_mm256_add_pd (s0, s1));
        dy = hsum4 (_mm256_add_pd (t0, t1));
    }

    CRESTEL_AVX2FMA CRESTEL_INLINE void halfBandFma (const double* h, const double* x, const double* w, double xn,
                                                     const double* y, const double* v, double yn, double& dx, double& dy)
    {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, t0 = s0, t1 = s0;
        const __m256d w0 = _mm256_blend_pd (_mm256_loadu_pd (w), _mm256_set1_pd (xn), 1);
        const __m256d v0 = _mm256_blend_pd (_mm256_loadu_pd (v), _mm256_set1_pd (yn), 1);
        for (int k = 0; k < 64; k += 8)
        {
            const __m256d h0 = _mm256_loadu_pd (h + k), h1 = _mm256_loadu_pd (h + k + 4);
            const __m256d xw = k == 0 ? _mm256_add_pd (_mm256_loadu_pd (x), w0) : pair4 (x + k, w + k);
            const __m256d yv = k == 0 ? _mm256_add_pd (_mm256_loadu_pd (y), v0) : pair4 (y + k, v + k);
            s0 = _mm256_fmadd_pd (h0, xw, s0);
            s1 = _mm256_fmadd_pd (h1, pair4 (x + k + 4, w + k + 4), s1);
            t0 = _mm256_fmadd_pd (h0, yv, t0);
            t1 = _mm256_fmadd_pd (h1, pair4 (y + k + 4, v + k + 4), t1);
        }
        dx = hsum4 (_mm256_add_pd (s0, s1));
        dy = hsum4 (_mm256_add_pd (t0, t1));
    }

    CRESTEL_AVX2 void pairAvx2 (const Tables& t, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
    {
        __m128d p0, p1;
        loadPoints (l, r, p0, p1);
        step (halfBandAvx2, t, l, r, xl, xr, p0, p1, readL, readR);
        keepPoints (l, r, p0, p1);
    }

    CRESTEL_AVX2FMA void pairFma (const Tables& t, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
    {
        __m128d p0, p1;
        loadPoints (l, r, p0, p1);
        step (halfBandFma, t, l, r, xl, xr, p0, p1, readL, readR);
        keepPoints (l, r, p0, p1);
    }

    // A stretch of samples is worked through in passes, stage by stage: the first stage for both
    // channels side by side, then each channel's short stages and points for four consecutive
    // samples at a time in one vector, as nothing there feeds back.
    constexpr int pass = 32;   // samples per pass
    constexpr int back = 4;    // entries kept in front of each pass's arrays for the older samples
    constexpr int W = 4;       // samples per vector

    // Four lanes of GCC's vector extension, compiled for AVX2 and always inlined into the levels' functions.
    struct Lanes
    {
        typedef double V __attribute__ ((vector_size (32)));
        typedef double U __attribute__ ((vector_size (32), aligned (8), may_alias));
        typedef long long M __attribute__ ((vector_size (32)));

        static CRESTEL_AVX2 CRESTEL_INLINE V at (const double* p) { return *(const U*) p; }
        static CRESTEL_AVX2 CRESTEL_INLINE void put (double* p, V v) { *(U*) p = v; }
        static CRESTEL_AVX2 CRESTEL_INLINE V splat (double x) { return V {} + x; }
        // x where m is set, else y.
        static CRESTEL_AVX2 CRESTEL_INLINE V pick (M m, V x, V y) { return (V) (((M) x & m) | ((M) y & ~m)); }
        static CRESTEL_AVX2 CRESTEL_INLINE V mag (V x) { return (V) ((M) x & 0x7fffffffffffffffLL); }
        // As _mm_max_pd: y when either is not a number.
        static CRESTEL_AVX2 CRESTEL_INLINE V most (V x, V y) { return pick (x > y, x, y); }
        static CRESTEL_AVX2 CRESTEL_INLINE bool any (M m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

        // point2 on four consecutive points of one channel. Every lane's parabola is worked out, as
        // a branch on crests that come and go would be mispredicted; lanes without one divide
        // plain numbers instead, so that no tiny value slows the division.
        static CRESTEL_AVX2 CRESTEL_INLINE void point (V pa, V pb, V cur, V& m)
        {
            const V d = (pa - splat (2.0) * pb) + cur;
            const M take = (pb >= pa) & (pb >= cur) & (d < splat (-1e-300));
            const V diff = pick (take, pa - cur, splat (0.0));
            const V crest = pb - (diff * diff) / (splat (8.0) * pick (take, d, splat (-1.0)));
            m = most (pick (take, crest, pb), m);
        }
    };

    // One channel's pass after the first stage. E[back + i] and O[back + i] are the twice-rate
    // samples of sample i (the first stage's output and the delayed input), the entries in
    // front of them the older ones from the ring; the arrays run on, zeroed, to a multiple of four.
    // With `highest`, no readings are written: top and bad gather, lane by lane, the highest
    // reading and whether a reading was not a number.
    template <bool highest>
    CRESTEL_AVX2 CRESTEL_INLINE void shortStages (const Tables& t, Peak& p, double* E, double* O, int n, double* read,
                                                  Lanes::V& top, Lanes::M& bad)
    {
        typedef Lanes L;
        typedef L::V V;
        const auto at = L::at;
        const auto put = L::put;
        const auto splat = L::splat;
        const auto mag = L::mag;
        double u0s[back + pass], u2s[back + pass];
        double s0s[pass], s1s[pass], s2s[pass], s3s[back + pass];

        // The older entries: o_k is the twice-rate sample k before this pass, q_k the four-times.
        const double* const ob = p.b + (p.bi & 31) + 32;
        const double* const oc = p.c + (p.ci & 31) + 32;
        for (int k = 1; k <= 3; ++k)
            E[back - k] = ob[-2 * k];
        for (int k = 1; k <= 4; ++k)
            O[back - k] = ob[1 - 2 * k];
        u0s[back - 1] = oc[-4];
        u2s[back - 1] = oc[-2];
        s3s[back - 1] = p.pa;

        const V h20 = splat (t.H2[0]), h21 = splat (t.H2[1]), h22 = splat (t.H2[2]), h23 = splat (t.H2[3]);
        const V h30 = splat (t.H3[0]), h31 = splat (t.H3[1]), h32 = splat (t.H3[2]);
        const double* const e = E + back;
        const double* const o = O + back;
        double* const u0 = u0s + back;
        double* const u2 = u2s + back;
        double* const s3 = s3s + back;

        // Four-times rate: u0 and u2 filtered, u1 = o[i - 2] and u3 = e[i - 1] delayed.
        for (int i = 0; i < n; i += W)
        {
            put (u0 + i, ((h20 * (at (e + i) + at (o + i - 4)) + h21 * (at (o + i - 1) + at (e + i - 3)))
                          + h22 * (at (e + i - 1) + at (o + i - 3))) + h23 * (at (o + i - 2) + at (e + i - 2)));
            put (u2 + i, ((h20 * (at (o + i) + at (e + i - 3)) + h21 * (at (e + i) + at (o + i - 3)))
                          + h22 * (at (o + i - 1) + at (e + i - 2))) + h23 * (at (e + i - 1) + at (o + i - 2)));
        }

        // Eight times: the newest four-times samples q1 to q5 before each sample are e[i - 2],
        // u2[i - 1], o[i - 3], u0[i - 1] and e[i - 3].
        for (int i = 0; i < n; i += W)
        {
            const V q1 = at (e + i - 2), q2 = at (u2 + i - 1), q3 = at (o + i - 3), q4 = at (u0 + i - 1), q5 = at (e + i - 3);
            const V a0 = at (u0 + i), a1 = at (o + i - 2), a2 = at (u2 + i), a3 = at (e + i - 1);
            put (s0s + i, (h30 * (a0 + q5) + h31 * (q1 + q4)) + h32 * (q2 + q3));
            put (s1s + i, (h30 * (a1 + q4) + h31 * (a0 + q3)) + h32 * (q1 + q2));
            put (s2s + i, (h30 * (a2 + q3) + h31 * (a1 + q2)) + h32 * (a0 + q1));
            put (s3 + i, (h30 * (a3 + q2) + h31 * (a2 + q1)) + h32 * (a1 + a0));
        }

        // The points in time order: s0, q2, s1, q1, s2, u0, s3, u1; before them the last two of
        // the sample before.
        for (int i = 0; i < n; i += W)
        {
            V p6 = mag (at (s3 + i - 1)), p7 = mag (at (o + i - 3));
            V x0 = mag (at (s0s + i)), x1 = mag (at (u2 + i - 1)), x2 = mag (at (s1s + i)), x3 = mag (at (e + i - 2));
            V x4 = mag (at (s2s + i)), x5 = mag (at (u0 + i)), x6 = mag (at (s3 + i)), x7 = mag (at (o + i - 2));
            if constexpr (highest)
            {
                if (i + W > n)
                {
                    // Lanes past the stretch count as silence.
                    const L::M lane { 0, 1, 2, 3 };
                    const L::M in = lane + i < (long long) n;
                    for (V* x : { &p6, &p7, &x0, &x1, &x2, &x3, &x4, &x5, &x6, &x7 })
                        *x = L::pick (in, *x, splat (0.0));
                }

                // Every point is a reading or stands under a later one; a parabola through a
                // point b that stands over both neighbours peaks at no more than 1.125 b, so
                // its parabolas matter only where 1.13 b reaches over the highest so far.
                // Folded one by one, so that a point that is not a number drops out as it does
                // from the readings.
                V under = splat (0.0);
                for (const V x : { p7, x0, x1, x2, x3, x4, x5, x6 })
                    under = L::most (x, under);
                top = L::most (x7, L::most (under, top));
                bad |= x7 != x7;
                if (! L::any (under * splat (1.13) > top))
                    continue;
            }
            V m = splat (0.0);
            L::point (p6, p7, x0, m);
            L::point (p7, x0, x1, m);
            L::point (x0, x1, x2, m);
            L::point (x1, x2, x3, m);
            L::point (x2, x3, x4, m);
            L::point (x3, x4, x5, m);
            L::point (x4, x5, x6, m);
            L::point (x5, x6, x7, m);
            if constexpr (highest)
                top = L::most (m, top);
            else
            {
                const V reading = L::most (m, x7);
                if (i + W <= n)
                    put (read + i, reading);
                else
                    for (int k = 0; i + k < n; ++k)
                        read[i + k] = reading[k];
            }
        }

        // The rings and the last two points as the single step leaves them; a step reads the
        // newest seven twice-rate and five four-times-rate entries, those of the last four samples.
        const int bn = p.bi, cn = p.ci;
        for (int i = std::max (0, n - 4); i < n; ++i)
        {
            double* const bw = p.b + ((bn + 2 * i) & 31);
            bw[0] = bw[32] = e[i];
            bw[1] = bw[33] = o[i];
        }
        for (int i = std::max (0, n - 2); i < n; ++i)
        {
            double* const cw = p.c + ((cn + 4 * i) & 31);
            cw[0] = cw[32] = u0[i];
            cw[1] = cw[33] = o[i - 2];
            cw[2] = cw[34] = u2[i];
            cw[3] = cw[35] = e[i - 1];
        }
        p.bi = (bn + 2 * n) & 0xffff;
        p.ci = (cn + 4 * n) & 0xffff;
        p.pa = std::abs (s3[n - 1]);
        p.pb = std::abs (o[n - 3]);
    }

    // The first stage of a pass for both channels, then the rest channel by channel.
    template <bool highest, typename HalfBand>
    CRESTEL_AVX2 CRESTEL_INLINE void passes (HalfBand halfBand, const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr,
                                             int n, double* readL, double* readR, Lanes::V& top, Lanes::M& bad)
    {
        constexpr int size = back + pass + 4;
        double EL[size], OL[size], ER[size], OR[size];
        for (int from = 0; from < n; from += pass)
        {
            const int m = std::min (pass, n - from);
            for (int i = 0; i < m; ++i)
            {
                const double* topL;
                const double* topR;
                double* newL;
                double* newR;
                const double x = xl[from + i], y = xr[from + i];
                feed (l, r, x, y, topL, topR, newL, newR);
                halfBand (t.H1, topL - 127, newL, x, topR - 127, newR, y, EL[back + i], ER[back + i]);
                newL[0] = newL[256] = x;
                newR[0] = newR[256] = y;
                OL[back + i] = topL[-63];
                OR[back + i] = topR[-63];
            }
            for (int i = m; i < pass + 4; ++i)
                EL[back + i] = OL[back + i] = ER[back + i] = OR[back + i] = 0.0;
            shortStages<highest> (t, l, EL, OL, m, highest ? nullptr : readL + from, top, bad);
            shortStages<highest> (t, r, ER, OR, m, highest ? nullptr : readR + from, top, bad);
        }
    }

    CRESTEL_AVX2 void pairsAvx2 (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n,
                                 double* readL, double* readR)
    {
        Lanes::V top {};
        Lanes::M bad {};
        passes<false> (halfBandAvx2, t, l, r, xl, xr, n, readL, readR, top, bad);
    }

    CRESTEL_AVX2FMA void pairsFma (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n,
                                   double* readL, double* readR)
    {
        Lanes::V top {};
        Lanes::M bad {};
        passes<false> (halfBandFma, t, l, r, xl, xr, n, readL, readR, top, bad);
    }

    // The highest of the lanes' readings, or not a number if a lane saw one.
    CRESTEL_AVX2 CRESTEL_INLINE double highestOfLanes (const Lanes::V& top, const Lanes::M& bad)
    {
        double h = 0.0;
        for (int k = 0; k < W; ++k)
        {
            h = std::max (h, top[k]);
            if (bad[k] != 0)
                return std::numeric_limits<double>::quiet_NaN();
        }
        return h;
    }

    CRESTEL_AVX2 double highestAvx2 (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n)
    {
        Lanes::V top {};
        Lanes::M bad {};
        passes<true> (halfBandAvx2, t, l, r, xl, xr, n, nullptr, nullptr, top, bad);
        return highestOfLanes (top, bad);
    }

    CRESTEL_AVX2FMA double highestFma (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n)
    {
        Lanes::V top {};
        Lanes::M bad {};
        passes<true> (halfBandFma, t, l, r, xl, xr, n, nullptr, nullptr, top, bad);
        return highestOfLanes (top, bad);
    }
}

const Kernels avx2 { dot128Avx2, pairs65Avx2, bands65Avx2, pairAvx2, pairsAvx2, highestAvx2, weighSse2 };
const Kernels avx2fma { dot128Fma, pairs65Fma, bands65Fma, pairFma, pairsFma, highestFma, weighSse2 };

} // namespace crestel::simd::levels

#endif
