#include "BwLite.h"

#include <algorithm>
#include <cstring>

namespace bw
{

Lite& Lite::link (int index, std::function<void (float, float*)> fn)
{
    links.push_back ({ index, std::move (fn) });
    return *this;
}

Lite& Lite::link (int index, int fullIndex)
{
    return link (index, [fullIndex] (float value, float* full) { full[fullIndex] = value; });
}

void Lite::apply (const float* params, float* full) const
{
    std::copy (base.begin(), base.end(), full);
    for (const auto& l : links)
        l.fn (params[l.index], full);
}

LiteEngine::LiteEngine (Lite table, std::unique_ptr<Engine> fullEngine)
    : lite (std::move (table)),
      full (std::move (fullEngine)),
      work (lite.base.size(), 0.0f),
      idleWork (lite.base.size(), 0.0f)
{
    int count = 0;
    for (const auto& l : lite.links)
        count = std::max (count, l.index + 1);
    lastLite.assign ((size_t) count, 0.0f);
}

void LiteEngine::prepare (double sampleRate, int maxBlock, int channels)
{
    madeOnce = false;
    full->prepare (sampleRate, maxBlock, channels);
}

void LiteEngine::process (juce::AudioBuffer<float>& buffer, const float* params, const HostInfo& host)
{
    // The full settings are made again only when the Lite's differ from the last block's.
    const size_t count = lastLite.size();
    if (! madeOnce || (count > 0 && std::memcmp (lastLite.data(), params, sizeof (float) * count) != 0))
    {
        lite.apply (params, work.data());
        if (count > 0)
            std::memcpy (lastLite.data(), params, sizeof (float) * count);
        madeOnce = true;
    }
    full->process (buffer, work.data(), host);
}

double LiteEngine::tailSeconds (const float* params) const
{
    std::vector<float> settings (lite.base.size());
    lite.apply (params, settings.data());
    return full->tailSeconds (settings.data());
}

int LiteEngine::latencySamples() const { return full->latencySamples(); }

int LiteEngine::latencyHint (const float* params)
{
    std::vector<float> settings (lite.base.size());
    lite.apply (params, settings.data());
    return full->latencyHint (settings.data());
}

void LiteEngine::idle (const float* params)
{
    lite.apply (params, idleWork.data());
    full->idle (idleWork.data());
}

void LiteEngine::report (juce::DynamicObject& out) { full->report (out); }
void LiteEngine::setSidechain (const float* left, const float* right) { full->setSidechain (left, right); }
void LiteEngine::message (const juce::var& m) { full->message (m); }
juce::String LiteEngine::saveState() { return full->saveState(); }
void LiteEngine::restoreState (const juce::String& state) { full->restoreState (state); }
void LiteEngine::readOutputPeak (bool read) { full->readOutputPeak (read); }

} // namespace bw
