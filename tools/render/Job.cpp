#include "Job.h"

#include "AudioFiles.h"
#include "DemoLoop.h"
#include "Plot.h"

#include <cmath>

namespace render
{
namespace
{
    constexpr double targetTolerance = 0.05;   // LU; half the promised 0.1 leaves room for the file's rounding
    constexpr int maxPasses = 16;

    std::string dbText (double v)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.1f", v);
        return text;
    }

    /** Finds the gain in 0 to 24 dB that brings the output's integrated loudness within the
        tolerance of `target`: steps by the loudness still missing (the limiter gives back less than
        the gain), then narrows the bracket by false position. */
    bool searchGain (const juce::AudioBuffer<float>& input, double rate, const Levels& in, double target,
                     Settings& settings, Rendered& best, int& passes, const std::string& name,
                     std::string& error, bool& unreachable, const Progress& progress)
    {
        unreachable = false;
        if (in.lufs <= -70.0)
        {
            error = name + ": too quiet to measure its loudness, so no gain reaches " + dbText (target) + " LUFS";
            return false;
        }

        double lo = 0.0, hi = 24.0, loudAtLo = 0.0, loudAtHi = 0.0;
        bool haveLo = false, haveHi = false;
        double gain = std::clamp (target - in.lufs, 0.0, 24.0);

        for (passes = 1; passes <= maxPasses; ++passes)
        {
            settings.gainDb = gain;
            Rendered pass;
            if (! renderThrough (input, rate, settings, pass, error, progress))
                return false;
            const double loud = measure (pass.output, rate).lufs;

            if (std::abs (loud - target) <= targetTolerance)
            {
                best = std::move (pass);
                return true;
            }

            if (loud < target)
            {
                if (gain >= 24.0)
                {
                    unreachable = true;
                    error = name + ": " + dbText (target) + " LUFS cannot be reached under the " + dbText (settings.ceilingDb)
                          + " dB ceiling; the most gain (24 dB) gives " + dbText (loud) + " LUFS";
                    return false;
                }
                lo = gain, loudAtLo = loud, haveLo = true;
            }
            else
            {
                if (gain <= 0.0)
                {
                    unreachable = true;
                    error = name + ": " + dbText (target) + " LUFS cannot be reached; with no gain the output is already "
                          + dbText (loud) + " LUFS";
                    return false;
                }
                hi = gain, loudAtHi = loud, haveHi = true;
            }

            if (haveLo && haveHi)
            {
                const double t = (target - loudAtLo) / (loudAtHi - loudAtLo);
                gain = lo + std::clamp (t, 0.1, 0.9) * (hi - lo);   // never crawl along one end
            }
            else if (haveLo)
                gain = std::min (24.0, gain + 1.5 * (target - loud));
            else
                gain = std::max (0.0, gain + (target - loud));
        }

        error = name + ": the gain for " + dbText (target) + " LUFS did not settle within " + std::to_string (maxPasses) + " passes";
        return false;
    }
}

bool runJob (const Job& job, const Options& options, FileReport& report, std::string& error, const StageProgress& progress)
{
    const bool demo = job.input.empty();
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    report = {};
    report.inputName = demo ? "(demo loop)" : job.input;
    report.outputName = job.output;

    Audio audio;
    if (demo)
    {
        const auto loop = makeDemo (demoRate, demoSeconds);
        audio.samples.setSize (2, (int) loop.left.size());
        audio.samples.copyFrom (0, 0, loop.left.data(), (int) loop.left.size());
        audio.samples.copyFrom (1, 0, loop.right.data(), (int) loop.right.size());
        audio.rate = demoRate;
        audio.bits = 24;
    }
    else if (! readAudio (cwd.getChildFile (job.input), audio, error))
        return false;

    report.input = measure (audio.samples, audio.rate);
    report.codecCeilingDb = options.ceilingDb;
    if (job.output.empty())
    {
        if (! options.codecs.empty() && ! measureCodecs (audio.samples, audio.rate, options.codecs, report.codecs, error, progress))
        {
            error = report.inputName + ": " + error;
            return false;
        }
        return true;
    }

    const auto outFile = cwd.getChildFile (job.output);
    report.bits = options.bits != 0 ? options.bits
                                    : (audio.bits == 32 && outFile.hasFileExtension ("flac") ? 24 : audio.bits);
    if (! checkOutputFormat (outFile, report.bits, error))
        return false;
    if (! job.plot.empty() && ! juce::File (cwd.getChildFile (job.plot)).hasFileExtension ("png"))
    {
        error = job.plot + ": the plot must end in .png";
        return false;
    }

    Settings settings;
    settings.gainDb = options.gainDb;
    settings.ceilingDb = options.ceilingDb;
    settings.bypass = options.bypass;
    settings.block = options.block;

    Progress renderProgress;
    if (progress)
        renderProgress = [&progress] (double f) { progress ("render", f); };

    // One render at `settings`, the gain searched when a loudness target is given.
    auto render = [&] (Rendered& out, bool& unreachable) -> bool
    {
        unreachable = false;
        if (options.targetLufs)
            return searchGain (audio.samples, audio.rate, report.input, *options.targetLufs, settings, out,
                               report.passes, report.inputName, error, unreachable, renderProgress);
        report.passes = 1;
        if (renderThrough (audio.samples, audio.rate, settings, out, error, renderProgress))
            return true;
        error = report.inputName + ": " + error;
        return false;
    };

    Rendered rendered;
    if (! options.codecSafe)
    {
        bool unreachable = false;
        if (! render (rendered, unreachable))
            return false;
        if (! options.codecs.empty() && ! measureCodecs (rendered.output, audio.rate, options.codecs, report.codecs, error, progress))
        {
            error = report.inputName + ": " + error;
            return false;
        }
    }
    else
    {
        // Each trial ceiling is rendered and put through the codecs; the last one found under is the
        // highest, and is the one delivered.
        const double asked = options.ceilingDb;
        Settings chosenSettings;
        int chosenPasses = 0;
        auto trial = [&] (double ceiling, bool full)
        {
            CeilingTrial t;
            settings.ceilingDb = ceiling;
            Rendered pass;
            bool unreachable = false;
            if (! render (pass, unreachable))
            {
                t.result = unreachable ? CeilingTrial::Result::unreachable : CeilingTrial::Result::failed;
                t.message = error;
                return t;
            }
            std::vector<CodecFigures> figures;
            if (! measureCodecs (pass.output, audio.rate, options.codecs, figures, error, progress,
                                 full ? std::nullopt : std::optional<double> (asked)))
            {
                t.result = CeilingTrial::Result::failed;
                t.message = report.inputName + ": " + error;
                return t;
            }
            if (full && report.codecsAtAsked.empty())
                report.codecsAtAsked = figures;
            t.marginDb = worstMargin (figures, asked);
            for (const auto& f : figures)
                if (f.truePeakDb - asked >= t.marginDb)
                    t.worstCodec = f.name + " " + f.rate;
            const bool under = figures.size() == options.codecs.size() && t.marginDb <= 0.0;
            t.result = under ? CeilingTrial::Result::under : CeilingTrial::Result::over;
            if (under)
            {
                rendered = std::move (pass);
                report.codecs = std::move (figures);
                chosenSettings = settings;
                chosenPasses = report.passes;
            }
            return t;
        };

        const auto choice = searchCeiling (asked, codecSafeFloorDb, codecSafeToleranceDb, trial);
        report.ceilingTrials = choice.trials;
        if (! choice.found)
        {
            error = choice.message.rfind (report.inputName + ":", 0) == 0 ? choice.message
                                                                         : report.inputName + ": " + choice.message;
            return false;
        }
        settings = chosenSettings;
        report.passes = chosenPasses;
        report.codecSafe = true;
    }

    const int step = std::max (1, (int) std::lround (audio.rate * 0.1));
    std::vector<float> shortTerm;
    report.output = measure (rendered.output, audio.rate, &shortTerm, step);
    report.settings = settings;
    report.latency = rendered.latency;
    report.maxGrDb = rendered.maxGrDb;
    report.safety = rendered.safety;
    report.realtime = rendered.realtime;

    if (! writeAudio (outFile, rendered.output, audio.rate, report.bits, error))
        return false;

    if (! job.plot.empty())
    {
        PlotData plot;
        plot.input = &audio.samples;
        plot.output = &rendered.output;
        plot.rate = audio.rate;
        plot.ceilingDb = settings.ceilingDb;
        plot.block = settings.block;
        plot.grDb = &rendered.grDb;
        plot.shortTerm = &shortTerm;
        plot.step = step;
        plot.title = "Velmora Crestel Lite: " + report.inputName + "  (gain " + dbText (settings.gainDb) + " dB, ceiling "
                   + dbText (settings.ceilingDb) + " dB)";
        if (! writePlot (job.plot, plot, error))
            return false;
    }
    return true;
}

} // namespace render
