// The one place that speaks X11 directly; Xlib's macros stay inside this file.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>
#include <vector>

#include <dlfcn.h>

namespace bw
{

namespace
{
    bool xFailed = false;   // message thread only, set by the error handler below

    int noteError (::Display*, XErrorEvent*)
    {
        xFailed = true;
        return 0;
    }
}

/** True when `window` is a window on JUCE's display; asked without letting an X error end the host. */
bool windowExists (unsigned long window)
{
    if (window == 0)
        return false;

    auto* system = juce::XWindowSystem::getInstance();
    auto* display = system != nullptr ? system->getDisplay() : nullptr;
    if (display == nullptr)
        return false;

    auto* x = juce::X11Symbols::getInstance();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    x->xSync (display, False);
    xFailed = false;
    const auto previous = x->xSetErrorHandler (noteError);
    XWindowAttributes attributes {};
    const auto found = x->xGetWindowAttributes (display, (::Window) window, &attributes);
    x->xSync (display, False);
    x->xSetErrorHandler (previous);
    return found != 0 && ! xFailed;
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
    juce::XWindowSystemUtilities::ScopedXLock lock;
    XWindowAttributes attributes {};
    x->xGetWindowAttributes (display, (::Window) window, &attributes);
    const auto rgb = (unsigned long) (colour.getARGB() & 0xffffffu);
    setBackground (display, (::Window) window, attributes.depth == 32 ? rgb | 0xff000000ul : rgb);
    x->xFlush (display);
}

namespace
{
    /** Embeddings given up but not yet deleted. Deleted with JUCE's other singletons at the
        latest, and so while the X connection is still open. */
    struct Retired : juce::DeletedAtShutdown
    {
        std::vector<std::unique_ptr<juce::XEmbedComponent>> plugs;

        ~Retired() override { clearSingletonInstance(); }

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

    plug->removeClient();

    // Its window would stay on the screen's root, empty, when it leaves its parent.
    if (auto* system = juce::XWindowSystem::getInstance())
    {
        if (auto* display = system->getDisplay(); display != nullptr && plug->getHostWindowID() != 0)
        {
            juce::XWindowSystemUtilities::ScopedXLock lock;
            juce::X11Symbols::getInstance()->xUnmapWindow (display, (::Window) plug->getHostWindowID());
        }
    }

    if (auto* parent = plug->getParentComponent())
        parent->removeChildComponent (plug.get());

    Retired::getInstance()->plugs.push_back (std::move (plug));
    juce::MessageManager::callAsync ([]
    {
        if (auto* retired = Retired::getInstanceWithoutCreating(); retired != nullptr && ! retired->plugs.empty())
            retired->plugs.erase (retired->plugs.begin());
    });
}

} // namespace bw
