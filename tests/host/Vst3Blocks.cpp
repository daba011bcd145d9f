// crestel-vst3-blocks GAIN CEILING BLOCK IN OUT: the built VST3, loaded as a host loads it (stereo,
// 48 kHz, prepared for 8192-sample blocks), with gain and ceiling set to these plain decibel values
// before the first block, runs IN in blocks of BLOCK samples and writes OUT. IN and OUT are raw
// 32-bit floats, the first channel's samples and then the second's. The LV2 bare-host test compares
// the LV2 with it; it is a program of its own because that test's lilv and JUCE's own copy of lilv
// cannot share a process.

#include "LoadedPlugin.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace
{

constexpr double rate = 48000.0;
constexpr int prepared = 8192;

bool setPlain (juce::AudioPluginInstance& p, const char* name, float value, float lo, float hi)
{
    auto* param = host::findParameter (p, name);
    if (param == nullptr)
        return false;
    param->setValueNotifyingHost ((value - lo) / (hi - lo));
    return true;
}

int run (int argc, char** argv)
{
    if (argc != 6)
    {
        std::cerr << "usage: crestel-vst3-blocks GAIN CEILING BLOCK IN OUT\n";
        return 2;
    }
    const auto gain = std::stof (argv[1]), ceiling = std::stof (argv[2]);
    const auto block = std::stoi (argv[3]);

    std::ifstream in (argv[4], std::ios::binary);
    const std::vector<char> bytes { std::istreambuf_iterator<char> (in), {} };
    const auto frames = bytes.size() / (2 * sizeof (float));
    if (! in.is_open() || frames == 0 || block < 1)
    {
        std::cerr << "crestel-vst3-blocks: cannot read " << argv[4] << " or block " << block << '\n';
        return 2;
    }
    host::Channels input (2, std::vector<float> (frames));
    for (size_t c = 0; c < 2; ++c)
        std::memcpy (input[c].data(), bytes.data() + c * frames * sizeof (float), frames * sizeof (float));

    juce::String error;
    auto plugin = host::load (host::Format::vst3, rate, prepared, error);
    if (plugin == nullptr || ! host::prepareStereo (*plugin, rate, prepared))
    {
        std::cerr << "crestel-vst3-blocks: " << error << '\n';
        return 1;
    }
    if (! setPlain (*plugin, "GAIN", gain, 0.0f, 24.0f) || ! setPlain (*plugin, "CEILING", ceiling, -12.0f, 0.0f))
    {
        std::cerr << "crestel-vst3-blocks: no GAIN or CEILING parameter\n";
        return 1;
    }

    const auto output = host::process (*plugin, input, block);
    plugin->releaseResources();
    plugin.reset();

    std::ofstream out (argv[5], std::ios::binary);
    for (const auto& channel : output)
        out.write (reinterpret_cast<const char*> (channel.data()), (std::streamsize) (channel.size() * sizeof (float)));
    return out ? 0 : 1;
}

} // namespace

int main (int argc, char** argv)
{
    int result = 1;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = run (argc, argv);
        host::releaseFormats();
    }
    return result;
}
