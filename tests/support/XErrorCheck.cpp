// Kept apart: Xlib's macros (Status, None, Bool) clash with ordinary C++ names, so GoogleTest
// comes first.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <string>

namespace testsupport
{

namespace
{
    int failOnError (Display* display, XErrorEvent* event)
    {
        // A bare X server has no window manager, so some window properties JUCE sets and reads
        // (its window-manager hints) name atoms nobody created, and JUCE passes None for them.
        // Hosts on a desktop never see it; it is the one error allowed here.
        if (event->error_code == BadAtom && event->resourceid == 0
            && (event->request_code == X_ChangeProperty || event->request_code == X_GetProperty))
            return 0;

        char error[160] = {}, request[160] = {};
        XGetErrorText (display, event->error_code, error, sizeof (error));
        XGetErrorDatabaseText (display, "XRequest", std::to_string (event->request_code).c_str(), "an unknown request",
                               request, sizeof (request));
        ADD_FAILURE() << "X error " << error << " (" << request << ", minor " << (int) event->minor_code
                      << ", resource 0x" << std::hex << event->resourceid
                      << "): a host without an error handler of its own would have ended here";
        return 0;
    }
}

/** Fails the running test on any X protocol error but the one a server without a window manager
    raises for every JUCE window, instead of letting Xlib end the program. */
void failOnXErrors()
{
    XSetErrorHandler (failOnError);
}

} // namespace testsupport
