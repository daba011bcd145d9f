// The stand-alone's settings file, checked before JUCE's wrapper reads it: what the wrapper writes
// passes; what JUCE's readers would loop on, overflow their stack on or crash writing is moved
// aside, kept byte for byte, never over an older copy.

#include "BwSettingsFile.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string nested (int depth)
{
    std::string s = "<PROPERTIES>";
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s + "</PROPERTIES>";
}

bool readable (const std::string& text) { return bw::isReadableSettings (text.data(), text.size()); }

const std::string written = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
                            "  <VALUE name=\"filterState\" val=\"193.VMjLgfK....O+fWarAhckI2bo8la8HRLt\"/>\n"
                            "  <VALUE name=\"audioSetup\">\n"
                            "    <DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" audioDeviceRate=\"48000.0\"/>\n"
                            "  </VALUE>\n"
                            "  <VALUE name=\"lastStateFile\" val=\"/home/a &amp; b/state &lt;1&gt;.xml\"/>\n"
                            "  <VALUE name=\"shouldMuteInput\" val=\"1\"/>\n"
                            "</PROPERTIES>\n";

TEST (SettingsFile, ReadsWhatTheWrapperWritesAndRefusesWhatJuceCannotRead)
{
    struct Case { const char* what; std::string text; bool readable; };
    const Case cases[] = {
        { "the wrapper's own file", written, true },
        { "an audio set-up held as text", "<PROPERTIES><VALUE name=\"audioSetup\" val=\"&lt;DEVICESETUP deviceType=&quot;ALSA&quot;/&gt;\"/></PROPERTIES>", true },
        { "no values", "<PROPERTIES/>", true },
        { "nesting a state holds", nested (20), true },
        { "a processing instruction before text", "<PROPERTIES>a<?x?>b</PROPERTIES>", false },
        { "nesting JUCE's reader recurses through", nested (40000), false },
        { "a value's text that loops JUCE's reader", "<PROPERTIES><VALUE name=\"audioSetup\" val=\"&lt;A&gt;a&lt;?x?&gt;b&lt;/A&gt;\"/></PROPERTIES>", false },
        { "a value's text nested too deep", "<PROPERTIES><VALUE name=\"audioSetup\" val=\"" + std::string (40, ' ') + "&lt;a&gt;&lt;a&gt;\"/></PROPERTIES>", false },
        { "an element after text in a value", "<PROPERTIES><VALUE name=\"audioSetup\"><A>t<B><C/></B></A></VALUE></PROPERTIES>", false },
        { "another document", "<OTHER/>", false },
        { "cut short", written.substr (0, written.size() / 2), false },
        { "not UTF-8", "<PROPERTIES><VALUE name=\"\xff\" val=\"1\"/></PROPERTIES>", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (readable (c.text), c.readable) << c.what;
}

class SettingsFileAside : public ::testing::Test
{
protected:
    juce::TemporaryFile folder;
    juce::File file;

    void SetUp() override
    {
        ASSERT_TRUE (folder.getFile().createDirectory());
        file = folder.getFile().getChildFile ("App.settings");
    }
    void TearDown() override { folder.getFile().deleteRecursively(); }

    juce::Array<juce::File> damagedCopies() const
    {
        return folder.getFile().findChildFiles (juce::File::findFiles, false, "*.damaged");
    }
};

TEST_F (SettingsFileAside, LeavesAReadableFileOrNoneAsItIs)
{
    EXPECT_TRUE (bw::setAsideDamagedSettings (file));
    EXPECT_FALSE (file.exists());

    for (const auto& text : { written, std::string() })
    {
        ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));
        EXPECT_TRUE (bw::setAsideDamagedSettings (file));
        EXPECT_EQ (file.loadFileAsString(), juce::String (text));
        EXPECT_TRUE (damagedCopies().isEmpty());
    }
}

TEST_F (SettingsFileAside, KeepsADamagedFileBesideItWithoutReplacingAnOlderCopy)
{
    const auto older = file.getSiblingFile ("App.settings.damaged");
    for (const std::string text : { "<PROPERTIES>a<?x?>b</PROPERTIES>", "<PROPERTIES><VALUE name=\"x\" val=\"1\"/>" })
    {
        ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));
        EXPECT_TRUE (bw::setAsideDamagedSettings (file));
        EXPECT_FALSE (file.exists());   // the wrapper starts on fresh settings and writes them here
    }
    ASSERT_EQ (damagedCopies().size(), 2);
    EXPECT_EQ (older.loadFileAsString(), "<PROPERTIES>a<?x?>b</PROPERTIES>");
    for (const auto& copy : damagedCopies())
    {
        if (copy != older)
        {
            EXPECT_EQ (copy.loadFileAsString(), "<PROPERTIES><VALUE name=\"x\" val=\"1\"/>");
        }
    }
}

TEST_F (SettingsFileAside, SetsAsideAFileTooLargeToBeSettings)
{
    juce::String big = "<PROPERTIES><VALUE name=\"x\" val=\"";
    big += juce::String::repeatedString ("a", (int) bw::maxSettingsFileSize);
    big += "\"/></PROPERTIES>";
    ASSERT_TRUE (file.replaceWithText (big));
    EXPECT_TRUE (bw::setAsideDamagedSettings (file));
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (damagedCopies().size(), 1);
}

} // namespace
