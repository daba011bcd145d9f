// The built plug-ins open their window in a host: each starts the web view helper that travels
// inside its own bundle.

#include "LoadedPlugin.h"
#include "Patience.h"
#include "Xvfb.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include "XWindowTree.h"

namespace testsupport
{
void failOnXErrors();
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

/** The size of the viewable window of class "crestel-webview" (the helper's) on the test's X server. */
bool helperWindowSize (int& width, int& height)
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    const bool found = testsupport::sizeOfClass (display, DefaultRootWindow (display), "crestel-webview", width, height);
    XCloseDisplay (display);
    return found;
}

struct Window : juce::DocumentWindow
{
    Window() : juce::DocumentWindow ("host", juce::Colours::black, 0) {}
    void closeButtonPressed() override {}
};

// One X server for the program, up before anything here opens a window; the plug-ins keep their
// connections to it until they are unloaded, so it lasts until the program ends.
std::string& xServerError()
{
    static std::string error;
    return error;
}

bool xServerStarted()
{
    static testsupport::Xvfb server;
    static const bool started = [] { testsupport::failOnXErrors(); return server.start (xServerError()); }();
    return started;
}

class HostWindow : public testing::TestWithParam<Format>
{
};

TEST_P (HostWindow, OpensWithTheHelperFromItsOwnBundle)
{
    ASSERT_TRUE (xServerStarted()) << xServerError();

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
        }, testsupport::hangMs);

        ASSERT_TRUE (helper.isNotEmpty()) << "no helper started";
        EXPECT_TRUE (juce::File (helper).isAChildOf (bundle)) << helper << " is not inside " << bundle.getFullPathName();
        // The window is the face's designed size on this 1600 x 1000 screen.
        EXPECT_EQ (editor->getWidth(), 900);
        EXPECT_EQ (editor->getHeight(), 560);

        // The host's scale (VST3's content scale, LV2's ui:scaleFactor) doubles the window, and
        // the helper's page fills it at the screen's pixels.
        editor->setScaleFactor (2.0f);
        int helperWidth = 0, helperHeight = 0;
        host::dispatchUntil ([&]
        {
            return helperWindowSize (helperWidth, helperHeight) && helperWidth == 1800 && helperHeight == 1120;
        }, testsupport::hangMs);
        EXPECT_EQ (editor->getWidth(), 1800);
        EXPECT_EQ (editor->getHeight(), 1120);
        EXPECT_EQ (helperWidth, 1800);
        EXPECT_EQ (helperHeight, 1120);

        window.clearContentComponent();
    }

    // Closing the window ends the helper.
    EXPECT_TRUE (host::dispatchUntil ([] { return ! childPrograms().joinIntoString (" ").contains ("crestel-webview"); }, testsupport::hangMs));
}

// The LV2's parameters are ports the host keeps. A change from the plug-in's side (here a state of
// its own whose gain differs from the host's port) reaches the host's port through the open
// window, as if the user had moved the host's own control.
TEST (HostWindowLv2, WritesThePluginsOwnChangesToTheHostsPorts)
{
    ASSERT_TRUE (xServerStarted()) << xServerError();

    juce::String loadError;
    auto plugin = host::load (Format::lv2, 48000.0, 512, loadError);
    ASSERT_NE (plugin, nullptr) << loadError;
    ASSERT_TRUE (host::prepareStereo (*plugin, 48000.0, 512));
    auto* gain = host::findParameterById (*plugin, "sym:gain");
    ASSERT_NE (gain, nullptr);
    // The host maps a port's range, 0 to 24 dB, linearly onto its parameter.
    const auto fromDb = [] (float db) { return db / 24.0f; };
    const auto toDb = [] (float value) { return value * 24.0f; };

    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    const auto runBlock = [&] { block.clear(); plugin->processBlock (block, midi); };
    const auto setGain = [&] (float db) { gain->setValueNotifyingHost (fromDb (db)); runBlock(); runBlock(); };

    // A state holding 12 dB in the plug-in and 6 dB in the host's port: the host restores its port
    // at 6 dB, which it already holds, and the plug-in keeps its own 12 dB.
    setGain (12.0f);
    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);
    const std::regex gainPort (R"((lv2:symbol "gain" ;\s*pset:value )([-+0-9.eE]+))");
    const auto text = saved.toString().toStdString();
    std::smatch port;
    ASSERT_TRUE (std::regex_search (text, port, gainPort)) << text;
    const auto edited = port.prefix().str() + port[1].str() + "6.0" + port.suffix().str();
    setGain (6.0f);

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    Window window;
    window.setContentNonOwned (editor.get(), true);
    window.setVisible (true);

    plugin->setStateInformation (edited.data(), (int) edited.size());
    const auto reached = host::dispatchUntil ([&]
    {
        runBlock();
        return std::abs (toDb (gain->getValue()) - 12.0f) < 1.0e-3f;
    }, testsupport::hangMs);
    EXPECT_TRUE (reached) << "the host's GAIN stayed at " << toDb (gain->getValue());

    window.clearContentComponent();
}

INSTANTIATE_TEST_SUITE_P (Formats, HostWindow, testing::Values (Format::vst3, Format::lv2),
                          [] (const testing::TestParamInfo<Format>& p) { return std::string (host::formatName (p.param)); });

} // namespace
