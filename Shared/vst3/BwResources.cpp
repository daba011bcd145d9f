/*
 * Looks up an embedded file for a web view's request and hands back a copy of its bytes with a
 * content type. The files come from Config: a table of resource names, a function that gives the
 * original file name for an entry, and one that returns its bytes.
 */
#include "BwResources.h"

#include <cstring>

namespace bw
{

juce::String mimeTypeFor (const juce::String& fileName)
{
    static const char* const types[][2] = {
        { ".html",  "text/html" },
        { ".css",   "text/css" },
        { ".js",    "text/javascript" },
        { ".woff2", "font/woff2" },
        { ".png",   "image/png" },
        { ".svg",   "image/svg+xml" },
        { ".jpg",   "image/jpeg" },
        { ".json",  "application/json" },
    };

    for (const auto& t : types)
        if (fileName.endsWithIgnoreCase (t[0]))
            return t[1];

    return "application/octet-stream";
}

std::optional<Resource> findResource (const Config& config, const juce::String& path)
{
    if (config.resourceNames == nullptr || config.getResource == nullptr || config.getOriginalFilename == nullptr)
        return std::nullopt;

    // Folders are ignored and the query dropped: the page links every file by its bare name.
    auto name = path.substring (path.lastIndexOfChar ('/') + 1);
    const auto query = name.indexOfChar ('?');
    if (query >= 0)
        name = name.substring (0, query);
    // "/" leaves an empty name and gets the start page; "/img/logo.png?v=2" has become "logo.png"
    // by now.
    if (name.isEmpty())
        name = "index.html";

    // Compared as UTF-8 bytes, so case and any non-ASCII character must match exactly.
    const auto wanted = name.toStdString();

    for (int i = 0; i < config.resourceCount; ++i)
    {
        const char* resourceName = config.resourceNames[i];
        if (resourceName == nullptr)
            continue;

        // The table's own names are the keys for getResource; the request is compared with the
        // original file name instead.
        const char* original = config.getOriginalFilename (resourceName);
        if (original == nullptr || std::strcmp (original, wanted.c_str()) != 0)
            continue;

        int size = 0;
        const char* bytes = config.getResource (resourceName, size);
        if (bytes == nullptr || size < 0)
            return std::nullopt;

        Resource r;
        r.data.resize (static_cast<size_t> (size));
        // An empty file is a valid result without bytes; its vector may have a null data pointer,
        // which memcpy must not be given.
        if (size > 0)
            std::memcpy (r.data.data(), bytes, r.data.size());
        r.mimeType = mimeTypeFor (name);
        return r;
    }

    return std::nullopt;
}

} // namespace bw
