// The LV2 window as a user meets it in a host not written with JUCE: jalv.gtk3 on a private JACK
// server (dummy driver) and a private X server. The window opens without a light flash, keys the
// face does not use reach the host after a click in the face, a knob focused by a press keeps its
// arrow keys, and closing leaves no helper and no warning of the helper's behind.

#include "ChildProcess.h"
#include "OrcaSpeech.h"
#include "Patience.h"
#include "ProcessList.h"
#include "Xvfb.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "DeliveredKeys.h"
#include "XWindowTree.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The face's designed size and its background (the page's and the editor's near-black).
constexpr int faceWidth = 900, faceHeight = 560;
constexpr int backgroundLevel = 0x06;

// Places on the face, as fractions of its size: an empty part of the top bar, the GAIN knob, and
// the margin right of the scene.
constexpr double emptyX = 0.25, emptyY = 0.06;
constexpr double gainX = 0.312, gainY = 0.773;
constexpr double marginX = 0.99, marginY = 0.40;

bool onPath (const char* program)
{
    const char* path = std::getenv ("PATH");
    std::stringstream dirs (path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline (dirs, dir, ':');)
        if (::access ((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

/** A program run with extra environment, its output into a file; ended with this object. */
class Child
{
public:
    Child (std::vector<std::string> argv, std::vector<std::string> env, const std::string& log)
    {
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit (1);
            ::setpgid (0, 0);
            const int out = ::open (log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0)
            {
                ::dup2 (out, 1);
                ::dup2 (out, 2);
            }
            for (auto& e : env)
                ::putenv (e.data());
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back (a.data());
            args.push_back (nullptr);
            ::execvp (args[0], args.data());
            ::_exit (127);
        }
    }

    ~Child() { kill(); }

    /** True once the program has ended (within `timeout`). */
    bool waitForExit (std::chrono::milliseconds timeout)
    {
        return pid <= 0 || testsupport::waitForChild (pid, timeout).has_value();
    }

    /** Asks the program to end, and ends it when it has not within a few seconds: a JACK server
        killed outright keeps its place in the system's short list of servers. */
    void kill()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            if (! waitForExit (3s))
            {
                ::kill (-pid, SIGKILL);
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
                pid = -1;
            }
        }
    }

    pid_t pid = -1;
};

std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/** The web view helpers running on the X display `display`. */
int helpersOn (const std::string& display)
{
    int count = 0;
    DIR* proc = ::opendir ("/proc");
    if (proc == nullptr)
        return 0;
    while (auto* entry = ::readdir (proc))
    {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of ("0123456789") != std::string::npos)
            continue;
        const auto comm = readFile ("/proc/" + pid + "/comm");
        if (comm.rfind ("crestel-webview", 0) != 0)
            continue;
        const auto env = readFile ("/proc/" + pid + "/environ");
        if (env.find ("DISPLAY=" + display + '\0') != std::string::npos)
            ++count;
    }
    ::closedir (proc);
    return count;
}

struct Pixel
{
    int r = 0, g = 0, b = 0;
    int level() const { return std::max (r, std::max (g, b)); }
};

/** The X server seen from outside: windows, pixels, a mouse and a keyboard. */
class Screen
{
public:
    Screen() : display (XOpenDisplay (nullptr))
    {
        if (display != nullptr)
            XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    }
    ~Screen()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    /** The viewable top-level window of the process `pid` (by its _NET_WM_PID), under the root
        or inside a window manager's frame; 0 when there is none. */
    Window topLevelOf (pid_t pid, Window parent = 0, int depth = 0)
    {
        const Atom wmPid = XInternAtom (display, "_NET_WM_PID", False);
        Window root = 0, up = 0, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree (display, parent != 0 ? parent : DefaultRootWindow (display), &root, &up, &children, &count) == 0)
            return 0;
        for (unsigned int i = 0; i < count && found == 0; ++i)
        {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, left = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty (display, children[i], wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left, &data) == Success
                && data != nullptr && items == 1 && (pid_t) *reinterpret_cast<unsigned long*> (data) == pid && viewable (children[i]))
                found = children[i];
            if (data != nullptr)
                XFree (data);
            if (found == 0 && depth == 0)
                found = topLevelOf (pid, children[i], 1);
        }
        if (children != nullptr)
            XFree (children);
        return found;
    }

    /** The area, in root coordinates, of the first viewable window inside `top` of the given size
        made by another connection than `top`'s own: the plug-in's window inside the host's. */
    bool findArea (Window top, int width, int height, int& x, int& y, Window* window = nullptr)
    {
        const Window found = testsupport::findViewableInside (display, top, [&] (Window w)
        {
            int ww = 0, wh = 0;
            return size (w, ww, wh) && ww == width && wh == height && (w & ~resourceMask) != (top & ~resourceMask);
        });
        Window child = 0;
        if (window != nullptr)
            *window = found;
        return found != 0 && XTranslateCoordinates (display, found, DefaultRootWindow (display), 0, 0, &x, &y, &child) != 0;
    }

    bool sizeOfClass (Window top, const char* name, int& width, int& height)
    {
        return testsupport::sizeOfClass (display, top, name, width, height);
    }

    bool viewable (Window w) { return testsupport::isViewable (display, w); }
    bool size (Window w, int& width, int& height) { return testsupport::windowSize (display, w, width, height); }

    Pixel pixel (int x, int y)
    {
        Pixel p;
        if (auto* image = XGetImage (display, DefaultRootWindow (display), x, y, 1, 1, AllPlanes, ZPixmap))
        {
            const auto v = XGetPixel (image, 0, 0);
            p = { (int) ((v >> 16) & 0xff), (int) ((v >> 8) & 0xff), (int) (v & 0xff) };
            XDestroyImage (image);
        }
        return p;
    }

    /** The pixels of an area of the screen, row by row. */
    std::vector<unsigned long> area (int x, int y, int width, int height)
    {
        std::vector<unsigned long> out;
        if (auto* image = XGetImage (display, DefaultRootWindow (display), x, y, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap))
        {
            for (int j = 0; j < height; ++j)
                for (int i = 0; i < width; ++i)
                    out.push_back (XGetPixel (image, i, j));
            XDestroyImage (image);
        }
        return out;
    }

    void click (int x, int y)
    {
        XTestFakeMotionEvent (display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent (display, 1, True, CurrentTime);
        XSync (display, False);
        std::this_thread::sleep_for (60ms);
        XTestFakeButtonEvent (display, 1, False, CurrentTime);
        XSync (display, False);
    }

    /** Presses and releases `key`, with Control held when asked, and let go of `controlAfter` later. */
    void key (KeySym key, bool control = false, std::chrono::milliseconds controlAfter = 0ms)
    {
        const auto ctrl = XKeysymToKeycode (display, XK_Control_L);
        const auto code = XKeysymToKeycode (display, key);
        if (control)
            XTestFakeKeyEvent (display, ctrl, True, CurrentTime);
        XTestFakeKeyEvent (display, code, True, CurrentTime);
        XTestFakeKeyEvent (display, code, False, CurrentTime);
        XSync (display, False);
        std::this_thread::sleep_for (controlAfter);
        if (control)
            XTestFakeKeyEvent (display, ctrl, False, CurrentTime);
        XSync (display, False);
    }

    /** Whether the X server holds `key` down. */
    bool held (KeySym key)
    {
        char down[32] = {};
        XQueryKeymap (display, down);
        const auto code = XKeysymToKeycode (display, key);
        return (down[code / 8] & (1 << (code % 8))) != 0;
    }

    Display* display;
    // The bits of a window's id that number it among its client's resources (the rest name the client).
    const unsigned long resourceMask = 0x1fffff;
};

// ---------------------------------------------------------------------------------------------

/** A private X server and JACK server for the program; the reason when either is missing. */
struct Servers
{
    Servers()
    {
        for (const char* program : { "jalv.gtk3", "jackd", "jack_wait", "Xvfb", "openbox" })
            if (! onPath (program))
            {
                skip = std::string (program) + " is not installed (`make deps` installs jalv, jackd2, xvfb and openbox)";
                return;
            }

        // Room for the stand-alone window at twice its designed size.
        if (! x.start (problem, "2400x1600x24"))
            return;

        folder = "/tmp/crestel-jalv-XXXXXX";
        if (::mkdtemp (folder.data()) == nullptr)
        {
            problem = "no temporary folder";
            return;
        }

        jackName = "crestel-test-" + std::to_string (::getpid());
        jack = std::make_unique<Child> (std::vector<std::string> { "jackd", "-n", jackName, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "512" },
                                        std::vector<std::string> { "JACK_NO_AUDIO_RESERVATION=1" }, folder + "/jackd.log");
        // A window manager gives jalv the keyboard as a desktop does; without one its shortcuts never work.
        windowManager = std::make_unique<Child> (std::vector<std::string> { "openbox", "--sm-disable" },
                                                 std::vector<std::string> { "HOME=" + folder }, folder + "/openbox.log");
        // Asked again until it says it runs, has ended or the patience is out: jack_wait's own wait
        // (-w) was seen to end within a second on a busy machine, the server not answering yet.
        const auto end = Clock::now() + std::chrono::milliseconds (testsupport::hangMs);
        while (! jackUp())
            if (Clock::now() > end || jack->waitForExit (100ms))
            {
                problem = "the JACK server did not start: " + readFile (folder + "/jackd.log");
                break;
            }
    }

    ~Servers()
    {
        windowManager.reset();
        jack.reset();
        if (! folder.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all (folder, ignored);
        }
    }

    bool jackUp()
    {
        Child check ({ "jack_wait", "-s", jackName, "-c" }, {}, folder + "/jack_check.log");
        if (! check.waitForExit (5s))
            return false;
        // A line that says "running", or "not running" after the client library's complaints.
        std::istringstream said (readFile (folder + "/jack_check.log"));
        for (std::string line; std::getline (said, line);)
            if (line == "running")
                return true;
        return false;
    }

    testsupport::Xvfb x;
    std::unique_ptr<Child> jack, windowManager;
    std::string skip, problem, folder, jackName;
};

Servers& servers()
{
    static Servers s;
    return s;
}

/** jalv.gtk3 running the built LV2 with its window open, and where the face is on the screen. */
class Jalv
{
public:
    explicit Jalv (int scale = 1, const std::vector<std::string>& moreEnv = {})
        : log (servers().folder + "/jalv-" + std::to_string (++runs) + ".log")
    {
        const std::string bundle = CRESTEL_LV2_BUNDLE;
        std::vector<std::string> env { "LV2_PATH=" + bundle.substr (0, bundle.find_last_of ('/')),
                                       "JACK_DEFAULT_SERVER=" + servers().jackName,
                                       "JACK_NO_START_SERVER=1",
                                       "HOME=" + servers().folder,
                                       "XDG_CONFIG_HOME=" + servers().folder + "/config",
                                       "NO_AT_BRIDGE=1",
                                       "GDK_SCALE=" + std::to_string (scale) };
        env.insert (env.end(), moreEnv.begin(), moreEnv.end());
        process = std::make_unique<Child> (std::vector<std::string> { "jalv.gtk3", CRESTEL_LV2_URI }, env, log);
    }

    /** Waits for jalv's window; then samples the pixel at `probe` (fractions of the face) every
        20 ms from the moment the face's window is mapped, for `forHowLong`. */
    bool open (Screen& screen, int scale, std::vector<Pixel>* trace = nullptr, double probeX = emptyX, double probeY = emptyY,
               std::chrono::milliseconds forHowLong = 2500ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds (testsupport::hangMs);
        while (Clock::now() < end && (top = screen.topLevelOf (process->pid)) == 0)
            std::this_thread::sleep_for (10ms);
        while (Clock::now() < end && ! screen.findArea (top, faceWidth * scale, faceHeight * scale, x, y, &face))
            std::this_thread::sleep_for (5ms);
        if (Clock::now() >= end)
            return false;

        width = faceWidth * scale;
        height = faceHeight * scale;
        const auto stop = Clock::now() + forHowLong;
        while (Clock::now() < stop)
        {
            if (trace != nullptr)
                trace->push_back (screen.pixel (at (probeX, width, x), at (probeY, height, y)));
            std::this_thread::sleep_for (20ms);
        }
        return true;
    }

    static int at (double fraction, int size, int origin) { return origin + (int) (fraction * size); }
    int faceX (double fraction) const { return at (fraction, width, x); }
    int faceY (double fraction) const { return at (fraction, height, y); }

    std::string output() const { return readFile (log); }

    std::string log;
    std::unique_ptr<Child> process;
    Window top = 0, face = 0;
    int x = 0, y = 0, width = 0, height = 0;
    static inline int runs = 0;
};

/** How often one press of a key the face does not use was given to the host's program and to
    the face's (the helper's), counted by the X server. */
struct Deliveries
{
    int host = 0, face = 0;
};

/** Clicks the GAIN knob at (`x`, `y`), presses A once and waits for the host to get it, then a
    while longer for any further copies: a key played back and forth comes some 20 times a second. */
Deliveries pressOnceAfterAClick (Screen& screen, Window host, Window face, int x, int y)
{
    testsupport::DeliveredKeys keys;
    EXPECT_TRUE (keys.start()) << "the X server has no RECORD extension";
    screen.click (x, y);
    std::this_thread::sleep_for (400ms);

    const auto code = XKeysymToKeycode (screen.display, XK_a);
    screen.key (XK_a);
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end && keys.pressesTo (host, code) == 0)
        std::this_thread::sleep_for (20ms);
    std::this_thread::sleep_for (2s);
    return { keys.pressesTo (host, code), keys.pressesTo (face, code) };
}

class JalvWindow : public testing::Test
{
protected:
    void SetUp() override
    {
        if (! servers().skip.empty())
            GTEST_SKIP() << servers().skip;
        ASSERT_TRUE (servers().problem.empty()) << servers().problem;
        screenOwner = std::make_unique<Screen>();
        ASSERT_NE (screen().display, nullptr);
    }

    Screen& screen() { return *screenOwner; }

    /** Ctrl+Q, as a user quits jalv: true when jalv has ended within a few seconds. */
    bool quitsOnControlQ (Jalv& jalv)
    {
        screen().key (XK_q, true);
        return jalv.process->waitForExit (std::chrono::milliseconds (testsupport::hangMs));
    }

    /** Closing left no helper running and the console holds no GTK or GLib warning. */
    void expectCleanClose (Jalv& jalv)
    {
        const auto end = Clock::now() + std::chrono::milliseconds (testsupport::hangMs);
        while (helpersOn (servers().x.display) > 0 && Clock::now() < end)
            std::this_thread::sleep_for (50ms);
        EXPECT_EQ (helpersOn (servers().x.display), 0) << "a web view helper outlived jalv";

        // The helper's messages carry its name, as GLib prints it: "(crestel-webview:PID): Gtk-...".
        std::stringstream out (jalv.output());
        for (std::string line; std::getline (out, line);)
            EXPECT_EQ (line.find ("(crestel-webview:"), std::string::npos) << "the helper warned: " << line;
    }

    /** Presses the GAIN knob, then Up five times: true when the knob's picture changed. */
    bool gainTurnsOnUp (Jalv& jalv)
    {
        const int w = jalv.width / 5, h = jalv.height / 3;
        const int left = jalv.faceX (gainX) - w / 2, topEdge = jalv.faceY (gainY) - h / 2;
        screen().click (jalv.faceX (gainX), jalv.faceY (gainY));
        // The press's own drawing settles first: the knob is taken as it is once two pictures
        // of it 200 ms apart agree (or after a few seconds of trying).
        const auto settled = Clock::now() + 5s;
        auto before = screen().area (left, topEdge, w, h);
        for (;;)
        {
            std::this_thread::sleep_for (200ms);
            auto now = screen().area (left, topEdge, w, h);
            if (now == before || Clock::now() > settled)
                break;
            before = std::move (now);
        }
        const auto end = Clock::now() + std::chrono::milliseconds (testsupport::hangMs);
        for (int i = 0; i < 5; ++i)
            screen().key (XK_Up);
        while (screen().area (left, topEdge, w, h) == before)
        {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for (20ms);
        }
        return true;
    }

    std::unique_ptr<Screen> screenOwner;
};

TEST_F (JalvWindow, OpensWithoutALightFlashAndClosesCleanly)
{
    Jalv jalv;
    std::vector<Pixel> trace;
    ASSERT_TRUE (jalv.open (screen(), 1, &trace)) << jalv.output();
    ASSERT_FALSE (trace.empty());

    // From the first frame on, the empty part of the face is never lighter than the face itself
    // is there once it has painted (a dark backdrop): no light grey from GTK's theme.
    const auto settled = trace.back().level();
    std::stringstream shown;
    int lightest = 0;
    for (size_t i = 0; i < trace.size(); ++i)
    {
        lightest = std::max (lightest, trace[i].level());
        shown << i * 20 << " ms: " << trace[i].r << "," << trace[i].g << "," << trace[i].b << "\n";
    }
    std::cout << "opening trace: " << trace.size() << " samples 20 ms apart, lightest level " << lightest
              << ", settled " << settled << "\n";
    EXPECT_LE (settled, 0x40) << "the probe is not on a dark part of the face";
    EXPECT_LE (lightest, std::max (settled, backgroundLevel) + 16) << shown.str();

    EXPECT_TRUE (quitsOnControlQ (jalv));
    expectCleanClose (jalv);
}

TEST_F (JalvWindow, HostKeysWorkAfterAClickOnAnEmptyPartOfTheFace)
{
    Jalv jalv;
    ASSERT_TRUE (jalv.open (screen(), 1)) << jalv.output();

    screen().click (jalv.faceX (emptyX), jalv.faceY (emptyY));
    std::this_thread::sleep_for (300ms);
    EXPECT_TRUE (quitsOnControlQ (jalv)) << "Ctrl+Q did not reach jalv after a click in the face";
    expectCleanClose (jalv);
}

TEST_F (JalvWindow, AKnobFocusedByAPressKeepsItsArrowsAndTheHostKeepsTheRest)
{
    Jalv jalv;
    ASSERT_TRUE (jalv.open (screen(), 1)) << jalv.output();

    EXPECT_TRUE (gainTurnsOnUp (jalv)) << "the GAIN knob did not move on Up";
    EXPECT_TRUE (quitsOnControlQ (jalv)) << "Ctrl+Q did not reach jalv after a click on the GAIN knob";
    expectCleanClose (jalv);
}

// A shortcut pressed while a knob has the keyboard goes to the host and leaves no modifier held,
// however quickly the user lets go; a press on the same knob then gives it the keyboard again.
TEST_F (JalvWindow, AShortcutFromAFocusedKnobLeavesNothingHeldAndTheKnobTakesTheKeysAgain)
{
    Jalv jalv;
    ASSERT_TRUE (jalv.open (screen(), 1)) << jalv.output();
    ASSERT_TRUE (gainTurnsOnUp (jalv)) << "the GAIN knob did not move on Up";

    // The helper plays the key again for the host a little later; the user lets go of Control in
    // between, as someone letting go of both keys together does.
    screen().key (XK_j, true, 20ms);
    std::this_thread::sleep_for (300ms);
    EXPECT_FALSE (screen().held (XK_Control_L)) << "Control is left held down after Ctrl+J from a focused knob";

    EXPECT_TRUE (gainTurnsOnUp (jalv)) << "the GAIN knob did not move on Up after a second press";

    EXPECT_TRUE (quitsOnControlQ (jalv));
    expectCleanClose (jalv);
}

// One key the face does not use, pressed after a click on a knob, is the host's: jalv gets it
// once, and it never comes back into the face as a new key.
TEST_F (JalvWindow, AKeyTheFaceLeavesReachesJalvOnce)
{
    Jalv jalv;
    ASSERT_TRUE (jalv.open (screen(), 1)) << jalv.output();

    const auto got = pressOnceAfterAClick (screen(), jalv.top, jalv.face, jalv.faceX (gainX), jalv.faceY (gainY));
    EXPECT_EQ (got.host, 1) << "presses given to jalv; to the face " << got.face;
    EXPECT_LE (got.face, 2) << "presses given to the face";

    EXPECT_TRUE (quitsOnControlQ (jalv));
    expectCleanClose (jalv);
}

// The same in the stand-alone application, whose JUCE window holds the face: the key reaches it
// once, and no copy goes round between the window and the face.
TEST_F (JalvWindow, AKeyTheFaceLeavesReachesTheStandaloneOnce)
{
    const auto home = servers().folder + "/standalone-keys";
    std::filesystem::create_directories (home);
    Child app ({ CRESTEL_STANDALONE }, { "HOME=" + home, "NO_AT_BRIDGE=1" }, home + "/console.log");

    Window top = 0, face = 0;
    int x = 0, y = 0;
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end && ! ((top = screen().topLevelOf (app.pid)) != 0 && screen().findArea (top, faceWidth, faceHeight, x, y, &face)))
        std::this_thread::sleep_for (20ms);
    ASSERT_NE (face, 0u) << readFile (home + "/console.log");
    // The page's first paint, and the knob's handlers with it.
    std::this_thread::sleep_for (1500ms);

    const auto got = pressOnceAfterAClick (screen(), top, face, Jalv::at (gainX, faceWidth, x), Jalv::at (gainY, faceHeight, y));
    EXPECT_EQ (got.host, 1) << "presses given to the stand-alone's window; to the face " << got.face;
    EXPECT_LE (got.face, 2) << "presses given to the face";
}

/** What Orca said, one utterance a line, from its debug log. */
std::vector<std::string> orcaSaid (const std::string& log)
{
    std::vector<std::string> out;
    std::stringstream in (readFile (log));
    for (std::string line; std::getline (in, line);)
        if (const auto said = testsupport::orcaUtterance (line))
            out.push_back (*said);
    return out;
}

// Orca's log as each Debian release writes it: the test hears what was said whichever Orca runs.
TEST (OrcaSpeech, ReadsTheUtteranceFromOrca43AndOrca48Lines)
{
    const struct { const char* line; std::optional<std::string> said; } cases[] = {
        { "SPEECH OUTPUT: 'Gain slider +6.0 dB'{'established': False}", "Gain slider +6.0 dB" },
        { "20:22:04.240474 - SPEECH OUTPUT: 'Screen reader on.' {'established': False, 'family': {'name': None, 'gender': None}}",
          "Screen reader on." },
        { "20:22:04.240474 - SPEECH OUTPUT: '+7.5 dB'", "+7.5 dB" },
        { "SPEECH OUTPUT: 'Orca's settings' {'established': False}", "Orca's settings" },
        { "SPEECH OUTPUT: ''", "" },
        { "SPEECH DISPATCHER: Speaking 'Screen reader on.' as string", std::nullopt },
        { "SPEECH OUTPUT: 'cut off", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ (testsupport::orcaUtterance (c.line), c.said) << c.line;
}

// Orca in jalv: a press on the GAIN knob puts the keyboard in the face; Tab says the next knob's
// name and value, Up its new value. jalv's socket never tells the face's window it is active; the
// helper does.
TEST_F (JalvWindow, OrcaSaysTheKnobsNameAndValueAfterTabAndItsNewValueAfterUp)
{
    for (const char* program : { "orca", "speech-dispatcher", "dbus-daemon", "gdbus" })
        if (! onPath (program))
            GTEST_SKIP() << program << " is not installed (`make deps` installs orca, speech-dispatcher and speech-dispatcher-espeak-ng)";

    // A session bus and an accessibility bus of the test's own, accessibility on, and Orca with
    // speech-dispatcher into a null audio driver, its log written line by line.
    const auto home = servers().folder + "/orca";
    std::filesystem::create_directories (home + "/.config/speech-dispatcher");
    std::filesystem::create_directories (home + "/run");
    std::filesystem::permissions (home + "/run", std::filesystem::perms::owner_all);
    std::ofstream (home + "/.libao") << "default_driver=null\n";
    std::ofstream (home + "/.config/speech-dispatcher/speechd.conf")
        << "AudioOutputMethod \"libao\"\nDefaultModule espeak-ng\nAddModule \"espeak-ng\" \"sd_espeak-ng\" \"espeak-ng.conf\"\nTimeout 5\n";
    const std::string bus = "unix:path=" + home + "/bus";
    Child daemon ({ "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus }, {}, home + "/dbus.log");
    auto end = Clock::now() + 10s;
    while (Clock::now() < end && ! std::filesystem::exists (home + "/bus"))
        std::this_thread::sleep_for (20ms);
    const std::vector<std::string> env { "DBUS_SESSION_BUS_ADDRESS=" + bus, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                         "XDG_DATA_HOME=" + home + "/.local/share", "XDG_RUNTIME_DIR=" + home + "/run" };
    Child launcher ({ "/usr/libexec/at-spi-bus-launcher", "--launch-immediately" }, env, home + "/atspi.log");
    bool enabled = false;
    end = Clock::now() + 10s;
    while (Clock::now() < end && ! enabled)
    {
        enabled = true;
        for (const char* property : { "IsEnabled", "ScreenReaderEnabled" })
        {
            Child set ({ "gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                         "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", property, "<true>" }, env, home + "/gdbus.log");
            enabled = enabled && set.waitForExit (5s) && readFile (home + "/gdbus.log").find ("()") != std::string::npos;
        }
        if (! enabled)
            std::this_thread::sleep_for (100ms);
    }
    ASSERT_TRUE (enabled) << "accessibility could not be turned on: " << readFile (home + "/gdbus.log");
    const auto log = home + "/orca.log";
    Child orca ({ "/usr/bin/python3", ORCA_LINE_LOG, log }, env, home + "/orca.out");
    end = Clock::now() + 30s;
    while (Clock::now() < end && orcaSaid (log).empty())
        std::this_thread::sleep_for (50ms);
    ASSERT_FALSE (orcaSaid (log).empty()) << "Orca never spoke: " << readFile (home + "/orca.out");

    // jalv and its helper on these buses, with GTK's bridge to them.
    std::vector<std::string> jalvEnv (env.begin(), env.begin() + 1);
    jalvEnv.push_back ("NO_AT_BRIDGE");   // no '=': taken out of the environment
    Jalv jalv (1, jalvEnv);
    ASSERT_TRUE (jalv.open (screen(), 1)) << jalv.output();
    std::this_thread::sleep_for (1s);

    /** The first thing Orca said from utterance `from` on that holds `text` and a value in dB. */
    const auto saidSince = [&] (size_t from, const std::string& text)
    {
        const auto said = orcaSaid (log);
        for (size_t i = from; i < said.size(); ++i)
            if (said[i].find (text) != std::string::npos && said[i].find (" dB") != std::string::npos)
                return said[i];
        return std::string();
    };
    const auto waitFor = [&] (size_t from, const std::string& text)
    {
        std::string found;
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until && (found = saidSince (from, text)).empty())
            std::this_thread::sleep_for (50ms);
        return found;
    };

    screen().click (jalv.faceX (gainX), jalv.faceY (gainY));
    EXPECT_NE (waitFor (0, "Gain"), "") << "nothing said for the pressed GAIN knob";

    auto from = orcaSaid (log).size();
    screen().key (XK_Tab);
    const auto onTab = waitFor (from, "Ceiling");
    EXPECT_NE (onTab.find ("1.0 dB"), std::string::npos) << "after Tab Orca said: \"" << onTab << "\"";

    from = orcaSaid (log).size();
    screen().key (XK_Up);
    const auto onUp = waitFor (from, "");
    EXPECT_NE (onUp, "") << "Orca said no new value after Up";
    EXPECT_EQ (onUp.find ("1.0 dB"), std::string::npos) << "after Up Orca said: \"" << onUp << "\"";
    std::cout << "Orca said in jalv after Tab: \"" << onTab << "\"; after Up: \"" << onUp << "\"\n";

    EXPECT_TRUE (quitsOnControlQ (jalv));
}

// Two jalv processes are two hosts: each has a helper of its own for its window, and neither
// outlives its host.
TEST_F (JalvWindow, TwoJalvsKeepAHelperEach)
{
    // One at a time, so the second's window, on top, does not hide the first's face as it opens.
    Jalv first;
    ASSERT_TRUE (first.open (screen(), 1, nullptr, emptyX, emptyY, 0ms)) << first.output();
    Jalv second;
    ASSERT_TRUE (second.open (screen(), 1, nullptr, emptyX, emptyY, 0ms)) << second.output();

    for (auto* jalv : { &first, &second })
        EXPECT_EQ (testsupport::childrenNamed (jalv->process->pid, "crestel-webview").size(), 1u)
            << "jalv " << jalv->process->pid << " has not one helper of its own";
    EXPECT_EQ (helpersOn (servers().x.display), 2);

    second.process->kill();
    first.process->kill();
    expectCleanClose (first);
    expectCleanClose (second);
}

// At GTK's desktop scale of 2 jalv sizes the window in GTK's units: the window is twice the
// designed size in the screen's pixels, jalv's window just holds it, and the face fills it.
TEST_F (JalvWindow, TheFaceFillsJalvsWindowAtTheDesktopScale)
{
    constexpr int scale = 2;
    Jalv jalv (scale);
    std::vector<Pixel> trace;
    ASSERT_TRUE (jalv.open (screen(), scale, &trace, marginX, marginY, 1500ms))
        << "no " << scale * faceWidth << " x " << scale * faceHeight << " window in jalv's\n" << jalv.output();

    int width = 0, height = 0;
    ASSERT_TRUE (screen().size (jalv.top, width, height));
    EXPECT_EQ (width, scale * faceWidth) << "jalv's window is not as wide as the face";
    EXPECT_TRUE (screen().sizeOfClass (jalv.top, "crestel-webview", width, height));
    EXPECT_EQ (width, scale * faceWidth);
    EXPECT_EQ (height, scale * faceHeight);

    // The margin right of the scene is the face's own dark backdrop, not GTK's grey beside a small
    // face, from the first frame on.
    int lightest = 0;
    for (const auto& p : trace)
        lightest = std::max (lightest, p.level());
    std::cout << "margin at scale " << scale << ": " << trace.size() << " samples 20 ms apart, lightest level " << lightest << "\n";
    EXPECT_LE (lightest, 0x40);

    EXPECT_TRUE (quitsOnControlQ (jalv));
    expectCleanClose (jalv);
}

// The stand-alone application owns its window: at GTK's desktop scale of 2 the window is twice the
// designed size and the face fills it, drawn by the helper's GTK at the same scale.
TEST_F (JalvWindow, TheStandaloneWindowFollowsTheDesktopScale)
{
    for (const int scale : { 1, 2 })
    {
        SCOPED_TRACE ("GDK_SCALE=" + std::to_string (scale));
        const auto home = servers().folder + "/standalone-" + std::to_string (scale);
        std::filesystem::create_directories (home);
        Child app ({ CRESTEL_STANDALONE }, { "HOME=" + home, "NO_AT_BRIDGE=1", "GDK_SCALE=" + std::to_string (scale) },
                   home + "/console.log");

        // The window takes its size in steps as it opens (the embedded helper's own size first):
        // wait for the expected size, a while at the most.
        Window top = 0;
        int width = 0, height = 0;
        const auto end = Clock::now() + std::chrono::milliseconds (testsupport::hangMs);
        while (Clock::now() < end && ! ((top = screen().topLevelOf (app.pid)) != 0
                                        && screen().sizeOfClass (top, "crestel-webview", width, height)
                                        && width == scale * faceWidth && height == scale * faceHeight))
            std::this_thread::sleep_for (20ms);
        ASSERT_NE (top, 0u) << readFile (home + "/console.log");
        EXPECT_EQ (width, scale * faceWidth) << readFile (home + "/console.log");
        EXPECT_EQ (height, scale * faceHeight);
    }
}

// Where the desktop asks for larger text (GTK's GDK_DPI_SCALE, as the text-scaling setting sets
// the font resolution), the stand-alone's face opens at the matching size step.
TEST_F (JalvWindow, TheStandaloneOpensAtTheDesktopsTextSize)
{
    struct Case { const char* dpiScale; double step; };
    for (const auto& c : { Case { "1.25", 1.25 }, Case { "1.5", 1.5 } })
    {
        SCOPED_TRACE (std::string ("GDK_DPI_SCALE=") + c.dpiScale);
        const auto home = servers().folder + "/standalone-text-" + c.dpiScale;
        std::filesystem::create_directories (home);
        Child app ({ CRESTEL_STANDALONE }, { "HOME=" + home, "NO_AT_BRIDGE=1", std::string ("GDK_DPI_SCALE=") + c.dpiScale },
                   home + "/console.log");

        const int wantWidth = (int) std::lround (c.step * faceWidth), wantHeight = (int) std::lround (c.step * faceHeight);
        Window top = 0;
        int width = 0, height = 0;
        const auto end = Clock::now() + std::chrono::milliseconds (testsupport::hangMs);
        while (Clock::now() < end && ! ((top = screen().topLevelOf (app.pid)) != 0
                                        && screen().sizeOfClass (top, "crestel-webview", width, height)
                                        && width == wantWidth && height == wantHeight))
            std::this_thread::sleep_for (20ms);
        ASSERT_NE (top, 0u) << readFile (home + "/console.log");
        EXPECT_EQ (width, wantWidth);
        EXPECT_EQ (height, wantHeight);
    }
}

} // namespace
