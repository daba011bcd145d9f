// The built plug-ins open their window in a host: each starts the web view helper that travels
// inside its own bundle.

#include "LoadedPlugin.h"
#include "Xvfb.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace testsupport
{
void ignoreXErrors();
}

namespace
{

using host::Format;

/** The program files of this process's children. */
juce::StringArray childPrograms()
{
    juce::StringArray programs;
    const auto self = juce::String (::getpid());
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        if (! entry.getFileName().containsOnly ("0123456789"))
            continue;
        const auto stat = entry.getChildFile ("stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
        if (fields.size() > 2 && fields[2] == self)
            programs.add (entry.getChildFile ("exe").getLinkedTarget().getFullPathName());
    }
    return programs;
}

struct Window : juce::DocumentWindow
{
    Window() : juce::DocumentWindow ("host", juce::Colours::black, 0) {}
    void closeButtonPressed() override {}
};

class HostWindow : public testing::TestWithParam<Format>
{
};

TEST_P (HostWindow, OpensWithTheHelperFromItsOwnBundle)
{
    // One X server for the program, up before anything here opens a window; the plug-ins keep
    // their connections to it until they are unloaded, so it lasts until the program ends.
    static testsupport::Xvfb server;
    static std::string error;
    static const bool started = [] { testsupport::ignoreXErrors(); return server.start (error); }();
    ASSERT_TRUE (started) << error;

    const auto format = GetParam();
    juce::String loadError;
    auto plugin = host::load (format, 48000.0, 512, loadError);
    ASSERT_NE (plugin, nullptr) << loadError;
    ASSERT_TRUE (plugin->hasEditor());

    const auto bundle = juce::File (format == Format::vst3 ? CRESTEL_VST3_BUNDLE : CRESTEL_LV2_BUNDLE);
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        Window window;
        window.setContentNonOwned (editor.get(), true);
        window.setVisible (true);

        juce::String helper;
        host::dispatchUntil ([&]
        {
            for (const auto& p : childPrograms())
                if (p.endsWith ("/crestel-webview"))
                    helper = p;
            return helper.isNotEmpty();
        }, 15000);

        ASSERT_TRUE (helper.isNotEmpty()) << "no helper started";
        EXPECT_TRUE (juce::File (helper).isAChildOf (bundle)) << helper << " is not inside " << bundle.getFullPathName();
        // The window is the face's designed size on this 1600 x 1000 screen.
        EXPECT_EQ (editor->getWidth(), 900);
        EXPECT_EQ (editor->getHeight(), 560);

        window.clearContentComponent();
    }

    // Closing the window ends the helper.
    EXPECT_TRUE (host::dispatchUntil ([] { return ! childPrograms().joinIntoString (" ").contains ("crestel-webview"); }, 5000));
}

INSTANTIATE_TEST_SUITE_P (Formats, HostWindow, testing::Values (Format::vst3, Format::lv2),
                          [] (const testing::TestParamInfo<Format>& p) { return std::string (host::formatName (p.param)); });

} // namespace
