#pragma once

// The message format between the plug-in's web view and its helper program. Both sides include
// this file and nothing else of each other. Standard library only.
//
// A frame is: jsonLength (4 bytes, little-endian), bodyLength (4 bytes, little-endian), then
// jsonLength bytes of UTF-8 JSON text (one object with a string "t"), then bodyLength raw bytes.
//
// The helper is started on one connection, the plug-in's own line; each window has a connection of
// its own, passed to the helper over that line (or any connection) with an "attach" frame and the
// socket as SCM_RIGHTS. A window's connection closing lets its page go; the first ending ends the
// helper. Every connection speaks the frames below, and each may show one page.
//
// Plug-in to helper:
//   {"t":"attach"}                            with a socket passed alongside: a new connection
//   {"t":"init","root":URL,"background":"#rrggbb","dataDir":PATH}   makes the page's view, once
//   {"t":"load","url":URL}                                          navigate (only under root)
//   {"t":"emit","id":EVENT}                   body: the payload's JSON text, for the page's backend
//   {"t":"eval","n":N}                        body: a script; answered by "result"
//   {"t":"resource","req":N,"status":200|404,"mime":TYPE}           body: the file's bytes
//   {"t":"ping","n":N}                                              answered by "pong"
// Helper to plug-in:
//   {"t":"plug","window":XID}                 the GtkPlug to embed, once it exists
//   {"t":"request","req":N,"path":PATH}       the page asks for a file (path and query)
//   {"t":"event"}                             body: the page's message text {eventId, payload}
//   {"t":"loaded","url":URL}                  a page finished loading
//   {"t":"result","n":N,"ok":BOOL}            body: the script's value as JSON text, or the error
//   {"t":"pong","n":N}
//   {"t":"failed","stage":"init"|"view"|"page","why":TEXT}   the init was refused, the view could
//                                             not be made, or its page's web process kept ending
//                                             or its page kept not answering the helper's pings;
//                                             the helper stays (answering pings) until the plug-in
//                                             closes the connection
//
// A frame whose lengths are out of bounds ends the connection; a frame whose JSON cannot be read
// (or is beyond isReadableJson's limits, BwJsonCheck.h), or whose "t" is unknown, is skipped.

#include "BwJsonCheck.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace bw::pipe
{

/** How the helper program ends: its exit status. */
enum class Exit : int
{
    closed = 0,            // the plug-in closed the connection
    usage = 1,             // started without a connected socket
    brokenFrames = 2,      // a frame's lengths were out of bounds
    // 3 is not used: a page whose web process ends is loaded again (a "failed" frame with the
    // stage "page" when that keeps happening), and the helper stays.
    writeFailed = 4,       // a frame could not be written: the plug-in is gone or stopped reading
    noDisplay = 5,         // no X11 display to show the page on
    terminated = 6,        // asked to end by SIGTERM
};

/** The `stage` of a "failed" frame: the helper refused its "init". */
inline constexpr const char* failedInit = "init";
/** The `stage` of a "failed" frame: the web view could not be made. */
inline constexpr const char* failedView = "view";
/** The `stage` of a "failed" frame: the page's web process ended too often in a short time. */
inline constexpr const char* failedPage = "page";

/** How many times a page is loaded again after its web process ended, within `pageEndWindowMs`,
    before the helper gives up on it. */
inline constexpr int maxPageEnds = 3;
inline constexpr int pageEndWindowMs = 10000;

/** The largest JSON part of a frame. */
inline constexpr std::uint32_t maxJson = 1u << 20;
/** The largest body of a frame. */
inline constexpr std::uint32_t maxBody = 64u << 20;
/** The size of a frame's length prefix. */
inline constexpr std::size_t headerSize = 8;

/** One decoded frame. */
struct Frame
{
    std::string json;
    std::string body;
};

/** Appends one frame to `out`; false (and nothing appended) when a part is too long. */
inline bool encode (std::string& out, std::string_view json, std::string_view body = {})
{
    if (json.size() > maxJson || body.size() > maxBody)
        return false;

    auto put = [&out] (std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back (static_cast<char> ((v >> (8 * i)) & 0xffu));
    };
    put (static_cast<std::uint32_t> (json.size()));
    put (static_cast<std::uint32_t> (body.size()));
    out.append (json.data(), json.size());
    out.append (body.data(), body.size());
    return true;
}

/** Collects bytes as they arrive and cuts them into frames. */
class Reader
{
public:
    enum class Status { needMore, frame, broken };

    /** Adds received bytes; once the stream is broken they are dropped, as nothing more is read. */
    void feed (const char* data, std::size_t size)
    {
        if (! broken)
            buffer.append (data, size);
    }

    /** Takes the next whole frame into `f`; `broken` when the lengths are out of bounds, after
        which the stream cannot be trusted and nothing more is read. */
    Status next (Frame& f)
    {
        if (broken)
            return Status::broken;

        if (buffer.size() - start < headerSize)
            return compact(), Status::needMore;

        const auto* p = reinterpret_cast<const unsigned char*> (buffer.data() + start);
        auto get = [p] (int at)
        {
            return static_cast<std::uint32_t> (p[at]) | (static_cast<std::uint32_t> (p[at + 1]) << 8)
                 | (static_cast<std::uint32_t> (p[at + 2]) << 16) | (static_cast<std::uint32_t> (p[at + 3]) << 24);
        };
        const auto jsonLength = get (0);
        const auto bodyLength = get (4);

        if (jsonLength == 0 || jsonLength > maxJson || bodyLength > maxBody)
        {
            broken = true;
            buffer.clear();
            start = 0;
            return Status::broken;
        }

        const std::size_t total = headerSize + jsonLength + bodyLength;
        if (buffer.size() - start < total)
            return compact(), Status::needMore;

        f.json.assign (buffer, start + headerSize, jsonLength);
        f.body.assign (buffer, start + headerSize + jsonLength, bodyLength);
        start += total;
        return Status::frame;
    }

    /** Bytes received and not yet taken. */
    std::size_t pending() const { return buffer.size() - start; }

private:
    void compact()
    {
        if (start > 0)
        {
            buffer.erase (0, start);
            start = 0;
        }
    }

    std::string buffer;
    std::size_t start = 0;
    bool broken = false;
};

} // namespace bw::pipe
