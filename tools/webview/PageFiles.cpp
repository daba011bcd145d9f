// The page's file server: requests on the page's own scheme go to the plug-in as "request" frames
// and come back as "resource" frames, served with the face's security policy.

#include "HelperApp.h"

namespace webview
{

namespace
{

// Only the face's own files may be loaded into the page; inline script and data/blob URLs stay usable.
const char* const contentSecurityPolicy = "default-src juce: 'unsafe-inline' data: blob:";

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

} // namespace

void onSchemeRequest (WebKitURISchemeRequest* request, gpointer)
{
    const char* uri = webkit_uri_scheme_request_get_uri (request);
    Client* c = clientOf (webkit_uri_scheme_request_get_web_view (request));
    GUri* parsed = uri != nullptr && c != nullptr ? g_uri_parse (uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;

    // Only the face's own origin is served, to the window it belongs to; anything else gets nothing.
    if (parsed == nullptr || ! startsWith (uri, c->root))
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

    const auto n = c->nextRequest++;
    c->requests[n] = WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request));

    auto* m = message ("request");
    set (m, "req", number (static_cast<double> (n)));
    set (m, "path", string (path.c_str()));
    send (*c, m);
}

void answerRequest (Client& c, const Fields& f, const std::string& body)
{
    double req = 0, status = 0;
    if (! f.number ("req", req) || ! f.number ("status", status))
        return;

    const auto it = req >= 1 && req < static_cast<double> (c.nextRequest) ? c.requests.find (static_cast<guint64> (req))
                                                                           : c.requests.end();
    if (it == c.requests.end() || static_cast<double> (it->first) != req)
        return;

    auto* request = it->second;
    c.requests.erase (it);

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

void failPendingRequests (Client& c)
{
    // Taken first: failing a request can run WebKit's handlers, which may ask for more.
    auto requests = std::move (c.requests);
    c.requests.clear();
    for (auto& [n, request] : requests)
    {
        failRequest (request, "closed");
        g_object_unref (request);
    }
}

} // namespace webview
