// Kept apart: Xlib's macros (Status, None, Bool) clash with ordinary C++ names.
#include <X11/Xlib.h>

namespace testsupport
{

/** Ignores X protocol errors instead of letting Xlib end the program. */
void ignoreXErrors()
{
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
}

/** Resizes the first window inside `parent` from a connection of its own, as another program
    would; false when there is no such window. */
bool resizeFirstChild (unsigned long parent, unsigned int width, unsigned int height)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;

    Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    bool done = false;
    if (XQueryTree (display, (Window) parent, &root, &up, &children, &count) != 0 && count > 0)
    {
        XResizeWindow (display, children[0], width, height);
        XSync (display, False);
        done = true;
    }

    if (children != nullptr)
        XFree (children);
    XCloseDisplay (display);
    return done;
}

/** True when the window with the keyboard's focus is `ancestor` or lies inside it. */
bool focusIsWithin (unsigned long ancestor)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;

    Window window = 0;
    int revert = 0;
    XGetInputFocus (display, &window, &revert);
    bool within = false;
    while (window > PointerRoot && ! within)
    {
        within = window == (Window) ancestor;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            break;
        if (children != nullptr)
            XFree (children);
        window = parent == root ? 0 : parent;
    }
    XCloseDisplay (display);
    return within;
}

} // namespace testsupport
