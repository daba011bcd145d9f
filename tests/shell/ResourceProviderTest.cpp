#include "BwResources.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// A small table of its own, so the provider is tested apart from any product's files.
const char* const fakeNames[] = { "page_html", "bare", "mod_mjs", "photo_jpeg", "empty_css" };
const char* const fakeOriginals[] = { "page.html", "bare", "mod.mjs", "photo.jpeg", "empty.css" };
const char* const fakeBytes[] = { "<p>hi</p>", "xyz", "export{}", "\xff\xd8", "" };

const char* fakeGet (const char* name, int& size)
{
    size = 0;
    for (int i = 0; i < 5; ++i)
        if (std::strcmp (name, fakeNames[i]) == 0)
        {
            size = (int) std::strlen (fakeBytes[i]);
            return fakeBytes[i];
        }
    return nullptr;
}

const char* fakeOriginal (const char* name)
{
    for (int i = 0; i < 5; ++i)
        if (std::strcmp (name, fakeNames[i]) == 0)
            return fakeOriginals[i];
    return nullptr;
}

bw::Config fakeConfig()
{
    bw::Config c;
    c.resourceNames = fakeNames;
    c.resourceCount = 5;
    c.getResource = fakeGet;
    c.getOriginalFilename = fakeOriginal;
    return c;
}

std::string text (const bw::Resource& r)
{
    return std::string (reinterpret_cast<const char*> (r.data.data()), r.data.size());
}

struct MimeCase
{
    const char* name;
    const char* mime;
};

class MimeTypes : public testing::TestWithParam<MimeCase> {};

TEST_P (MimeTypes, ByExtensionIgnoringCase)
{
    EXPECT_EQ (bw::mimeTypeFor (GetParam().name), juce::String (GetParam().mime)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P (ResourceProvider, MimeTypes, testing::Values (
    MimeCase { "index.html", "text/html" },
    MimeCase { "INDEX.HTML", "text/html" },
    MimeCase { "a.css", "text/css" },
    MimeCase { "a.Css", "text/css" },
    MimeCase { "bw-host.js", "text/javascript" },
    MimeCase { "a.min.JS", "text/javascript" },
    MimeCase { "f.woff2", "font/woff2" },
    MimeCase { "f.woff", "application/octet-stream" },
    MimeCase { "i.png", "image/png" },
    MimeCase { "i.svg", "image/svg+xml" },
    MimeCase { "i.jpg", "image/jpeg" },
    MimeCase { "i.jpeg", "application/octet-stream" },
    MimeCase { "d.json", "application/json" },
    MimeCase { "m.mjs", "application/octet-stream" },
    MimeCase { "html", "application/octet-stream" },
    MimeCase { "", "application/octet-stream" }));

TEST (ResourceProvider, ServesACopyWithItsTypeFromTheDescriptionsTable)
{
    const auto c = fakeConfig();

    struct Case
    {
        const char* path;
        const char* body;   // null: not found
        const char* mime;
    };
    const Case cases[] = {
        { "/page.html", "<p>hi</p>", "text/html" },
        { "/mod.mjs", "export{}", "application/octet-stream" },
        { "/photo.jpeg", "\xff\xd8", "application/octet-stream" },
        { "/bare", "xyz", "application/octet-stream" },
        { "/empty.css", "", "text/css" },
        { "/x/y/bare?q=1#f", "xyz", "application/octet-stream" },
        { "/", nullptr, nullptr },                // the root wants index.html, which this table lacks
        { "/PAGE.HTML", nullptr, nullptr },
        { "/page.html#top", nullptr, nullptr },   // only a query is cut off
        { "/page.htm", nullptr, nullptr },
        { "/page_html", nullptr, nullptr },       // resource names are not file names
    };

    for (const auto& k : cases)
    {
        const auto r = bw::findResource (c, k.path);
        if (k.body == nullptr)
        {
            EXPECT_FALSE (r.has_value()) << k.path;
            continue;
        }
        ASSERT_TRUE (r.has_value()) << k.path;
        EXPECT_EQ (text (*r), std::string (k.body)) << k.path;
        EXPECT_EQ (r->mimeType, juce::String (k.mime)) << k.path;
    }
}

TEST (ResourceProvider, NothingWithoutATable)
{
    const bw::Config none;
    EXPECT_FALSE (bw::findResource (none, "/").has_value());
    EXPECT_FALSE (bw::findResource (none, "/page.html").has_value());

    // A table whose lookups know nothing, or an empty one, answers nothing either.
    auto c = fakeConfig();
    c.getOriginalFilename = [] (const char*) -> const char* { return nullptr; };
    EXPECT_FALSE (bw::findResource (c, "/page.html").has_value());

    c = fakeConfig();
    c.getResource = [] (const char*, int& size) -> const char* { size = 0; return nullptr; };
    EXPECT_FALSE (bw::findResource (c, "/page.html").has_value());

    c = fakeConfig();
    c.resourceCount = 0;
    EXPECT_FALSE (bw::findResource (c, "/page.html").has_value());
}

} // namespace
