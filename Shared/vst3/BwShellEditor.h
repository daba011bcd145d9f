#pragma once

#include "BwShell.h"
#include "BwWebView.h"

namespace bw
{

/** The plug-in's window: one web view showing the face, sized from the description and the
    processor's window scale, talking to the face through events "bw" and "bwState". */
class ShellEditor : public juce::AudioProcessorEditor,
                    private juce::Timer
{
public:
    /** Builds the web view for the given options; tests put a view of their own in. */
    using ViewFactory = std::function<std::unique_ptr<WebView> (const WebView::Options&)>;

    explicit ShellEditor (ShellProcessor& processor, ViewFactory makeView = {});
    ~ShellEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Builds one state message and sends it to the face; nothing before the face is ready. */
    void sendState (bool full);

    /** Handles one event "bw" from the face. */
    void handleFaceEvent (const juce::var& payload);

    /** The scale a window opens at: the restored scale when it lies strictly between 0.39 and 2.01,
        else the largest that fits 88 % x 86 % of the display's user area, held to 0.4..1 (1 without a display). */
    static double startScale (double restored, std::optional<juce::Rectangle<int>> userArea, int width, int height);

    /** The web view's data folder for a host program's file name. */
    static juce::File userDataFolder (const juce::String& hostFileName);

    /** The window's background, behind the page. */
    static constexpr juce::uint32 background = 0xff050506;

    ShellProcessor& shellProcessor;
    std::unique_ptr<WebView> webView;
    juce::StringArray heldGestures;
    bool faceReady = false;
    int lastStateGeneration = -1;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShellEditor)
};

} // namespace bw
