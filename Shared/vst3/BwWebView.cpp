#include "BwWebView.h"
#include "BwWebPipe.h"

#include <cerrno>
#include <csignal>
#include <limits>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bw
{

bool windowExists (unsigned long window);                            // BwX11.cpp
void setWindowBackground (unsigned long window, juce::Colour colour); // BwX11.cpp
void retireEmbedding (std::unique_ptr<juce::XEmbedComponent> plug);  // BwX11.cpp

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
    if (! juce::CharPointer_UTF8::isValidString (bytes.data(), (int) bytes.size()))
        return std::nullopt;
    return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
}

/** True when a number outside the JSON text's strings would overflow JUCE's JSON reader: an integer
    part beyond 64 bits, or an exponent of ten or more digits. */
bool hasOverflowingNumber (const juce::String& text)
{
    auto p = text.getCharPointer();
    juce::juce_wchar quote = 0, previous = 0, beforePrevious = 0;

    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();

        if (quote != 0)
        {
            if (c == '\\' && ! p.isEmpty())
                p.getAndAdvance();
            else if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c >= '0' && c <= '9')
        {
            const bool exponent = previous == 'e' || previous == 'E'
                               || ((previous == '+' || previous == '-') && (beforePrevious == 'e' || beforePrevious == 'E'));
            const bool fraction = previous == '.';

            juce::int64 value = c - '0';
            int significant = value != 0 ? 1 : 0;
            while (*p >= '0' && *p <= '9')
            {
                const auto d = (juce::int64) (p.getAndAdvance() - '0');
                if (significant > 0 || d != 0)
                    ++significant;
                if (fraction || exponent)
                    continue;
                if (value > (std::numeric_limits<juce::int64>::max() - d) / 10)
                    return true;
                value = value * 10 + d;
            }
            if (exponent && significant >= 10)
                return true;

            beforePrevious = previous;
            previous = '0';
            continue;
        }

        beforePrevious = previous;
        previous = c;
    }
    return false;
}

} // namespace

juce::var WebView::readJson (const std::string& bytes)
{
    const auto text = utf8 (bytes);
    juce::var value;
    if (! text.has_value() || hasOverflowingNumber (*text) || juce::JSON::parse (*text, value).failed())
        return {};
    return value;
}

//==============================================================================
WebView::Options::WinWebView2 WebView::Options::WinWebView2::withUserDataFolder (const juce::File& folder) const
{
    auto o = *this;
    o.userDataFolder = folder;
    return o;
}

WebView::Options::WinWebView2 WebView::Options::WinWebView2::withBackgroundColour (juce::Colour colour) const
{
    auto o = *this;
    o.background = colour;
    return o;
}

WebView::Options WebView::Options::withBackend (Backend b) const
{
    auto o = *this;
    o.backend = b;
    return o;
}

WebView::Options WebView::Options::withWinWebView2Options (const WinWebView2& w) const
{
    auto o = *this;
    o.winOptions = w;
    return o;
}

WebView::Options WebView::Options::withNativeIntegrationEnabled (bool enabled) const
{
    auto o = *this;
    o.nativeIntegration = enabled;
    return o;
}

WebView::Options WebView::Options::withKeepPageLoadedWhenBrowserIsHidden() const
{
    auto o = *this;
    o.keepPageLoaded = true;
    return o;
}

WebView::Options WebView::Options::withResourceProvider (ResourceProvider p, std::optional<juce::String> origin) const
{
    auto o = *this;
    o.provider = std::move (p);
    o.allowedOrigin = std::move (origin);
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
    pipe::Reader reader;
    std::string outgoing;   // frames not yet taken by the helper
    bool registered = false;
};

WebView::WebView (const Options& o)
    : options (o), impl (std::make_unique<Impl>())
{
    setOpaque (true);
}

WebView::~WebView()
{
    stopTimer();
    stopHelper();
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
    send (juce::var (h.get()), script.toStdString());
}

//==============================================================================
bool WebView::startHelper()
{
    const auto program = options.getHelperProgram();
    if (! program.existsAsFile())
    {
        fail ("The window's page could not be shown: its helper program is missing.");
        return false;
    }

    int sv[2];
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    {
        fail ("The window's page could not be shown: no connection to its helper program.");
        return false;
    }

    // The child's end becomes its descriptor 3; a copy above that keeps dup2 from being a no-op.
    const int childEnd = ::fcntl (sv[1], F_DUPFD_CLOEXEC, 10);
    ::close (sv[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init (&actions);
    posix_spawnattr_init (&attr);
    if (childEnd >= 0)
        posix_spawn_file_actions_adddup2 (&actions, childEnd, 3);

    // Hosts block or catch signals of their own; the helper starts with the defaults.
    sigset_t none, all;
    sigemptyset (&none);
    sigfillset (&all);
    posix_spawnattr_setsigmask (&attr, &none);
    posix_spawnattr_setsigdefault (&attr, &all);
    posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const auto path = program.getFullPathName().toStdString();
    char fdArg[] = "--fd";
    char fdValue[] = "3";
    char* argv[] = { const_cast<char*> (path.c_str()), fdArg, fdValue, nullptr };

    pid_t child = -1;
    const int rc = childEnd >= 0 ? ::posix_spawn (&child, path.c_str(), &actions, &attr, argv, environ) : EBADF;

    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attr);
    if (childEnd >= 0)
        ::close (childEnd);

    if (rc != 0)
    {
        ::close (sv[0]);
        fail ("The window's page could not be shown: its helper program did not start.");
        return false;
    }

    pid = child;
    fd = sv[0];
    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
    status = Status::starting;

    juce::LinuxEventLoop::registerFdCallback (fd, [this] (int) { readHelper(); });
    impl->registered = true;

    juce::DynamicObject::Ptr init = new juce::DynamicObject();
    init->setProperty ("t", "init");
    init->setProperty ("root", getResourceProviderRoot());
    init->setProperty ("background", colourText (options.getWinWebView2Options().getBackgroundColour()));
    init->setProperty ("dataDir", options.getWinWebView2Options().getUserDataFolder().getFullPathName());
    send (juce::var (init.get()));
    return true;
}

void WebView::stopHelper()
{
    if (impl->registered)
    {
        juce::LinuxEventLoop::unregisterFdCallback (fd);
        impl->registered = false;
    }

    retireEmbedding (std::move (plug));

    if (fd >= 0)
    {
        ::close (fd);   // the helper ends when its connection closes
        fd = -1;
    }

    if (pid > 0)
    {
        // Give it half a second to leave on its own, then end it.
        int st = 0;
        bool gone = false;
        for (int i = 0; i < 100 && ! gone; ++i)
        {
            const auto r = ::waitpid (pid, &st, WNOHANG);
            gone = r == pid || (r < 0 && errno != EINTR);
            if (! gone)
                ::usleep (5000);
        }
        if (! gone)
        {
            ::kill (pid, SIGKILL);
            while (::waitpid (pid, &st, 0) < 0 && errno == EINTR) {}
        }
        pid = -1;
    }

    impl->outgoing.clear();
    impl->reader = pipe::Reader();
    for (auto& [n, cb] : scriptCallbacks)
        if (cb)
            cb (false, "page gone");
    scriptCallbacks.clear();
}

void WebView::fail (const juce::String& why)
{
    stopTimer();
    stopHelper();
    status = Status::failed;
    failureText = why;
    repaint();
}

//==============================================================================
bool WebView::send (const juce::var& header, const std::string& body, bool droppable)
{
    if (fd < 0)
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
    while (done < out.size() && fd >= 0)
    {
        const auto n = ::send (fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        const auto n = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);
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
        while (impl->reader.next (f) == pipe::Reader::Status::frame)
            handleHelperFrame (f.json, f.body);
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
        if (fd < 0)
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

    plug = std::make_unique<juce::XEmbedComponent> (window, false, false);
    addAndMakeVisible (*plug);
    plug->setBounds (getLocalBounds());
    status = Status::running;
    repaint();
}

//==============================================================================
void WebView::paint (juce::Graphics& g)
{
    g.fillAll (options.getWinWebView2Options().getBackgroundColour());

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
        setWindowBackground ((unsigned long) peer->getNativeHandle(), options.getWinWebView2Options().getBackgroundColour());
}

void WebView::resized()
{
    if (plug != nullptr)
    {
        plug->setBounds (getLocalBounds());
        plug->updateEmbeddedBounds();
    }
}

} // namespace bw
