#pragma once

#include <vector>

namespace bw::fx
{
namespace os
{
    /** The modified Bessel function I0 from the first 40 terms of its power series,
        each term the previous one times (x / 2k)^2. */
    double besselI0 (double x);

    /** Designs a Kaiser-windowed half-band low-pass: the (N + 1) / 2 coefficients at the odd
        offsets 1, 3, ..., N, scaled to add up to 0.25 (the centre tap 0.5 is implied). */
    std::vector<double> halfband (int N, double beta);

    /** The base-to-twice-rate filter: halfband(71, 10.5), 36 coefficients. */
    const std::vector<double>& HB();
    /** The twice-to-four-times-rate filter: halfband(15, 13), 8 coefficients. */
    const std::vector<double>& HB2();
}

/** Runs a per-sample function at four times the rate through two half-band stages up and two
    down. One pass delays the signal by 80 base-rate samples. */
class Oversampler
{
public:
    static constexpr int latency = 80;
    /** How late `fn` sees the input, in base-rate samples. */
    static constexpr int innerDelay = 40;

    Oversampler();

    /** Silence in, silence out: clears the rings and counters. */
    void reset();

    /** Takes one base-rate sample, calls fn(value, phase) for the four four-times-rate samples
        in time order and returns one base-rate sample, 80 samples late. */
    template <typename F>
    double step (double v, F&& fn);

private:
    static constexpr int D = 36;
    static constexpr int D2 = 8;

    const double* hb;          // HB, 36 coefficients
    const double* hb2;         // HB2, 8 coefficients
    double baseIn[128];        // base-rate input ring
    double twiceOut[256];      // twice-rate output of the inner pair
    double twiceIn[64];        // twice-rate input of the inner pair
    double quadOut[128];       // four-times-rate results of fn
    int i = 0;                 // base-rate counter, wraps at 65536
    int j = 0;                 // twice-rate counter, wraps at 65536
};

template <typename F>
double Oversampler::step (double v, F&& fn)
{
    baseIn[i & 127] = v;

    double o = 0.0;
    for (int t = 0; t < D; ++t)
        o += hb[t] * (baseIn[(i - D - t) & 127] + baseIn[(i - D + 1 + t) & 127]);
    const double pair[2] = { baseIn[(i - D) & 127], 2.0 * o };

    for (int h = 0; h < 2; ++h)
    {
        twiceIn[j & 63] = pair[h];

        double o2 = 0.0;
        for (int t = 0; t < D2; ++t)
            o2 += hb2[t] * (twiceIn[(j - D2 - t) & 63] + twiceIn[(j - D2 + 1 + t) & 63]);

        quadOut[(2 * j) & 127] = fn (twiceIn[(j - D2) & 63], 2 * h);
        quadOut[(2 * j + 1) & 127] = fn (2.0 * o2, 2 * h + 1);

        const int c2 = 2 * (j - D2);
        double y2 = 0.5 * quadOut[c2 & 127];
        for (int t = 0; t < D2; ++t)
            y2 += hb2[t] * (quadOut[(c2 - 2 * t - 1) & 127] + quadOut[(c2 + 2 * t + 1) & 127]);

        twiceOut[(2 * i + h) & 255] = y2;
        ++j;
    }

    const int c = 2 * (i - D);
    double y = 0.5 * twiceOut[c & 255];
    for (int t = 0; t < D; ++t)
        y += hb[t] * (twiceOut[(c - 2 * t - 1) & 255] + twiceOut[(c + 2 * t + 1) & 255]);

    i = (i + 1) & 0xffff;
    j = j & 0xffff;
    return y;
}

} // namespace bw::fx
