#include "CrestelPeak.h"

#include "BwOversampler.h"
#include "CrestelSimd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

Filters filters()
{
    return { tables(), simd::kernels() };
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
