#include "LoadedPlugin.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

// The hosted plug-ins expect a message manager; it lives for the whole run, and the format
// managers go before it does.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    const auto result = RUN_ALL_TESTS();
    host::releaseFormats();
    return result;
}
