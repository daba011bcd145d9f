#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace bw
{
/** The largest settings file the stand-alone reads: the wrapper writes a few kilobytes. */
inline constexpr juce::int64 maxSettingsFileSize = 4 << 20;

/** True when `size` bytes of UTF-8 are a settings document JUCE's properties file reads safely:
    one PROPERTIES element the project's strict reader reads (see readStateXml); each value's
    element one that JUCE's single-line writer can write (no element after text: that writer
    passes a null line ending to strlen there), and each value held as XML text readable too, as
    the wrapper parses its audio set-up with JUCE's reader. */
bool isReadableSettings (const char* text, std::size_t size);

/** Before the framework reads the stand-alone's settings file: a file that is not readable
    settings (or too large, or not UTF-8) is moved aside, beside it, to NAME.damaged (or
    NAME(2).damaged and so on: an older copy is never replaced), so that the wrapper starts on fresh
    settings and writes them where the damaged file was, and the user keeps what it held. True when
    the file can be read (or there is none); false when it is damaged and could not be moved, in
    which case nothing may read it and nothing may be written over it. */
bool setAsideDamagedSettings (const juce::File& file);
} // namespace bw
