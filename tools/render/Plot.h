#pragma once

#include "Render.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <string>
#include <vector>

namespace render
{

/** What a plot shows of one render. */
struct PlotData
{
    const juce::AudioBuffer<float>* input = nullptr;    // the input
    const juce::AudioBuffer<float>* output = nullptr;   // the aligned output
    double rate = 48000.0;                              // their sample rate
    double ceilingDb = -1.0;                            // the ceiling drawn as a line
    int block = 512;                                    // samples per entry of grDb
    const std::vector<float>* grDb = nullptr;           // gain reduction per host block
    const std::vector<float>* shortTerm = nullptr;      // output short-term loudness per `step` samples
    int step = 4800;                                    // samples per short-term entry
    std::string title;                                  // the heading
};

/** Draws input and output envelopes, the ceiling, gain reduction and short-term loudness into a
    PNG at `file` (written beside it and renamed when complete). */
bool writePlot (const std::string& file, const PlotData& data, std::string& error);

} // namespace render
