#include "CrestelPeak.h"

#include "BwOversampler.h"
#include "CrestelSimd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
 #include <immintrin.h>
#endif

// The pair step's small functions are forced inline, so that each level's copy has them in it.
#define CRESTEL_INLINE inline __attribute__ ((always_inline))

namespace crestel
{

namespace
{
    const double pi = 3.14159265358979323846;

    // One point of the eight-times stream: the top of the parabola through the last three
    // points when the middle one stands over both neighbours, else the middle point itself.
    inline void point (double cur, double& pa, double& pb, double& m)
    {
        double best = pb;
        if (pb >= pa && pb >= cur)
        {
            const double d = pa - 2.0 * pb + cur;
            if (d < -1e-300)
                best = pb - (pa - cur) * (pa - cur) / (8.0 * d);
        }
        m = std::max (m, best);
        pa = pb;
        pb = cur;
    }

#if defined(__SSE2__)
    // point for two channels at once, left in the low half. The parabola is worked out only when
    // a channel has a point standing over both neighbours, which is rare at eight times the rate.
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
#endif
}

std::vector<double> halfTaps (int N, double beta)
{
    const double c = (N - 1) / 2;
    const int K = (N + 1) / 2;
    const double i0Beta = Tables::bessel (beta);

    std::vector<double> tap ((size_t) K);
    double sum = 0.0;
    for (int k = 0; k < K; ++k)
    {
        const double x = 2.0 * k - c;
        const double r = x / c;
        const double window = Tables::bessel (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / i0Beta;
        tap[(size_t) k] = std::sin (pi * x / 2.0) / (pi * x) * window;
        sum += tap[(size_t) k];
    }
    for (auto& t : tap)
        t /= sum;
    return tap;
}

double Tables::bessel (double x)
{
    return bw::fx::os::besselI0 (x);
}

Tables::Tables()
{
    const auto h1 = halfTaps (255, 6.0);
    const auto h2 = halfTaps (15, 6.0);
    const auto h3 = halfTaps (11, 6.0);
    std::copy (h1.begin(), h1.end(), H1);
    std::copy (h2.begin(), h2.end(), H2);
    std::copy (h3.begin(), h3.end(), H3);

    // A low-pass at 0.0421 of the rate, moved up to half the rate by flipping every other tap.
    const double i0 = bessel (5.65);
    const double w = 2.0 * pi * 0.0421;
    double sum = 0.0;
    for (int k = 0; k < 65; ++k)
    {
        const double x = k - 32;
        const double r = x / 33.0;
        const double window = bessel (5.65 * std::sqrt (std::max (0.0, 1.0 - r * r))) / i0;
        const double lowPass = k == 32 ? 2.0 * 0.0421 : std::sin (w * x) / (pi * x);
        TOPH[k] = window * lowPass;
        sum += TOPH[k];
    }
    for (int k = 0; k < 65; ++k)
        TOPH[k] = (k % 2 != 0 ? -TOPH[k] : TOPH[k]) / sum;

    // The filters' instruction set is asked for here, before any audio runs.
    simd::kernels();
}

const Tables& tables()
{
    static const Tables t;
    return t;
}

void Peak::clear()
{
    std::memset (a, 0, sizeof (a));
    std::memset (z, 0, sizeof (z));
    std::memset (b, 0, sizeof (b));
    std::memset (c, 0, sizeof (c));
    pa = pb = 0.0;
    ai = bi = ci = 0;
}

double Peak::run (double x)
{
    const Tables& t = tables();

    a[ai] = x;
    a[ai + 256] = x;
    z[255 - ai] = z[511 - ai] = x;
    const double* top = a + ai + 256;

    // H1 is symmetric, so the 128 newest samples can be taken oldest first, as they lie in memory.
    const double e0 = simd::kernels().dot128 (t.H1, top - 127);

    // The two short stages for the whole call at once: the rings' older values are read once,
    // the taps are taken in symmetric pairs, and the new values are stored at the end.
    const double* h2 = t.H2;
    const double* h3 = t.H3;
    const int bn = bi, cn = ci;
    double* const bw = b + (bn & 31);
    double* const cw = c + (cn & 31);
    const double* const ob = bw + 32;
    const double o1 = ob[-1], o2 = ob[-2], o3 = ob[-3], o4 = ob[-4], o5 = ob[-5], o6 = ob[-6], o7 = ob[-7];
    const double v0 = e0, v1 = top[-63];
    ai = (ai + 1) & 255;

    // Twice-rate samples v0, v1 give four-times-rate samples u0 to u3 (u1, u3 are delayed inputs).
    const double u0 = h2[0] * (v0 + o7) + h2[1] * (o1 + o6) + h2[2] * (o2 + o5) + h2[3] * (o3 + o4);
    const double u1 = o3;
    const double u2 = h2[0] * (v1 + o6) + h2[1] * (v0 + o5) + h2[2] * (o1 + o4) + h2[3] * (o2 + o3);
    const double u3 = o2;

    const double* const oc = cw + 32;
    const double q1 = oc[-1], q2 = oc[-2], q3 = oc[-3], q4 = oc[-4], q5 = oc[-5];
    const double s0 = h3[0] * (u0 + q5) + h3[1] * (q1 + q4) + h3[2] * (q2 + q3);
    const double s1 = h3[0] * (u1 + q4) + h3[1] * (u0 + q3) + h3[2] * (q1 + q2);
    const double s2 = h3[0] * (u2 + q3) + h3[1] * (u1 + q2) + h3[2] * (u0 + q1);
    const double s3 = h3[0] * (u3 + q2) + h3[1] * (u2 + q1) + h3[2] * (u1 + u0);

    // bn is even and cn a multiple of four, so each call's new values sit side by side.
    bw[0] = bw[32] = v0;
    bw[1] = bw[33] = v1;
    cw[0] = cw[32] = u0;
    cw[1] = cw[33] = u1;
    cw[2] = cw[34] = u2;
    cw[3] = cw[35] = u3;
    bi = (bn + 2) & 0xffff;
    ci = (cn + 4) & 0xffff;

    // Eight-times-rate points in time order: each filtered point, then the delayed one.
    double p0 = pa, p1 = pb, m = 0.0;
    point (std::abs (s0), p0, p1, m);
    point (std::abs (q2), p0, p1, m);
    point (std::abs (s1), p0, p1, m);
    point (std::abs (q1), p0, p1, m);
    point (std::abs (s2), p0, p1, m);
    point (std::abs (u0), p0, p1, m);
    point (std::abs (s3), p0, p1, m);
    point (std::abs (u1), p0, p1, m);
    pa = p0;
    pb = p1;
    return std::max (p1, m);
}

#if defined(__SSE2__)
namespace
{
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

    // Four taps' worth of x[k] + w[k].
    __attribute__ ((target ("avx2"))) CRESTEL_INLINE __m256d pair4 (const double* x, const double* w)
    {
        return _mm256_add_pd (_mm256_loadu_pd (x), _mm256_loadu_pd (w));
    }

    __attribute__ ((target ("avx2"))) CRESTEL_INLINE void halfBandAvx2 (const double* h, const double* x, const double* w, double xn,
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
        const __m256d s = _mm256_add_pd (s0, s1);
        const __m256d t = _mm256_add_pd (t0, t1);
        const __m128d hs = _mm_add_pd (_mm256_castpd256_pd128 (s), _mm256_extractf128_pd (s, 1));
        const __m128d ht = _mm_add_pd (_mm256_castpd256_pd128 (t), _mm256_extractf128_pd (t, 1));
        dx = _mm_cvtsd_f64 (_mm_add_sd (hs, _mm_unpackhi_pd (hs, hs)));
        dy = _mm_cvtsd_f64 (_mm_add_sd (ht, _mm_unpackhi_pd (ht, ht)));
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
    CRESTEL_INLINE void pairAfterFirst (const Tables& t, Peak& l, Peak& r, const double* topL, const double* topR,
                                        double eL, double eR, double& readL, double& readR)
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

        __m128d p0 = _mm_set_pd (r.pa, l.pa), p1 = _mm_set_pd (r.pb, l.pb), m = _mm_setzero_pd();
        point2 (magnitude (s0), p0, p1, m);
        point2 (magnitude (q2), p0, p1, m);
        point2 (magnitude (s1), p0, p1, m);
        point2 (magnitude (q1), p0, p1, m);
        point2 (magnitude (s2), p0, p1, m);
        point2 (magnitude (u0), p0, p1, m);
        point2 (magnitude (s3), p0, p1, m);
        point2 (magnitude (u1), p0, p1, m);
        _mm_storel_pd (&l.pa, p0);
        _mm_storeh_pd (&r.pa, p0);
        _mm_storel_pd (&l.pb, p1);
        _mm_storeh_pd (&r.pb, p1);

        const __m128d reading = _mm_max_pd (m, p1);
        readL = _mm_cvtsd_f64 (reading);
        readR = _mm_cvtsd_f64 (_mm_unpackhi_pd (reading, reading));
    }

    void pairSse2 (const Tables& t, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
    {
        const double* topL;
        const double* topR;
        double* newL;
        double* newR;
        feed (l, r, xl, xr, topL, topR, newL, newR);
        double eL, eR;
        halfBandSse2 (t.H1, topL - 127, newL, xl, topR - 127, newR, xr, eL, eR);
        newL[0] = newL[256] = xl;
        newR[0] = newR[256] = xr;
        pairAfterFirst (t, l, r, topL, topR, eL, eR, readL, readR);
    }

    // The same steps with AVX2's three-operand forms throughout.
    __attribute__ ((target ("avx2"))) void pairAvx2 (const Tables& t, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
    {
        const double* topL;
        const double* topR;
        double* newL;
        double* newR;
        feed (l, r, xl, xr, topL, topR, newL, newR);
        double eL, eR;
        halfBandAvx2 (t.H1, topL - 127, newL, xl, topR - 127, newR, xr, eL, eR);
        newL[0] = newL[256] = xl;
        newR[0] = newR[256] = xr;
        pairAfterFirst (t, l, r, topL, topR, eL, eR, readL, readR);
    }
}
#else
namespace
{
    void pairPlain (const Tables&, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
    {
        readL = l.run (xl);
        readR = r.run (xr);
    }
}
#endif

Filters filters()
{
    const Tables& t = tables();
    const simd::Kernels& k = simd::kernels();
#if defined(__SSE2__)
    const auto pair = simd::active() == simd::Level::avx2 ? pairAvx2 : pairSse2;
#else
    const auto pair = pairPlain;
#endif
    return { t, pair, k.pairs65 };
}

void runPair (Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
{
    filters().runPair (l, r, xl, xr, readL, readR);
}

double topBand (const double* dl, int top)
{
    return filters().topBand (dl, top);
}

} // namespace crestel
