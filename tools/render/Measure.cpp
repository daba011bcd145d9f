#include "Measure.h"

#include "CrestelLoudness.h"

#include <cmath>

namespace render
{

double toDb (double magnitude)
{
    return magnitude > 1.0e-10 ? 20.0 * std::log10 (magnitude) : -200.0;
}

Levels measure (const juce::AudioBuffer<float>& audio, double rate, std::vector<float>* shortTerm, int step)
{
    constexpr int chunk = 4096;
    const int n = audio.getNumSamples();
    const int channels = audio.getNumChannels();

    // Allocated for the reading's few kilobytes of state: too big for a thread's stack.
    auto meter = std::make_unique<crestel::Loudness>();
    meter->start (rate);

    std::vector<float> silence ((size_t) chunk, 0.0f);
    const float* left = audio.getReadPointer (0);
    const float* right = channels > 1 ? audio.getReadPointer (1) : silence.data();

    double truePeak = 0.0;
    float samplePeak = 0.0f;
    for (int c = 0; c < channels; ++c)
        samplePeak = std::max (samplePeak, audio.getMagnitude (c, 0, n));

    if (shortTerm != nullptr)
        shortTerm->clear();

    for (int i = 0; i < n;)
    {
        int m = std::min (chunk, n - i);
        if (shortTerm != nullptr && step > 0)
            m = std::min (m, step - (i % step));
        truePeak = std::max (truePeak, meter->process (left + i, channels > 1 ? right + i : silence.data(), m));
        i += m;
        if (shortTerm != nullptr && step > 0 && i % step == 0)
            shortTerm->push_back ((float) meter->shortTerm());
    }

    Levels levels;
    levels.lufs = meter->integrated();

    // The true-peak reading comes a few dozen samples late: run silence through to see the last ones.
    for (int k = 0; k < 2; ++k)
        truePeak = std::max (truePeak, meter->process (silence.data(), silence.data(), 64));

    levels.truePeakDb = toDb (truePeak);
    levels.samplePeakDb = toDb (samplePeak);
    levels.seconds = n / rate;
    levels.rate = rate;
    levels.channels = channels;
    return levels;
}

} // namespace render
