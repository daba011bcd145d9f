#include "Report.h"

#include <juce_core/juce_core.h>

#include <cstdio>

namespace render
{
namespace
{
    std::string format (const char* pattern, double v)
    {
        char text[64];
        std::snprintf (text, sizeof (text), pattern, v);
        return text;
    }

    std::string levelsLine (const char* label, const Levels& l)
    {
        char text[256];
        std::snprintf (text, sizeof (text), "  %-7s %7.2f LUFS  %7.2f dBTP  %7.2f dBFS  %8.2f s  %6.0f Hz  %s\n",
                       label, l.lufs, l.truePeakDb, l.samplePeakDb, l.seconds, l.rate,
                       l.channels == 1 ? "mono" : "stereo");
        return text;
    }

    /** A JSON number, rounded so reports stay readable; -200 stands for "nothing measured". */
    juce::var rounded (double v, double step)
    {
        return std::round (v / step) * step;
    }

    juce::var levelsObject (const Levels& l)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("lufs_i", rounded (l.lufs, 0.001));
        o->setProperty ("true_peak_db", rounded (l.truePeakDb, 0.001));
        o->setProperty ("sample_peak_db", rounded (l.samplePeakDb, 0.001));
        o->setProperty ("seconds", rounded (l.seconds, 0.000001));
        o->setProperty ("rate", l.rate);
        o->setProperty ("channels", l.channels);
        return juce::var (o);
    }
}

std::string reportText (const FileReport& r)
{
    std::string text = r.inputName + (r.outputName.empty() ? "" : " -> " + r.outputName) + "\n";
    text += levelsLine ("input", r.input);
    if (r.outputName.empty())
        return text;

    text += levelsLine ("output", r.output);
    text += "  gain " + format ("%.2f", r.settings.gainDb) + " dB, ceiling " + format ("%.2f", r.settings.ceilingDb)
          + " dB" + (r.settings.bypass ? ", bypassed" : "") + ", latency " + std::to_string (r.latency)
          + " samples removed, block " + std::to_string (r.settings.block) + ", "
          + std::to_string (r.bits) + (r.bits == 32 ? "-bit float" : r.bits == 16 ? "-bit dithered" : "-bit") + "\n";
    text += "  largest gain reduction " + format ("%.2f", r.maxGrDb) + " dB, safety " + std::to_string (r.safety)
          + ", speed " + format ("%.1f", r.realtime) + "x realtime"
          + (r.passes > 1 ? " (" + std::to_string (r.passes) + " passes to find the gain)" : "") + "\n";
    return text;
}

std::string reportJson (const FileReport& r)
{
    auto* o = new juce::DynamicObject();
    juce::var root (o);
    o->setProperty ("file", juce::String (r.inputName));
    o->setProperty ("input", levelsObject (r.input));
    if (! r.outputName.empty())
    {
        o->setProperty ("output_file", juce::String (r.outputName));
        o->setProperty ("output", levelsObject (r.output));
        o->setProperty ("gain_db", rounded (r.settings.gainDb, 0.0001));
        o->setProperty ("ceiling_db", r.settings.ceilingDb);
        o->setProperty ("bypass", r.settings.bypass);
        o->setProperty ("bits", r.bits);
        o->setProperty ("block", r.settings.block);
        o->setProperty ("latency_samples", r.latency);
        o->setProperty ("max_gr_db", rounded (r.maxGrDb, 0.001));
        o->setProperty ("safety", r.safety);
        o->setProperty ("realtime_x", rounded (r.realtime, 0.1));
        o->setProperty ("passes", r.passes);
    }
    return juce::JSON::toString (root, true).toStdString();
}

} // namespace render
