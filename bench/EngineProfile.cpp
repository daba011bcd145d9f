// The Lite engine on the demo loop at 48 kHz, block by block as a host runs it: a fixed, short
// workload for an instruction-counting profiler (`valgrind --tool=callgrind`). Arguments: the
// seconds of the loop (10 unless given) and a level to hold the filters to instead of the widest
// this processor has: `plain` or a Highway target's name (`AVX3`, `AVX2`, `SSE4`, `NEON`, `EMU128` ...).
#include "CrestelSimd.h"
#include "DemoRun.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main (int argc, char** argv)
{
    using benchsupport::DemoRun;
    const double seconds = argc > 1 ? std::atof (argv[1]) : 10.0;
    if (argc > 2)
    {
        const auto level = crestel::simd::named (argv[2]);
        if (level < 0 || crestel::simd::use (level) != level)
        {
            std::fprintf (stderr, "no level %s on this processor\n", argv[2]);
            return 2;
        }
    }

    DemoRun run (render::makeDemo (DemoRun::fs, seconds));
    // A hash (FNV-1a) of every output sample's bits, so that two builds or levels can be compared
    // to the bit, and the meters' last report.
    uint64_t hash = 14695981039346656037ULL;
    for (int pos = 0; pos < run.length(); pos += DemoRun::block)
    {
        const int n = std::min (DemoRun::block, run.length() - pos);
        run.process (pos, n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
            {
                uint32_t bits;
                const float v = run.work.getSample (c, i);
                std::memcpy (&bits, &v, sizeof (bits));
                hash = (hash ^ bits) * 1099511628211ULL;
            }
    }
    juce::DynamicObject::Ptr report = new juce::DynamicObject();
    run.engine->report (*report);

    std::printf ("%d samples at %.0f Hz, %s, output hash %016llx\nreport %s\n", run.length(), DemoRun::fs,
                 crestel::simd::nameOf (crestel::simd::active()), (unsigned long long) hash,
                 juce::JSON::toString (juce::var (report.get()), true).toRawUTF8());
    return 0;
}
