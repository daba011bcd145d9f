#include "TempFolder.h"
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace
{

// Runs bwweb-embed on small files of its own in a fresh temporary folder.
class EmbedFiles : public testing::Test
{
protected:
    void TearDown() override { dir.deleteRecursively(); }

    juce::File file (const juce::String& name, const juce::String& content = "x")
    {
        auto f = dir.getChildFile (name);
        EXPECT_TRUE (f.replaceWithText (content, false, false, nullptr));
        return f;
    }

    /** Exit code of the generator writing `output` from `files`; its messages go to `log`. */
    int run (const juce::Array<juce::File>& files)
    {
        juce::StringArray args { BWWEB_EMBED, output.getFullPathName() };
        for (const auto& f : files)
            args.add (f.getFullPathName());

        juce::ChildProcess p;
        EXPECT_TRUE (p.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
        log = p.readAllProcessOutput();
        p.waitForProcessToFinish (60000);
        return (int) p.getExitCode();
    }

    juce::File dir = testsupport::makeTempFolder ("bwweb");
    juce::File output = dir.getChildFile ("Table.cpp");
    juce::String log;   // what the generator printed

    /** The quoted entries of the generated list that starts with `head`, joined by spaces. */
    static juce::String listIn (const juce::String& text, const juce::String& head)
    {
        auto entries = juce::StringArray::fromTokens (text.fromFirstOccurrenceOf (head, false, false)
                                                          .upToFirstOccurrenceOf ("};", false, false), ", \n", "\"");
        entries.removeEmptyStrings();
        return entries.joinIntoString (" ");
    }

    void SetUp() override { ASSERT_TRUE (dir.createDirectory()); }
};

TEST_F (EmbedFiles, WritesNamesInByteOrderWithTheirOriginals)
{
    ASSERT_EQ (run ({ file ("b.js"), file ("B-x.js"), file ("a-b.c.css", "hello") }), 0) << log;
    const auto text = output.loadFileAsString();

    // Upper case sorts first; "-" goes, "." becomes "_".
    EXPECT_EQ (listIn (text, "namedResourceList[] = {"), "\"Bx_js\" \"ab_c_css\" \"b_js\"");
    EXPECT_EQ (listIn (text, "originalFilenames[] = {"), "\"B-x.js\" \"a-b.c.css\" \"b.js\"");

    // "hello" and the zero byte after it; the size counts five.
    EXPECT_TRUE (text.contains ("104,101,108,108,111,0\n")) << text;
    EXPECT_TRUE (text.contains ("ab_c_cssSize = 5;")) << text;
}

TEST_F (EmbedFiles, RefusesNamesTheLookupCannotTellApart)
{
    struct Case
    {
        const char* a;
        const char* b;
        const char* says;
    };
    const Case cases[] = {
        { "Aa.js", "BB.js", "hash collision" },   // 31 'A' + 'a' == 31 'B' + 'B'
        { "ab.js", "a-b.js", "both give the resource name" },
        { "x.js", "9lives.js", "not a C++ identifier" },
        { "x.js", "a b.js", "not a C++ identifier" },
    };

    for (const auto& k : cases)
    {
        output.deleteFile();
        EXPECT_NE (run ({ file (k.a), file (k.b) }), 0) << k.a << " " << k.b;
        EXPECT_TRUE (log.contains (k.says)) << log;
        EXPECT_FALSE (output.exists()) << k.a << " " << k.b;
    }
}

TEST_F (EmbedFiles, FailsOnAMissingFile)
{
    EXPECT_NE (run ({ file ("here.js"), dir.getChildFile ("gone.woff2") }), 0);
    EXPECT_TRUE (log.contains ("missing")) << log;
    EXPECT_TRUE (log.contains ("gone.woff2")) << log;
    EXPECT_FALSE (output.exists());
}

} // namespace
