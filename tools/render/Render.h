#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <string>
#include <vector>

namespace render
{

/** The limiter's settings for one render, in the host parameters' own units. */
struct Settings
{
    double gainDb = 6.0;      // drive
    double ceilingDb = -1.0;  // true-peak ceiling
    bool bypass = false;      // pass through, still delayed like the limiter
    int block = 512;          // host block size
};

/** What one pass through the plug-in produced. */
struct Rendered
{
    juce::AudioBuffer<float> output;   // aligned with the input, same length and channels
    int latency = 0;                   // the plug-in's reported latency in samples
    double maxGrDb = 0.0;              // the largest gain reduction reported
    int safety = 0;                    // samples the engine's last-resort clamp caught
    double realtime = 0.0;             // audio seconds per second of processing
    std::vector<float> grDb;           // gain reduction per host block, aligned with the output
};

/** Called with the fraction of the pass done. */
using Progress = std::function<void (double)>;

/** Runs `input` through a fresh instance of the plug-in, made by its entry point and driven as a
    host drives it: host parameters, bus layout, prepareToPlay and processBlock in `block`-sized
    pieces, then silence until the look-ahead is flushed. Returns false with `error` when the
    plug-in refuses the channel layout. */
bool renderThrough (const juce::AudioBuffer<float>& input, double rate, const Settings& settings,
                    Rendered& out, std::string& error, const Progress& progress = {});

} // namespace render
