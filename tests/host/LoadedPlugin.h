#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <ostream>
#include <memory>
#include <vector>

namespace host
{

/** The plug-in formats the build makes that this host can load. */
enum class Format
{
    vst3,
    lv2
};

/** The format's name as JUCE spells it ("VST3", "LV2"). */
const char* formatName (Format format);

/** Prints a format by name in test names and messages. */
inline void PrintTo (Format format, std::ostream* os) { *os << formatName (format); }

/** Loads a fresh instance of the built plug-in from the build tree; null with `error` set on failure. */
std::unique_ptr<juce::AudioPluginInstance> load (Format format, double sampleRate, int blockSize,
                                                 juce::String& error);

/** Loads the VST3 from this bundle instead of the build tree's (another build's, to compare). */
void useVst3Bundle (const juce::String& path);

/** Frees the format managers; called before JUCE shuts down. */
void releaseFormats();

/** Sets a stereo-in, stereo-out layout and prepares the instance. */
bool prepareStereo (juce::AudioPluginInstance& plugin, double sampleRate, int blockSize);

/** The parameter the host shows with this name, or null. */
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& name);

/** The parameter the host knows by this identifier, or null. */
juce::AudioProcessorParameter* findParameterById (juce::AudioPluginInstance& plugin, const juce::String& id);

/** The identifier the host sees for a parameter (its string id or the format's own number). */
juce::String parameterId (juce::AudioProcessorParameter& parameter);

/** Runs the host's message loop until `done` returns true, for at most `limitMs`; returns `done`'s last answer.
    Plug-ins report some changes (a VST3's latency) from their own message thread, and the host takes
    them in on its own. */
bool dispatchUntil (const std::function<bool()>& done, int limitMs = 5000);

/** Audio as one vector per channel. */
using Channels = std::vector<std::vector<float>>;

/** Runs `input` through the instance in blocks of at most `blockSize` samples; returns its output. */
Channels process (juce::AudioPluginInstance& plugin, const Channels& input, int blockSize);

} // namespace host
