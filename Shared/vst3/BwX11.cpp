// The one place that speaks X11 directly; Xlib's macros stay inside this file.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <dlfcn.h>

namespace bw
{

void retireEmbedding (std::unique_ptr<juce::XEmbedComponent> plug);
bool windowExists (unsigned long window);

namespace
{
    // Message thread only. Ours stands in front of the handler that was there (the host's, or
    // Xlib's default, which ends the program) while a trap is set or a helper's window is
    // embedded: errors about those windows are ours, every other error still goes to the host.
    XErrorHandler outsideHandler = nullptr;   // the handler before ours, while ours is installed
    bool installed = false;
    int traps = 0;                            // traps set now
    bool xFailed = false;                     // an error of ours since the innermost trap began
    std::vector<std::pair<const juce::XEmbedComponent*, unsigned long>> embedded;   // plug, its client window

    ::Display* juceDisplay()
    {
        auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
        return system != nullptr ? system->getDisplay() : nullptr;
    }

    bool isEmbedded (unsigned long window)
    {
        for (const auto& e : embedded)
            if (e.second == window)
                return true;
        return false;
    }

    int noteError (::Display* display, XErrorEvent* event)
    {
        // An embedded window goes with its helper at any moment, and JUCE's embedding still asks
        // about it until it hears: such an error is no fault of the host's.
        if (display == juceDisplay() && (traps > 0 || isEmbedded (event->resourceid)))
        {
            xFailed = true;
            return 0;
        }
        return outsideHandler != nullptr ? outsideHandler (display, event) : 0;
    }

    void holdHandler()
    {
        if (! installed)
        {
            outsideHandler = juce::X11Symbols::getInstance()->xSetErrorHandler (noteError);
            installed = true;
        }
    }

    void releaseHandlerWhenIdle()
    {
        if (! installed || traps > 0 || ! embedded.empty())
            return;
        auto* x = juce::X11Symbols::getInstance();
        // A handler the host set after ours stays where it is.
        if (const auto current = x->xSetErrorHandler (outsideHandler); current != noteError)
            x->xSetErrorHandler (current);
        installed = false;
        outsideHandler = nullptr;
    }

    /** While it lives, an X error raised by requests on JUCE's display is noted here instead of
        reaching the host's handler, which may end the host (Xlib's default one does). What was
        asked before it is synced out first, so the host's own errors still reach the host. */
    class XErrorTrap
    {
    public:
        XErrorTrap() : display (juceDisplay())
        {
            if (display == nullptr)
                return;
            juce::X11Symbols::getInstance()->xSync (display, False);
            outer = xFailed;
            xFailed = false;
            holdHandler();
            ++traps;
        }

        ~XErrorTrap()
        {
            if (display == nullptr)
                return;
            juce::X11Symbols::getInstance()->xSync (display, False);
            --traps;
            releaseHandlerWhenIdle();
            xFailed = xFailed || outer;
        }

        /** True when a request since the trap began raised an error (after a sync). */
        bool failed()
        {
            if (display != nullptr)
                juce::X11Symbols::getInstance()->xSync (display, False);
            return xFailed;
        }

        XErrorTrap (const XErrorTrap&) = delete;
        XErrorTrap& operator= (const XErrorTrap&) = delete;

    private:
        ::Display* display;
        juce::XWindowSystemUtilities::ScopedXLock lock;
        bool outer = false;
    };
}

/** Embeds the helper's `window` in a new component (made and placed by `place`), with the X
    errors about that window kept from the host's handler until the embedding is retired; nullptr
    when the window went while it was being taken in. */
std::unique_ptr<juce::XEmbedComponent> embedWindow (unsigned long window,
                                                    const std::function<void (juce::XEmbedComponent&)>& place)
{
    std::unique_ptr<juce::XEmbedComponent> plug;
    {
        XErrorTrap trap;
        plug = std::make_unique<juce::XEmbedComponent> (window, false, false);
        embedded.emplace_back (plug.get(), window);
        place (*plug);
    }
    if (! windowExists (window))
        retireEmbedding (std::move (plug));
    return plug;
}

/** Runs `requests` with the X errors they raise kept from the host's error handler; false when
    one was raised (a window it touched was gone, as when the helper that owned it has died). */
bool withXErrorsTrapped (const std::function<void()>& requests)
{
    XErrorTrap trap;
    requests();
    return ! trap.failed();
}

/** True when `window` is a window on JUCE's display; asked without letting an X error end the host. */
bool windowExists (unsigned long window)
{
    auto* display = juceDisplay();
    if (window == 0 || display == nullptr)
        return false;

    XErrorTrap trap;
    XWindowAttributes attributes {};
    const auto found = juce::X11Symbols::getInstance()->xGetWindowAttributes (display, (::Window) window, &attributes);
    return found != 0 && ! trap.failed();
}

/** Sets the colour the X server fills `window` with before its owner draws. Xlib's call for it is
    not among JUCE's, so it is taken from the X library JUCE has loaded. */
void setWindowBackground (unsigned long window, juce::Colour colour)
{
    using SetBackground = int (*) (::Display*, ::Window, unsigned long);
    static const auto setBackground = []
    {
        void* library = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        return library != nullptr ? reinterpret_cast<SetBackground> (::dlsym (library, "XSetWindowBackground")) : nullptr;
    }();

    auto* system = juce::XWindowSystem::getInstance();
    auto* display = system != nullptr ? system->getDisplay() : nullptr;
    if (setBackground == nullptr || display == nullptr || ! windowExists (window))
        return;

    auto* x = juce::X11Symbols::getInstance();
    XErrorTrap trap;
    XWindowAttributes attributes {};
    x->xGetWindowAttributes (display, (::Window) window, &attributes);
    const auto rgb = (unsigned long) (colour.getARGB() & 0xffffffu);
    setBackground (display, (::Window) window, attributes.depth == 32 ? rgb | 0xff000000ul : rgb);
}

namespace
{
    /** Embeddings given up but not yet deleted. Deleted with JUCE's other singletons at the
        latest, and so while the X connection is still open. */
    struct Retired : juce::DeletedAtShutdown
    {
        std::vector<std::unique_ptr<juce::XEmbedComponent>> plugs;

        ~Retired() override
        {
            {
                XErrorTrap trap;
                plugs.clear();
            }
            clearSingletonInstance();
        }

        JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (Retired)
    };

    JUCE_IMPLEMENT_SINGLETON (Retired)
}

/** Lets go of an embedding and deletes it once JUCE's message queue has run what it holds now.
    JUCE answers an embedded window's ConfigureNotify with a callAsync on the embedding, which
    must not outlive it; the queue runs in order, so those already queued run first, and with its
    client let go no more are queued. */
void retireEmbedding (std::unique_ptr<juce::XEmbedComponent> plug)
{
    if (plug == nullptr)
        return;

    {
        // The embedded window is gone when its helper has died: letting it go then raises errors.
        XErrorTrap trap;
        plug->removeClient();
        // JUCE asks nothing more about the embedded window once it has let it go.
        embedded.erase (std::remove_if (embedded.begin(), embedded.end(), [&] (const auto& e) { return e.first == plug.get(); }),
                        embedded.end());

        // Its window would stay on the screen's root, empty, when it leaves its parent.
        if (auto* display = juceDisplay(); display != nullptr && plug->getHostWindowID() != 0)
            juce::X11Symbols::getInstance()->xUnmapWindow (display, (::Window) plug->getHostWindowID());

        if (auto* parent = plug->getParentComponent())
            parent->removeChildComponent (plug.get());
    }

    Retired::getInstance()->plugs.push_back (std::move (plug));
    juce::MessageManager::callAsync ([]
    {
        if (auto* retired = Retired::getInstanceWithoutCreating(); retired != nullptr && ! retired->plugs.empty())
        {
            XErrorTrap trap;
            retired->plugs.erase (retired->plugs.begin());
        }
    });
}

} // namespace bw
