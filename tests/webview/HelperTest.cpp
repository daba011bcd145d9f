// crestel-webview driven the way the plug-in drives it: spawned with one end of a socketpair as
// fd 3, spoken to in BwWebPipe frames, under an Xvfb display the tests start themselves.

#include "BwWebPipe.h"
#include "ChildProcess.h"
#include "Patience.h"
#include "ProcessList.h"
#include "Xvfb.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the helper program as a real child process and checks its replies, its page and its exit
// codes from the plug-in's side of the socket. Helper owns the child and the socket, and frames
// read from it come back as Received values whose JSON goes through JavaScriptCore. A test on
// WebViewHelper gets a fresh process of its own. WebViewPage goes further: it sends "init" and
// "load" and then plays the plug-in, answering the page's file requests. Those answers go out only
// while a test sits in waitFor, so the page makes progress just during a wait, an event or an
// eval.
extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;

//==============================================================================
/** A private X server for the whole run. */
class XvfbEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // A start that fails without a reason still has to leave text behind, because the fixtures
        // read an empty problem as a working display.
        if (! server.start (problem, "1280x800x24") && problem.empty())
            problem = "no X server";
    }

    void TearDown() override { server.stop(); }

    // Static so that fixtures can read it without a pointer to the environment object, which
    // belongs to GoogleTest once main has registered it.
    static inline std::string problem;

private:
    testsupport::Xvfb server;
};

//==============================================================================
/** A parsed JSON value, read with JavaScriptCore. */
class Json
{
public:
    // A parse error is raised as an exception in the context that all Json values share, so it is
    // cleared here before the next use. The readers below check for a null value, and c_str means
    // that text after a NUL byte is not looked at.
    explicit Json (const std::string& text)
    {
        value.reset (jsc_value_new_from_json (context(), text.c_str()), g_object_unref);
        jsc_context_clear_exception (context());
    }

    bool isObject() const { return value != nullptr && jsc_value_is_object (value.get()); }

    /** The member's JSON text, or "" when it is missing. */
    std::string member (const char* name) const
    {
        if (! isObject() || ! jsc_value_object_has_property (value.get(), name))
            return {};
        // The getter hands over a reference of its own, so the text is copied out first and the
        // reference then dropped.
        JSCValue* v = jsc_value_object_get_property (value.get(), name);
        const auto text = toJson (v);
        g_object_unref (v);
        return text;
    }

    // Goes through the member's JSON text and parses that again. A missing member and one of
    // another type both give "": for {"t":1}, str ("t") is "" while member ("t") is "1".
    std::string str (const char* name) const
    {
        const Json m (member (name));
        return m.value != nullptr && jsc_value_is_string (m.value.get()) ? own (jsc_value_to_string (m.value.get())) : "";
    }

    // NAN stands for a missing or non-number member. It is unequal to any number, so a check such
    // as num ("n") != n counts an absent number as a mismatch.
    double num (const char* name) const
    {
        const Json m (member (name));
        return m.value != nullptr && jsc_value_is_number (m.value.get()) ? jsc_value_to_double (m.value.get()) : NAN;
    }

    /** The value written out again with sorted keys and no spacing, for comparing two texts of one value. */
    std::string canonical() const
    {
        // Two texts that both fail to parse come out equal here, so an expected text has to be
        // valid JSON for a comparison to mean anything.
        if (value == nullptr)
            return "<invalid>";
        // Compiled on the first call and kept for the run. The function calls itself for array
        // items and for members taken in key order, so { "b": 1, "a": [2, null] } becomes
        // {"a":[2,null],"b":1}. Array order is kept, since it is part of the value.
        static JSCValue* sorted = jsc_context_evaluate (context(), R"JS(
            (function sorted (v)
            {
                if (Array.isArray (v))
                    return "[" + v.map (sorted).join (",") + "]";
                if (v !== null && typeof v === "object")
                    return "{" + Object.keys (v).sort().map (k => JSON.stringify (k) + ":" + sorted (v[k])).join (",") + "}";
                return JSON.stringify (v);
            }))JS", -1);
        // The arguments are variadic pairs of type and value, and G_TYPE_NONE marks their end;
        // without it the call would read past the list.
        JSCValue* text = jsc_value_function_call (sorted, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE);
        const auto result = own (jsc_value_to_string (text));
        g_object_unref (text);
        return result;
    }

    /** `s` as a JSON (and JavaScript) string literal. */
    static std::string quote (const std::string& s)
    {
        // Lets JavaScriptCore do the escaping, so q"x comes back as "q\"x" with its outer quotes.
        // Paths, URLs and event ids go through this before they are pasted into a frame or a
        // script.
        JSCValue* v = jsc_value_new_string (context(), s.c_str());
        const auto text = toJson (v);
        g_object_unref (v);
        return text;
    }

private:
    static JSCContext* context()
    {
        // One context serves the whole run and is not released. The sorting function and the
        // values passed to it thus live in the same context.
        static JSCContext* c = jsc_context_new();
        return c;
    }

    // Takes over a string allocated by GLib: it is copied, then freed with g_free, and a null
    // pointer becomes "".
    static std::string own (char* s)
    {
        std::string r = s != nullptr ? s : "";
        g_free (s);
        return r;
    }

    static std::string toJson (JSCValue* v) { return own (jsc_value_to_json (v, 0)); }

    // Shared, because Json is copied along with Received into the kept frames and into optionals;
    // the reference is dropped once, when the last copy goes.
    std::shared_ptr<JSCValue> value;
};

std::string canonical (const std::string& text) { return Json (text).canonical(); }

//==============================================================================
/** One received frame. */
struct Received
{
    Json json;
    std::string body;
};

/** One connection to the helper: the one it was started on, or one passed to it later. */
class Connection
{
public:
    Connection() = default;
    explicit Connection (int socket) : fd (socket) {}
    virtual ~Connection() { closeSocket(); }

    /** Sends raw bytes, reading what arrives meanwhile so neither side can block the other. */
    bool sendRaw (const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            pollfd p { fd, POLLOUT | POLLIN, 0 };
            if (::poll (&p, 1, testsupport::hangMs) <= 0)
                return false;
            if ((p.revents & POLLIN) != 0 && ! readSome())
                return false;
            if ((p.revents & POLLOUT) != 0)
            {
                const auto n = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno != EINTR && errno != EAGAIN)
                    return false;
                if (n > 0)
                    done += static_cast<size_t> (n);
            }
            else if ((p.revents & (POLLERR | POLLHUP)) != 0)
            {
                return false;
            }
        }
        return true;
    }

    bool send (const std::string& json, const std::string& body = {})
    {
        std::string frame;
        return bw::pipe::encode (frame, json, body) && sendRaw (frame);
    }

    /** The next frame, or nothing when none arrives within `ms`. */
    std::optional<Received> receive (int ms)
    {
        // Fixed once, so a frame that trickles in over several reads still has to be complete
        // within the one time span.
        const auto deadline = Clock::now() + std::chrono::milliseconds (ms);
        for (;;)
        {
            // The reader is asked before the socket, because one read can bring several frames.
            // Polling first would wait for new bytes while a whole frame already lies in the
            // buffer.
            bw::pipe::Frame f;
            const auto status = reader.next (f);
            if (status == bw::pipe::Reader::Status::frame)
                return Received { Json (f.json), f.body };
            if (status == bw::pipe::Reader::Status::broken)
            {
                ADD_FAILURE() << "the helper sent a frame with bad lengths";
                return std::nullopt;
            }

            // The check for zero or less also matters for poll, which takes a negative timeout as
            // "wait for ever".
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            pollfd p { fd, POLLIN, 0 };
            if (left <= 0 || ::poll (&p, 1, static_cast<int> (left)) <= 0 || ! readSome())
                return std::nullopt;
        }
    }

    /** Reads nothing more from the helper: its writes fail from now on. */
    bool shutdownReading() { return fd >= 0 && ::shutdown (fd, SHUT_RD) == 0; }

    /** Sends one small frame without reading (for a socket that no longer reads). */
    bool sendOnly (const std::string& json)
    {
        // Goes round sendRaw on purpose: after shutdownReading the socket polls as readable and
        // reads as ended, which sendRaw would take for a hang-up. A single send has to take the
        // whole frame, hence small frames only.
        std::string frame;
        return bw::pipe::encode (frame, json) && ::send (fd, frame.data(), frame.size(), MSG_NOSIGNAL) == (ssize_t) frame.size();
    }

    // Can run twice, once from a test and once from the destructor. Setting fd to -1 keeps the
    // second call from closing a descriptor that was meanwhile given to something else.
    void closeSocket()
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }

    int socket() const { return fd; }

protected:
    // Called after poll has reported the socket, so it does not wait for data. One read takes at
    // most 64 KB, and a closed peer and an error both give false.
    bool readSome()
    {
        char buffer[65536];
        const auto n = ::read (fd, buffer, sizeof (buffer));
        if (n <= 0)
            return false;
        reader.feed (buffer, static_cast<size_t> (n));
        return true;
    }

    int fd = -1;
    // Keeps the bytes of an unfinished frame from one read to the next, whether they came in
    // during a send or a receive.
    bw::pipe::Reader reader;
};

/** The helper program on its socket; killed, if still running, when this goes. */
class Helper : public Connection
{
public:
    // If the socketpair or the spawn fails, pid stays or becomes -1 and running() reports it,
    // since a constructor cannot use the ASSERT macros.
    Helper()
    {
        int fds[2];
        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;

        // Away from fd 3, where dup2 onto itself would leave close-on-exec set.
        const int childEnd = ::fcntl (fds[1], F_DUPFD_CLOEXEC, 10);
        ::close (fds[1]);
        // The parent keeps this end. It is close-on-exec, so the child does not inherit it and
        // closing it here really ends the stream for the child.
        fd = fds[0];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // In the child, dup2 makes fd 3 without the close-on-exec flag, so this copy of the socket
        // outlives the exec while the others close by themselves.
        posix_spawn_file_actions_adddup2 (&actions, childEnd, 3);
        const char* argv[] = { CRESTEL_WEBVIEW, "--fd", "3", nullptr };
        // posix_spawn returns an error number instead of setting errno, and pid has no dependable
        // value after a failure, so it is set back to -1. The child gets the test's environment as
        // it stands at this moment.
        if (posix_spawn (&pid, CRESTEL_WEBVIEW, &actions, nullptr, const_cast<char**> (argv), environ) != 0)
            pid = -1;
        // The child has its own copy of its end by now. Were the parent to keep one too, reads
        // here would not see the end of the stream when the helper dies, and tests would wait for
        // their timeouts instead.
        posix_spawn_file_actions_destroy (&actions);
        ::close (childEnd);
    }

    ~Helper() override
    {
        closeSocket();
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    // Tells whether the spawn gave a process id; it does not ask whether that process is still
    // alive.
    bool running() const { return pid > 0; }
    pid_t processId() const { return pid; }

    /** A new connection of its own, passed to the helper on this one as the plug-in passes one for
        each further window; nothing when it cannot be passed. */
    std::unique_ptr<Connection> attach()
    {
        int fds[2];
        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return nullptr;
        const bool passed = sendWith (R"({"t":"attach"})", fds[1]);
        ::close (fds[1]);
        if (! passed)
        {
            ::close (fds[0]);
            return nullptr;
        }
        return std::make_unique<Connection> (fds[0]);
    }

    /** Sends one frame with a descriptor passed alongside it (-1: none). */
    bool sendWith (const std::string& json, int passed)
    {
        std::string frame;
        bw::pipe::encode (frame, json);
        iovec part { frame.data(), frame.size() };
        alignas (cmsghdr) char space[CMSG_SPACE (sizeof (int))] = {};
        msghdr m {};
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        if (passed >= 0)
        {
            m.msg_control = space;
            m.msg_controllen = sizeof (space);
            auto* h = CMSG_FIRSTHDR (&m);
            h->cmsg_level = SOL_SOCKET;
            h->cmsg_type = SCM_RIGHTS;
            h->cmsg_len = CMSG_LEN (sizeof (int));
            std::memcpy (CMSG_DATA (h), &passed, sizeof (int));
        }
        return ::sendmsg (fd, &m, MSG_NOSIGNAL) == static_cast<ssize_t> (frame.size());
    }

    /** The helper's wait status once it ends, or nothing after `ms` (the destructor kills it). */
    std::optional<int> waitExit (int ms) { return testsupport::waitForChild (pid, std::chrono::milliseconds (ms)); }

private:
    pid_t pid = -1;
};

std::string describe (std::optional<int> status)
{
    if (! status)
        return "still running";
    if (WIFSIGNALED (*status))
        return "killed by signal " + std::to_string (WTERMSIG (*status));
    return "exit " + std::to_string (WEXITSTATUS (*status));
}

// A timeout and a death by signal both give false, so a crash cannot pass for an orderly end.
bool exitedWith (std::optional<int> status, bw::pipe::Exit code)
{
    return status && WIFEXITED (*status) && WEXITSTATUS (*status) == static_cast<int> (code);
}

const std::string root = "juce://juce.backend/";

// Builds the text by hand: ping (7) is {"t":"ping","n":7}.
std::string ping (int n) { return R"({"t":"ping","n":)" + std::to_string (n) + "}"; }

/** True when the next frame is the pong for `n`. */
::testing::AssertionResult pongs (Connection& helper, int n)
{
    const auto r = helper.receive (testsupport::hangMs);
    if (! r)
        return ::testing::AssertionFailure() << "no answer to ping " << n;
    if (r->json.str ("t") != "pong" || r->json.num ("n") != n)
        return ::testing::AssertionFailure() << "expected pong " << n << ", got " << r->json.canonical();
    return ::testing::AssertionSuccess();
}

// GoogleTest makes a new fixture object for each test, so no test sees a helper that another one
// has used or ended.
class WebViewHelper : public ::testing::Test
{
protected:
    // The helper was already spawned when the fixture was constructed. A failed ASSERT here keeps
    // the test body from running against a missing display or process.
    void SetUp() override
    {
        ASSERT_TRUE (XvfbEnvironment::problem.empty()) << XvfbEnvironment::problem;
        ASSERT_TRUE (helper.running()) << "could not start " << CRESTEL_WEBVIEW;
    }

    Helper helper;
};

//==============================================================================
TEST_F (WebViewHelper, AnswersPingsInOrderWithTheirNumbers)
{
    const std::vector<std::string> numbers { "0", "1", "-7", "0.5", "123456789", "9007199254740991" };
    for (const auto& n : numbers)
        ASSERT_TRUE (helper.send (R"({"t":"ping","n":)" + n + "}"));

    for (const auto& n : numbers)
    {
        const auto r = helper.receive (testsupport::hangMs);
        ASSERT_TRUE (r) << "no pong for " << n;
        EXPECT_EQ (r->json.str ("t"), "pong");
        EXPECT_EQ (r->json.member ("n"), n);
        EXPECT_TRUE (r->body.empty());
    }
}

TEST_F (WebViewHelper, SkipsFramesItCannotReadAndKeepsAnswering)
{
    using namespace std::string_literals;
    // These are all well framed; what is wrong lies inside. The list runs from broken JSON through
    // other JSON types, a "t" or "n" of the wrong type and unknown names to bytes that are not
    // UTF-8 and a leading byte order mark. The s suffix keeps the bytes after the NUL, which a
    // plain literal would cut off.
    const std::vector<std::pair<std::string, std::string>> frames {
        { "{", "" },
        { "not json", "" },
        { "[1,2,3]", "" },
        { "\"ping\"", "" },
        { "42", "" },
        { "null", "" },
        { R"({"t":1,"n":1})", "" },
        { R"({"T":"ping","n":1})", "" },
        { R"({"t":"nope","n":1})", "" },
        { R"({"t":"ping"})", "" },
        { R"({"t":"ping","n":"1"})", "" },
        { R"({"t":["ping"],"n":1})", "" },
        { "{\"t\":\"p\xffng\",\"n\":1}", "" },
        { "{\"t\":\"ping\",\"n\":1}\0tail"s, "" },
        { "\xef\xbb\xbf{\"t\":\"ping\",\"n\":1}", "" },
        // Before "init" nothing but a ping is acted on.
        { R"({"t":"eval","n":1})", "1+1" },
        { R"({"t":"emit","id":"x"})", "{}" },
        { R"({"t":"load","url":"juce://juce.backend/"})", "" },
        { R"({"t":"resource","req":1,"status":200,"mime":"text/html"})", "<p>" },
    };

    // Counts up with each bad frame, so the first ping is 101 and a late pong from one round
    // cannot satisfy the next.
    int n = 100;
    for (const auto& [json, body] : frames)
    {
        SCOPED_TRACE (json);
        ASSERT_TRUE (helper.send (json, body));
        ASSERT_TRUE (helper.send (ping (++n)));
        // Nothing (not a pong for the bad frame) comes before the pong.
        EXPECT_TRUE (pongs (helper, n));
    }
}

// Nested deeper than any frame and up to the JSON part's largest size: skipped, and the helper
// goes on answering.
TEST_F (WebViewHelper, SkipsDeepFramesAndKeepsAnswering)
{
    const auto deep = [] (const std::string& open, const std::string& close, size_t depth)
    {
        std::string s = "{\"t\":\"ping\",\"n\":1,\"x\":";
        for (size_t i = 0; i < depth; ++i)
            s += open;
        for (size_t i = 0; i < depth; ++i)
            s += close;
        return s + "}";
    };
    const std::string frames[] = {
        deep ("[", "]", 100000),
        deep ("{\"a\":", "}", 100000),
        deep ("[", "", bw::pipe::maxJson - 40),
    };

    int n = 200;
    for (const auto& json : frames)
    {
        ASSERT_LE (json.size(), bw::pipe::maxJson);
        ASSERT_TRUE (helper.send (json, ""));
        ASSERT_TRUE (helper.send (ping (++n)));
        EXPECT_TRUE (pongs (helper, n)) << json.substr (0, 40);
    }
}

TEST_F (WebViewHelper, EndsAsBrokenFramesOnFrameLengthsOutOfBounds)
{
    struct Case
    {
        const char* name;
        std::uint32_t jsonLength, bodyLength;
    };
    const Case cases[] { { "empty json", 0, 0 },
                         { "json too long", bw::pipe::maxJson + 1, 0 },
                         { "body too long", 16, bw::pipe::maxBody + 1 },
                         { "both at the top", 0xffffffffu, 0xffffffffu } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Helper h;
        ASSERT_TRUE (h.running());

        // A good frame first, so the bad one arrives mid-stream.
        ASSERT_TRUE (h.send (ping (1)));
        ASSERT_TRUE (pongs (h, 1));

        std::string header;
        for (auto v : { c.jsonLength, c.bodyLength })
            for (int i = 0; i < 4; ++i)
                header.push_back (static_cast<char> ((v >> (8 * i)) & 0xffu));
        h.sendRaw (header + std::string (32, '{'));   // the helper may hang up before all is written

        const auto status = h.waitExit (testsupport::hangMs);
        EXPECT_TRUE (exitedWith (status, bw::pipe::Exit::brokenFrames)) << describe (status);
    }
}

TEST_F (WebViewHelper, EndsAsClosedWhenTheSocketCloses)
{
    ASSERT_TRUE (helper.send (ping (1)));
    ASSERT_TRUE (pongs (helper, 1));
    // Half a frame left unfinished must not keep it waiting.
    std::string partial;
    bw::pipe::encode (partial, ping (2));
    ASSERT_TRUE (helper.sendRaw (partial.substr (0, partial.size() / 2)));

    helper.closeSocket();
    const auto status = helper.waitExit (testsupport::hangMs);
    EXPECT_TRUE (exitedWith (status, bw::pipe::Exit::closed)) << describe (status);
}

TEST_F (WebViewHelper, RefusesABadInitWithAFailedFrameAndKeepsAnswering)
{
    // Wrong types, a scheme WebKit serves itself, no host, a relative data folder.
    const std::vector<std::string> refused {
        R"({"t":"init"})",
        R"({"t":"init","root":5})",
        R"({"t":"init","root":"juce://juce.backend/","background":1})",
        R"({"t":"init","root":"juce://juce.backend/","dataDir":[]})",
        R"({"t":"init","root":"https://example.invalid/"})",
        R"({"t":"init","root":"file:///tmp/"})",
        R"({"t":"init","root":"juce:nohost"})",
        R"({"t":"init","root":"juce://juce.backend/","dataDir":"relative/dir"})",
    };

    int n = 200;
    for (const auto& json : refused)
    {
        SCOPED_TRACE (json);
        ASSERT_TRUE (helper.send (json));
        ASSERT_TRUE (helper.send (ping (++n)));
        const auto r = helper.receive (testsupport::hangMs);
        ASSERT_TRUE (r) << "no answer to the init";
        EXPECT_EQ (r->json.str ("t"), "failed") << r->json.canonical();
        EXPECT_EQ (r->json.str ("stage"), bw::pipe::failedInit);
        EXPECT_FALSE (r->json.str ("why").empty());
        EXPECT_TRUE (pongs (helper, n));
    }

    // A good init after them all is taken: its window comes.
    ASSERT_TRUE (helper.send (R"({"t":"init","root":)" + Json::quote (root) + "}"));
    const auto r = helper.receive (testsupport::hangMs);
    ASSERT_TRUE (r) << "no window after a good init";
    EXPECT_EQ (r->json.str ("t"), "plug") << r->json.canonical();
}

TEST_F (WebViewHelper, SaysWhenItCannotMakeTheView)
{
    // A data folder it cannot make: its parent is a file, or a folder it may not write.
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "crestel-helper-data-XXXXXX").string();
    ASSERT_NE (::mkdtemp (pattern.data()), nullptr);
    const fs::path folder (pattern);
    const auto file = folder / "a-file";
    std::ofstream (file) << "x";
    const auto locked = folder / "locked";
    fs::create_directory (locked);
    fs::permissions (locked, fs::perms::owner_read | fs::perms::owner_exec);
    const bool rootIgnoresModes = ::access (locked.c_str(), W_OK) == 0;

    std::vector<std::string> folders { (file / "data").string() };
    if (! rootIgnoresModes)
        folders.push_back ((locked / "data").string());

    for (const auto& dataDir : folders)
    {
        SCOPED_TRACE (dataDir);
        Helper h;
        ASSERT_TRUE (h.running());
        ASSERT_TRUE (h.send (R"({"t":"init","root":)" + Json::quote (root) + R"(,"dataDir":)" + Json::quote (dataDir) + "}"));
        const auto r = h.receive (testsupport::hangMs);
        ASSERT_TRUE (r) << "no answer to the init";
        EXPECT_EQ (r->json.str ("t"), "failed") << r->json.canonical();
        EXPECT_EQ (r->json.str ("stage"), bw::pipe::failedView);
        EXPECT_NE (r->json.str ("why").find (dataDir), std::string::npos) << r->json.str ("why");

        // It stays until the plug-in lets it go.
        ASSERT_TRUE (h.send (ping (1)));
        EXPECT_TRUE (pongs (h, 1));
        h.closeSocket();
        const auto status = h.waitExit (testsupport::hangMs);
        EXPECT_TRUE (exitedWith (status, bw::pipe::Exit::closed)) << describe (status);
    }

    fs::permissions (locked, fs::perms::owner_all);
    fs::remove_all (folder);
}

TEST_F (WebViewHelper, EndsAsWriteFailedWhenThePluginStopsReading)
{
    ASSERT_TRUE (helper.send (ping (1)));
    ASSERT_TRUE (pongs (helper, 1));

    // The plug-in's end reads nothing more: the pong for the next ping cannot be written.
    ASSERT_TRUE (helper.shutdownReading());
    ASSERT_TRUE (helper.sendOnly (ping (2)));
    const auto status = helper.waitExit (testsupport::hangMs);
    EXPECT_TRUE (exitedWith (status, bw::pipe::Exit::writeFailed)) << describe (status);
}

TEST_F (WebViewHelper, EndsAsTerminatedOnSigterm)
{
    // Once it runs its loop (it answers), SIGTERM ends it through its own way out.
    ASSERT_TRUE (helper.send (ping (1)));
    ASSERT_TRUE (pongs (helper, 1));
    ASSERT_EQ (::kill (helper.processId(), SIGTERM), 0);
    const auto status = helper.waitExit (testsupport::hangMs);
    EXPECT_TRUE (exitedWith (status, bw::pipe::Exit::terminated)) << describe (status);
}

//==============================================================================
/** Frames of every kind, cut and spliced at random, with bodies of random bytes. */
std::string mutatedFrame (std::mt19937& rng)
{
    // Starting from valid frames gets many mutations past the JSON parser and into the handling of
    // single members, where pure noise would seldom arrive.
    static const std::vector<std::string> templates {
        R"({"t":"ping","n":1})",
        R"({"t":"eval","n":2})",
        R"({"t":"emit","id":"bwState"})",
        R"({"t":"load","url":"juce://juce.backend/"})",
        R"({"t":"resource","req":1,"status":200,"mime":"text/html"})",
        R"({"t":"resource","req":1e300,"status":404,"mime":""})",
        R"({"t":"init","root":"juce://juce.backend/","background":"#102030","dataDir":""})",
        R"({"t":"init","root":"juce://","background":"#zzzzzz","dataDir":""})",
        R"({"t":"result","n":1,"ok":true})",
    };
    static const std::string pieces[] { "\"", "{", "}", "[", "]", ",", ":", "null", "-1", "1e309", "\\u0000", "\xff",
                                        "\"t\"", "\"n\"", "true", "\"init\"", "\"eval\"", "{}", "[]" };

    std::string json = templates[rng() % templates.size()];
    const int edits = static_cast<int> (rng() % 4);
    // Makes none to three edits. The loop stops on an empty text, because the remainder by its
    // size below would then divide by zero.
    for (int e = 0; e < edits && ! json.empty(); ++e)
    {
        // Chosen anew for each edit, as the one before may have changed the length.
        const size_t at = rng() % json.size();
        switch (rng() % 4)
        {
            case 0: json[at] = static_cast<char> (rng() & 0xff); break;
            // Takes out one to four characters, or fewer at the end: with {"t":"ping","n":1}, at
            // 16 and a count of 3, just the last two go and {"t":"ping","n": is left.
            case 1: json.erase (at, 1 + rng() % 4); break;
            case 2: json.insert (at, pieces[rng() % std::size (pieces)]); break;
            default: json.resize (at); break;
        }
    }
    // A JSON length of zero counts as a broken frame and would end the helper, so an emptied text
    // is replaced by one that is merely not valid JSON.
    if (json.empty())
        json = "}";

    std::string body (rng() % 300, '\0');
    for (auto& c : body)
        c = static_cast<char> (rng() & 0xff);
    // About a third of the bodies are a real script, so an "eval" that survives its edits has
    // something to run.
    if (rng() % 3 == 0)
        body = "window.__JUCE__ && 1";

    std::string frame;
    bw::pipe::encode (frame, json, body);
    return frame;
}

TEST_F (WebViewHelper, SurvivesMutatedFramesAndEndsCleanlyOnRandomBytes)
{
    std::mt19937 rng (20261216);
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE (helper.sendRaw (mutatedFrame (rng))) << "the helper hung up at frame " << i;

    // Replies to mutated evals and pings may come first; the last ping's pong must come.
    ASSERT_TRUE (helper.send (ping (777777)));
    bool answered = false;
    for (auto r = helper.receive (testsupport::hangMs); r && ! answered; r = answered ? r : helper.receive (testsupport::hangMs))
        answered = r->json.str ("t") == "pong" && r->json.num ("n") == 777777;
    EXPECT_TRUE (answered);

    // A script's answer may still be on its way when the socket closes: its write then fails.
    helper.closeSocket();
    const auto ended = helper.waitExit (testsupport::hangMs);
    EXPECT_TRUE (exitedWith (ended, bw::pipe::Exit::closed) || exitedWith (ended, bw::pipe::Exit::writeFailed)) << describe (ended);

    // Raw noise, each run after one good frame; lengths can be anything.
    for (unsigned seed = 1; seed <= 6; ++seed)
    {
        SCOPED_TRACE ("seed " + std::to_string (seed));
        std::mt19937 noise (seed);
        Helper h;
        ASSERT_TRUE (h.running());
        ASSERT_TRUE (h.send (ping (1)));
        ASSERT_TRUE (pongs (h, 1));

        std::string bytes (4096, '\0');
        for (auto& c : bytes)
            c = static_cast<char> (noise() & 0xff);
        if (seed % 2 == 0)
            bytes[1] = bytes[2] = bytes[3] = bytes[5] = bytes[6] = bytes[7] = 0;   // plausible lengths
        h.sendRaw (bytes);
        h.closeSocket();

        const auto status = h.waitExit (testsupport::hangMs);
        ASSERT_TRUE (status) << "still running";
        EXPECT_TRUE (WIFEXITED (*status)) << describe (status);
        EXPECT_TRUE (exitedWith (status, bw::pipe::Exit::closed) || exitedWith (status, bw::pipe::Exit::brokenFrames)) << describe (status);
    }
}

//==============================================================================
/** The page's files, as the plug-in would serve them. */
const std::map<std::string, std::pair<std::string, std::string>> pageFiles {
    { "/", { "text/html", "<!doctype html><html><head><meta charset=\"utf-8\">"
                          "<script type=\"module\" src=\"/app.js?v=2\"></script></head><body>face</body></html>" } },
    { "/app.js?v=2", { "text/javascript",
                       "const b = window.__JUCE__.backend;\n"
                       "b.addEventListener (\"bwState\", d => b.emitEvent (\"bw\", { t: \"echo\", v: d }));\n"
                       "b.emitEvent (\"bw\", { t: \"ready\" });\n" } },
    { "/data.json", { "application/json", "{\"x\":[1,2]}" } },
    { "/worklet.js", { "text/javascript",
                       "registerProcessor (\"bw-test\", class extends AudioWorkletProcessor { process() { return true; } });\n" } },
};

/** The test page on one connection: answers its file requests and keeps every other frame. */
class Page
{
public:
    explicit Page (Connection& c) : line (c) {}

    /** Asks for the view and its page, with the page's storage in `dataDir` ("" keeps none). */
    bool show (const std::string& dataDir = {})
    {
        return line.send (R"({"t":"init","root":)" + Json::quote (root) + R"(,"background":"#202428","dataDir":)"
                          + Json::quote (dataDir) + "}")
            && line.send (R"({"t":"load","url":)" + Json::quote (root) + "}");
    }

    /** Serves requests until a kept frame satisfies `match` (true) or `ms` pass (false). */
    bool waitFor (const std::function<bool (const Received&)>& match, int ms = testsupport::hangMs)
    {
        for (const auto& r : kept)
            if (match (r))
                return true;

        const auto deadline = Clock::now() + std::chrono::milliseconds (ms);
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            auto r = line.receive (static_cast<int> (left));
            if (! r)
                return false;

            if (r->json.str ("t") == "request")
            {
                serve (*r);
                continue;
            }
            kept.push_back (*r);
            if (match (kept.back()))
                return true;
        }
    }

    void serve (const Received& r)
    {
        const auto path = r.json.str ("path");
        paths.push_back (path);
        const auto req = r.json.member ("req");
        const auto file = pageFiles.find (path);
        if (file == pageFiles.end())
            line.send (R"({"t":"resource","req":)" + req + R"(,"status":404,"mime":"text/plain"})");
        else
            line.send (R"({"t":"resource","req":)" + req + R"(,"status":200,"mime":)" + Json::quote (file->second.first) + "}",
                         file->second.second);
    }

    /** The page's event whose payload has this "t", or nothing. */
    std::optional<Json> event (const std::string& t, int ms = testsupport::hangMs)
    {
        std::optional<Json> found;
        waitFor ([&] (const Received& r)
                 {
                     if (r.json.str ("t") != "event")
                         return false;
                     const Json body (r.body);
                     if (body.str ("eventId") != "bw" || Json (body.member ("payload")).str ("t") != t)
                         return false;
                     found = body;
                     return true;
                 }, ms);
        return found;
    }

    /** Runs a script in the page; its "result" frame. */
    std::optional<Received> eval (const std::string& script)
    {
        const int n = ++evals;
        if (! line.send (R"({"t":"eval","n":)" + std::to_string (n) + "}", script))
            return std::nullopt;

        std::optional<Received> result;
        waitFor ([&] (const Received& r)
                 {
                     if (r.json.str ("t") != "result" || r.json.num ("n") != n)
                         return false;
                     result = r;
                     return true;
                 });
        return result;
    }

    /** Waits for the plug, the loaded page and its "ready" event; says what was seen otherwise. */
    ::testing::AssertionResult pageReady()
    {
        const char* missing = nullptr;
        if (! waitFor ([] (const Received& r) { return r.json.str ("t") == "plug"; }))
            missing = "plug";
        else if (! waitFor ([] (const Received& r) { return r.json.str ("t") == "loaded"; }))
            missing = "loaded";
        else if (! event ("ready", testsupport::hangMs))
            missing = "the ready event";
        if (missing == nullptr)
            return ::testing::AssertionSuccess();

        auto failure = ::testing::AssertionFailure() << "no " << missing << "; requests:";
        for (const auto& p : paths)
            failure << " " << p;
        failure << "; frames:";
        for (const auto& r : kept)
            failure << " " << r.json.canonical() << " " << r.body.substr (0, 200);
        return failure;
    }

    Connection& line;
    std::vector<Received> kept;
    std::vector<std::string> paths;
    int evals = 0;
};

/** A helper showing the test page on the connection it was started on. */
class WebViewPage : public WebViewHelper, protected Page
{
protected:
    WebViewPage() : Page (helper) {}

    void SetUp() override
    {
        WebViewHelper::SetUp();
        ASSERT_TRUE (show());
    }
};

TEST_F (WebViewPage, ShowsThePageAndCarriesEventsBothWays)
{
    ASSERT_TRUE (pageReady());

    for (const auto& r : kept)
    {
        if (r.json.str ("t") == "plug")
        {
            EXPECT_GT (r.json.num ("window"), 0);
        }
        else if (r.json.str ("t") == "loaded")
        {
            EXPECT_EQ (r.json.str ("url"), root);
        }
    }
    // Compared as sets, so a file asked for twice does no harm, while any extra or missing path
    // does.
    EXPECT_EQ (std::set<std::string> (paths.begin(), paths.end()), (std::set<std::string> { "/", "/app.js?v=2" }));

    const auto ready = event ("ready");
    ASSERT_TRUE (ready);
    EXPECT_EQ (ready->canonical(), canonical (R"({"eventId":"bw","payload":{"t":"ready"}})"));

    // Text that would break out of a pasted script or a <script> element arrives untouched.
    const std::string state = R"({"a":1,"s":"q\"</script>"})";
    // The body is the event's payload. The listener in app.js sends it back as the "v" of an
    // "echo" event, so one check covers both directions.
    ASSERT_TRUE (helper.send (R"({"t":"emit","id":"bwState"})", state));
    const auto echo = event ("echo");
    ASSERT_TRUE (echo);
    EXPECT_EQ (Json (Json (echo->member ("payload")).member ("v")).canonical(), canonical (state));

    // So does an event id of the same kind.
    const std::string oddId = "q\"'\\</script>`${1}";
    // addEventListener returns a token made of the event id and a number. This is the first
    // listener for the id, so the result must be the id with 0, which also shows that the id got
    // through the script unharmed.
    const auto added = eval ("window.__JUCE__.backend.addEventListener (" + Json::quote (oddId)
                             + ", d => window.__JUCE__.backend.emitEvent (\"bw\", { t: \"odd\", v: d }))");
    ASSERT_TRUE (added);
    EXPECT_EQ (Json (added->body).canonical(), canonical ("[" + Json::quote (oddId) + ",0]"));
    ASSERT_TRUE (helper.send (R"({"t":"emit","id":)" + Json::quote (oddId) + "}", "[true,null]"));
    const auto odd = event ("odd");
    ASSERT_TRUE (odd);
    EXPECT_EQ (Json (odd->member ("payload")).member ("v"), "[true,null]");
}

TEST_F (WebViewPage, EvaluatesScriptsAndReportsTheirErrors)
{
    ASSERT_TRUE (pageReady());

    struct Case
    {
        const char* script;
        bool ok;
        const char* body;   // the exact JSON, or text the error message contains
    };
    // The last three fail in different ways: by a thrown error, by a script that does not parse,
    // and by an object that contains itself and so has no JSON form.
    const Case cases[] {
        { "1+2", true, "3" },
        { "({ s: \"a\\\"b\", n: [1, null] })", true, R"({"s":"a\"b","n":[1,null]})" },
        { "undefined", true, "null" },
        { "window.__JUCE__.initialisationData.__juce__platform", true, R"(["linux"])" },
        { "throw new Error(\"x\")", false, "x" },
        { "this is not javascript", false, "" },
        { "const o = {}; o.o = o; o", false, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        const auto r = eval (c.script);
        ASSERT_TRUE (r);
        // Fatal, because body means a JSON value in one case and a piece of the error message in
        // the other.
        ASSERT_EQ (r->json.member ("ok"), c.ok ? "true" : "false");
        if (c.ok)
            EXPECT_EQ (canonical (r->body), canonical (c.body)) << r->body;
        else
            EXPECT_NE (r->body.find (c.body), std::string::npos) << r->body;
    }
}

TEST_F (WebViewPage, CallsListenersInOrderUntilRemoved)
{
    ASSERT_TRUE (pageReady());

    // Tokens count per event id; a removed listener is skipped, the others keep their order.
    const auto r = eval (R"(
        (() => {
            const b = window.__JUCE__.backend;
            const calls = [];
            const t0 = b.addEventListener ("order", d => calls.push ("first " + d.v));
            const t1 = b.addEventListener ("order", d => calls.push ("second " + d.v));
            const t2 = b.addEventListener ("order", d => calls.push ("third " + d.v));
            const other = b.addEventListener ("other", d => calls.push ("other"));
            b.emitByBackend ("order", '{"v":1}');
            b.removeEventListener (t1);
            b.emitByBackend ("order", '{"v":2}');
            b.removeEventListener (t0);
            b.removeEventListener (t2);
            b.emitByBackend ("order", '{"v":3}');
            return { tokens: [t0, t1, t2, other], calls: calls };
        }) ()
    )");
    ASSERT_TRUE (r);
    ASSERT_EQ (r->json.member ("ok"), "true") << r->body;
    // The first emit reaches all three listeners, the second reaches two after t1 is removed, and
    // the third reaches none: five calls in all. The numbers run 0, 1, 2 for "order" and start
    // again at 0 for "other".
    EXPECT_EQ (Json (r->body).canonical(),
               canonical (R"({"tokens":[["order",0],["order",1],["order",2],["other",0]],)"
                          R"("calls":["first 1","second 1","third 1","first 2","third 2"]})"));
}

TEST_F (WebViewPage, ServesFilesWithTheirHeadersAndFailsMissingOnes)
{
    ASSERT_TRUE (pageReady());

    // A function that turns either outcome of a fetch into a "bw" event named t, since an eval's
    // result cannot wait for the answer. A rejected fetch carries "failed" instead of a status.
    const std::string report = R"(
        (f, t) => f.then (r => r.text().then (body => window.__JUCE__.backend.emitEvent ("bw",
                      { t: t, status: r.status, type: r.headers.get ("content-type"),
                        cache: r.headers.get ("cache-control"), body: body })),
                  e => window.__JUCE__.backend.emitEvent ("bw", { t: t, failed: String (e) })))";

    // The closing 0 gives the script a plain value to report instead of leaving a pending
    // operation as its result.
    ASSERT_TRUE (eval ("(" + report + ") (fetch (\"/data.json\"), \"data\"); 0"));
    const auto data = event ("data");
    ASSERT_TRUE (data);
    // The type comes from the "mime" that serve() sent. No cache header is in that frame, so
    // "no-store" has to come from the helper.
    EXPECT_EQ (Json (data->member ("payload")).canonical(),
               canonical (R"({"t":"data","status":200,"type":"application/json","cache":"no-store","body":"{\"x\":[1,2]}"})"));

    ASSERT_TRUE (eval ("(" + report + ") (fetch (\"/missing.json\"), \"missing\"); 0"));
    const auto missing = event ("missing");
    ASSERT_TRUE (missing);
    // A 404 answer makes the fetch itself fail; the page does not get a response with status 404.
    EXPECT_FALSE (Json (missing->member ("payload")).str ("failed").empty()) << missing->canonical();

    // An audio worklet module loads from the scheme despite the content policy.
    ASSERT_TRUE (eval (R"(
        new AudioContext().audioWorklet.addModule ("/worklet.js").then (
            () => window.__JUCE__.backend.emitEvent ("bw", { t: "worklet", ok: true }),
            e => window.__JUCE__.backend.emitEvent ("bw", { t: "worklet", ok: false, error: String (e) })); 0)"));
    const auto worklet = event ("worklet");
    ASSERT_TRUE (worklet);
    EXPECT_EQ (Json (worklet->member ("payload")).member ("ok"), "true") << worklet->canonical();

    // The missing file is in the list too: the request did reach the plug-in's side, and the
    // answer to it was the 404.
    const std::set<std::string> seen (paths.begin(), paths.end());
    EXPECT_EQ (seen, (std::set<std::string> { "/", "/app.js?v=2", "/data.json", "/missing.json", "/worklet.js" }));
}

TEST_F (WebViewPage, StaysOnItsOwnPagesAndReachesNoNetwork)
{
    ASSERT_TRUE (pageReady());

    // A local server that counts as reached once anything connects to it.
    const int server = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE (server, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t size = sizeof (address);
    ASSERT_EQ (::bind (server, reinterpret_cast<sockaddr*> (&address), size), 0);
    ASSERT_EQ (::listen (server, 8), 0);
    ASSERT_EQ (::getsockname (server, reinterpret_cast<sockaddr*> (&address), &size), 0);
    const auto local = "http://127.0.0.1:" + std::to_string (ntohs (address.sin_port)) + "/";

    ASSERT_TRUE (helper.send (R"({"t":"load","url":"https://example.invalid/"})"));
    ASSERT_TRUE (helper.send (R"({"t":"load","url":)" + Json::quote (local) + "}"));
    ASSERT_TRUE (eval ("location.href = \"https://example.invalid/\"; 0"));
    ASSERT_TRUE (eval ("location.href = " + Json::quote (local) + "; 0"));
    ASSERT_TRUE (eval ("fetch (" + Json::quote (local + "f") + ").then ("
                       "() => window.__JUCE__.backend.emitEvent (\"bw\", { t: \"fetch\", ok: true }),"
                       "() => window.__JUCE__.backend.emitEvent (\"bw\", { t: \"fetch\", ok: false })); 0"));
    ASSERT_TRUE (eval ("import (" + Json::quote (local + "m.js") + ").then ("
                       "() => window.__JUCE__.backend.emitEvent (\"bw\", { t: \"import\", ok: true }),"
                       "() => window.__JUCE__.backend.emitEvent (\"bw\", { t: \"import\", ok: false })); 0"));

    // Both must fail at once; a request that reached the server would hang without an answer.
    for (const char* t : { "fetch", "import" })
    {
        const auto refused = event (t);
        EXPECT_TRUE (refused && Json (refused->member ("payload")).member ("ok") == "false")
            << t << (refused ? " went through" : " neither failed nor finished");
    }

    // Give refused navigations time to have gone through, had they not been refused.
    waitFor ([] (const Received&) { return false; }, 1000);

    const auto href = eval ("location.href");
    ASSERT_TRUE (href);
    EXPECT_EQ (Json (href->body).canonical(), Json::quote (root));

    const int client = ::accept (server, nullptr, nullptr);
    EXPECT_LT (client, 0) << "the page reached " << local;
    if (client >= 0)
        ::close (client);
    ::close (server);

    for (const auto& r : kept)
    {
        if (r.json.str ("t") == "loaded")
        {
            EXPECT_EQ (r.json.str ("url"), root);
        }
    }
    EXPECT_EQ (std::set<std::string> (paths.begin(), paths.end()), (std::set<std::string> { "/", "/app.js?v=2" }));

    // With the page and WebKit's processes up, closing still ends it promptly and cleanly.
    helper.closeSocket();
    const auto status = helper.waitExit (testsupport::hangMs);
    EXPECT_TRUE (exitedWith (status, bw::pipe::Exit::closed)) << describe (status);
}

/** Kills every web process under the helper; how many there were. */
size_t killPages (int helper) { return testsupport::killChildrenNamed (helper, "WebKitWebProcess"); }

// A web process that ends, for whatever reason, takes the page with it: the helper loads the page
// again in a new one, in the same window, and the page says it is ready as on opening.
TEST_F (WebViewPage, LoadsThePageAgainWhenItsProcessEnds)
{
    ASSERT_TRUE (pageReady());
    kept.clear();
    const auto t0 = Clock::now();
    ASSERT_EQ (killPages (helper.processId()), 1u);
    ASSERT_TRUE (event ("ready", testsupport::hangMs)) << "the page did not come back";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - t0).count();
    // How fast is a figure for the record (docs/performance.md), not a check: a busy machine is slower.
    std::cout << "[ figure ] the page was back " << ms << " ms after its process was killed\n";

    for (const auto& r : kept)
        EXPECT_NE (r.json.str ("t"), "plug") << "the page came back in another window";
    const auto answer = eval ("1 + 1");
    ASSERT_TRUE (answer);
    EXPECT_EQ (answer->body, "2");
    EXPECT_EQ (testsupport::childrenNamed (helper.processId(), "WebKitWebProcess").size(), 1u);
}

TEST_F (WebViewPage, GivesUpOnAPageWhoseProcessKeepsEnding)
{
    ASSERT_TRUE (pageReady());
    for (int i = 1; i < bw::pipe::maxPageEnds; ++i)
    {
        kept.clear();
        ASSERT_EQ (killPages (helper.processId()), 1u);
        ASSERT_TRUE (event ("ready", testsupport::hangMs)) << "the page did not come back after end " << i;
    }

    kept.clear();
    ASSERT_EQ (killPages (helper.processId()), 1u);
    std::optional<Received> failed;
    ASSERT_TRUE (waitFor ([&] (const Received& r)
    {
        if (r.json.str ("t") != "failed")
            return false;
        failed = r;
        return true;
    }, testsupport::hangMs)) << "no failed frame after the page's process ended " << bw::pipe::maxPageEnds << " times";
    EXPECT_EQ (failed->json.str ("stage"), bw::pipe::failedPage);
    EXPECT_NE (failed->json.str ("why").find (std::to_string (bw::pipe::maxPageEnds) + " times"), std::string::npos)
        << failed->json.str ("why");

    // The page is not loaded again, and the helper still answers.
    ASSERT_TRUE (helper.send (ping (9)));
    EXPECT_TRUE (waitFor ([] (const Received& r) { return r.json.str ("t") == "pong" && r.json.num ("n") == 9; }, testsupport::hangMs));
    EXPECT_FALSE (event ("ready", 1000));
}

//==============================================================================
/** True when `c`'s other end closes within `ms`, whatever arrives before. */
bool closesWithin (Connection& c, int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (ms);
    while (Clock::now() < deadline)
    {
        pollfd p { c.socket(), POLLIN, 0 };
        if (::poll (&p, 1, 50) == 1)
        {
            char buffer[4096];
            const auto n = ::read (c.socket(), buffer, sizeof (buffer));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return true;
        }
    }
    return false;
}

// The plug-in's windows: each a connection of its own, passed on the first. Their pages share one
// web process and one network process, and each connection hears only its own page.
TEST_F (WebViewHelper, ShowsAPageOnEveryPassedConnectionInOneWebProcess)
{
    auto first = helper.attach();
    auto second = helper.attach();
    ASSERT_TRUE (first && second);
    Page a (*first), b (*second);
    ASSERT_TRUE (a.show());
    ASSERT_TRUE (b.show());
    ASSERT_TRUE (a.pageReady());
    ASSERT_TRUE (b.pageReady());

    EXPECT_EQ (testsupport::childrenNamed (helper.processId(), "WebKitWebProcess").size(), 1u);
    EXPECT_EQ (testsupport::childrenNamed (helper.processId(), "WebKitNetworkProcess").size(), 1u);

    ASSERT_TRUE (first->send (R"({"t":"emit","id":"bwState"})", R"({"w":"a"})"));
    ASSERT_TRUE (second->send (R"({"t":"emit","id":"bwState"})", R"({"w":"b"})"));
    for (auto* page : { &a, &b })
    {
        const auto echo = page->event ("echo");
        ASSERT_TRUE (echo);
        EXPECT_EQ (Json (Json (echo->member ("payload")).member ("v")).str ("w"), page == &a ? "a" : "b");
        const auto again = page->eval ("1");
        ASSERT_TRUE (again);
        int echoes = 0;
        for (const auto& r : page->kept)
            echoes += r.json.str ("t") == "event" && Json (Json (r.body).member ("payload")).str ("t") == "echo";
        EXPECT_EQ (echoes, 1) << "a page heard another window's state";
    }

    // Closing one window's connection leaves the other's page running.
    second->closeSocket();
    const auto still = a.eval ("1 + 1");
    ASSERT_TRUE (still);
    EXPECT_EQ (still->body, "2");
    ASSERT_TRUE (helper.send (ping (1)));
    EXPECT_TRUE (pongs (helper, 1));

    // A third window after that joins the same web process.
    auto third = helper.attach();
    ASSERT_TRUE (third);
    Page c (*third);
    ASSERT_TRUE (c.show());
    ASSERT_TRUE (c.pageReady());
    EXPECT_EQ (testsupport::childrenNamed (helper.processId(), "WebKitWebProcess").size(), 1u);

    // The first connection is the plug-in's own: when it closes the helper ends, and every window's
    // connection closes with it.
    helper.closeSocket();
    const auto status = helper.waitExit (testsupport::hangMs);
    EXPECT_TRUE (exitedWith (status, bw::pipe::Exit::closed)) << describe (status);
    EXPECT_TRUE (closesWithin (*first, testsupport::hangMs));
    EXPECT_TRUE (closesWithin (*third, testsupport::hangMs));
}

// What arrives on a connection is not trusted: only a socket passed with an "attach" frame becomes
// a connection, and a passed connection that breaks its frames goes alone.
TEST_F (WebViewHelper, TakesOnlySocketsAsConnectionsAndDropsABrokenOneAlone)
{
    ASSERT_TRUE (helper.sendWith (R"({"t":"attach"})", -1));

    int pipeEnds[2];
    ASSERT_EQ (::pipe2 (pipeEnds, O_CLOEXEC), 0);
    ASSERT_TRUE (helper.sendWith (R"({"t":"attach"})", pipeEnds[1]));
    ::close (pipeEnds[1]);
    ASSERT_TRUE (helper.send (ping (1)));
    EXPECT_TRUE (pongs (helper, 1));
    // The helper let the pipe go: its reading end sees the end of it.
    pollfd p { pipeEnds[0], POLLIN, 0 };
    EXPECT_EQ (::poll (&p, 1, testsupport::hangMs), 1);
    char byte = 0;
    EXPECT_EQ (::read (pipeEnds[0], &byte, 1), 0);
    ::close (pipeEnds[0]);

    auto broken = helper.attach();
    ASSERT_TRUE (broken);
    ASSERT_TRUE (broken->send (ping (2)));
    EXPECT_TRUE (pongs (*broken, 2));
    ASSERT_TRUE (broken->sendRaw (std::string ("\xff\xff\xff\xff\0\0\0\0", 8)));
    EXPECT_TRUE (closesWithin (*broken, testsupport::hangMs));

    ASSERT_TRUE (helper.send (ping (3)));
    EXPECT_TRUE (pongs (helper, 3));
}

} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new XvfbEnvironment);
    // Sets up the registered environment before the first test and tears it down after the last,
    // so the display is there when the first helper is spawned.
    return RUN_ALL_TESTS();
}
