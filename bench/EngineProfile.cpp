// The Lite engine on the demo loop at 48 kHz, block by block as a host runs it: a fixed, short
// workload for an instruction-counting profiler (`valgrind --tool=callgrind`). Arguments: the
// seconds of the loop (10 unless given) and `sse2` to run the filters at the baseline level.
#include "CrestelSimd.h"
#include "DemoRun.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main (int argc, char** argv)
{
    using benchsupport::DemoRun;
    const double seconds = argc > 1 ? std::atof (argv[1]) : 10.0;
    if (argc > 2 && std::strcmp (argv[2], "sse2") == 0)
        crestel::simd::use (crestel::simd::Level::sse2);

    DemoRun run (render::makeDemo (DemoRun::fs, seconds));
    double check = 0.0;
    for (int pos = 0; pos < run.length(); pos += DemoRun::block)
    {
        const int n = std::min (DemoRun::block, run.length() - pos);
        run.process (pos, n);
        check += run.work.getSample (0, n - 1);
    }

    std::printf ("%d samples at %.0f Hz, %s, check %.9g\n", run.length(), DemoRun::fs,
                 crestel::simd::active() == crestel::simd::Level::avx2 ? "avx2" : "sse2", check);
    return 0;
}
