#pragma once

#include "BwHelperProcess.h"
#include "BwResources.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <map>
#include <optional>

namespace bw
{

/** The face's web view: a component showing a page served from memory, with a native event channel
    (the page's `window.__JUCE__.backend`). On Linux the web engine runs in a helper program of ours
    (WebKitGTK), spawned when the first page of the module is loaded and shared by its later views,
    each embedded in its component; if it cannot start or stops, the component says so and the
    plug-in carries on without its face. */
class WebView : public juce::Component,
                private juce::Timer
{
public:
    using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;
    using EventListener = std::function<void (const juce::var& payload)>;

    /** Construction options: what the page needs and where the helper program is. */
    class Options
    {
    public:
        /** The colour shown before the page paints and around a failure message. */
        Options withBackgroundColour (juce::Colour colour) const;
        /** Where the page keeps its storage and cache; none keeps nothing after the helper ends. */
        Options withUserDataFolder (const juce::File& folder) const;
        /** Answers the page's file requests (path and query under the provider's root). */
        Options withResourceProvider (ResourceProvider provider) const;
        Options withEventListener (const juce::Identifier& eventId, EventListener listener) const;
        /** The helper program to run; by default the one next to the running module. */
        Options withHelperProgram (const juce::File& program) const;
        /** How long a starting helper may take to show its window before the view gives up on it. */
        Options withHelperStartLimit (int milliseconds) const;

        juce::Colour getBackgroundColour() const { return background; }
        juce::File getUserDataFolder() const { return userDataFolder; }
        const ResourceProvider& getResourceProvider() const { return provider; }
        const std::map<juce::String, EventListener>& getEventListeners() const { return listeners; }
        juce::File getHelperProgram() const;
        int getHelperStartLimit() const { return startLimitMs; }

        /** A cold start of the helper to its window takes about a second here; ten allow for a
            machine busy with a session loading, and still tell the user before they give up. */
        static constexpr int defaultHelperStartLimitMs = 10000;

    private:
        juce::Colour background { 0xffffffff };
        juce::File userDataFolder;
        ResourceProvider provider;
        std::map<juce::String, EventListener> listeners;
        juce::File helperProgram;
        int startLimitMs = defaultHelperStartLimitMs;
    };

    enum class Status { idle, starting, running, failed };

    explicit WebView (const Options& options);
    ~WebView() override;

    /** Loads a page; only addresses under the resource-provider root are shown. */
    virtual void goToURL (const juce::String& url);

    /** Sends an event to the page's listeners for `eventId`, while this view is visible. */
    virtual void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object);

    /** Runs a script in the page; the callback (message thread) gets its value as JSON text, or
        the error text with ok false. */
    void evaluateJavascript (const juce::String& script,
                             std::function<void (bool ok, const juce::String& result)> callback = {});

    /** The address of the resource provider's root. */
    static juce::String getResourceProviderRoot();

    /** The helper program's name, found next to the running module. */
    static constexpr const char* helperName = BW_WEBVIEW_HELPER;   // given by the build

    Status getStatus() const { return status; }
    /** The process id of the helper program serving this view (shared with the module's other
        views) while it runs, else -1. */
    int getHelperProcess() const { return helper.processId(); }
    /** Why the page is not shown, when the status is failed. */
    juce::String getFailureText() const { return failureText; }

    /** Called (message thread) when a page has finished loading. */
    std::function<void (const juce::String& url)> onPageLoaded;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void parentHierarchyChanged() override;

    /** The value of JSON text from the helper or the page; void when the bytes are not UTF-8, not
        JSON, or hold a number JUCE's JSON reader would overflow on. */
    static juce::var readJson (const std::string& bytes);

    /** Handles one frame's JSON and body as if the helper had sent it (the message reader's core). */
    void handleHelperFrame (const std::string& json, const std::string& body);

private:
    bool startHelper();
    /** Lets the helper go without waiting for it; the scripts' callbacks hear "page gone" only
        when `tellScripts` (never from the destructor). */
    void stopHelper (bool tellScripts);
    void helperTooSlow();
    void fail (const juce::String& why);
    void readHelper();
    bool send (const juce::var& header, const std::string& body = {}, bool droppable = false);
    void flush();
    void timerCallback() override;
    void answerRequest (const juce::var& header);
    void embed (unsigned long window);

    Options options;
    Status status = Status::idle;
    juce::String failureText;

    HelperConnection helper;
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::unique_ptr<juce::XEmbedComponent> plug;
    std::map<int, std::function<void (bool, const juce::String&)>> scriptCallbacks;
    int nextScript = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebView)
};

} // namespace bw
