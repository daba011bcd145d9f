// crestel-webview: shows the plug-in's face in WebKitGTK, in a process of its own, and talks to the
// plug-in over one socket in the frames of BwWebPipe.h. The plug-in embeds the GtkPlug it reports.

#include "BwWebPipe.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>
#include <jsc/jsc.h>
#include <glib-unix.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef Status   // Xlib's macro would hide bw::pipe::Reader::Status

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace
{

// Defines window.__JUCE__ in each page before its own scripts run.
const char* const pageBridge = R"JS(
(function () {
    "use strict";
    const handler = window.webkit.messageHandlers.__JUCE__;
    const postMessage = text => handler.postMessage (String (text));
    const listeners = new Map();   // event id -> Map (n -> function), in the order added
    const counters = new Map();

    const backend = {
        addEventListener (eventId, fn)
        {
            const id = String (eventId);
            const n = counters.has (id) ? counters.get (id) : 0;
            counters.set (id, n + 1);
            if (! listeners.has (id))
                listeners.set (id, new Map());
            listeners.get (id).set (n, fn);
            return [id, n];
        },
        removeEventListener (token)
        {
            if (! Array.isArray (token) || token.length !== 2)
                return;
            const forId = listeners.get (String (token[0]));
            if (forId !== undefined)
                forId.delete (token[1]);
        },
        emitEvent (eventId, object)
        {
            postMessage (JSON.stringify ({ eventId: eventId, payload: object }));
        },
        emitByBackend (eventId, jsonText)
        {
            const forId = listeners.get (String (eventId));
            if (forId === undefined)
                return;
            const data = JSON.parse (jsonText);
            // One failing listener must not keep the event from the others.
            for (const fn of Array.from (forId.values()))
            {
                try { fn (data); }
                catch (e) { console.error (e); }
            }
        }
    };

    // The keyboard is the host's until a control of the face takes focus (a knob pressed, a
    // field opened, a control reached with Tab); the helper asks for it then and gives it back.
    const keys = window.webkit.messageHandlers.__bwkeys__;
    document.addEventListener ("focusin", e =>
    {
        if (e.target !== document.body && e.target !== document.documentElement)
            keys.postMessage ("take");
    }, true);
    // A press on the control that already has focus (after a key went back to the host) asks
    // for the keyboard again: no focusin comes then.
    document.addEventListener ("pointerdown", e =>
    {
        const a = document.activeElement;
        if (a !== null && a !== document.body && a !== document.documentElement && a.contains (e.target))
            keys.postMessage ("take");
    }, true);
    document.addEventListener ("focusout", e =>
    {
        if (e.relatedTarget === null)
            keys.postMessage ("give");
    }, true);

    // Space and Enter press a control only when the keyboard took the user there (Tab); after a
    // mouse click they are the host's, like every key the page leaves unused.
    window.addEventListener ("keydown", e =>
    {
        if (e.key !== " " && e.key !== "Enter")
            return;
        const a = document.activeElement;
        if (a === null || a === document.body || a.tagName === "INPUT" || a.isContentEditable || a.matches (":focus-visible"))
            return;
        a.blur();
    }, true);

    window.__JUCE__ = {
        postMessage: postMessage,
        initialisationData: {
            __juce__platform: ["linux"],
            __juce__functions: [],
            __juce__registeredGlobalEventIds: [],
            __juce__sliders: [],
            __juce__toggles: [],
            __juce__comboBoxes: []
        },
        backend: backend
    };
}) ();
)JS";

// Only the face's own files may be loaded into the page; inline script and data/blob URLs stay usable.
const char* const contentSecurityPolicy = "default-src juce: 'unsafe-inline' data: blob:";

const char* const bridgeName = "__JUCE__";

// How long a key the page left unused waits before it is played again in the host's window.
const guint keyReplayDelayMs = 50;

struct App
{
    int fd = -1;
    bw::pipe::Reader reader;
    GMainLoop* loop = nullptr;
    bw::pipe::Exit exitCode = bw::pipe::Exit::closed;
    JSCContext* json = nullptr;   // parses incoming frames and writes outgoing ones
    WebKitSettings* settings = nullptr;

    bool initialised = false;
    std::string root;
    WebKitWebContext* context = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* plug = nullptr;
    unsigned long hostFocus = 0;   // the host's window that had the keyboard before a click in the face

    guint64 nextRequest = 1;
    std::map<guint64, WebKitURISchemeRequest*> requests;   // each holds a reference
};

App app;

void quit (bw::pipe::Exit code)
{
    if (g_main_loop_is_running (app.loop))
    {
        app.exitCode = code;
        g_main_loop_quit (app.loop);
    }
}

bool startsWith (const std::string& s, const std::string& prefix)
{
    return s.compare (0, prefix.size(), prefix) == 0;
}

//==============================================================================
/** Writes all of `data`, retrying after interruptions and partial writes. */
bool writeAll (const char* data, size_t size)
{
    while (size > 0)
    {
        const auto done = ::write (app.fd, data, size);
        if (done < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += done;
        size -= static_cast<size_t> (done);
    }
    return true;
}

/** Sends `message` (a JS object) as a frame's JSON with `body`; a write failure ends the program
    (Exit::writeFailed): the plug-in no longer reads what the page says. */
void send (JSCValue* message, std::string_view body = {})
{
    char* text = jsc_value_to_json (message, 0);
    std::string frame;
    const bool encoded = text != nullptr && bw::pipe::encode (frame, text, body);
    g_free (text);
    g_object_unref (message);

    if (! encoded)
        return;
    if (! writeAll (frame.data(), frame.size()))
        quit (bw::pipe::Exit::writeFailed);
}

/** Sets a property of an outgoing message, taking the value. */
void set (JSCValue* m, const char* name, JSCValue* v)
{
    jsc_value_object_set_property (m, name, v);
    g_object_unref (v);
}

JSCValue* number (double v) { return jsc_value_new_number (app.json, v); }
JSCValue* string (const char* v) { return jsc_value_new_string (app.json, v != nullptr ? v : ""); }

/** Starts an outgoing message {"t": type}. */
JSCValue* message (const char* type)
{
    auto* m = jsc_value_new_object (app.json, nullptr, nullptr);
    set (m, "t", string (type));
    return m;
}

//==============================================================================
/** The fields of one incoming frame's JSON object; every getter fails on a missing or mistyped field. */
class Fields
{
public:
    explicit Fields (JSCValue* o) : object (o) {}

    bool string (const char* name, std::string& out) const
    {
        auto* v = jsc_value_object_get_property (object, name);
        const bool ok = jsc_value_is_string (v);
        if (ok)
        {
            char* s = jsc_value_to_string (v);
            out = s;
            g_free (s);
        }
        g_object_unref (v);
        return ok;
    }

    bool number (const char* name, double& out) const
    {
        auto* v = jsc_value_object_get_property (object, name);
        const bool ok = jsc_value_is_number (v);
        if (ok)
            out = jsc_value_to_double (v);
        g_object_unref (v);
        return ok;
    }

    bool has (const char* name) const { return jsc_value_object_has_property (object, name); }

private:
    JSCValue* object;
};

bool isUtf8 (std::string_view s)
{
    return g_utf8_validate (s.data(), static_cast<gssize> (s.size()), nullptr);
}

//==============================================================================
void failRequest (WebKitURISchemeRequest* request, const char* why)
{
    GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error (request, error);
    g_error_free (error);
}

// A MIME type as it may appear in a Content-Type header: "type/subtype", parameters allowed.
bool isMimeType (const std::string& m)
{
    if (m.empty() || m.find ('/') == std::string::npos || m.front() == '/')
        return false;
    for (auto c : m)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

void onSchemeRequest (WebKitURISchemeRequest* request, gpointer)
{
    const char* uri = webkit_uri_scheme_request_get_uri (request);
    GUri* parsed = uri != nullptr ? g_uri_parse (uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;

    // Only the face's own origin is served; other hosts on the scheme get nothing.
    if (parsed == nullptr || ! startsWith (uri, app.root))
    {
        if (parsed != nullptr)
            g_uri_unref (parsed);
        failRequest (request, "not found");
        return;
    }

    std::string path = g_uri_get_path (parsed);
    if (path.empty())
        path = "/";
    if (const char* query = g_uri_get_query (parsed))
        path.append ("?").append (query);
    g_uri_unref (parsed);

    const auto n = app.nextRequest++;
    app.requests[n] = WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request));

    auto* m = message ("request");
    set (m, "req", number (static_cast<double> (n)));
    set (m, "path", string (path.c_str()));
    send (m);
}

void answerRequest (const Fields& f, const std::string& body)
{
    double req = 0, status = 0;
    if (! f.number ("req", req) || ! f.number ("status", status))
        return;

    const auto it = req >= 1 && req < static_cast<double> (app.nextRequest) ? app.requests.find (static_cast<guint64> (req))
                                                                             : app.requests.end();
    if (it == app.requests.end() || static_cast<double> (it->first) != req)
        return;

    auto* request = it->second;
    app.requests.erase (it);

    std::string mime;
    if (status != 200 || ! f.string ("mime", mime) || ! isMimeType (mime))
    {
        failRequest (request, "not found");
        g_object_unref (request);
        return;
    }

    GBytes* bytes = g_bytes_new (body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes (bytes);
    g_bytes_unref (bytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new (stream, static_cast<gint64> (body.size()));
    webkit_uri_scheme_response_set_status (response, 200, "OK");
    webkit_uri_scheme_response_set_content_type (response, mime.c_str());

    SoupMessageHeaders* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append (headers, "Content-Type", mime.c_str());
    soup_message_headers_append (headers, "Cache-Control", "no-store");
    soup_message_headers_append (headers, "Content-Security-Policy", contentSecurityPolicy);
    webkit_uri_scheme_response_set_http_headers (response, headers);   // takes the headers

    webkit_uri_scheme_request_finish_with_response (request, response);
    g_object_unref (response);
    g_object_unref (stream);
    g_object_unref (request);
}

void failPendingRequests()
{
    for (auto& [n, request] : app.requests)
    {
        failRequest (request, "closed");
        g_object_unref (request);
    }
    app.requests.clear();
}

//==============================================================================
void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value (result);
    if (! jsc_value_is_string (value))
        return;

    char* text = jsc_value_to_string (value);
    send (message ("event"), text);
    g_free (text);
}

gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;

    auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
    const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));

    if (uri != nullptr && startsWith (uri, app.root))
        return FALSE;

    webkit_policy_decision_ignore (decision);
    return TRUE;
}

void onLoadChanged (WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;

    auto* m = message ("loaded");
    set (m, "url", string (webkit_web_view_get_uri (view)));
    send (m);
}

void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason, gpointer)
{
    quit (bw::pipe::Exit::webProcessEnded);
}

void onPlugRealized (GtkWidget* plug, gpointer)
{
    auto* m = message ("plug");
    set (m, "window", number (static_cast<double> (gtk_plug_get_id (GTK_PLUG (plug)))));
    send (m);
}

//==============================================================================
void evalFinished (GObject* source, GAsyncResult* result, gpointer data)
{
    auto* n = static_cast<double*> (data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (source), result, &error);

    auto* m = message ("result");
    set (m, "n", number (*n));
    delete n;

    if (value == nullptr)
    {
        set (m, "ok", jsc_value_new_boolean (app.json, false));
        send (m, error != nullptr ? error->message : "failed");
        g_clear_error (&error);
        return;
    }

    std::string text = "null";
    bool ok = true;
    if (! jsc_value_is_undefined (value))
    {
        if (char* json = jsc_value_to_json (value, 0))
        {
            text = json;
            g_free (json);
        }
        else if (JSCException* e = jsc_context_get_exception (jsc_value_get_context (value)))
        {
            // A value JSON cannot hold, such as a cyclic object.
            ok = false;
            text = jsc_exception_get_message (e);
            jsc_context_clear_exception (jsc_value_get_context (value));
        }
    }
    g_object_unref (value);

    set (m, "ok", jsc_value_new_boolean (app.json, ok));
    send (m, text);
}

void emitFinished (GObject* source, GAsyncResult* result, gpointer)
{
    // The page may not be ready, or may have no listener; neither is the plug-in's concern.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish (WEBKIT_WEB_VIEW (source), result, nullptr))
        g_object_unref (value);
}

//==============================================================================
/** The host's top-level window around the plug: the ancestor a window manager manages, else the
    child of the root; 0 while the plug is not embedded. */
::Window hostTopLevel (::Display* display)
{
    GdkWindow* socket = app.plug != nullptr ? gtk_plug_get_socket_window (GTK_PLUG (app.plug)) : nullptr;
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
void takeKeyboard (bool take)
{
    if (app.plug == nullptr || ! gtk_widget_get_realized (app.plug))
        return;

    auto* gdkDisplay = gtk_widget_get_display (app.plug);
    auto* display = gdk_x11_display_get_xdisplay (gdkDisplay);
    const ::Window own = gdk_x11_window_get_xid (gtk_widget_get_window (app.plug));
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus (display, &focus, &revert);

    gdk_x11_display_error_trap_push (gdkDisplay);
    if (take && focus != own)
    {
        if (focus > PointerRoot)
            app.hostFocus = focus;
        XSetInputFocus (display, own, RevertToParent, CurrentTime);
    }
    else if (! take && focus == own)
    {
        const ::Window host = app.hostFocus != 0 ? app.hostFocus : hostTopLevel (display);
        if (host != 0)
            XSetInputFocus (display, host, RevertToParent, CurrentTime);
    }
    XFlush (display);
    gdk_x11_display_error_trap_pop_ignored (gdkDisplay);
}

void onKeysMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value (result);
    if (! jsc_value_is_string (value))
        return;
    char* text = jsc_value_to_string (value);
    takeKeyboard (std::strcmp (text, "take") == 0);
    g_free (text);
}

/** A key the page left unused (WebKit hands it back to GTK once the page has seen it) is the
    host's: the keyboard goes back to the host's window and the key is played again there, so the
    host's shortcuts and transport keys work after a click in the face. Modifiers wait for the key
    they go with, so Shift with an arrow still reaches a knob. */
gboolean onUnusedKey (GtkWidget* widget, GdkEventKey* event, gpointer)
{
    if (event->type != GDK_KEY_PRESS || event->is_modifier)
        return FALSE;

    auto* gdkDisplay = gtk_widget_get_display (widget);
    auto* display = gdk_x11_display_get_xdisplay (gdkDisplay);
    const ::Window host = app.hostFocus != 0 ? app.hostFocus : hostTopLevel (display);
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

/** Gives the window and everything in it the page's background until the page paints, so the
    window never shows the theme's light grey on opening. */
void paintBackground (GtkWidget* window, const GdkRGBA& colour)
{
    gchar* rgb = gdk_rgba_to_string (&colour);
    gchar* css = g_strdup_printf ("* { background-color: %s; background-image: none; }", rgb);
    auto* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data (provider, css, -1, nullptr))
        gtk_style_context_add_provider (gtk_widget_get_style_context (window), GTK_STYLE_PROVIDER (provider),
                                        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref (provider);
    g_free (css);
    g_free (rgb);
}

/** Makes the web view in its plug; false, with the reason in `why`, when it cannot be made. */
bool createView (const std::string& background, const std::string& dataDir, std::string& why)
{
    // WebKit would only fail later, out of sight, on a data folder it cannot write.
    if (! dataDir.empty() && g_mkdir_with_parents (dataDir.c_str(), 0700) != 0)
    {
        why = "its data folder " + dataDir + " cannot be made: " + std::strerror (errno);
        return false;
    }
    if (! dataDir.empty() && ::access (dataDir.c_str(), W_OK | X_OK) != 0)
    {
        why = "its data folder " + dataDir + " cannot be written: " + std::strerror (errno);
        return false;
    }

    WebKitWebsiteDataManager* data = nullptr;
    if (dataDir.empty())
    {
        data = webkit_website_data_manager_new_ephemeral();
    }
    else
    {
        gchar* dataPath = g_build_filename (dataDir.c_str(), "data", nullptr);
        gchar* cachePath = g_build_filename (dataDir.c_str(), "cache", nullptr);
        data = webkit_website_data_manager_new ("base-data-directory", dataPath, "base-cache-directory", cachePath, nullptr);
        g_free (dataPath);
        g_free (cachePath);
    }

    if (data == nullptr)
    {
        why = "no website data manager";
        return false;
    }
    app.context = webkit_web_context_new_with_website_data_manager (data);
    g_object_unref (data);
    if (app.context == nullptr)
    {
        why = "no web context";
        return false;
    }

    const std::string scheme = app.root.substr (0, app.root.find (':'));
    webkit_web_context_register_uri_scheme (app.context, scheme.c_str(), onSchemeRequest, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager (app.context);
    webkit_security_manager_register_uri_scheme_as_secure (security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, scheme.c_str());

    auto* content = webkit_user_content_manager_new();
    auto* script = webkit_user_script_new (pageBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script (content, script);
    webkit_user_script_unref (script);
    // Connected before registering, so no message can slip through in between.
    g_signal_connect (content, "script-message-received::__JUCE__", G_CALLBACK (onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler (content, bridgeName);
    g_signal_connect (content, "script-message-received::__bwkeys__", G_CALLBACK (onKeysMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler (content, "__bwkeys__");

    auto* settings = app.settings;
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls (settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls (settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically (settings, FALSE);

    app.view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                              "web-context", app.context,
                                              "user-content-manager", content,
                                              "settings", settings,
                                              nullptr));
    g_object_unref (content);

    GdkRGBA colour { 1.0, 1.0, 1.0, 1.0 };
    if (! background.empty() && ! gdk_rgba_parse (&colour, background.c_str()))
        std::fprintf (stderr, "crestel-webview: ignoring background \"%s\"\n", background.c_str());
    colour.alpha = 1.0;
    webkit_web_view_set_background_color (app.view, &colour);

    g_signal_connect (app.view, "decide-policy", G_CALLBACK (onDecidePolicy), nullptr);
    g_signal_connect (app.view, "load-changed", G_CALLBACK (onLoadChanged), nullptr);
    g_signal_connect (app.view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), nullptr);
    // After the view's own handler, which passes a key on only when the page has not used it.
    g_signal_connect_after (app.view, "key-press-event", G_CALLBACK (onUnusedKey), nullptr);

    app.plug = gtk_plug_new (0);
    // The plug goes when its host window does; the pointer must not outlive it.
    g_object_add_weak_pointer (G_OBJECT (app.plug), reinterpret_cast<gpointer*> (&app.plug));
    paintBackground (app.plug, colour);
    g_signal_connect (app.plug, "realize", G_CALLBACK (onPlugRealized), nullptr);
    gtk_container_add (GTK_CONTAINER (app.plug), GTK_WIDGET (app.view));
    gtk_widget_show_all (app.plug);
    return true;
}

// The root must be "<scheme>://<host>/..." on a scheme of our own, never one WebKit already serves.
bool acceptRoot (std::string root)
{
    GUri* uri = g_uri_parse (root.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr)
        return false;

    const std::string scheme = g_uri_get_scheme (uri);
    const bool hasHost = g_uri_get_host (uri) != nullptr && *g_uri_get_host (uri) != 0;
    g_uri_unref (uri);

    for (const char* builtIn : { "http", "https", "file", "data", "blob", "about", "javascript", "ws", "wss",
                                 "resource", "webkit", "ftp" })
        if (scheme == builtIn)
            return false;

    if (! hasHost)
        return false;

    if (root.back() != '/')
        root += '/';   // so "juce://host" cannot admit "juce://hostile/"
    app.root = root;
    return true;
}

/** Tells the plug-in that the window cannot be shown, and why; it closes the connection then. */
void reportFailure (const char* stage, const std::string& why)
{
    auto* m = message ("failed");
    set (m, "stage", string (stage));
    set (m, "why", string (why.c_str()));
    send (m);
}

void handleInit (const Fields& f)
{
    std::string root, background, dataDir;
    const char* refused = nullptr;
    if (! f.string ("root", root))
        refused = "no root address";
    else if (f.has ("background") && ! f.string ("background", background))
        refused = "the background is not text";
    else if (f.has ("dataDir") && ! f.string ("dataDir", dataDir))
        refused = "the data folder is not text";
    else if (! dataDir.empty() && ! g_path_is_absolute (dataDir.c_str()))
        refused = "the data folder is not an absolute path";
    else if (! acceptRoot (root))
        refused = "the root is not an address with a host on a scheme of the plug-in's own";

    if (refused != nullptr)
    {
        reportFailure (bw::pipe::failedInit, refused);
        return;
    }

    std::string why;
    app.initialised = createView (background, dataDir, why);
    if (! app.initialised)
        reportFailure (bw::pipe::failedView, why);
}

//==============================================================================
/** Acts on one frame; anything malformed or unknown is dropped without a word. */
void handleFrame (const bw::pipe::Frame& frame)
{
    if (frame.json.find ('\0') != std::string::npos || ! isUtf8 (frame.json))
        return;

    JSCValue* parsed = jsc_value_new_from_json (app.json, frame.json.c_str());
    if (jsc_context_get_exception (app.json) != nullptr)
        jsc_context_clear_exception (app.json);
    if (parsed == nullptr)
        return;

    std::string type;
    const Fields f (parsed);
    if (jsc_value_is_object (parsed) && ! jsc_value_is_array (parsed) && f.string ("t", type))
    {
        double n = 0;
        std::string s;

        if (type == "ping")
        {
            if (f.number ("n", n))
            {
                auto* m = message ("pong");
                set (m, "n", number (n));
                send (m);
            }
        }
        else if (! app.initialised)
        {
            if (type == "init")
                handleInit (f);
        }
        else if (type == "load")
        {
            if (f.string ("url", s) && startsWith (s, app.root))
                webkit_web_view_load_uri (app.view, s.c_str());
        }
        else if (type == "emit")
        {
            if (f.string ("id", s) && isUtf8 (frame.body))
            {
                GVariantBuilder args;
                g_variant_builder_init (&args, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add (&args, "{sv}", "id", g_variant_new_string (s.c_str()));
                g_variant_builder_add (&args, "{sv}", "json", g_variant_new_string (frame.body.c_str()));
                webkit_web_view_call_async_javascript_function (app.view,
                                                                "window.__JUCE__.backend.emitByBackend (id, json);", -1,
                                                                g_variant_builder_end (&args), nullptr, nullptr,
                                                                nullptr, emitFinished, nullptr);
            }
        }
        else if (type == "eval")
        {
            if (f.number ("n", n))
            {
                if (isUtf8 (frame.body))
                {
                    webkit_web_view_evaluate_javascript (app.view, frame.body.data(), static_cast<gssize> (frame.body.size()),
                                                         nullptr, nullptr, nullptr, evalFinished, new double (n));
                }
                else
                {
                    auto* m = message ("result");
                    set (m, "n", number (n));
                    set (m, "ok", jsc_value_new_boolean (app.json, false));
                    send (m, "script is not UTF-8");
                }
            }
        }
        else if (type == "resource")
        {
            answerRequest (f, frame.body);
        }
    }
    g_object_unref (parsed);
}

gboolean onSocket (gint fd, GIOCondition, gpointer)
{
    char buffer[65536];
    const auto got = ::read (fd, buffer, sizeof (buffer));

    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return G_SOURCE_CONTINUE;

    if (got <= 0)
    {
        quit (bw::pipe::Exit::closed);
        return G_SOURCE_REMOVE;
    }

    app.reader.feed (buffer, static_cast<size_t> (got));

    bw::pipe::Frame frame;
    for (;;)
    {
        const auto status = app.reader.next (frame);
        if (status == bw::pipe::Reader::Status::needMore)
            return G_SOURCE_CONTINUE;
        if (status == bw::pipe::Reader::Status::broken)
        {
            quit (bw::pipe::Exit::brokenFrames);
            return G_SOURCE_REMOVE;
        }

        handleFrame (frame);
        if (! g_main_loop_is_running (app.loop))
            return G_SOURCE_REMOVE;
    }
}

} // namespace

//==============================================================================
int main (int argc, char** argv)
{
    int fd = -1;
    if (argc == 3 && std::strcmp (argv[1], "--fd") == 0)
    {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol (argv[2], &end, 10);
        if (errno == 0 && end != argv[2] && *end == 0 && v >= 0 && v <= 65535)
            fd = static_cast<int> (v);
    }
    if (fd < 0 || ::fcntl (fd, F_GETFD) < 0)
    {
        std::fprintf (stderr, "usage: crestel-webview --fd N   (N: a connected socket)\n");
        return static_cast<int> (bw::pipe::Exit::usage);
    }

    // Whatever else the host left open (its devices, its sockets) is not ours to hold.
    if (fd == 3)
        ::close_range (4, ~0u, 0);

    // WebKit's own processes must not hold the socket open after we are gone.
    ::fcntl (fd, F_SETFD, FD_CLOEXEC);
    std::signal (SIGPIPE, SIG_IGN);

    gdk_set_allowed_backends ("x11");
    ::setenv ("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

    app.fd = fd;
    if (! gtk_init_check (nullptr, nullptr))
    {
        std::fprintf (stderr, "crestel-webview: no X11 display\n");
        std::string frame;
        bw::pipe::encode (frame, R"({"t":"failed","stage":"view","why":"no X11 display"})");
        writeAll (frame.data(), frame.size());
        return static_cast<int> (bw::pipe::Exit::noDisplay);
    }

    // WebKit must set itself up on this thread before JavaScriptCore is used on its own, or no page
    // ever loads; its first object does that.
    app.settings = webkit_settings_new();
    app.json = jsc_context_new();
    app.loop = g_main_loop_new (nullptr, FALSE);

    g_unix_fd_add (fd, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), onSocket, nullptr);
    // The plug-in ends a helper it no longer needs with SIGTERM: the page's requests and the plug
    // are let go as on a closed connection.
    g_unix_signal_add (SIGTERM, +[] (gpointer) -> gboolean
    {
        quit (bw::pipe::Exit::terminated);
        return G_SOURCE_REMOVE;
    }, nullptr);
    g_main_loop_run (app.loop);

    failPendingRequests();
    if (app.plug != nullptr)
        gtk_widget_destroy (app.plug);

    ::close (fd);
    return static_cast<int> (app.exitCode);
}


