// The Lite engine on the demo loop at 48 kHz, block by block as a host runs it: a fixed, short
// workload for an instruction-counting profiler (`valgrind --tool=callgrind`). Arguments: the
// seconds of the loop (10 unless given) and `sse2` to run the filters at the baseline level.
#include "CrestelSimd.h"
#include "DemoLoop.h"
#include "Plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main (int argc, char** argv)
{
    const double fs = 48000.0;
    const int block = 512;
    const double seconds = argc > 1 ? std::atof (argv[1]) : 10.0;
    if (argc > 2 && std::strcmp (argv[2], "sse2") == 0)
        crestel::simd::use (crestel::simd::Level::sse2);

    const auto loop = render::makeDemo (fs, seconds);
    const int length = (int) loop.left.size();

    // Gain 6 dB into a ceiling of -1 dB: the limiter works on every beat.
    const float settings[3] = { 6.0f, -1.0f, 0.0f };
    auto engine = crestel::makeLiteEngine();
    engine->prepare (fs, block, 2);
    engine->latencyHint (settings);

    juce::AudioBuffer<float> work (2, block);
    bw::HostInfo host;
    double check = 0.0;
    for (int pos = 0; pos < length; pos += block)
    {
        const int n = std::min (block, length - pos);
        work.setSize (2, n, false, false, true);
        work.copyFrom (0, 0, loop.left.data() + pos, n);
        work.copyFrom (1, 0, loop.right.data() + pos, n);
        engine->process (work, settings, host);
        check += work.getSample (0, n - 1);
    }

    std::printf ("%d samples at %.0f Hz, %s, check %.9g\n", length, fs,
                 crestel::simd::active() == crestel::simd::Level::avx2 ? "avx2" : "sse2", check);
    return 0;
}
