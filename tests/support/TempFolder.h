#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>

namespace testsupport
{

/** A new, empty folder of the test's own in the temporary folder. Made in one step by the system
    (mkdtemp), so tests running side by side never share one. An invalid File when it fails. */
inline juce::File makeTempFolder (const juce::String& prefix)
{
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile (prefix + "-XXXXXX").getFullPathName().toStdString();
    if (::mkdtemp (pattern.data()) == nullptr)
        return {};
    return juce::File (pattern);
}

} // namespace testsupport
