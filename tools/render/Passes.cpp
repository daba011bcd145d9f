#include "Passes.h"

namespace render
{
namespace
{
    /** Codec round trips fed a block at a time, each measured as it comes back. */
    class CodecMeters
    {
    public:
        /** With `stop`, a codec found over it mid-stream ends the passes of the codecs after it,
            whose figures would not be used. */
        bool start (const AudioSource& source, const std::vector<CodecSpec>& codecs, std::string& error,
                    std::optional<double> stop = {})
        {
            stopAbove = stop;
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
            for (size_t k = 0; k < entries.size(); ++k)
            {
                if (! entries[k].stream.push (data, n, error))
                    return false;
                if (stopAbove && entries[k].meter->truePeakDbSoFar() > *stopAbove)
                    entries.resize (k + 1);
            }
            return true;
        }

        /** Each codec's figures; with a `stop` given to start(), none after the first codec over it. */
        bool finish (std::vector<CodecFigures>& out, std::string& error)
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
        std::optional<double> stopAbove;
    };
} // namespace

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
    if (! codecMeters.finish (figures, error))
    {
        error = name + ": " + error;
        return false;
    }
    return true;
}

/** Renders at `settings` into `outFile`, measuring the output and putting it through `codecs`
    on the way (stopping the codecs' figures at the first over `stopAbove`). */
bool deliver (AudioSource& source, const Settings& settings, const juce::File& outFile, int bits, bool plot, int step,
              const std::vector<CodecSpec>& codecs, std::optional<double> stopAbove, Delivery& d,
              const std::string& name, std::string& error, const Progress& progress)
{
    if (! d.writer.open (outFile, source.rate, source.channels, bits, error))
        return false;
    CodecMeters codecMeters;
    if (! codecMeters.start (source, codecs, error, stopAbove))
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
    if (! codecMeters.finish (d.codecs, error))
    {
        error = name + ": " + error;
        return false;
    }
    return true;
}

} // namespace render
