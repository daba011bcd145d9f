#pragma once

// What the x86 levels share: their kernel tables, the K-weighting and the pieces of the true-peak
// pair step that do not change with the level. For CrestelSimd*.cpp only.

#include "CrestelPeak.h"
#include "CrestelSimd.h"

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
 #define CRESTEL_SIMD_X86 1
#else
 #define CRESTEL_SIMD_X86 0
#endif

#if CRESTEL_SIMD_X86

#include <immintrin.h>

#include <cmath>

// The step's small functions are forced inline, so that each level's copy has them in it.
#define CRESTEL_INLINE inline __attribute__ ((always_inline))

namespace crestel::simd::levels
{

extern const Kernels sse2;
extern const Kernels avx2;
extern const Kernels avx2fma;

/** The K-weighting with both channels side by side, left in the low half: the plain level's
    operations two at a time, so the same to the bit. Every x86 level uses it. */
void weighSse2 (Weighting& w, const float* left, const float* right, int n, double& power);

namespace
{
    // One point of the eight-times stream for two channels at once, left in the low half: the top
    // of the parabola through the last three points when the middle one stands over both
    // neighbours, else the middle point itself. The parabola is worked out only when a channel
    // has such a point, which is rare at eight times the rate.
    CRESTEL_INLINE void point2 (__m128d cur, __m128d& pa, __m128d& pb, __m128d& m)
    {
        __m128d best = pb;
        const __m128d up = _mm_and_pd (_mm_cmpge_pd (pb, pa), _mm_cmpge_pd (pb, cur));
        if (_mm_movemask_pd (up) != 0)
        {
            const __m128d d = _mm_add_pd (_mm_sub_pd (pa, _mm_mul_pd (_mm_set1_pd (2.0), pb)), cur);
            const __m128d take = _mm_and_pd (up, _mm_cmplt_pd (d, _mm_set1_pd (-1e-300)));
            if (_mm_movemask_pd (take) != 0)
            {
                const __m128d diff = _mm_sub_pd (pa, cur);
                const __m128d crest = _mm_sub_pd (pb, _mm_div_pd (_mm_mul_pd (diff, diff), _mm_mul_pd (_mm_set1_pd (8.0), d)));
                best = _mm_or_pd (_mm_and_pd (take, crest), _mm_andnot_pd (take, pb));
            }
        }
        m = _mm_max_pd (best, m);
        pa = pb;
        pb = cur;
    }

    CRESTEL_INLINE __m128d magnitude (__m128d x)
    {
        return _mm_andnot_pd (_mm_set1_pd (-0.0), x);
    }

    // Entry i of a left and a right doubled ring, side by side.
    CRESTEL_INLINE __m128d both (const double* l, const double* r, int i)
    {
        return _mm_loadh_pd (_mm_load_sd (l + i), r + i);
    }

    // Stores entry i of both doubled rings, in both of its places.
    CRESTEL_INLINE void store (__m128d v, double* l, double* r, int i)
    {
        _mm_storel_pd (l + i, v);
        _mm_storel_pd (l + i + 32, v);
        _mm_storeh_pd (r + i, v);
        _mm_storeh_pd (r + i + 32, v);
    }

    // Writes both new samples to the oldest-first rings and gives the newest of each there, and
    // the place in the newest-first ring where the new sample goes once the first stage has run.
    CRESTEL_INLINE void feed (Peak& l, Peak& r, double xl, double xr, const double*& topL, const double*& topR,
                              double*& newL, double*& newR)
    {
        l.a[l.ai] = l.a[l.ai + 256] = xl;
        r.a[r.ai] = r.a[r.ai + 256] = xr;
        topL = l.a + l.ai + 256;
        topR = r.a + r.ai + 256;
        newL = l.z + 255 - l.ai;
        newR = r.z + 255 - r.ai;
        l.ai = (l.ai + 1) & 255;
        r.ai = (r.ai + 1) & 255;
    }

    // Peak::run's steps after the first stage, each one on both channels.
    // The last two points of both channels stay in p0, p1 from one step to the next.
    CRESTEL_INLINE void pairAfterFirst (const Tables& t, Peak& l, Peak& r, const double* topL, const double* topR,
                                        double eL, double eR, __m128d& p0, __m128d& p1, double& readL, double& readR)
    {
        const __m128d h20 = _mm_set1_pd (t.H2[0]), h21 = _mm_set1_pd (t.H2[1]);
        const __m128d h22 = _mm_set1_pd (t.H2[2]), h23 = _mm_set1_pd (t.H2[3]);
        const __m128d h30 = _mm_set1_pd (t.H3[0]), h31 = _mm_set1_pd (t.H3[1]), h32 = _mm_set1_pd (t.H3[2]);
        // Each ring's newest entries, read without wrapping from its doubled copy.
        double* const bl = l.b + (l.bi & 31);
        double* const br = r.b + (r.bi & 31);
        double* const cl = l.c + (l.ci & 31);
        double* const cr = r.c + (r.ci & 31);
        const __m128d o1 = both (bl, br, 31), o2 = both (bl, br, 30), o3 = both (bl, br, 29);
        const __m128d o4 = both (bl, br, 28), o5 = both (bl, br, 27), o6 = both (bl, br, 26);
        const __m128d o7 = both (bl, br, 25);
        const __m128d v0 = _mm_set_pd (eR, eL), v1 = _mm_set_pd (topR[-63], topL[-63]);

        const auto add = [] (__m128d x, __m128d y) { return _mm_add_pd (x, y); };
        const auto mul = [] (__m128d x, __m128d y) { return _mm_mul_pd (x, y); };
        const __m128d u0 = add (add (add (mul (h20, add (v0, o7)), mul (h21, add (o1, o6))), mul (h22, add (o2, o5))), mul (h23, add (o3, o4)));
        const __m128d u1 = o3;
        const __m128d u2 = add (add (add (mul (h20, add (v1, o6)), mul (h21, add (v0, o5))), mul (h22, add (o1, o4))), mul (h23, add (o2, o3)));
        const __m128d u3 = o2;

        const __m128d q1 = both (cl, cr, 31), q2 = both (cl, cr, 30), q3 = both (cl, cr, 29);
        const __m128d q4 = both (cl, cr, 28), q5 = both (cl, cr, 27);
        const __m128d s0 = add (add (mul (h30, add (u0, q5)), mul (h31, add (q1, q4))), mul (h32, add (q2, q3)));
        const __m128d s1 = add (add (mul (h30, add (u1, q4)), mul (h31, add (u0, q3))), mul (h32, add (q1, q2)));
        const __m128d s2 = add (add (mul (h30, add (u2, q3)), mul (h31, add (u1, q2))), mul (h32, add (u0, q1)));
        const __m128d s3 = add (add (mul (h30, add (u3, q2)), mul (h31, add (u2, q1))), mul (h32, add (u1, u0)));

        store (v0, bl, br, 0);
        store (v1, bl, br, 1);
        store (u0, cl, cr, 0);
        store (u1, cl, cr, 1);
        store (u2, cl, cr, 2);
        store (u3, cl, cr, 3);
        l.bi = (l.bi + 2) & 0xffff;
        r.bi = (r.bi + 2) & 0xffff;
        l.ci = (l.ci + 4) & 0xffff;
        r.ci = (r.ci + 4) & 0xffff;

        __m128d m = _mm_setzero_pd();
        point2 (magnitude (s0), p0, p1, m);
        point2 (magnitude (q2), p0, p1, m);
        point2 (magnitude (s1), p0, p1, m);
        point2 (magnitude (q1), p0, p1, m);
        point2 (magnitude (s2), p0, p1, m);
        point2 (magnitude (u0), p0, p1, m);
        point2 (magnitude (s3), p0, p1, m);
        point2 (magnitude (u1), p0, p1, m);

        const __m128d reading = _mm_max_pd (m, p1);
        readL = _mm_cvtsd_f64 (reading);
        readR = _mm_cvtsd_f64 (_mm_unpackhi_pd (reading, reading));
    }

    // One pair step: the rings fed, the first stage by halfBand (one of each level's), the rest
    // as above. halfBand (h, x, w, xn, y, v, yn, dx, dy) takes both channels' oldest-first and
    // newest-first rings and their newest samples.
    template <typename HalfBand>
    CRESTEL_INLINE void step (HalfBand halfBand, const Tables& t, Peak& l, Peak& r, double xl, double xr,
                              __m128d& p0, __m128d& p1, double& readL, double& readR)
    {
        const double* topL;
        const double* topR;
        double* newL;
        double* newR;
        feed (l, r, xl, xr, topL, topR, newL, newR);
        double eL, eR;
        halfBand (t.H1, topL - 127, newL, xl, topR - 127, newR, xr, eL, eR);
        newL[0] = newL[256] = xl;
        newR[0] = newR[256] = xr;
        pairAfterFirst (t, l, r, topL, topR, eL, eR, p0, p1, readL, readR);
    }

    CRESTEL_INLINE void loadPoints (const Peak& l, const Peak& r, __m128d& p0, __m128d& p1)
    {
        p0 = _mm_set_pd (r.pa, l.pa);
        p1 = _mm_set_pd (r.pb, l.pb);
    }

    CRESTEL_INLINE void keepPoints (Peak& l, Peak& r, __m128d p0, __m128d p1)
    {
        _mm_storel_pd (&l.pa, p0);
        _mm_storeh_pd (&r.pa, p0);
        _mm_storel_pd (&l.pb, p1);
        _mm_storeh_pd (&r.pb, p1);
    }

    // The highest reading, kept as the meter keeps it: one that is not a number stays.
    CRESTEL_INLINE void keepHighest (double reading, double& h)
    {
        if (reading > h || std::isnan (reading))
            h = reading;
    }
}

} // namespace crestel::simd::levels

#endif
