// The Lite on a demo loop at 48 kHz, block by block as a host runs it: the workload of the
// demo-loop benchmark and of the instruction-counting profile.
#pragma once

#include "DemoLoop.h"
#include "Plugin.h"

namespace benchsupport
{

struct DemoRun
{
    static constexpr double fs = 48000.0;
    static constexpr int block = 512;
    static constexpr float settings[3] = { 6.0f, -1.0f, 0.0f };   // 6 dB into -1 dB: it limits every beat

    render::StereoLoop loop;
    std::unique_ptr<bw::Engine> engine = crestel::makeLiteEngine();
    juce::AudioBuffer<float> work { 2, block };
    bw::HostInfo host;

    explicit DemoRun (render::StereoLoop source) : loop (std::move (source))
    {
        engine->prepare (fs, block, 2);
        engine->latencyHint (settings);
    }

    int length() const { return (int) loop.left.size(); }

    /** Runs the n (at most `block`) samples from pos through the engine; the output is in `work`. */
    void process (int pos, int n)
    {
        work.setSize (2, n, false, false, true);
        work.copyFrom (0, 0, loop.left.data() + pos, n);
        work.copyFrom (1, 0, loop.right.data() + pos, n);
        engine->process (work, settings, host);
    }
};

} // namespace benchsupport
