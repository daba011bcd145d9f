#include "BwOversampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace os = bw::fx::os;
using bw::fx::Oversampler;

namespace
{

const double pi = 3.14159265358979323846;

// Magnitude of a half-band filter (centre 0.5, coefficients at odd offsets) at a normalised
// frequency f (cycles per sample of the filter's own rate).
double response (const std::vector<double>& c, double f)
{
    double h = 0.5;
    for (size_t k = 0; k < c.size(); ++k)
        h += 2.0 * c[k] * std::cos (2.0 * pi * f * (2.0 * (double) k + 1.0));
    return std::abs (h);
}

double dB (double x) { return 20.0 * std::log10 (x); }

TEST (Halfband, CoefficientCountsSumsAndSigns)
{
    for (auto [N, beta, count] : { std::tuple { 71, 10.5, 36 }, std::tuple { 15, 13.0, 8 } })
    {
        const auto c = os::halfband (N, beta);
        ASSERT_EQ ((int) c.size(), count);
        EXPECT_NEAR (std::accumulate (c.begin(), c.end(), 0.0), 0.25, 1.0e-15);
        for (size_t k = 0; k < c.size(); ++k)
            EXPECT_EQ (c[k] > 0.0, k % 2 == 0) << "N " << N << " k " << k;
        EXPECT_NE (c.back(), 0.0);   // the window's half-width is N + 1, so the outer tap stays
    }
    EXPECT_EQ (os::HB(), os::halfband (71, 10.5));
    EXPECT_EQ (os::HB2(), os::halfband (15, 13.0));
}

TEST (Halfband, PassbandAndStopband)
{
    struct Case { double rate, passTo, stopFrom, minStopDb; };
    for (const auto& k : { Case { 44100.0, 20000.0, 24100.0, 102.9 }, Case { 48000.0, 20000.0, 28000.0, 106.9 },
                           Case { 96000.0, 20000.0, 76000.0, 114.5 } })
    {
        const double twice = 2.0 * k.rate;   // HB runs at twice the base rate
        double worstPass = 0.0, worstStop = -1000.0;
        for (double f = 0.0; f <= k.passTo; f += 25.0)
            worstPass = std::max (worstPass, std::abs (dB (response (os::HB(), f / twice))));
        for (double f = k.stopFrom; f <= k.rate; f += 25.0)
            worstStop = std::max (worstStop, dB (response (os::HB(), f / twice)));
        EXPECT_LT (worstPass, 0.0001) << k.rate;
        EXPECT_LT (worstStop, -k.minStopDb) << k.rate;
    }

    const double rate = 48000.0, quad = 4.0 * rate;
    double worstPass = 0.0, worstStop = -1000.0;
    for (double f = 0.0; f <= 20000.0; f += 25.0)
        worstPass = std::max (worstPass, std::abs (dB (response (os::HB2(), f / quad))));
    for (double f = 2.0 * rate - 20000.0; f <= 2.0 * rate; f += 25.0)
        worstStop = std::max (worstStop, dB (response (os::HB2(), f / quad)));
    EXPECT_LT (worstPass, 0.00001);
    EXPECT_LT (worstStop, -120.59);   // the stopband ripple peaks at -120.596 dB
}

TEST (Oversampler, ImpulseIsCentredAt80AndPassesDC)
{
    Oversampler o;
    std::vector<double> h;
    for (int n = 0; n < 200; ++n)
        h.push_back (o.step (n == 0 ? 1.0 : 0.0, [] (double v, int) { return v; }));

    const auto peak = std::max_element (h.begin(), h.end(), [] (double a, double b) { return std::abs (a) < std::abs (b); });
    EXPECT_EQ (peak - h.begin(), Oversampler::latency);
    for (int k = 1; k < 80; ++k)
        EXPECT_NEAR (h[(size_t) (80 + k)], h[(size_t) (80 - k)], 1.0e-15) << k;
    EXPECT_NEAR (std::accumulate (h.begin(), h.end(), 0.0), 1.0, 1.0e-12);

    Oversampler dc;
    double y = 0.0;
    for (int n = 0; n < 400; ++n)
        y = dc.step (1.0, [] (double v, int) { return v; });
    EXPECT_NEAR (y, 1.0, 1.0e-12);
}

TEST (Oversampler, PhasesComeInTimeOrderAtFourTimesTheRate)
{
    Oversampler o;
    std::vector<int> phases;
    std::vector<double> values;
    const double f = 1000.0 / 48000.0;
    for (int n = 0; n < 300; ++n)
        o.step (std::sin (2.0 * pi * f * n), [&] (double v, int phase) {
            phases.push_back (phase);
            values.push_back (v);
            return v;
        });
    for (size_t k = 0; k < phases.size(); ++k)
        ASSERT_EQ (phases[k], (int) (k % 4));
    // fn sees the input 40 base samples late, at four times the rate.
    for (size_t k = 400; k < values.size(); ++k)
        ASSERT_NEAR (values[k], std::sin (2.0 * pi * f * ((double) k / 4.0 - Oversampler::innerDelay)), 1.0e-4) << k;
}

TEST (Oversampler, ResetGivesSilence)
{
    Oversampler o;
    std::mt19937 rng (7);
    std::uniform_real_distribution<double> noise (-1.0, 1.0);
    for (int n = 0; n < 500; ++n)
        o.step (noise (rng), [] (double v, int) { return std::tanh (3.0 * v); });
    o.reset();
    for (int n = 0; n < 300; ++n)
        ASSERT_EQ (o.step (0.0, [] (double v, int) { return std::tanh (3.0 * v); }), 0.0);
}

TEST (Oversampler, CountersWrapWithoutAClick)
{
    Oversampler o;
    const double f = 997.0 / 48000.0;
    double worst = 0.0;
    for (int n = 0; n < 70000; ++n)
    {
        const double y = o.step (0.5 * std::sin (2.0 * pi * f * n), [] (double v, int) { return v; });
        if (n > 200)
            worst = std::max (worst, std::abs (y - 0.5 * std::sin (2.0 * pi * f * (n - Oversampler::latency))));
    }
    EXPECT_LT (worst, 1.0e-5);
}

} // namespace
