// The engine's vectorised filters against the straightforward code they replaced (kept in
// reference/): the same samples and meters to within 1e-9, at every level this build holds (plain
// and each Highway target, EMU128 included), on program material and the hardest signals, at
// 44.1, 48 and 96 kHz. A target this processor lacks is skipped by name.
#include "DemoLoop.h"
#include "EngineFixture.h"
#include "Materials.h"
#include "reference/PlainEngine.h"

#include "CrestelSimd.h"

#include "BwExact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

using namespace testsupport;
using namespace crestel;

namespace
{

const double tolerance = 1.0e-9;

// An engine that keeps the double-precision samples its run hands back to the frame.
template <typename E>
class Tapped : public E
{
public:
    std::vector<double> left, right;

protected:
    void run (double* l, double* r, int n) override
    {
        E::run (l, r, n);
        left.insert (left.end(), l, l + n);
        right.insert (right.end(), r, r + n);
    }
};

// Holds the filters to a level for one test, skipping it by name where the processor lacks it.
void holdTo (simd::Level level)
{
    if (! simd::runs (level))
        GTEST_SKIP() << "this processor lacks " << simd::nameOf (level);
    ASSERT_EQ (simd::use (level), level) << simd::nameOf (level);
    ASSERT_EQ (simd::active(), level) << simd::nameOf (level);
}

// Runs the tests at one level.
class AtLevel : public testing::TestWithParam<simd::Level>
{
protected:
    void SetUp() override { holdTo (GetParam()); }
    void TearDown() override { simd::use (simd::widest()); }
};

std::string levelName (const testing::TestParamInfo<simd::Level>& p)
{
    return simd::nameOf (p.param);
}

const auto levels = testing::ValuesIn (simd::compiled());

// The levels themselves: plain and Highway's emulated target in every build; by default the
// filters run at the widest target this processor has, which is one of the build's.
TEST (Levels, DefaultIsTheWidestTarget)
{
    const auto all = simd::compiled();
    ASSERT_FALSE (all.empty());
    EXPECT_EQ (all.front(), simd::plain);
    EXPECT_NE (simd::named ("EMU128"), -1) << "the emulated target should be built";
    EXPECT_NE (std::find (all.begin(), all.end(), simd::widest()), all.end()) << simd::nameOf (simd::widest());
    EXPECT_NE (simd::widest(), simd::plain);
    EXPECT_TRUE (simd::runs (simd::widest()));
    EXPECT_EQ (simd::active(), simd::widest()) << "running at " << simd::nameOf (simd::active());
    for (const auto level : all)
    {
        EXPECT_EQ (simd::named (simd::nameOf (level)), level) << simd::nameOf (level);
        // No level this processor runs is wider than the widest.
        if (level != simd::plain && simd::runs (level))
        {
            EXPECT_GE (level, simd::widest()) << simd::nameOf (level);
        }
    }
    std::string ran;
    for (const auto level : all)
        ran += std::string (ran.empty() ? "" : " ") + simd::nameOf (level) + (simd::runs (level) ? "" : "(lacking)");
    RecordProperty ("levels", ran);
    RecordProperty ("widest", simd::nameOf (simd::widest()));
}

// Holding the filters to a level reaches that level's own code: every level this processor runs
// has kernels of its own, and going back to the widest brings its kernels back.
TEST (Levels, EachLevelRunsItsOwnKernels)
{
    const simd::Kernels* const widest = &simd::kernels();
    std::vector<std::pair<simd::Level, const simd::Kernels*>> seen;
    for (const auto level : simd::compiled())
    {
        if (! simd::runs (level))
            continue;
        ASSERT_EQ (simd::use (level), level) << simd::nameOf (level);
        const simd::Kernels* k = &simd::kernels();
        for (const auto& [other, kernels] : seen)
        {
            EXPECT_NE (k, kernels) << simd::nameOf (level) << " runs the kernels of " << simd::nameOf (other);
            EXPECT_NE (k->pairs, kernels->pairs) << simd::nameOf (level) << " runs the stretches of " << simd::nameOf (other);
        }
        seen.emplace_back (level, k);
    }
    EXPECT_GE (seen.size(), 2u) << "plain and at least one target";
    ASSERT_EQ (simd::use (simd::widest()), simd::widest());
    EXPECT_EQ (&simd::kernels(), widest);
}

/** Two measures side by side and their reference twins, cleared (a Peak is large: on the heap). */
struct Measures
{
    std::unique_ptr<Peak> left = std::make_unique<Peak>(), right = std::make_unique<Peak>();
    std::unique_ptr<plain::Peak> refL = std::make_unique<plain::Peak>(), refR = std::make_unique<plain::Peak>();

    Measures() { clear(); }

    void clear()
    {
        left->clear();
        right->clear();
        refL->clear();
        refR->clear();
    }
};

/** n samples of noise even in -1 to 1, from seed. */
std::vector<double> uniformNoise (size_t n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> u (-1.0, 1.0);
    std::vector<double> x (n);
    for (auto& v : x)
        v = u (rng);
    return x;
}

/** A measure's ring positions and last two points against its reference twin's. */
void expectSameState (const Peak& fast, const plain::Peak& ref)
{
    EXPECT_EQ (fast.ai, ref.ai);
    EXPECT_EQ (fast.bi, ref.bi);
    EXPECT_EQ (fast.ci, ref.ci);
    EXPECT_NEAR (fast.pa, ref.pa, tolerance);
    EXPECT_NEAR (fast.pb, ref.pb, tolerance);
}

//==============================================================================
// One measure alone and two side by side, on noise, a tone next to half the rate, full-scale
// steps and silence; the right channel of the pair gets a different signal from the left.
TEST_P (AtLevel, PeakReadingsAgree)
{
    Measures m;
    auto& [left, right, refL, refR] = m;
    auto one = std::make_unique<Peak>();
    one->clear();

    std::mt19937 rng (11);
    std::uniform_real_distribution<double> u (-1.0, 1.0);
    for (int i = 0; i < 40000; ++i)
    {
        const double x = i < 10000 ? u (rng)
                       : i < 20000 ? 0.9 * std::sin (2.0 * 3.14159265358979 * 0.49 * i)
                       : i < 30000 ? ((i / 7) % 2 == 0 ? 1.0 : -1.0)
                                   : 0.0;
        const double y = i % 3 == 0 ? -x : 0.5 * u (rng);
        const double expectL = refL->run (x), expectR = refR->run (y);
        ASSERT_NEAR (one->run (x), expectL, tolerance) << "sample " << i;
        double readL, readR;
        runPair (*left, *right, x, y, readL, readR);
        ASSERT_NEAR (readL, expectL, tolerance) << "left of the pair, sample " << i;
        ASSERT_NEAR (readR, expectR, tolerance) << "right of the pair, sample " << i;
    }
    for (const Peak* p : { one.get(), left.get() })
        expectSameState (*p, *refL);
}

// The single and the paired step keep the same state: measures fed by turns through both, in
// stretches of uneven length so that every ring position changes hands, still agree.
TEST_P (AtLevel, PeakStateSharedBySingleAndPairedSteps)
{
    Measures m;
    auto& [left, right, refL, refR] = m;

    std::mt19937 rng (13);
    std::uniform_real_distribution<double> u (-1.0, 1.0);
    bool paired = false;
    int stretch = 0;
    for (int i = 0; i < 6000; ++i)
    {
        if (--stretch <= 0)
        {
            paired = ! paired;
            stretch = 1 + (int) (rng() % 37);
        }
        const double x = u (rng), y = u (rng);
        const double expectL = refL->run (x), expectR = refR->run (y);
        double readL, readR;
        if (paired)
        {
            runPair (*left, *right, x, y, readL, readR);
        }
        else
        {
            readL = left->run (x);
            readR = right->run (y);
        }
        ASSERT_NEAR (readL, expectL, tolerance) << "sample " << i << (paired ? ", paired" : ", single");
        ASSERT_NEAR (readR, expectR, tolerance) << "sample " << i << (paired ? ", paired" : ", single");
    }
}

// Stretches of samples in one call, as the engine and the meter feed them: lengths that are and
// are not whole passes or whole vectors, the empty stretch, and single and paired steps in
// between, so that every ring position and every pass boundary changes hands.
TEST_P (AtLevel, PeakStretchesAgree)
{
    Measures m;
    auto& [left, right, refL, refR] = m;

    std::mt19937 rng (14);
    std::uniform_real_distribution<double> u (-1.0, 1.0);
    const int lengths[] = { 1, 2, 3, 4, 5, 7, 31, 32, 33, 0, 64, 65, 127, 128, 129, 300, 6, 97 };
    std::vector<double> xl, xr, readL, readR;
    int i = 0;
    for (int round = 0; round < 6; ++round)
        for (const int length : lengths)
        {
            xl.resize ((size_t) length);
            xr.resize ((size_t) length);
            for (int k = 0; k < length; ++k, ++i)
            {
                // Noise, a tone next to half the rate, full-scale steps and silence by turns.
                const int kind = (i / 700) % 4;
                xl[(size_t) k] = kind == 0 ? u (rng)
                               : kind == 1 ? 0.9 * std::sin (2.0 * 3.14159265358979 * 0.49 * i)
                               : kind == 2 ? ((i / 7) % 2 == 0 ? 1.0 : -1.0)
                                           : 0.0;
                xr[(size_t) k] = i % 3 == 0 ? -xl[(size_t) k] : 0.5 * u (rng);
            }
            readL.assign ((size_t) length + 1, -1.0);
            readR.assign ((size_t) length + 1, -1.0);
            runPairs (*left, *right, xl.data(), xr.data(), length, readL.data(), readR.data());
            for (int k = 0; k < length; ++k)
            {
                const double expectL = refL->run (xl[(size_t) k]), expectR = refR->run (xr[(size_t) k]);
                ASSERT_NEAR (readL[(size_t) k], expectL, tolerance) << "stretch of " << length << ", sample " << k;
                ASSERT_NEAR (readR[(size_t) k], expectR, tolerance) << "stretch of " << length << ", sample " << k;
            }
            ASSERT_EQ (readL[(size_t) length], -1.0) << "written past a stretch of " << length;
            ASSERT_EQ (readR[(size_t) length], -1.0) << "written past a stretch of " << length;

            // One paired and one single step between stretches.
            const double x = u (rng), y = u (rng);
            double pairL, pairR;
            runPair (*left, *right, x, y, pairL, pairR);
            ASSERT_NEAR (pairL, refL->run (x), tolerance) << "paired step after a stretch of " << length;
            ASSERT_NEAR (pairR, refR->run (y), tolerance) << "paired step after a stretch of " << length;
            ASSERT_NEAR (left->run (y), refL->run (y), tolerance) << "single step after a stretch of " << length;
            ASSERT_NEAR (right->run (x), refR->run (x), tolerance) << "single step after a stretch of " << length;
        }

    expectSameState (*left, *refL);
    expectSameState (*right, *refR);
}

// At one level, stretches give the level's own paired step's readings to the bit, whatever their
// length and wherever in the rings they start: the stretch and the step take their sums in the
// same order, so that the engine's output does not depend on how the host cuts its blocks.
TEST_P (AtLevel, PeakStretchesMatchThePairedStepToTheBit)
{
    auto stepL = std::make_unique<Peak>(), stepR = std::make_unique<Peak>();
    auto runL = std::make_unique<Peak>(), runR = std::make_unique<Peak>();
    for (auto* p : { stepL.get(), stepR.get(), runL.get(), runR.get() })
        p->clear();

    std::mt19937 rng (23);
    std::uniform_real_distribution<double> u (-1.0, 1.0);
    const int lengths[] = { 3, 8, 5, 16, 1, 32, 7, 64, 128, 9, 100, 33, 2, 256 };
    std::vector<double> xl, xr, readL, readR;
    int i = 0;
    for (int round = 0; round < 4; ++round)
        for (const int length : lengths)
        {
            xl.resize ((size_t) length);
            xr.resize ((size_t) length);
            for (int k = 0; k < length; ++k, ++i)
            {
                xl[(size_t) k] = (i / 500) % 2 == 0 ? u (rng) : 0.9 * std::sin (2.0 * 3.14159265358979 * 0.37 * i);
                xr[(size_t) k] = 0.5 * u (rng);
            }
            readL.resize ((size_t) length);
            readR.resize ((size_t) length);
            runPairs (*runL, *runR, xl.data(), xr.data(), length, readL.data(), readR.data());
            for (int k = 0; k < length; ++k)
            {
                double l, r;
                runPair (*stepL, *stepR, xl[(size_t) k], xr[(size_t) k], l, r);
                ASSERT_TRUE (bw::exactlyEqual (readL[(size_t) k], l)) << "stretch of " << length << ", sample " << k;
                ASSERT_TRUE (bw::exactlyEqual (readR[(size_t) k], r)) << "stretch of " << length << ", sample " << k;
            }
        }
}

// A sample that is not a number shows in the stretch's readings as it does in the single step's.
TEST_P (AtLevel, PeakStretchesCarryNotANumber)
{
    Measures m;
    auto& [left, right, refL, refR] = m;

    std::vector<double> xl (200, 0.25), xr (200, 0.5), readL (200), readR (200);
    xl[50] = std::numeric_limits<double>::quiet_NaN();
    runPairs (*left, *right, xl.data(), xr.data(), 200, readL.data(), readR.data());
    int notANumber = 0;
    for (int k = 0; k < 200; ++k)
    {
        const double expect = refL->run (xl[(size_t) k]);
        ASSERT_EQ (std::isnan (readL[(size_t) k]), std::isnan (expect)) << "sample " << k;
        if (! std::isnan (expect))
        {
            ASSERT_NEAR (readL[(size_t) k], expect, tolerance) << "sample " << k;
        }
        notANumber += std::isnan (expect) ? 1 : 0;
        ASSERT_NEAR (readR[(size_t) k], refR->run (xr[(size_t) k]), tolerance) << "the right channel, sample " << k;
    }
    EXPECT_GT (notANumber, 0) << "the bad sample should reach the readings";
}

// The meter's highest reading of a stretch against the highest of the single steps' readings, on
// tones whose crests fall between the points (where the parabolas decide the reading), rising
// and falling, in stretches of many lengths; a sample that is not a number comes in midway.
TEST_P (AtLevel, HighestReadingAgrees)
{
    Measures m;
    auto& [left, right, refL, refR] = m;

    const double pi = 3.14159265358979323846;
    std::mt19937 rng (16);
    std::uniform_real_distribution<double> u (0.0, 1.0);
    const int lengths[] = { 128, 1, 5, 16, 32, 33, 64, 97, 3, 128, 8, 40 };
    std::vector<double> xl, xr;
    int i = 0, notANumber = 0;
    for (int round = 0; round < 40; ++round)
    {
        // A few tones at a time, between a tenth and 0.45 of the rate, at odd phases.
        const double f1 = 0.1 + 0.35 * u (rng), f2 = 0.1 + 0.35 * u (rng), phase = 2.0 * pi * u (rng);
        for (const int length : lengths)
        {
            xl.resize ((size_t) length);
            xr.resize ((size_t) length);
            for (int k = 0; k < length; ++k, ++i)
            {
                const double swell = 0.5 + 0.45 * std::sin (2.0 * pi * i / 900.0);
                xl[(size_t) k] = swell * std::sin (2.0 * pi * f1 * i + phase);
                xr[(size_t) k] = 0.6 * std::sin (2.0 * pi * f2 * i) + 0.3 * std::sin (2.0 * pi * f1 * i + 1.0);
            }
            if (round == 30 && length == 16)
                xl[5] = std::numeric_limits<double>::quiet_NaN();

            double expect = 0.0;
            for (int k = 0; k < length; ++k)
                for (const double r : { refL->run (xl[(size_t) k]), refR->run (xr[(size_t) k]) })
                    if (r > expect || std::isnan (r))
                        expect = r;
            const double got = highestOfPairs (*left, *right, xl.data(), xr.data(), length);
            ASSERT_EQ (std::isnan (got), std::isnan (expect)) << "round " << round << ", stretch of " << length;
            if (! std::isnan (expect))
            {
                ASSERT_NEAR (got, expect, tolerance) << "round " << round << ", stretch of " << length;
            }
            notANumber += std::isnan (expect) ? 1 : 0;
        }

        // Measures that have gone bad start again, as the meter's do.
        if (round == 33)
            m.clear();
    }
    EXPECT_GT (notANumber, 0) << "the bad sample should reach the readings";

    double readL, readR;
    runPair (*left, *right, 0.5, -0.5, readL, readR);
    EXPECT_NEAR (readL, refL->run (0.5), tolerance) << "the state after the stretches";
    EXPECT_NEAR (readR, refR->run (-0.5), tolerance) << "the state after the stretches";
}

// A sample that is not a number hides no other point: where it comes into the measure, the
// points before it in time still count, in each reading and in a stretch's highest. Two equal
// samples put a crest half way between them, which only the inner points see; the bad sample
// comes in as those points come out, at every place of a vector and on both sides of a pass, in
// either channel.
TEST_P (AtLevel, PeakNotANumberHidesNoOtherPoint)
{
    Measures m;
    auto& [left, right, refL, refR] = m;
    auto highL = std::make_unique<Peak>(), highR = std::make_unique<Peak>();

    // A stretch ahead of the bad one, then one that ends before the bad sample is the last point.
    const int lead = 128, length = 60;
    const int total = lead + length;
    std::vector<double> xl ((size_t) total), xr ((size_t) total), readL ((size_t) total), readR ((size_t) total);
    std::vector<double> expectL ((size_t) total), expectR ((size_t) total);
    int crestAtBadSample = 0;

    for (const int at : { 0, 1, 2, 3, 5, 6, 30, 31, 32, 33 })
        for (int channel = 0; channel < 2; ++channel)
            for (int ahead = 62; ahead <= 70; ++ahead)
            {
                std::mt19937 rng (17);
                std::uniform_real_distribution<double> quiet (-0.05, 0.05);
                for (int i = 0; i < total; ++i)
                {
                    xl[(size_t) i] = quiet (rng);
                    xr[(size_t) i] = quiet (rng);
                }
                auto& x = channel == 0 ? xl : xr;
                const int bad = lead + at;
                x[(size_t) (bad - ahead)] = x[(size_t) (bad - ahead + 1)] = 0.8;
                x[(size_t) bad] = std::numeric_limits<double>::quiet_NaN();

                m.clear();
                highL->clear();
                highR->clear();
                for (int i = 0; i < total; ++i)
                {
                    expectL[(size_t) i] = refL->run (xl[(size_t) i]);
                    expectR[(size_t) i] = refR->run (xr[(size_t) i]);
                }

                std::ostringstream where;
                where << "bad sample at " << at << " of the stretch, " << (channel == 0 ? "left" : "right")
                      << ", crest " << ahead << " samples before it";
                for (const auto& [from, n] : { std::pair<int, int> { 0, lead }, std::pair<int, int> { lead, length } })
                {
                    runPairs (*left, *right, xl.data() + from, xr.data() + from, n, readL.data() + from, readR.data() + from);
                    double expect = 0.0;
                    for (int i = from; i < from + n; ++i)
                    {
                        for (const auto& [got, want] : { std::pair<double, double> { readL[(size_t) i], expectL[(size_t) i] },
                                                         std::pair<double, double> { readR[(size_t) i], expectR[(size_t) i] } })
                        {
                            ASSERT_FALSE (std::isnan (want)) << where.str() << ": the bad sample is never the last point here";
                            ASSERT_NEAR (got, want, tolerance) << where.str() << ", reading of sample " << i;
                            expect = std::max (expect, want);
                        }
                    }
                    const double got = highestOfPairs (*highL, *highR, xl.data() + from, xr.data() + from, n);
                    ASSERT_NEAR (got, expect, tolerance) << where.str() << ", highest of the stretch from " << from;
                }

                // The fixture shows the fault only where the bad sample's own reading holds the crest.
                const auto& expectX = channel == 0 ? expectL : expectR;
                double elsewhere = 0.0;
                for (int i = lead; i < total; ++i)
                    if (i != bad && i != bad + 1)
                        elsewhere = std::max (elsewhere, expectX[(size_t) i]);
                crestAtBadSample += std::max (expectX[(size_t) bad], expectX[(size_t) bad + 1]) > elsewhere ? 1 : 0;
            }
    EXPECT_GT (crestAtBadSample, 0) << "no case put the crest where the bad sample comes in";
}

TEST_P (AtLevel, TopBandStretchesAgree)
{
    const auto dl = uniformNoise (600, 15);
    std::vector<double> out (200);
    for (const int n : { 1, 3, 4, 31, 128, 200 })
        for (int top = 64; top + n <= 600; top += 61)
        {
            out.assign (out.size(), -7.0);
            topBands (dl.data(), top, n, out.data());
            for (int k = 0; k < n; ++k)
                ASSERT_NEAR (out[(size_t) k], plain::topBand (dl.data(), top + k), 1.0e-14) << top << " + " << k;
            if (n < (int) out.size())
            {
                ASSERT_EQ (out[(size_t) n], -7.0) << "written past " << n;
            }
        }
}

TEST_P (AtLevel, TopBandAgrees)
{
    const auto dl = uniformNoise (400, 12);
    for (int top = 64; top < 400; ++top)
        ASSERT_NEAR (topBand (dl.data(), top), plain::topBand (dl.data(), top), 1.0e-14) << top;
}

#if defined(__x86_64__) || defined(__i386__)
// A vector's lanes are summed in the kernels' own order, folded in halves, whatever Highway's
// release: 2^53 and 1 four lanes apart meet (and the 1 is rounded away) before -2^53 two lanes
// on joins them. Highway 1.2's SumOfLanes, neighbouring blocks first, keeps the 1 at AVX-512.
// (SVE's scalable vectors keep the hardware's order, hence x86 only.)
TEST_P (AtLevel, LanesSummedInHalves)
{
    if (GetParam() == simd::plain)
        GTEST_SKIP() << "the plain level sums tap by tap";
    double taps[65] = {}, x[65] = {};
    for (int j = 0; j < 8; ++j)
        taps[j] = 1.0;
    x[0] = 0x1p53;
    x[2] = -0x1p53;
    x[4] = 1.0;
    EXPECT_EQ (simd::kernels().pairs65 (taps, x), 0.0);
}
#endif

// The meters on the same output: loudness readings and output true peaks after every chunk.
TEST_P (AtLevel, LoudnessMetersAgree)
{
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        const auto in = material (Material::program, fs);
        auto fast = std::make_unique<Loudness>();
        auto ref = std::make_unique<plain::Loudness>();
        fast->start (fs);
        ref->start (fs);
        for (size_t done = 0; done < in.size(); done += 128)
        {
            const int n = (int) std::min ((size_t) 128, in.size() - done);
            const double a = fast->process (in.l.data() + done, in.r.data() + done, n);
            const double b = ref->process (in.l.data() + done, in.r.data() + done, n);
            ASSERT_NEAR (a, b, tolerance) << fs << " at " << done;
            ASSERT_NEAR (fast->momentary(), ref->momentary(), tolerance) << fs << " at " << done;
            ASSERT_NEAR (fast->shortTerm(), ref->shortTerm(), tolerance) << fs << " at " << done;
            ASSERT_NEAR (fast->integrated(), ref->integrated(), tolerance) << fs << " at " << done;
        }
        EXPECT_GT (fast->integrated(), -30.0) << "the program should be measured";
    }
}

INSTANTIATE_TEST_SUITE_P (Levels, AtLevel, levels, levelName);

// The top band's hold, in blocks, against the monotonic queue it replaced: exactly the same
// maxima for the holds of 44.1 to 192 kHz, over stretches shorter and longer than a block, on
// noise with tall spikes, runs of equal values and silence, and after being cleared midway.
TEST (EngineTopBandHold, AgreesWithTheQueue)
{
    std::mt19937 rng (18);
    std::uniform_real_distribution<double> u (0.0, 1.0);
    const int lengths[] = { 128, 1, 7, 184, 185, 186, 64, 333, 0, 3, 546, 2 };
    const int ring = 1024;
    for (const int hold : { 175, 185, 305, 545 })
    {
        Engine::Tallest tall;
        tall.resize (hold);
        plain::Engine::Tallest refL, refR;
        refL.resize (ring);
        refR.resize (ring);
        int64_t now = 0;
        int i = 0;
        std::vector<double> left, right, outR;
        for (int round = 0; round < 8; ++round)
        {
            for (const int length : lengths)
            {
                left.resize ((size_t) length);
                right.resize ((size_t) length);
                outR.assign ((size_t) length + 1, -1.0);
                for (int k = 0; k < length; ++k, ++i)
                {
                    const int kind = (i / 500) % 4;
                    const double swell = 0.5 + 0.5 * std::sin (i / 300.0);
                    left[(size_t) k] = kind == 0 ? swell * u (rng)
                                     : kind == 1 ? (u (rng) < 0.01 ? 4.0 * u (rng) : 0.1 * u (rng))
                                     : kind == 2 ? 0.25 * (double) ((i / 40) % 3)
                                                 : 0.0;
                    right[(size_t) k] = u (rng) < 0.5 ? left[(size_t) k] : u (rng) * swell;
                }
                std::vector<double> expectL ((size_t) length), expectR ((size_t) length);
                for (int k = 0; k < length; ++k, ++now)
                {
                    expectL[(size_t) k] = refL.push (left[(size_t) k], now, hold, ring - 1);
                    expectR[(size_t) k] = refR.push (right[(size_t) k], now, hold, ring - 1);
                }
                // The left in place, as the engine runs it; the right into its own array.
                tall.push (left.data(), right.data(), length, left.data(), outR.data());
                for (int k = 0; k < length; ++k)
                {
                    ASSERT_EQ (left[(size_t) k], expectL[(size_t) k]) << "hold " << hold << ", round " << round << ", stretch of " << length << ", sample " << k;
                    ASSERT_EQ (outR[(size_t) k], expectR[(size_t) k]) << "hold " << hold << ", round " << round << ", stretch of " << length << ", sample " << k;
                }
                ASSERT_EQ (outR[(size_t) length], -1.0) << "written past a stretch of " << length;
            }
            if (round == 5)
            {
                tall.clear();
                refL.clear();
                refR.clear();
                now = 0;
            }
        }
    }
}

//==============================================================================
struct EngineCase
{
    int style;
    bool truePeak;
    double fs;
    int material;   // a Material, or -1 for the demo loop
    int block;
};

Stereo signalFor (const EngineCase& k)
{
    if (k.material >= 0)
        return material ((Material) k.material, k.fs);
    const auto loop = render::makeDrumLoop (k.fs);
    Stereo s;
    s.l = loop.left;
    s.r = loop.right;
    return s;
}

std::string caseName (const EngineCase& k, simd::Level level)
{
    return std::string (simd::nameOf (level)) + "_" + STYLES[k.style].name
         + (k.truePeak ? "_tp_" : "_sample_") + std::to_string ((int) k.fs) + "_"
         + (k.material >= 0 ? nameOf ((Material) k.material) : "demoLoop") + "_block" + std::to_string (k.block);
}

class EnginesAgree : public testing::TestWithParam<std::tuple<simd::Level, EngineCase>>
{
protected:
    void SetUp() override
    {
        holdTo (std::get<0> (GetParam()));
    }
    void TearDown() override { simd::use (simd::widest()); }
};

// Sample by sample, as the engine hands its output to the frame, and the meters it reports.
TEST_P (EnginesAgree, SamplesAndMeters)
{
    const auto& k = std::get<1> (GetParam());
    const auto s = Settings().set (kGain, 12.0f).set (kCeiling, -1.0f).set (kStyle, (float) k.style)
                             .set (kTruePeak, k.truePeak ? 1.0f : 0.0f);
    const auto in = signalFor (k);

    auto fast = std::make_unique<Tapped<Engine>>();
    auto ref = std::make_unique<Tapped<plain::Engine>>();
    for (auto* v : { &fast->left, &fast->right, &ref->left, &ref->right })
        v->reserve (in.size());
    ASSERT_EQ (prepareEngine (*fast, k.fs, s, k.block), prepareEngine (*ref, k.fs, s, k.block));

    // Reports every tenth of a second, as the window would take them, from before the first block.
    const size_t span = (size_t) (k.fs / 10.0);
    reportOf (*fast);
    reportOf (*ref);
    double mostReduction = 0.0;
    for (size_t done = 0; done < in.size(); done += span)
    {
        const size_t n = std::min (span, in.size() - done);
        Stereo part;
        part.l.assign (in.l.begin() + (long) done, in.l.begin() + (long) (done + n));
        part.r.assign (in.r.begin() + (long) done, in.r.begin() + (long) (done + n));
        runEngine (*fast, part, s, k.block);
        runEngine (*ref, part, s, k.block);

        // The report holds floats: values that agree to 1e-9 may round one float step apart.
        const auto a = reportOf (*fast), b = reportOf (*ref);
        for (const char* key : { "gr", "clip", "inLvl", "tpk", "lufsM", "lufsS", "lufsI" })
        {
            const double x = a[key], y = b[key];
            ASSERT_NEAR (x, y, 1.0e-6 * std::max (1.0, std::abs (y))) << key << " at " << done;
        }
        ASSERT_EQ ((int) a["safety"], (int) b["safety"]);
        mostReduction = std::max (mostReduction, (double) b["gr"]);
    }
    EXPECT_GT (mostReduction, 3.0) << "the limiter should be working hard";

    ASSERT_EQ (fast->left.size(), in.size());
    ASSERT_EQ (ref->left.size(), in.size());
    double worst = 0.0;
    for (size_t i = 0; i < in.size(); ++i)
    {
        ASSERT_NEAR (fast->left[i], ref->left[i], tolerance) << "left " << i;
        ASSERT_NEAR (fast->right[i], ref->right[i], tolerance) << "right " << i;
        worst = std::max ({ worst, std::abs (fast->left[i] - ref->left[i]), std::abs (fast->right[i] - ref->right[i]) });
    }
    std::ostringstream text;
    text << std::scientific << worst;
    RecordProperty ("largestDifference", text.str());
}

std::vector<EngineCase> engineCases()
{
    std::vector<EngineCase> cases;
    // The Lite's settings (Transparent, true peak) on every material and rate.
    for (double fs : { 44100.0, 48000.0, 96000.0 })
        for (int m = -1; m < 5; ++m)
            cases.push_back ({ 0, true, fs, m, m < 0 ? 333 : 512 });
    // The other styles, clippers included, and sample-peak mode, on program material.
    for (int style = 1; style < styleCount; ++style)
        cases.push_back ({ style, true, 48000.0, (int) Material::program, 512 });
    cases.push_back ({ 0, false, 48000.0, -1, 512 });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (LevelsRatesAndMaterials, EnginesAgree,
                          testing::Combine (levels, testing::ValuesIn (engineCases())),
                          [] (const auto& p) { return caseName (std::get<1> (p.param), std::get<0> (p.param)); });

} // namespace
