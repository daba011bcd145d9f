// crestel-host-check [--format vst3|lv2] [--build-tree | VST3_FOLDER]: finds the installed plug-in
// where a user's host finds it (the LV2 by its URI on the LV2 search path, the VST3 by scanning the
// system VST3 folder or the one given), runs a sine through each and prints the output's peak and
// the latency. Exits non-zero when either cannot be found, loaded or run, reports no latency, or
// its output is silent, not finite or over full scale. The package test runs it in a clean system
// with only the package's dependencies installed, so it links no test framework. --format checks
// one format only; --build-tree loads the bundles of the build tree it was built in instead (the
// memory checks run it so under valgrind).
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

/** Runs and reports one loaded instance; false (with the reason printed) on any fault. */
bool checkLoaded (std::unique_ptr<juce::AudioPluginInstance> plugin, const juce::String& label, const juce::String& error)
{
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

/** Finds, loads, runs and reports one format; false (with the reason printed) on any fault. */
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
    return checkLoaded (std::move (plugin), label, error);
}

/** The build tree's bundles, loaded as the test host loads them. */
bool checkBuildTree (bool vst3, bool lv2)
{
    bool ok = true;
    for (auto format : { host::Format::vst3, host::Format::lv2 })
    {
        if (! (format == host::Format::vst3 ? vst3 : lv2))
            continue;
        juce::String error;
        auto plugin = host::load (format, sampleRate, blockSize, error);
        std::cout << host::formatName (format) << ": build tree's "
                  << (format == host::Format::vst3 ? CRESTEL_VST3_BUNDLE : CRESTEL_LV2_BUNDLE) << std::endl;
        ok = checkLoaded (std::move (plugin), host::formatName (format), error) && ok;
    }
    host::releaseFormats();
    return ok;
}

} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    bool vst3Wanted = true, lv2Wanted = true, buildTree = false;
    juce::String vst3Folder (systemVst3Folder);
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        if (arg == "--format" && i + 1 < argc)
        {
            const juce::String which = juce::String (argv[++i]).toLowerCase();
            if (which != "vst3" && which != "lv2")
            {
                std::cout << "unknown format " << which << " (vst3 or lv2)" << std::endl;
                return 2;
            }
            vst3Wanted = which == "vst3";
            lv2Wanted = which == "lv2";
        }
        else if (arg == "--build-tree")
            buildTree = true;
        else if (arg.startsWith ("--"))
        {
            std::cout << "usage: crestel-host-check [--format vst3|lv2] [--build-tree | VST3_FOLDER]" << std::endl;
            return 2;
        }
        else
            vst3Folder = arg;
    }

    bool ok = true;
    if (buildTree)
    {
        ok = checkBuildTree (vst3Wanted, lv2Wanted);
    }
    else
    {
        juce::AudioPluginFormatManager manager;
        auto* vst3 = new juce::VST3PluginFormat();
        auto* lv2 = new juce::LV2PluginFormat();
        manager.addFormat (vst3);
        manager.addFormat (lv2);

        if (vst3Wanted)
        {
            const auto vst3Description = findVst3 (*vst3, vst3Folder);
            ok = check (manager, vst3Description.get(), "VST3", vst3Folder) && ok;
        }

        if (lv2Wanted)
        {
            const auto lv2Description = findLv2 (*lv2);
            ok = check (manager, lv2Description.get(), "LV2",
                        juce::String (CRESTEL_LV2_URI) + " in " + lv2->getDefaultLocationsToSearch().toString()) && ok;
        }
    }

    std::cout << (ok ? "host check passed" : "host check FAILED") << std::endl;
    return ok ? 0 : 1;
}
