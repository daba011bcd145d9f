#include "TestDescription.h"
#include "TestHost.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace
{

class AudioPathTest : public testing::Test
{
protected:

    std::unique_ptr<bw::ShellProcessor> make (bw::Config c)
    {
        ScopedDescription scope (std::move (c));
        return std::make_unique<bw::ShellProcessor>();
    }

    GainEngine& engineOf (bw::ShellProcessor& p) { return static_cast<GainEngine&> (*p.engine); }

    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    juce::MidiBuffer midi;
};

TEST_F (AudioPathTest, PrepareHandsTheEngineRateBlockAndChannelsAndReportsItsLatency)
{
    auto p = make (gainDescription (calls, 77));
    p->prepareToPlay (44100.0, 333);
    EXPECT_EQ (calls->prepares, 1);
    EXPECT_DOUBLE_EQ (calls->preparedRate, 44100.0);
    EXPECT_EQ (calls->preparedBlock, 333);
    EXPECT_EQ (calls->preparedChannels, 2);
    EXPECT_EQ (p->getLatencySamples(), 77);
}

// With the shell's crossfade fully on the dry copy, the output is the input delayed by exactly
// the latency measured at preparation, whatever the engine writes and whatever the block sizes.
TEST_F (AudioPathTest, DryCopyIsTheInputDelayedByTheLatency)
{
    for (int latency : { 0, 1, 100, 1000 })
    {
        auto p = make (gainDescription (calls, latency));
        setPlain (*p, "bypass", 1.0f);
        p->prepareToPlay (48000.0, 512);
        engineOf (*p).silence = true;

        std::vector<float> in, out;
        int start = 0;
        for (int size : { 37, 512, 1, 200, 64, 512, 333 })
        {
            juce::AudioBuffer<float> b (2, size);
            fillRamp (b, start);
            for (int i = 0; i < size; ++i)
                in.push_back (b.getSample (0, i));
            p->processBlock (b, midi);
            for (int i = 0; i < size; ++i)
                out.push_back (b.getSample (0, i));
            start += size;
        }

        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ (out[i], i < (size_t) latency ? 0.0f : in[i - (size_t) latency]) << "latency " << latency << " sample " << i;
    }
}

// A block longer than the host prepared for (JUCE's LV2 and stand-alone wrappers can hand one)
// runs in pieces of the prepared length through the buffers sized when preparing, so nothing
// grows on the audio thread; output, dry alignment, bypass fade and meters come out as from a
// shell prepared for the longer blocks.
TEST_F (AudioPathTest, BlocksLongerThanPreparedRunInPreparedPiecesAndSoundTheSame)
{
    auto smallCalls = std::make_shared<Calls>();
    auto small = make (gainDescription (smallCalls, 100));
    auto large = make (gainDescription (calls, 100));
    small->prepareToPlay (48000.0, 256);
    large->prepareToPlay (48000.0, 4096);
    for (auto* p : { small.get(), large.get() })
        setPlain (*p, "gain", 6.0f);

    int start = 0, block = 0;
    for (int size : { 4096, 1, 1000, 257, 4096, 7, 2000 })
    {
        // The bypass fades in over the pieces of one long block and out over another.
        for (auto* p : { small.get(), large.get() })
            if (block == 2 || block == 4)
                setPlain (*p, "bypass", block == 2 ? 1.0f : 0.0f);

        juce::AudioBuffer<float> a (2, size), b (2, size);
        fillRamp (a, start);
        b.makeCopyOf (a);
        const auto processesBefore = smallCalls->processes;
        small->processBlock (a, midi);
        large->processBlock (b, midi);

        EXPECT_LE (smallCalls->lastSamples, 256) << "block " << block;
        EXPECT_EQ (smallCalls->processes - processesBefore, (size + 255) / 256) << "block " << block;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < size; ++i)
                ASSERT_EQ (a.getSample (ch, i), b.getSample (ch, i)) << "block " << block << " channel " << ch << " sample " << i;
        EXPECT_EQ (small->peak.exchange (0.0f), large->peak.exchange (0.0f));
        EXPECT_EQ (small->rms.load(), large->rms.load());
        start += size;
        ++block;
    }
}

TEST_F (AudioPathTest, NonFiniteSamplesBecomeZeroAtTheHostAndInTheMeters)
{
    auto p = make (gainDescription (calls));
    p->prepareToPlay (48000.0, 64);
    engineOf (*p).nanAt = 5;

    juce::AudioBuffer<float> b (2, 64);
    b.clear();
    b.setSample (0, 4, 0.5f);
    b.setSample (1, 7, std::numeric_limits<float>::infinity());   // passes through the gain engine as infinity
    p->processBlock (b, midi);

    EXPECT_EQ (b.getSample (0, 5), 0.0f);
    EXPECT_EQ (b.getSample (1, 7), 0.0f);
    EXPECT_EQ (b.getSample (0, 4), 0.5f);
    EXPECT_FLOAT_EQ (p->peak.load(), 0.5f);
    EXPECT_NEAR (p->rms.load(), std::sqrt (0.25 / 128.0), 1.0e-6);
}

TEST_F (AudioPathTest, MonoInputFeedsBothOutputs)
{
    auto p = make (gainDescription (calls));
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (p->setBusesLayout (layout));
    setPlain (*p, "gain", 6.0f);
    p->prepareToPlay (48000.0, 16);

    juce::AudioBuffer<float> b (2, 16);
    b.clear();
    for (int i = 0; i < 16; ++i)
        b.setSample (0, i, 0.01f * (float) i);
    p->processBlock (b, midi);

    const float g = juce::Decibels::decibelsToGain (6.0f);
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_FLOAT_EQ (b.getSample (0, i), 0.01f * (float) i * g);
        EXPECT_FLOAT_EQ (b.getSample (1, i), 0.01f * (float) i * g);
    }
    EXPECT_EQ (calls->lastChannels, 2);
}

TEST_F (AudioPathTest, EmptyBlocksChangeNothing)
{
    auto p = make (gainDescription (calls));
    FakePlayHead head;
    head.position = juce::AudioPlayHead::PositionInfo();
    head.position->setBpm (90.0);
    p->setPlayHead (&head);
    p->prepareToPlay (48000.0, 64);

    juce::AudioBuffer<float> none (2, 0);
    p->processBlock (none, midi);
    juce::AudioBuffer<float> noChannels (0, 64);
    p->processBlock (noChannels, midi);

    EXPECT_EQ (calls->processes, 0);
    EXPECT_FLOAT_EQ (p->bpm.load(), 120.0f);
    EXPECT_EQ (p->peak.load(), 0.0f);
    p->setPlayHead (nullptr);
}

struct PositionCase
{
    const char* label;
    std::optional<double> tempo;
    std::optional<double> ppq;
    std::optional<juce::AudioPlayHead::TimeSignature> metre;
    bool playing;
    bw::HostInfo expected;
};

bw::HostInfo info (double bpm, bool hasBpm, bool playing, bool hasPosition, double ppq, int num = 4, int den = 4)
{
    return { bpm, hasBpm, playing, hasPosition, ppq, num, den };
}

TEST_F (AudioPathTest, SongPositionReachesTheEngineAndTheEditor)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const PositionCase cases[] = {
        { "full", 140.0, 8.5, juce::AudioPlayHead::TimeSignature { 3, 8 }, true, info (140.0, true, true, true, 8.5, 3, 8) },
        { "slow tempo", 0.5, {}, {}, false, info (120.0, false, false, false, 0.0) },
        { "tempo of 1", 1.0, {}, {}, false, info (120.0, false, false, false, 0.0) },
        { "NaN tempo and position", nan, nan, {}, true, info (120.0, false, true, false, 0.0) },
        { "metre 7/12", 100.0, 0.0, juce::AudioPlayHead::TimeSignature { 7, 12 }, false, info (100.0, true, false, true, 0.0) },
        { "metre 0/4", 100.0, 0.0, juce::AudioPlayHead::TimeSignature { 0, 4 }, false, info (100.0, true, false, true, 0.0) },
        { "metre 65/4", 100.0, 0.0, juce::AudioPlayHead::TimeSignature { 65, 4 }, false, info (100.0, true, false, true, 0.0) },
        { "metre 64/32", 100.0, 0.0, juce::AudioPlayHead::TimeSignature { 64, 32 }, false, info (100.0, true, false, true, 0.0, 64, 32) },
    };

    for (const auto& k : cases)
    {
        auto p = make (gainDescription (calls));
        FakePlayHead head;
        head.position = juce::AudioPlayHead::PositionInfo();
        if (k.tempo) head.position->setBpm (*k.tempo);
        if (k.ppq) head.position->setPpqPosition (*k.ppq);
        if (k.metre) head.position->setTimeSignature (*k.metre);
        head.position->setIsPlaying (k.playing);
        p->setPlayHead (&head);
        p->prepareToPlay (48000.0, 32);

        juce::AudioBuffer<float> b (2, 32);
        b.clear();
        p->processBlock (b, midi);

        const auto& h = calls->lastHost;
        EXPECT_EQ (h.bpm, k.expected.bpm) << k.label;
        EXPECT_EQ (h.hasBpm, k.expected.hasBpm) << k.label;
        EXPECT_EQ (h.playing, k.expected.playing) << k.label;
        EXPECT_EQ (h.hasPosition, k.expected.hasPosition) << k.label;
        EXPECT_EQ (h.ppq, k.expected.ppq) << k.label;
        EXPECT_EQ (h.numerator, k.expected.numerator) << k.label;
        EXPECT_EQ (h.denominator, k.expected.denominator) << k.label;
        EXPECT_EQ (p->bpm.load(), (float) k.expected.bpm) << k.label;
        EXPECT_EQ (p->playing.load(), k.expected.playing) << k.label;
        EXPECT_EQ (p->hasPosition.load(), k.expected.hasPosition) << k.label;
        EXPECT_EQ (p->ppq.load(), k.expected.ppq) << k.label;

        // A host that stops giving a position falls back to the defaults at once.
        head.position.reset();
        p->processBlock (b, midi);
        EXPECT_FALSE (p->hasPosition.load());
        EXPECT_EQ (p->ppq.load(), 0.0);
        EXPECT_EQ (p->bpm.load(), 120.0f);
        p->setPlayHead (nullptr);
    }
}

// Runs blocks of ones through a processor whose engine outputs silence, so the output is the
// shell's crossfade amount sample by sample.
std::vector<float> crossfadeCurve (bw::ShellProcessor& p, int samples)
{
    std::vector<float> curve;
    juce::MidiBuffer midi;
    for (int done = 0; done < samples; done += 100)
    {
        juce::AudioBuffer<float> b (2, 100);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (b.getWritePointer (c), 1.0f, 100);
        p.processBlock (b, midi);
        for (int i = 0; i < 100; ++i)
            curve.push_back (b.getSample (0, i));
    }
    return curve;
}

TEST_F (AudioPathTest, ShellBypassCrossfadesOver20Milliseconds)
{
    auto p = make (gainDescription (calls, 0, false));
    p->prepareToPlay (48000.0, 100);
    engineOf (*p).silence = true;

    setPlain (*p, "bypass", 1.0f);
    auto up = crossfadeCurve (*p, 1200);
    EXPECT_NEAR (up[0], 1.0f / 960.0f, 1.0e-6f);
    EXPECT_NEAR (up[479], 0.5f, 1.0e-4f);
    EXPECT_LT (up[958], 1.0f);
    EXPECT_NEAR (up[959], 1.0f, 1.0e-5f);
    EXPECT_EQ (up[1199], 1.0f);

    setPlain (*p, "bypass", 0.0f);
    auto down = crossfadeCurve (*p, 1000);
    EXPECT_NEAR (down[0], 1.0f - 1.0f / 960.0f, 1.0e-5f);
    EXPECT_EQ (down[999], 0.0f);
}

TEST_F (AudioPathTest, EngineBypassNeverCrossfadesButAPreparedBypassFadesIn)
{
    auto p = make (gainDescription (calls, 0, true));
    p->prepareToPlay (48000.0, 100);
    engineOf (*p).silence = true;

    setPlain (*p, "bypass", 1.0f);
    auto held = crossfadeCurve (*p, 500);
    EXPECT_EQ (*std::max_element (held.begin(), held.end()), 0.0f);

    p->prepareToPlay (48000.0, 100);   // bypass is on while preparing: start on the dry copy
    auto fade = crossfadeCurve (*p, 1000);
    EXPECT_NEAR (fade[0], 1.0f - 1.0f / 960.0f, 1.0e-5f);
    EXPECT_NEAR (fade[959], 0.0f, 1.0e-5f);
    EXPECT_EQ (fade[999], 0.0f);
}

TEST_F (AudioPathTest, SidechainReachesTheEngineAndIsOnlyRead)
{
    auto c = gainDescription (calls);
    c.sidechain = true;
    auto p = make (c);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (p->setBusesLayout (layout));
    p->prepareToPlay (48000.0, 8);

    juce::AudioBuffer<float> b (3, 8);
    b.clear();
    for (int i = 0; i < 8; ++i)
        b.setSample (2, i, 0.1f * (float) (i + 1));
    p->processBlock (b, midi);

    ASSERT_EQ (calls->sideSeen.size(), 8u);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_FLOAT_EQ (calls->sideSeen[(size_t) i], 0.1f * (float) (i + 1));
        EXPECT_FLOAT_EQ (b.getSample (2, i), 0.1f * (float) (i + 1));
    }
    EXPECT_NE (calls->sideR, nullptr);
    EXPECT_EQ (calls->lastChannels, 2);

    layout.inputBuses.getReference (1) = juce::AudioChannelSet::disabled();
    ASSERT_TRUE (p->setBusesLayout (layout));
    p->prepareToPlay (48000.0, 8);
    juce::AudioBuffer<float> plain (2, 8);
    plain.clear();
    p->processBlock (plain, midi);
    EXPECT_EQ (calls->sideL, nullptr);
    EXPECT_EQ (calls->sideR, nullptr);
}

TEST_F (AudioPathTest, MidiEffectPeakFollowsNoteOns)
{
    auto c = gainDescription (calls);
    c.midiEffect = true;
    auto p = make (c);
    p->prepareToPlay (48000.0, 32);
    EXPECT_EQ (calls->preparedChannels, 0);

    juce::AudioBuffer<float> b (0, 32);
    juce::MidiBuffer events;
    events.addEvent (juce::MidiMessage (0x90, 60, 0), 0);   // velocity 0 is a note-off
    p->processBlock (b, events);
    EXPECT_EQ (p->peak.load(), 0.0f);
    EXPECT_EQ (calls->midiCalls, 1);

    events.addEvent (juce::MidiMessage (0x90, 60, 1), 3);
    p->processBlock (b, events);
    EXPECT_EQ (p->peak.load(), 1.0f);
}

TEST_F (AudioPathTest, TimerFollowsTheEnginesLatency)
{
    auto p = make (gainDescription (calls, 10));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (120);
    EXPECT_EQ (calls->idles, 0);   // nothing before the first preparation

    p->prepareToPlay (48000.0, 64);
    EXPECT_EQ (p->getLatencySamples(), 10);
    engineOf (*p).latencyNow = 250;
    juce::MessageManager::getInstance()->runDispatchLoopUntil (150);
    EXPECT_GT (calls->idles, 0);
    EXPECT_EQ (p->getLatencySamples(), 250);
}

TEST_F (AudioPathTest, OversizedBlocksAreProcessedInFull)
{
    auto p = make (gainDescription (calls, 3));
    setPlain (*p, "bypass", 1.0f);
    p->prepareToPlay (48000.0, 16);
    juce::AudioBuffer<float> b (2, 1000);
    fillRamp (b, 0);
    juce::AudioBuffer<float> in (b);
    p->processBlock (b, midi);
    for (int i = 3; i < 1000; ++i)
        ASSERT_EQ (b.getSample (1, i), in.getSample (1, i - 3));
}

} // namespace
