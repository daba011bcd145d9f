#pragma once

#include "BwEngine.h"

#include <atomic>
#include <vector>

namespace bw::fx
{

/** The frame's readings for the face, taken at one moment: peaks and activity since the last
    snapshot, the delay and load now. */
struct FrameMeters
{
    float inPk = 0.0f;            // highest cleaned input peak since the last snapshot
    float outPk = 0.0f;           // highest output peak since the last snapshot
    int latency = 0;              // the delay reported for the settings in force
    float load = 0.0f;            // share of real time spent processing, recently
    double sampleRate = 0.0;      // the rate of the last prepare
    bool live = false;            // a chunk was rendered since the last snapshot
    int span = 0;                 // samples rendered since the last snapshot
};

/** The frame's readings as the face's meter report names them ("type" "meter" and its fields). */
void writeFields (const FrameMeters& m, juce::DynamicObject& out);

/** The frame every effect engine of the family derives from.

    It cleans the input, cuts blocks into chunks of at most 128 samples processed in double
    precision, keeps the dry signal in time with the engine's delay, fades across changes of
    delay, applies mix, output level and bypass with smoothing, recovers from blow-ups and
    gathers the meter report. A derived engine supplies `run` and whichever hooks it needs. */
class Processor : public Engine
{
public:
    static constexpr int chunk = 128;
    static constexpr int lineLength = 131072;          // delay line length, a power of two
    static constexpr int lineMask = lineLength - 1;
    static constexpr int maxDelay = lineLength - 4096;  // the largest delay the frame applies
    static constexpr double inputBound = 64.0;
    static constexpr double tiny = 1.0e-20;
    static constexpr double blowUp = 1.0e9;

    Processor() = default;

    void prepare (double sampleRate, int maxBlock, int channels) override;
    void process (juce::AudioBuffer<float>& buffer, const float* params, const HostInfo& host) override;
    int latencySamples() const override;
    int latencyHint (const float* params) override;
    void report (juce::DynamicObject& out) override;
    void setSidechain (const float* left, const float* right) override;
    void message (const juce::var& m) override;

    /** Takes the frame's readings: peaks and activity restart from nothing. Message thread. */
    FrameMeters takeMeters();

    /** The cleaning rule for every sample entering the frame. */
    static double clean (float x)
    {
        if (std::isnan (x))
            return 0.0;
        const double v = x;
        if (std::abs (v) < tiny)
            return 0.0;
        return v > inputBound ? inputBound : (v < -inputBound ? -inputBound : v);
    }

protected:
    /** The 20 ms glide's step for a chunk of `n` samples; made again only when `n` changes. */
    double glideFactor (int n);
    /** Builds the engine's state for `sampleRate`. */
    virtual void start() {}
    /** Clears the engine's signal state without changing settings. */
    virtual void reset() {}
    /** The engine's delay in samples for the settings behind `params`. */
    virtual int latencyFor() { return 0; }
    /** The settings differ from the previous block's. */
    virtual void changed() {}
    /** Processes n (1 to 128) cleaned samples of both channels in place. */
    virtual void run (double* left, double* right, int n) = 0;
    /** Adds the engine's own fields to the report. */
    virtual void extra (juce::DynamicObject&) {}
    /** Sees the finished output of a chunk. */
    virtual void after (const float*, const float*, int) {}
    /** A "set" message from the face. */
    virtual void faceSetting (const juce::String&, const juce::var&) {}
    /** Any other face message. */
    virtual void other (const juce::var&) {}

    /** Processes one chunk; `right` is null for a mono block. */
    void render (float* left, float* right, int n, int offset);

    double fixedMix = -1.0;       // a mix in percent overriding the mix setting when 0 or more
    double sampleRate = 48000.0;
    const float* params = nullptr; // this block's settings, as the engine reads them
    HostInfo host;                 // ppq moves on chunk by chunk
    double dryL[chunk] {}, dryR[chunk] {};   // the chunk's input delayed by `lat`
    double sideL[chunk] {}, sideR[chunk] {}; // the chunk's cleaned side-chain, not delayed
    bool hasSide = false;
    bool sideClear = false;        // sideL and sideR hold zeros throughout
    int lat = 0;                   // the delay applied now
    int paramCount = 0;
    int mixIndex = -1;
    int outIndex = -1;
    int bypassIndex = -1;

private:
    double mixTarget() const;
    double gainTarget() const;
    double bypassTarget() const;
    void clearLines();

    std::vector<float> lastParams;  // the previous block's settings
    std::vector<float> current;     // this block's copy of the settings
    bool ready = false;             // mix, output and bypass taken straight once since prepare
    bool hinted = false;            // latencyHint put other settings before the engine since the last block
    bool started = false;           // a chunk was rendered since prepare
    double mix = 1.0;               // smoothed mix fraction
    double gain = 1.0;              // smoothed output gain, linear
    double byp = 0.0;               // smoothed bypass amount
    double gate = 1.0;              // the fade at changes of delay
    double gainGoal = 1.0;          // gainTarget for the settings in force, made when they change
    int glideN = -1;                // the chunk length glideK was made for
    double glideK = 0.0;            // the glide factor of a chunk of glideN samples
    double chunkIn = 0.0, chunkOut = 0.0;
    double busySeconds = 0.0, spanSeconds = 0.0;
    int wait = 0;                   // samples left to stay silent after a change of delay
    int dpos = 0;                   // write position in the delay lines
    std::vector<float> dry[2];      // the dry delay lines, left and right
    const float* sideInL = nullptr;
    const float* sideInR = nullptr;
    std::atomic<float> inPk { 0.0f }, outPk { 0.0f };   // peaks since the last report
    std::atomic<float> load { 0.0f };
    std::atomic<int> latency { 0 };
    std::atomic<int> liveChunks { 0 };
    std::atomic<int> spanSamples { 0 };
};

} // namespace bw::fx
