/*
 * Runs one job from input to written result: it opens the audio or builds the demo loop, picks the
 * gain and ceiling, renders, commits the output and draws the plot. A job without an output is
 * only measured. A loudness target adds a search over gain, and codec-safe mode wraps that in a
 * search over ceilings, so each trial ceiling gets its own gain. The searches share one `settings`
 * object, which holds the values of the latest attempt. Failures return false with a one-line
 * `error`, and nothing is committed until the choice of render is final.
 */
#include "Job.h"

#include "DemoLoop.h"
#include "Passes.h"
#include "SinkThread.h"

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

    /** Finds the gain in 0 to 24 dB that brings the output's integrated loudness within the
        tolerance of `target`: steps by the loudness still missing (the limiter gives back less than
        the gain), then narrows the bracket by false position. Leaves the gain found in `settings`. */
    bool searchGain (AudioSource& source, const Levels& in, double target, Settings& settings, int& passes,
                     const std::string& name, std::string& error, bool& unreachable, const Progress& progress)
    {
        // Set when a gain limit is hit, as opposed to a failed render, so that the ceiling search
        // can report a target and a ceiling that conflict.
        unreachable = false;
        if (in.lufs <= -70.0)
        {
            error = name + ": too quiet to measure its loudness, so no gain reaches " + dbText (target) + " LUFS";
            return false;
        }

        double lo = 0.0, hi = 24.0, loudAtLo = 0.0, loudAtHi = 0.0;
        bool haveLo = false, haveHi = false;
        // The first guess assumes the limiter takes nothing away: an input at -20 LUFS with a
        // target of -14 starts at 6 dB.
        double gain = std::clamp (target - in.lufs, 0.0, 24.0);

        for (passes = 1; passes <= maxPasses; ++passes)
        {
            settings.gainDb = gain;
            double loud = 0.0;
            if (! loudnessAt (source, settings, loud, name, error, progress))
                return false;

            // `settings.gainDb` still holds the gain just measured, so returning here leaves the
            // result in place.
            if (std::abs (loud - target) <= targetTolerance)
                return true;

            if (loud < target)
            {
                // Tested after the measurement, so the full 24 dB has really been rendered before
                // the search gives up. The check for 0 dB below works the same way.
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

            // With both ends known, interpolate: 6 dB giving -15 LUFS and 9 dB giving -13.5 put a
            // target of -14 at t = 0.67, so 8 dB is next. Both ends missed by more than the
            // tolerance on opposite sides, so the divisor is above 0.1. With only a low end, the
            // step is 1.5 times the shortfall, to get past the target and close a bracket; with
            // only a high end, it is the excess itself.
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

// Does the work of runJob but lets a failed allocation escape as an exception, so that unwinding
// destroys the locals before the error is reported.
bool runJobOrThrow (const Job& job, const Options& options, FileReport& report, std::string& error, const StageProgress& progress)
{
    const bool demo = job.input.empty();
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    report = {};
    report.inputName = demo ? "(demo loop)" : job.input;
    report.outputName = job.output;
    // A reference into `report`, so the report must not be reset again below this point.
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
        // An explicit bit depth wins; otherwise the source's is kept, except that a 32-bit source
        // going to .flac becomes 24.
        report.bits = options.bits != 0 ? options.bits
                                        : (source->bits == 32 && outFile.hasFileExtension ("flac") ? 24 : source->bits);
        // Checked before the input is measured or rendered, so a format that cannot be written
        // fails early.
        if (! checkOutputFormat (outFile, report.bits, error))
            return false;
        if (plot && ! juce::File (cwd.getChildFile (job.plot)).hasFileExtension ("png"))
        {
            error = job.plot + ": the plot must end in .png";
            return false;
        }
    }

    // The input first, on its own, when a loudness target or a search of ceilings starts from it;
    // otherwise it is measured on a thread of its own as the one render reads it.
    PeakColumns inputPeaks (plot ? source->length : 0, plot ? plotColumns() : 1);
    report.codecCeilingDb = options.ceilingDb;
    // A single render passes the input through once, so it can be metered on the way. A loudness
    // target needs the input's loudness before the first render, and a ceiling search may render
    // many times.
    const bool alongside = ! job.output.empty() && ! options.targetLufs && ! options.codecSafe;
    LevelMeter inputMeter (source->rate, source->channels);
    // Declared after the meter and the peaks because its callback holds references to both: on an
    // early return it is destroyed before them.
    std::unique_ptr<SinkThread> inputMeasure;
    if (alongside)
        inputMeasure = std::make_unique<SinkThread> (source->channels, [&] (const float* const* data, int n, std::string&)
        {
            inputMeter.add (data, n);
            if (plot)
                inputPeaks.add (data, source->channels, n);
            return true;
        });
    else
    {
        const std::vector<CodecSpec> none;
        // Without an output the codecs are tried on the input itself; with one the list is empty
        // here, as the rendered audio is what goes through them.
        if (! measureInput (*source, report.input, plot ? &inputPeaks : nullptr, job.output.empty() ? options.codecs : none,
                            report.codecs, name, error, progress))
            return false;
        if (job.output.empty())
            return true;
    }

    Settings settings;
    settings.gainDb = options.gainDb;
    settings.ceilingDb = options.ceilingDb;
    settings.bypass = options.bypass;
    settings.block = options.block;

    // Stays empty when there is no `progress`, since a wrapper around an empty function would
    // throw when called.
    Progress renderProgress;
    if (progress)
        renderProgress = [&progress] (double f) { progress ("render", f); };

    // The gain, searched when a loudness target is given.
    auto chooseGain = [&] (bool& unreachable) -> bool
    {
        // Called again for each trial ceiling. Without a target, the gain stays as given and the
        // count is one pass.
        unreachable = false;
        report.passes = 1;
        return ! options.targetLufs
            || searchGain (*source, report.input, *options.targetLufs, settings, report.passes, name, error, unreachable, renderProgress);
    };

    // A tenth of a second in samples, 4410 at 44.1 kHz, and at least 1.
    const int step = std::max (1, (int) std::lround (source->rate * 0.1));
    std::unique_ptr<Delivery> chosen;
    if (! options.codecSafe)
    {
        bool unreachable = false;
        if (! chooseGain (unreachable))
            return false;
        chosen = std::make_unique<Delivery>();
        if (! deliver (*source, settings, outFile, report.bits, plot, step, options.codecs, std::nullopt, *chosen, name, error,
                       renderProgress, inputMeasure != nullptr ? inputMeasure->sink() : BlockSink()))
            return false;
        if (inputMeasure != nullptr)
        {
            // The meter is read only after the thread's finish() succeeds, because until then
            // blocks may still be waiting to be added.
            if (! inputMeasure->finish (error))
                return false;
            inputMeasure.reset();
            report.input = inputMeter.finish();
        }
        report.codecs = chosen->codecs;
    }
    else
    {
        // Each trial ceiling is rendered and put through the codecs; the last one found under is the
        // highest, and is the one delivered.
        const double asked = options.ceilingDb;
        // Copies of the last passing trial's values: the search may end on a trial that was over,
        // which leaves `settings` at a ceiling that was not chosen.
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
            // A full trial gives no limit, so every codec is measured; the others pass the asked
            // ceiling as a limit, which lets the pass end early.
            if (! deliver (*source, settings, outFile, report.bits, plot, step, options.codecs,
                           full ? std::nullopt : std::optional<double> (asked), *pass, name, error, renderProgress))
            {
                t.result = CeilingTrial::Result::failed;
                t.message = error;
                return t;
            }
            const auto& figures = pass->codecs;
            // The search asks for full figures only in its first trial, at the asked ceiling, so
            // these show what would have happened without lowering it.
            if (full && report.codecsAtAsked.empty())
                report.codecsAtAsked = figures;
            // Measured against the asked ceiling, not the trial one: with -1 asked and -1.5 tried,
            // a decoded peak of -0.9 is 0.1 dB over.
            t.marginDb = worstMargin (figures, asked);
            for (const auto& f : figures)
                if (f.truePeakDb - asked >= t.marginDb)
                    t.worstCodec = f.name + " " + f.rate;
            // A pass that ended early has fewer figures than codecs, and so cannot count as under
            // whatever its margin.
            const bool under = figures.size() == options.codecs.size() && t.marginDb <= 0.0;
            t.result = under ? CeilingTrial::Result::under : CeilingTrial::Result::over;
            if (under)
            {
                report.codecs = figures;
                // Taking over the new pass destroys the one held before, so at most one finished
                // render waits while the next is made.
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
            // Messages from the gain search already start with the name, while those composed by
            // searchCeiling do not; the test keeps it from appearing twice.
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

    // Commits the one chosen render. This comes before the plot, so an error in drawing it is
    // reported with the audio already committed.
    if (! chosen->writer.commit (error))
        return false;

    if (plot)
    {
        PlotData data;
        // `data` borrows pointers to the peaks and curves, so `inputPeaks` and `chosen` must stay
        // alive until writePlot returns.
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
    // Only a failed allocation is turned into an error here; exceptions of other types pass on to
    // the caller.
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
