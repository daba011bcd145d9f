// The Lite engine on the demo loop, block by block as a host runs it: a fixed, short workload for
// an instruction-counting profiler (`valgrind --tool=callgrind`).
//
//   crestel_engine_profile [SECONDS [LEVEL]] [--block N] [--rate HZ] [--reports MS] [--shell]
//
// SECONDS of the loop (10 unless given); LEVEL holds the filters to a level instead of the widest
// this processor has: `plain` or a Highway target's name (`AVX3`, `AVX2`, `SSE4`, `NEON`, `EMU128` ...).
// --block: the host's block size (512); --rate: the sample rate (48000); --reports: a meter report
// every MS milliseconds of audio, as an open window takes them (none unless given); --shell: the
// whole plug-in processor (processBlock, as a host calls it) instead of the engine alone.
#include "BwShell.h"
#include "CrestelSimd.h"
#include "DemoLoop.h"
#include "Plugin.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{
struct Options
{
    double seconds = 10.0;
    const char* level = nullptr;
    int block = 512;
    double rate = 48000.0;
    double reportMs = 0.0;
    bool shell = false;
};

bool parse (int argc, char** argv, Options& o)
{
    int positional = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--shell")
            o.shell = true;
        else if (a == "--block" && hasValue)
            o.block = std::atoi (argv[++i]);
        else if (a == "--rate" && hasValue)
            o.rate = std::atof (argv[++i]);
        else if (a == "--reports" && hasValue)
            o.reportMs = std::atof (argv[++i]);
        else if (a.rfind ("--", 0) == 0)
            return false;
        else if (positional == 0 && ++positional)
            o.seconds = std::atof (argv[i]);
        else if (positional == 1 && ++positional)
            o.level = argv[i];
        else
            return false;
    }
    return o.seconds > 0.0 && o.block >= 1 && o.block <= 65536 && o.rate >= 8000.0 && o.rate <= 768000.0
        && o.reportMs >= 0.0;
}

void setParameter (juce::AudioProcessor& p, const char* id, float v)
{
    for (auto* param : p.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param))
            if (ranged->getParameterID() == id)
                ranged->setValueNotifyingHost (ranged->convertTo0to1 (v));
}
} // namespace

int main (int argc, char** argv)
{
    Options o;
    if (! parse (argc, argv, o))
    {
        std::fprintf (stderr, "usage: crestel_engine_profile [SECONDS [LEVEL]] [--block N] [--rate HZ] [--reports MS] [--shell]\n");
        return 2;
    }
    if (o.level != nullptr)
    {
        const auto level = crestel::simd::named (o.level);
        if (level < 0 || crestel::simd::use (level) != level)
        {
            std::fprintf (stderr, "no level %s on this processor\n", o.level);
            return 2;
        }
    }

    const render::StereoLoop loop = render::makeDemo (o.rate, o.seconds);
    const int length = (int) loop.left.size();
    const float settings[3] = { 6.0f, -1.0f, 0.0f };   // 6 dB into -1 dB: it limits every beat

    std::unique_ptr<bw::Engine> ownEngine;
    std::unique_ptr<juce::AudioProcessor> plugin;
    bw::Engine* engine = nullptr;
    if (o.shell)
    {
        plugin.reset (createPluginFilter());
        auto* shell = dynamic_cast<bw::ShellProcessor*> (plugin.get());
        if (shell == nullptr)
            return 1;
        setParameter (*plugin, "gain", settings[0]);
        setParameter (*plugin, "ceiling", settings[1]);
        plugin->setRateAndBufferSizeDetails (o.rate, o.block);
        plugin->prepareToPlay (o.rate, o.block);
        engine = shell->engine.get();
    }
    else
    {
        ownEngine = crestel::makeLiteEngine();
        engine = ownEngine.get();
        engine->prepare (o.rate, o.block, 2);
        engine->latencyHint (settings);
    }

    juce::AudioBuffer<float> work (2, o.block);
    juce::MidiBuffer midi;
    bw::HostInfo host;
    juce::DynamicObject::Ptr report = new juce::DynamicObject();
    const int reportEvery = o.reportMs > 0.0 ? std::max (1, (int) (o.reportMs / 1000.0 * o.rate)) : 0;
    int sinceReport = 0;
    double busy = 0.0;   // seconds spent in the processing calls and the reports

    // A hash (FNV-1a) of every output sample's bits, so that two builds or levels can be compared
    // to the bit, and the meters' last report.
    uint64_t hash = 14695981039346656037ULL;
    for (int pos = 0; pos < length; pos += o.block)
    {
        const int n = std::min (o.block, length - pos);
        work.setSize (2, n, false, false, true);
        work.copyFrom (0, 0, loop.left.data() + pos, n);
        work.copyFrom (1, 0, loop.right.data() + pos, n);
        const auto t0 = std::chrono::steady_clock::now();
        if (plugin != nullptr)
            plugin->processBlock (work, midi);
        else
            engine->process (work, settings, host);
        busy += std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
            {
                uint32_t bits;
                const float v = work.getSample (c, i);
                std::memcpy (&bits, &v, sizeof (bits));
                hash = (hash ^ bits) * 1099511628211ULL;
            }
        sinceReport += n;
        if (reportEvery > 0 && sinceReport >= reportEvery)
        {
            const auto r0 = std::chrono::steady_clock::now();
            engine->report (*report);
            busy += std::chrono::duration<double> (std::chrono::steady_clock::now() - r0).count();
            sinceReport = 0;
        }
    }
    engine->report (*report);

    std::printf ("%d samples at %.0f Hz, %s, output hash %016llx\nreport %s\n%.1f times real time\n", length, o.rate,
                 crestel::simd::nameOf (crestel::simd::active()), (unsigned long long) hash,
                 juce::JSON::toString (juce::var (report.get()), true).toRawUTF8(),
                 length / o.rate / std::max (busy, 1.0e-9));
    return 0;
}
