#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace bw
{

/** The song position of one audio block, as the host's play head gave it. */
struct HostInfo
{
    double bpm = 120.0;      // tempo; the host's only when finite and above 1
    bool hasBpm = false;     // the host gave such a tempo for this block
    bool playing = false;    // transport running
    bool hasPosition = false; // the host gave a finite position in quarter notes
    double ppq = 0.0;        // position of the block's first sample in quarter notes
    int numerator = 4;       // metre, upper figure
    int denominator = 4;     // metre, lower figure
};

/** The seam between the plug-in shell and the signal processing.

    Settings arrive as `const float*`, one plain value per description parameter in
    description order, valid for the duration of the call only. */
class Engine
{
public:
    virtual ~Engine() = default;

    /** Sizes and clears the engine; audio is stopped. */
    virtual void prepare (double sampleRate, int maxBlock, int channels) = 0;
    /** Processes one block in place on the audio thread. */
    virtual void process (juce::AudioBuffer<float>& buffer, const float* params, const HostInfo& host) = 0;
    /** How long the output may keep sounding after the input stops. */
    virtual double tailSeconds (const float* params) const;
    /** The delay the engine applies now; safe to read while `process` runs. */
    virtual int latencySamples() const = 0;
    /** The delay the engine will apply for these settings; audio is stopped. */
    virtual int latencyHint (const float* params) = 0;
    /** A message-thread tick, twenty per second once prepared. */
    virtual void idle (const float* params);
    /** Fills the face's meter report; runs beside `process`. */
    virtual void report (juce::DynamicObject& out) = 0;
    /** Side-chain samples for the next `process` call, or nulls. */
    virtual void setSidechain (const float* left, const float* right) = 0;
    /** A message from the face. */
    virtual void message (const juce::var& m) = 0;
    /** The engine's private state, stored with the project. */
    virtual juce::String saveState();
    /** The block's MIDI, before `process`, for engines that take or make MIDI. */
    virtual void processMidi (juce::MidiBuffer& midi, int numSamples, const float* params, const HostInfo& host);
    /** Text once produced by `saveState`, possibly empty. */
    virtual void restoreState (const juce::String& state);
    /** Whether the reports' output true peak is read at all (it is until told otherwise); a caller
        that measures its output itself says no, and the engine may then skip that measure. */
    virtual void readOutputPeak (bool read);
};

inline double Engine::tailSeconds (const float*) const { return 0.0; }
inline void Engine::idle (const float*) {}
inline juce::String Engine::saveState() { return {}; }
inline void Engine::processMidi (juce::MidiBuffer&, int, const float*, const HostInfo&) {}
inline void Engine::restoreState (const juce::String&) {}
inline void Engine::readOutputPeak (bool) {}

} // namespace bw
