#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace render
{

/** Levels of one mono or stereo stream, measured with the limiter's own loudness meter. */
struct Levels
{
    double lufs = -200.0;        // gated integrated loudness, -200 when nothing to measure (e.g. silence)
    double truePeakDb = -200.0;  // highest true peak in dBTP
    double samplePeakDb = -200.0;// highest sample magnitude in dBFS
    double seconds = 0.0;        // duration
    double rate = 0.0;           // sample rate in Hz
    int channels = 0;            // channel count
};

/** Measures `audio` at `rate`. A mono stream counts once in the loudness sum, as BS.1770 sums channels;
    `shortTerm`, when given, receives the short-term loudness every `step` samples. */
Levels measure (const juce::AudioBuffer<float>& audio, double rate,
                std::vector<float>* shortTerm = nullptr, int step = 0);

/** Decibels of a linear magnitude, -200 for nothing. */
double toDb (double magnitude);

} // namespace render
