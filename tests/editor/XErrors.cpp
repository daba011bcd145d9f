// Kept apart: Xlib's macros (Status, None, Bool) clash with ordinary C++ names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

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

/** How many windows `parent` holds, asked from a connection of its own; -1 when it cannot be asked. */
int childWindows (unsigned long parent)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return -1;
    Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    const int n = XQueryTree (display, (Window) parent, &root, &up, &children, &count) != 0 ? (int) count : -1;
    if (children != nullptr)
        XFree (children);
    XCloseDisplay (display);
    return n;
}

/** True when a window manager has announced itself on the display's root window (EWMH). */
bool windowManagerRuns()
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    const Atom check = XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", True);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool runs = check != 0
                   && XGetWindowProperty (display, DefaultRootWindow (display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &items, &after, &data) == Success
                   && items == 1;
    if (data != nullptr)
        XFree (data);
    XCloseDisplay (display);
    return runs;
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

/** The window that has the keyboard (0 for none, 1 for the pointer's root). */
unsigned long focusWindow()
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return 0;
    Window window = 0;
    int revert = 0;
    XGetInputFocus (display, &window, &revert);
    XCloseDisplay (display);
    return window;
}

/** Whether `w` is viewable (it and every window around it mapped) with a viewable window inside:
    for a host's embedding window, that the embedded one is shown. */
bool showsWindowWithin (unsigned long w)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    const auto viewable = [display] (Window v)
    {
        XWindowAttributes attributes {};
        return XGetWindowAttributes (display, v, &attributes) != 0 && attributes.map_state == IsViewable;
    };
    bool shown = false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (viewable ((Window) w) && XQueryTree (display, (Window) w, &root, &parent, &children, &count) != 0)
        for (unsigned int i = 0; i < count && ! shown; ++i)
            shown = viewable (children[i]);
    if (children != nullptr)
        XFree (children);
    XCloseDisplay (display);
    return shown;
}

/** Where the window `w` is inside its parent; false when it is not there. */
bool windowPosition (unsigned long w, int& x, int& y)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    XWindowAttributes a {};
    const bool ok = XGetWindowAttributes (display, (Window) w, &a) != 0;
    x = a.x;
    y = a.y;
    XCloseDisplay (display);
    return ok;
}

/** Presses and releases the key of this keysym name ("Tab") through XTest, as a keyboard would,
    into whichever window has the focus. */
bool pressKey (const char* keysym)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    const KeyCode code = XKeysymToKeycode (display, XStringToKeysym (keysym));
    int event = 0, error = 0, major = 0, minor = 0;
    const bool ok = code != 0 && XTestQueryExtension (display, &event, &error, &major, &minor);
    if (ok)
    {
        XTestFakeKeyEvent (display, code, True, CurrentTime);
        XTestFakeKeyEvent (display, code, False, CurrentTime);
        XSync (display, False);
    }
    XCloseDisplay (display);
    return ok;
}

/** How many screen pixels within `margin` outside the rectangle (x, y, width, height) are within
    `tolerance` of the colour `rgb` in each channel; -1 when the screen cannot be read. */
int pixelsAround (int x, int y, int width, int height, int margin, unsigned int rgb, int tolerance)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return -1;
    const int left = x - margin, top = y - margin, w = width + 2 * margin, h = height + 2 * margin;
    XImage* image = left >= 0 && top >= 0 ? XGetImage (display, DefaultRootWindow (display), left, top, (unsigned int) w,
                                                       (unsigned int) h, AllPlanes, ZPixmap)
                                          : nullptr;
    int count = image != nullptr ? 0 : -1;
    for (int row = 0; image != nullptr && row < h; ++row)
    {
        for (int col = 0; col < w; ++col)
        {
            if (col >= margin && col < w - margin && row >= margin && row < h - margin)
                continue;
            const unsigned long p = XGetPixel (image, col, row);
            const int r = (int) ((p >> 16) & 0xff), g = (int) ((p >> 8) & 0xff), b = (int) (p & 0xff);
            if (std::abs (r - (int) ((rgb >> 16) & 0xff)) < tolerance && std::abs (g - (int) ((rgb >> 8) & 0xff)) < tolerance
                && std::abs (b - (int) (rgb & 0xff)) < tolerance)
                ++count;
        }
    }
    if (image != nullptr)
        XDestroyImage (image);
    XCloseDisplay (display);
    return count;
}

} // namespace testsupport
