/*
 * Loads a built plug-in in either format through JUCE's hosting classes and drives it the way a
 * host would. A shared format manager turns a bundle path or URI into a plug-in instance, which is
 * then given a stereo layout, prepared, and fed audio block by block. Preparation has to come
 * before processing. The manager and the VST3 path are function-local statics that persist between
 * calls, so a changed path affects later loads only.
 */
#include "LoadedPlugin.h"

namespace host
{

namespace
{
    // One manager for both formats; the LV2 format scans its search paths when it is made,
    // so it is made once for the whole run.
    std::unique_ptr<juce::AudioPluginFormatManager>& formats()
    {
        // Handed out by reference to the pointer itself, so that releaseFormats can destroy the
        // manager before static destruction at exit.
        static std::unique_ptr<juce::AudioPluginFormatManager> manager;
        if (manager == nullptr)
        {
            manager = std::make_unique<juce::AudioPluginFormatManager>();
            // The manager takes ownership of each format passed to it.
            manager->addFormat (new juce::VST3PluginFormat());
            manager->addFormat (new juce::LV2PluginFormat());
        }
        return manager;
    }

    juce::AudioPluginFormat* findFormat (Format format)
    {
        for (auto* f : formats()->getFormats())
            if (f->getName() == formatName (format))
                return f;
        return nullptr;
    }

    // The VST3 is found from its bundle; the LV2 by its URI, once the build's LV2 folder is on the
    // format's search path (JUCE's LV2 host sets lilv's path itself, so LV2_PATH alone is not read).
    juce::String& vst3Bundle()
    {
        static juce::String path = CRESTEL_VST3_BUNDLE;
        return path;
    }

    juce::String identifierFor (Format format, juce::AudioPluginFormat& f)
    {
        if (format == Format::vst3)
            return vst3Bundle();

        static bool searched = false;
        if (! searched)
        {
            // A search path names the folder that holds bundles, hence the parent directory. The
            // two flags ask for a recursive search and leave out plug-ins that need asynchronous
            // creation.
            f.searchPathsForPlugins (juce::FileSearchPath (juce::File (CRESTEL_LV2_BUNDLE).getParentDirectory()
                                                               .getFullPathName()),
                                     true, false);
            searched = true;
        }
        return CRESTEL_LV2_URI;
    }
}

void useVst3Bundle (const juce::String& path)
{
    vst3Bundle() = path;
}

const char* formatName (Format format)
{
    return format == Format::vst3 ? "VST3" : "LV2";
}

std::unique_ptr<juce::AudioPluginInstance> load (Format format, double sampleRate, int blockSize,
                                                 juce::String& error)
{
    auto* f = findFormat (format);
    if (f == nullptr)
    {
        error = juce::String ("no host format ") + formatName (format);
        return nullptr;
    }

    juce::OwnedArray<juce::PluginDescription> found;
    // One file can describe several plug-ins; the first one found is the one created below.
    f->findAllTypesForFile (found, identifierFor (format, *f));
    if (found.isEmpty())
    {
        error = "no plug-in found at " + identifierFor (format, *f);
        return nullptr;
    }

    // On failure this returns null and JUCE puts the reason in error.
    return formats()->createPluginInstance (*found[0], sampleRate, blockSize, error);
}

void releaseFormats()
{
    formats().reset();
}

bool prepareStereo (juce::AudioPluginInstance& plugin, double sampleRate, int blockSize)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    // The layout is settled before preparing, since a plug-in sizes its resources for its
    // channels. A refusal leaves it unprepared.
    if (! plugin.setBusesLayout (layout))
        return false;

    // prepareToPlay does not store these values in the processor, so they are set first for
    // getSampleRate and getBlockSize to report.
    plugin.setRateAndBufferSizeDetails (sampleRate, blockSize);
    plugin.prepareToPlay (sampleRate, blockSize);
    return true;
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    // In the LV2 the bypass is the standard lv2:enabled port, which JUCE's host names "Bypass".
    for (auto* p : plugin.getParameters())
        if (p->getName (100) == name)
            return p;
    return nullptr;
}

juce::AudioProcessorParameter* findParameterById (juce::AudioPluginInstance& plugin, const juce::String& id)
{
    for (auto* p : plugin.getParameters())
        if (parameterId (*p) == id)
            return p;
    return nullptr;
}

juce::String parameterId (juce::AudioProcessorParameter& parameter)
{
    // Only hosted parameters carry an ID; any other kind yields an empty string.
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (&parameter))
        return hosted->getParameterID();
    return {};
}

// Runs the message loop in 5 ms slices until done holds or the limit is used up. A limit of 12
// allows three slices, about 15 ms. The predicate is called once more for the result, so it must
// bear repeated calls.
bool dispatchUntil (const std::function<bool()>& done, int limitMs)
{
    constexpr int sliceMs = 5;
    for (int waited = 0; ! done() && waited < limitMs; waited += sliceMs)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (sliceMs);
    return done();
}

Channels process (juce::AudioPluginInstance& plugin, const Channels& input, int blockSize)
{
    const auto numIn = (int) input.size();
    const auto numSamples = input.empty() ? 0 : (int) input[0].size();
    const auto numOut = plugin.getTotalNumOutputChannels();
    // The plug-in reads and writes the same buffer, so it needs room for the larger of its input
    // and output counts, and for every supplied channel.
    const auto width = juce::jmax (numIn, numOut, plugin.getTotalNumInputChannels());

    Channels output ((size_t) numOut, std::vector<float> ((size_t) numSamples, 0.0f));
    juce::AudioBuffer<float> buffer (width, blockSize);
    juce::MidiBuffer midi;

    for (int start = 0; start < numSamples; start += blockSize)
    {
        // The last block may be short: 1200 samples in blocks of 512 run as 512, 512 and 176. The
        // first input channel sets the length, so the others must be at least as long.
        const auto n = juce::jmin (blockSize, numSamples - start);
        buffer.setSize (width, n, false, false, true);
        // Channels with no supplied input must be silent, not hold the previous block's output.
        buffer.clear();
        for (int c = 0; c < numIn; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + start, n);

        // Drops events the plug-in may have written during the previous block.
        midi.clear();
        plugin.processBlock (buffer, midi);

        for (int c = 0; c < numOut; ++c)
            std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + n,
                       output[(size_t) c].begin() + start);
    }
    return output;
}

} // namespace host
