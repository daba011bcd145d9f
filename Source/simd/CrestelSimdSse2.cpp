// The SSE2 level, which every x86-64 processor has: the FIR kernels with two taps to a register,
// the true-peak pair step with the two channels side by side, and the K-weighting.
#include "CrestelSimdX86.h"

#if CRESTEL_SIMD_X86

namespace crestel::simd::levels
{

namespace
{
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
    CRESTEL_INLINE double pairs65Sse2 (const double* h, const double* x)
    {
        __m128d s0 = _mm_setzero_pd(), s1 = s0;
        for (int j = 0; j < 32; j += 4)
        {
            const __m128d back0 = _mm_loadu_pd (x + 63 - j);
            const __m128d back1 = _mm_loadu_pd (x + 61 - j);
            const __m128d p0 = _mm_add_pd (_mm_loadu_pd (x + j), _mm_shuffle_pd (back0, back0, 1));
            const __m128d p1 = _mm_add_pd (_mm_loadu_pd (x + j + 2), _mm_shuffle_pd (back1, back1, 1));
            s0 = _mm_add_pd (s0, _mm_mul_pd (_mm_loadu_pd (h + j), p0));
            s1 = _mm_add_pd (s1, _mm_mul_pd (_mm_loadu_pd (h + j + 2), p1));
        }
        const __m128d s = _mm_add_pd (s0, s1);
        return h[32] * x[32] + _mm_cvtsd_f64 (_mm_add_sd (s, _mm_unpackhi_pd (s, s)));
    }

    // A stretch of outputs in one call, the kernel inlined into the loop.
    void bands65Sse2 (const double* h, const double* x, int n, double* out)
    {
        for (int i = 0; i < n; ++i)
            out[i] = pairs65Sse2 (h, x + i);
    }

    // The first stage of two channels. H1 is symmetric, so each tap multiplies the sum of the
    // two samples it meets: x[k] + x[127 - k] for k from 0 to 63, where x holds the 128 newest
    // samples oldest first and w the same newest first, so that w[k] is x[127 - k].
    // w[0] and v[0] are not yet written: the newest samples xn, yn come from the registers, and the
    // loads of their neighbours do not wait for a store they only partly overlap.
    CRESTEL_INLINE void halfBandSse2 (const double* h, const double* x, const double* w, double xn,
                                      const double* y, const double* v, double yn, double& dx, double& dy)
    {
        __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        __m128d t0 = s0, t1 = s0, t2 = s0, t3 = s0;
        const __m128d w0 = _mm_move_sd (_mm_loadu_pd (w), _mm_set_sd (xn));
        const __m128d v0 = _mm_move_sd (_mm_loadu_pd (v), _mm_set_sd (yn));
        const auto pair = [] (const double* p, const double* q) { return _mm_add_pd (_mm_loadu_pd (p), _mm_loadu_pd (q)); };
        for (int k = 0; k < 64; k += 8)
        {
            const __m128d h0 = _mm_loadu_pd (h + k), h1 = _mm_loadu_pd (h + k + 2);
            const __m128d h2 = _mm_loadu_pd (h + k + 4), h3 = _mm_loadu_pd (h + k + 6);
            const __m128d xw = k == 0 ? _mm_add_pd (_mm_loadu_pd (x), w0) : pair (x + k, w + k);
            const __m128d yv = k == 0 ? _mm_add_pd (_mm_loadu_pd (y), v0) : pair (y + k, v + k);
            s0 = _mm_add_pd (s0, _mm_mul_pd (h0, xw));
            s1 = _mm_add_pd (s1, _mm_mul_pd (h1, pair (x + k + 2, w + k + 2)));
            s2 = _mm_add_pd (s2, _mm_mul_pd (h2, pair (x + k + 4, w + k + 4)));
            s3 = _mm_add_pd (s3, _mm_mul_pd (h3, pair (x + k + 6, w + k + 6)));
            t0 = _mm_add_pd (t0, _mm_mul_pd (h0, yv));
            t1 = _mm_add_pd (t1, _mm_mul_pd (h1, pair (y + k + 2, v + k + 2)));
            t2 = _mm_add_pd (t2, _mm_mul_pd (h2, pair (y + k + 4, v + k + 4)));
            t3 = _mm_add_pd (t3, _mm_mul_pd (h3, pair (y + k + 6, v + k + 6)));
        }
        const __m128d s = _mm_add_pd (_mm_add_pd (s0, s1), _mm_add_pd (s2, s3));
        const __m128d t = _mm_add_pd (_mm_add_pd (t0, t1), _mm_add_pd (t2, t3));
        dx = _mm_cvtsd_f64 (_mm_add_sd (s, _mm_unpackhi_pd (s, s)));
        dy = _mm_cvtsd_f64 (_mm_add_sd (t, _mm_unpackhi_pd (t, t)));
    }

    void pairSse2 (const Tables& t, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
    {
        __m128d p0, p1;
        loadPoints (l, r, p0, p1);
        step (halfBandSse2, t, l, r, xl, xr, p0, p1, readL, readR);
        keepPoints (l, r, p0, p1);
    }

    // The two channels side by side already fill a register: the single step in a loop, the
    // points kept in registers. This measured faster than four-sample lanes split in two.
    void pairsSse2 (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n, double* readL, double* readR)
    {
        __m128d p0, p1;
        loadPoints (l, r, p0, p1);
        for (int i = 0; i < n; ++i)
            step (halfBandSse2, t, l, r, xl[i], xr[i], p0, p1, readL[i], readR[i]);
        keepPoints (l, r, p0, p1);
    }

    double highestSse2 (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n)
    {
        __m128d p0, p1;
        loadPoints (l, r, p0, p1);
        double h = 0.0;
        for (int i = 0; i < n; ++i)
        {
            double readL, readR;
            step (halfBandSse2, t, l, r, xl[i], xr[i], p0, p1, readL, readR);
            keepHighest (readL, h);
            keepHighest (readR, h);
        }
        keepPoints (l, r, p0, p1);
        return h;
    }
}

void weighSse2 (Weighting& w, const float* left, const float* right, int n, double& power)
{
    const __m128d b0 = _mm_set1_pd (w.sb0), b1 = _mm_set1_pd (w.sb1), b2 = _mm_set1_pd (w.sb2);
    const __m128d a1 = _mm_set1_pd (w.sa1), a2 = _mm_set1_pd (w.sa2);
    const __m128d c1 = _mm_set1_pd (w.ha1), c2 = _mm_set1_pd (w.ha2), minusTwo = _mm_set1_pd (-2.0);
    __m128d s0 = _mm_set_pd (w.zs[1][0], w.zs[0][0]), s1 = _mm_set_pd (w.zs[1][1], w.zs[0][1]);
    __m128d h0 = _mm_set_pd (w.zh[1][0], w.zh[0][0]), h1 = _mm_set_pd (w.zh[1][1], w.zh[0][1]);
    double ss = power;

    for (int i = 0; i < n; ++i)
    {
        // Transposed direct form II: shelf, then high pass with feed-forward 1, -2, 1.
        const __m128d x = _mm_set_pd (right[i], left[i]);
        const __m128d u = _mm_add_pd (_mm_mul_pd (b0, x), s0);
        s0 = _mm_add_pd (_mm_sub_pd (_mm_mul_pd (b1, x), _mm_mul_pd (a1, u)), s1);
        s1 = _mm_sub_pd (_mm_mul_pd (b2, x), _mm_mul_pd (a2, u));

        const __m128d y = _mm_add_pd (u, h0);
        h0 = _mm_add_pd (_mm_sub_pd (_mm_mul_pd (minusTwo, u), _mm_mul_pd (c1, y)), h1);
        h1 = _mm_sub_pd (u, _mm_mul_pd (c2, y));

        const __m128d yy = _mm_mul_pd (y, y);
        ss += _mm_cvtsd_f64 (_mm_add_sd (yy, _mm_unpackhi_pd (yy, yy)));
    }

    power = ss;
    _mm_storel_pd (&w.zs[0][0], s0);
    _mm_storeh_pd (&w.zs[1][0], s0);
    _mm_storel_pd (&w.zs[0][1], s1);
    _mm_storeh_pd (&w.zs[1][1], s1);
    _mm_storel_pd (&w.zh[0][0], h0);
    _mm_storeh_pd (&w.zh[1][0], h0);
    _mm_storel_pd (&w.zh[0][1], h1);
    _mm_storeh_pd (&w.zh[1][1], h1);
}

const Kernels sse2 { dot128Sse2, pairs65Sse2, bands65Sse2, pairSse2, pairsSse2, highestSse2, weighSse2 };

} // namespace crestel::simd::levels

#endif
