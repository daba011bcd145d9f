#include "CrestelPeak.h"

#include "BwOversampler.h"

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

    double e0 = 0.0;
    for (int k = 0; k < 128; ++k)
        e0 += t.H1[k] * top[-k];
    const double twice[2] = { e0, top[-63] };
    ai = (ai + 1) & 255;

    double m = 0.0;
    for (const double v : twice)
    {
        b[bi & 31] = v;
        double s2 = 0.0;
        for (int k = 0; k < 8; ++k)
            s2 += t.H2[k] * b[(bi - k) & 31];
        const double quad[2] = { s2, b[(bi - 3) & 31] };
        ++bi;

        for (const double u : quad)
        {
            c[ci & 31] = u;
            double s3 = 0.0;
            for (int k = 0; k < 6; ++k)
                s3 += t.H3[k] * c[(ci - k) & 31];
            const double g1 = c[(ci - 2) & 31];
            ++ci;

            point (std::abs (s3), pa, pb, m);
            point (std::abs (g1), pa, pb, m);
        }
    }
    bi &= 0xffff;
    ci &= 0xffff;
    return std::max (pb, m);
}

double topBand (const double* dl, int top)
{
    const double* h = tables().TOPH;
    double sum = h[32] * dl[top - 32];
    for (int j = 0; j < 32; ++j)
        sum += h[j] * (dl[top - j] + dl[top - 64 + j]);
    return sum;
}

} // namespace crestel
