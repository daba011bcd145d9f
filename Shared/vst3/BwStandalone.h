#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace bw
{

/** What the stand-alone application is called, its version and where it keeps its settings. */
struct StandaloneSettings
{
    juce::String applicationName;
    juce::String applicationVersion;
    bool moreThanOneInstanceAllowed = true;
    juce::PropertiesFile::Options storage;
};

/** The stand-alone wrapper's values for this product. */
StandaloneSettings standaloneSettings();

} // namespace bw
