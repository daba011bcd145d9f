// The keyboard between the host and the face: the X focus moves into the helper's window while a
// control of the face has focus and back after; keys the page leaves unused are played again in the
// host's window through XTest.

#include "HelperApp.h"

#include <gtk/gtkx.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <utility>
#include <vector>

namespace webview
{

namespace
{

// How long a key the page left unused waits before it is played again in the host's window.
const guint keyReplayDelayMs = 50;

//==============================================================================
/** The host's top-level window around the plug: the ancestor a window manager manages, else the
    child of the root; 0 while the plug is not embedded. */
::Window hostTopLevel (::Display* display, const Client& c)
{
    GdkWindow* socket = c.plug != nullptr ? gtk_plug_get_socket_window (GTK_PLUG (c.plug)) : nullptr;
    if (socket == nullptr)
        return 0;

    const ::Atom wmState = XInternAtom (display, "WM_STATE", True);
    ::Window window = gdk_x11_window_get_xid (socket), managed = 0, top = 0;
    for (;;)
    {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            return 0;
        if (children != nullptr)
            XFree (children);

        if (managed == 0 && wmState != 0)
        {
            ::Atom type = 0;
            int format = 0;
            unsigned long items = 0, left = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty (display, window, wmState, 0, 0, False, AnyPropertyType, &type, &format, &items, &left, &data) == Success
                && type != 0)
                managed = window;
            if (data != nullptr)
                XFree (data);
        }

        top = window;
        if (parent == root || parent == 0)
            break;
        window = parent;
    }
    return managed != 0 ? managed : top;
}

/** The keyboard into the face while one of its controls has focus; back to the host's window
    that had it when none has. */
void takeKeyboard (Client& c, bool take)
{
    if (c.plug == nullptr || ! gtk_widget_get_realized (c.plug))
        return;

    auto* gdkDisplay = gtk_widget_get_display (c.plug);
    auto* display = gdk_x11_display_get_xdisplay (gdkDisplay);
    const ::Window own = gdk_x11_window_get_xid (gtk_widget_get_window (c.plug));
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus (display, &focus, &revert);

    gdk_x11_display_error_trap_push (gdkDisplay);
    if (take && focus != own)
    {
        if (focus > PointerRoot)
            c.hostFocus = focus;
        XSetInputFocus (display, own, RevertToParent, CurrentTime);
    }
    else if (! take && focus == own)
    {
        const ::Window host = c.hostFocus != 0 ? c.hostFocus : hostTopLevel (display, c);
        if (host != 0)
            XSetInputFocus (display, host, RevertToParent, CurrentTime);
    }
    XFlush (display);
    gdk_x11_display_error_trap_pop_ignored (gdkDisplay);
}

} // namespace

void onKeysMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer client)
{
    JSCValue* value = webkit_javascript_result_get_js_value (result);
    if (! jsc_value_is_string (value))
        return;
    char* text = jsc_value_to_string (value);
    takeKeyboard (*static_cast<Client*> (client), std::strcmp (text, "take") == 0);
    g_free (text);
}

gboolean onUnusedKey (GtkWidget* widget, GdkEventKey* event, gpointer client)
{
    if (event->type != GDK_KEY_PRESS || event->is_modifier)
        return FALSE;

    const auto& c = *static_cast<const Client*> (client);
    auto* gdkDisplay = gtk_widget_get_display (widget);
    auto* display = gdk_x11_display_get_xdisplay (gdkDisplay);
    const ::Window host = c.hostFocus != 0 ? c.hostFocus : hostTopLevel (display, c);
    if (host == 0)
        return FALSE;

    // The modifiers the key came with go around it again. Which of them the user still holds is
    // read when the key is played (the user may let go while it waits): only the others are
    // pressed then, and released after it.
    struct Replay
    {
        ::Display* display;
        std::vector<KeyCode> modifiers;
        KeyCode key;
    };
    auto* replay = new Replay { display, {}, static_cast<KeyCode> (event->hardware_keycode) };
    for (const auto& [mask, symbol] : { std::pair { ShiftMask, XK_Shift_L }, { ControlMask, XK_Control_L },
                                       { Mod1Mask, XK_Alt_L }, { Mod4Mask, XK_Super_L } })
    {
        const KeyCode code = XKeysymToKeycode (display, symbol);
        if ((event->state & mask) != 0 && code != 0)
            replay->modifiers.push_back (code);
    }

    gdk_x11_display_error_trap_push (gdkDisplay);
    XSetInputFocus (display, host, RevertToParent, CurrentTime);
    XFlush (display);
    gdk_x11_display_error_trap_pop_ignored (gdkDisplay);

    int xtestEvent = 0, xtestError = 0, major = 0, minor = 0;
    if (! XTestQueryExtension (display, &xtestEvent, &xtestError, &major, &minor))
    {
        delete replay;
        return TRUE;
    }

    // A toolkit drops keys that reach it before it has taken in the focus it was given.
    g_timeout_add (keyReplayDelayMs, +[] (gpointer data) -> gboolean
    {
        const auto* r = static_cast<Replay*> (data);
        char down[32] = {};
        XQueryKeymap (r->display, down);
        std::vector<KeyCode> pressed;
        for (auto code : r->modifiers)
            if ((down[code / 8] & (1 << (code % 8))) == 0)
                pressed.push_back (code);
        for (auto code : pressed)
            XTestFakeKeyEvent (r->display, code, True, CurrentTime);
        XTestFakeKeyEvent (r->display, r->key, True, CurrentTime);
        XTestFakeKeyEvent (r->display, r->key, False, CurrentTime);
        for (auto code : pressed)
            XTestFakeKeyEvent (r->display, code, False, CurrentTime);
        XFlush (r->display);
        delete r;
        return G_SOURCE_REMOVE;
    }, replay);
    return TRUE;
}

} // namespace webview
