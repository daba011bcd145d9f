#pragma once

#include "Render.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <string>
#include <vector>

namespace render
{

/** The number of columns a plot's envelopes are drawn in. */
int plotColumns();

/** The largest magnitude of any channel in each of `columns` equal stretches of a stream of
    `length` samples, gathered a block at a time: what the plot's envelopes are drawn from. */
class PeakColumns
{
public:
    PeakColumns (int64_t length, int columns);

    /** Takes the next `n` samples of each of `channels` channels. */
    void add (const float* const* data, int channels, int n);

    std::vector<float> peaks;   // one per column

private:
    int64_t length;
    int64_t at = 0;           // samples taken
    int column = 0;           // the column sample `at` falls in
    int64_t columnEnd = 0;    // the first sample past that column
};

/** What a plot shows of one render. */
struct PlotData
{
    const std::vector<float>* input = nullptr;          // the input's peak per column
    const std::vector<float>* output = nullptr;         // the aligned output's peak per column
    int64_t length = 0;                                 // samples in each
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
