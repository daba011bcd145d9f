#include "EngineFixture.h"
#include "BwExact.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace crestel;

namespace
{

// A constant background with one spike: the background shows the gain the limiter applies.
Stereo spikeOnBackground (size_t n, size_t at, float spike, float background, bool rightToo)
{
    // The conditional binds looser than &&, so the right channel gets the spike only when i is at
    // and rightToo is set; otherwise it stays at the background.
    return makeStereo (n, [=] (size_t i) { return i == at ? spike : background; },
                          [=] (size_t i) { return i == at && rightToo ? spike : background; });
}

// With these settings anything below full scale passes bit for bit, which lets tests compare
// samples for equality. The latency is then the look-ahead alone, 1.5 ms or 72 samples at 48 kHz.
Settings plainSettings()
{
    // Hard knee (Punch has a clipper, so use Transparent with true peak off), no drive, ceiling at full scale.
    return Settings().set (kGain, 0.0f).set (kCeiling, 0.0f).set (kTruePeak, 0.0f).set (kAuto, 0.0f);
}

TEST (LimiterEngine, SilenceStaysSilence)
{
    Engine e;
    const auto s = Settings();
    prepareEngine (e, 48000.0, s);
    const auto out = runEngine (e, makeStereo (48000, [] (size_t) { return 0.0f; }, [] (size_t) { return 0.0f; }), s);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_TRUE (bw::exactlyEqual (out.l[i], 0.0f) && bw::exactlyEqual (out.r[i], 0.0f)) << i;
    const auto r = reportOf (e);
    EXPECT_EQ ((double) r["gr"], 0.0);
    EXPECT_EQ ((double) r["tpk"], 0.0);
    // -200 is the reading when there is no integrated loudness to show, as after pure silence or
    // just after a meter reset.
    EXPECT_EQ ((double) r["lufsI"], -200.0);
    EXPECT_EQ ((int) r["safety"], 0);
}

// The expected lengths run linearly from 2 samples at attack 0 to the whole look-ahead at attack
// 100. For a look-ahead of 72, attack 50 gives 2 + 0.5 * 70 = 37.
struct SpikeCase
{
    const char* label;
    float attack;
    int style;
    int rampLength;   // expected S
};

class SpikeTest : public testing::TestWithParam<SpikeCase> {};

// A spike of 2.0 (6 dB over the ceiling) comes out exactly at the ceiling, the gain falls over the
// ramp before it and recovers afterwards.
TEST_P (SpikeTest, ComesOutAtTheCeiling)
{
    const auto& k = GetParam();
    Engine e;
    const auto s = plainSettings().set (kAttack, k.attack).set (kStyle, (float) k.style);
    const int latency = prepareEngine (e, 48000.0, s);
    // Stops here on a mismatch, since the indexes below use 72 as the delay.
    ASSERT_EQ (latency, 72);

    // Far enough in that the 200-sample window before the delayed spike starts at 1872, well past
    // the 72 samples of initial delay. The 96000 samples also cover the last release check at
    // 74072.
    const size_t at = 2000;
    const auto out = runEngine (e, spikeOnBackground (96000, at, 2.0f, 0.25f, true), s);
    EXPECT_NEAR (out.l[at + 72], 1.0f, 1.0e-6f);
    // The tolerance above would accept a value slightly over the ceiling; this check does not.
    EXPECT_LE (out.l[at + 72], 1.0f);

    // Counts the background samples before the spike that are clearly turned down. The last step
    // of the ramp may fall on the spike itself, so both S - 1 and S are accepted, 71 or 72 for S =
    // 72.
    int reduced = 0;
    for (size_t i = at + 72 - 200; i < at + 72; ++i)
        reduced += out.l[i] < 0.25f * (1.0f - 1.0e-6f) ? 1 : 0;
    EXPECT_GE (reduced, k.rampLength - 1) << k.label;
    EXPECT_LE (reduced, k.rampLength) << k.label;
    // Ahead of the ramp the gain must be exactly 1. For S = 72 this checks samples 1872 to 1999.
    for (size_t i = at + 72 - 200; i < at + 72 - (size_t) k.rampLength; ++i)
        ASSERT_EQ (out.l[i], 0.25f) << k.label << " sample " << i;

    // Release (150 ms, manual): the background comes back up after the spike.
    EXPECT_LT (out.l[at + 73], 0.25f);
    // 100 ms and 300 ms after the spike: the later sample must be louder, so the gain is still
    // rising between them.
    EXPECT_LT (out.l[at + 72 + 4800], out.l[at + 72 + 14400]);
    // After 1.5 s, ten times the release time, the background is practically back.
    EXPECT_NEAR (out.l[at + 72 + 72000], 0.25f, 1.0e-4f);
    // A spike of 2.0 against a ceiling of 1.0 needs 20 log10 (2) = 6.0206 dB. The spike is long
    // past by now, so gr has to hold the largest reduction since the last report.
    EXPECT_NEAR ((double) reportOf (e)["gr"], 6.0206, 0.001);
}

INSTANTIATE_TEST_SUITE_P (Ramps, SpikeTest, testing::Values (
    SpikeCase { "attack 100, one average", 100.0f, 4, 72 },    // Vintage: one average
    SpikeCase { "attack 100, two averages", 100.0f, 0, 72 },   // Transparent: S-shaped ramp
    SpikeCase { "attack 0", 0.0f, 0, 2 },
    SpikeCase { "attack 50", 50.0f, 0, 37 }));

// Two moving averages in a row span s1 + s2 - 1 samples, and that sum must equal the ramp length
// S: 34 + 33 - 1 = 66, 37 + 36 - 1 = 72. A second length of 1 changes nothing, which is how a
// single average shows up.
TEST (LimiterEngine, AverageLengthsFollowTheStyle)
{
    struct Case { double fs; int style; float look, attack; int s1, s2; };
    const Case cases[] = {
        { 44100.0, 3, 1.5f, 100.0f, 34, 33 },   // Smooth, S = 66
        { 48000.0, 0, 1.5f, 100.0f, 37, 36 },   // Transparent, S = 72
        { 48000.0, 4, 1.5f, 100.0f, 72, 1 },    // Vintage: one average
        { 44100.0, 0, 0.1f, 50.0f, 3, 1 },      // S = 3 is too short for two
        { 44100.0, 0, 0.1f, 100.0f, 3, 2 },     // S = 4 is the shortest with two
    };
    for (const auto& k : cases)
    {
        Engine e;
        const auto s = plainSettings().set (kStyle, (float) k.style).set (kAttack, k.attack).set (kLook, k.look);
        prepareEngine (e, k.fs, s);
        runEngine (e, makeStereo (256, [] (size_t) { return 0.1f; }, [] (size_t) { return 0.1f; }), s);
        EXPECT_EQ (e.averages(), std::make_pair (k.s1, k.s2)) << k.fs << " style " << k.style;
    }
}

TEST (LimiterEngine, StereoLink)
{
    for (float link : { 0.0f, 100.0f })
    {
        Engine e;
        const auto s = plainSettings().set (kLink, link);
        prepareEngine (e, 48000.0, s);
        const size_t at = 1000;
        const auto out = runEngine (e, spikeOnBackground (4000, at, 2.0f, 0.25f, false), s);
        if (bw::exactlyEqual (link, 0.0f))
        {
            // Unlinked, the right channel must not react to the left spike at all. The check
            // starts at 72 because earlier output is only the initial delay.
            for (size_t i = 72; i < out.size(); ++i)
                ASSERT_EQ (out.r[i], 0.25f) << i;
            EXPECT_NEAR (out.l[at + 72], 1.0f, 1.0e-6f);
        }
        else
        {
            // The same gain on both sides: the right background follows the left one exactly.
            for (size_t i = 72; i < out.size(); ++i)
                ASSERT_EQ (out.r[i], i == at + 72 ? out.l[i] * 0.125f : out.l[i]) << i;
            // The gain at the spike is about 0.5, so the right background drops to about 0.125.
            // The factor 0.125 above is 0.25 / 2.0, a power of two, so the scaling adds no
            // rounding and exact equality holds.
            EXPECT_LT (out.r[at + 72], 0.2f);
        }
    }
}

// A look-ahead change is taken up only once the frame runs at the new delay; the output stays
// lined up with the input all along.
TEST (LimiterEngine, LookAheadChangeWaitsForTheFrame)
{
    Engine e;
    auto s = plainSettings();
    prepareEngine (e, 48000.0, s);
    const auto tone = [] (size_t i) { return 0.5f * (float) std::sin (0.01 * (double) i); };
    const auto in = makeStereo (48000, tone, tone);
    bw::HostInfo host;

    // Runs its own loop instead of runEngine because the settings change midway and the latency is
    // read after each block. 48000 is 375 blocks of 128, so no short block is left over.
    Stereo out = in;
    std::vector<int> latencies;
    for (size_t done = 0; done < in.size(); done += 128)
    {
        if (done == 128 * 40)
            s.set (kLook, 3.0f);   // 144 samples
        float* channels[2] = { out.l.data() + done, out.r.data() + done };
        juce::AudioBuffer<float> view (channels, 2, 128);
        e.process (view, s.data(), host);
        latencies.push_back (e.latencySamples());
        // As long as the old delay is in force the gain ramp must keep its old length too; a ramp
        // of 144 samples would not fit in a delay of 72.
        if (latencies.back() == 72)
        {
            EXPECT_EQ (e.lookAhead(), 72);
        }
    }

    EXPECT_EQ (latencies[40], 72);   // still fading out at the old delay
    EXPECT_EQ (latencies.back(), 144);
    EXPECT_EQ (e.lookAhead(), 144);
    // The tone peaks at 0.5, below the ceiling, so the output is a pure delay of the input.
    // Samples between blocks 40 and 60 are left out because the switch happens there.
    for (size_t i = 72; i < 128 * 40; ++i)
        ASSERT_EQ (out.l[i], in.l[i - 72]) << i;
    for (size_t i = 128 * 60; i < out.size(); ++i)
        ASSERT_EQ (out.l[i], in.l[i - 144]) << i;
}

TEST (LimiterEngine, BrokenSettingsResetTheEngineWhichCarriesOn)
{
    Engine e;
    auto s = plainSettings().set (kGain, 12.0f).set (kCeiling, -1.0f);
    prepareEngine (e, 48000.0, s);
    const auto loud = [] (size_t i) { return 0.9f * (float) std::sin (0.05 * (double) i); };
    runEngine (e, makeStereo (4800, loud, loud), s);

    // The NaN lasts for one block of 512 samples. The engine is not prepared again afterwards, so
    // it has to recover by itself.
    s.set (kRelease, std::numeric_limits<float>::quiet_NaN());
    runEngine (e, makeStereo (512, loud, loud), s);

    s.set (kRelease, 150.0f);
    const auto out = runEngine (e, makeStereo (9600, loud, loud), s);
    const float ceiling = dbToGain (-1.0);
    for (size_t i = 1000; i < out.size(); ++i)
    {
        ASSERT_TRUE (std::isfinite (out.l[i])) << i;
        ASSERT_LE (std::abs (out.l[i]), ceiling * 1.0000001f) << i;
    }
    // Silence would pass the ceiling check as well, so this makes sure the signal really came
    // back.
    EXPECT_GT (*std::max_element (out.l.begin() + 1000, out.l.end()), 0.5f * ceiling);
}

TEST (LimiterEngine, MatchBringsTheOutputBackDownByTheGain)
{
    for (bool matched : { false, true })
    {
        Engine e;
        const auto s = plainSettings().set (kGain, 6.0f);
        prepareEngine (e, 48000.0, s);
        // The var made below takes a reference to the object and frees it with the last one, so
        // the raw new needs no delete.
        auto* set = new juce::DynamicObject();
        set->setProperty ("type", "set");
        set->setProperty ("k", "match");
        set->setProperty ("v", matched);
        e.message (juce::var (set));
        const auto quiet = [] (size_t i) { return 0.1f * (float) std::sin (0.02 * (double) i); };
        const auto in = makeStereo (4800, quiet, quiet);
        const auto out = runEngine (e, in, s);
        // Even with 6 dB of gain the 0.1 tone stays near 0.2, so the limiter is idle and the gain
        // is the only difference.
        const float expected = matched ? 1.0f : dbToGain (6.0);
        for (size_t i = 1000; i < out.size(); ++i)
            ASSERT_NEAR (out.l[i], in.l[i - 72] * expected, 1.0e-6f) << i;
    }
}

TEST (LimiterEngine, ReportFields)
{
    Engine e;
    const auto s = Settings().set (kGain, 12.0f).set (kCeiling, -1.0f);
    const int latency = prepareEngine (e, 48000.0, s);
    EXPECT_EQ (latency, 72 + 98);
    const auto tone = [] (size_t i) { return 0.5f * (float) std::sin (2.0 * 3.14159265358979 * 997.0 / 48000.0 * (double) i); };
    reportOf (e);   // an open window: the output true peak is measured from here on
    runEngine (e, makeStereo (48000, tone, tone), s);

    const auto r = reportOf (e);
    auto* o = r.getDynamicObject();
    ASSERT_NE (o, nullptr);
    const char* keys[] = { "type", "inPk", "outPk", "latency", "load", "overruns", "sr", "live", "span",
                           "gr", "clip", "inLvl", "tpk", "lufsM", "lufsS", "lufsI", "safety" };
    ASSERT_EQ (o->getProperties().size(), (int) std::size (keys));
    for (int i = 0; i < (int) std::size (keys); ++i)
        EXPECT_EQ (o->getProperties().getName (i).toString(), keys[i]);

    EXPECT_GT ((double) r["gr"], 5.0);                       // 0.5 driven by 12 dB into -1 dB
    EXPECT_EQ ((double) r["clip"], 0.0);                     // Transparent has no clipper
    EXPECT_NEAR ((double) r["inLvl"], 0.5 * dbToGain (12.0), 0.01);
    EXPECT_LE ((double) r["tpk"], dbToGain (-1.0) * 1.0001);
    EXPECT_GT ((double) r["tpk"], dbToGain (-1.5));
    EXPECT_GT ((double) r["lufsM"], -10.0);
    EXPECT_EQ ((int) r["safety"], 0);

    const auto again = reportOf (e);
    EXPECT_EQ ((double) again["gr"], 0.0);
    EXPECT_EQ ((double) again["inLvl"], 0.0);
    EXPECT_EQ ((double) again["tpk"], 0.0);
    EXPECT_EQ ((double) again["lufsM"], (double) r["lufsM"]);   // loudness is read, not taken
}

TEST (LimiterEngine, ResetMeterRestartsTheIntegratedLoudness)
{
    Engine e;
    const auto s = Settings().set (kGain, 0.0f).set (kCeiling, 0.0f);
    prepareEngine (e, 48000.0, s);
    const auto tone = [] (size_t i) { return 0.1f * (float) std::sin (2.0 * 3.14159265358979 * 997.0 / 48000.0 * (double) i); };
    runEngine (e, makeStereo (48000, tone, tone), s);
    const double before = (double) reportOf (e)["lufsI"];
    // At 997 Hz a sine at full scale in both channels measures 0 LUFS, so an amplitude of 0.1
    // gives -20.
    EXPECT_NEAR (before, -20.0, 0.05);

    auto* msg = new juce::DynamicObject();
    msg->setProperty ("type", "resetMeter");
    e.message (juce::var (msg));
    runEngine (e, makeStereo (4800, tone, tone), s);   // 100 ms
    auto r = reportOf (e);
    // Integrated loudness is built from 400 ms blocks, and only 100 ms have passed since the
    // reset.
    EXPECT_EQ ((double) r["lufsI"], -200.0);
    EXPECT_NEAR ((double) r["lufsM"], -20.0, 0.05);   // momentary carries on
    // 4800 + 15360 = 20160 samples, or 420 ms, just enough for one full block.
    runEngine (e, makeStereo (15360, tone, tone), s);  // past 400 ms since the reset
    EXPECT_NEAR ((double) reportOf (e)["lufsI"], -20.0, 0.05);

    e.message (juce::var ("resetMeter"));   // not an object: ignored
    runEngine (e, makeStereo (512, tone, tone), s);
    EXPECT_NEAR ((double) reportOf (e)["lufsI"], -20.0, 0.05);
}

} // namespace

// The output true peak is measured only while reports are taken: after a second of audio without
// one it stops, and the next report starts it afresh, so a reading never holds what came before
// the window opened. Loudness is measured all the time either way.
struct ReadingCase
{
    const char* label;
    double gapSeconds;        // audio with no report between the first report and the next
    bool loudInReading;       // the next report's "tpk" holds the loud stretch
};

class OutputPeakReadingTest : public testing::TestWithParam<ReadingCase> {};

TEST_P (OutputPeakReadingTest, CoversOnlyWhatCameSinceTheWindowOpened)
{
    const auto& k = GetParam();
    Engine e;
    const auto s = Settings().set (kGain, 0.0f).set (kCeiling, 0.0f);
    prepareEngine (e, 48000.0, s);
    const auto level = [] (float a) {
        return [a] (size_t i) { return a * (float) std::sin (2.0 * 3.14159265358979 * 997.0 / 48000.0 * (double) i); };
    };

    // A loud stretch that ends in a tenth of a second of silence, so that the delayed output
    // has left it by the time the window opens.
    const auto gap = (size_t) (k.gapSeconds * 48000.0);
    const auto loudThenSilence = [&] (size_t i) { return i + 4800 < gap ? level (0.8f) (i) : 0.0f; };
    reportOf (e);
    runEngine (e, makeStereo (gap, loudThenSilence, loudThenSilence), s);
    const auto opened = reportOf (e);
    if (k.loudInReading)
        EXPECT_GT ((double) opened["tpk"], 0.75);   // the edges of the stretch read a little high
    else
        EXPECT_EQ ((double) opened["tpk"], 0.0);

    // From the report on, what comes is measured: a quieter stretch reads as itself.
    runEngine (e, makeStereo (4800, level (0.2f), level (0.2f)), s);
    const auto next = reportOf (e);
    EXPECT_NEAR ((double) next["tpk"], 0.2, 0.05);
    EXPECT_GT ((double) next["lufsM"], -30.0);
}

INSTANTIATE_TEST_SUITE_P (Gaps, OutputPeakReadingTest,
    testing::Values (ReadingCase { "reportsHalfASecondApart", 0.5, true },
                     ReadingCase { "windowClosedForTwoSeconds", 2.0, false },
                     ReadingCase { "noReportForLongerThanTheWindowWasOpen", 5.0, false }),
    [] (const auto& row) { return std::string (row.param.label); });

// A caller that measures its output itself (the renderer) is given no output true peak, however
// often it reports; everything else it reads is as before, to the bit.
TEST (LimiterEngine, OutputPeakNotReadIsNotMeasured)
{
    Engine measured, unread;
    unread.readOutputPeak (false);
    const auto s = Settings().set (kGain, 12.0f).set (kCeiling, -1.0f);
    prepareEngine (measured, 48000.0, s);
    prepareEngine (unread, 48000.0, s);
    const auto tone = [] (size_t i) { return 0.5f * (float) std::sin (2.0 * 3.14159265358979 * 997.0 / 48000.0 * (double) i); };
    const auto in = makeStereo (2048, tone, tone);
    reportOf (measured);
    reportOf (unread);
    for (int turn = 0; turn < 40; ++turn)
    {
        const auto a = runEngine (measured, in, s);
        const auto b = runEngine (unread, in, s);
        ASSERT_EQ (a.l, b.l);
        ASSERT_EQ (a.r, b.r);
        const auto ra = reportOf (measured), rb = reportOf (unread);
        EXPECT_GT ((double) ra["tpk"], 0.5) << turn;
        EXPECT_EQ ((double) rb["tpk"], 0.0) << turn;
        for (const char* key : { "gr", "inLvl", "lufsM", "lufsS", "lufsI" })
            EXPECT_EQ ((double) ra[key], (double) rb[key]) << key << " " << turn;
    }
}

// The block set-up is worked out again only when the settings change; a latencyHint with other
// settings between blocks (a host asking about them) leaves the audio as if it had not come.
TEST (LimiterEngine, LatencyHintBetweenBlocksChangesNothing)
{
    Engine asked, quiet;
    const auto s = Settings().set (kGain, 12.0f).set (kCeiling, -1.0f);
    const auto other = Settings().set (kGain, 3.0f).set (kCeiling, -6.0f).set (kAttack, 20.0f).set (kStyle, 3.0f)
                                 .set (kLook, 5.0f).set (kOut, -3.0f);
    prepareEngine (asked, 48000.0, s);
    prepareEngine (quiet, 48000.0, s);
    const auto tone = [] (size_t i) { return 0.5f * (float) std::sin (2.0 * 3.14159265358979 * 997.0 / 48000.0 * (double) i); };
    const auto in = makeStereo (4096, tone, tone);
    for (int turn = 0; turn < 4; ++turn)
    {
        const auto a = runEngine (asked, in, s, 256);
        const auto b = runEngine (quiet, in, s, 256);
        ASSERT_EQ (a.l, b.l) << turn;
        ASSERT_EQ (a.r, b.r) << turn;
        asked.latencyHint (other.data());
        asked.latencyHint (s.data());
        asked.latencyHint (other.data());
    }
}
