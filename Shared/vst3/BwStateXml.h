#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

namespace bw
{
/** How deep a state document may nest: a state holds its root and the parameters' elements, and
    the limit leaves room for trees of a few more levels. */
inline constexpr int maxStateDepth = 32;

/** How many elements and attributes a state document may hold together. Each name goes through
    JUCE's string pool, whose cost grows with the number of distinct names. */
inline constexpr int maxStateNames = 10000;

/** How many attributes one element may hold (each is checked against those before it). */
inline constexpr int maxStateAttributes = 1024;

/** Reads a saved state's XML text: one element with its attributes, child elements, text and
    CDATA, after an optional declaration, comments and processing instructions. Gives the same
    element JUCE's XML reader gives for such a document, in time linear in `size` and without
    recursion; null for anything else (a document type, an unknown entity, a mismatched or missing
    end tag, a processing instruction inside the element, more depth or names than the limits
    above). What follows the root element is not read, as JUCE does not read it. `text` must be
    UTF-8 (see isUtf8); it ends at `size` bytes or its first 0 byte. */
std::unique_ptr<juce::XmlElement> readStateXml (const char* text, std::size_t size);

/** Reads a state block as the host hands it over: the framework's binary XML wrapper (the magic
    number "VC2!", the text's length, the text), the length cut to the bytes there are. Null when
    the bytes are not such a block or its text is not UTF-8 or not a document readStateXml reads.
    Any plug-in format's state path may call it with the bytes it was given. */
std::unique_ptr<juce::XmlElement> readStateBlock (const void* data, std::size_t size);
} // namespace bw
