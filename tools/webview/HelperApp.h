#pragma once

// crestel-webview's parts, around the one App: the frames and their dispatch (Frames.cpp), the
// page's file server (PageFiles.cpp), the web view and its page (View.cpp), the keyboard between
// the host and the face (Keys.cpp), and the program (WebViewHelper.cpp).

#include "BwWebPipe.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <jsc/jsc.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace webview
{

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

extern App app;

/** Ends the main loop with `code`; the first reason given is the one kept. */
void quit (bw::pipe::Exit code);

bool startsWith (const std::string& s, const std::string& prefix);

//============================================================================== Frames.cpp
/** Writes all of `data` to the plug-in, retrying after interruptions and partial writes. */
bool writeAll (const char* data, std::size_t size);
/** Sends `message` (a JS object) as a frame's JSON with `body`; a write failure ends the program
    (Exit::writeFailed): the plug-in no longer reads what the page says. */
void send (JSCValue* message, std::string_view body = {});
/** Sets a property of an outgoing message, taking the value. */
void set (JSCValue* m, const char* name, JSCValue* v);
JSCValue* number (double v);
JSCValue* string (const char* v);
/** Starts an outgoing message {"t": type}. */
JSCValue* message (const char* type);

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

bool isUtf8 (std::string_view s);

/** Reads the plug-in's socket and acts on each whole frame. */
gboolean onSocket (gint fd, GIOCondition, gpointer);

//============================================================================== PageFiles.cpp
/** A file the page asks for: passed on to the plug-in as a "request" frame. */
void onSchemeRequest (WebKitURISchemeRequest* request, gpointer);
/** The plug-in's "resource" frame: finishes the request it answers. */
void answerRequest (const Fields& f, const std::string& body);
/** Fails every request still waiting (the plug-in is gone). */
void failPendingRequests();

//============================================================================== View.cpp
/** The "init" frame: makes the web view in its plug, or says why it cannot. */
void handleInit (const Fields& f);

//============================================================================== Keys.cpp
/** The page's "take"/"give" for the keyboard. */
void onKeysMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer);
/** A key the page left unused (WebKit hands it back to GTK once the page has seen it) is the
    host's: the keyboard goes back to the host's window and the key is played again there, so the
    host's shortcuts and transport keys work after a click in the face. Modifiers wait for the key
    they go with, so Shift with an arrow still reaches a knob. */
gboolean onUnusedKey (GtkWidget* widget, GdkEventKey* event, gpointer);

} // namespace webview
