#include "CrestelPeak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

using crestel::Peak;

namespace
{

const double pi = 3.14159265358979323846;

double dB (double x) { return 20.0 * std::log10 (x); }

// A cleared measure on the heap (it is several kilobytes).
std::unique_ptr<Peak> freshPeak()
{
    auto p = std::make_unique<Peak>();
    p->clear();
    return p;
}

// Magnitude response of TOPH at f cycles per sample.
double tophResponse (double f)
{
    std::complex<double> r = 0.0;
    for (int k = 0; k < 65; ++k)
        r += crestel::tables().TOPH[k] * std::polar (1.0, -2.0 * pi * f * k);
    return std::abs (r);
}

// Gain of the first stage's half-way point for a tone at f cycles per sample.
double halfWayGain (double f)
{
    double g = 0.0;
    for (int k = 0; k < 128; ++k)
        g += crestel::tables().H1[k] * std::cos (2.0 * pi * f * (k - 63.5));
    return g;
}

//==============================================================================
TEST (PeakTables, BesselAtTheWindowShapes)
{
    const std::pair<double, double> cases[] = { { 0.0, 1.0 }, { 6.0, 67.23440697647796 }, { 5.65, 48.90371266768244 },
                                                { 1.0, 1.2660658777520082 } };
    for (auto [x, i0] : cases)
        EXPECT_NEAR (crestel::Tables::bessel (x), i0, 1.0e-14 * i0) << x;
}

TEST (PeakTables, HalfTapsOfFifteen)
{
    const auto h = crestel::halfTaps (15, 6.0);
    ASSERT_EQ (h.size(), 8u);
    const double first[] = { -0.0013513617448670861, 0.02541250549035178, -0.12535937290765348, 0.6012982291621688 };
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_NEAR (h[(size_t) k], first[k], 1.0e-15) << k;
        EXPECT_EQ (h[(size_t) k], h[(size_t) (7 - k)]) << k;
    }
    EXPECT_NEAR (std::accumulate (h.begin(), h.end(), 0.0), 1.0, 1.0e-15);
}

TEST (PeakTables, StagesAreHalfTapsAddingUpToOne)
{
    const auto& t = crestel::tables();
    struct Stage { const double* taps; int N; };
    for (const auto& s : { Stage { t.H1, 255 }, Stage { t.H2, 15 }, Stage { t.H3, 11 } })
    {
        const auto h = crestel::halfTaps (s.N, 6.0);
        ASSERT_EQ ((int) h.size(), (s.N + 1) / 2);
        double sum = 0.0;
        for (size_t k = 0; k < h.size(); ++k)
        {
            EXPECT_EQ (s.taps[k], h[k]) << "N " << s.N << " k " << k;
            EXPECT_EQ (h[k], h[h.size() - 1 - k]) << "N " << s.N << " k " << k;
            sum += s.taps[k];
        }
        EXPECT_NEAR (sum, 1.0, 1.0e-14) << s.N;
    }
    EXPECT_EQ (&crestel::tables(), &t);   // built once
}

TEST (PeakTables, FirstStageHalfWayPoint)
{
    double worst = 0.0;
    for (double f = 0.0; f <= 0.485; f += 0.0005)
        worst = std::max (worst, std::abs (dB (halfWayGain (f))));
    EXPECT_LT (worst, 0.02);
    EXPECT_NEAR (dB (halfWayGain (0.49)), -0.8, 0.05);
}

TEST (PeakTables, TopBandFilterShape)
{
    const auto& t = crestel::tables();
    EXPECT_EQ (sizeof (t.TOPH) / sizeof (t.TOPH[0]), 65u);
    for (int k = 0; k < 65; ++k)
        EXPECT_EQ (std::abs (t.TOPH[k]), std::abs (t.TOPH[64 - k])) << k;
    EXPECT_GT (t.TOPH[32], 0.0);
    EXPECT_NEAR (tophResponse (0.5), 1.0, 1.0e-12);

    struct Point { double f, db, tolerance; };
    for (const auto& p : { Point { 0.43, -63.0, 1.0 }, Point { 0.45, -12.0, 0.2 }, Point { 0.47, -1.4, 0.1 } })
        EXPECT_NEAR (dB (tophResponse (p.f)), p.db, p.tolerance) << p.f;
    for (double f = 0.48; f <= 0.5; f += 0.0005)
        EXPECT_LT (std::abs (dB (tophResponse (f))), 0.15) << f;
    for (double f = 0.0; f <= 0.42; f += 0.0005)
        EXPECT_LT (dB (tophResponse (f)), -60.0) << f;
}

TEST (PeakTables, TopBandReadsTheDelayLine)
{
    // topBand is TOPH applied to the 65 newest samples, centred 32 back.
    const auto& t = crestel::tables();
    std::mt19937 rng (7);
    std::uniform_real_distribution<double> u (-1.0, 1.0);
    std::vector<double> dl (300);
    for (auto& v : dl)
        v = u (rng);
    for (int top : { 64, 100, 299 })
    {
        double direct = 0.0;
        for (int k = 0; k < 65; ++k)
            direct += t.TOPH[k] * dl[(size_t) (top - k)];
        EXPECT_NEAR (crestel::topBand (dl.data(), top), direct, 1.0e-14) << top;
    }
}

//==============================================================================
TEST (PeakMeasure, DelaysAddUp)
{
    EXPECT_EQ (crestel::TPD, 65);
    EXPECT_EQ (crestel::TOPD, 32);
    EXPECT_EQ (crestel::TPK, crestel::TOPD + crestel::TPD + 1);
}

TEST (PeakMeasure, ConstantInputReadsItsMagnitude)
{
    for (double c : { 0.0, 1.0, -1.0, 0.5, -0.25, 1.0e-3, 123.0 })
    {
        auto p = freshPeak();
        for (int n = 0; n < 600; ++n)
        {
            const double r = p->run (c);
            if (n >= 300)
            {
                ASSERT_NEAR (r, std::abs (c), 1.0e-12 * std::abs (c) + 1.0e-300) << "c " << c << " n " << n;
            }
        }
    }
}

TEST (PeakMeasure, QuarterRateSineAtFortyFiveDegrees)
{
    // Samples at +-0.7071; the crests of 1.0 lie half way between samples 2k and 2k + 1.
    auto p = freshPeak();
    int crests = 0;
    for (int n = 0; n < 1200; ++n)
    {
        const double r = p->run (std::sin (pi * n / 2.0 + pi / 4.0));
        const int end = n - crestel::TPD;   // the stretch is (end - 1, end]
        if (n < 400)
            continue;
        if (end % 2 != 0)
        {
            EXPECT_NEAR (r, 1.0, 1.0e-4) << n;
            ++crests;
        }
        else
        {
            EXPECT_NEAR (r, std::sqrt (0.5), 1.0e-4) << n;
        }
    }
    EXPECT_EQ (crests, 400);
}

TEST (PeakMeasure, SingleSampleComesBackExactlyAfterTheDelay)
{
    for (double v : { 1.0, -1.0, 0.5 })
    {
        auto p = freshPeak();
        for (int n = 0; n < 200; ++n)
        {
            const double r = p->run (n == 0 ? v : 0.0);
            if (n < crestel::TPD)
            {
                EXPECT_LT (r, 0.25 * std::abs (v)) << "v " << v << " n " << n;
            }
            else if (n == crestel::TPD)
            {
                EXPECT_EQ (r, std::abs (v)) << v;
            }
        }
    }
}

TEST (PeakMeasure, ClearForgetsEverything)
{
    std::mt19937 rng (3);
    std::normal_distribution<double> g;
    std::vector<double> x (700);
    for (auto& v : x)
        v = g (rng);

    auto used = freshPeak();
    for (double v : x)
        used->run (v * 3.0);
    used->clear();

    const auto* bytes = reinterpret_cast<const unsigned char*> (used.get());
    EXPECT_TRUE (std::all_of (bytes, bytes + sizeof (Peak), [] (unsigned char c) { return c == 0; }));

    auto fresh = freshPeak();
    for (double v : x)
        ASSERT_EQ (used->run (v), fresh->run (v));
}

//==============================================================================
// The gain computer's true-peak path as a property: with the top band split off and added
// back 1.5 times from its sliding maximum, the wave's true peak is never missed. A crest in
// the last eighth of a stretch is read by the next stretch (its parabola needs the point
// after it), and the gain computer's window holds both, so stretch j is judged by the
// readings of stretches j and j + 1. Tones within 0.0015 of half the rate beat more slowly
// than the hold and are left out.

// A band-limited test signal known in closed form: a sum of cosines under half the rate.
struct Wave
{
    std::vector<double> w, a, ph;

    double at (double t) const
    {
        double s = 0.0;
        for (size_t k = 0; k < w.size(); ++k)
            s += a[k] * std::cos (w[k] * t + ph[k]);
        return s;
    }

    // Highest |x| over [j, j + 1]: 32 points per sample, then the parabola through the best three.
    double truePeak (int j) const
    {
        constexpr int P = 32;
        double v[P + 1];
        for (int i = 0; i <= P; ++i)
            v[i] = std::abs (at (j + (double) i / P));
        const int b = (int) (std::max_element (v, v + P + 1) - v);
        if (b == 0 || b == P)
            return v[b];
        const double d = v[b - 1] - 2.0 * v[b] + v[b + 1];
        return d < 0.0 ? v[b] - (v[b - 1] - v[b + 1]) * (v[b - 1] - v[b + 1]) / (8.0 * d) : v[b];
    }
};

enum class Kind { tone, topTone, multi, lowNoise };

constexpr double highest = 0.498;   // cycles per sample

Wave makeWave (Kind kind, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> u (0.0, 1.0);
    Wave s;
    auto add = [&] (double f, double amp) {
        s.w.push_back (2.0 * pi * f);
        s.a.push_back (amp);
        s.ph.push_back (2.0 * pi * u (rng));
    };
    switch (kind)
    {
        case Kind::tone:     add (0.001 + (highest - 0.001) * u (rng), 1.0); break;
        case Kind::topTone:  add (0.42 + (highest - 0.42) * u (rng), 1.0); break;
        case Kind::multi:    for (int k = 0; k < 24; ++k) add (highest * u (rng), u (rng)); break;
        case Kind::lowNoise: for (int k = 0; k < 48; ++k) add (0.25 * u (rng), u (rng)); break;
    }
    return s;
}

class TruePeakBound : public ::testing::TestWithParam<double>
{
};

TEST_P (TruePeakBound, ReadingNeverUnderTheTruePeak)
{
    const double fs = GetParam();
    const int AH = 65 + (int) std::lround (0.0025 * fs);
    constexpr int RB = 1024, total = 2400, from = 400;
    // The gain computer always adds 0.05 dB of room to the reading; the ripple of the short
    // later stages (about 0.02 dB each) must stay inside it.
    const double tolerance = 1.0 - std::pow (10.0, -0.05 / 20.0);

    double worst = 1.0e9, worstSingle = 1.0e9;   // smallest (reading - true peak) / true peak
    const char* worstKind = "";
    const std::pair<Kind, const char*> kinds[] = { { Kind::tone, "tone" }, { Kind::topTone, "top tone" },
                                                   { Kind::multi, "multi-tone" }, { Kind::lowNoise, "low noise" } };
    for (auto [kind, name] : kinds)
    {
        for (unsigned seed = 1; seed <= 16; ++seed)
        {
            const Wave s = makeWave (kind, seed * 101u + (unsigned) fs);
            auto p = freshPeak();
            std::vector<double> dl (2 * RB, 0.0), tallHist;
            double previous = 0.0;
            int w = 0;
            for (int n = 0; n < total; ++n)
            {
                const double x = s.at (n);
                dl[(size_t) w] = dl[(size_t) (w + RB)] = x;
                const int top = w + RB;
                const double h = crestel::topBand (dl.data(), top);
                const double r = p->run (dl[(size_t) (top - 32)] - h);
                w = (w + 1) & (RB - 1);

                // The sliding maximum of |h| over the last AH samples, the plain way.
                tallHist.push_back (std::abs (h));
                const auto first = tallHist.end() - std::min ((int) tallHist.size(), AH);
                const double reading = r + 1.5 * *std::max_element (first, tallHist.end());

                // reading covers the stretch from sample n - TPK; previous the one before.
                const int j = n - crestel::TPK - 1;
                const double both = std::max (previous, reading);
                const double single = previous;
                previous = reading;
                if (j < from)
                    continue;

                const double tp = s.truePeak (j);
                const double margin = (both - tp) / tp;
                worstSingle = std::min (worstSingle, (single - tp) / tp);
                if (margin < worst)
                {
                    worst = margin;
                    worstKind = name;
                }
                ASSERT_GE (margin, -tolerance) << name << " seed " << seed << " n " << n;
            }
        }
    }
    std::cout << "[ margin   ] fs " << fs << ": worst (reading - true peak) / true peak " << worst << " ("
              << dB (1.0 + worst) << " dB, " << worstKind << "); one stretch alone " << worstSingle << " ("
              << dB (1.0 + worstSingle) << " dB)\n";
}

INSTANTIATE_TEST_SUITE_P (Rates, TruePeakBound, ::testing::Values (44100.0, 48000.0, 96000.0));

} // namespace
