#pragma once

#include "BwConfig.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace bw
{

/** One file served to the face's web view. */
struct Resource
{
    std::vector<std::byte> data;   // a copy of the file's bytes
    juce::String mimeType;         // the content type it is served with
};

/** The content type for a file name, by its extension (case ignored); octet-stream when unknown. */
juce::String mimeTypeFor (const juce::String& fileName);

/** The embedded file a web view asks for by URL path: folders and query dropped, the root is
    "index.html", the name matched exactly against the description's files; nothing when unknown. */
std::optional<Resource> findResource (const Config& config, const juce::String& path);

} // namespace bw
