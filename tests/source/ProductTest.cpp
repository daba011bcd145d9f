#include "BwShell.h"
#include "BwExact.h"
#include "EngineFixture.h"
#include "Plugin.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace crestel;

namespace
{

bool sameSpec (const bw::ParamSpec& a, const bw::ParamSpec& b)
{
    return a.id == b.id && a.name == b.name && a.kind == b.kind && bw::exactlyEqual (a.min, b.min) && bw::exactlyEqual (a.max, b.max)
        && bw::exactlyEqual (a.def, b.def) && a.choices == b.choices && a.unit == b.unit && a.curve == b.curve;
}

TEST (ProductDescription, SizeParametersAndSwitches)
{
    const auto a = bw::describePlugin();
    const auto b = bw::describePlugin();
    const auto full = fxp::list();

    EXPECT_EQ (a.width, 900);
    EXPECT_EQ (a.height, 560);
    ASSERT_EQ (a.params.size(), 3u);
    EXPECT_TRUE (sameSpec (a.params[0], full[0]));
    EXPECT_TRUE (sameSpec (a.params[1], full[1]));
    EXPECT_TRUE (sameSpec (a.params[2], full[10]));
    EXPECT_EQ (a.bypassId, "bypass");
    EXPECT_TRUE (a.engineBypass);
    EXPECT_FALSE (a.sidechain || a.wantsMidi || a.synth || a.midiEffect);
    ASSERT_TRUE ((bool) a.makeEngine);

    ASSERT_EQ (b.params.size(), a.params.size());
    for (size_t i = 0; i < a.params.size(); ++i)
        EXPECT_TRUE (sameSpec (a.params[i], b.params[i]));
    EXPECT_EQ (a.width, b.width);
    EXPECT_EQ (a.engineBypass, b.engineBypass);
}

TEST (LiteTable, FixedValuesWhateverTheLiteSettings)
{
    const auto lite = liteTable();
    const auto full = fxp::list();
    ASSERT_EQ (lite.base.size(), full.size());

    const float liteSettings[][3] = { { 0.0f, -12.0f, 0.0f }, { 24.0f, 0.0f, 1.0f }, { 7.5f, -3.25f, 0.0f } };
    for (const auto& ls : liteSettings)
    {
        std::vector<float> out (full.size(), -99.0f);
        lite.apply (ls, out.data());
        EXPECT_EQ (out[kGain], ls[0]);
        EXPECT_EQ (out[kCeiling], ls[1]);
        EXPECT_EQ (out[kBypass], ls[2]);
        EXPECT_EQ (out[kStyle], 0.0f);
        EXPECT_EQ (out[kAuto], 1.0f);
        EXPECT_EQ (out[kTruePeak], 1.0f);
        for (int i : { kLook, kAttack, kRelease, kLink, kOut })
            EXPECT_EQ (out[(size_t) i], full[(size_t) i].def) << i;
    }
}

TEST (LiteTable, ChainedAndCustomLinks)
{
    bw::Lite lite;
    lite.base = { 1.0f, 2.0f, 3.0f };
    lite.link (0, 2).link (1, [] (float v, float* full) { full[0] = v * 10.0f; });
    const float in[2] = { 5.0f, 0.5f };
    float out[3] = {};
    lite.apply (in, out);
    EXPECT_EQ (out[0], 5.0f);
    EXPECT_EQ (out[1], 2.0f);
    EXPECT_EQ (out[2], 5.0f);
}

class ProductProcessor : public testing::Test
{
protected:
    void process (bw::ShellProcessor& p, juce::AudioBuffer<float>& b)
    {
        juce::MidiBuffer midi;
        p.processBlock (b, midi);
    }
};

TEST_F (ProductProcessor, LatencyAtEachRateAndAnImpulseLinesUp)
{
    struct Case { double fs; int latency; };
    for (const auto& k : { Case { 44100.0, 66 + 98 }, Case { 48000.0, 170 }, Case { 96000.0, 144 + 98 } })
    {
        bw::ShellProcessor p;
        EXPECT_EQ (p.bypassIndex, 2);
        EXPECT_EQ (p.getBypassParameter(), p.getParameters()[2]);
        p.state.getParameter ("gain")->setValueNotifyingHost (0.0f);   // 0 dB
        p.prepareToPlay (k.fs, 256);
        EXPECT_EQ (p.getLatencySamples(), k.latency) << k.fs;

        std::vector<float> out;
        for (int block = 0; block < 8; ++block)
        {
            juce::AudioBuffer<float> b (2, 256);
            b.clear();
            if (block == 1)
                b.setSample (0, 10, 0.5f), b.setSample (1, 10, 0.5f);
            process (p, b);
            for (int i = 0; i < 256; ++i)
                out.push_back (b.getSample (0, i));
        }
        const auto top = std::max_element (out.begin(), out.end(), [] (float x, float y) { return std::abs (x) < std::abs (y); });
        EXPECT_EQ ((int) (top - out.begin()), 256 + 10 + k.latency) << k.fs;
        EXPECT_NEAR (*top, 0.5f, 1.0e-6f);   // under the -1 dB ceiling: untouched
    }
}

TEST_F (ProductProcessor, BypassIsTheFramesDelayCompensatedBypass)
{
    bw::ShellProcessor p;
    p.state.getParameter ("gain")->setValueNotifyingHost (1.0f);       // +24 dB
    p.state.getParameter ("bypass")->setValueNotifyingHost (1.0f);
    p.prepareToPlay (48000.0, 512);
    const int L = p.getLatencySamples();

    std::vector<float> in, out;
    for (int block = 0; block < 20; ++block)
    {
        juce::AudioBuffer<float> b (2, 512);
        for (int i = 0; i < 512; ++i)
        {
            const float x = 0.8f * (float) std::sin (0.003 * (block * 512 + i));
            b.setSample (0, i, x);
            b.setSample (1, i, x);
            in.push_back (x);
        }
        process (p, b);
        for (int i = 0; i < 512; ++i)
            out.push_back (b.getSample (0, i));
    }
    for (size_t i = (size_t) L; i < out.size(); ++i)
        ASSERT_FLOAT_EQ (out[i], in[i - (size_t) L]) << i;   // unity gain, in time, no drive
}

TEST_F (ProductProcessor, ReportStateAndMidi)
{
    bw::ShellProcessor p;
    p.prepareToPlay (48000.0, 128);
    auto& lite = static_cast<bw::LiteEngine&> (*p.engine);
    EXPECT_EQ (lite.latencySamples(), lite.fullEngine().latencySamples());

    juce::AudioBuffer<float> b (2, 128);
    b.clear();
    process (p, b);
    const auto r = reportOf (*p.engine);
    for (const char* key : { "type", "latency", "gr", "clip", "tpk", "lufsM", "lufsS", "lufsI", "safety" })
        EXPECT_TRUE (r.hasProperty (key)) << key;
    EXPECT_EQ ((int) r["latency"], 170);
    EXPECT_EQ (p.engine->saveState(), juce::String());
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_EQ (p.getName(), "Velmora Crestel Lite");

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
    p.engine->processMidi (midi, 128, p.values.data(), bw::HostInfo());   // ignored by the Lite
    EXPECT_EQ (midi.getNumEvents(), 1);
}

} // namespace
