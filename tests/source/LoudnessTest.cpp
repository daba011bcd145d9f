#include "CrestelLoudness.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using crestel::Loudness;

namespace
{

const double pi = 3.14159265358979323846;
constexpr int chunk = 128;   // the frame's largest block

double fromDb (double db) { return std::pow (10.0, db / 20.0); }

struct Stereo
{
    std::vector<float> l, r;
    size_t size() const { return l.size(); }
};

// Tone segments: each (seconds, peak dBFS); a level of -inf dB is silence.
Stereo tones (double fs, double hz, std::initializer_list<std::pair<double, double>> segments, bool rightToo = true)
{
    Stereo s;
    for (auto [seconds, db] : segments)
    {
        const auto n = (size_t) std::lround (seconds * fs);
        const double amp = std::isfinite (db) ? fromDb (db) : 0.0;
        for (size_t i = 0; i < n; ++i)
        {
            const double t = (double) s.l.size() / fs;
            const auto v = (float) (amp * std::sin (2.0 * pi * hz * t));
            s.l.push_back (v);
            s.r.push_back (rightToo ? v : 0.0f);
        }
    }
    return s;
}

// Pink-ish noise (three one-pole bands over white noise), independent per channel.
Stereo pinkNoise (double fs, double seconds, double rmsDb, unsigned seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<double> g;
    Stereo s;
    const auto n = (size_t) std::lround (seconds * fs);
    for (auto* ch : { &s.l, &s.r })
    {
        double b0 = 0, b1 = 0, b2 = 0;
        for (size_t i = 0; i < n; ++i)
        {
            const double w = g (rng);
            b0 = 0.99765 * b0 + w * 0.0990460;
            b1 = 0.96300 * b1 + w * 0.2965164;
            b2 = 0.57000 * b2 + w * 1.0526913;
            ch->push_back ((float) ((b0 + b1 + b2 + w * 0.1848) * 0.1 * fromDb (rmsDb)));
        }
    }
    return s;
}

struct Reading
{
    size_t at;   // samples measured so far
    double m, s, i;
};

// Runs a signal through a started meter in chunks cut at every piece end, so that a reading
// is seen after each piece; calls back after every chunk.
void feed (Loudness& meter, const Stereo& x, const std::function<void (size_t, double)>& after)
{
    const size_t piece = (size_t) meter.pieceLength();
    size_t pos = 0;
    while (pos < x.size())
    {
        const size_t toPiece = piece - pos % piece;
        const size_t n = std::min ({ (size_t) chunk, toPiece, x.size() - pos });
        const double tp = meter.process (x.l.data() + pos, x.r.data() + pos, (int) n);
        pos += n;
        after (pos, tp);
    }
}

std::unique_ptr<Loudness> started (double fs)
{
    auto m = std::make_unique<Loudness>();
    m->start (fs);
    return m;
}

//==============================================================================
TEST (LoudnessMeter, PieceLength)
{
    const std::pair<double, int> cases[] = { { 44100.0, 1103 }, { 48000.0, 1200 }, { 88200.0, 2205 },
                                             { 96000.0, 2400 }, { 22050.0, 551 },  { 10.0, 1 } };
    for (auto [fs, sub] : cases)
        EXPECT_EQ (started (fs)->pieceLength(), sub) << fs;
}

TEST (LoudnessMeter, StartsAtNothing)
{
    auto m = started (48000.0);
    EXPECT_EQ (m->momentary(), -200.0);
    EXPECT_EQ (m->shortTerm(), -200.0);
    EXPECT_EQ (m->integrated(), -200.0);
}

TEST (LoudnessMeter, SilenceStaysAtNothing)
{
    for (double fs : { 44100.0, 48000.0 })
    {
        auto m = started (fs);
        feed (*m, tones (fs, 997.0, { { 5.0, -INFINITY } }), [&] (size_t at, double tp) {
            ASSERT_EQ (tp, 0.0) << at;
            ASSERT_EQ (m->momentary(), -200.0) << at;
            ASSERT_EQ (m->shortTerm(), -200.0) << at;
            ASSERT_EQ (m->integrated(), -200.0) << at;
        });
    }
}

TEST (LoudnessMeter, SineAtMinusTwentyFromEachWindowOn)
{
    const double fs = 48000.0;
    struct Case { bool both; double lufs; };
    for (const auto& c : { Case { true, -20.0 }, Case { false, -20.0 - 10.0 * std::log10 (2.0) } })
    {
        auto m = started (fs);
        const auto x = tones (fs, 997.0, { { 6.0, -20.0 } }, c.both);
        const size_t momentAt = 19200, shortAt = 144000;   // 400 ms and 3 s
        feed (*m, x, [&] (size_t at, double tp) {
            if (at > 256)
            {
                EXPECT_NEAR (tp, 0.1, 0.001) << at;   // -20 dBFS
            }
            // Until a window is full its missing pieces count as silence.
            const double pieces = std::floor ((double) at / 1200.0);
            if (at >= momentAt)
            {
                ASSERT_NEAR (m->momentary(), c.lufs, 0.02) << at;
                ASSERT_NEAR (m->integrated(), c.lufs, 0.02) << at;
            }
            else
            {
                if (pieces >= 1)
                {
                    ASSERT_NEAR (m->momentary(), c.lufs + 10.0 * std::log10 (pieces / 16.0), 0.05) << at;
                }
                ASSERT_EQ (m->integrated(), -200.0) << at;
            }
            if (at >= shortAt)
            {
                ASSERT_NEAR (m->shortTerm(), c.lufs, 0.02) << at;
            }
            else if (pieces >= 1)
            {
                ASSERT_NEAR (m->shortTerm(), c.lufs + 10.0 * std::log10 (pieces / 120.0), 0.05) << at;
            }
        });
    }
}

TEST (LoudnessMeter, ResetIntegratedComesBackAfterOneBlock)
{
    const double fs = 48000.0;
    auto m = started (fs);
    const auto x = tones (fs, 997.0, { { 8.0, -20.0 } });
    const size_t resetAt = 240000, backAt = resetAt + 19200;   // at 5 s, then 400 ms later
    bool done = false;
    feed (*m, x, [&] (size_t at, double) {
        if (at >= resetAt && ! done)
        {
            ASSERT_NEAR (m->integrated(), -20.0, 0.02);
            m->resetIntegrated();
            done = true;
            EXPECT_EQ (m->integrated(), -200.0);
        }
        if (at > 144000)
        {
            ASSERT_NEAR (m->momentary(), -20.0, 0.02) << at;
            ASSERT_NEAR (m->shortTerm(), -20.0, 0.02) << at;
        }
        if (done && at < backAt)
        {
            ASSERT_EQ (m->integrated(), -200.0) << at;
        }
        if (at >= backAt)
        {
            ASSERT_NEAR (m->integrated(), -20.0, 0.02) << at;
        }
    });
    EXPECT_TRUE (done);
}

TEST (LoudnessMeter, IntegratedForgetsWhatCameBeforeTheReset)
{
    // -10 dBFS for 4 s, reset, then -30 dBFS: only the quiet part counts afterwards.
    const double fs = 44100.0;
    auto m = started (fs);
    const double seconds = 160 * 1103 / fs;   // a whole number of pieces, so that none is shared
    feed (*m, tones (fs, 1000.0, { { seconds, -10.0 } }), [] (size_t, double) {});
    EXPECT_NEAR (m->integrated(), -10.0, 0.05);
    m->resetIntegrated();
    feed (*m, tones (fs, 1000.0, { { 6.0, -30.0 } }), [] (size_t, double) {});
    EXPECT_NEAR (m->integrated(), -30.0, 0.05);
}

TEST (LoudnessMeter, TruePeakOfTheOutput)
{
    // A full-scale quarter-rate sine sampled at +-0.7071 on the left: the wave reaches 1.0.
    auto m = started (48000.0);
    std::vector<float> l (4096), r (4096, 0.0f);
    for (size_t i = 0; i < l.size(); ++i)
        l[i] = (float) std::sin (pi * (double) i / 2.0 + pi / 4.0);
    for (size_t pos = 0; pos < l.size(); pos += chunk)
    {
        const double tp = m->process (l.data() + pos, r.data() + pos, chunk);
        if (pos >= 512)   // past the onset, whose step rings over 1
        {
            EXPECT_NEAR (tp, 1.0, 1.0e-4) << pos;
        }
    }
}

TEST (LoudnessMeter, RunawayBlocksAreForgotten)
{
    const double fs = 48000.0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A huge but finite sample is measured and dies away in the filters; the others are dropped.
    struct Case { const char* name; float bad; size_t settled; };
    for (const auto& c : { Case { "not a number", nan, 0 }, Case { "huge", 1.0e10f, 14400 },
                           Case { "infinite", INFINITY, 0 } })
    {
        auto m = started (fs);
        const auto x = tones (fs, 997.0, { { 1.0, -20.0 } });
        feed (*m, x, [] (size_t, double) {});

        std::vector<float> bad (chunk, 0.0f);
        bad[10] = c.bad;
        EXPECT_EQ (m->process (bad.data(), bad.data(), chunk), 0.0) << c.name;

        // The true peak is sane at once, the loudness once the bad piece has left the windows.
        const auto y = tones (fs, 997.0, { { 4.0, -20.0 } });
        feed (*m, y, [&] (size_t at, double tp) {
            ASSERT_LT (tp, 0.1 + 0.001) << c.name << " " << at;
            if (at > 19200 + 1200 + c.settled)
            {
                ASSERT_NEAR (m->momentary(), -20.0, 0.02) << c.name << " " << at;
            }
            if (at > 144000 + 1200 + c.settled)
            {
                ASSERT_NEAR (m->shortTerm(), -20.0, 0.02) << c.name << " " << at;
            }
        });
    }
}

//==============================================================================
// Against libebur128 as an independent reference, over signals and rates.

struct RefCase
{
    const char* name;
    std::function<Stereo (double fs)> make;
    double steadyFrom;   // seconds after which every window holds one level (0: always)
    std::vector<double> changes;   // times of level changes, seconds
};

class AgainstLibebur128 : public ::testing::TestWithParam<std::tuple<double, int>>
{
};

const std::vector<RefCase>& refCases()
{
    static const std::vector<RefCase> cases = {
        { "1 kHz at -18 dBFS", [] (double fs) { return tones (fs, 1000.0, { { 8.0, -18.0 } }); }, 0.0, {} },
        { "60 Hz at -6 dBFS", [] (double fs) { return tones (fs, 60.0, { { 8.0, -6.0 } }); }, 0.0, {} },
        { "12 kHz on the left", [] (double fs) { return tones (fs, 12000.0, { { 8.0, -12.0 } }, false); }, 0.0, {} },
        { "pink noise", [] (double fs) { return pinkNoise (fs, 10.0, -20.0, 11u); }, 0.0, {} },
        { "level sequence",
          [] (double fs) {
              return tones (fs, 440.0, { { 4.0, -30.0 }, { 4.0, -12.0 }, { 4.0, -45.0 }, { 4.0, -80.0 }, { 4.0, -20.0 } });
          },
          0.0, { 4.0, 8.0, 12.0, 16.0 } },
    };
    return cases;
}

TEST_P (AgainstLibebur128, MomentaryShortTermIntegrated)
{
    // Not a structured binding: C++17 does not let the lambda below capture one (clang holds to that).
    const double fs = std::get<0> (GetParam());
    const RefCase& c = refCases()[(size_t) std::get<1> (GetParam())];
    const Stereo x = c.make (fs);

    ebur128_state* ref = ebur128_init (2, (unsigned long) fs, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I);
    ASSERT_NE (ref, nullptr);
    auto m = started (fs);

    // Near a level change the readings hang on exact timing: a window holding the change by a
    // few samples differs with its length (17648 against 17640 samples at 44.1 kHz), and while
    // few loud blocks are in, the relative gate can sit on the quiet blocks' bin, which is then
    // judged by its centre here and by each block's own power there.
    auto nearChange = [&] (double t, double window) {
        for (double ch : c.changes)
            if (t > ch - 0.01 && t < ch + window + 0.01)
                return true;
        return false;
    };

    double worstM = 0, worstS = 0, worstI = 0;
    size_t fed = 0;
    std::vector<float> inter;
    feed (*m, x, [&] (size_t at, double) {
        inter.clear();
        for (size_t i = fed; i < at; ++i)
        {
            inter.push_back (x.l[i]);
            inter.push_back (x.r[i]);
        }
        ebur128_add_frames_float (ref, inter.data(), at - fed);
        fed = at;
        if (at % (size_t) m->pieceLength() != 0)
            return;

        const double t = (double) at / fs;
        double rm = 0, rs = 0, ri = 0;
        ebur128_loudness_momentary (ref, &rm);
        ebur128_loudness_shortterm (ref, &rs);
        ebur128_loudness_global (ref, &ri);
        if (t >= 0.4 && ! nearChange (t, 0.4) && std::isfinite (rm))
        {
            worstM = std::max (worstM, std::abs (m->momentary() - rm));
            EXPECT_NEAR (m->momentary(), rm, 0.05) << c.name << " t " << t;
        }
        if (t >= 3.0 && ! nearChange (t, 3.0) && std::isfinite (rs))
        {
            worstS = std::max (worstS, std::abs (m->shortTerm() - rs));
            EXPECT_NEAR (m->shortTerm(), rs, 0.05) << c.name << " t " << t;
        }
        if (t >= 1.0 && ! nearChange (t, 2.0) && std::isfinite (ri))
        {
            worstI = std::max (worstI, std::abs (m->integrated() - ri));
            EXPECT_NEAR (m->integrated(), ri, 0.05) << c.name << " t " << t;
        }
    });
    ebur128_destroy (&ref);
    std::cout << "[ ebur128  ] " << c.name << " at " << fs << ": worst |difference| M " << worstM << ", S " << worstS
              << ", I " << worstI << " LU\n";
}

INSTANTIATE_TEST_SUITE_P (SignalsAndRates, AgainstLibebur128,
                          ::testing::Combine (::testing::Values (44100.0, 48000.0), ::testing::Range (0, 5)));

//==============================================================================
// EBU Tech 3341 minimum requirements, generated here.

class Tech3341 : public ::testing::TestWithParam<double>
{
};

TEST_P (Tech3341, SteadyTones)
{
    const double fs = GetParam();
    for (double db : { -23.0, -33.0 })
    {
        auto m = started (fs);
        feed (*m, tones (fs, 1000.0, { { 20.0, db } }), [&] (size_t at, double) {
            if ((double) at >= 0.4 * fs)
            {
                ASSERT_NEAR (m->momentary(), db, 0.1) << at;
            }
            if ((double) at >= 3.0 * fs)
            {
                ASSERT_NEAR (m->shortTerm(), db, 0.1) << at;
            }
        });
        EXPECT_NEAR (m->integrated(), db, 0.1) << db;
    }
}

TEST_P (Tech3341, GatedSequences)
{
    const double fs = GetParam();
    const Stereo sequences[] = {
        tones (fs, 1000.0, { { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 } }),
        tones (fs, 1000.0, { { 10.0, -72.0 }, { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 }, { 10.0, -72.0 } }),
    };
    for (const auto& x : sequences)
    {
        auto m = started (fs);
        feed (*m, x, [] (size_t, double) {});
        EXPECT_NEAR (m->integrated(), -23.0, 0.1) << x.size();
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, Tech3341, ::testing::Values (44100.0, 48000.0));

} // namespace
