/*
 * Checks the web files built into the plug-in against the source tree and against the ways they
 * are looked up. The faceFiles table is the expected list: its order, names, folders and MIME
 * types drive the comparisons with BwWeb's generated tables, with the bytes on disk and with what
 * bw::findResource serves for a requested path. The source folder must be readable at run time
 * through BW_SOURCE_DIR. Adding or removing an embedded file means changing the table and the
 * count of 15 together.
 */
#include "BwResources.h"
#include "BwWeb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace
{

// The resource name is the original name with hyphens dropped and the dot turned into an
// underscore, so bw-host.js becomes bwhost_js.
struct FaceFile
{
    const char* resource;   // name in the table
    const char* original;   // name the page links
    const char* folder;     // where it lives in the source tree
    const char* mime;       // type it is served with
};

// The embedded files in the table's order: ascending byte order of the original names.
const FaceFile faceFiles[] = {
    { "Italianan400_woff2", "Italiana-n400.woff2", "Source/face", "font/woff2" },
    { "Montserratn400_woff2", "Montserrat-n400.woff2", "Source/face", "font/woff2" },
    { "Montserratn500_woff2", "Montserrat-n500.woff2", "Source/face", "font/woff2" },
    { "Montserratn600_woff2", "Montserrat-n600.woff2", "Source/face", "font/woff2" },
    { "bwhost_js", "bw-host.js", "Shared/web", "text/javascript" },
    { "bwlite_css", "bw-lite.css", "Shared/web", "text/css" },
    { "bwlite_js", "bw-lite.js", "Shared/web", "text/javascript" },
    { "bwwindow_js", "bw-window.js", "Shared/web", "text/javascript" },
    { "cresteldsp_js", "crestel-dsp.js", "Source/face", "text/javascript" },
    { "crestellite_css", "crestel-lite.css", "Source/face", "text/css" },
    { "crestellite_js", "crestel-lite.js", "Source/face", "text/javascript" },
    { "index_html", "index.html", "Source/face", "text/html" },
    { "velmoraaudio_js", "velmora-audio.js", "Shared/web", "text/javascript" },
    { "velmoraworklet_js", "velmora-worklet.js", "Shared/web", "text/javascript" },
    { "velmora_js", "velmora.js", "Shared/web", "text/javascript" },
};

// Reads in binary mode so that line ends and font bytes arrive unchanged. A missing file is
// recorded as a failure but does not stop the test; the result is then an empty string.
std::string fileOnDisk (const FaceFile& f)
{
    const auto path = std::string (BW_SOURCE_DIR) + "/" + f.folder + "/" + f.original;
    std::ifstream in (path, std::ios::binary);
    EXPECT_TRUE (in.good()) << path;
    return std::string ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
}

// The length is passed explicitly because fonts can contain zero bytes, where a plain C string
// would end early.
std::string bytesOf (const bw::Resource& r)
{
    return std::string (reinterpret_cast<const char*> (r.data.data()), r.data.size());
}

TEST (FaceFiles, NamesAndOriginalNamesInByteOrder)
{
    // An assertion rather than an expectation, so the loop never indexes past a shorter table.
    ASSERT_EQ (BwWeb::namedResourceListSize, 15);
    for (int i = 0; i < 15; ++i)
    {
        EXPECT_STREQ (BwWeb::namedResourceList[i], faceFiles[i].resource) << i;
        EXPECT_STREQ (BwWeb::originalFilenames[i], faceFiles[i].original) << i;
        EXPECT_STREQ (BwWeb::getNamedResourceOriginalFilename (faceFiles[i].resource), faceFiles[i].original);
        if (i > 0)   // strcmp orders bytes as unsigned: upper case before lower case
        {
            // The order follows the original names, not the resource names: velmora.js comes after
            // velmora-worklet.js because '-' (0x2D) sorts before '.' (0x2E), whereas velmora_js
            // would sort ahead of velmoraaudio_js.
            EXPECT_LT (std::strcmp (BwWeb::originalFilenames[i - 1], BwWeb::originalFilenames[i]), 0) << i;
        }
    }
}

TEST (FaceFiles, BytesAndSizesAreTheFilesOnDiskWithAZeroAfter)
{
    for (const auto& f : faceFiles)
    {
        const auto disk = fileOnDisk (f);
        ASSERT_FALSE (disk.empty()) << f.original;

        // Starts at an impossible size, so a lookup that leaves it untouched is noticed.
        int size = -1;
        const char* bytes = BwWeb::getNamedResource (f.resource, size);
        ASSERT_NE (bytes, nullptr) << f.resource;
        ASSERT_EQ (size, (int) disk.size()) << f.resource;
        EXPECT_EQ (std::memcmp (bytes, disk.data(), disk.size()), 0) << f.resource;
        // The zero sits just past the reported size and is not counted in it.
        EXPECT_EQ (bytes[size], 0) << f.resource;
    }

    // The named pointers and sizes are the same blocks the lookup hands out.
    int size = 0;
    // Comparing the pointers tests for the same address, not merely for equal text.
    EXPECT_EQ (BwWeb::getNamedResource ("index_html", size), BwWeb::index_html);
    EXPECT_EQ (size, BwWeb::index_htmlSize);
    EXPECT_EQ (BwWeb::getNamedResource ("bwhost_js", size), BwWeb::bwhost_js);
    EXPECT_EQ (size, BwWeb::bwhost_jsSize);
    // The lengths agree only if the page has no zero byte inside it.
    EXPECT_EQ (std::strlen (BwWeb::index_html), (size_t) BwWeb::index_htmlSize);   // text reads as a C string
    EXPECT_EQ (BwWeb::Montserratn400_woff2Size, BwWeb::Montserratn600_woff2Size);
    // The 400 and 500 weights hold the same bytes, while 600 is compared with 400 by size alone,
    // on the line above.
    EXPECT_EQ (std::memcmp (BwWeb::Montserratn400_woff2, BwWeb::Montserratn500_woff2, (size_t) BwWeb::Montserratn400_woff2Size), 0);
}

TEST (FaceFiles, UnknownNamesGiveNothing)
{
    // Both lookups take the resource name exactly, so original names, another case, a missing
    // letter and a trailing space all fail, as do null and the empty string.
    const char* const unknown[] = { nullptr, "", "index.html", "INDEX_HTML", "index_htm", "index_html ", "bw-host.js" };
    for (const char* name : unknown)
    {
        int size = 123;
        EXPECT_EQ (BwWeb::getNamedResource (name, size), nullptr) << (name ? name : "(null)");
        // A failed lookup must overwrite the caller's 123 with 0, so that no stale size is left
        // beside the null pointer.
        EXPECT_EQ (size, 0) << (name ? name : "(null)");
        EXPECT_EQ (BwWeb::getNamedResourceOriginalFilename (name), nullptr) << (name ? name : "(null)");
    }
}

TEST (FaceFiles, TheHashAloneDecides)
{
    // 31 'j' + 'O' equals 31 'i' + 'n', and 31 'q' + (signed) 0xF0 equals 31 'm' + 'l': both
    // names hash like index_html, the second only when bytes count as signed.
    int size = 0;
    // 31 * 105 + 110 and 31 * 106 + 79 both give 3365, and the remaining letters are the same, so
    // the full hashes agree.
    EXPECT_EQ (BwWeb::getNamedResource ("jOdex_html", size), BwWeb::index_html);
    EXPECT_EQ (size, BwWeb::index_htmlSize);
    // As a signed byte 0xF0 is -16, so 31 * 113 - 16 = 3487 = 31 * 109 + 108. Read as unsigned it
    // would add 240 and the name would not be found.
    EXPECT_EQ (BwWeb::getNamedResource ("index_htq\xF0", size), BwWeb::index_html);
    EXPECT_EQ (size, BwWeb::index_htmlSize);
    // The original-name lookup compares whole names.
    EXPECT_EQ (BwWeb::getNamedResourceOriginalFilename ("jOdex_html"), nullptr);
}

TEST (FaceFiles, TheProductDescribesItsFace)
{
    const auto c = bw::describePlugin();
    // Compares addresses: the description must hand out the generated table and functions
    // themselves.
    EXPECT_EQ (c.resourceNames, BwWeb::namedResourceList);
    EXPECT_EQ (c.resourceCount, 15);
    EXPECT_EQ (c.getResource, &BwWeb::getNamedResource);
    EXPECT_EQ (c.getOriginalFilename, &BwWeb::getNamedResourceOriginalFilename);
}

TEST (FaceFiles, EveryFileServedByItsNameWithItsType)
{
    const auto c = bw::describePlugin();
    for (const auto& f : faceFiles)
    {
        const auto r = bw::findResource (c, juce::String ("/") + f.original);
        // Has to stop the test on failure, since the result is dereferenced next.
        ASSERT_TRUE (r.has_value()) << f.original;
        EXPECT_EQ (r->mimeType, juce::String (f.mime)) << f.original;
        EXPECT_EQ (bytesOf (*r), fileOnDisk (f)) << f.original;
    }
}

TEST (FaceFiles, RequestedPaths)
{
    const auto c = bw::describePlugin();
    const juce::String longName = juce::String::repeatedString ("a", 100000);

    struct Case
    {
        juce::String path;
        const char* file;   // original name served, or null for not found
    };
    // The expected results fit one rule: take what follows the last slash, cut it at the '?', and
    // read an empty name as index.html. So /bw-host.js/ gives the index page, while
    // /bw-host.js?x=a/b is reduced to b and finds nothing. A '#' or a backslash has no special
    // meaning, case matters, and resource names such as bwhost_js are not served.
    const Case cases[] = {
        { "/", "index.html" },
        { "", "index.html" },
        { "?v=1", "index.html" },
        { "/?v=1", "index.html" },
        { "/bw-host.js", "bw-host.js" },
        { "bw-host.js", "bw-host.js" },
        { "/bw-host.js?v=2", "bw-host.js" },
        { "/a/b/bw-host.js", "bw-host.js" },
        { "/../../etc/bw-host.js", "bw-host.js" },   // folders never reach the disk: only table files answer
        { "/bw-host.js/", "index.html" },
        { "/BW-HOST.JS", nullptr },
        { "/bw-host.js?x=a/b", nullptr },
        { "/bw-host.js#top", nullptr },
        { "/..", nullptr },
        { "/bwhost_js", nullptr },
        { "/../../etc/passwd", nullptr },
        { "\\bw-host.js", nullptr },
        { juce::String::fromUTF8 ("/b\xc3\xbc-host.js"), nullptr },
        { juce::String::fromUTF8 ("/bw-host.js?\xc3\xbc"), "bw-host.js" },
        { "/" + longName, nullptr },
        { "/" + longName + "/index.html", "index.html" },
    };

    for (const auto& k : cases)
    {
        const auto r = bw::findResource (c, k.path);
        // Keeps failure messages readable for the paths with 100000 letters.
        const auto shown = k.path.substring (0, 60);
        if (k.file == nullptr)
        {
            EXPECT_FALSE (r.has_value()) << shown;
            continue;
        }
        ASSERT_TRUE (r.has_value()) << shown;
        // Finds the table entry for the expected name, so the MIME type and disk bytes come from
        // one place. The check after the loop catches a case naming a file the table lacks.
        const FaceFile* f = nullptr;
        for (const auto& e : faceFiles)
            if (std::strcmp (e.original, k.file) == 0)
                f = &e;
        ASSERT_NE (f, nullptr);
        EXPECT_EQ (r->mimeType, juce::String (f->mime)) << shown;
        EXPECT_EQ (bytesOf (*r), fileOnDisk (*f)) << shown;
    }
}

} // namespace
