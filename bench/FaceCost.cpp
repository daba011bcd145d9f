// What the open plug-in window costs, on a private X server: CPU seconds of this process above the
// same process with no window, of the web view helper, of the web engine's page process (and its
// other processes) and of the X server, while the face is open and still and while the demo loop
// plays in real time (+12 dB into -1 dB, every meter moving), in each animation mode; with the
// page's frame and scene-draw rates. Three rounds, each opening a new window; the medians are
// printed at the end. Prints figures; asserts nothing.
//   crestel_face_cost [--scale 1|2] [--windows 1|2] [seconds] [rounds]
//   (each measured stretch, 8 s by default; 3 rounds)
// --windows 2 opens the windows of two processors in this process, as two instances in one host,
// both playing: they share one helper, and the figures are for both windows together.
// Without --scale it measures both scales, 1 and then 2. Scale 2 is a desktop at GDK_SCALE=2: the
// editor scaled by 2 (setScaleFactor, as the stand-alone application and GTK hosts do there) and the
// helper run with GDK_SCALE=2, so the page is 900 CSS px wide at a device pixel ratio of 2 and every
// layer is painted at four times the pixels.

#include "BwShellEditor.h"
#include "ProcessTree.h"
#include "BwExact.h"
#include "DemoLoop.h"
#include "Xvfb.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace testsupport
{
void ignoreXErrors();
}

namespace
{

using namespace benchsupport;

/** User plus system CPU seconds of a process (not its children). */
double cpuSeconds (int pid)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/stat");
    std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind (')');
    if (close == std::string::npos)
        return 0.0;
    std::istringstream rest (text.substr (close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
    {
        if (i == 14) utime = std::stoull (field);
        if (i == 15) stime = std::stoull (field);
    }
    return (double) (utime + stime) / (double) ::sysconf (_SC_CLK_TCK);
}

/** One measured stretch, in percent of one core (CPU seconds over wall seconds): this process, the
    helper itself, the web engine's page process, its other processes, the X server. */
struct Share
{
    double plugin = 0.0, helper = 0.0, page = 0.0, otherWeb = 0.0, server = 0.0;
};

/** CPU shares over `ms` of pumping: this process, the helper's tree split by program, the X server. */
Share measure (int helper, int server, int ms)
{
    const auto tree = helper > 0 ? processTree (helper) : std::vector<int>();
    std::vector<double> start;
    for (int p : tree)
        start.push_back (cpuSeconds (p));
    const double server0 = server > 0 ? cpuSeconds (server) : 0.0;
    const double self0 = cpuSeconds (::getpid());
    const auto t0 = std::chrono::steady_clock::now();
    pumpFor (ms);
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();

    Share share;
    share.plugin = 100.0 * (cpuSeconds (::getpid()) - self0) / wall;
    share.server = server > 0 ? 100.0 * (cpuSeconds (server) - server0) / wall : 0.0;
    for (size_t i = 0; i < tree.size(); ++i)
    {
        const double part = 100.0 * (cpuSeconds (tree[i]) - start[i]) / wall;
        const auto name = commandOf (tree[i]);
        if (tree[i] == helper)
            share.helper += part;
        else if (name == "WebKitWebProces" || name == "WebKitWebProcess")
            share.page += part;
        else
            share.otherWeb += part;
    }
    return share;
}

/** This process's child of that name (the private X server), or -1. */
int childNamed (const char* name)
{
    int found = -1;
    if (auto* dir = ::opendir ("/proc"))
    {
        while (auto* e = ::readdir (dir))
        {
            const int pid = std::atoi (e->d_name);
            if (pid > 0 && parentOf (pid) == ::getpid() && commandOf (pid) == name)
                found = pid;
        }
        ::closedir (dir);
    }
    return found;
}

// Counts the page's animation frames and the frames that drew the scene (each begins with the
// sky, drawn from its own layer), so the figures say how often the page drew.
const char* const countFrames = R"JS(
(function () {
    if (window.__costFrames !== undefined) return;
    window.__costFrames = 0;
    window.__costScenes = 0;
    const raf = window.requestAnimationFrame.bind (window);
    window.requestAnimationFrame = fn => raf (t => { window.__costFrames++; fn (t); });
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
        if (this.canvas.id === 'scene' && img instanceof HTMLCanvasElement && img.width === this.canvas.width
            && img.height === this.canvas.height && this.globalAlpha === 1 && this.__lastSky !== window.__costFrames) {
            this.__lastSky = window.__costFrames;
            window.__costScenes++;
        }
        return draw.call (this, img, ...rest);
    };
}) ();
)JS";

/** A number the page answers for `expression`, or -1 when it does not answer within a second. */
double pageNumber (bw::WebView& view, const char* expression)
{
    double value = -1.0;
    bool done = false;
    view.evaluateJavascript (expression, [&] (bool ok, const juce::String& result)
    {
        if (ok && result.containsAnyOf ("0123456789"))
            value = result.getDoubleValue();
        done = true;
    });
    pumpUntil ([&] { return done; }, 1000);
    return value;
}

/** Chooses the face's animation mode through its size menu, as a user does; false when the face has
    no such choice. */
bool chooseMode (bw::WebView& view, bool light)
{
    const auto script = juce::String (R"JS(
(function () {
    const menu = document.getElementById ('winSize');
    const item = menu && [...menu.options].find (o => o.value === 'light');
    if (!item) return 0;
    if ((item.getAttribute ('aria-checked') === 'true') !== LIGHT) {
        menu.value = 'light';
        menu.dispatchEvent (new Event ('change'));
    }
    return item.getAttribute ('aria-checked') === 'true' ? 2 : 1;
}) ()
)JS").replace ("LIGHT", light ? "true" : "false");
    const double r = pageNumber (view, script.toRawUTF8());
    return bw::exactlyEqual (r, light ? 2.0 : 1.0);
}

struct Window : juce::DocumentWindow
{
    Window() : juce::DocumentWindow (bw::productName, juce::Colours::black, 0) {}
    void closeButtonPressed() override {}
};

constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();

/** One line of figures: the window's own cost (the plug-in process above the window-less one). */
struct Row
{
    // NaN: not measured (the face has no such mode, or the page did not answer)
    double plugin = notMeasured, helper = notMeasured, page = notMeasured, otherWeb = notMeasured, server = notMeasured, frames = notMeasured, scenes = notMeasured;
    // The plug-in process's share above the window-less one can come out below 0 in noise; the
    // total never counts that as a saving.
    double total() const { return std::max (0.0, plugin) + helper + page + otherWeb + server; }
};

double median (std::vector<double> v)
{
    v.erase (std::remove_if (v.begin(), v.end(), [] (double x) { return std::isnan (x); }), v.end());
    if (v.empty())
        return notMeasured;
    std::sort (v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

void printRow (const char* what, const Row& r)
{
    if (std::isnan (r.helper))
    {
        std::printf ("  %-22s (not measured: the face has no such mode)\n", what);
        return;
    }
    std::printf ("  %-22s %6.2f %6.2f %6.2f %6.2f %6.2f | %6.2f | %5.1f %5.1f\n", what, r.plugin, r.helper, r.page, r.otherWeb,
                 r.server, r.total(), r.frames, r.scenes);
}

void printHeader()
{
    std::printf ("  %-22s %6s %6s %6s %6s %6s | %6s | %5s %5s\n", "(% of one core)", "plugin", "helper", "page", "web+", "X",
                 "total", "fps", "scene");
}

/** Options: `--scale 1|2` (both when absent), then the seconds of each stretch and the rounds. */
struct Options
{
    std::vector<int> scales { 1, 2 };
    int windows = 1, seconds = 8, rounds = 3;
    bool ok = true;
};

Options parse (int argc, char** argv)
{
    Options o;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--scale" && i + 1 < argc)
        {
            const std::string v = argv[++i];
            if (v != "1" && v != "2")
                o.ok = false;
            o.scales = { std::atoi (v.c_str()) };
        }
        else if (a == "--windows" && i + 1 < argc)
        {
            const std::string v = argv[++i];
            if (v != "1" && v != "2")
                o.ok = false;
            o.windows = std::atoi (v.c_str());
        }
        else if (! a.empty() && a[0] == '-')
            o.ok = false;
        else
            rest.push_back (a);
    }
    if (rest.size() > 0)
        o.seconds = std::clamp (std::atoi (rest[0].c_str()), 1, 600);
    if (rest.size() > 1)
        o.rounds = std::clamp (std::atoi (rest[1].c_str()), 1, 20);
    return o;
}

} // namespace

int main (int argc, char** argv)
{
    const auto options = parse (argc, argv);
    if (! options.ok)
    {
        std::fprintf (stderr, "usage: crestel_face_cost [--scale 1|2] [--windows 1|2] [seconds] [rounds]\n"
                              "  --scale 2: the editor scaled by 2 and the web view helper at GDK_SCALE=2 (a desktop at\n"
                              "  scale 2: the page 900 CSS px wide at a device pixel ratio of 2); without --scale, both\n");
        return 2;
    }
    const int seconds = options.seconds;
    const int rounds = options.rounds;
    const int windows = options.windows;

    // Room for a window at scale 2 (1800 x 1120) in full: what lies off the screen is not drawn.
    testsupport::Xvfb server;
    std::string error;
    if (! server.start (error, "2560x1600x24"))
    {
        std::fprintf (stderr, "%s\n", error.c_str());
        return 1;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    testsupport::ignoreXErrors();

    constexpr double rate = 48000.0;
    constexpr int block = 512;
    std::vector<std::unique_ptr<bw::ShellProcessor>> processors;
    for (int i = 0; i < windows; ++i)
    {
        processors.push_back (std::make_unique<bw::ShellProcessor>());
        processors.back()->setRateAndBufferSizeDetails (rate, block);
        processors.back()->prepareToPlay (rate, block);
    }
    const int xServer = childNamed ("Xvfb");

    // An audio thread playing the demo loop in real time while `playing` is set, so every meter
    // moves; while it is clear, no audio runs (the host stopped).
    std::atomic<bool> run { true }, playing { false };
    std::thread audio ([&]
    {
        const auto loop = render::makeDemo (rate, 8.0);
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        size_t at = 0;
        auto next = std::chrono::steady_clock::now();
        while (run)
        {
            if (! playing)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
                next = std::chrono::steady_clock::now();
                continue;
            }
            const auto from = at;
            for (auto& processor : processors)
            {
                at = from;
                for (int i = 0; i < block; ++i, at = (at + 1) % loop.left.size())
                {
                    buffer.setSample (0, i, loop.left[at]);
                    buffer.setSample (1, i, loop.right[at]);
                }
                processor->processBlock (buffer, midi);
            }
            next += std::chrono::microseconds ((long long) (1e6 * block / rate));
            std::this_thread::sleep_until (next);
        }
    });

    // One scale's rounds and medians; false when the face did not load.
    auto measureScale = [&] (int scale)
    {
        enum { idleFull, movingFull, idleLight, movingLight, kinds };
        const char* const names[kinds] = { "idle", "meters moving", "idle, Light", "meters moving, Light" };
        std::vector<Row> rows[kinds];
        std::vector<double> opens, laterOpens;

        // Settles after the audio stops: the storm clears and the page's frames stop (about 5 s).
        const int settleMs = 7000;

        for (int round = 1; round <= rounds; ++round)
        {
            // The same process with no window: what the plug-in costs anyway, still and playing.
            const double baseIdle = measure (-1, -1, seconds * 1000).plugin;
            playing = true;
            pumpFor (1000);
            const double baseMoving = measure (-1, -1, seconds * 1000).plugin;
            playing = false;
            pumpFor (500);

            // The helper takes the desktop's scale from its environment when it starts.
            ::setenv ("GDK_SCALE", scale == 2 ? "2" : "1", 1);
            std::vector<std::unique_ptr<bw::ShellEditor>> editors;
            std::vector<std::unique_ptr<Window>> shown;
            for (int w = 0; w < windows; ++w)
            {
                const auto t0 = juce::Time::getMillisecondCounterHiRes();
                editors.emplace_back (dynamic_cast<bw::ShellEditor*> (processors[(size_t) w]->createEditor()));
                auto& editor = editors.back();
                editor->setScaleFactor ((float) scale);
                shown.push_back (std::make_unique<Window>());
                shown.back()->setContentNonOwned (editor.get(), true);
                // Side by side, so neither window hides the other (at scale 1).
                shown.back()->setTopLeftPosition (w * 1000, 0);
                shown.back()->setVisible (true);
                if (! pumpUntil ([&] { return editor->faceReady; }, 20000))
                {
                    std::fprintf (stderr, "the face did not load: %s\n", editor->webView->getFailureText().toRawUTF8());
                    return false;
                }
                (w == 0 ? opens : laterOpens).push_back (juce::Time::getMillisecondCounterHiRes() - t0);
            }

            auto& view = *editors.front()->webView;
            view.evaluateJavascript (countFrames);
            const int helper = view.getHelperProcess();
            if (round == 1)
            {
                std::printf ("processes: this %d, helper %d, X server %d; web engine:", (int) ::getpid(), helper, xServer);
                for (int p : processTree (helper))
                    if (p != helper)
                        std::printf (" %s %d", commandOf (p).c_str(), p);
                std::printf ("\n");
            }

            auto stretch = [&] (double base)
            {
                const double f0 = pageNumber (view, "window.__costFrames");
                const double s0 = pageNumber (view, "window.__costScenes");
                const auto t0 = juce::Time::getMillisecondCounterHiRes();
                const auto s = measure (helper, xServer, seconds * 1000);
                const double wall = (juce::Time::getMillisecondCounterHiRes() - t0) / 1000.0;
                const double f1 = pageNumber (view, "window.__costFrames");
                const double s1 = pageNumber (view, "window.__costScenes");
                Row r { s.plugin - base, s.helper, s.page, s.otherWeb, s.server, notMeasured, notMeasured };
                if (f0 >= 0.0 && f1 >= 0.0)
                    r.frames = (f1 - f0) / wall;
                if (s0 >= 0.0 && s1 >= 0.0)
                    r.scenes = (s1 - s0) / wall;
                return r;
            };

            if (windows > 1)
                std::printf ("scale %d, round %d: %d windows, one helper (%d); the second opened in %.0f ms\n", scale, round, windows,
                             helper, laterOpens.back());
            std::printf ("scale %d, round %d: opened to the first full state in %.0f ms; page %.0f CSS px wide at a ratio of %.2f; "
                         "no window: %.2f %% still, %.2f %% playing\n",
                         scale, round, opens.back(), pageNumber (view, "window.innerWidth"), pageNumber (view, "window.devicePixelRatio"),
                         baseIdle, baseMoving);
            printHeader();
            const bool hasLight = chooseMode (view, false);
            pumpFor (3000);   // the page settles
            Row r = stretch (baseIdle);
            printRow (names[idleFull], r);
            rows[idleFull].push_back (r);

            playing = true;
            pumpFor (2000);
            r = stretch (baseMoving);
            printRow (names[movingFull], r);
            rows[movingFull].push_back (r);

            Row light;
            if (hasLight && chooseMode (view, true))
            {
                pumpFor (2000);
                light = stretch (baseMoving);
            }
            printRow (names[movingLight], light);
            rows[movingLight].push_back (light);

            playing = false;
            pumpFor (settleMs);
            light = Row();
            if (hasLight)
                light = stretch (baseIdle);
            printRow (names[idleLight], light);
            rows[idleLight].push_back (light);
            if (hasLight)
                chooseMode (view, false);   // the next window opens in the full mode
            pumpFor (500);
            std::fflush (stdout);

            for (auto& f : shown)
                f->clearContentComponent();
            editors.clear();
            shown.clear();
            pumpFor (1000);
        }
        std::printf ("\nscale %d, medians of %d rounds (the plug-in process above the same process with no window):\n", scale, rounds);
        std::printf ("  opened to the first full state: %.0f ms\n", median (opens));
        if (windows > 1)
            std::printf ("  the second window, to its first full state: %.0f ms; the figures below are for %d windows, the fps\n"
                         "  for the first\n", median (laterOpens), windows);
        printHeader();
        for (int k : { idleFull, movingFull, idleLight, movingLight })
        {
            Row m;
            auto col = [&] (double Row::*f) { std::vector<double> v; for (const auto& r : rows[k]) v.push_back (r.*f); return median (v); };
            m.plugin = col (&Row::plugin);
            m.helper = col (&Row::helper);
            m.page = col (&Row::page);
            m.otherWeb = col (&Row::otherWeb);
            m.server = col (&Row::server);
            m.frames = col (&Row::frames);
            m.scenes = col (&Row::scenes);
            std::vector<double> totals;
            for (const auto& r : rows[k])
                if (! std::isnan (r.helper))
                    totals.push_back (r.total());
            printRow (names[k], m);
            if (! totals.empty())
                std::printf ("  %-22s median of the totals %.2f %% (each round's total, not the sum of the medians)\n", "", median (totals));
        }
        std::fflush (stdout);
        return true;
    };

    bool loaded = true;
    for (int scale : options.scales)
        if (loaded)
            loaded = measureScale (scale);
    run = false;
    audio.join();
    if (! loaded)
        return 1;
    std::printf ("(the plug-in process includes the audio thread; its share is what the window adds, and can dip below 0 in noise)\n");
    return 0;
}
