#pragma once

// Finding windows on a test's X server by walking the window tree. Include after JUCE's and
// GoogleTest's headers: Xlib's macros (Status, None, Bool) clash with ordinary C++ names.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace testsupport
{

inline bool isViewable (::Display* display, ::Window w)
{
    XWindowAttributes a {};
    return XGetWindowAttributes (display, w, &a) != 0 && a.map_state == IsViewable;
}

inline bool windowSize (::Display* display, ::Window w, int& width, int& height)
{
    XWindowAttributes a {};
    if (XGetWindowAttributes (display, w, &a) == 0)
        return false;
    width = a.width;
    height = a.height;
    return true;
}

/** The first viewable window inside `top`, depth first, for which `matches` holds; 0 if none. */
template <typename Match>
::Window findViewableInside (::Display* display, ::Window top, Match&& matches)
{
    ::Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (display, top, &root, &up, &children, &count) == 0)
        return 0;
    ::Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i)
        if (isViewable (display, children[i]))
            found = matches (children[i]) ? children[i] : findViewableInside (display, children[i], matches);
    if (children != nullptr)
        XFree (children);
    return found;
}

/** The size of the first viewable window inside `top` whose class name is `name`. */
inline bool sizeOfClass (::Display* display, ::Window top, const char* name, int& width, int& height)
{
    const ::Window found = findViewableInside (display, top, [&] (::Window w)
    {
        XClassHint hint {};
        if (XGetClassHint (display, w, &hint) == 0)
            return false;
        const bool named = hint.res_name != nullptr && std::strcmp (hint.res_name, name) == 0;
        XFree (hint.res_name);
        XFree (hint.res_class);
        return named;
    });
    return found != 0 && windowSize (display, found, width, height);
}

} // namespace testsupport
