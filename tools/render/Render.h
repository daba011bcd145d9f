#pragma once

#include "AudioFiles.h"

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

/** What one pass through the plug-in found, besides its audio. */
struct Rendered
{
    int latency = 0;                   // the plug-in's reported latency in samples
    double maxGrDb = 0.0;              // the largest gain reduction reported
    int safety = 0;                    // samples the engine's last-resort clamp caught
    double realtime = 0.0;             // audio seconds per second of processing
    std::vector<float> grDb;           // gain reduction per host block, aligned with the output (when asked for)
};

/** Called with the fraction of the pass done. */
using Progress = std::function<void (double)>;

/** Receives audio a block at a time, in order: one pointer per channel and a count; false with
    `error` stops the pass. */
using BlockSink = std::function<bool (const float* const* channels, int n, std::string& error)>;

/** Runs `input` from its start through a fresh instance of the plug-in, made by its entry point and
    driven as a host drives it: host parameters, bus layout, prepareToPlay and processBlock in
    `block`-sized pieces, then silence until the look-ahead is flushed. The output, aligned with the
    input and as long, goes to `output` block by block; `seen`, when given, receives the input as
    it is read. Holds a few blocks, however long the input. Returns false with `error` when the
    plug-in refuses the channel layout, the input cannot be read or a sink fails. */
bool renderThrough (AudioSource& input, const Settings& settings, const BlockSink& output, Rendered& out,
                    std::string& error, const Progress& progress = {}, bool keepGainReduction = false);

} // namespace render
