#pragma once

// crestel-webview's parts, around the one App and its connections: the frames and their dispatch
// (Frames.cpp), the page's file server (PageFiles.cpp), the web view and its page (View.cpp), the
// keyboard between the host and the face (Keys.cpp), what assistive technology meets (Access.cpp),
// and the program (WebViewHelper.cpp).
//
// One helper serves every window of the plug-in in a host process. The plug-in starts it on one
// connection (fd 3) and hands it a connection of its own for each window, passed over an existing
// connection with an "attach" frame. Every connection may show one page; the views of one data
// folder share a web context, and so one web process and one network process.

#include "BwWebPipe.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <jsc/jsc.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace webview
{

/** One connection from the plug-in, with the page it shows once it has sent "init". */
struct Client
{
    guint64 id = 0;     // its key in app.clients
    int fd = -1;
    guint source = 0;   // the main loop's watch on fd
    bw::pipe::Reader reader;
    std::deque<int> passed;   // descriptors received on this connection, each for one "attach" frame
    bool first = false;       // the connection the program was started on: it ends with it
    bool dropped = false;     // a write failed or its frames broke: it goes at the next idle moment

    bool initialised = false;
    std::string root;
    WebKitWebContext* context = nullptr;   // app.contexts holds it
    WebKitWebView* view = nullptr;   // in the plug; cleared when it is destroyed
    GtkWidget* plug = nullptr;       // cleared when it is destroyed (it goes with the host's window)
    unsigned long hostFocus = 0;     // the host's window that had the keyboard before a click in the face
    enum class LastKey { other, tab, backTab } lastKey = LastKey::other;   // the last key typed into the face
    gint64 lastKeyAt = 0;                                                  // and when (monotonic, µs)
    std::deque<std::pair<unsigned int, gint64>> handedKeys;   // key codes given to the host lately, and when (monotonic, µs)
    std::deque<gint64> pageEnds;     // when the page's web process ended lately (monotonic, µs)
    bool pageGivenUp = false;        // it ended too often: the page is not loaded again
    gint64 pingSentAt = 0;           // when the page was asked the unanswered ping (monotonic, µs); 0: none
    guint64 pingSerial = 0;          // the number of the latest ping, so a late answer to an older one is known
    gint64 hungAt = 0;               // when its web process was ended because a page stopped answering; 0: not
    std::deque<gint64> hangs;        // when its page was loaded again after one stopped answering (monotonic, µs)
    bool tellHang = false;           // the page loading now is to say it was loaded again

    guint64 nextRequest = 1;
    std::map<guint64, WebKitURISchemeRequest*> requests;   // each holds a reference
};

struct App
{
    GMainLoop* loop = nullptr;
    bw::pipe::Exit exitCode = bw::pipe::Exit::closed;
    JSCContext* json = nullptr;   // parses incoming frames and writes outgoing ones
    WebKitSettings* settings = nullptr;

    std::map<guint64, std::unique_ptr<Client>> clients;   // by id; an id is never used twice
    guint64 nextClient = 1;
    /** The web contexts, by data folder and scheme; kept until the program ends. */
    std::map<std::string, WebKitWebContext*> contexts;
    guint pageWatch = 0;   // the timer that pings the pages, from the first view on
};

/** How often each page is pinged, and how long it has to answer: long enough that a machine with
    every core busy never trips it, short enough that a user does not give up on the window first. */
inline constexpr int pingEveryMs = 2000;
inline constexpr int pingLimitMs = 10000;
/** A page loaded again after not answering this many times within `pageHangWindowMs` is given up. */
inline constexpr int maxPageHangs = 3;
inline constexpr int pageHangWindowMs = 120000;

extern App app;

/** Ends the main loop with `code`; the first reason given is the one kept. */
void quit (bw::pipe::Exit code);

bool startsWith (const std::string& s, const std::string& prefix);

/** Takes a connected socket as a new connection; its id, or 0 when it cannot be watched. */
guint64 addClient (int fd, bool first);
/** The connection with this id while it is open, else nullptr. */
Client* findClient (guint64 id);
/** The connection whose page is in `view`, else nullptr. */
Client* clientOf (WebKitWebView* view);
/** Lets a connection go at the next idle moment (never from inside one of its own callbacks); the
    first connection ends the program instead, with `code`. */
void dropClient (Client& c, bw::pipe::Exit code);
/** Closes a connection now: its requests fail, its window goes, its socket closes. */
void closeClient (guint64 id);

//============================================================================== Frames.cpp
/** Writes all of `data` to `fd`, retrying after interruptions and partial writes. */
bool writeAll (int fd, const char* data, std::size_t size);
/** Sends `message` (a JS object) to `c` as a frame's JSON with `body`; a write failure drops the
    connection (the first one ends the program as Exit::writeFailed): that window no longer reads. */
void send (Client& c, JSCValue* message, std::string_view body = {});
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

/** Reads bytes, and descriptors passed with them, from `fd` without waiting: the bytes read (0 at
    the end of the stream, -1 with errno set); the descriptors go to `passed`, at most `maxPassed`
    waiting there, any more are closed. */
long receive (int fd, char* buffer, std::size_t size, std::deque<int>& passed);
/** The most descriptors one connection may have waiting for their "attach" frames. */
inline constexpr std::size_t maxPassed = 16;

/** Reads a connection's socket (the id is the data) and acts on each whole frame. */
gboolean onSocket (gint fd, GIOCondition, gpointer id);

//============================================================================== PageFiles.cpp
/** A file the page asks for: passed on to its window's plug-in as a "request" frame. */
void onSchemeRequest (WebKitURISchemeRequest* request, gpointer);
/** The plug-in's "resource" frame: finishes the request it answers. */
void answerRequest (Client& c, const Fields& f, const std::string& body);
/** Fails every request of `c` still waiting (its window is gone). */
void failPendingRequests (Client& c);

//============================================================================== View.cpp
/** The "init" frame: makes the connection's web view in its plug, or says why it cannot. */
void handleInit (Client& c, const Fields& f);
/** Lets the connection's window go: the plug and the view in it. */
void destroyView (Client& c);

//============================================================================== Access.cpp
/** Lists a window's plug under the helper's application for assistive technology. */
void listWindow (GtkWidget* plug);
/** Says a window's plug is the active window, or no longer is, to assistive technology. */
void markWindowActive (GtkWidget* plug, bool active);
/** Takes a window's plug off that list (before it is destroyed). */
void unlistWindow (GtkWidget* plug);

//============================================================================== Keys.cpp
/** The page's "take"/"give" for the keyboard (the connection is the data). */
void onKeysMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer client);
/** A key the page left unused (WebKit hands it back to GTK once the page has seen it) is the
    host's: the keyboard goes back to the host's window and the key is sent there with its
    modifiers, so the host's shortcuts and transport keys work after a click in the face. */
gboolean onUnusedKey (GtkWidget* widget, GdkEventKey* event, gpointer client);
/** Before the page sees a key: a copy of one given to the host, sent back by the host's window
    (a GtkSocket passes the keys it gets to its plug), is dropped; any other press makes the face's
    window the active one and is remembered (a Tab that then leaves the page is passed on to the
    host's socket as XEmbed's focus next or previous). */
gboolean onReturnedKey (GtkWidget* widget, GdkEventKey* event, gpointer client);

} // namespace webview
