// The Lite engine on the demo loop at 48 kHz, block by block as a host runs it: a fixed, short
// workload for an instruction-counting profiler (`valgrind --tool=callgrind`). Arguments: the
// seconds of the loop (10 unless given) and a level (`plain`, `sse2`, `avx2` or `avx2fma`) to hold
// the filters to instead of the widest this processor has.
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
    using crestel::simd::Level;
    for (const Level level : { Level::plain, Level::sse2, Level::avx2, Level::avx2fma })
        if (argc > 2 && std::strcmp (argv[2], crestel::simd::nameOf (level)) == 0)
            crestel::simd::use (level);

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
