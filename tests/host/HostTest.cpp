#include "LoadedPlugin.h"
#include "Patience.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace
{

using host::Channels;
using host::Format;

constexpr int blockSize = 512;

/** A stereo sine of `amplitude`, the same on both sides. */
Channels sine (double frequency, double sampleRate, float amplitude, int numSamples)
{
    std::vector<float> wave ((size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        wave[(size_t) i] = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / sampleRate);
    return { wave, wave };
}

/** Stereo silence. */
Channels silence (int numSamples)
{
    return Channels (2, std::vector<float> ((size_t) numSamples, 0.0f));
}

float decibelsToGain (float db)
{
    return std::pow (10.0f, db / 20.0f);
}

/** The largest magnitude in every channel from sample `from` on. */
float peakFrom (const Channels& audio, int from)
{
    float peak = 0.0f;
    for (const auto& channel : audio)
        for (size_t i = (size_t) from; i < channel.size(); ++i)
            peak = std::max (peak, std::abs (channel[i]));
    return peak;
}

// How each host format names a parameter with string id `id`: VST3 by number (JUCE's plug-in side
// hashes the id, keeping it positive), LV2 by the symbol of its control port, which is the id.
juce::String expectedId (Format format, const char* id)
{
    if (format == Format::vst3)
        return juce::String ((juce::uint32) juce::String (id).hashCode() & 0x7fffffffu);
    return juce::String ("sym:") + id;
}

/** A fresh instance prepared for stereo; null (with a failure recorded) when it cannot be loaded. */
std::unique_ptr<juce::AudioPluginInstance> loadPrepared (Format format, double sampleRate)
{
    juce::String error;
    auto p = host::load (format, sampleRate, blockSize, error);
    EXPECT_NE (p, nullptr) << error;
    if (p != nullptr && ! host::prepareStereo (*p, sampleRate, blockSize))
    {
        ADD_FAILURE() << "stereo layout refused";
        return nullptr;
    }
    return p;
}

/** Sets a parameter and runs one silent block, so formats that take values at the next block
    (LV2's control ports) have them. The LV2 host loses values set before preparing, so this
    comes after prepareStereo. */
void set (juce::AudioPluginInstance& p, const juce::String& name, float normalised)
{
    auto* param = host::findParameter (p, name);
    ASSERT_NE (param, nullptr) << name;
    param->setValueNotifyingHost (normalised);
    host::process (p, silence (blockSize), blockSize);
}

/** A parameter's current plain value, read back from the text the host shows for it. */
float valueOf (juce::AudioPluginInstance& p, const juce::String& name)
{
    auto* param = host::findParameter (p, name);
    if (param == nullptr)
    {
        ADD_FAILURE() << "no parameter " << name;
        return std::nanf ("");
    }
    return param->getText (param->getValue(), 100).getFloatValue();
}

// A fresh instance of the built plug-in in one format, prepared for stereo at 48 kHz.
class HostTest : public testing::TestWithParam<Format>
{
protected:
    static constexpr double rate = 48000.0;
    static constexpr int latency = 170;   // 1.5 ms look-ahead (72 samples) + 98

    void SetUp() override
    {
        plugin = loadPrepared (GetParam(), rate);
        ASSERT_NE (plugin, nullptr);
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;
};

std::string formatLabel (const testing::TestParamInfo<Format>& info)
{
    return host::formatName (info.param);
}

struct ParamCase
{
    const char* name;
    const char* id;
    const char* label;
    bool toggle;
    float plain[4];          // at 0, 0.5 and 1 of the host's range, and the default
    const char* text[4];     // the plug-in's own texts for the same values
};

TEST_P (HostTest, ShowsTheThreeParametersWithRangesAndDefaults)
{
    const ParamCase cases[] = {
        { "GAIN", "gain", "dB", false, { 0.0f, 12.0f, 24.0f, 6.0f }, { "0.00", "12.0", "24.0", "6.00" } },
        { "CEILING", "ceiling", "dB", false, { -12.0f, -6.0f, 0.0f, -1.0f }, { "-12.0", "-6.00", "0.00", "-1.00" } },
        { "Bypass", "bypass", "", true, { 0.0f, 0.0f, 1.0f, 0.0f }, { "Off", nullptr, "On", "Off" } },
    };

    // One bypass in each format: in the LV2 it is the standard lv2:enabled port, through which LV2
    // hosts bypass a plug-in, and the plug-in's own Bypass is not declared beside it.
    const auto& params = plugin->getParameters();
    ASSERT_EQ (params.size(), 3);
    EXPECT_EQ (plugin->getBypassParameter(), host::findParameter (*plugin, "Bypass"));

    for (int i = 0; i < 3; ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.name);
        const auto lv2Bypass = GetParam() == Format::lv2 && juce::String (c.id) == "bypass";
        auto* found = host::findParameterById (*plugin, lv2Bypass ? juce::String ("sym:enabled") : expectedId (GetParam(), c.id));
        ASSERT_NE (found, nullptr);
        auto& p = *found;
        EXPECT_EQ (p.getName (100), c.name);
        if (GetParam() == Format::vst3)
        {
            EXPECT_EQ (p.getParameterIndex(), i);   // in the description's order
        }
        EXPECT_EQ (p.getValue(), p.getDefaultValue());

        const float at[] = { 0.0f, 0.5f, 1.0f, p.getDefaultValue() };
        for (int k = 0; k < 4; ++k)
        {
            if (c.text[k] == nullptr)
                continue;   // a toggle's midpoint belongs to neither state
            SCOPED_TRACE (at[k]);
            const auto shown = p.getText (at[k], 100);
            // VST3 carries the plug-in's own texts; LV2 carries values, which the host writes
            // itself, and names only a toggle's two states.
            if (GetParam() == Format::vst3 || c.toggle)
            {
                EXPECT_EQ (shown, c.text[k]);
            }
            else
            {
                EXPECT_NEAR (shown.getFloatValue(), c.plain[k], 1.0e-4f);
            }
        }

        if (GetParam() == Format::vst3)
        {
            EXPECT_EQ (p.getLabel(), c.label);
        }
    }
}

TEST_P (HostTest, HoldsALoudSineUnderTheCeiling)
{
    // The default 6 dB of gain drives a full-scale sine 7 dB over the -1 dB ceiling, and 18 dB over -12 dB.
    const struct { float normalised; float ceilingDb; } cases[] = { { 11.0f / 12.0f, -1.0f }, { 0.0f, -12.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.ceilingDb);
        set (*plugin, "CEILING", c.normalised);
        ASSERT_NEAR (valueOf (*plugin, "CEILING"), c.ceilingDb, 1.0e-3f);

        // The new ceiling glides in (20 ms time constant): measured from 300 ms on, it has arrived.
        const auto out = host::process (*plugin, sine (997.0, rate, 1.0f, 36000), blockSize);
        const auto ceiling = decibelsToGain (c.ceilingDb);
        const auto peak = peakFrom (out, latency + 14400);
        EXPECT_LE (peak, ceiling * 1.0001f);
        EXPECT_GE (peak, ceiling * decibelsToGain (-0.5f));   // limited, not muted
    }
}

// Through the host's own bypass control: the plug-in's Bypass for VST3, the lv2:enabled port for
// LV2 (the plug-in's Bypass follows that port).
TEST_P (HostTest, BypassPassesTheInputThroughAfterTheLatency)
{
    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    bypass->setValueNotifyingHost (1.0f);
    host::process (*plugin, silence (blockSize), blockSize);

    // Loud enough that the limiter would change it: the bypassed output is the input, delayed.
    const auto in = sine (997.0, rate, 0.8f, 24000);
    const auto out = host::process (*plugin, in, blockSize);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 4800; i < in[c].size(); ++i)
            ASSERT_NEAR (out[c][i], in[c][i - (size_t) latency], 1.0e-5f) << "channel " << c << " sample " << i;
}

TEST_P (HostTest, RestoresItsStateIntoAFreshInstance)
{
    set (*plugin, "GAIN", 0.5f);
    set (*plugin, "CEILING", 0.5f);
    ASSERT_NEAR (valueOf (*plugin, "GAIN"), 12.0f, 1.0e-3f);

    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);
    ASSERT_GT (saved.getSize(), 0u);

    auto fresh = loadPrepared (GetParam(), rate);
    ASSERT_NE (fresh, nullptr);
    EXPECT_NEAR (valueOf (*fresh, "GAIN"), 6.0f, 1.0e-3f);

    fresh->setStateInformation (saved.getData(), (int) saved.getSize());
    host::process (*fresh, silence (blockSize), blockSize);
    EXPECT_NEAR (valueOf (*fresh, "GAIN"), 12.0f, 1.0e-3f);
    EXPECT_NEAR (valueOf (*fresh, "CEILING"), -6.0f, 1.0e-3f);
    EXPECT_EQ (host::findParameter (*fresh, "Bypass")->getValue(), 0.0f);
}

// A session saved with the plug-in bypassed through the host's bypass control opens bypassed, and
// switching the bypass off there brings the limiter back.
TEST_P (HostTest, ABypassedStateComesBackBypassed)
{
    set (*plugin, "GAIN", 0.5f);
    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    bypass->setValueNotifyingHost (1.0f);
    host::process (*plugin, silence (blockSize), blockSize);

    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);

    auto fresh = loadPrepared (GetParam(), rate);
    ASSERT_NE (fresh, nullptr);
    fresh->setStateInformation (saved.getData(), (int) saved.getSize());
    host::process (*fresh, silence (blockSize), blockSize);
    ASSERT_NE (fresh->getBypassParameter(), nullptr);
    EXPECT_EQ (fresh->getBypassParameter()->getValue(), 1.0f);
    EXPECT_NEAR (valueOf (*fresh, "GAIN"), 12.0f, 1.0e-3f);

    // Bypassed, a full-scale sine passes whole; on again, it is held under the -1 dB ceiling.
    const auto in = sine (997.0, rate, 1.0f, 24000);
    EXPECT_GT (peakFrom (host::process (*fresh, in, blockSize), 12000), 0.99f);
    fresh->getBypassParameter()->setValueNotifyingHost (0.0f);
    EXPECT_LE (peakFrom (host::process (*fresh, in, blockSize), 12000), decibelsToGain (-1.0f) * 1.0001f);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostTest, testing::Values (Format::vst3, Format::lv2), formatLabel);

// Latency at each rate: max(4, round(1.5 ms x rate)) look-ahead samples plus 98.
struct RateCase
{
    double rate;
    int latency;
};

void PrintTo (const RateCase& c, std::ostream* os)
{
    *os << c.rate << " Hz, " << c.latency << " samples";
}

class HostLatencyTest : public testing::TestWithParam<std::tuple<Format, RateCase>>
{
};

TEST_P (HostLatencyTest, ReportsItsLatencyAndAnImpulseLinesUp)
{
    const auto format = std::get<0> (GetParam());
    const auto [rate, latency] = std::get<1> (GetParam());
    auto plugin = loadPrepared (format, rate);
    ASSERT_NE (plugin, nullptr);
    set (*plugin, "GAIN", 0.0f);   // 0 dB: a 0.25 impulse stays far under the -1 dB ceiling

    constexpr int at = 1000;
    auto in = silence (8192);
    in[0][at] = 0.25f;
    in[1][at] = -0.25f;
    const auto out = host::process (*plugin, in, blockSize);

    // An LV2 plug-in tells its latency from its first run, so it is read after processing; a VST3
    // tells it from its own message thread, and the host takes it in on the host's.
    host::dispatchUntil ([&] { return plugin->getLatencySamples() != 0; }, testsupport::hangMs);
    EXPECT_EQ (plugin->getLatencySamples(), latency);

    const float sign[] = { 1.0f, -1.0f };
    for (size_t c = 0; c < 2; ++c)
    {
        SCOPED_TRACE (c);
        const auto& o = out[c];
        const auto loudest = std::max_element (o.begin(), o.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ (loudest - o.begin(), at + latency);
        EXPECT_NEAR (o[(size_t) (at + latency)], 0.25f * sign[c], 1.0e-4f);
    }
}

std::string latencyLabel (const testing::TestParamInfo<std::tuple<Format, RateCase>>& info)
{
    return std::string (host::formatName (std::get<0> (info.param))) + "_"
         + std::to_string ((int) std::get<1> (info.param).rate);
}

INSTANTIATE_TEST_SUITE_P (FormatsAndRates, HostLatencyTest,
                          testing::Combine (testing::Values (Format::vst3, Format::lv2),
                                            testing::Values (RateCase { 44100.0, 164 },
                                                             RateCase { 48000.0, 170 },
                                                             RateCase { 96000.0, 242 })),
                          latencyLabel);

} // namespace
