#include "CrestelPeak.h"

#include "BwOversampler.h"
#include "CrestelSimd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
 #include <immintrin.h>
#endif

// The pair step's small functions are forced inline, so that each level's copy has them in it.
#define CRESTEL_INLINE inline __attribute__ ((always_inline))

// The four-wide vectors below never cross a call (the small functions on them are forced inline
// into the AVX2 functions), so the warning that passing them without AVX changes the calling
// convention is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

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

    CRESTEL_INLINE void stepSse2 (const Tables& t, Peak& l, Peak& r, double xl, double xr, __m128d& p0, __m128d& p1,
                                  double& readL, double& readR)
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
        pairAfterFirst (t, l, r, topL, topR, eL, eR, p0, p1, readL, readR);
    }

    // The same steps with AVX2's three-operand forms throughout.
    __attribute__ ((target ("avx2"))) CRESTEL_INLINE void stepAvx2 (const Tables& t, Peak& l, Peak& r, double xl, double xr,
                                                                   __m128d& p0, __m128d& p1, double& readL, double& readR)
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
        pairAfterFirst (t, l, r, topL, topR, eL, eR, p0, p1, readL, readR);
    }

    void pairSse2 (const Tables& t, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
    {
        __m128d p0, p1;
        loadPoints (l, r, p0, p1);
        stepSse2 (t, l, r, xl, xr, p0, p1, readL, readR);
        keepPoints (l, r, p0, p1);
    }

    __attribute__ ((target ("avx2"))) void pairAvx2 (const Tables& t, Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
    {
        __m128d p0, p1;
        loadPoints (l, r, p0, p1);
        stepAvx2 (t, l, r, xl, xr, p0, p1, readL, readR);
        keepPoints (l, r, p0, p1);
    }

    // With AVX2 a stretch of samples is worked through in passes, stage by stage: the first stage
    // for both channels side by side, then each channel's short stages and points for four
    // consecutive samples at a time in one vector, as nothing there feeds back.
    constexpr int pass = 32;   // samples per pass
    constexpr int back = 4;    // entries kept in front of each pass's arrays for the older samples
    constexpr int W = 4;       // samples per vector

    // The small vector functions are always inlined into the AVX2 functions, so no vector crosses a call.
    struct Lanes
    {
        typedef double V __attribute__ ((vector_size (32)));
        typedef double U __attribute__ ((vector_size (32), aligned (8), may_alias));
        typedef long long M __attribute__ ((vector_size (32)));

        static CRESTEL_INLINE V at (const double* p) { return *(const U*) p; }
        static CRESTEL_INLINE void put (double* p, V v) { *(U*) p = v; }
        static CRESTEL_INLINE V splat (double x) { return V {} + x; }
        // x where m is set, else y.
        static CRESTEL_INLINE V pick (M m, V x, V y) { return (V) (((M) x & m) | ((M) y & ~m)); }
        static CRESTEL_INLINE V mag (V x) { return (V) ((M) x & 0x7fffffffffffffffLL); }
        // As _mm_max_pd: y when either is not a number.
        static CRESTEL_INLINE V most (V x, V y) { return pick (x > y, x, y); }
        static CRESTEL_INLINE bool any (M m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

        // point2 on four consecutive points of one channel. Every lane's parabola is worked out, as
        // a branch on crests that come and go would be mispredicted; lanes without one divide
        // plain numbers instead, so that no tiny value slows the division.
        static CRESTEL_INLINE void point (V pa, V pb, V cur, V& m)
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
    CRESTEL_INLINE void shortStages (const Tables& t, Peak& p, double* E, double* O, int n, double* read,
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
    CRESTEL_INLINE void passes (HalfBand halfBand, const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr,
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

    // With SSE2 the two channels side by side already fill a vector: the single step in a loop,
    // the points kept in registers.
    void pairsSse2 (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n, double* readL, double* readR)
    {
        __m128d p0, p1;
        loadPoints (l, r, p0, p1);
        for (int i = 0; i < n; ++i)
            stepSse2 (t, l, r, xl[i], xr[i], p0, p1, readL[i], readR[i]);
        keepPoints (l, r, p0, p1);
    }

    __attribute__ ((target ("avx2"))) void pairsAvx2 (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n,
                                                     double* readL, double* readR)
    {
        Lanes::V top {};
        Lanes::M bad {};
        passes<false> (halfBandAvx2, t, l, r, xl, xr, n, readL, readR, top, bad);
    }

    // The highest reading, kept as the meter keeps it: one that is not a number stays.
    inline void keepHighest (double reading, double& h)
    {
        if (reading > h || std::isnan (reading))
            h = reading;
    }

    double highestSse2 (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n)
    {
        __m128d p0, p1;
        loadPoints (l, r, p0, p1);
        double h = 0.0;
        for (int i = 0; i < n; ++i)
        {
            double readL, readR;
            stepSse2 (t, l, r, xl[i], xr[i], p0, p1, readL, readR);
            keepHighest (readL, h);
            keepHighest (readR, h);
        }
        keepPoints (l, r, p0, p1);
        return h;
    }

    __attribute__ ((target ("avx2"))) double highestAvx2 (const Tables& t, Peak& l, Peak& r, const double* xl, const double* xr, int n)
    {
        Lanes::V top {};
        Lanes::M bad {};
        passes<true> (halfBandAvx2, t, l, r, xl, xr, n, nullptr, nullptr, top, bad);
        double h = 0.0;
        for (int k = 0; k < W; ++k)
        {
            h = std::max (h, top[k]);
            if (bad[k] != 0)
                return std::numeric_limits<double>::quiet_NaN();
        }
        return h;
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
}
#endif

Filters filters()
{
    const Tables& t = tables();
    const simd::Kernels& k = simd::kernels();
#if defined(__SSE2__)
    const bool wide = simd::active() == simd::Level::avx2;
    const auto pair = wide ? pairAvx2 : pairSse2;
    const auto pairs = wide ? pairsAvx2 : pairsSse2;
    const auto high = wide ? highestAvx2 : highestSse2;
#else
    const auto pair = pairPlain;
    const auto pairs = pairsPlain;
    const auto high = highestPlain;
#endif
    return { t, pair, pairs, high, k.pairs65, k.bands65 };
}

void runPair (Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
{
    filters().runPair (l, r, xl, xr, readL, readR);
}

void runPairs (Peak& l, Peak& r, const double* xl, const double* xr, int n, double* readL, double* readR)
{
    filters().runPairs (l, r, xl, xr, n, readL, readR);
}

double highestOfPairs (Peak& l, Peak& r, const double* xl, const double* xr, int n)
{
    return filters().highestOfPairs (l, r, xl, xr, n);
}

double topBand (const double* dl, int top)
{
    return filters().topBand (dl, top);
}

void topBands (const double* dl, int top, int n, double* out)
{
    filters().topBands (dl, top, n, out);
}

} // namespace crestel
