#pragma once

#include "CrestelEngine.h"

#include <cmath>
#include <functional>
#include <vector>

namespace testsupport
{

/** The full limiter's settings, starting from its defaults. */
struct Settings
{
    Settings()
    {
        for (const auto& spec : fxp::list())
            v.push_back (spec.def);
    }
    Settings& set (int index, float value) { v[(size_t) index] = value; return *this; }
    const float* data() const { return v.data(); }
    std::vector<float> v;
};

/** Stereo audio for the tests, one vector per channel. */
struct Stereo
{
    std::vector<float> l, r;
    size_t size() const { return l.size(); }
};

inline Stereo makeStereo (size_t n, const std::function<float (size_t)>& left, const std::function<float (size_t)>& right)
{
    Stereo s;
    for (size_t i = 0; i < n; ++i)
    {
        s.l.push_back (left (i));
        s.r.push_back (right (i));
    }
    return s;
}

/** Runs a signal through an engine in blocks of `block` samples with fixed settings. */
inline Stereo runEngine (bw::Engine& engine, const Stereo& in, const Settings& settings, int block = 512)
{
    Stereo out = in;
    bw::HostInfo host;
    for (size_t done = 0; done < in.size(); done += (size_t) block)
    {
        const int n = (int) std::min ((size_t) block, in.size() - done);
        float* channels[2] = { out.l.data() + done, out.r.data() + done };
        juce::AudioBuffer<float> view (channels, 2, n);
        engine.process (view, settings.data(), host);
    }
    return out;
}

/** Prepares an engine and tells it the settings, as the shell does. */
inline int prepareEngine (bw::Engine& engine, double fs, const Settings& settings, int block = 512)
{
    engine.prepare (fs, block, 2);
    return engine.latencyHint (settings.data());
}

inline juce::var reportOf (bw::Engine& engine)
{
    auto* o = new juce::DynamicObject();
    juce::var holder (o);
    engine.report (*o);
    return holder;
}

inline float dbToGain (double db) { return (float) std::pow (10.0, db / 20.0); }

} // namespace testsupport
