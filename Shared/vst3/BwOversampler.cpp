/*
 * Computes the two half-band filters behind the four-times oversampling and clears the state that
 * runs through them. The coefficients are built on first use and kept in static vectors until the
 * program ends, so the pointers an Oversampler takes stay valid and are shared between instances.
 */
#include "BwOversampler.h"

#include <cmath>
#include <cstring>

namespace bw::fx
{
namespace os
{
double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k)
    {
        const double r = x / (2.0 * k);
        term *= r * r;
        sum += term;
    }
    return sum;
}

std::vector<double> halfband (int N, double beta)
{
    const int M = (N + 1) / 2;
    std::vector<double> c ((size_t) M);
    const double pi = 3.14159265358979323846;
    const double i0beta = besselI0 (beta);
    double sum = 0.0;

    for (int k = 0; k < M; ++k)
    {
        const double d = 2.0 * k + 1.0;
        // d never exceeds N, so x stays below 1 and the square root real.
        const double x = d / (N + 1);
        c[(size_t) k] = besselI0 (beta * std::sqrt (1.0 - x * x)) / i0beta * std::sin (pi * d / 2.0) / (pi * d);
        sum += c[(size_t) k];
    }

    // One side adds up to 0.25; the mirrored side and the 0.5 centre tap bring the whole filter to
    // 1.
    for (auto& v : c)
        v *= 0.25 / sum;
    return c;
}

const std::vector<double>& HB()
{
    static const std::vector<double> coefficients = halfband (71, 10.5);
    return coefficients;
}

const std::vector<double>& HB2()
{
    static const std::vector<double> coefficients = halfband (15, 13.0);
    return coefficients;
}
} // namespace os

Oversampler::Oversampler() : hb (os::HB().data()), hb2 (os::HB2().data())
{
    reset();
}

void Oversampler::reset()
{
    std::memset (baseIn, 0, sizeof (baseIn));
    std::memset (twiceOut, 0, sizeof (twiceOut));
    std::memset (twiceIn, 0, sizeof (twiceIn));
    std::memset (quadOut, 0, sizeof (quadOut));
    i = 0;
    j = 0;
}

} // namespace bw::fx
