#include "CrestelPeak.h"

#include "BwOversampler.h"
#include "CrestelSimd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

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
    inline void point2 (__m128d cur, __m128d& pa, __m128d& pb, __m128d& m)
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

    inline __m128d magnitude (__m128d x)
    {
        return _mm_andnot_pd (_mm_set1_pd (-0.0), x);
    }

    // Ring entry i of a left and a right ring of 32, side by side.
    inline __m128d both (const double* l, int il, const double* r, int ir)
    {
        return _mm_set_pd (r[ir & 31], l[il & 31]);
    }

    inline void store (__m128d v, double* l, int il, double* r, int ir)
    {
        _mm_storel_pd (l + (il & 31), v);
        _mm_storeh_pd (r + (ir & 31), v);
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
    const double* top = a + ai + 256;

    // H1 is symmetric, so the 128 newest samples can be taken oldest first, as they lie in memory.
    const double e0 = simd::kernels().dot128 (t.H1, top - 127);

    // The two short stages for the whole call at once: the rings' older values are read once,
    // the taps are taken in symmetric pairs, and the new values are stored at the end.
    const double* h2 = t.H2;
    const double* h3 = t.H3;
    const int bn = bi, cn = ci;
    const double o1 = b[(bn - 1) & 31], o2 = b[(bn - 2) & 31], o3 = b[(bn - 3) & 31], o4 = b[(bn - 4) & 31];
    const double o5 = b[(bn - 5) & 31], o6 = b[(bn - 6) & 31], o7 = b[(bn - 7) & 31];
    const double v0 = e0, v1 = top[-63];
    ai = (ai + 1) & 255;

    // Twice-rate samples v0, v1 give four-times-rate samples u0 to u3 (u1, u3 are delayed inputs).
    const double u0 = h2[0] * (v0 + o7) + h2[1] * (o1 + o6) + h2[2] * (o2 + o5) + h2[3] * (o3 + o4);
    const double u1 = o3;
    const double u2 = h2[0] * (v1 + o6) + h2[1] * (v0 + o5) + h2[2] * (o1 + o4) + h2[3] * (o2 + o3);
    const double u3 = o2;

    const double q1 = c[(cn - 1) & 31], q2 = c[(cn - 2) & 31], q3 = c[(cn - 3) & 31];
    const double q4 = c[(cn - 4) & 31], q5 = c[(cn - 5) & 31];
    const double s0 = h3[0] * (u0 + q5) + h3[1] * (q1 + q4) + h3[2] * (q2 + q3);
    const double s1 = h3[0] * (u1 + q4) + h3[1] * (u0 + q3) + h3[2] * (q1 + q2);
    const double s2 = h3[0] * (u2 + q3) + h3[1] * (u1 + q2) + h3[2] * (u0 + q1);
    const double s3 = h3[0] * (u3 + q2) + h3[1] * (u2 + q1) + h3[2] * (u1 + u0);

    b[bn & 31] = v0;
    b[(bn + 1) & 31] = v1;
    c[cn & 31] = u0;
    c[(cn + 1) & 31] = u1;
    c[(cn + 2) & 31] = u2;
    c[(cn + 3) & 31] = u3;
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

void runPair (Peak& l, Peak& r, double xl, double xr, double& readL, double& readR)
{
#if defined(__SSE2__)
    const Tables& t = tables();

    l.a[l.ai] = l.a[l.ai + 256] = xl;
    r.a[r.ai] = r.a[r.ai + 256] = xr;
    const double* topL = l.a + l.ai + 256;
    const double* topR = r.a + r.ai + 256;
    double eL, eR;
    simd::kernels().dot128x2 (t.H1, topL - 127, topR - 127, eL, eR);
    l.ai = (l.ai + 1) & 255;
    r.ai = (r.ai + 1) & 255;

    // Peak::run's steps, each one on both channels.
    const __m128d h20 = _mm_set1_pd (t.H2[0]), h21 = _mm_set1_pd (t.H2[1]);
    const __m128d h22 = _mm_set1_pd (t.H2[2]), h23 = _mm_set1_pd (t.H2[3]);
    const __m128d h30 = _mm_set1_pd (t.H3[0]), h31 = _mm_set1_pd (t.H3[1]), h32 = _mm_set1_pd (t.H3[2]);
    const int bl = l.bi, br = r.bi, cl = l.ci, cr = r.ci;
    const __m128d o1 = both (l.b, bl - 1, r.b, br - 1), o2 = both (l.b, bl - 2, r.b, br - 2);
    const __m128d o3 = both (l.b, bl - 3, r.b, br - 3), o4 = both (l.b, bl - 4, r.b, br - 4);
    const __m128d o5 = both (l.b, bl - 5, r.b, br - 5), o6 = both (l.b, bl - 6, r.b, br - 6);
    const __m128d o7 = both (l.b, bl - 7, r.b, br - 7);
    const __m128d v0 = _mm_set_pd (eR, eL), v1 = _mm_set_pd (topR[-63], topL[-63]);

    const auto add = [] (__m128d x, __m128d y) { return _mm_add_pd (x, y); };
    const auto mul = [] (__m128d x, __m128d y) { return _mm_mul_pd (x, y); };
    const __m128d u0 = add (add (add (mul (h20, add (v0, o7)), mul (h21, add (o1, o6))), mul (h22, add (o2, o5))), mul (h23, add (o3, o4)));
    const __m128d u1 = o3;
    const __m128d u2 = add (add (add (mul (h20, add (v1, o6)), mul (h21, add (v0, o5))), mul (h22, add (o1, o4))), mul (h23, add (o2, o3)));
    const __m128d u3 = o2;

    const __m128d q1 = both (l.c, cl - 1, r.c, cr - 1), q2 = both (l.c, cl - 2, r.c, cr - 2);
    const __m128d q3 = both (l.c, cl - 3, r.c, cr - 3), q4 = both (l.c, cl - 4, r.c, cr - 4);
    const __m128d q5 = both (l.c, cl - 5, r.c, cr - 5);
    const __m128d s0 = add (add (mul (h30, add (u0, q5)), mul (h31, add (q1, q4))), mul (h32, add (q2, q3)));
    const __m128d s1 = add (add (mul (h30, add (u1, q4)), mul (h31, add (u0, q3))), mul (h32, add (q1, q2)));
    const __m128d s2 = add (add (mul (h30, add (u2, q3)), mul (h31, add (u1, q2))), mul (h32, add (u0, q1)));
    const __m128d s3 = add (add (mul (h30, add (u3, q2)), mul (h31, add (u2, q1))), mul (h32, add (u1, u0)));

    store (v0, l.b, bl, r.b, br);
    store (v1, l.b, bl + 1, r.b, br + 1);
    store (u0, l.c, cl, r.c, cr);
    store (u1, l.c, cl + 1, r.c, cr + 1);
    store (u2, l.c, cl + 2, r.c, cr + 2);
    store (u3, l.c, cl + 3, r.c, cr + 3);
    l.bi = (bl + 2) & 0xffff;
    r.bi = (br + 2) & 0xffff;
    l.ci = (cl + 4) & 0xffff;
    r.ci = (cr + 4) & 0xffff;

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
#else
    readL = l.run (xl);
    readR = r.run (xr);
#endif
}

double topBand (const double* dl, int top)
{
    return simd::kernels().pairs65 (tables().TOPH, dl + top - 64);
}

} // namespace crestel
