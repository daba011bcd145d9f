// crestel-host-check [VST3_FOLDER]: finds the installed plug-in where a user's host finds it (the
// LV2 by its URI on the LV2 search path, the VST3 by scanning the system VST3 folder or the one
// given), runs a sine through each and prints the output's peak and the latency. Exits non-zero
// when either cannot be found, loaded or run, reports no latency, or its output is silent, not
// finite or over full scale. The package test runs it in a clean system with only the package's
// dependencies installed, so it links no test framework.

#include "LoadedPlugin.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <iostream>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr const char* productName = "Velmora Crestel Lite";
constexpr const char* systemVst3Folder = "/usr/lib/vst3";
constexpr float inputPeak = 0.5f;

/** One second of a 997 Hz sine at -6 dBFS on both channels: with the limiter's default drive it
    reaches the ceiling. */
host::Channels testSignal()
{
    const auto numSamples = (int) sampleRate;
    std::vector<float> wave ((size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        wave[(size_t) i] = inputPeak * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * i / sampleRate);
    return { wave, wave };
}

/** The description of our plug-in among those the VST3 format finds in `folder`, or nothing. */
std::unique_ptr<juce::PluginDescription> findVst3 (juce::AudioPluginFormat& format, const juce::String& folder)
{
    const auto bundles = format.searchPathsForPlugins (juce::FileSearchPath (folder), true, false);
    for (const auto& bundle : bundles)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, bundle);
        for (auto* d : found)
            if (d->name == productName)
                return std::make_unique<juce::PluginDescription> (*d);
    }
    return nullptr;
}

/** The description the LV2 format holds for our URI (it reads its search path when it is made). */
std::unique_ptr<juce::PluginDescription> findLv2 (juce::AudioPluginFormat& format)
{
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, CRESTEL_LV2_URI);
    return found.isEmpty() ? nullptr : std::make_unique<juce::PluginDescription> (*found[0]);
}

/** Loads, runs and reports one format; false (with the reason printed) on any fault. */
bool check (juce::AudioPluginFormatManager& manager, const juce::PluginDescription* description,
            const juce::String& label, const juce::String& whereSearched)
{
    if (description == nullptr)
    {
        std::cout << label << ": not found (searched " << whereSearched << ")" << std::endl;
        return false;
    }
    std::cout << label << ": found " << description->name << " by " << description->manufacturerName
              << " " << description->version << " at " << description->fileOrIdentifier << std::endl;

    juce::String error;
    auto plugin = manager.createPluginInstance (*description, sampleRate, blockSize, error);
    if (plugin == nullptr)
    {
        std::cout << label << ": cannot load: " << error << std::endl;
        return false;
    }
    if (! host::prepareStereo (*plugin, sampleRate, blockSize))
    {
        std::cout << label << ": stereo layout refused" << std::endl;
        return false;
    }

    // An LV2 plug-in tells its latency from its first run, so it is read after processing; a VST3
    // reports it through the host's message thread, which runs here until it has.
    const auto output = host::process (*plugin, testSignal(), blockSize);
    host::dispatchUntil ([&] { return plugin->getLatencySamples() > 0; }, 2000);
    const auto latency = plugin->getLatencySamples();
    plugin->releaseResources();

    float peak = 0.0f;
    bool finite = true;
    for (const auto& channel : output)
        for (auto s : channel)
        {
            finite = finite && std::isfinite (s);
            peak = std::max (peak, std::abs (s));
        }

    std::cout << label << ": latency " << latency << " samples, output peak "
              << juce::String (juce::Decibels::gainToDecibels (peak, -200.0f), 2) << " dBFS"
              << " (input peak " << juce::String (juce::Decibels::gainToDecibels (inputPeak), 2) << " dBFS, "
              << output.size() << " channels, " << (output.empty() ? 0 : output[0].size()) << " samples at "
              << sampleRate << " Hz)" << std::endl;

    juce::StringArray faults;
    if (latency <= 0)
        faults.add ("no look-ahead latency reported");
    if (! finite)
        faults.add ("output not finite");
    if (output.size() != 2)
        faults.add ("output not stereo");
    if (peak <= 0.01f)
        faults.add ("output silent");
    if (peak > 1.0f)
        faults.add ("output over full scale");
    if (! faults.isEmpty())
    {
        std::cout << label << ": FAILED: " << faults.joinIntoString (", ") << std::endl;
        return false;
    }
    return true;
}

} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    bool ok = true;
    {
        juce::AudioPluginFormatManager manager;
        auto* vst3 = new juce::VST3PluginFormat();
        auto* lv2 = new juce::LV2PluginFormat();
        manager.addFormat (vst3);
        manager.addFormat (lv2);

        const juce::String vst3Folder (argc > 1 ? argv[1] : systemVst3Folder);
        const auto vst3Description = findVst3 (*vst3, vst3Folder);
        ok = check (manager, vst3Description.get(), "VST3", vst3Folder) && ok;

        const auto lv2Description = findLv2 (*lv2);
        ok = check (manager, lv2Description.get(), "LV2",
                    juce::String (CRESTEL_LV2_URI) + " in " + lv2->getDefaultLocationsToSearch().toString()) && ok;
    }

    std::cout << (ok ? "host check passed" : "host check FAILED") << std::endl;
    return ok ? 0 : 1;
}
