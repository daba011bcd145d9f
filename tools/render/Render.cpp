#include "Render.h"

#include "BwShell.h"

#include <chrono>

namespace render
{
namespace
{
    /** Sets the host parameter with string id `id` to the plain value `v`, as a host's automation would. */
    bool setParameter (juce::AudioProcessor& p, const char* id, float v)
    {
        for (auto* param : p.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param))
                if (ranged->getParameterID() == id)
                {
                    ranged->beginChangeGesture();
                    ranged->setValueNotifyingHost (ranged->convertTo0to1 (v));
                    ranged->endChangeGesture();
                    return true;
                }
        return false;
    }
}

bool renderThrough (AudioSource& input, const Settings& settings, const BlockSink& output, Rendered& out,
                    std::string& error, const Progress& progress, bool keepGainReduction)
{
    std::unique_ptr<juce::AudioProcessor> plugin (createPluginFilter());
    auto* shell = dynamic_cast<bw::ShellProcessor*> (plugin.get());
    const int channels = input.channels;
    const int64_t n = input.length;
    const int block = settings.block;
    const double rate = input.rate;

    // A mono file stays mono: the plug-in's mono-in, mono-out layout.
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    if (shell == nullptr || ! plugin->setBusesLayout (layout))
    {
        error = "the plug-in refused a " + std::to_string (channels) + "-channel layout";
        return false;
    }

    if (! setParameter (*plugin, "gain", (float) settings.gainDb)
        || ! setParameter (*plugin, "ceiling", (float) settings.ceilingDb)
        || ! setParameter (*plugin, "bypass", settings.bypass ? 1.0f : 0.0f))
    {
        error = "the plug-in lacks one of its parameters gain, ceiling, bypass";
        return false;
    }
    if (! input.rewind (error))
        return false;

    plugin->setNonRealtime (true);
    // The reports give "gr" and "safety"; the output's true peak is measured here on the file.
    shell->engine->readOutputPeak (false);
    plugin->setRateAndBufferSizeDetails (rate, block);
    plugin->prepareToPlay (rate, block);

    const int latency = plugin->getLatencySamples();
    const int64_t total = n + latency;

    out.latency = latency;
    out.maxGrDb = 0.0;
    out.grDb.clear();

    // The input is read in large pieces and handed to the plug-in a block at a time.
    constexpr int readSize = 65536;
    juce::AudioBuffer<float> staged (channels, std::max (readSize, block));
    int stagedAt = 0, stagedCount = 0;
    int64_t read = 0;

    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;
    juce::DynamicObject meter;
    std::vector<const float*> pointers ((size_t) channels);
    double busy = 0.0;

    for (int64_t start = 0; start < total; start += block)
    {
        const int m = (int) std::min<int64_t> (block, total - start);
        buffer.setSize (channels, m, false, false, true);
        buffer.clear();

        for (int filled = 0, fromInput = (int) std::clamp<int64_t> (n - start, 0, m); filled < fromInput;)
        {
            if (stagedAt == stagedCount)
            {
                stagedCount = (int) std::min<int64_t> (staged.getNumSamples(), n - read);
                if (! input.read (staged, stagedCount, error))
                    return false;
                read += stagedCount;
                stagedAt = 0;
            }
            const int k = std::min (fromInput - filled, stagedCount - stagedAt);
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, filled, staged, c, stagedAt, k);
            filled += k;
            stagedAt += k;
        }

        midi.clear();
        const auto t0 = std::chrono::steady_clock::now();
        plugin->processBlock (buffer, midi);
        busy += std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();

        // Output sample k of the block belongs to input sample start + k - latency.
        const int skip = (int) std::max<int64_t> (0, latency - start);
        if (skip < m)
        {
            for (int c = 0; c < channels; ++c)
                pointers[(size_t) c] = buffer.getReadPointer (c, skip);
            if (! output (pointers.data(), m - skip, error))
                return false;
        }

        shell->engine->report (meter);
        const double gr = (double) meter.getProperty ("gr");
        out.maxGrDb = std::max (out.maxGrDb, gr);
        if (keepGainReduction && start + m > latency)
            out.grDb.push_back ((float) gr);

        if (progress && (start / block) % 64 == 0)
            progress ((double) start / (double) total);
    }

    shell->engine->report (meter);
    out.safety = (int) meter.getProperty ("safety");
    out.realtime = busy > 0.0 ? ((double) n / rate) / busy : 0.0;
    plugin->releaseResources();
    if (progress)
        progress (1.0);
    return true;
}

} // namespace render
