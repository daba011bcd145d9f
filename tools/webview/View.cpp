// A window's web view in its GtkPlug: made on its connection's "init", with the page's bridge
// script, its own scheme, and the signals that report the page's events, loads and end to the
// plug-in. Views of one data folder share a web context and, as related views, one web process.

#include "HelperApp.h"
#include "PageBridge.h"   // generated from page-bridge.js: pageBridge

#include <gtk/gtkx.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace webview
{

namespace
{

const char* const bridgeName = "__JUCE__";

Client& of (gpointer client) { return *static_cast<Client*> (client); }

void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer client)
{
    JSCValue* value = webkit_javascript_result_get_js_value (result);
    if (! jsc_value_is_string (value))
        return;

    char* text = jsc_value_to_string (value);
    send (of (client), message ("event"), text);
    g_free (text);
}

gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer client)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;

    auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
    const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));

    if (uri != nullptr && startsWith (uri, of (client).root))
        return FALSE;

    webkit_policy_decision_ignore (decision);
    return TRUE;
}

/** Shown at the foot of a page loaded again because a page stopped answering: the user sees why
    the face started afresh. The text is ours; nothing from outside goes into it. */
const char* const hangNotice =
    "(function () {"
    " var n = document.createElement ('div');"
    " n.id = 'bwNotice'; n.setAttribute ('role', 'alert');"
    " n.textContent = 'The face stopped responding and was loaded again. The audio was not affected.';"
    " n.style.cssText = 'position:fixed;left:0;right:0;bottom:0;z-index:2147483647;padding:6px 12px;"
    "background:#26262b;color:#f2f2f2;font:13px sans-serif;text-align:center;cursor:default';"
    " n.addEventListener ('click', function () { n.remove(); });"
    " setTimeout (function () { n.remove(); }, 20000);"
    " document.documentElement.appendChild (n);"
    "}) ();";

void onLoadChanged (WebKitWebView* view, WebKitLoadEvent event, gpointer client)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;

    auto& c = of (client);
    if (c.tellHang)
    {
        c.tellHang = false;
        webkit_web_view_evaluate_javascript (view, hangNotice, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    auto* m = message ("loaded");
    set (m, "url", string (webkit_web_view_get_uri (view)));
    send (c, m);
}

/** Script dialogs would wait for an answer in a window of the helper's own, and the page (and
    every page sharing its process) with them: alert is dismissed, confirm and prompt refused. A
    page being left is let go. */
gboolean onScriptDialog (WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
{
    switch (webkit_script_dialog_get_dialog_type (dialog))
    {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed (dialog, FALSE);
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed (dialog, TRUE);
            break;
        case WEBKIT_SCRIPT_DIALOG_ALERT:
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            break;   // a prompt given no text answers null
    }
    return TRUE;
}

/** Tells the plug-in that the window cannot be shown, and why; it closes the connection then. */
void reportFailure (Client& c, const char* stage, const std::string& why)
{
    auto* m = message ("failed");
    set (m, "stage", string (stage));
    set (m, "why", string (why.c_str()));
    send (c, m);
}

/** The page's web process ended (a crash, the system out of memory, a kill): WebKit starts a new
    one when the page loads again, and the plug-in's state comes back with its "ready". A process
    that keeps ending is given up, and the window says so. */
void onWebProcessTerminated (WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer client)
{
    auto& c = of (client);
    c.pingSentAt = 0;
    if (c.pageGivenUp)
        return;

    const auto now = g_get_monotonic_time();
    // Ended by us because a page stopped answering: counted apart, as it takes ten seconds to see.
    const bool hung = c.hungAt != 0 || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
    c.hungAt = 0;
    auto& ends = hung ? c.hangs : c.pageEnds;
    const gint64 windowUs = (gint64) (hung ? pageHangWindowMs : bw::pipe::pageEndWindowMs) * 1000;
    const int most = hung ? maxPageHangs : bw::pipe::maxPageEnds;
    ends.push_back (now);
    while (! ends.empty() && now - ends.front() > windowUs)
        ends.pop_front();

    if ((int) ends.size() >= most)
    {
        c.pageGivenUp = true;
        const char* what = hung ? "it stopped responding "
                         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory " : "it stopped ";
        reportFailure (c, bw::pipe::failedPage,
                       what + std::to_string (ends.size()) + " times in " + std::to_string (windowUs / 1000000) + " seconds");
        return;
    }
    c.tellHang = hung;

    const char* uri = webkit_web_view_get_uri (view);
    webkit_web_view_load_uri (view, uri != nullptr && startsWith (uri, c.root) ? uri : c.root.c_str());
}

/** What a ping's answer goes back to: the connection (by id, as it may be gone by then) and the
    ping's number. */
struct Ping
{
    guint64 client;
    guint64 serial;
};

void pingAnswered (GObject* source, GAsyncResult* result, gpointer data)
{
    const auto p = *static_cast<Ping*> (data);
    delete static_cast<Ping*> (data);
    // An error counts as an answer: the page's process answered, or ended and is seen to.
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (source), result, nullptr))
        g_object_unref (value);
    if (Client* c = findClient (p.client); c != nullptr && c->pingSerial == p.serial)
        c->pingSentAt = 0;
}

/** Ends the web process of a page that has not answered in time. Views of one context share it,
    so each of them is loaded again, and each says why. */
void pageStoppedAnswering (Client& stuck, gint64 now)
{
    for (auto& [id, other] : app.clients)
        if (other->view != nullptr && other->context == stuck.context)
        {
            other->hungAt = now;
            other->pingSentAt = 0;
        }
    webkit_web_view_terminate_web_process (stuck.view);
}

/** Pings every page that has answered its last ping; one that has not answered for
    `pingLimitMs` is seen to. */
gboolean watchPages (gpointer)
{
    const auto now = g_get_monotonic_time();
    std::vector<guint64> stuck;
    for (auto& [id, c] : app.clients)
    {
        // One whose process is being ended is waited for; if that never comes, pinged again.
        if (c->hungAt != 0 && now - c->hungAt > (gint64) pingLimitMs * 1000)
            c->hungAt = 0;
        if (c->view == nullptr || c->dropped || c->pageGivenUp || c->hungAt != 0)
            continue;
        if (c->pingSentAt == 0)
        {
            c->pingSentAt = now;
            webkit_web_view_evaluate_javascript (c->view, "0", -1, nullptr, nullptr, nullptr, pingAnswered,
                                                 new Ping { c->id, ++c->pingSerial });
        }
        else if (now - c->pingSentAt > (gint64) pingLimitMs * 1000)
        {
            stuck.push_back (id);
        }
    }
    for (const auto id : stuck)
        if (Client* c = findClient (id); c != nullptr && c->view != nullptr && c->hungAt == 0)
            pageStoppedAnswering (*c, now);
    return G_SOURCE_CONTINUE;
}

void onPlugRealized (GtkWidget* plug, gpointer client)
{
    listWindow (plug);
    auto* m = message ("plug");
    set (m, "window", number (static_cast<double> (gtk_plug_get_id (GTK_PLUG (plug)))));
    send (of (client), m);
}

void onViewDestroyed (GtkWidget*, gpointer client) { of (client).view = nullptr; }
void onPlugDestroyed (GtkWidget* plug, gpointer client)
{
    unlistWindow (plug);
    of (client).plug = nullptr;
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

/** The web context for pages of this data folder on this scheme, made on first use; nullptr, with
    the reason in `why`, when it cannot be made. */
WebKitWebContext* contextFor (const std::string& dataDir, const std::string& scheme, std::string& why)
{
    const auto key = dataDir + '\n' + scheme;
    if (const auto it = app.contexts.find (key); it != app.contexts.end())
        return it->second;

    // WebKit would only fail later, out of sight, on a data folder it cannot write.
    if (! dataDir.empty() && g_mkdir_with_parents (dataDir.c_str(), 0700) != 0)
    {
        why = "its data folder " + dataDir + " cannot be made: " + std::strerror (errno);
        return nullptr;
    }
    if (! dataDir.empty() && ::access (dataDir.c_str(), W_OK | X_OK) != 0)
    {
        why = "its data folder " + dataDir + " cannot be written: " + std::strerror (errno);
        return nullptr;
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
        return nullptr;
    }
    auto* context = webkit_web_context_new_with_website_data_manager (data);
    g_object_unref (data);
    if (context == nullptr)
    {
        why = "no web context";
        return nullptr;
    }

    webkit_web_context_register_uri_scheme (context, scheme.c_str(), onSchemeRequest, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager (context);
    webkit_security_manager_register_uri_scheme_as_secure (security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, scheme.c_str());
    app.contexts.emplace (key, context);
    return context;
}

/** Makes the connection's web view in its plug; false, with the reason in `why`, when it cannot be made. */
bool createView (Client& c, const std::string& background, const std::string& dataDir, std::string& why)
{
    auto* context = contextFor (dataDir, c.root.substr (0, c.root.find (':')), why);
    if (context == nullptr)
        return false;

    // Another window's view in the same context: the new one joins its web process.
    WebKitWebView* related = nullptr;
    for (const auto& [id, other] : app.clients)
        if (other.get() != &c && other->context == context && other->view != nullptr)
            related = other->view;

    auto* content = webkit_user_content_manager_new();
    auto* script = webkit_user_script_new (pageBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script (content, script);
    webkit_user_script_unref (script);
    // Connected before registering, so no message can slip through in between.
    g_signal_connect (content, "script-message-received::__JUCE__", G_CALLBACK (onScriptMessage), &c);
    webkit_user_content_manager_register_script_message_handler (content, bridgeName);
    g_signal_connect (content, "script-message-received::__bwkeys__", G_CALLBACK (onKeysMessage), &c);
    webkit_user_content_manager_register_script_message_handler (content, "__bwkeys__");

    auto* settings = app.settings;
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls (settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls (settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically (settings, FALSE);
    // The desktop's larger text (GDK_DPI_SCALE, the text-scaling setting) as the page's default
    // font size, from which the page picks its size step; WebKitGTK keeps 16 px otherwise.
    if (const double dpi = gdk_screen_get_resolution (gdk_screen_get_default()); dpi > 0)
        webkit_settings_set_default_font_size (settings, (guint32) std::lround (16.0 * std::min (dpi, 960.0) / 96.0));

    c.context = context;
    c.view = WEBKIT_WEB_VIEW (related != nullptr ? g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                                                 "related-view", related,
                                                                 "user-content-manager", content,
                                                                 "settings", settings,
                                                                 nullptr)
                                                 : g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                                                 "web-context", context,
                                                                 "user-content-manager", content,
                                                                 "settings", settings,
                                                                 nullptr));
    g_object_unref (content);

    GdkRGBA colour { 1.0, 1.0, 1.0, 1.0 };
    if (! background.empty() && ! gdk_rgba_parse (&colour, background.c_str()))
        std::fprintf (stderr, "crestel-webview: ignoring background \"%s\"\n", background.c_str());
    colour.alpha = 1.0;
    webkit_web_view_set_background_color (c.view, &colour);

    g_signal_connect (c.view, "decide-policy", G_CALLBACK (onDecidePolicy), &c);
    g_signal_connect (c.view, "load-changed", G_CALLBACK (onLoadChanged), &c);
    g_signal_connect (c.view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), &c);
    g_signal_connect (c.view, "script-dialog", G_CALLBACK (onScriptDialog), &c);
    g_signal_connect (c.view, "destroy", G_CALLBACK (onViewDestroyed), &c);
    // Before the view's own handler, so the page never sees a key the host sends back; the
    // other after it, which passes a key on only when the page has not used it.
    g_signal_connect (c.view, "key-press-event", G_CALLBACK (onReturnedKey), &c);
    g_signal_connect (c.view, "key-release-event", G_CALLBACK (onReturnedKey), &c);
    g_signal_connect_after (c.view, "key-press-event", G_CALLBACK (onUnusedKey), &c);

    c.plug = gtk_plug_new (0);
    // The plug goes when its host window does; the pointer must not outlive it.
    g_signal_connect (c.plug, "destroy", G_CALLBACK (onPlugDestroyed), &c);
    paintBackground (c.plug, colour);
    g_signal_connect (c.plug, "realize", G_CALLBACK (onPlugRealized), &c);
    gtk_container_add (GTK_CONTAINER (c.plug), GTK_WIDGET (c.view));
    gtk_widget_show_all (c.plug);

    if (app.pageWatch == 0)
        app.pageWatch = g_timeout_add (pingEveryMs, watchPages, nullptr);
    return true;
}

// The root must be "<scheme>://<host>/..." on a scheme of our own, never one WebKit already serves.
bool acceptRoot (Client& c, std::string root)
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
    c.root = root;
    return true;
}

} // namespace

void handleInit (Client& c, const Fields& f)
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
    else if (! acceptRoot (c, root))
        refused = "the root is not an address with a host on a scheme of the plug-in's own";

    if (refused != nullptr)
    {
        reportFailure (c, bw::pipe::failedInit, refused);
        return;
    }

    std::string why;
    c.initialised = createView (c, background, dataDir, why);
    if (! c.initialised)
        reportFailure (c, bw::pipe::failedView, why);
}

void destroyView (Client& c)
{
    // Nothing of the view may call back into the connection once it is gone.
    if (c.view != nullptr)
    {
        g_signal_handlers_disconnect_by_data (c.view, &c);
        if (auto* content = webkit_web_view_get_user_content_manager (c.view))
            g_signal_handlers_disconnect_by_data (content, &c);
        c.view = nullptr;
    }
    if (c.plug != nullptr)
    {
        g_signal_handlers_disconnect_by_data (c.plug, &c);
        auto* plug = c.plug;
        c.plug = nullptr;
        unlistWindow (plug);
        gtk_widget_destroy (plug);
    }
}

} // namespace webview
