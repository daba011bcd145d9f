// The keyboard between the host and the face: the X focus moves into the helper's window while a
// control of the face has focus and back after; keys the page leaves unused are sent to the host's
// window, once: a copy the host sends back is known and dropped.

#include "HelperApp.h"

#include <gtk/gtkx.h>

#include <algorithm>
#include <cstring>

namespace webview
{

namespace
{

// How long a key the page left unused waits before it is sent to the host's window.
const guint keyHandDelayMs = 50;

// How long the host may take to send a key it was given back to the face (a GtkSocket hands the
// keys it gets to its plug): a copy within this time is the same key, not a new one.
const gint64 keyReturnUs = 1000000;

void forgetOldKeys (Client& c)
{
    const gint64 now = g_get_monotonic_time();
    while (! c.handedKeys.empty() && now - c.handedKeys.front().second > keyReturnUs)
        c.handedKeys.pop_front();
}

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

// XEmbed's messages to the socket: the focus goes on to the host's next or previous widget.
constexpr long xembedFocusNext = 6, xembedFocusPrev = 7;

void sendXEmbed (::Display* display, ::Window to, long message)
{
    XEvent e {};
    e.xclient.type = ClientMessage;
    e.xclient.window = to;
    e.xclient.message_type = XInternAtom (display, "_XEMBED", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = message;
    XSendEvent (display, to, False, NoEventMask, &e);
}

/** Makes the face's window the active one for assistive technology, or not: a host that never
    tells its plug (JUCE's, in the stand-alone) leaves the face in a window a screen reader takes
    as inactive, and it ignores the focus and value changes there. Said through the accessible
    only: XEmbed's own activation would also move GTK's focus to the view, told after the page's
    control, and a screen reader's focus would follow it off the control. */
void activate (Client& c, bool active)
{
    if (c.plug == nullptr || ! gtk_widget_get_realized (c.plug))
        return;
    markWindowActive (c.plug, active);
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
    // Tab from the face's last control (Shift+Tab from its first) left the page: the host's socket
    // is told, as XEmbed has it, so a host that moves its focus on does.
    GdkWindow* socket = gtk_plug_get_socket_window (GTK_PLUG (c.plug));
    if (! take && socket != nullptr && c.lastKey != Client::LastKey::other && g_get_monotonic_time() - c.lastKeyAt < keyReturnUs)
        sendXEmbed (display, gdk_x11_window_get_xid (socket), c.lastKey == Client::LastKey::tab ? xembedFocusNext : xembedFocusPrev);
    XFlush (display);
    gdk_x11_display_error_trap_pop_ignored (gdkDisplay);
    activate (c, take);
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

    auto& c = *static_cast<Client*> (client);
    auto* gdkDisplay = gtk_widget_get_display (widget);
    auto* display = gdk_x11_display_get_xdisplay (gdkDisplay);
    const ::Window host = c.hostFocus != 0 ? c.hostFocus : hostTopLevel (display, c);
    if (host == 0)
        return FALSE;

    gdk_x11_display_error_trap_push (gdkDisplay);
    XSetInputFocus (display, host, RevertToParent, CurrentTime);
    XFlush (display);
    gdk_x11_display_error_trap_pop_ignored (gdkDisplay);

    // The key is sent to the host's window itself, with the modifiers it came with, rather than
    // played on the keyboard: played, it would go to the window under the pointer (the face, in a
    // host whose window holds it) and round again.
    XKeyEvent key {};
    key.display = display;
    key.window = host;
    key.root = gdk_x11_window_get_xid (gdk_screen_get_root_window (gtk_widget_get_screen (widget)));
    key.time = event->time;
    key.state = event->state & 0x1fff;   // the core protocol's modifier and button bits
    key.keycode = event->hardware_keycode;
    key.same_screen = True;
    forgetOldKeys (c);
    c.handedKeys.push_back ({ key.keycode, g_get_monotonic_time() });

    struct Handed
    {
        guint64 client;
        XKeyEvent key;
    };
    // A toolkit drops keys that reach it before it has taken in the focus it was given.
    g_timeout_add (keyHandDelayMs, +[] (gpointer data) -> gboolean
    {
        auto* h = static_cast<Handed*> (data);
        const Client* c = findClient (h->client);
        if (c != nullptr && c->plug != nullptr)
        {
            auto* gdkDisplay = gtk_widget_get_display (c->plug);
            gdk_x11_display_error_trap_push (gdkDisplay);
            // Event mask 0: the event goes to the program that made the window, whatever it selected.
            for (const int type : { KeyPress, KeyRelease })
            {
                XEvent e {};
                e.xkey = h->key;
                e.xkey.type = type;
                XSendEvent (h->key.display, h->key.window, False, 0, &e);
            }
            XFlush (h->key.display);
            gdk_x11_display_error_trap_pop_ignored (gdkDisplay);
        }
        delete h;
        return G_SOURCE_REMOVE;
    }, new Handed { c.id, key });
    return TRUE;
}

gboolean onReturnedKey (GtkWidget*, GdkEventKey* event, gpointer client)
{
    auto& c = *static_cast<Client*> (client);
    forgetOldKeys (c);
    if (event->send_event)
    {
        const auto code = static_cast<unsigned int> (event->hardware_keycode);
        const auto it = std::find_if (c.handedKeys.begin(), c.handedKeys.end(), [code] (const auto& k) { return k.first == code; });
        // The host has had this key: its copy back is dropped (the release with it).
        if (it != c.handedKeys.end())
        {
            if (event->type == GDK_KEY_RELEASE)
                c.handedKeys.erase (it);
            return TRUE;
        }
    }

    // A key the user typed into the face: its window is the active one from now (before the page
    // moves its focus, so a screen reader hears of that move).
    if (event->type == GDK_KEY_PRESS)
    {
        activate (c, true);
        c.lastKey = event->keyval == GDK_KEY_ISO_Left_Tab || (event->keyval == GDK_KEY_Tab && (event->state & GDK_SHIFT_MASK) != 0)
                        ? Client::LastKey::backTab
                        : event->keyval == GDK_KEY_Tab ? Client::LastKey::tab : Client::LastKey::other;
        c.lastKeyAt = g_get_monotonic_time();
    }
    return FALSE;
}

} // namespace webview
