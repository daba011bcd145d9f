// The Lite engine as the shell runs it, and its two costliest parts alone.
#include "CrestelLoudness.h"
#include "CrestelPeak.h"
#include "Plugin.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace
{

// A loud, busy stereo signal so the limiter works on every block.
juce::AudioBuffer<float> programme (int samples, double fs)
{
    juce::AudioBuffer<float> b (2, samples);
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
    for (int i = 0; i < samples; ++i)
    {
        const double t = i / fs;
        const float kick = (float) (std::exp (-std::fmod (t, 0.5) * 20.0) * std::sin (2.0 * 3.14159265 * 55.0 * t));
        b.setSample (0, i, 0.7f * kick + noise (rng));
        b.setSample (1, i, 0.7f * kick + noise (rng));
    }
    return b;
}

void LiteEngine (benchmark::State& state)
{
    const double fs = (double) state.range (0);
    const int block = (int) state.range (1);
    auto engine = crestel::makeLiteEngine();
    const float settings[3] = { 12.0f, -1.0f, 0.0f };
    engine->prepare (fs, block, 2);
    engine->latencyHint (settings);

    const int length = (int) fs;   // one second, walked through block by block
    const auto source = programme (length, fs);
    juce::AudioBuffer<float> work (2, block);
    bw::HostInfo host;
    int pos = 0;

    for (auto _ : state)
    {
        if (pos + block > length)
            pos = 0;
        for (int c = 0; c < 2; ++c)
            work.copyFrom (c, 0, source, c, pos, block);
        engine->process (work, settings, host);
        benchmark::DoNotOptimize (work.getReadPointer (0));
        pos += block;
    }

    const double samples = (double) state.iterations() * block;
    state.SetItemsProcessed ((int64_t) samples);
    state.counters["realtime"] = benchmark::Counter (samples / fs, benchmark::Counter::kIsRate);
}
BENCHMARK (LiteEngine)->ArgsProduct ({ { 44100, 48000, 96000 }, { 64, 512 } })->ArgNames ({ "fs", "block" });

void PeakMeasure (benchmark::State& state)
{
    crestel::Peak peak;
    peak.clear();
    std::mt19937 rng (4);
    std::uniform_real_distribution<double> d (-1.0, 1.0);
    std::vector<double> in (4096);
    for (auto& v : in)
        v = d (rng);
    size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (peak.run (in[i]));
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed ((int64_t) state.iterations());
    state.counters["realtime48k"] = benchmark::Counter ((double) state.iterations() / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK (PeakMeasure);

void LoudnessMeter (benchmark::State& state)
{
    crestel::Loudness meter;
    meter.start (48000.0);
    const auto source = programme (48000, 48000.0);
    int pos = 0;
    for (auto _ : state)
    {
        if (pos + 128 > 48000)
            pos = 0;
        benchmark::DoNotOptimize (meter.process (source.getReadPointer (0, pos), source.getReadPointer (1, pos), 128));
        pos += 128;
    }
    const double samples = (double) state.iterations() * 128;
    state.SetItemsProcessed ((int64_t) samples);
    state.counters["realtime"] = benchmark::Counter (samples / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK (LoudnessMeter);

} // namespace
BENCHMARK_MAIN();
