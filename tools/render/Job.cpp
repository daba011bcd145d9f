#include "Job.h"

#include "AudioFiles.h"
#include "Measure.h"
#include "DemoLoop.h"
#include "Plot.h"

#include <cmath>
#include <new>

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

    /** `error` as one line naming the file: the readers' and writers' own already do. */
    std::string named (const std::string& error, const std::string& name)
    {
        return ! error.empty() && (error[0] == '/' || error.rfind (name + ":", 0) == 0) ? error : name + ": " + error;
    }

    /** The output's integrated loudness at `settings`, from a render that keeps nothing else. */
    bool loudnessAt (AudioSource& source, const Settings& settings, double& lufs, const std::string& name,
                     std::string& error, const Progress& progress)
    {
        LevelMeter meter (source.rate, source.channels);
        Rendered stats;
        const auto measureBlock = [&meter] (const float* const* data, int n, std::string&)
        {
            meter.add (data, n);
            return true;
        };
        if (! renderThrough (source, settings, measureBlock, stats, error, progress))
        {
            error = named (error, name);
            return false;
        }
        lufs = meter.finish().lufs;
        return true;
    }

    /** Finds the gain in 0 to 24 dB that brings the output's integrated loudness within the
        tolerance of `target`: steps by the loudness still missing (the limiter gives back less than
        the gain), then narrows the bracket by false position. Leaves the gain found in `settings`. */
    bool searchGain (AudioSource& source, const Levels& in, double target, Settings& settings, int& passes,
                     const std::string& name, std::string& error, bool& unreachable, const Progress& progress)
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
            double loud = 0.0;
            if (! loudnessAt (source, settings, loud, name, error, progress))
                return false;

            if (std::abs (loud - target) <= targetTolerance)
                return true;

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

    /** Codec round trips fed a block at a time, each measured as it comes back. */
    class CodecMeters
    {
    public:
        bool start (const AudioSource& source, const std::vector<CodecSpec>& codecs, std::string& error)
        {
            for (const auto& codec : codecs)
            {
                auto& e = entries.emplace_back();
                e.spec = codec;
                e.meter = std::make_unique<LevelMeter> (source.rate, source.channels);
                auto* meter = e.meter.get();
                if (! e.stream.start (source.rate, source.channels, source.length, codec,
                                      [meter] (const float* const* data, int n) { meter->add (data, n); }, error))
                    return false;
            }
            return true;
        }

        bool add (const float* const* data, int n, std::string& error)
        {
            for (auto& e : entries)
                if (! e.stream.push (data, n, error))
                    return false;
            return true;
        }

        /** Each codec's figures; with `stopAbove`, none after the first codec over it. */
        bool finish (std::vector<CodecFigures>& out, std::optional<double> stopAbove, std::string& error)
        {
            out.clear();
            for (auto& e : entries)
            {
                if (! e.stream.finish (error))
                    return false;
                const auto levels = e.meter->finish();
                out.push_back ({ e.spec.name, e.spec.rateText(), levels.truePeakDb, levels.lufs });
                if (stopAbove && levels.truePeakDb > *stopAbove)
                    break;
            }
            return true;
        }

    private:
        struct Entry
        {
            CodecSpec spec;
            CodecStream stream;
            std::unique_ptr<LevelMeter> meter;
        };
        std::vector<Entry> entries;
    };

    /** The input's levels (and, for a plot, its peaks; with codecs, their figures), from one read. */
    bool measureInput (AudioSource& source, Levels& levels, PeakColumns* peaks, const std::vector<CodecSpec>& codecs,
                       std::vector<CodecFigures>& figures, const std::string& name, std::string& error,
                       const StageProgress& progress)
    {
        CodecMeters codecMeters;
        if (! codecMeters.start (source, codecs, error) || ! source.rewind (error))
        {
            error = named (error, name);
            return false;
        }
        LevelMeter meter (source.rate, source.channels);
        juce::AudioBuffer<float> block (source.channels, 65536);
        for (int64_t at = 0; at < source.length;)
        {
            const int n = (int) std::min<int64_t> (block.getNumSamples(), source.length - at);
            if (! source.read (block, n, error))
                return false;   // the reader names the file
            meter.add (block.getArrayOfReadPointers(), n);
            if (peaks != nullptr)
                peaks->add (block.getArrayOfReadPointers(), source.channels, n);
            if (! codecMeters.add (block.getArrayOfReadPointers(), n, error))
            {
                error = name + ": " + error;
                return false;
            }
            at += n;
            if (progress && ! codecs.empty())
                progress ("codecs", (double) at / (double) source.length);
        }
        levels = meter.finish();
        if (! codecMeters.finish (figures, std::nullopt, error))
        {
            error = name + ": " + error;
            return false;
        }
        return true;
    }

    /** One render written out (into a temporary file until committed) and measured. */
    struct Delivery
    {
        AudioWriter writer;                 // the output, waiting to be put in place
        Levels output;                      // its levels
        std::vector<float> shortTerm;       // its short-term loudness every `step` samples, for a plot
        std::vector<float> peaks;           // its peak per plot column
        Rendered stats;                     // what the render reported
        std::vector<CodecFigures> codecs;   // its figures through each codec
    };

    /** Renders at `settings` into `outFile`, measuring the output and putting it through `codecs`
        on the way (stopping the codecs' figures at the first over `stopAbove`). */
    bool deliver (AudioSource& source, const Settings& settings, const juce::File& outFile, int bits, bool plot, int step,
                  const std::vector<CodecSpec>& codecs, std::optional<double> stopAbove, Delivery& d,
                  const std::string& name, std::string& error, const Progress& progress)
    {
        if (! d.writer.open (outFile, source.rate, source.channels, bits, error))
            return false;
        CodecMeters codecMeters;
        if (! codecMeters.start (source, codecs, error))
        {
            error = name + ": " + error;
            return false;
        }
        LevelMeter meter (source.rate, source.channels, plot ? &d.shortTerm : nullptr, step);
        PeakColumns peaks (plot ? source.length : 0, plot ? plotColumns() : 1);
        const auto take = [&] (const float* const* data, int n, std::string& e)
        {
            meter.add (data, n);
            if (plot)
                peaks.add (data, source.channels, n);
            return codecMeters.add (data, n, e) && d.writer.write (data, n, e);
        };
        if (! renderThrough (source, settings, take, d.stats, error, progress, plot))
        {
            error = named (error, name);
            return false;
        }
        d.output = meter.finish();
        d.peaks = std::move (peaks.peaks);
        if (! codecMeters.finish (d.codecs, stopAbove, error))
        {
            error = name + ": " + error;
            return false;
        }
        return true;
    }
}

namespace
{
bool runJobOrThrow (const Job& job, const Options& options, FileReport& report, std::string& error, const StageProgress& progress)
{
    const bool demo = job.input.empty();
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    report = {};
    report.inputName = demo ? "(demo loop)" : job.input;
    report.outputName = job.output;
    const auto& name = report.inputName;

    std::unique_ptr<AudioSource> source;
    if (demo)
    {
        auto loop = makeDemo (demoRate, demoSeconds);
        std::vector<std::vector<float>> channels;
        channels.push_back (std::move (loop.left));
        channels.push_back (std::move (loop.right));
        source = memorySource (std::move (channels), demoRate, 24);
    }
    else if (source = openAudio (cwd.getChildFile (job.input), error); source == nullptr)
        return false;

    const bool plot = ! job.plot.empty();
    const auto outFile = job.output.empty() ? juce::File() : cwd.getChildFile (job.output);
    if (! job.output.empty())
    {
        report.bits = options.bits != 0 ? options.bits
                                        : (source->bits == 32 && outFile.hasFileExtension ("flac") ? 24 : source->bits);
        if (! checkOutputFormat (outFile, report.bits, error))
            return false;
        if (plot && ! juce::File (cwd.getChildFile (job.plot)).hasFileExtension ("png"))
        {
            error = job.plot + ": the plot must end in .png";
            return false;
        }
    }

    // The input first, on its own: a loudness target starts from it.
    PeakColumns inputPeaks (plot ? source->length : 0, plot ? plotColumns() : 1);
    report.codecCeilingDb = options.ceilingDb;
    const std::vector<CodecSpec> none;
    if (! measureInput (*source, report.input, plot ? &inputPeaks : nullptr, job.output.empty() ? options.codecs : none,
                        report.codecs, name, error, progress))
        return false;
    if (job.output.empty())
        return true;

    Settings settings;
    settings.gainDb = options.gainDb;
    settings.ceilingDb = options.ceilingDb;
    settings.bypass = options.bypass;
    settings.block = options.block;

    Progress renderProgress;
    if (progress)
        renderProgress = [&progress] (double f) { progress ("render", f); };

    // The gain, searched when a loudness target is given.
    auto chooseGain = [&] (bool& unreachable) -> bool
    {
        unreachable = false;
        report.passes = 1;
        return ! options.targetLufs
            || searchGain (*source, report.input, *options.targetLufs, settings, report.passes, name, error, unreachable, renderProgress);
    };

    const int step = std::max (1, (int) std::lround (source->rate * 0.1));
    std::unique_ptr<Delivery> chosen;
    if (! options.codecSafe)
    {
        bool unreachable = false;
        if (! chooseGain (unreachable))
            return false;
        chosen = std::make_unique<Delivery>();
        if (! deliver (*source, settings, outFile, report.bits, plot, step, options.codecs, std::nullopt, *chosen, name, error, renderProgress))
            return false;
        report.codecs = chosen->codecs;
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
            bool unreachable = false;
            if (! chooseGain (unreachable))
            {
                t.result = unreachable ? CeilingTrial::Result::unreachable : CeilingTrial::Result::failed;
                t.message = error;
                return t;
            }
            auto pass = std::make_unique<Delivery>();
            if (! deliver (*source, settings, outFile, report.bits, plot, step, options.codecs,
                           full ? std::nullopt : std::optional<double> (asked), *pass, name, error, renderProgress))
            {
                t.result = CeilingTrial::Result::failed;
                t.message = error;
                return t;
            }
            const auto& figures = pass->codecs;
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
                report.codecs = figures;
                chosen = std::move (pass);
                chosenSettings = settings;
                chosenPasses = report.passes;
            }
            return t;
        };

        const auto choice = searchCeiling (asked, codecSafeFloorDb, codecSafeToleranceDb, trial);
        report.ceilingTrials = choice.trials;
        if (! choice.found)
        {
            error = choice.message.rfind (name + ":", 0) == 0 ? choice.message : name + ": " + choice.message;
            return false;
        }
        settings = chosenSettings;
        report.passes = chosenPasses;
        report.codecSafe = true;
    }

    const auto& rendered = chosen->stats;
    report.output = chosen->output;
    report.settings = settings;
    report.latency = rendered.latency;
    report.maxGrDb = rendered.maxGrDb;
    report.safety = rendered.safety;
    report.realtime = rendered.realtime;

    if (! chosen->writer.commit (error))
        return false;

    if (plot)
    {
        PlotData data;
        data.input = &inputPeaks.peaks;
        data.output = &chosen->peaks;
        data.length = source->length;
        data.rate = source->rate;
        data.ceilingDb = settings.ceilingDb;
        data.block = settings.block;
        data.grDb = &rendered.grDb;
        data.shortTerm = &chosen->shortTerm;
        data.step = step;
        data.title = "Velmora Crestel Lite: " + name + "  (gain " + dbText (settings.gainDb) + " dB, ceiling "
                   + dbText (settings.ceilingDb) + " dB)";
        if (! writePlot (job.plot, data, error))
            return false;
    }
    return true;
}
} // namespace

bool runJob (const Job& job, const Options& options, FileReport& report, std::string& error, const StageProgress& progress)
{
    try
    {
        return runJobOrThrow (job, options, report, error, progress);
    }
    catch (const std::bad_alloc&)
    {
        // The temporary files went with the stack; nothing is left behind.
        error = report.inputName + ": out of memory";
        return false;
    }
}

} // namespace render
