#include "Measure.h"

#include "CrestelLoudness.h"

#include <cmath>

namespace render
{

double toDb (double magnitude)
{
    return magnitude > 1.0e-10 ? 20.0 * std::log10 (magnitude) : -200.0;
}

LevelMeter::LevelMeter (double r, int c, std::vector<float>* st, int s)
    : rate (r), channels (c), shortTerm (st), step (st != nullptr ? s : 0),
      meter (std::make_unique<crestel::Loudness>()),
      left ((size_t) chunk), right ((size_t) chunk), silence ((size_t) chunk, 0.0f)
{
    meter->start (rate);
    if (shortTerm != nullptr)
        shortTerm->clear();
}

LevelMeter::~LevelMeter() = default;

void LevelMeter::add (const float* const* data, int n)
{
    for (int i = 0; i < n;)
    {
        // The piece ends at the chunk's length or the next short-term step, whichever is first.
        const int piece = step > 0 ? std::min<int> (chunk, step - (int) (done % step)) : chunk;
        const int m = std::min (n - i, piece - filled);
        std::copy (data[0] + i, data[0] + i + m, left.data() + filled);
        samplePeak = std::max (samplePeak, juce::FloatVectorOperations::findMaximum (data[0] + i, m) );
        samplePeak = std::max (samplePeak, -juce::FloatVectorOperations::findMinimum (data[0] + i, m));
        if (channels > 1)
        {
            std::copy (data[1] + i, data[1] + i + m, right.data() + filled);
            samplePeak = std::max (samplePeak, juce::FloatVectorOperations::findMaximum (data[1] + i, m));
            samplePeak = std::max (samplePeak, -juce::FloatVectorOperations::findMinimum (data[1] + i, m));
        }
        filled += m;
        i += m;
        if (filled == piece)
            measurePiece();
    }
}

void LevelMeter::measurePiece()
{
    if (filled == 0)
        return;
    truePeak = std::max (truePeak, meter->process (left.data(), channels > 1 ? right.data() : silence.data(), filled));
    done += filled;
    filled = 0;
    if (step > 0 && done % step == 0)
        shortTerm->push_back ((float) meter->shortTerm());
}

Levels LevelMeter::finish()
{
    measurePiece();

    Levels levels;
    levels.lufs = meter->integrated();

    // The true-peak reading comes a few dozen samples late: run silence through to see the last ones.
    for (int k = 0; k < 2; ++k)
        truePeak = std::max (truePeak, meter->process (silence.data(), silence.data(), 64));

    levels.truePeakDb = toDb (truePeak);
    levels.samplePeakDb = toDb (samplePeak);
    levels.seconds = (double) done / rate;
    levels.rate = rate;
    levels.channels = channels;
    return levels;
}

Levels measure (const juce::AudioBuffer<float>& audio, double rate, std::vector<float>* shortTerm, int step)
{
    LevelMeter meter (rate, audio.getNumChannels(), shortTerm, step);
    meter.add (audio.getArrayOfReadPointers(), audio.getNumSamples());
    return meter.finish();
}

} // namespace render
