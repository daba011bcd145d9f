#pragma once

#include "BwEngine.h"

#include <functional>
#include <memory>
#include <vector>

namespace bw
{

/** How a Lite edition drives a full engine: the full settings with the Lite's fixed values,
    and links that carry each Lite setting into them. */
struct Lite
{
    struct Link
    {
        int index;                                   // position of the Lite setting
        std::function<void (float value, float* full)> fn;   // writes it into the full settings
    };

    std::vector<float> base;   // full defaults with the fixed values written over them
    std::vector<Link> links;   // applied in the order added

    /** Appends a link; returns the Lite for chaining. */
    Lite& link (int index, std::function<void (float, float*)> fn);
    /** Appends a link that stores the value unchanged at `fullIndex`. */
    Lite& link (int index, int fullIndex);

    /** Builds the full settings for a Lite settings array into `full` (sized like `base`). */
    void apply (const float* params, float* full) const;
};

/** An engine that turns the Lite's settings into the full engine's before every call that takes
    settings, and passes everything else straight through. */
class LiteEngine : public Engine
{
public:
    LiteEngine (Lite table, std::unique_ptr<Engine> fullEngine);

    void prepare (double sampleRate, int maxBlock, int channels) override;
    void process (juce::AudioBuffer<float>& buffer, const float* params, const HostInfo& host) override;
    double tailSeconds (const float* params) const override;
    int latencySamples() const override;
    int latencyHint (const float* params) override;
    void idle (const float* params) override;
    void report (juce::DynamicObject& out) override;
    void setSidechain (const float* left, const float* right) override;
    void message (const juce::var& m) override;
    juce::String saveState() override;
    void restoreState (const juce::String& state) override;
    void readOutputPeak (bool read) override;

    /** The wrapped full engine. */
    Engine& fullEngine() { return *full; }

private:
    Lite lite;
    std::unique_ptr<Engine> full;
    std::vector<float> work;       // full settings for process (audio thread)
    std::vector<float> lastLite;   // the Lite settings work was made from
    bool madeOnce = false;         // work was made since construction or prepare
    std::vector<float> idleWork;   // full settings for idle (message thread)
};

} // namespace bw
