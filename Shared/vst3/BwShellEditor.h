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

    /** The host's scale for the window; in the stand-alone application, where none is given (1),
        the desktop's. */
    void setScaleFactor (float newScale) override;

    /** The desktop's scale where JUCE does not apply it itself: GTK's integer GDK_SCALE (2 to 4),
        on a display JUCE sees at a scale of 1; else 1. */
    static float desktopScale (const char* gdkScale, double displayScale);

    /** Builds one state message and sends it to the face; nothing before the face is ready. */
    void sendState (bool full);

    /** The timer's tick: a full message after a state restore, else a partial one when it tells the
        face something (a change, a peak, audio that ran) or the face has heard nothing for a while. */
    void tick();

    /** Longest time the timer lets pass without a message while nothing changes. */
    static constexpr double keepAliveMs = 500.0;
    /** How long repeats still go after a change: the face ignores the value of a control it has
        just moved for 250 ms, and takes the plug-in's from the first message after that. */
    static constexpr double repeatAfterChangeMs = 300.0;

    /** The timer's period at the plug-in's own rate, and the slowest a face may ask for. A face
        that draws fewer frames asks for its pace (command "pace"); a message between two of its
        frames would show it nothing new. */
    static constexpr int statePeriodMs = 33;
    static constexpr int slowestPeriodMs = 250;

    /** The timer's period a "pace" of v milliseconds gives: v held to 33..250 ms, 0 for 33 ms;
        nothing (keep the period) for a value that is not a finite number. */
    static std::optional<int> pacedPeriod (const juce::var& v);

    /** The state timer's current period in milliseconds. */
    int statePeriod() const { return getTimerInterval(); }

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
    /** When the latest state message went, and when the message last changed, on the
        high-resolution millisecond clock. */
    double lastSentMs = 0.0, lastChangeMs = 0.0;

private:
    float standaloneDesktopScale() const;
    void timerCallback() override;
    juce::var makeState (bool full);
    void emit (const juce::var& state, juce::String text);

    juce::String lastSent;   // the latest state message's JSON text

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShellEditor)
};

} // namespace bw
