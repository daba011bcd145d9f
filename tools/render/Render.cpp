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

bool renderThrough (const juce::AudioBuffer<float>& input, double rate, const Settings& settings,
                    Rendered& out, std::string& error, const Progress& progress)
{
    std::unique_ptr<juce::AudioProcessor> plugin (createPluginFilter());
    auto* shell = dynamic_cast<bw::ShellProcessor*> (plugin.get());
    const int channels = input.getNumChannels();
    const int n = input.getNumSamples();
    const int block = settings.block;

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

    plugin->setNonRealtime (true);
    // The reports give "gr" and "safety"; the output's true peak is measured here on the file.
    shell->engine->readOutputPeak (false);
    plugin->setRateAndBufferSizeDetails (rate, block);
    plugin->prepareToPlay (rate, block);

    const int latency = plugin->getLatencySamples();
    const int total = n + latency;

    out.latency = latency;
    out.output.setSize (channels, n);
    out.output.clear();
    out.maxGrDb = 0.0;
    out.grDb.clear();
    out.grDb.reserve ((size_t) (total / block + 2));

    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;
    juce::DynamicObject meter;
    double busy = 0.0;

    for (int start = 0; start < total; start += block)
    {
        const int m = std::min (block, total - start);
        buffer.setSize (channels, m, false, false, true);
        buffer.clear();

        const int fromInput = std::clamp (n - start, 0, m);
        for (int c = 0; c < channels; ++c)
            if (fromInput > 0)
                buffer.copyFrom (c, 0, input, c, start, fromInput);

        midi.clear();
        const auto t0 = std::chrono::steady_clock::now();
        plugin->processBlock (buffer, midi);
        busy += std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();

        // Output sample k of the block belongs to input sample start + k - latency.
        const int skip = std::max (0, latency - start);
        if (skip < m)
        {
            const int to = start + skip - latency;
            for (int c = 0; c < channels; ++c)
                out.output.copyFrom (c, to, buffer, c, skip, m - skip);
        }

        shell->engine->report (meter);
        const double gr = (double) meter.getProperty ("gr");
        out.maxGrDb = std::max (out.maxGrDb, gr);
        if (start + m > latency)
            out.grDb.push_back ((float) gr);

        if (progress && (start / block) % 64 == 0)
            progress ((double) start / total);
    }

    shell->engine->report (meter);
    out.safety = (int) meter.getProperty ("safety");
    out.realtime = busy > 0.0 ? (n / rate) / busy : 0.0;
    plugin->releaseResources();
    if (progress)
        progress (1.0);
    return true;
}

} // namespace render
