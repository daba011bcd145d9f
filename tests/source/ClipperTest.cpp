/*
 * Pins down a stereo clipper from its curves up to the whole stage. The curve tests fix each cut,
 * the amount added to a sample, and its antiderivative F; Adaa::flat uses both to average the cut
 * between successive inputs and then filters that average with an eight-tap correction. The stage
 * tests run signals through ClipStage and expect the input of 81 samples earlier plus a
 * band-limited cut. ClipStage::process overwrites its samples and keeps state between calls, so
 * the stage tests start from freshStage, which sets the rate first.
 */
#include "CrestelClipper.h"
#include "BwExact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

using crestel::Adaa;
using crestel::ClipStage;
using Mode = ClipStage::Mode;

constexpr double pi = 3.14159265358979323846;
// Latency of the stage in samples. Lookups of the form i - lateBy are only valid from i = lateBy
// on, and the alignment test further down spells out 80, 81 and 82, so it has to change together
// with this value.
constexpr int lateBy = ClipStage::delay;

/** Noise in -1..1 from a fixed seed (xorshift64), the same on every platform. */
struct Noise
{
    // Generator state, which must start non-zero: xorshift maps 0 to 0, and next() would then
    // return -1 for ever.
    uint64_t s;
    double next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The shift keeps the top 53 bits, which a double holds exactly. Dividing by 2^53 gives 0
        // up to but not including 1, so the result can be -1 but never quite 1.
        return (double) (s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
    }
};

std::vector<double> sine (double amp, double freq, double fs, int n, double phase = 0.0)
{
    std::vector<double> v ((size_t) n);
    for (int i = 0; i < n; ++i)
        v[(size_t) i] = amp * std::sin (2.0 * pi * freq * i / fs + phase);
    return v;
}

std::vector<double> noise (double amp, uint64_t seed, int n)
{
    Noise g { seed };
    std::vector<double> v ((size_t) n);
    for (auto& x : v)
        x = amp * g.next();
    return v;
}

std::vector<double> impulse (double amp, int at, int n)
{
    std::vector<double> v ((size_t) n, 0.0);
    v[(size_t) at] = amp;
    return v;
}

std::vector<double> scaled (const std::vector<double>& v, double k)
{
    auto out = v;
    for (auto& x : out)
        x *= k;
    return out;
}

struct StageOut
{
    std::vector<double> l, r;
    // Starts at unity gain; the stage only ever lowers it, so 1.0 after a run means that nothing
    // was cut.
    double lowest = 1.0;
};

/** Runs both channels through the stage, one sample at a time, in blocks of 128. */
StageOut runStage (ClipStage& stage, const std::vector<double>& l, const std::vector<double>& r, Mode mode)
{
    StageOut out;
    out.l = l;
    out.r = r;
    for (size_t i = 0; i < l.size(); ++i)
    {
        stage.process (out.l[i], out.r[i], mode, out.lowest);
        if ((i & 127) == 127)
            stage.endBlock();
    }
    return out;
}

std::unique_ptr<ClipStage> freshStage (double fs)
{
    auto s = std::make_unique<ClipStage>();
    s->setRate (fs);
    return s;
}

// Largest magnitude from index from onwards; an empty range gives 0.
double peakOf (const std::vector<double>& v, size_t from = 0)
{
    double m = 0.0;
    for (size_t i = from; i < v.size(); ++i)
        m = std::max (m, std::abs (v[i]));
    return m;
}

//==============================================================================
// The two curves and their antiderivatives.

TEST (ClipperCurves, WorkedValues)
{
    // Expected values are for the cut, not for the output: the output is v + cut. On the transient
    // curve at 2.0, the cut is -0.369 * 2 = -0.738. Its F adds the flat part up to 1 / 0.631,
    // -0.5848^2 / 2 = -0.17099, to the floor part, -0.1845 * (4 - 2.51155) = -0.27462, which makes
    // -0.44561.
    struct Row { const char* name; double (*cut) (double); double (*F) (double); double v, cut_, F_; };
    const Row rows[] = {
        { "soft under knee", crestel::softCut, crestel::softF, 0.4, 0.0, 0.0 },
        { "soft at knee", crestel::softCut, crestel::softF, 0.5, 0.0, 0.0 },
        { "soft 0.75", crestel::softCut, crestel::softF, 0.75, -0.0062375933349507287, -0.00039379745684671614 },
        { "soft 1.4", crestel::softCut, crestel::softF, 1.4, -0.2145652596398116, -0.053637527308747979 },
        { "soft -1.4", crestel::softCut, crestel::softF, -1.4, 0.2145652596398116, -0.053637527308747979 },
        { "soft 3", crestel::softCut, crestel::softF, 3.0, -1.6069318582406745, -1.4333238582478559 },
        { "soft -8", crestel::softCut, crestel::softF, -8.0, 6.6000001039994673, -21.936449169453794 },
        { "transient under level", crestel::transientCut, crestel::transientF, 0.9, 0.0, 0.0 },
        { "transient at level", crestel::transientCut, crestel::transientF, 1.0, 0.0, 0.0 },
        { "transient flat part", crestel::transientCut, crestel::transientF, 1.2, -0.2, -0.02 },
        { "transient flat part negative", crestel::transientCut, crestel::transientF, -1.2, 0.2, -0.02 },
        { "transient floor 2", crestel::transientCut, crestel::transientF, 2.0, -0.738, -0.44560697305863708 },
        { "transient floor -3", crestel::transientCut, crestel::transientF, -3.0, 1.107, -1.3681069730586371 },
    };
    for (const auto& r : rows)
    {
        EXPECT_NEAR (r.cut (r.v), r.cut_, 1e-14) << r.name;
        EXPECT_NEAR (r.F (r.v), r.F_, 1e-14) << r.name;
    }
}

TEST (ClipperCurves, SoftCurveBendsTowardsOnePointFour)
{
    double last = 0.0;
    for (double v = 0.0; v <= 50.0; v += 0.01)
    {
        const double y = v + crestel::softCut (v);
        EXPECT_LE (y, 1.4 + 1e-13) << v;   // rounding of v + cut once the curve is flat
        // The output may level off but must not fall as the input grows; the small allowance
        // covers rounding only.
        EXPECT_GE (y, last - 1e-13) << v;
        if (v <= 0.5)
        {
            // Exact equality, since the cut has to be a true zero up to the knee and not merely
            // tiny; the stage's bit-exact delay test rests on this.
            EXPECT_EQ (y, v) << v;
        }
        last = y;
    }
    // At 8 the cut is -6.6000001, so the output is about 1e-7 short of 1.4: the curve approaches
    // its limit without having reached it here.
    EXPECT_NEAR (8.0 + crestel::softCut (8.0), 1.4, 2e-7);
}

TEST (ClipperCurves, TransientCurveIsFlatAtOneThenFourDecibelsUnder)
{
    struct Row { double v, y; };
    const Row rows[] = {
        { 0.5, 0.5 }, { 1.0, 1.0 }, { 1.2, 1.0 }, { 1.5, 1.0 }, { 1.58, 1.0 },
        { 1.6, 0.631 * 1.6 }, { 3.0, 0.631 * 3.0 }, { 10.0, 6.31 },
    };
    for (const auto& r : rows)
    {
        EXPECT_NEAR (r.v + crestel::transientCut (r.v), r.y, 1e-14) << r.v;
        EXPECT_NEAR (-r.v + crestel::transientCut (-r.v), -r.y, 1e-14) << r.v;
    }
}

// One curve with its antiderivative and the positive inputs where its formula changes; the tests
// mirror these knees for negative inputs themselves.
struct CurveCase
{
    const char* name;
    double (*cut) (double);
    double (*F) (double);
    std::vector<double> knees;
};

class CurveAntiderivative : public ::testing::TestWithParam<CurveCase> {};

TEST_P (CurveAntiderivative, SlopeOfFIsTheCut)
{
    const auto& c = GetParam();
    const double h = 1e-5;
    for (double v = -10.0; v <= 10.0; v += 0.0137)
    {
        // A central difference that straddles a knee mixes two slopes. At the transient knee of 1,
        // F(1 + h) is -h^2 / 2 and F(1 - h) is 0, so the quotient is -h / 4 = -2.5e-6 where the
        // cut is 0, far outside the 1e-8 allowed below.
        const bool nearKnee = std::any_of (c.knees.begin(), c.knees.end(),
                                           [v, h] (double k) { return std::abs (std::abs (v) - k) < 2 * h; });
        if (nearKnee)
            continue;
        const double slope = (c.F (v + h) - c.F (v - h)) / (2 * h);
        EXPECT_NEAR (slope, c.cut (v), 1e-8) << v;
    }
}

// F is the integral of an odd function from 0, so it must be even, and it cannot be positive
// because the cut always points towards zero. The comparisons are exact, so both signs have to go
// through the same arithmetic.
TEST_P (CurveAntiderivative, EvenZeroAtZeroAndCutOdd)
{
    const auto& c = GetParam();
    EXPECT_EQ (c.F (0.0), 0.0);
    EXPECT_EQ (c.cut (0.0), 0.0);
    for (double v = 0.001; v <= 10.0; v += 0.0371)
    {
        EXPECT_EQ (c.F (-v), c.F (v)) << v;
        EXPECT_EQ (c.cut (-v), -c.cut (v)) << v;
        EXPECT_LE (c.F (v), 0.0) << v;
        EXPECT_LE (c.cut (v), 0.0) << v;
    }
}

TEST_P (CurveAntiderivative, ContinuousAtTheKnees)
{
    const auto& c = GetParam();
    for (double k : c.knees)
        for (double s : { 1.0, -1.0 })
        {
            // Across the knee F may only move along its slope: a step in F would show here.
            const double lo = s * (k - 1e-9), hi = s * (k + 1e-9);
            EXPECT_NEAR (c.F (hi) - c.F (lo), c.cut (s * k) * (hi - lo), 1e-14) << s * k;
            // The cut itself must also join up at the knee: over 2e-9 of input a continuous curve
            // can hardly move, while a jump would exceed 1e-8.
            EXPECT_NEAR (c.cut (lo), c.cut (hi), 1e-8) << s * k;
        }
}

// The transient curve's second knee is 1 / 0.631, the input at which 0.631 v has grown back to the
// flat level of 1. From there on the floor decides.
INSTANTIATE_TEST_SUITE_P (Curves, CurveAntiderivative,
                          ::testing::Values (CurveCase { "soft", crestel::softCut, crestel::softF, { 0.5 } },
                                             CurveCase { "transient", crestel::transientCut, crestel::transientF,
                                                         { 1.0, 1.5847860538827259 } }),
                          [] (const auto& row) { return std::string (row.param.name); });

//==============================================================================
// The averaged corner and its correction.

TEST (Adaa, ClearZeroesEveryField)
{
    Adaa a;
    // Eleven inputs are more than the eight taps of the correction, so history, position and
    // previous input have all been used before clear() has to reset them.
    for (int i = 0; i < 11; ++i)
        a.flat (1.1 + 0.3 * i, crestel::transientCut, crestel::transientF);
    a.clear();
    EXPECT_EQ (a.x1, 0.0);
    EXPECT_EQ (a.F1, 0.0);
    for (double z : a.z)
        EXPECT_EQ (z, 0.0);
    EXPECT_EQ (a.zi, 0);
    EXPECT_FALSE (a.valid);
}

TEST (Adaa, FirstCallWorksOutTheAntiderivativeOfThePreviousInput)
{
    Adaa a;
    a.clear();
    a.x1 = 1.25;
    a.F1 = 123.0; // stale: must be replaced by F(x1) since the state is not valid
    a.flat (2.0, crestel::transientCut, crestel::transientF);
    EXPECT_TRUE (a.valid);
    EXPECT_EQ (a.x1, 2.0);
    EXPECT_EQ (a.F1, crestel::transientF (2.0));
    // The stored value is the mean cut between the two inputs, before the correction is applied:
    // (-0.445607 + 0.03125) / 0.75 = -0.55248. With the stale F1 of 123 it would be far off.
    EXPECT_EQ (a.z[0], (crestel::transientF (2.0) - crestel::transientF (1.25)) / 0.75);
    EXPECT_EQ (a.zi, 1);
}

// Dividing the difference of two nearly equal F values by a tiny step magnifies rounding. The rows
// bracket the switch: steps up to 9e-6 must take the curve at the mean, steps from 2e-5 up must
// take the quotient. The step's size decides, not its sign.
TEST (Adaa, CloseInputsUseTheCurveAtTheirMean)
{
    struct Row { double x1, x; bool mean; };
    const Row rows[] = {
        { 1.3, 1.3, true },              // 0 / 0 without the mean
        { 1.3, 1.3 + 5e-6, true },
        { 1.3, 1.3 - 9e-6, true },
        { -2.0, -2.0 + 1e-6, true },
        { 1.3, 1.3 + 2e-5, false },
        { 1.3, 1.3 - 0.25, false },
        { 0.2, 0.2, true },              // inside the linear part as well
    };
    for (const auto& r : rows)
    {
        Adaa a;
        a.clear();
        // Setting x1 by hand after clear() plays the part of an earlier input. The state is still
        // marked invalid, so flat() works out F(x1) itself.
        a.x1 = r.x1;
        a.flat (r.x, crestel::transientCut, crestel::transientF);
        const double y = a.z[0];
        ASSERT_TRUE (std::isfinite (y)) << r.x1 << " " << r.x;
        if (r.mean)
            EXPECT_EQ (y, crestel::transientCut ((r.x + r.x1) / 2)) << r.x1 << " " << r.x;
        else
            EXPECT_EQ (y, (crestel::transientF (r.x) - crestel::transientF (r.x1)) / (r.x - r.x1)) << r.x1 << " " << r.x;
    }
}

TEST (Adaa, CorrectionHasUnitDcGainAndIsFourInputsLate)
{
    // tap holds one half of a symmetric filter, so each value counts twice in the sum.
    EXPECT_NEAR (Adaa::norm * 2.0 * (Adaa::tap[0] + Adaa::tap[1] + Adaa::tap[2] + Adaa::tap[3]), 1.0, 1e-15);

    // A held input gives the curve's cut, stepping in as the correction's running sum: half at the
    // fourth input, whole from the eighth on.
    const double h[8] = { Adaa::tap[3], Adaa::tap[2], Adaa::tap[1], Adaa::tap[0],
                          Adaa::tap[0], Adaa::tap[1], Adaa::tap[2], Adaa::tap[3] };
    struct Row { double c; bool soft; };
    const Row rows[] = { { 1.3, false }, { -1.45, false }, { 2.5, false }, { 0.9, true }, { -4.0, true } };
    for (const auto& r : rows)
    {
        Adaa a;
        a.clear();
        // With the previous input equal to the held one, the very first step is zero and flat()
        // takes the curve's own cut at once. The only build-up left to see is the one of the
        // correction.
        a.x1 = r.c;
        const double cut = r.soft ? crestel::softCut (r.c) : crestel::transientCut (r.c);
        double sum = 0.0;
        for (int k = 0; k < 20; ++k)
        {
            const double y = r.soft ? a.flat (r.c, crestel::softCut, crestel::softF)
                                    : a.flat (r.c, crestel::transientCut, crestel::transientF);
            // After eight inputs the correction's history holds nothing but the same cut, so the
            // sum stops growing.
            sum += k < 8 ? h[k] : 0.0;
            EXPECT_NEAR (y, cut * Adaa::norm * sum, 1e-15) << r.c << " at " << k;
            // The first four taps mirror the last four, so together they carry half of the gain.
            if (k == 3)
            {
                EXPECT_NEAR (y, 0.5 * cut, 1e-6) << r.c;
            }
            if (k >= 7)
            {
                EXPECT_NEAR (y, cut, 1e-15) << r.c << " at " << k;
            }
        }
    }
}

/** Gain of the two-point mean followed by the correction, at w radians per input. */
double meanAndCorrection (double w)
{
    double A = 0.0;
    for (int k = 0; k < 4; ++k)
        A += 2.0 * Adaa::tap[k] * std::cos (w * (k + 0.5));
    return std::cos (w / 2.0) * A * Adaa::norm;
}

class AdaaResponse : public ::testing::TestWithParam<double> {};

TEST_P (AdaaResponse, FlatWithinAThousandthOfADecibelToTwentyKilohertz)
{
    // The averaging runs at four times the sample rate, so frequencies have to be measured against
    // that rate.
    const double fq = 4.0 * GetParam();
    double worst = 0.0;
    for (double f = 0.0; f <= 20000.0; f += 5.0)
        worst = std::max (worst, std::abs (20.0 * std::log10 (std::abs (meanAndCorrection (2.0 * pi * f / fq)))));
    EXPECT_LT (worst, 0.001);
    // Without the correction the two-point mean alone would lose far more at 20 kHz.
    EXPECT_GT (-20.0 * std::log10 (std::cos (pi * 20000.0 / fq)), 0.05);
}

TEST_P (AdaaResponse, SineInTheLinearPartComesOutScaledAndFourInputsLate)
{
    const double fq = 4.0 * GetParam();
    for (double f : { 100.0, 1000.0, 10000.0, 20000.0 })
    {
        const double w = 2.0 * pi * f / fq;
        const double g = meanAndCorrection (w);
        Adaa a;
        a.clear();
        // Starting at the sine's midpoint, where its first value also lies, keeps the first
        // averages on the straight part of the curve.
        a.x1 = 1.29;
        double worst = 0.0;
        for (int n = 0; n < 2000; ++n)
        {
            const double x = 1.29 + 0.25 * std::sin (w * n);  // 1.04 .. 1.54: the cut is 1 - x there
            const double y = a.flat (x, crestel::transientCut, crestel::transientF);
            // At n = 8 the eight averages in the history span inputs 0 to 8, so this is the first
            // output that depends on the sine alone and on neither the cleared history nor the
            // preset x1.
            if (n >= 8)
                worst = std::max (worst, std::abs (y - (1.0 - 1.29 - 0.25 * g * std::sin (w * (n - 4)))));
        }
        EXPECT_LT (worst, 1e-11) << f;
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, AdaaResponse, ::testing::Values (44100.0, 48000.0, 96000.0));

//==============================================================================
// Links between the channels of the transient clipper.

TEST (LinkCuts, QuieterChannelFollowsTheLouderOnesRatio)
{
    struct Row { const char* name; double l4, r4, ol, orr, dl, dr; };
    const Row rows[] = {
        { "left louder", 2.0, 1.0, -0.5, -9.0, -0.5, -0.25 },
        { "left louder, ratio beyond the floor", 2.0, -1.0, -1.0, 0.0, -1.0, 0.369 },
        { "left louder, ratio above 0", -2.0, 1.0, -0.1, 0.0, -0.1, 0.0 },
        { "right louder", -0.5, -3.0, 7.0, 1.107, 0.1845, 1.107 },
        { "right louder, ratio beyond the floor", 0.5, -3.0, 0.0, 1.5, -0.1845, 1.5 },
        { "right louder, ratio above 0", 0.5, 3.0, 0.0, 0.2, 0.0, 0.2 },
        { "equal keep their own", 1.5, -1.5, -0.3, 0.2, -0.3, 0.2 },
        { "louder one too small to divide by", 1e-13, 0.0, 0.5, 0.25, 0.5, 0.0 },
    };
    for (const auto& r : rows)
    {
        // Neither 99 appears in the table, so an output that linkCuts left unwritten would fail.
        double dl = 99.0, dr = 99.0;
        crestel::linkCuts (r.l4, r.r4, r.ol, r.orr, dl, dr);
        EXPECT_NEAR (dl, r.dl, 1e-15) << r.name;
        EXPECT_NEAR (dr, r.dr, 1e-15) << r.name;
    }
}

//==============================================================================
// The whole stage.

struct DelayCase
{
    Mode mode;
    double fs;
    int signal; // 0 sine at 0.4, 1 noise at 0.25, 2 a single sample of 0.3
};

// The mode's number indexes the first table, so the names must stay in the order of the enum. The
// rate is cut to a whole number because a test name may not contain a decimal point.
std::string delayCaseName (const ::testing::TestParamInfo<DelayCase>& info)
{
    const char* modes[] = { "none", "soft", "transient", "delayOnly" };
    const char* signals[] = { "sine", "noise", "impulse" };
    return std::string (modes[(int) info.param.mode]) + "_" + std::to_string ((int) info.param.fs) + "_"
           + signals[info.param.signal];
}

class StageDelay : public ::testing::TestWithParam<DelayCase> {};

// The levels stay below the soft knee of 0.5 with room to spare, as the signal between samples can
// rise above the samples themselves.
TEST_P (StageDelay, MaterialUnderTheKneeComesOutExactly81Late)
{
    const auto& p = GetParam();
    const int n = 4000;
    std::vector<double> l, r;
    switch (p.signal)
    {
        case 0: l = sine (0.4, 997.0, p.fs, n); r = sine (0.4, 331.0, p.fs, n, 1.0); break;
        case 1: l = noise (0.25, 7, n); r = noise (0.25, 8, n); break;
        default: l = impulse (0.3, 100, n); r = impulse (-0.3, 1000, n); break;
    }
    auto stage = freshStage (p.fs);
    const auto out = runStage (*stage, l, r, p.mode);
    for (int i = 0; i < n; ++i)
    {
        const double wantL = i >= lateBy ? l[(size_t) (i - lateBy)] : 0.0;
        const double wantR = i >= lateBy ? r[(size_t) (i - lateBy)] : 0.0;
        // Bit-exact equality, which demands that the delayed input is passed on untouched and that
        // a cut of zero adds nothing at all. A dry path that went through the resampling filters
        // would not pass.
        ASSERT_EQ (out.l[(size_t) i], wantL) << i;
        ASSERT_EQ (out.r[(size_t) i], wantR) << i;
    }
    EXPECT_EQ (out.lowest, 1.0);
}

std::vector<DelayCase> delayCases()
{
    std::vector<DelayCase> cases;
    // Mode::none is left out because it passes samples through with no delay; it has its own test
    // below.
    for (Mode m : { Mode::soft, Mode::transient, Mode::delayOnly })
        for (double fs : { 44100.0, 48000.0, 96000.0 })
            for (int s = 0; s < 3; ++s)
                cases.push_back ({ m, fs, s });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (ModesRatesSignals, StageDelay, ::testing::ValuesIn (delayCases()), delayCaseName);

// Two stages get the same signal, but one also receives a loud Mode::none call before every
// sample. Any state touched by those calls would make the two outputs or followers drift apart.
TEST (ClipStage, ModeNoneDoesNothing)
{
    auto quiet = freshStage (44100.0);
    auto interrupted = freshStage (44100.0);
    const auto l = sine (3.0, 440.0, 44100.0, 2000);
    const auto r = noise (2.0, 3, 2000);

    double lowestQuiet = 1.0, lowestInterrupted = 1.0;
    for (size_t i = 0; i < l.size(); ++i)
    {
        double a = l[i], b = r[i];
        double na = 5.0 * l[i], nb = -4.0 * r[i];
        double lowestNone = 0.75;
        interrupted->process (na, nb, Mode::none, lowestNone);
        ASSERT_EQ (na, 5.0 * l[i]);
        ASSERT_EQ (nb, -4.0 * r[i]);
        ASSERT_EQ (lowestNone, 0.75);

        double a2 = a, b2 = b;
        // The change of mode halfway makes the comparison cover the state used by both the soft
        // and the transient path.
        const Mode m = i < 1000 ? Mode::soft : Mode::transient;
        quiet->process (a, b, m, lowestQuiet);
        interrupted->process (a2, b2, m, lowestInterrupted);
        ASSERT_EQ (a, a2) << i;
        ASSERT_EQ (b, b2) << i;
    }
    EXPECT_EQ (lowestQuiet, lowestInterrupted);
    EXPECT_EQ (quiet->getPk(), interrupted->getPk());
    EXPECT_EQ (quiet->getEnv(), interrupted->getEnv());
}

TEST (ClipStage, SoftMeterTakesTheLowestCurveGain)
{
    struct Row { double a, b, start, lowest; };
    const Row rows[] = {
        { 0.4, -0.5, 1.0, 1.0 },
        { 0.6, 0.0, 1.0, 0.99931749912044032 },
        { 1.4, -0.6, 1.0, 0.84673910025727743 },
        { 0.0, -3.0, 1.0, 0.46435604725310851 },
        { 8.0, 3.0, 1.0, 0.17499998700006658 },
        { 1.4, 0.0, 0.5, 0.5 },   // a lower gain already taken stays
    };
    for (const auto& r : rows)
    {
        auto stage = freshStage (48000.0);
        double a = r.a, b = r.b, lowest = r.start;
        stage->process (a, b, Mode::soft, lowest);
        EXPECT_NEAR (lowest, r.lowest, 1e-15) << r.a << " " << r.b;
    }
}

TEST (ClipStage, SoftCutIsLinedUpWithTheDelayedInput)
{
    // At low frequency the band-limited cut is close to the curve's cut of the delayed sample;
    // one sample either way is far off.
    const double fs = 44100.0;
    const auto l = sine (2.0, 50.0, fs, 20000);
    const auto r = sine (1.2, 70.0, fs, 20000, 0.5);
    auto stage = freshStage (fs);
    const auto out = runStage (*stage, l, r, Mode::soft);

    auto errorAt = [&] (int shift)
    {
        double e = 0.0;
        // Skipping the first 2000 samples leaves out the start-up and keeps i - shift from going
        // below zero.
        for (size_t i = 2000; i < l.size(); ++i)
        {
            const double x = l[i - (size_t) shift], y = r[i - (size_t) shift];
            e = std::max (e, std::abs (out.l[i] - (x + crestel::softCut (x))));
            e = std::max (e, std::abs (out.r[i] - (y + crestel::softCut (y))));
        }
        return e;
    };
    const double e81 = errorAt (81);
    EXPECT_LT (e81, 1e-4);
    // A 50 Hz sine of amplitude 2 moves by up to 2 * 2 pi * 50 / 44100 = 0.014 per sample near
    // zero, where the curve does nothing. A shift of one sample therefore costs over a hundred
    // times the 1e-4 allowed at 81.
    EXPECT_GT (errorAt (80), 20.0 * e81);
    EXPECT_GT (errorAt (82), 20.0 * e81);
}

TEST (ClipStage, TransientMeterAtClipLevelOne)
{
    struct Row { double a, b, lowest; };
    const Row rows[] = {
        { 0.9, -1.0, 1.0 },                 // at the clip level: nothing to take
        { 1.05, 0.2, 1.0 / 1.05 },          // the flat part: down to 1
        { -0.3, -1.5, 1.0 / 1.5 },
        { 1.55, 0.0, 1.0 / 1.55 },          // 1 / 0.631 = 1.5848: still on the flat part
        { 1.6, 0.0, 0.631 },
        { 3.0, 2.0, 0.631 },                // the floor, 4 dB under the sample
        { 0.0, -10.0, 0.631 },
    };
    for (const auto& r : rows)
    {
        // Each row needs a new stage: a loud sample raises the follower, and the clip level could
        // then stand above 1 for the next row.
        auto stage = freshStage (44100.0);
        double a = r.a, b = r.b, lowest = 1.0;
        stage->process (a, b, Mode::transient, lowest);
        EXPECT_NEAR (lowest, r.lowest, 1e-15) << r.a << " " << r.b;
    }
}

struct SoftCase
{
    const char* name;
    double freq; // 0 for noise
    double amp;
};

class SoftPeak : public ::testing::TestWithParam<SoftCase> {};

TEST_P (SoftPeak, OutputBendsTowardsOnePointFour)
{
    const auto& p = GetParam();
    const double fs = 44100.0;
    const int n = 20000;
    const auto l = p.freq > 0.0 ? sine (p.amp, p.freq, fs, n) : noise (p.amp, 11, n);
    // The right channel is inverted and 1 % higher in frequency, or uses another seed, so the
    // channels do not carry the same signal.
    const auto r = p.freq > 0.0 ? sine (-p.amp, p.freq * 1.01, fs, n) : noise (p.amp, 12, n);
    auto stage = freshStage (fs);
    const auto out = runStage (*stage, l, r, Mode::soft);
    const double peak = std::max (peakOf (out.l), peakOf (out.r));

    // The cut is band-limited: under 1 kHz the curve's 1.4 holds within 0.005; above, the missing
    // upper harmonics let the peak rise, but never above the input's own peak.
    if (p.freq > 0.0 && p.freq <= 1000.0)
    {
        EXPECT_LT (peak, 1.405) << p.name;
    }
    EXPECT_LT (peak, std::max (peakOf (l), peakOf (r))) << p.name;
}

INSTANTIATE_TEST_SUITE_P (Signals, SoftPeak,
                          ::testing::Values (SoftCase { "sine50_2", 50.0, 2.0 }, SoftCase { "sine50_8", 50.0, 8.0 },
                                             SoftCase { "sine440_4", 440.0, 4.0 }, SoftCase { "sine1k_8", 1000.0, 8.0 },
                                             SoftCase { "sine5k_2", 5000.0, 2.0 }, SoftCase { "sine10k_8", 10000.0, 8.0 },
                                             SoftCase { "sine19k_8", 19000.0, 8.0 }, SoftCase { "noise_1", 0.0, 1.0 },
                                             SoftCase { "noise_8", 0.0, 8.0 }),
                          [] (const auto& row) { return std::string (row.param.name); });

class TransientRate : public ::testing::TestWithParam<double> {};

TEST_P (TransientRate, FollowerHoldsThenFalls)
{
    const double fs = GetParam();
    // For each rate, the number of samples the peak is held, which is a hundredth of a second,
    // then the peak's fall per sample and the envelope's rise per sample, both as fractions.
    struct Worked { double fs; int holdN; double dec, rise; };
    const Worked table[] = {
        { 44100.0, 441, 0.00075557231009285397, 0.01127383707158198 },
        { 48000.0, 480, 0.00069420337370787503, 0.010362601085003375 },
        { 96000.0, 960, 0.00034716194756285533, 0.0051947934821628483 },
    };
    // Every rate the suite is run with needs a row above, because the result of the search is used
    // without a check for a match.
    const auto& w = *std::find_if (std::begin (table), std::end (table), [fs] (const Worked& x) { return bw::exactlyEqual (x.fs, fs); });

    auto stage = freshStage (fs);
    double lowest = 1.0;
    double a = 3.0, b = -1.0;
    stage->process (a, b, Mode::transient, lowest);
    // The peak takes the louder channel at once, while the envelope covers only a fraction rise of
    // the distance to it: at 44.1 kHz 3 * 0.011274 = 0.0338.
    EXPECT_EQ (stage->getPk(), 3.0);
    EXPECT_NEAR (stage->getEnv(), 3.0 * w.rise, 1e-15);

    for (int i = 0; i < w.holdN; ++i)
    {
        // The samples have to be zeroed before every call, since process() has written its delayed
        // output into them.
        a = b = 0.0;
        stage->process (a, b, Mode::transient, lowest);
    }
    EXPECT_EQ (stage->getPk(), 3.0);
    a = b = 0.0;
    stage->process (a, b, Mode::transient, lowest);
    // The first sample after the hold is the first to fall: 3 * (1 - 0.00075557) = 2.99773 at 44.1
    // kHz.
    EXPECT_NEAR (stage->getPk(), 3.0 * (1.0 - w.dec), 1e-15);
}

TEST_P (TransientRate, SpikeAfterSilenceIsShavedByUpToFourDecibels)
{
    const double fs = GetParam();
    auto stage = freshStage (fs);
    const int at = 2000;
    const auto l = impulse (3.0, at, 4000);
    const std::vector<double> r (l.size(), 0.0);

    StageOut out;
    out.l = l;
    out.r = r;
    for (size_t i = 0; i < l.size(); ++i)
    {
        stage->process (out.l[i], out.r[i], Mode::transient, out.lowest);
        if ((int) i == at)
        {
            EXPECT_NEAR (out.lowest, 0.631, 1e-15);  // the clip level is still 1
        }
        // At 44.1 kHz the envelope has already reached 3 * (1 - (1 - 0.011274)^41) = 1.115 by now.
        // The level is still 1, so the curve gets its clip level later than the follower works it
        // out, in step with the delayed audio.
        if ((int) i == at + 40)
        {
            EXPECT_EQ (stage->getTPrev(), 1.0);     // the level the curve used for the spike
        }
    }

    const double spike = out.l[(size_t) (at + lateBy)];
    // The full cut would leave 0.631 * 3 = 1.893. Band-limiting spreads the cut over neighbouring
    // samples, so the spike itself loses less than that, and the neighbours pick up the small
    // ripple allowed below.
    EXPECT_GT (spike, 0.631 * 3.0);
    EXPECT_LT (spike, 0.75 * 3.0);
    for (int i = at + lateBy - 40; i <= at + lateBy + 40; ++i)
        if (i != at + lateBy)
        {
            EXPECT_LT (std::abs (out.l[(size_t) i]), 0.12) << i - at - lateBy;
        }
    for (int i = 0; i < at; ++i)
        ASSERT_EQ (out.l[(size_t) i], 0.0);
}

TEST_P (TransientRate, HeldToneLiftsTheClipLevel)
{
    const double fs = GetParam();
    auto stage = freshStage (fs);
    // A tenth of a second in two halves: the first holds the onset, the second the settled tone.
    // The 1 kHz peaks come every 0.5 ms, well within the hold of 10 ms, so the follower does not
    // sag between them.
    const int n = (int) (0.1 * fs), half = n / 2;
    const auto l = sine (1.5, 1000.0, fs, n);
    const auto r = sine (1.5, 1000.0, fs, n, 0.3);

    StageOut first, second;
    first.l.assign (l.begin(), l.begin() + half);
    first.r.assign (r.begin(), r.begin() + half);
    second.l.assign (l.begin() + half, l.end());
    second.r.assign (r.begin() + half, r.end());
    for (size_t i = 0; i < first.l.size(); ++i)
        stage->process (first.l[i], first.r[i], Mode::transient, first.lowest);
    EXPECT_NEAR (first.lowest, 1.0 / 1.5, 1e-3);  // the tone's onset is shaved
    EXPECT_NEAR (stage->getTPrev(), 1.5, 1e-3);

    for (size_t i = 0; i < second.l.size(); ++i)
        stage->process (second.l[i], second.r[i], Mode::transient, second.lowest);
    EXPECT_NEAR (stage->getTPrev(), 1.5, 1e-3);
    EXPECT_GT (second.lowest, 0.999);

    double worst = 0.0;
    for (size_t i = 0; i < second.l.size(); ++i)
    {
        // The wanted sample comes from the whole input l, because second.l now holds output and
        // its first lateBy samples belong to the end of the first half.
        worst = std::max (worst, std::abs (second.l[i] - l[(size_t) half + i - lateBy]));
        worst = std::max (worst, std::abs (second.r[i] - r[(size_t) half + i - lateBy]));
    }
    EXPECT_LT (worst, 1e-4);
}

TEST_P (TransientRate, HeldLevelIsBroughtDownToTheRisingClipLevel)
{
    // A level of 1.3 held from silence: the follower's envelope climbs as c (1 - (1 - rise)^(m + 1)).
    // While the level stays on the curve's flat part the output is the clip level itself, 81 samples
    // late, and the quieter right channel is turned down by the same ratio. The level glides over
    // the four phases from the previous sample's to this one's, so at the sample itself it stands a
    // quarter of the way.
    const double fs = GetParam();
    const double rise = bw::exactlyEqual (fs, 44100.0) ? 0.01127383707158198 : bw::exactlyEqual (fs, 48000.0) ? 0.010362601085003375 : 0.0051947934821628483;
    const double c = 1.3;
    const int onset = 500, n = onset + (int) (0.03 * fs);
    std::vector<double> l ((size_t) n, 0.0);
    std::fill (l.begin() + onset, l.end(), c);

    auto stage = freshStage (fs);
    const auto out = runStage (*stage, l, scaled (l, 0.5), Mode::transient);

    // Clip level k samples after the onset, never below 1. At 44.1 kHz the envelope first exceeds
    // 1 at k = 129, so up to there the expected output is flat at 1.
    auto th = [&] (int k) { return std::max (1.0, c * (1.0 - std::pow (1.0 - rise, k + 1))); };
    double worst = 0.0, level = 1.0;
    // The 60 samples after the delayed onset are left out, because the band-limited cut rings
    // around the step.
    for (int i = onset + lateBy + 60; i < n; ++i)
    {
        const int m = i - lateBy - onset;
        level = 0.75 * th (m - 1) + 0.25 * th (m);
        worst = std::max (worst, std::abs (out.l[(size_t) i] - level));
        worst = std::max (worst, std::abs (out.r[(size_t) i] - 0.5 * level));
    }
    // Makes sure that the run was long enough for the level to climb nearly all the way to 1.3.
    EXPECT_GT (level, 1.29);
    EXPECT_LT (worst, 1e-4);
}

TEST_P (TransientRate, LouderRightChannelTurnsTheLeftDown)
{
    const double fs = GetParam();
    const int at = 2000, n = 4000;
    const auto l = impulse (0.9, at, n);   // under the clip level on its own
    const auto r = impulse (3.0, at, n);

    auto alone = freshStage (fs);
    const auto solo = runStage (*alone, l, std::vector<double> ((size_t) n, 0.0), Mode::transient);
    // Shows that 0.9 passes untouched when the right channel is silent, so the cut found below can
    // only come from the link.
    EXPECT_EQ (solo.l[(size_t) (at + lateBy)], 0.9);

    auto stage = freshStage (fs);
    const auto out = runStage (*stage, l, r, Mode::transient);
    const double ratioL = out.l[(size_t) (at + lateBy)] / 0.9;
    const double ratioR = out.r[(size_t) (at + lateBy)] / 3.0;
    EXPECT_LT (ratioR, 0.75);
    EXPECT_NEAR (ratioL, ratioR, 0.005);
    for (int i = 0; i < n; ++i)
    {
        // With equal gain on both channels the input ratio of 0.9 / 3 = 0.3 must survive in every
        // output sample, including the ripple around the spike.
        EXPECT_NEAR (out.l[(size_t) i], 0.3 * out.r[(size_t) i], 0.005) << i;
        const double cut = out.l[(size_t) i] - (i >= lateBy ? l[(size_t) (i - lateBy)] : 0.0);
        EXPECT_LE (std::abs (cut), 0.369 * 0.9) << i;
    }
}

TEST_P (TransientRate, LouderLeftChannelTurnsTheRightDown)
{
    const double fs = GetParam();
    const int n = 6000;
    std::vector<double> burst ((size_t) n, 0.0);
    // Two periods of 1 kHz, short enough for the clip level to lag behind. The right channel peaks
    // at 1.2, where its own curve would take it down to 1 / 1.2 = 0.833; the link has to bring it
    // down with the left instead.
    for (int i = 3000; i < 3000 + (int) (0.002 * fs); ++i)
        burst[(size_t) i] = 3.0 * std::sin (2.0 * pi * 1000.0 * i / fs);

    auto stage = freshStage (fs);
    const auto out = runStage (*stage, burst, scaled (burst, 0.4), Mode::transient);
    EXPECT_NEAR (out.lowest, 0.631, 0.01);
    EXPECT_LT (peakOf (out.l), 0.8 * peakOf (burst));
    for (int i = 0; i < n; ++i)
    {
        EXPECT_NEAR (out.r[(size_t) i], 0.4 * out.l[(size_t) i], 0.005) << i;
        // The curve takes at most 0.369 of the sample at four times the rate; band-limiting that
        // cut lets it overshoot by a few per cent (up to 3.6 % measured at 96 kHz).
        const double cut = out.r[(size_t) i] - (i >= lateBy ? 0.4 * burst[(size_t) (i - lateBy)] : 0.0);
        EXPECT_LE (std::abs (cut), 1.05 * 0.369 * 0.4 * 3.0) << i;
    }
}

TEST_P (TransientRate, FollowerDiesAwayToExactZeroAtBlockEnd)
{
    const double fs = GetParam();
    auto stage = freshStage (fs);
    double lowest = 1.0, a = 3.0, b = 0.0;
    stage->process (a, b, Mode::transient, lowest);

    bool sawTiny = false;
    // The cap only stops a follower that never reaches zero from looping for ever. At 44.1 kHz,
    // falling from 3 to 1e-20 takes about 62 000 samples, or some 490 blocks.
    for (int block = 0; block < 20000 && ! bw::exactlyEqual (stage->getPk(), 0.0); ++block)
    {
        for (int i = 0; i < 128; ++i)
        {
            a = b = 0.0;
            stage->process (a, b, Mode::transient, lowest);
        }
        // Read before endBlock(), so the checks can tell a value that was kept from one that was
        // set to zero for being under 1e-20.
        const double pk = stage->getPk(), env = stage->getEnv();
        stage->endBlock();
        EXPECT_EQ (stage->getPk(), pk < 1e-20 ? 0.0 : pk);
        EXPECT_EQ (stage->getEnv(), env < 1e-20 ? 0.0 : env);
        sawTiny = sawTiny || (pk > 0.0 && pk < 1e-20);
    }
    // Without a value between 0 and 1e-20 having been seen, the checks above would never have
    // exercised the step to zero.
    EXPECT_TRUE (sawTiny);
    EXPECT_EQ (stage->getPk(), 0.0);
}

TEST_P (TransientRate, ClearClipLeavesTheFollowerAndClearsTheRest)
{
    const double fs = GetParam();
    auto stage = freshStage (fs);
    const auto loud = sine (3.0, 200.0, fs, 3000);
    runStage (*stage, loud, scaled (loud, -0.5), Mode::transient);
    const double pk = stage->getPk(), env = stage->getEnv();
    // Both must be away from their resting values first, or the checks after clearClip() would
    // prove nothing.
    ASSERT_GT (env, 1.0);
    ASSERT_GT (stage->getTPrev(), 1.0);

    stage->clearClip();
    EXPECT_EQ (stage->getPk(), pk);
    EXPECT_EQ (stage->getEnv(), env);
    EXPECT_EQ (stage->getTPrev(), 1.0);

    // Rings and oversamplers are empty again: quiet material comes out exactly 81 late.
    const auto quiet = noise (0.25, 5, 1000);
    // The follower is reset separately: its peak and envelope survive clearClip() and go to zero
    // only here.
    stage->clearFollower();
    EXPECT_EQ (stage->getPk(), 0.0);
    EXPECT_EQ (stage->getEnv(), 0.0);
    const auto out = runStage (*stage, quiet, quiet, Mode::transient);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ (out.l[(size_t) i], i >= lateBy ? quiet[(size_t) (i - lateBy)] : 0.0) << i;
}

INSTANTIATE_TEST_SUITE_P (Rates, TransientRate, ::testing::Values (44100.0, 48000.0, 96000.0));

} // namespace
