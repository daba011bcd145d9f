// Baselines: the effect frame around a trivial engine, and the oversampler, per sample.
#include "BwFx.h"
#include "BwOversampler.h"

#include <benchmark/benchmark.h>

#include <random>

namespace
{

// The trivial engine: it halves both channels in place, so nearly all the time measured around it
// is the frame's own.
class PassFrame : public bw::fx::Processor
{
public:
    // These indices fix the layout of the settings array in FrameStereo: three values, with output
    // at [1] and bypass at [2].
    PassFrame() { paramCount = 3; outIndex = 1; bypassIndex = 2; }

protected:
    int latencyFor() override { return 64; }
    void run (double* l, double* r, int n) override
    {
        for (int i = 0; i < n; ++i)
        {
            l[i] *= 0.5;
            r[i] *= 0.5;
        }
    }
};

void fillNoise (juce::AudioBuffer<float>& b)
{
    // The fixed seed gives the same noise on every run, so timings compare like with like.
    std::mt19937 rng (1);
    std::uniform_real_distribution<float> d (-1.0f, 1.0f);
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, d (rng));
}

// Call after the timing loop, when the iteration count is final. Samples count once per block
// position, not per channel. 1000 iterations of 512 at 48 kHz are 10.67 s of audio; done in 0.1 s,
// realtime reads about 107.
void setRate (benchmark::State& state, double rate)
{
    const double samples = (double) state.iterations() * (double) state.range (0);
    state.SetItemsProcessed ((int64_t) samples);
    state.counters["realtime"] = benchmark::Counter (samples / rate, benchmark::Counter::kIsRate);
}

void FrameStereo (benchmark::State& state)
{
    const int block = (int) state.range (0);
    PassFrame frame;
    frame.prepare (48000.0, block, 2);
    float settings[3] = { 0.0f, -3.0f, 0.0f };
    bw::HostInfo host;
    juce::AudioBuffer<float> source (2, block), work (2, block);
    fillNoise (source);

    for (auto _ : state)
    {
        // process() works in place, so without a fresh copy each pass would halve the last result
        // towards silence. The copy is timed too.
        work.makeCopyOf (source, true);
        frame.process (work, settings, host);
        benchmark::DoNotOptimize (work.getReadPointer (0));
    }
    setRate (state, 48000.0);
}
BENCHMARK (FrameStereo)->Arg (64)->Arg (512);

void OversamplerStep (benchmark::State& state)
{
    const int block = (int) state.range (0);
    bw::fx::Oversampler os;
    std::vector<double> in ((size_t) block), out ((size_t) block);
    std::mt19937 rng (2);
    std::uniform_real_distribution<double> d (-1.0, 1.0);
    for (auto& v : in)
        v = d (rng);

    for (auto _ : state)
    {
        // The lambda clips only the top: 0.95 becomes 0.9, while -0.95 passes unchanged.
        for (int i = 0; i < block; ++i)
            out[(size_t) i] = os.step (in[(size_t) i], [] (double v, int) { return v > 0.9 ? 0.9 : v; });
        benchmark::DoNotOptimize (out.data());
    }
    setRate (state, 48000.0);   // one channel
}
BENCHMARK (OversamplerStep)->Arg (512);

} // namespace


