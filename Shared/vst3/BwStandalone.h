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

/** In the stand-alone application, makes SIGTERM (a desktop session's logout) and SIGINT (Ctrl-C
    in a terminal) quit as the window's close button does, saving the settings; once a process,
    from the message thread. Does nothing in a plug-in: the host's signals are the host's. */
void quitOnSignals();

} // namespace bw
