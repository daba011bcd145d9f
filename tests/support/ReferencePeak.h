#pragma once

#include <cmath>
#include <vector>

namespace testsupport
{

/** An independent true-peak measure for the tests: 16 times oversampling by a long
    Kaiser-windowed sinc (256 taps per phase), flat to about 0.488 of the sample rate. */
class ReferencePeak
{
public:
    static constexpr int factor = 16;
    static constexpr int half = 128;   // taps each side of the interpolated point

    ReferencePeak()
    {
        const double pi = 3.14159265358979323846, beta = 10.0;
        const auto i0 = [] (double x) {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k < 60; ++k)
            {
                term *= (x / (2.0 * k)) * (x / (2.0 * k));
                sum += term;
            }
            return sum;
        };
        taps.assign ((size_t) factor, std::vector<double> (2 * half, 0.0));
        for (int ph = 0; ph < factor; ++ph)
            for (int k = 0; k < 2 * half; ++k)
            {
                // Point at offset ph / factor after sample index (k - half + 1) counted from the left.
                const double x = (double) (k - half + 1) - (double) ph / factor;
                const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
                const double r = x / (half + 1.0);
                const double window = std::abs (r) < 1.0 ? i0 (beta * std::sqrt (1.0 - r * r)) / i0 (beta) : 0.0;
                taps[(size_t) ph][(size_t) k] = sinc * window;
            }
    }

    /** The highest magnitude of the reconstructed wave over x[from .. x.size() - half). */
    double measure (const std::vector<float>& x, size_t from) const
    {
        double top = 0.0;
        const size_t begin = std::max (from, (size_t) half), end = x.size() > (size_t) half ? x.size() - half : 0;
        for (size_t n = begin; n < end; ++n)
        {
            top = std::max (top, (double) std::abs (x[n]));
            // Only the stretches that can hold a peak near the top need the slow part.
            if (std::max (std::abs (x[n]), std::abs (x[n + 1])) < 0.6 * top)
                continue;
            for (int ph = 1; ph < factor; ++ph)
            {
                const auto& t = taps[(size_t) ph];
                double v = 0.0;
                for (int k = 0; k < 2 * half; ++k)
                    v += t[(size_t) k] * x[n + (size_t) k - half + 1];
                top = std::max (top, std::abs (v));
            }
        }
        return top;
    }

private:
    std::vector<std::vector<double>> taps;
};

} // namespace testsupport
