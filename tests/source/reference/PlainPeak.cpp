#include "PlainPeak.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace crestel::plain
{

namespace
{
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

} // namespace crestel::plain
