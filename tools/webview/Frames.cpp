// The frames to and from the plug-in (BwWebPipe.h) and what each incoming one does.

#include "HelperApp.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webview
{

bool writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto done = ::write (fd, data, size);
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

void send (Client& c, JSCValue* message, std::string_view body)
{
    char* text = jsc_value_to_json (message, 0);
    std::string frame;
    const bool encoded = text != nullptr && bw::pipe::encode (frame, text, body);
    g_free (text);
    g_object_unref (message);

    if (! encoded || c.dropped)
        return;
    if (! writeAll (c.fd, frame.data(), frame.size()))
        dropClient (c, bw::pipe::Exit::writeFailed);
}

void set (JSCValue* m, const char* name, JSCValue* v)
{
    jsc_value_object_set_property (m, name, v);
    g_object_unref (v);
}

JSCValue* number (double v) { return jsc_value_new_number (app.json, v); }
JSCValue* string (const char* v) { return jsc_value_new_string (app.json, v != nullptr ? v : ""); }

JSCValue* message (const char* type)
{
    auto* m = jsc_value_new_object (app.json, nullptr, nullptr);
    set (m, "t", string (type));
    return m;
}

bool isUtf8 (std::string_view s)
{
    return g_utf8_validate (s.data(), static_cast<gssize> (s.size()), nullptr);
}

long receive (int fd, char* buffer, std::size_t size, std::deque<int>& passed)
{
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int) * maxPassed)];
    iovec part { buffer, size };
    msghdr m {};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof (control);

    const auto got = ::recvmsg (fd, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0)
        return -1;

    for (auto* h = CMSG_FIRSTHDR (&m); h != nullptr; h = CMSG_NXTHDR (&m, h))
    {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
            continue;
        const auto count = (h->cmsg_len - CMSG_LEN (0)) / sizeof (int);
        for (std::size_t i = 0; i < count; ++i)
        {
            int passedFd = -1;
            std::memcpy (&passedFd, CMSG_DATA (h) + i * sizeof (int), sizeof (int));
            struct stat info {};
            // Only a socket can be a window's connection.
            if (passed.size() < maxPassed && ::fstat (passedFd, &info) == 0 && S_ISSOCK (info.st_mode))
                passed.push_back (passedFd);
            else
                ::close (passedFd);
        }
    }
    return static_cast<long> (got);
}

namespace
{

/** What an evaluation's answer goes back to: the connection (by id, as it may be gone by then)
    and the plug-in's number for the script. */
struct Evaluation
{
    guint64 client;
    double n;
};

void evalFinished (GObject* source, GAsyncResult* result, gpointer data)
{
    const auto e = *static_cast<Evaluation*> (data);
    delete static_cast<Evaluation*> (data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (source), result, &error);

    Client* c = findClient (e.client);
    if (c == nullptr)
    {
        g_clear_error (&error);
        if (value != nullptr)
            g_object_unref (value);
        return;
    }

    auto* m = message ("result");
    set (m, "n", number (e.n));

    if (value == nullptr)
    {
        set (m, "ok", jsc_value_new_boolean (app.json, false));
        send (*c, m, error != nullptr ? error->message : "failed");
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

    // A frame cannot hold it; the script's caller still hears, rather than waiting for ever.
    if (text.size() > bw::pipe::maxBody)
    {
        ok = false;
        text = "the script's value is too large to pass on (" + std::to_string (text.size()) + " bytes)";
    }

    set (m, "ok", jsc_value_new_boolean (app.json, ok));
    send (*c, m, text);
}

void emitFinished (GObject* source, GAsyncResult* result, gpointer)
{
    // The page may not be ready, or may have no listener; neither is the plug-in's concern.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish (WEBKIT_WEB_VIEW (source), result, nullptr))
        g_object_unref (value);
}

//==============================================================================
/** Acts on one frame of `c`; anything malformed or unknown is dropped without a word. */
void handleFrame (Client& c, const bw::pipe::Frame& frame)
{
    if (frame.json.find ('\0') != std::string::npos || ! isUtf8 (frame.json) || ! bw::pipe::isReadableJson (frame.json))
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
                send (c, m);
            }
        }
        else if (type == "attach")
        {
            // A connection of its own for another window, passed with this frame.
            if (! c.passed.empty())
            {
                const int fd = c.passed.front();
                c.passed.pop_front();
                addClient (fd, false);
            }
        }
        else if (! c.initialised)
        {
            if (type == "init")
                handleInit (c, f);
        }
        else if (c.view == nullptr)
        {
            // The window went with its host's; the plug-in hears of it from its own side.
        }
        else if (type == "load")
        {
            if (f.string ("url", s) && startsWith (s, c.root))
                webkit_web_view_load_uri (c.view, s.c_str());
        }
        else if (type == "emit")
        {
            if (f.string ("id", s) && isUtf8 (frame.body))
            {
                GVariantBuilder builder;
                g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add (&builder, "{sv}", "id", g_variant_new_string (s.c_str()));
                g_variant_builder_add (&builder, "{sv}", "json", g_variant_new_string (frame.body.c_str()));
                // Held here and let go after the call: WebKitGTK 2.52 no longer takes the floating
                // reference of the arguments, and they leaked.
                GVariant* args = g_variant_ref_sink (g_variant_builder_end (&builder));
                webkit_web_view_call_async_javascript_function (c.view,
                                                                "window.__JUCE__.backend.emitByBackend (id, json);", -1,
                                                                args, nullptr, nullptr, nullptr, emitFinished, nullptr);
                g_variant_unref (args);
            }
        }
        else if (type == "eval")
        {
            if (f.number ("n", n))
            {
                if (isUtf8 (frame.body))
                {
                    webkit_web_view_evaluate_javascript (c.view, frame.body.data(), static_cast<gssize> (frame.body.size()),
                                                         nullptr, nullptr, nullptr, evalFinished, new Evaluation { c.id, n });
                }
                else
                {
                    auto* m = message ("result");
                    set (m, "n", number (n));
                    set (m, "ok", jsc_value_new_boolean (app.json, false));
                    send (c, m, "script is not UTF-8");
                }
            }
        }
        else if (type == "resource")
        {
            answerRequest (c, f, frame.body);
        }
    }
    g_object_unref (parsed);
}

} // namespace

gboolean onSocket (gint fd, GIOCondition, gpointer data)
{
    const auto id = static_cast<guint64> (GPOINTER_TO_SIZE (data));
    Client* c = findClient (id);
    if (c == nullptr)
        return G_SOURCE_REMOVE;
    if (c->dropped)
        return G_SOURCE_REMOVE;   // it goes at the next idle moment

    char buffer[65536];
    const auto got = receive (fd, buffer, sizeof (buffer), c->passed);

    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return G_SOURCE_CONTINUE;

    if (got <= 0)
    {
        // The window closed its connection: it alone goes, unless it is the plug-in's first.
        c->source = 0;   // removed by the return below
        if (c->first)
            quit (bw::pipe::Exit::closed);
        else
            closeClient (id);
        return G_SOURCE_REMOVE;
    }

    c->reader.feed (buffer, static_cast<size_t> (got));

    bw::pipe::Frame frame;
    for (;;)
    {
        const auto status = c->reader.next (frame);
        if (status == bw::pipe::Reader::Status::needMore)
            return G_SOURCE_CONTINUE;
        if (status == bw::pipe::Reader::Status::broken)
        {
            dropClient (*c, bw::pipe::Exit::brokenFrames);
            return G_SOURCE_CONTINUE;
        }

        handleFrame (*c, frame);
        if (c->dropped)
            return G_SOURCE_CONTINUE;   // its watch is gone already
        if (! g_main_loop_is_running (app.loop))
        {
            c->source = 0;
            return G_SOURCE_REMOVE;
        }
    }
}

} // namespace webview
