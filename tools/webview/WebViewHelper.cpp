// crestel-webview: shows the plug-in's face in WebKitGTK, in a process of its own, and talks to the
// plug-in over one socket in the frames of BwWebPipe.h. The plug-in embeds the GtkPlug it reports.

#include "HelperApp.h"

#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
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
