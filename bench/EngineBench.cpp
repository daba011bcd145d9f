// The Lite engine as the shell runs it, and its costliest parts alone.
#include "CrestelEngine.h"
#include "CrestelLoudness.h"
#include "CrestelPeak.h"
#include "CrestelSimd.h"
#include "DemoRun.h"
#include "DemoLoop.h"
#include "Plugin.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <random>
#include <vector>

namespace
{

/** Items are the samples (stereo samples where both channels run) the run took, `perIteration`
    at a time; `counter` says how many times faster than real time at rate fs. */
void countSamples (benchmark::State& state, int perIteration, double fs, const char* counter)
{
    const double samples = (double) state.iterations() * perIteration;
    state.SetItemsProcessed ((int64_t) samples);
    state.counters[counter] = benchmark::Counter (samples / fs, benchmark::Counter::kIsRate);
}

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

    countSamples (state, block, fs, "realtime");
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
    countSamples (state, 1, 48000.0, "realtime48k");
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
    countSamples (state, 128, 48000.0, "realtime");
}
BENCHMARK (LoudnessMeter);

// The gain computer's true-peak work as the engine does it, a stretch of 128 stereo samples at a
// time: top-band split, the two Peak measures and the top band's sliding maxima, on a doubled
// delay line as the engine keeps it. Items are stereo samples.
void GainComputerTruePeak (benchmark::State& state)
{
    const int RB = 1024, RM = RB - 1, AH = 185, n = 128;
    std::vector<double> bL ((size_t) (2 * RB)), bR ((size_t) (2 * RB));
    auto tpL = std::make_unique<crestel::Peak>(), tpR = std::make_unique<crestel::Peak>();
    tpL->clear();
    tpR->clear();
    crestel::Engine::Tallest tall;
    tall.resize (AH);
    const auto source = programme (48000, 48000.0);
    std::vector<double> bandL (n), bandR (n), cutL (n), cutR (n), readL (n), readR (n);
    int w = 0, pos = 0;
    const crestel::Filters tp = crestel::filters();   // once, as the engine takes them per chunk

    for (auto _ : state)
    {
        if (pos + n > 48000)
            pos = 0;
        for (int i = 0; i < n; ++i)
        {
            bL[(size_t) (w + i)] = bL[(size_t) (w + i + RB)] = source.getSample (0, pos + i);
            bR[(size_t) (w + i)] = bR[(size_t) (w + i + RB)] = source.getSample (1, pos + i);
        }
        const int first = w + RB;
        tp.topBands (bL.data(), first, n, bandL.data());
        tp.topBands (bR.data(), first, n, bandR.data());
        for (int i = 0; i < n; ++i)
        {
            cutL[(size_t) i] = bL[(size_t) (first + i - crestel::TOPD)] - bandL[(size_t) i];
            cutR[(size_t) i] = bR[(size_t) (first + i - crestel::TOPD)] - bandR[(size_t) i];
        }
        tp.runPairs (*tpL, *tpR, cutL.data(), cutR.data(), n, readL.data(), readR.data());
        for (int i = 0; i < n; ++i)
        {
            bandL[(size_t) i] = std::abs (bandL[(size_t) i]);
            bandR[(size_t) i] = std::abs (bandR[(size_t) i]);
        }
        tall.push (bandL.data(), bandR.data(), n, bandL.data(), bandR.data());
        for (int i = 0; i < n; ++i)
        {
            benchmark::DoNotOptimize (readL[(size_t) i] + 1.5 * bandL[(size_t) i]);
            benchmark::DoNotOptimize (readR[(size_t) i] + 1.5 * bandR[(size_t) i]);
        }
        w = (w + n) & RM;
        pos += n;
    }
    countSamples (state, n, 48000.0, "realtime48k");
}
BENCHMARK (GainComputerTruePeak);

// The meter's two output Peak measures as the meter runs them, on stretches of 128 stereo
// samples, keeping only the highest reading. Items are stereo samples.
void OutputTruePeak (benchmark::State& state)
{
    const int n = 128;
    auto mL = std::make_unique<crestel::Peak>(), mR = std::make_unique<crestel::Peak>();
    mL->clear();
    mR->clear();
    const auto source = programme (48000, 48000.0);
    std::vector<double> left (48000), right (48000);
    for (int i = 0; i < 48000; ++i)
    {
        left[(size_t) i] = source.getSample (0, i);
        right[(size_t) i] = source.getSample (1, i);
    }
    const crestel::Filters tp = crestel::filters();
    int pos = 0;
    for (auto _ : state)
    {
        if (pos + n > 48000)
            pos = 0;
        benchmark::DoNotOptimize (tp.highestOfPairs (*mL, *mR, left.data() + pos, right.data() + pos, n));
        pos += n;
    }
    countSamples (state, n, 48000.0, "realtime48k");
}
BENCHMARK (OutputTruePeak);

// The product as the host runs it on the demo loop: 48 kHz stereo, all meters running, blocks of
// 512. "realtime" is how many times faster than real time it runs.
void runDemoLoop48k (benchmark::State& state)
{
    benchsupport::DemoRun run (render::makeDrumLoop (benchsupport::DemoRun::fs));
    const int block = benchsupport::DemoRun::block;
    int pos = 0;

    for (auto _ : state)
    {
        if (pos + block > run.length())
            pos = 0;
        run.process (pos, block);
        benchmark::DoNotOptimize (run.work.getReadPointer (0));
        pos += block;
    }

    countSamples (state, block, benchsupport::DemoRun::fs, "realtime");
}

void LiteDemoLoop48k (benchmark::State& state)
{
    state.SetLabel (crestel::simd::nameOf (crestel::simd::active()));
    runDemoLoop48k (state);
}
BENCHMARK (LiteDemoLoop48k);

// The same with the filters held to each other level this build has (LiteDemoLoop48kAt/AVX2,
// .../EMU128, .../plain); one the processor lacks is skipped by name.
void runDemoLoop48kAt (benchmark::State& state, crestel::simd::Level wanted)
{
    const auto level = crestel::simd::active();
    if (crestel::simd::use (wanted) != wanted)
        state.SkipWithError ((std::string ("this processor lacks ") + crestel::simd::nameOf (wanted)).c_str());
    else
    {
        state.SetLabel (crestel::simd::nameOf (wanted));
        runDemoLoop48k (state);
    }
    crestel::simd::use (level);
}

const bool heldLevels = []
{
    for (const auto level : crestel::simd::compiled())
        benchmark::RegisterBenchmark ((std::string ("LiteDemoLoop48kAt/") + crestel::simd::nameOf (level)).c_str(),
                                      [level] (benchmark::State& state) { runDemoLoop48kAt (state, level); });
    return true;
}();

} // namespace
BENCHMARK_MAIN();
