#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

namespace crestel
{
class Loudness;
}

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

/** Decibels of a linear magnitude, -200 for nothing. */
double toDb (double magnitude);

/** Measures a stream a block at a time. The meter is fed in the same pieces whatever the blocks
    (4096 samples, cut at every short-term step), so a stream gives the figures its whole gives. */
class LevelMeter
{
public:
    /** `shortTerm`, when given, receives the short-term loudness every `step` samples. */
    LevelMeter (double rate, int channels, std::vector<float>* shortTerm = nullptr, int step = 0);
    ~LevelMeter();

    /** Measures the next `n` samples of each channel. */
    void add (const float* const* channels, int n);

    /** The highest true peak measured so far, in dBTP: never above what finish() gives. */
    double truePeakDbSoFar() const { return toDb (truePeak); }

    /** The levels of everything added. */
    Levels finish();

private:
    void measurePiece();

    static constexpr int chunk = 4096;
    double rate;
    int channels;
    std::vector<float>* shortTerm;
    int step;
    std::unique_ptr<crestel::Loudness> meter;   // a few kilobytes of state: too big for a thread's stack
    std::vector<float> left, right, silence;    // the piece being gathered
    int filled = 0;                             // samples in it
    int64_t done = 0;                           // samples measured
    double truePeak = 0.0;
    float samplePeak = 0.0f;
};

/** Measures `audio` at `rate`. A mono stream counts once in the loudness sum, as BS.1770 sums channels;
    `shortTerm`, when given, receives the short-term loudness every `step` samples. */
Levels measure (const juce::AudioBuffer<float>& audio, double rate,
                std::vector<float>* shortTerm = nullptr, int step = 0);

} // namespace render
