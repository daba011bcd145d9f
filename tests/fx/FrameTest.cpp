#include "BwFx.h"
#include "BwExact.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

enum { kDrive = 0, kOut, kBypass, kMix, kCount };

/** A frame engine that passes its input through (or silence, or NaN), reports a delay of the
    test's choosing and records what the frame hands it. */
class TestFrame : public bw::fx::Processor
{
public:
    TestFrame()
    {
        paramCount = kCount;
        outIndex = kOut;
        bypassIndex = kBypass;
        mixIndex = -1;
    }

    void useMix (bool on) { mixIndex = on ? kMix : -1; }
    void setFixedMix (double percent) { fixedMix = percent; }
    int appliedDelay() const { return lat; }

    int delay = 0;
    enum class Mode { pass, silence, nan } mode = Mode::pass;
    int nanOnce = -1;               // one chunk that writes NaN at this index
    std::vector<int> chunkSizes;
    std::vector<double> ppqs;
    std::vector<double> seenL, seenR, seenSide;
    std::vector<float> afterL, afterR;
    int resets = 0, changes = 0, starts = 0;
    std::vector<std::pair<juce::String, juce::var>> settings;
    std::vector<juce::var> others;

protected:
    void start() override { ++starts; }
    void reset() override { ++resets; }
    int latencyFor() override { return delay; }
    void changed() override { ++changes; }

    void run (double* left, double* right, int n) override
    {
        chunkSizes.push_back (n);
        ppqs.push_back (host.ppq);
        for (int i = 0; i < n; ++i)
        {
            seenL.push_back (left[i]);
            seenR.push_back (right[i]);
            seenSide.push_back (sideL[i]);
            if (mode == Mode::silence)
                left[i] = right[i] = 0.0;
            else if (mode == Mode::nan)
                left[i] = std::numeric_limits<double>::quiet_NaN();
        }
        if (nanOnce >= 0 && nanOnce < n)
        {
            right[nanOnce] = std::numeric_limits<double>::infinity();
            nanOnce = -1;
        }
    }

    void extra (juce::DynamicObject& out) override { out.setProperty ("mine", 7); }
    void after (const float* l, const float* r, int n) override
    {
        afterL.insert (afterL.end(), l, l + n);
        afterR.insert (afterR.end(), r, r + n);
    }
    void faceSetting (const juce::String& k, const juce::var& v) override { settings.emplace_back (k, v); }
    void other (const juce::var& m) override { others.push_back (m); }
};

class FrameTest : public testing::Test
{
protected:
    void SetUp() override { frame.prepare (48000.0, 512, 2); }

    /** Runs `total` samples of a constant (or of `fn(i)`) in blocks, returning channel 0. */
    std::vector<float> runBlocks (int total, int block, std::function<float (int)> fn = [] (int) { return 1.0f; })
    {
        std::vector<float> out;
        for (int done = 0; done < total; done += block)
        {
            const int n = std::min (block, total - done);
            juce::AudioBuffer<float> b (2, n);
            for (int i = 0; i < n; ++i)
                b.setSample (0, i, fn (done + i)), b.setSample (1, i, fn (done + i));
            frame.process (b, settings, host);
            for (int i = 0; i < n; ++i)
                out.push_back (b.getSample (0, i));
        }
        return out;
    }

    juce::var report()
    {
        auto* o = new juce::DynamicObject();
        juce::var holder (o);
        frame.report (*o);
        return holder;
    }

    TestFrame frame;
    float settings[kCount] = { 0.0f, 0.0f, 0.0f, 100.0f };
    bw::HostInfo host;
};

TEST_F (FrameTest, InputAndSidechainAreCleaned)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float cases[][2] = { { inf, 64.0f }, { -inf, -64.0f }, { std::nanf (""), 0.0f }, { 1.0e-21f, 0.0f },
                               { -1.0e-21f, 0.0f }, { 100.0f, 64.0f }, { -100.0f, -64.0f }, { 0.25f, 0.25f }, { 1.0e-19f, 1.0e-19f } };
    const int n = (int) std::size (cases);
    juce::AudioBuffer<float> b (2, n);
    std::vector<float> side ((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        b.setSample (0, i, cases[i][0]);
        b.setSample (1, i, -cases[i][0]);
        side[(size_t) i] = cases[i][0];
    }
    frame.setSidechain (side.data(), nullptr);
    frame.process (b, settings, host);

    for (int i = 0; i < n; ++i)
    {
        EXPECT_EQ (frame.seenL[(size_t) i], (double) cases[i][1]) << i;
        EXPECT_EQ (frame.seenR[(size_t) i], (double) -cases[i][1]) << i;
        EXPECT_EQ (frame.seenSide[(size_t) i], (double) cases[i][1]) << i;
    }

    // The side-chain lasts one block only.
    juce::AudioBuffer<float> next (2, 4);
    next.clear();
    frame.process (next, settings, host);
    EXPECT_EQ (frame.seenSide.back(), 0.0);
}

TEST_F (FrameTest, BlocksRunInChunksAndThePositionMovesOn)
{
    host.playing = true;
    host.hasPosition = true;
    host.bpm = 120.0;
    host.ppq = 4.0;
    runBlocks (300, 300);
    EXPECT_EQ (frame.chunkSizes, (std::vector<int> { 128, 128, 44 }));
    ASSERT_EQ (frame.ppqs.size(), 3u);
    EXPECT_DOUBLE_EQ (frame.ppqs[0], 4.0);
    EXPECT_DOUBLE_EQ (frame.ppqs[1], 4.0 + 128.0 / 48000.0 * 2.0);
    EXPECT_DOUBLE_EQ (frame.ppqs[2], 4.0 + 256.0 / 48000.0 * 2.0);

    host.playing = false;
    frame.ppqs.clear();
    runBlocks (300, 300);
    EXPECT_EQ (frame.ppqs, (std::vector<double> { 4.0, 4.0, 4.0 }));
}

TEST_F (FrameTest, MonoBufferUsesTheLeftChannelForBoth)
{
    juce::AudioBuffer<float> b (1, 10);
    for (int i = 0; i < 10; ++i)
        b.setSample (0, i, 0.1f * (float) i);
    frame.process (b, settings, host);
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ (frame.seenR[(size_t) i], frame.seenL[(size_t) i]);
        EXPECT_EQ (frame.afterR[(size_t) i], frame.afterL[(size_t) i]);
        EXPECT_FLOAT_EQ (b.getSample (0, i), 0.1f * (float) i);
    }
}

TEST_F (FrameTest, EmptyBlocksDoNothing)
{
    juce::AudioBuffer<float> none (2, 0), noChannels (0, 64);
    frame.process (none, settings, host);
    frame.process (noChannels, settings, host);
    EXPECT_TRUE (frame.chunkSizes.empty());
    EXPECT_EQ (frame.changes, 0);
    EXPECT_FALSE ((bool) report()["live"]);
}

TEST_F (FrameTest, FirstBlockTakesItsDelayAtOnce)
{
    frame.delay = 3000;
    EXPECT_EQ (frame.latencyHint (settings), 3000);
    EXPECT_EQ (frame.latencySamples(), 3000);
    EXPECT_EQ (frame.appliedDelay(), 0);

    settings[kBypass] = 1.0f;   // bypassed: the output is the dry line, delayed by the applied delay
    auto out = runBlocks (4000, 256, [] (int i) { return 0.001f * (float) (i % 500) + 0.01f; });
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ (out[(size_t) i], 0.0f) << i;
    for (int i = 3000; i < 4000; ++i)
        ASSERT_FLOAT_EQ (out[(size_t) i], 0.001f * (float) ((i - 3000) % 500) + 0.01f) << i;
    EXPECT_EQ (frame.latencySamples(), 3000);
}

TEST_F (FrameTest, ChangeOfDelayFadesWaitsAndFadesBack)
{
    frame.delay = 3000;
    frame.latencyHint (settings);
    runBlocks (128 * 10, 128);   // settled at 3000, gate open

    frame.delay = 5000;
    std::vector<float> chunkEnds;
    std::vector<int> latencies;
    for (int c = 0; c < 50; ++c)
    {
        auto out = runBlocks (128, 128);
        chunkEnds.push_back (out.back());
        latencies.push_back (frame.latencySamples());
    }

    // Four chunks of fade down (10 ms at 48 kHz is 3.75 chunks).
    EXPECT_GT (chunkEnds[0], 0.0f);
    EXPECT_GT (chunkEnds[2], 0.0f);
    EXPECT_EQ (chunkEnds[3], 0.0f);
    EXPECT_EQ (latencies[3], 3000);
    // The fifth chunk applies the change, then 39 more stay silent: 5120 samples in all.
    EXPECT_EQ (latencies[4], 5000);
    for (int c = 4; c <= 43; ++c)
        EXPECT_EQ (chunkEnds[(size_t) c], 0.0f) << c;
    // The fade up begins in the 40th chunk after the one that applied the change.
    EXPECT_GT (chunkEnds[44], 0.0f);
    EXPECT_LT (chunkEnds[44], 1.0f);
    EXPECT_FLOAT_EQ (chunkEnds[48], 1.0f);
    EXPECT_EQ (frame.appliedDelay(), 5000);
}

TEST_F (FrameTest, DelayIsHeldWithinTheLines)
{
    for (auto [asked, applied] : { std::pair { 200000, 126976 }, std::pair { -5, 0 }, std::pair { 126976, 126976 } })
    {
        frame.delay = asked;
        EXPECT_EQ (frame.latencyHint (settings), applied);
    }
}

TEST_F (FrameTest, BypassGlidesAndSnapsAfterAbout230Milliseconds)
{
    frame.mode = TestFrame::Mode::silence;
    settings[kOut] = -12.0f;   // the output level does not apply to the bypassed signal
    runBlocks (1024, 128);

    settings[kBypass] = 1.0f;
    auto out = runBlocks (48000 / 2, 128);
    int snapped = -1;
    for (size_t i = 0; i < out.size(); ++i)
        if (bw::exactlyEqual (out[i], 1.0f))
        {
            snapped = (int) i;
            break;
        }
    ASSERT_GE (snapped, 0);
    const double ms = snapped / 48.0;
    EXPECT_GT (ms, 220.0);
    EXPECT_LT (ms, 240.0);
    for (size_t i = (size_t) snapped; i < out.size(); ++i)
        ASSERT_EQ (out[i], 1.0f);
}

TEST_F (FrameTest, FirstBlockTakesLevelMixAndBypassWithoutGlide)
{
    struct Case { const char* label; float out; bool useMix; float mix; double fixed; float bypass; float expected; };
    const Case cases[] = {
        { "silent engine heard", -6.0f, false, 100.0f, -1.0, 0.0f, 0.0f },
        { "25 % wet",            0.0f, true, 25.0f, -1.0, 0.0f, 0.75f },
        { "fixed mix wins",      0.0f, true, 25.0f, 50.0, 0.0f, 0.5f },
        { "bypass at unity",     -6.0f, false, 100.0f, -1.0, 1.0f, 1.0f },
    };
    for (const auto& k : cases)
    {
        TestFrame f;
        f.mode = TestFrame::Mode::silence;
        f.useMix (k.useMix);
        f.setFixedMix (k.fixed);
        f.prepare (48000.0, 512, 2);
        float s[kCount] = { 0.0f, k.out, k.bypass, k.mix };
        juce::AudioBuffer<float> b (2, 64);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (b.getWritePointer (c), 1.0f, 64);
        f.process (b, s, host);
        EXPECT_NEAR (b.getSample (0, 0), k.expected, 1.0e-6f) << k.label;
        EXPECT_NEAR (b.getSample (1, 63), k.expected, 1.0e-6f) << k.label;
    }

    // Without mix or bypass the silent engine is heard, level applied from the first sample.
    TestFrame f;
    f.prepare (48000.0, 512, 2);
    float s[kCount] = { 0.0f, -6.0f, 0.0f, 100.0f };
    juce::AudioBuffer<float> b (2, 8);
    juce::FloatVectorOperations::fill (b.getWritePointer (0), 1.0f, 8);
    juce::FloatVectorOperations::fill (b.getWritePointer (1), 1.0f, 8);
    f.process (b, s, host);
    EXPECT_NEAR (b.getSample (0, 0), std::pow (10.0f, -6.0f / 20.0f), 1.0e-6f);
}

TEST_F (FrameTest, ChangedIsCalledOnTheFirstBlockAndOnEveryDifference)
{
    runBlocks (64, 64);
    EXPECT_EQ (frame.changes, 1);
    runBlocks (64, 64);
    EXPECT_EQ (frame.changes, 1);
    settings[kDrive] = 0.5f;
    runBlocks (64, 64);
    EXPECT_EQ (frame.changes, 2);
    settings[kDrive] = -0.0f;
    runBlocks (64, 64);
    EXPECT_EQ (frame.changes, 3);
    settings[kDrive] = 0.0f;    // equal in value to -0, but not byte for byte
    runBlocks (64, 64);
    EXPECT_EQ (frame.changes, 4);
}

TEST_F (FrameTest, BlowUpGivesSilenceAndAReset)
{
    runBlocks (256, 128);
    const int resetsBefore = frame.resets;
    frame.nanOnce = 5;
    auto out = runBlocks (256, 256, [] (int) { return 0.5f; });
    EXPECT_EQ (out[5], 0.0f);              // both channels of that sample are silenced
    EXPECT_FLOAT_EQ (out[4], 0.5f);
    EXPECT_EQ (frame.resets, resetsBefore + 1);
    EXPECT_FLOAT_EQ (out[128], 0.5f);      // the next chunk runs normally

    frame.mode = TestFrame::Mode::nan;
    auto broken = runBlocks (128, 128, [] (int) { return 0.5f; });
    for (float v : broken)
        ASSERT_EQ (v, 0.0f);
    frame.mode = TestFrame::Mode::pass;
    auto back = runBlocks (128, 128, [] (int) { return 0.5f; });
    EXPECT_FLOAT_EQ (back[100], 0.5f);
}

TEST_F (FrameTest, ReportTakesThePeaksOnce)
{
    frame.delay = 12;
    frame.latencyHint (settings);
    runBlocks (500, 100, [] (int i) { return i == 250 ? -0.75f : 0.25f; });

    auto first = report();
    EXPECT_EQ (first["type"].toString(), "meter");
    EXPECT_FLOAT_EQ ((float) (double) first["inPk"], 0.75f);
    EXPECT_FLOAT_EQ ((float) (double) first["outPk"], 0.75f);
    EXPECT_EQ ((int) first["latency"], 12);
    EXPECT_EQ ((double) first["load"], 0.0);
    EXPECT_EQ ((int) first["overruns"], 0);
    EXPECT_EQ ((double) first["sr"], 48000.0);
    EXPECT_TRUE ((bool) first["live"]);
    EXPECT_EQ ((int) first["span"], 500);
    EXPECT_EQ ((int) first["mine"], 7);

    auto second = report();
    EXPECT_EQ ((double) second["inPk"], 0.0);
    EXPECT_EQ ((double) second["outPk"], 0.0);
    EXPECT_FALSE ((bool) second["live"]);
    EXPECT_EQ ((int) second["span"], 0);
}

TEST_F (FrameTest, LoadAppearsAfterOneSecondOfAudio)
{
    runBlocks (47000, 500);
    EXPECT_EQ ((double) report()["load"], 0.0);
    runBlocks (2000, 500);
    EXPECT_GT ((double) report()["load"], 0.0);
}

TEST_F (FrameTest, FaceMessagesAreRouted)
{
    auto* set = new juce::DynamicObject();
    set->setProperty ("type", "set");
    set->setProperty ("k", 5);
    set->setProperty ("v", juce::var (true));
    frame.message (juce::var (set));

    auto* reset = new juce::DynamicObject();
    reset->setProperty ("type", "resetMeter");
    frame.message (juce::var (reset));
    frame.message (juce::var ("just text"));
    frame.message (juce::var());

    ASSERT_EQ (frame.settings.size(), 1u);
    EXPECT_EQ (frame.settings[0].first, "5");
    EXPECT_TRUE (frame.settings[0].second.isBool());
    ASSERT_EQ (frame.others.size(), 3u);
    EXPECT_EQ (frame.others[0]["type"].toString(), "resetMeter");
    EXPECT_EQ (frame.others[1].toString(), "just text");
}

TEST_F (FrameTest, PrepareStartsAndResetsTheEngine)
{
    EXPECT_EQ (frame.starts, 1);
    EXPECT_EQ (frame.resets, 1);
    frame.prepare (44100.0, 64, 2);
    EXPECT_EQ (frame.starts, 2);
    EXPECT_EQ (frame.resets, 2);
    EXPECT_EQ ((double) report()["sr"], 44100.0);
}

} // namespace
