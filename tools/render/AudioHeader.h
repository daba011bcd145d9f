#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace render
{

/** Checks that a WAV, AIFF or FLAC file holds all the audio its header promises. A file cut short (a
    copy stopped part way, a download broken off) otherwise reads as its audio followed by
    silence. Returns false with a one-line `error` naming the file when the audio chunk runs past
    the end of the file, or a FLAC file decodes to fewer samples than its stream information
    promises; other files pass. */
bool checkDeclaredLength (const juce::File& file, std::string& error);

} // namespace render
