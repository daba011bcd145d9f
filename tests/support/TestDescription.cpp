#include "TestDescription.h"

#include <gtest/gtest.h>

namespace testsupport
{

bw::Config& description()
{
    static bw::Config config = gainDescription (std::make_shared<Calls>());
    return config;
}

bw::ParamSpec continuous (const char* id, float min, float max, float def, const char* unit, int curve)
{
    bw::ParamSpec p;
    p.id = id;
    p.name = juce::String (id).toUpperCase();
    p.min = min;
    p.max = max;
    p.def = def;
    p.unit = unit;
    p.curve = curve;
    return p;
}

bw::ParamSpec toggle (const char* id, float def)
{
    bw::ParamSpec p;
    p.id = id;
    p.name = id;
    p.kind = 2;
    p.def = def;
    return p;
}

void GainEngine::prepare (double rate, int maxBlock, int channels)
{
    ++calls->prepares;
    calls->preparedRate = rate;
    calls->preparedBlock = maxBlock;
    calls->preparedChannels = channels;
    calls->lastParams.reserve (16);
    calls->sideSeen.reserve (8192);
}

void GainEngine::process (juce::AudioBuffer<float>& buffer, const float* params, const bw::HostInfo& host)
{
    ++calls->processes;
    calls->lastChannels = buffer.getNumChannels();
    calls->lastSamples = buffer.getNumSamples();
    calls->lastParams.assign (params, params + 3);
    calls->lastHost = host;
    calls->sideSeen.clear();
    if (calls->sideL != nullptr)
        calls->sideSeen.assign (calls->sideL, calls->sideL + buffer.getNumSamples());

    const float g = juce::Decibels::decibelsToGain (params[0], -1000.0f);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        auto* d = buffer.getWritePointer (c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            d[i] = silence ? 0.0f : d[i] * g;
    }
    if (nanAt >= 0 && (int) nanAt < buffer.getNumSamples())
        buffer.setSample (0, (int) nanAt, std::numeric_limits<float>::quiet_NaN());
}

bw::Config gainDescription (std::shared_ptr<Calls> calls, int latency, bool engineBypass)
{
    bw::Config c;
    c.params = { continuous ("gain", -24.0f, 24.0f, 0.0f, "dB"),
                 continuous ("freq", 20.0f, 20000.0f, 1000.0f, "Hz"),
                 toggle ("bypass", 0.0f) };
    c.engineBypass = engineBypass;
    c.makeEngine = [calls, latency] { return std::make_unique<GainEngine> (calls, latency); };
    return c;
}

void fillRamp (juce::AudioBuffer<float>& b, int start)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, (float) (((start + i) % 97) - 48) / 64.0f * (c == 0 ? 1.0f : -0.5f));
}

} // namespace testsupport

bw::Config bw::describePlugin()
{
    return testsupport::description();
}

#include "TestHost.h"

namespace testsupport
{

void setPlain (juce::AudioProcessor& p, const juce::String& id, float plainValue)
{
    for (auto* param : p.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param); ranged != nullptr && ranged->getParameterID() == id)
        {
            ranged->setValueNotifyingHost (ranged->convertTo0to1 (plainValue));
            return;
        }
    FAIL() << "no parameter " << id;
}

} // namespace testsupport
