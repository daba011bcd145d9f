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

namespace
{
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

        window = std::make_unique<juce::StandaloneFilterWindow> (
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
            properties.get(), false);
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
            window->pluginHolder->savePluginState();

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
