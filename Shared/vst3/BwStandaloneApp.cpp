// The stand-alone application: JUCE's own wrapper window around the plug-in, started by an
// application class of ours so that the settings file is checked before the framework reads it
// (JUCE's XML reader loops for ever or overflows its stack on some damaged files). Built into the
// stand-alone program only; otherwise it does what JUCE's StandaloneFilterApp does.

#include "BwSettingsFile.h"
#include "BwStandalone.h"

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <memory>
#include <type_traits>

namespace
{
// Newer JUCE (as its own wrapper does) builds the window around a plug-in holder made outside it;
// JUCE 7 has the window make the holder from the settings. Either way it uses, not owns, them.
template <typename Window>
std::unique_ptr<Window> makeWindow (const juce::String& title, juce::Colour colour, juce::PropertySet* settings)
{
    if constexpr (std::is_constructible_v<Window, const juce::String&, juce::Colour, std::unique_ptr<juce::StandalonePluginHolder>>)
        return std::make_unique<Window> (title, colour, std::make_unique<juce::StandalonePluginHolder> (settings, false));
    else
        return std::make_unique<Window> (title, colour, settings, false);
}

class StandaloneApp final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return settings.applicationName; }
    const juce::String getApplicationVersion() override { return settings.applicationVersion; }
    bool moreThanOneInstanceAllowed() override { return settings.moreThanOneInstanceAllowed; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        // A damaged file is moved aside and the wrapper writes fresh settings in its place; one
        // that cannot be moved is neither read nor written over: settings live in memory only.
        const auto file = settings.storage.getDefaultFile();
        properties = std::make_unique<juce::PropertiesFile> (bw::setAsideDamagedSettings (file) ? file : juce::File(),
                                                             settings.storage);

        window = makeWindow<juce::StandaloneFilterWindow> (
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
            properties.get());
        window->setVisible (true);
    }

    void shutdown() override
    {
        window = nullptr;
        properties->saveIfNeeded();
    }

    void systemRequestedQuit() override
    {
        if (window != nullptr)
            window->getPluginHolder()->savePluginState();

        // As JUCE's wrapper does: a dialog still open is closed first, then the quit is asked again.
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay (100, []
            {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
        }
        else
        {
            quit();
        }
    }

private:
    const bw::StandaloneSettings settings = bw::standaloneSettings();
    std::unique_ptr<juce::PropertiesFile> properties;
    std::unique_ptr<juce::StandaloneFilterWindow> window;
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new StandaloneApp(); }
