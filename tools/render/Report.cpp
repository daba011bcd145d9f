#include "Report.h"

#include "BwExact.h"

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

    std::string codecLines (const std::vector<CodecFigures>& figures, double ceilingDb)
    {
        std::string text;
        for (const auto& f : figures)
        {
            const double margin = f.truePeakDb - ceilingDb;
            char line[256];
            std::snprintf (line, sizeof (line), "    %-7s %-5s %7.2f dBTP  %5.2f dB %-5s %7.2f LUFS\n", f.name.c_str(),
                           f.rate.c_str(), f.truePeakDb, std::abs (margin), margin > 0.0 ? "over" : "under", f.lufs);
            text += line;
        }
        return text;
    }

    juce::var codecArray (const std::vector<CodecFigures>& figures, double ceilingDb)
    {
        juce::Array<juce::var> list;
        for (const auto& f : figures)
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("name", juce::String (f.name));
            o->setProperty ("bitrate", juce::String (f.rate));
            o->setProperty ("true_peak_db", rounded (f.truePeakDb, 0.001));
            o->setProperty ("over_db", rounded (f.truePeakDb - ceilingDb, 0.001));
            o->setProperty ("lufs_i", rounded (f.lufs, 0.001));
            list.add (juce::var (o));
        }
        return list;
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
    const auto ceiling = format ("%.2f", r.codecCeilingDb);
    if (r.outputName.empty())
    {
        if (! r.codecs.empty())
            text += "  through the codecs, against a " + ceiling + " dB ceiling:\n" + codecLines (r.codecs, r.codecCeilingDb);
        return text;
    }

    text += levelsLine ("output", r.output);
    text += "  gain " + format ("%.2f", r.settings.gainDb) + " dB, ceiling " + format ("%.2f", r.settings.ceilingDb)
          + " dB" + (r.settings.bypass ? ", bypassed" : "") + ", latency " + std::to_string (r.latency)
          + " samples removed, block " + std::to_string (r.settings.block) + ", "
          + std::to_string (r.bits) + (r.bits == 32 ? "-bit float" : r.bits == 16 ? "-bit dithered" : "-bit") + "\n";
    text += "  largest gain reduction " + format ("%.2f", r.maxGrDb) + " dB, safety " + std::to_string (r.safety)
          + ", speed " + format ("%.1f", r.realtime) + "x realtime"
          + (r.passes > 1 ? " (" + std::to_string (r.passes) + " passes to find the gain)" : "") + "\n";
    if (r.codecSafe)
    {
        text += "  codec-safe ceiling " + format ("%.2f", r.settings.ceilingDb) + " dB for the " + ceiling + " dB asked ("
              + std::to_string (r.ceilingTrials) + (r.ceilingTrials == 1 ? " ceiling" : " ceilings") + " tried)\n";
        if (! bw::exactlyEqual (r.settings.ceilingDb, r.codecCeilingDb))
            text += "  through the codecs at the asked ceiling:\n" + codecLines (r.codecsAtAsked, r.codecCeilingDb);
    }
    if (! r.codecs.empty())
        text += "  through the codecs, against the " + ceiling + " dB " + (r.codecSafe ? "asked" : "ceiling") + ":\n"
              + codecLines (r.codecs, r.codecCeilingDb);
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
    if (! r.codecs.empty())
    {
        o->setProperty ("codecs", codecArray (r.codecs, r.codecCeilingDb));
        o->setProperty ("codec_ceiling_db", r.codecCeilingDb);
    }
    if (r.codecSafe)
    {
        o->setProperty ("asked_ceiling_db", r.codecCeilingDb);
        o->setProperty ("codecs_at_asked_ceiling", codecArray (r.codecsAtAsked, r.codecCeilingDb));
        o->setProperty ("ceiling_trials", r.ceilingTrials);
    }
    return juce::JSON::toString (root, true).toStdString();
}

} // namespace render
