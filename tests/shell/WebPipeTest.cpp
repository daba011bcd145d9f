#include "BwWebPipe.h"
#include "BwWebView.h"
#include "BwUtf8.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

using Status = bw::pipe::Reader::Status;

std::string stream (const std::vector<bw::pipe::Frame>& frames)
{
    std::string out;
    for (const auto& f : frames)
        EXPECT_TRUE (bw::pipe::encode (out, f.json, f.body));
    return out;
}

std::string header (std::uint32_t jsonLength, std::uint32_t bodyLength)
{
    std::string h;
    for (auto v : { jsonLength, bodyLength })
        for (int i = 0; i < 4; ++i)
            h.push_back ((char) ((v >> (8 * i)) & 0xffu));
    return h;
}

/** Takes every whole frame the reader holds; the last status is returned through `last`. */
std::vector<bw::pipe::Frame> drain (bw::pipe::Reader& reader, Status& last)
{
    std::vector<bw::pipe::Frame> frames;
    bw::pipe::Frame f;
    while ((last = reader.next (f)) == Status::frame)
        frames.push_back (f);
    return frames;
}

bool sameFrames (const std::vector<bw::pipe::Frame>& a, const std::vector<bw::pipe::Frame>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].json != b[i].json || a[i].body != b[i].body)
            return false;
    return true;
}

const std::vector<bw::pipe::Frame> smallFrames {
    { R"({"t":"ping","n":1})", "" },
    { R"({"t":"emit","id":"bwState"})", R"({"a":1})" },
    { "{}", std::string ("\0\x01\xff\n", 4) },
    { "x", "y" },
};

//==============================================================================
TEST (WebPipe, HeaderIsTwoLittleEndianLengths)
{
    std::string out = "kept";
    const std::string json (0x0102, 'j');
    const std::string body (0x030405, 'b');
    ASSERT_TRUE (bw::pipe::encode (out, json, body));
    ASSERT_EQ (out.size(), 4 + bw::pipe::headerSize + json.size() + body.size());
    EXPECT_EQ (out.substr (0, 4), "kept");
    EXPECT_EQ (out.substr (4, 8), std::string ("\x02\x01\x00\x00\x05\x04\x03\x00", 8));
    EXPECT_EQ (out.substr (12, json.size()), json);
    EXPECT_EQ (out.substr (12 + json.size()), body);
}

TEST (WebPipe, RoundTripSplitAtEveryByte)
{
    const auto bytes = stream (smallFrames);
    for (size_t split = 0; split <= bytes.size(); ++split)
    {
        bw::pipe::Reader reader;
        Status last;
        reader.feed (bytes.data(), split);
        auto frames = drain (reader, last);
        EXPECT_EQ (last, Status::needMore) << split;
        reader.feed (bytes.data() + split, bytes.size() - split);
        for (auto& f : drain (reader, last))
            frames.push_back (f);
        EXPECT_EQ (last, Status::needMore) << split;
        EXPECT_TRUE (sameFrames (frames, smallFrames)) << split;
        EXPECT_EQ (reader.pending(), 0u) << split;
    }
}

TEST (WebPipe, ByteByByteAndLargeBodies)
{
    bw::pipe::Reader reader;
    Status last;
    std::vector<bw::pipe::Frame> frames;
    const auto bytes = stream (smallFrames);
    for (char c : bytes)
    {
        reader.feed (&c, 1);
        for (auto& f : drain (reader, last))
            frames.push_back (f);
    }
    EXPECT_TRUE (sameFrames (frames, smallFrames));

    // A body larger than one socket read, in uneven pieces.
    std::mt19937 rng (7);
    std::string big (300000, '\0');
    for (auto& c : big)
        c = (char) (rng() & 0xff);
    const std::vector<bw::pipe::Frame> bigFrames { { R"({"t":"resource","req":3})", big }, { "{}", "" } };
    const auto bigBytes = stream (bigFrames);
    frames.clear();
    for (size_t at = 0; at < bigBytes.size();)
    {
        const auto n = std::min<size_t> (bigBytes.size() - at, 1 + rng() % 70000);
        reader.feed (bigBytes.data() + at, n);
        at += n;
        for (auto& f : drain (reader, last))
            frames.push_back (f);
    }
    EXPECT_TRUE (sameFrames (frames, bigFrames));
    EXPECT_EQ (reader.pending(), 0u);
}

TEST (WebPipe, SeveralFramesInOneFeed)
{
    bw::pipe::Reader reader;
    auto bytes = stream (smallFrames);
    bytes += header (5, 0) + "{\"t\"";   // and the start of one more
    reader.feed (bytes.data(), bytes.size());

    Status last;
    EXPECT_TRUE (sameFrames (drain (reader, last), smallFrames));
    EXPECT_EQ (last, Status::needMore);
    EXPECT_EQ (reader.pending(), bw::pipe::headerSize + 4);

    reader.feed ("}", 1);
    const auto rest = drain (reader, last);
    ASSERT_EQ (rest.size(), 1u);
    EXPECT_EQ (rest[0].json, "{\"t\"}");
    EXPECT_EQ (rest[0].body, "");
}

TEST (WebPipe, BadLengthsBreakTheStreamForGood)
{
    struct Case { std::uint32_t json, body; Status status; };
    const Case cases[] = {
        { 0, 0, Status::broken },
        { 0, 5, Status::broken },
        { bw::pipe::maxJson + 1, 0, Status::broken },
        { 0xffffffffu, 0, Status::broken },
        { 1, bw::pipe::maxBody + 1, Status::broken },
        { 1, 0xffffffffu, Status::broken },
        { bw::pipe::maxJson, bw::pipe::maxBody, Status::needMore },   // the limits themselves are allowed
        { 1, 0, Status::needMore },
    };

    for (const auto& k : cases)
    {
        bw::pipe::Reader reader;
        std::string bytes;
        ASSERT_TRUE (bw::pipe::encode (bytes, "{}", "first"));
        bytes += header (k.json, k.body);
        reader.feed (bytes.data(), bytes.size());

        bw::pipe::Frame f;
        ASSERT_EQ (reader.next (f), Status::frame) << k.json << " " << k.body;
        EXPECT_EQ (f.body, "first");
        EXPECT_EQ (reader.next (f), k.status) << k.json << " " << k.body;

        if (k.status == Status::broken)
        {
            const auto good = stream (smallFrames);
            reader.feed (good.data(), good.size());
            EXPECT_EQ (reader.next (f), Status::broken) << k.json << " " << k.body;
            EXPECT_EQ (reader.next (f), Status::broken) << k.json << " " << k.body;
            EXPECT_EQ (reader.pending(), 0u) << "bytes after the break are dropped, not kept (found by fuzz_pipe)";
        }
    }
}

TEST (WebPipe, EncodeRefusesOversizeParts)
{
    std::string out = "kept";
    EXPECT_FALSE (bw::pipe::encode (out, std::string (bw::pipe::maxJson + 1, 'j')));
    EXPECT_FALSE (bw::pipe::encode (out, "{}", std::string (bw::pipe::maxBody + 1, 'b')));
    EXPECT_EQ (out, "kept");

    EXPECT_TRUE (bw::pipe::encode (out, std::string (bw::pipe::maxJson, 'j')));
    EXPECT_EQ (out.size(), 4 + bw::pipe::headerSize + bw::pipe::maxJson);
}

//==============================================================================
/** A view whose helper is never started, with a resource provider and an event listener that record. */
class WebPipeFrames : public testing::Test
{
protected:
    WebPipeFrames()
        : view (bw::WebView::Options()
                    .withHelperProgram (juce::File ("/nonexistent/crestel-webview"))
                    .withResourceProvider ([this] (const juce::String& path) -> std::optional<bw::Resource>
                    {
                        paths.add (path);
                        bw::Resource r;
                        r.data.assign (4, std::byte { 0x2a });
                        r.mimeType = "text/plain";
                        return r;
                    })
                    .withEventListener ("bw", [this] (const juce::var& payload) { heard.push_back (payload); })
                    .withEventListener ("other", [this] (const juce::var&) { ++otherCalls; }))
    {
        view.onPageLoaded = [this] (const juce::String&) { ++loads; };
    }

    /** What a well-formed "event" frame for "bw" carries, read independently of the view. */
    static std::optional<juce::var> bwPayload (const std::string& json, const std::string& body)
    {
        // Text that is not UTF-8 is refused (JUCE's JSON reader would run past its end).
        if (! isUtf8 (json) || ! isUtf8 (body))
            return std::nullopt;
        const auto h = juce::JSON::parse (juce::String::fromUTF8 (json.data(), (int) json.size()));
        if (h.getDynamicObject() == nullptr || ! h["t"].isString() || h["t"].toString() != "event")
            return std::nullopt;
        const auto m = juce::JSON::parse (juce::String::fromUTF8 (body.data(), (int) body.size()));
        if (m.getDynamicObject() == nullptr || ! m["eventId"].isString() || m["eventId"].toString() != "bw")
            return std::nullopt;
        return m["payload"];
    }

    static bool isUtf8 (const std::string& bytes)
    {
        return bw::isUtf8 (bytes.data(), bytes.size());
    }

    static juce::String typeOf (const std::string& json)
    {
        if (! isUtf8 (json))
            return {};
        const auto h = juce::JSON::parse (juce::String::fromUTF8 (json.data(), (int) json.size()));
        return h.getDynamicObject() != nullptr && h["t"].isString() ? h["t"].toString() : juce::String();
    }

    bw::WebView view;
    std::vector<juce::var> heard;
    juce::StringArray paths;
    int otherCalls = 0;
    int loads = 0;
};

TEST_F (WebPipeFrames, EventFramesReachTheListenerOnlyWhenWellFormed)
{
    struct Case { const char* json; const char* body; const char* heardJson; };
    const Case cases[] = {
        { R"({"t":"event"})", R"({"eventId":"bw","payload":{"t":"set","id":"drive","v":3}})", R"({"t": "set", "id": "drive", "v": 3})" },
        { R"({"t":"event","extra":1})", R"({"payload":[1,"a"],"eventId":"bw"})", R"([1, "a"])" },
        { R"({"t":"event"})", R"({"eventId":"bw"})", "null" },
        { R"({"t":"event"})", R"({"eventId":"bw","payload":{"t":"ready"})", nullptr },   // body not JSON
        { R"({"t":"event"})", "", nullptr },
        { R"({"t":"event"})", R"({"payload":{"t":"ready"}})", nullptr },                 // no eventId
        { R"({"t":"event"})", R"({"eventId":5,"payload":{"t":"ready"}})", nullptr },     // eventId not a string
        { R"({"t":"event"})", R"({"eventId":["bw"],"payload":{"t":"ready"}})", nullptr },
        { R"({"t":"event"})", R"({"eventId":"bwx","payload":{"t":"ready"}})", nullptr }, // unknown eventId
        { R"({"t":"event"})", R"({"eventId":"BW","payload":{"t":"ready"}})", nullptr },
        { R"({"t":"event"})", R"(["bw",{"t":"ready"}])", nullptr },                      // body not an object
        { R"({"t":"Event"})", R"({"eventId":"bw","payload":{"t":"ready"}})", nullptr },
        { R"({"t":5})", R"({"eventId":"bw","payload":{"t":"ready"}})", nullptr },
        { R"({"type":"event"})", R"({"eventId":"bw","payload":{"t":"ready"}})", nullptr },
        { R"(["event"])", R"({"eventId":"bw","payload":{"t":"ready"}})", nullptr },
        { R"({"t":"event")", R"({"eventId":"bw","payload":{"t":"ready"}})", nullptr },   // header not JSON
    };

    for (const auto& k : cases)
    {
        heard.clear();
        view.handleHelperFrame (k.json, k.body);
        if (k.heardJson == nullptr)
        {
            EXPECT_TRUE (heard.empty()) << k.json << " " << k.body;
        }
        else
        {
            ASSERT_EQ (heard.size(), 1u) << k.json << " " << k.body;
            EXPECT_EQ (juce::JSON::toString (heard[0], true), k.heardJson) << k.body;
        }
    }
    EXPECT_EQ (otherCalls, 0);

    view.handleHelperFrame (R"({"t":"event"})", R"({"eventId":"other","payload":1})");
    EXPECT_EQ (otherCalls, 1);
    EXPECT_TRUE (paths.isEmpty());
}

// JUCE's JSON reader overflows on integers beyond 64 bits and on exponents of ten or more digits,
// and runs past the end of text that is not UTF-8; such text is refused before it gets there.
TEST (WebViewJson, TextJuceCannotReadIsRefused)
{
    struct Case { std::string text; const char* same; };   // same: text JUCE reads safely to the same value; nullptr: refused
    const Case cases[] = {
        { R"({"v":9223372036854775807})", R"({"v":9223372036854775807})" },
        { R"({"v":-9223372036854775807})", R"({"v":-9223372036854775807})" },
        { R"({"v":9223372036854775808})", nullptr },
        { R"({"v":12345678901234567890.5})", nullptr },
        { R"({"v":0000000000000000000000001})", R"({"v":1})" },
        { R"({"v":0.1234567890123456789012345})", R"({"v":0.1234567890123456789012345})" },
        { R"({"v":2e-000000000000001})", R"({"v":0.2})" },
        { R"({"v":1e1234567890})", nullptr },
        { R"({"v":2E-00000000012345678901})", nullptr },
        { R"({"v":"12345678901234567890123","w":'1e12345678901'})", R"({"v":"12345678901234567890123","w":"1e12345678901"})" },
        { R"({"v":"a\"12345678901234567890123"})", R"({"v":"a\"12345678901234567890123"})" },
        { "{\"v\":\"\xff\"}", nullptr },
        { "{\"v\":\"\xc3\xa9\"}", "{\"v\":\"\xc3\xa9\"}" },
        { "{\"v\":1", nullptr },
        // Found by fuzz_pipe and fuzz_face_events.
        { R"({"t":4444444444444444444444444444444444444444444444444444444":"/"})", nullptr },
        { R"([{"t":8888888888888888888888888888888888888888888888888888888888888888888888888888"msb"}])", nullptr },
        { R"([{"t":"msg","v":{"type":"resetMete%r"},}{"t":"msg",ch","vue4444444444444444444444444444444444444444444444}}])", nullptr },
    };

    for (const auto& k : cases)
    {
        const auto v = bw::WebView::readJson (k.text);
        if (k.same == nullptr)
            EXPECT_TRUE (v.isVoid()) << k.text;
        else
            EXPECT_EQ (juce::JSON::toString (v, true), juce::JSON::toString (juce::JSON::parse (juce::String::fromUTF8 (k.same)), true))
                << k.text;
    }
}

TEST_F (WebPipeFrames, FramesJuceCannotReadAreSkipped)
{
    const std::pair<std::string, std::string> frames[] = {
        { R"({"t":"event"})", R"({"eventId":"bw","payload":{"t":"set","id":"gain","v":99999999999999999999}})" },
        { R"({"t":"event"})", R"({"eventId":"bw","payload":{"t":"zoom","v":1e99999999999}})" },
        { R"({"t":"event"})", "{\"eventId\":\"bw\",\"payload\":{\"t\":\"ui\",\"v\":\"\xfe\xff\"}}" },
        { R"({"t":"request","req":18446744073709551616,"path":"/"})", "" },
        { "{\"t\":\"request\",\"req\":1,\"path\":\"/\xc0\"}", "" },
    };
    for (const auto& [json, body] : frames)
        view.handleHelperFrame (json, body);

    EXPECT_TRUE (heard.empty());
    EXPECT_TRUE (paths.isEmpty());

    // The same frames with numbers and text JUCE can read still arrive.
    view.handleHelperFrame (R"({"t":"event"})", R"({"eventId":"bw","payload":{"t":"zoom","v":1e2}})");
    view.handleHelperFrame (R"({"t":"request","req":9223372036854775807,"path":"/"})", "");
    EXPECT_EQ (heard.size(), 1u);
    EXPECT_EQ (paths, juce::StringArray ("/"));
}

TEST_F (WebPipeFrames, RequestsAskTheProviderWithoutAHelper)
{
    struct Case { const char* json; bool asked; };
    const Case cases[] = {
        { R"({"t":"request","req":1,"path":"/bw-host.js?v=2"})", true },
        { R"({"t":"request","req":5000000000,"path":"/"})", true },
        { R"({"t":"request","req":"1","path":"/"})", false },
        { R"({"t":"request","req":1.5,"path":"/"})", false },
        { R"({"t":"request","path":"/"})", false },
        { R"({"t":"request","req":1,"path":7})", false },
        { R"({"t":"request","req":1})", false },
    };
    for (const auto& k : cases)
    {
        paths.clear();
        view.handleHelperFrame (k.json, "");
        EXPECT_EQ (paths.size(), k.asked ? 1 : 0) << k.json;
    }
    EXPECT_EQ (view.getStatus(), bw::WebView::Status::idle);
}

TEST_F (WebPipeFrames, FuzzedStreamsNeverCrashOrFakeAnEvent)
{
    const std::vector<bw::pipe::Frame> seeds {
        { R"({"t":"event"})", R"({"eventId":"bw","payload":{"t":"set","id":"drive","v":3}})" },
        { R"({"t":"event"})", R"({"eventId":"bw","payload":{"t":"ui","v":"text \"q\" \u00e9"}})" },
        { R"({"t":"event"})", R"({"eventId":"other","payload":[1,2,3]})" },
        { R"({"t":"event"})", R"({"eventId":"bw"})" },
        { R"({"t":"request","req":12,"path":"/index.html"})", "" },
        { R"({"t":"loaded","url":"juce://juce.backend/"})", "" },
        { R"({"t":"result","n":0,"ok":true})", "3" },
        { R"({"t":"pong","n":4})", "" },
        { R"({"t":"unknown"})", "body" },
    };

    std::mt19937 rng (0x5eed);
    auto below = [&rng] (size_t n) { return n == 0 ? 0 : (size_t) (rng() % n); };
    int frames = 0, events = 0, brokenStreams = 0;

    for (int iteration = 0; iteration < 6000; ++iteration)
    {
        std::string bytes;
        if (iteration % 3 == 0)
        {
            // Random bytes, half of them behind a header with small lengths so the JSON is reached.
            const auto n = below (200);
            std::string junk (n, '\0');
            for (auto& c : junk)
                c = (char) (rng() & 0xff);
            if (rng() % 2 == 0 && n > 1)
            {
                const auto jsonLength = 1 + (std::uint32_t) below (n - 1);
                bytes = header (jsonLength, (std::uint32_t) (n - jsonLength));
            }
            bytes += junk;
        }
        else
        {
            for (size_t i = 0, count = 1 + below (3); i < count; ++i)
            {
                const auto& s = seeds[below (seeds.size())];
                bw::pipe::encode (bytes, s.json, s.body);
            }
            for (size_t m = 0, count = 1 + below (4); m < count && ! bytes.empty(); ++m)
            {
                switch (rng() % 5)
                {
                    case 0: bytes[below (bytes.size())] = (char) (rng() & 0xff); break;
                    case 1: bytes[below (bytes.size())] ^= (char) (1 << (rng() % 8)); break;
                    case 2: bytes.erase (below (bytes.size()), 1 + below (8)); break;
                    case 3: bytes.insert (below (bytes.size() + 1), 1 + below (8), (char) (rng() & 0xff)); break;
                    default: bytes.resize (below (bytes.size() + 1)); break;
                }
            }
        }

        bw::pipe::Reader reader;
        for (size_t at = 0; at < bytes.size();)
        {
            const auto n = std::min (bytes.size() - at, 1 + below (64));
            reader.feed (bytes.data() + at, n);
            at += n;
        }

        bw::pipe::Frame f;
        Status s;
        while ((s = reader.next (f)) == Status::frame)
        {
            ++frames;
            const auto expected = bwPayload (f.json, f.body);
            const auto type = typeOf (f.json);
            const auto heardBefore = heard.size();
            const auto askedBefore = paths.size();
            const auto loadsBefore = loads;

            view.handleHelperFrame (f.json, f.body);

            ASSERT_EQ (heard.size() - heardBefore, expected.has_value() ? 1u : 0u) << iteration;
            if (expected.has_value())
            {
                ++events;
                EXPECT_EQ (juce::JSON::toString (heard.back(), true), juce::JSON::toString (*expected, true)) << iteration;
            }
            EXPECT_LE (paths.size() - askedBefore, type == "request" ? 1 : 0) << iteration;
            EXPECT_LE (loads - loadsBefore, type == "loaded" ? 1 : 0) << iteration;
        }
        if (s == Status::broken)
        {
            ++brokenStreams;
            EXPECT_EQ (reader.next (f), Status::broken);
        }
    }

    // The loop reached every path: frames decoded, events delivered, streams broken.
    EXPECT_GT (frames, 1000);
    EXPECT_GT (events, 100);
    EXPECT_GT (brokenStreams, 100);
    EXPECT_EQ (view.getStatus(), bw::WebView::Status::idle);
}

} // namespace

namespace
{

std::string nested (int depth, const std::string& inner = "1")
{
    return std::string ((size_t) depth, '[') + inner + std::string ((size_t) depth, ']');
}

std::string list (size_t count, const std::string& item)
{
    std::string s = "[";
    for (size_t i = 0; i < count; ++i)
        s += (i > 0 ? "," : "") + item;
    return s + "]";
}

std::string members (size_t count)
{
    std::string s = "{";
    for (size_t i = 0; i < count; ++i)
        s += (i > 0 ? ",\"k" : "\"k") + std::to_string (i) + "\":0";
    return s + "}";
}

} // namespace

// What the check lets through is what JUCE's reader reads, to the same value; what it refuses
// JUCE's reader refuses too, or would misread, overflow on or recurse too deeply for.
TEST (WebViewJson, CheckAdmitsWhatJuceReadsAndRefusesTheRest)
{
    const char* const admitted[] = {
        "{}", "[]", " \t\r\n{ } trailing text is not read",
        R"({"t":"set","id":"gain","v":-12.5,"w":[1,2.5e-3,true,false,null,"s",'q',{"n":{}}]})",
        R"({"a":1,})", "[1,]", "[ 1 , 2 ]", "[- 5]", "[0001.]", "[1.e5]", "[1E+9]", "[2e-000000000999999999]",
        R"({"s":"with \"escaped\" quotes, \\ and \u00e9 and ] } , :"})", R"(['single "quoted" \' text'])",
        R"({"\"":1})",
    };
    for (const char* text : admitted)
    {
        EXPECT_TRUE (bw::pipe::isReadableJson (text)) << text;
        juce::var juces;
        ASSERT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (text), juces).wasOk()) << text;
        EXPECT_EQ (juce::JSON::toString (bw::WebView::readJson (text), true), juce::JSON::toString (juces, true)) << text;
    }

    const char* const refused[] = {
        "", "   ", "1", "\"text\"", "true", "{", "[", "[1", "{\"a\":1", "{\"a\"}", "{\"a\" 1}", "{'a':1}", "{\"\":1}",
        "{,}", "[,]", "[1,,]", "[1 2]", "{\"a\":1,,}", "[tru]", "[truex]", "[nul]", "[\"open]",
        "[-]", "[- ]", "[-.5]", "[-e9]", "[-x]", "[.5]", "[1e]", "[1e+]", "[1.2.3]", "[1x]", "[+1]", "[0x10]",
        "[9223372036854775808]", "[-9223372036854775808]", "[1e1234567890]", "[1e-0001234567890]",
        "{\"t8\":-.9999999999999999999}",   // found by fuzz_face_events: a signed overflow in JUCE's reader
        "{\"t8\":-.9999999999999999999",
    };
    for (const char* text : refused)
    {
        EXPECT_FALSE (bw::pipe::isReadableJson (text)) << text;
        EXPECT_TRUE (bw::WebView::readJson (text).isVoid()) << text;
    }

    // Text ends at its first 0 byte, as JUCE's string does.
    EXPECT_TRUE (bw::pipe::isReadableJson (std::string_view ("[1]\0[", 5)));
    EXPECT_FALSE (bw::pipe::isReadableJson (std::string_view ("[1\0]", 4)));
}

TEST (WebViewJson, DepthAndCountsAreLimited)
{
    using namespace bw::pipe;
    EXPECT_FALSE (bw::WebView::readJson (nested (maxJsonDepth)).isVoid());
    EXPECT_TRUE (bw::WebView::readJson (nested (maxJsonDepth + 1)).isVoid());
    // JUCE's reader recursed once per level and overflowed the stack on these.
    EXPECT_TRUE (bw::WebView::readJson (std::string (100000, '[')).isVoid());
    EXPECT_TRUE (bw::WebView::readJson (nested (100000)).isVoid());
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    EXPECT_TRUE (bw::WebView::readJson (objects).isVoid());

    // Values inside the outer object or array count.
    EXPECT_EQ (bw::WebView::readJson (list (maxJsonValues, "0")).size(), (int) maxJsonValues);
    EXPECT_TRUE (bw::WebView::readJson (list (maxJsonValues + 1, "0")).isVoid());
    EXPECT_TRUE (bw::WebView::readJson (list (maxJsonValues / 2 + 1, "[0]")).isVoid());

    const auto most = bw::WebView::readJson (members (maxJsonMembers));
    ASSERT_NE (most.getDynamicObject(), nullptr);
    EXPECT_EQ (most.getDynamicObject()->getProperties().size(), (int) maxJsonMembers);
    EXPECT_TRUE (bw::WebView::readJson (members (maxJsonMembers + 1)).isVoid());
}

// The page's events and the helper's frames, nested deeper than any message: skipped, and the
// view goes on taking the next ones.
TEST_F (WebPipeFrames, DeepFramesAreSkipped)
{
    view.handleHelperFrame (R"({"t":"event"})", "{\"eventId\":\"bw\",\"payload\":{\"t\":\"msg\",\"v\":" + nested (100000) + "}}");
    view.handleHelperFrame (R"({"t":"event"})", "{\"eventId\":\"bw\",\"payload\":" + std::string (100000, '['));
    view.handleHelperFrame ("{\"t\":\"request\",\"req\":1,\"path\":\"/\",\"x\":" + nested (100000) + "}", "");
    view.handleHelperFrame (R"({"t":"event"})", "{\"eventId\":\"bw\",\"payload\":{\"t8\":-.9999999999999999999}}");
    EXPECT_TRUE (heard.empty());
    EXPECT_TRUE (paths.isEmpty());

    view.handleHelperFrame (R"({"t":"event"})", "{\"eventId\":\"bw\",\"payload\":{\"t\":\"msg\",\"v\":" + nested (10) + "}}");
    view.handleHelperFrame (R"({"t":"request","req":2,"path":"/"})", "");
    EXPECT_EQ (heard.size(), 1u);
    EXPECT_EQ (paths, juce::StringArray ("/"));
}
