// crestel-webview: shows the plug-in's face in WebKitGTK, in a process of its own, and talks to the
// plug-in over sockets in the frames of BwWebPipe.h, one connection a window. The plug-in embeds
// the GtkPlug each connection reports.

#include "HelperApp.h"

#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webview
{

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

guint64 addClient (int fd, bool first)
{
    const auto id = app.nextClient++;
    auto c = std::make_unique<Client>();
    c->id = id;
    c->fd = fd;
    c->first = first;
    c->source = g_unix_fd_add (fd, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR), onSocket,
                               GSIZE_TO_POINTER (static_cast<gsize> (id)));
    if (c->source == 0)
    {
        ::close (fd);
        return 0;
    }
    app.clients.emplace (id, std::move (c));
    return id;
}

Client* findClient (guint64 id)
{
    const auto it = app.clients.find (id);
    return it != app.clients.end() ? it->second.get() : nullptr;
}

Client* clientOf (WebKitWebView* view)
{
    for (auto& [id, c] : app.clients)
        if (view != nullptr && c->view == view)
            return c.get();
    return nullptr;
}

void closeClient (guint64 id)
{
    const auto it = app.clients.find (id);
    if (it == app.clients.end())
        return;

    auto& c = *it->second;
    if (c.source != 0)
        g_source_remove (c.source);
    failPendingRequests (c);
    destroyView (c);
    for (const int fd : c.passed)
        ::close (fd);
    ::close (c.fd);
    app.clients.erase (it);
}

void dropClient (Client& c, bw::pipe::Exit code)
{
    if (c.first)
    {
        quit (code);
        return;
    }
    if (c.dropped)
        return;

    c.dropped = true;
    // Its socket is not read again: a closed one would otherwise wake the loop until the idle runs.
    if (c.source != 0)
    {
        g_source_remove (c.source);
        c.source = 0;
    }
    g_idle_add (+[] (gpointer data) -> gboolean
    {
        closeClient (static_cast<guint64> (GPOINTER_TO_SIZE (data)));
        return G_SOURCE_REMOVE;
    }, GSIZE_TO_POINTER (static_cast<gsize> (c.id)));
}

namespace
{

/** Without a display no window can be shown: every connection waiting now (the first, and those
    already passed on it) hears why, before the program ends. */
void refuseEveryConnection (int fd)
{
    std::string frame;
    bw::pipe::encode (frame, R"({"t":"failed","stage":"view","why":"no X11 display"})");
    writeAll (fd, frame.data(), frame.size());

    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
    std::deque<int> passed;
    char buffer[4096];
    while (receive (fd, buffer, sizeof (buffer), passed) > 0)
    {
    }
    for (const int other : passed)
    {
        writeAll (other, frame.data(), frame.size());
        ::close (other);
    }
}

} // namespace

} // namespace webview

//==============================================================================
int main (int argc, char** argv)
{
    using namespace webview;

    int fd = -1;
    if (argc == 3 && std::strcmp (argv[1], "--fd") == 0)
    {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol (argv[2], &end, 10);
        if (errno == 0 && end != argv[2] && *end == 0 && v >= 0 && v <= 65535)
            fd = static_cast<int> (v);
    }
    struct stat info {};
    if (fd < 0 || ::fstat (fd, &info) != 0 || ! S_ISSOCK (info.st_mode))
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

    if (! gtk_init_check (nullptr, nullptr))
    {
        std::fprintf (stderr, "crestel-webview: no X11 display\n");
        refuseEveryConnection (fd);
        return static_cast<int> (bw::pipe::Exit::noDisplay);
    }

    // WebKit must set itself up on this thread before JavaScriptCore is used on its own, or no page
    // ever loads; its first object does that.
    app.settings = webkit_settings_new();
    app.json = jsc_context_new();
    app.loop = g_main_loop_new (nullptr, FALSE);

    if (addClient (fd, true) == 0)
        return static_cast<int> (bw::pipe::Exit::usage);

    // The plug-in ends a helper it no longer needs with SIGTERM: the pages' requests and the plugs
    // are let go as on closed connections.
    g_unix_signal_add (SIGTERM, +[] (gpointer) -> gboolean
    {
        quit (bw::pipe::Exit::terminated);
        return G_SOURCE_REMOVE;
    }, nullptr);
    g_main_loop_run (app.loop);

    while (! app.clients.empty())
        closeClient (app.clients.begin()->first);
    return static_cast<int> (app.exitCode);
}
