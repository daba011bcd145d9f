#pragma once

#include "BwFx.h"
#include "BwShell.h"

#include <functional>

namespace testsupport
{

/** The description the next ShellProcessor is built from; tests set it through ScopedDescription. */
bw::Config& description();

/** A continuous parameter record. */
bw::ParamSpec continuous (const char* id, float min, float max, float def, const char* unit = "", int curve = 0);
/** A toggle parameter record. */
bw::ParamSpec toggle (const char* id, float def);

/** Sets the description for the life of the scope. */
struct ScopedDescription
{
    explicit ScopedDescription (bw::Config c) : saved (description()) { description() = std::move (c); }
    ~ScopedDescription() { description() = saved; }
    bw::Config saved;
};

/** What a test engine saw; shared with the test that made it. */
struct Calls
{
    int prepares = 0;
    double preparedRate = 0.0;
    int preparedBlock = 0;
    int preparedChannels = -1;
    int processes = 0;
    int lastChannels = -1;
    int lastSamples = -1;
    std::vector<float> lastParams;
    bw::HostInfo lastHost;
    const float* sideL = nullptr;
    const float* sideR = nullptr;
    std::vector<float> sideSeen;        // the left side-chain samples of the last block
    int idles = 0;
    int midiCalls = 0;
    juce::String restored = "(never)";
    juce::String saved;
    std::vector<juce::var> messages;
};

/** An engine that multiplies by a gain (setting 0, in dB) and reports a latency of its own
    choosing; the delay it reports is not applied, so the shell's dry alignment is visible. */
class GainEngine : public bw::Engine
{
public:
    explicit GainEngine (std::shared_ptr<Calls> c, int latency = 0) : calls (std::move (c)), latencyNow (latency) {}

    void prepare (double rate, int maxBlock, int channels) override;
    void process (juce::AudioBuffer<float>& buffer, const float* params, const bw::HostInfo& host) override;
    double tailSeconds (const float* params) const override { return params != nullptr ? 0.25 : 0.0; }
    int latencySamples() const override { return latencyNow.load(); }
    int latencyHint (const float*) override { return latencyNow.load(); }
    void idle (const float*) override { ++calls->idles; }
    void report (juce::DynamicObject& out) override { out.setProperty ("type", "meter"); }
    void setSidechain (const float* l, const float* r) override { calls->sideL = l; calls->sideR = r; }
    void message (const juce::var& m) override { calls->messages.push_back (m); }
    juce::String saveState() override { return calls->saved; }
    void processMidi (juce::MidiBuffer&, int, const float*, const bw::HostInfo&) override { ++calls->midiCalls; }
    void restoreState (const juce::String& s) override { calls->restored = s; }

    std::shared_ptr<Calls> calls;
    std::atomic<int> latencyNow;
    float nanAt = -1;            // write a NaN at this sample of channel 0, when 0 or more
    bool silence = false;        // write zeros instead of the input
};

/** A description with a gain, a level and a bypass toggle, made for a GainEngine. */
bw::Config gainDescription (std::shared_ptr<Calls> calls, int latency = 0, bool engineBypass = false);

/** Fills a buffer with a deterministic signal. */
void fillRamp (juce::AudioBuffer<float>& b, int start);

} // namespace testsupport
