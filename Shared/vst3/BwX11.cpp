// The one place that speaks X11 directly; Xlib's macros stay inside this file.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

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

} // namespace bw
