// The frames to and from the plug-in (BwWebPipe.h) and what each incoming one does.

#include "HelperApp.h"

#include <cerrno>

#include <unistd.h>

namespace webview
{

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
void send (JSCValue* message, std::string_view body)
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

bool isUtf8 (std::string_view s)
{
    return g_utf8_validate (s.data(), static_cast<gssize> (s.size()), nullptr);
}

namespace
{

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

} // namespace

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

} // namespace webview
