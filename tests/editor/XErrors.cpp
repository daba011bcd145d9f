// Kept apart: Xlib's macros (Status, None, Bool) clash with ordinary C++ names.
#include <X11/Xlib.h>

namespace testsupport
{

/** Ignores X protocol errors instead of letting Xlib end the program. */
void ignoreXErrors()
{
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
}

} // namespace testsupport
