#include "BwWebView.h"
#include "BwWebPipe.h"
#include "BwUtf8.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sys/socket.h>

namespace bw
{

bool windowExists (unsigned long window);                            // BwX11.cpp
void setWindowBackground (unsigned long window, juce::Colour colour); // BwX11.cpp
void retireEmbedding (std::unique_ptr<juce::XEmbedComponent> plug);  // BwX11.cpp
bool withXErrorsTrapped (const std::function<void()>& requests);     // BwX11.cpp
std::unique_ptr<juce::XEmbedComponent> embedWindow (unsigned long window,
                                                    const std::function<void (juce::XEmbedComponent&)>& place); // BwX11.cpp

namespace
{

// What a stalled helper may owe before it is given up: droppable events stop first, then everything.
constexpr size_t maxQueuedForEvents = 1u << 20;
constexpr size_t maxQueued = 96u << 20;

juce::String colourText (juce::Colour c)
{
    return "#" + c.toDisplayString (false).toLowerCase();
}

/** The bytes as text, or nothing when they are not UTF-8 (JUCE's readers run past the end of such text). */
std::optional<juce::String> utf8 (const std::string& bytes)
{
    if (! isUtf8 (bytes.data(), bytes.size()))
        return std::nullopt;
    return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
}

/** The embedded window's bounds in a view of these bounds: never empty. A window manager may shrink
    the host's window to its frame; JUCE's embedding then sizes the X windows to nothing, outside any
    trap (answering a ConfigureNotify later), and the X server refuses a zero size with BadValue. */
juce::Rectangle<int> plugBounds (juce::Rectangle<int> view)
{
    return view.withSize (std::max (1, view.getWidth()), std::max (1, view.getHeight()));
}

} // namespace

juce::var WebView::readJson (const std::string& bytes)
{
    // JUCE's reader recurses once per level and overflows on some numbers: the text is checked first.
    if (! pipe::isReadableJson (bytes))
        return {};
    const auto text = utf8 (bytes);
    juce::var value;
    if (! text.has_value() || juce::JSON::parse (*text, value).failed())
        return {};
    return value;
}

//==============================================================================
WebView::Options WebView::Options::withBackgroundColour (juce::Colour colour) const
{
    auto o = *this;
    o.background = colour;
    return o;
}

WebView::Options WebView::Options::withUserDataFolder (const juce::File& folder) const
{
    auto o = *this;
    o.userDataFolder = folder;
    return o;
}

WebView::Options WebView::Options::withResourceProvider (ResourceProvider p) const
{
    auto o = *this;
    o.provider = std::move (p);
    return o;
}

WebView::Options WebView::Options::withEventListener (const juce::Identifier& eventId, EventListener listener) const
{
    auto o = *this;
    o.listeners[eventId.toString()] = std::move (listener);
    return o;
}

WebView::Options WebView::Options::withHelperProgram (const juce::File& program) const
{
    auto o = *this;
    o.helperProgram = program;
    return o;
}

WebView::Options WebView::Options::withHelperStartLimit (int milliseconds) const
{
    auto o = *this;
    o.startLimitMs = juce::jmax (1, milliseconds);
    return o;
}

juce::File WebView::Options::getHelperProgram() const
{
    if (helperProgram != juce::File())
        return helperProgram;

    // The module holding this code: the plug-in's shared object, or the program itself. A program
    // started by name through PATH knows itself only by that name, so it asks the system instead.
    auto module = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    if (juce::JUCEApplicationBase::isStandaloneApp() || ! module.existsAsFile())
        module = juce::File::getSpecialLocation (juce::File::hostApplicationPath);
    return module.getSiblingFile (helperName);
}

//==============================================================================
struct WebView::Impl
{
    /** Gives a starting helper its time to show its window. */
    struct StartWatch : juce::Timer
    {
        std::function<void()> expired;
        void timerCallback() override { stopTimer(); expired(); }
    };

    /** Says when the view has moved within its window because something around it moved (the
        stand-alone's input note going away moves the editor up): the embedded X window follows
        only its own component's moves. */
    struct Follower : juce::ComponentMovementWatcher
    {
        explicit Follower (juce::Component& view) : juce::ComponentMovementWatcher (&view) {}

        using juce::ComponentMovementWatcher::componentMovedOrResized;
        using juce::ComponentMovementWatcher::componentVisibilityChanged;
        void componentMovedOrResized (bool wasMoved, bool) override
        {
            if (wasMoved && moved)
                moved();
        }
        void componentPeerChanged() override {}
        void componentVisibilityChanged() override {}

        std::function<void()> moved;
    };

    explicit Impl (juce::Component& view) : follower (view) {}

    pipe::Reader reader;
    std::string outgoing;   // frames not yet taken by the helper
    bool registered = false;
    StartWatch startWatch;
    Follower follower;
};

WebView::WebView (const Options& o)
    : options (o), impl (std::make_unique<Impl> (*this))
{
    setOpaque (true);
    impl->startWatch.expired = [this] { helperTooSlow(); };
    impl->follower.moved = [this]
    {
        if (plug != nullptr)
            plug->updateEmbeddedBounds();
    };
}

WebView::~WebView()
{
    stopTimer();
    stopHelper (false);
}

juce::String WebView::getResourceProviderRoot()
{
    return "juce://juce.backend/";
}

void WebView::goToURL (const juce::String& url)
{
    if (! url.startsWith (getResourceProviderRoot()))
        return;


    if (status == Status::idle && ! startHelper())
        return;

    if (status == Status::starting || status == Status::running)
    {
        juce::DynamicObject::Ptr h = new juce::DynamicObject();
        h->setProperty ("t", "load");
        h->setProperty ("url", url);
        send (juce::var (h.get()));
    }
}

void WebView::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object)
{
    if (! isVisible() || status != Status::running)
        return;

    juce::DynamicObject::Ptr h = new juce::DynamicObject();
    h->setProperty ("t", "emit");
    h->setProperty ("id", eventId.toString());
    send (juce::var (h.get()), juce::JSON::toString (object, true).toStdString(), true);
}

void WebView::evaluateJavascript (const juce::String& script, std::function<void (bool, const juce::String&)> callback)
{
    if (status != Status::starting && status != Status::running)
    {
        if (callback)
            callback (false, "no page");
        return;
    }

    const int n = nextScript++;
    if (callback)
        scriptCallbacks[n] = std::move (callback);

    juce::DynamicObject::Ptr h = new juce::DynamicObject();
    h->setProperty ("t", "eval");
    h->setProperty ("n", n);
    if (send (juce::var (h.get()), script.toStdString()))
        return;

    // Not sent (too large for a frame, or the helper given up on): its answer can never come.
    if (const auto it = scriptCallbacks.find (n); it != scriptCallbacks.end())
    {
        auto cb = std::move (it->second);
        scriptCallbacks.erase (it);
        if (cb)
            cb (false, "the script could not be sent to the page");
    }
}

//==============================================================================
bool WebView::startHelper()
{
    switch (helper.open (options.getHelperProgram()))
    {
        case HelperProcess::Started::yes:
            break;
        case HelperProcess::Started::missing:
            fail ("The window's page could not be shown: its helper program is missing.");
            return false;
        case HelperProcess::Started::noSocket:
            fail ("The window's page could not be shown: no connection to its helper program.");
            return false;
        case HelperProcess::Started::notStarted:
            fail ("The window's page could not be shown: its helper program did not start.");
            return false;
    }

    status = Status::starting;
    impl->startWatch.startTimer (options.getHelperStartLimit());

    juce::LinuxEventLoop::registerFdCallback (helper.socket(), [this] (int) { readHelper(); });
    impl->registered = true;

    juce::DynamicObject::Ptr init = new juce::DynamicObject();
    init->setProperty ("t", "init");
    init->setProperty ("root", getResourceProviderRoot());
    init->setProperty ("background", colourText (options.getBackgroundColour()));
    init->setProperty ("dataDir", options.getUserDataFolder().getFullPathName());
    send (juce::var (init.get()));
    return true;
}

void WebView::stopHelper (bool tellScripts)
{
    impl->startWatch.stopTimer();

    if (impl->registered)
    {
        juce::LinuxEventLoop::unregisterFdCallback (helper.socket());
        impl->registered = false;
    }

    retireEmbedding (std::move (plug));
    helper.close();

    impl->outgoing.clear();
    impl->reader = pipe::Reader();

    auto callbacks = std::move (scriptCallbacks);
    scriptCallbacks.clear();
    if (tellScripts)
        for (auto& [n, cb] : callbacks)
            if (cb)
                cb (false, "page gone");
}

void WebView::helperTooSlow()
{
    if (status == Status::starting)
        fail ("The window's page could not be shown: its helper program did not answer in time.");
}

void WebView::fail (const juce::String& why)
{
    stopTimer();
    // Set first: a script's callback told of the loss sees the view as failed.
    status = Status::failed;
    failureText = why;
    stopHelper (true);
    repaint();
}

//==============================================================================
bool WebView::send (const juce::var& header, const std::string& body, bool droppable)
{
    if (helper.socket() < 0)
        return false;

    if (droppable && impl->outgoing.size() > maxQueuedForEvents)
        return false;

    if (! pipe::encode (impl->outgoing, juce::JSON::toString (header, true).toStdString(), body))
        return false;

    if (impl->outgoing.size() > maxQueued)
    {
        fail ("The window's page stopped responding.");
        return false;
    }

    flush();
    return true;
}

void WebView::flush()
{
    auto& out = impl->outgoing;
    size_t done = 0;
    while (done < out.size() && helper.socket() >= 0)
    {
        const auto n = ::send (helper.socket(), out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            done += (size_t) n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;   // full for now (the timer tries again) or gone (the reader sees it)
    }
    out.erase (0, done);

    if (out.empty())
        stopTimer();
    else if (! isTimerRunning())
        startTimer (10);
}

void WebView::timerCallback()
{
    flush();
}

void WebView::readHelper()
{
    char buffer[65536];
    for (;;)
    {
        const auto n = ::recv (helper.socket(), buffer, sizeof (buffer), MSG_DONTWAIT);
        if (n > 0)
        {
            impl->reader.feed (buffer, (size_t) n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;

        // Closed or broken: whatever complete frames arrived are still handled below.
        pipe::Frame f;
        while (helper.socket() >= 0 && impl->reader.next (f) == pipe::Reader::Status::frame)
            handleHelperFrame (f.json, f.body);
        if (helper.socket() >= 0)
            fail ("The window's page could not be shown: its helper program stopped.");
        return;
    }

    pipe::Frame f;
    for (;;)
    {
        const auto s = impl->reader.next (f);
        if (s == pipe::Reader::Status::needMore)
            break;
        if (s == pipe::Reader::Status::broken)
        {
            fail ("The window's page could not be shown: its helper program sent something unreadable.");
            return;
        }
        handleHelperFrame (f.json, f.body);
        if (helper.socket() < 0)
            return;   // a handler ended the connection
    }
}

void WebView::handleHelperFrame (const std::string& json, const std::string& body)
{
    const auto header = readJson (json);
    if (header.getDynamicObject() == nullptr)
        return;

    const auto t = header["t"];
    if (! t.isString())
        return;

    const auto type = t.toString();

    if (type == "event")
    {
        const auto message = readJson (body);
        if (message.getDynamicObject() == nullptr || ! message["eventId"].isString())
            return;

        const auto& listeners = options.getEventListeners();
        const auto it = listeners.find (message["eventId"].toString());
        if (it != listeners.end() && it->second)
            it->second (message["payload"]);
    }
    else if (type == "request")
    {
        answerRequest (header);
    }
    else if (type == "plug")
    {
        const auto w = header["window"];
        if ((w.isInt() || w.isInt64()) && (juce::int64) w > 0)
            embed ((unsigned long) (juce::int64) w);
    }
    else if (type == "loaded")
    {
        if (onPageLoaded)
            onPageLoaded (header["url"].toString());
    }
    else if (type == "failed" && (status == Status::starting || status == Status::running))
    {
        const auto stage = header["stage"].toString();
        if (stage == pipe::failedInit)
            fail ("The window's page could not be shown: its helper program refused to start it.");
        else if (stage == pipe::failedView)
            fail ("The window's page could not be shown: its helper program could not make its view ("
                  + header["why"].toString().substring (0, 200) + ").");
        else if (stage == pipe::failedPage)
            fail ("The window's page could not be shown: it kept stopping ("
                  + header["why"].toString().substring (0, 200) + ").");
    }
    else if (type == "result")
    {
        const auto n = header["n"];
        if (! n.isInt() && ! n.isInt64())
            return;
        const auto it = scriptCallbacks.find ((int) n);
        if (it == scriptCallbacks.end())
            return;
        auto cb = std::move (it->second);
        scriptCallbacks.erase (it);
        if (cb)
            cb (header["ok"].isBool() && (bool) header["ok"], utf8 (body).value_or (juce::String()));
    }
}

void WebView::answerRequest (const juce::var& header)
{
    const auto req = header["req"];
    if ((! req.isInt() && ! req.isInt64()) || ! header["path"].isString())
        return;

    std::optional<Resource> r;
    if (const auto& provider = options.getResourceProvider())
        r = provider (header["path"].toString());

    juce::DynamicObject::Ptr h = new juce::DynamicObject();
    h->setProperty ("t", "resource");
    h->setProperty ("req", req);
    h->setProperty ("status", r ? 200 : 404);
    h->setProperty ("mime", r ? r->mimeType : juce::String());

    std::string bytes;
    if (r && ! r->data.empty())
        bytes.assign (reinterpret_cast<const char*> (r->data.data()), r->data.size());
    send (juce::var (h.get()), bytes);
}

void WebView::embed (unsigned long window)
{
    // Only a window that is really there is taken: embedding a wrong one would raise an X error,
    // which some hosts answer by quitting.
    if (plug != nullptr || ! windowExists (window))
        return;

    // The window may still go (its helper dying) while it is being taken in.
    plug = embedWindow (window, [this] (juce::XEmbedComponent& p)
    {
        addAndMakeVisible (p);
        p.setBounds (plugBounds (getLocalBounds()));
    });
    if (plug == nullptr)
        return;
    impl->startWatch.stopTimer();
    status = Status::running;
    repaint();
}

//==============================================================================
void WebView::paint (juce::Graphics& g)
{
    g.fillAll (options.getBackgroundColour());

    if (status == Status::failed)
    {
        g.setColour (juce::Colours::white.withAlpha (0.8f));
        g.setFont (15.0f);
        g.drawFittedText (failureText + "\nThe audio is not affected. Close and reopen the window to try again.",
                          getLocalBounds().reduced (24), juce::Justification::centred, 4);
    }
}

void WebView::parentHierarchyChanged()
{
    // The window's own background, painted by the X server the moment the window is mapped: the
    // host's widget behind it never shows through before the first paint.
    if (auto* peer = getPeer())
        setWindowBackground ((unsigned long) peer->getNativeHandle(), options.getBackgroundColour());
}

void WebView::resized()
{
    if (plug != nullptr)
        withXErrorsTrapped ([this]
        {
            plug->setBounds (plugBounds (getLocalBounds()));
            plug->updateEmbeddedBounds();
        });
}

} // namespace bw
