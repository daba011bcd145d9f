// What the open plug-in window costs: CPU of this process and of the web view helper (with the web
// engine's own processes) while the face is open and still, and while the meters move, on a
// private X server. Prints figures; asserts nothing.
//   crestel_face_cost [seconds]   (each window, 10 by default; the processes' ids are printed for perf)

#include "BwShellEditor.h"
#include "DemoLoop.h"
#include "Xvfb.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

void pumpFor (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

bool pumpUntil (const std::function<bool()>& done, int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (! done() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return done();
}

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

int parentOf (int pid)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/stat");
    std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind (')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest (text.substr (close + 2));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

/** The helper and every process under it (the web engine's). */
std::vector<int> helperTree (int helper)
{
    std::vector<int> tree { helper };
    for (bool grew = true; grew;)
    {
        grew = false;
        if (auto* dir = ::opendir ("/proc"))
        {
            while (auto* e = ::readdir (dir))
            {
                const int pid = std::atoi (e->d_name);
                if (pid <= 0 || std::find (tree.begin(), tree.end(), pid) != tree.end())
                    continue;
                if (std::find (tree.begin(), tree.end(), parentOf (pid)) != tree.end())
                {
                    tree.push_back (pid);
                    grew = true;
                }
            }
            ::closedir (dir);
        }
    }
    return tree;
}

std::string commandOf (int pid)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/comm");
    std::string name;
    std::getline (in, name);
    return name;
}

struct Share
{
    double plugin, helper;
    double server;   // the private X server, which shows what the helper draws: not in the two above
    std::vector<std::pair<std::string, double>> parts;   // the web view's processes, one line per program
};

Share measure (int helper, int server, int ms)
{
    const auto tree = helperTree (helper);
    std::vector<double> start;
    for (int p : tree)
        start.push_back (cpuSeconds (p));
    const double server0 = cpuSeconds (server);
    const double self0 = cpuSeconds (::getpid());
    const auto t0 = std::chrono::steady_clock::now();
    pumpFor (ms);
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();

    Share share { 100.0 * (cpuSeconds (::getpid()) - self0) / wall, 0.0, 100.0 * (cpuSeconds (server) - server0) / wall, {} };
    for (size_t i = 0; i < tree.size(); ++i)
    {
        const double part = 100.0 * (cpuSeconds (tree[i]) - start[i]) / wall;
        share.helper += part;
        const auto name = commandOf (tree[i]);
        auto it = std::find_if (share.parts.begin(), share.parts.end(), [&] (const auto& e) { return e.first == name; });
        if (it == share.parts.end())
            share.parts.emplace_back (name, part);
        else
            it->second += part;
    }
    return share;
}

void printParts (const Share& s)
{
    for (const auto& [name, part] : s.parts)
        std::printf ("    %-24s %5.2f %%\n", name.c_str(), part);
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

// Counts the page's animation frames, so the figures say how often the page drew.
const char* const countFrames = R"JS(
(function () {
    if (window.__costFrames !== undefined) return;
    window.__costFrames = 0;
    const raf = window.requestAnimationFrame.bind (window);
    window.requestAnimationFrame = fn => raf (t => { window.__costFrames++; fn (t); });
}) ();
)JS";

/** The page's animation frames so far, or -1 when the page does not answer within a second. */
double pageFrames (bw::WebView& view)
{
    double frames = -1.0;
    bool done = false;
    view.evaluateJavascript ("window.__costFrames", [&] (bool ok, const juce::String& result)
    {
        if (ok)
            frames = result.getDoubleValue();
        done = true;
    });
    pumpUntil ([&] { return done; }, 1000);
    return frames;
}

struct Window : juce::DocumentWindow
{
    Window() : juce::DocumentWindow (bw::productName, juce::Colours::black, 0) {}
    void closeButtonPressed() override {}
};

} // namespace

int main (int argc, char** argv)
{
    const int seconds = argc > 1 ? std::clamp (std::atoi (argv[1]), 1, 600) : 10;

    testsupport::Xvfb server;
    std::string error;
    if (! server.start (error))
    {
        std::fprintf (stderr, "%s\n", error.c_str());
        return 1;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    testsupport::ignoreXErrors();

    constexpr double rate = 48000.0;
    constexpr int block = 512;
    bw::ShellProcessor processor;
    processor.setRateAndBufferSizeDetails (rate, block);
    processor.prepareToPlay (rate, block);

    // What JUCE costs before the face: this program's message loop polls as JUCE's plug-in message
    // thread does, and every JUCE window runs a timer at the display's refresh rate.
    auto ownShare = [&]
    {
        const double self0 = cpuSeconds (::getpid());
        const auto t0 = std::chrono::steady_clock::now();
        pumpFor (seconds * 1000);
        const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        return 100.0 * (cpuSeconds (::getpid()) - self0) / wall;
    };
    std::printf ("no window, message loop:    plug-in process %5.2f %% of a core\n", ownShare());
    {
        juce::Component empty;
        empty.setSize (processor.config.width, processor.config.height);
        Window plain;
        plain.setContentNonOwned (&empty, true);
        plain.setVisible (true);
        pumpFor (1000);
        std::printf ("an empty JUCE window:       plug-in process %5.2f %% of a core\n", ownShare());
        plain.clearContentComponent();
    }

    const auto opened = juce::Time::getMillisecondCounterHiRes();
    std::unique_ptr<bw::ShellEditor> editor (dynamic_cast<bw::ShellEditor*> (processor.createEditor()));
    Window window;
    window.setContentNonOwned (editor.get(), true);
    window.setVisible (true);

    if (! pumpUntil ([&] { return editor->faceReady; }, 20000))
    {
        std::fprintf (stderr, "the face did not load: %s\n", editor->webView->getFailureText().toRawUTF8());
        return 1;
    }
    std::printf ("window opened to first full state: %.0f ms\n", juce::Time::getMillisecondCounterHiRes() - opened);

    editor->webView->evaluateJavascript (countFrames);
    pumpFor (3000);   // let the page settle
    const int helper = editor->webView->getHelperProcess();
    const int xServer = childNamed ("Xvfb");
    std::printf ("processes: this %d, helper %d, X server %d; web engine:", (int) ::getpid(), helper, xServer);
    for (int p : helperTree (helper))
        if (p != helper)
            std::printf (" %s %d", commandOf (p).c_str(), p);
    std::printf ("\n");
    std::fflush (stdout);

    auto report = [&] (const char* what, const Share& s, double frames)
    {
        std::printf ("%s plug-in process %5.2f %% of a core, helper and web engine %5.2f %%\n", what, s.plugin, s.helper);
        printParts (s);
        if (frames >= 0.0)
            std::printf ("    (X server %5.2f %%; page frames %.1f a second)\n", s.server, frames);
        else
            std::printf ("    (X server %5.2f %%; the page did not say how many frames it ran)\n", s.server);
        std::fflush (stdout);
    };

    double f0 = pageFrames (*editor->webView);
    const auto idle = measure (helper, xServer, seconds * 1000);
    double f1 = pageFrames (*editor->webView);
    report ("face open, no audio:       ", idle, f0 >= 0.0 && f1 >= 0.0 ? (f1 - f0) / seconds : -1.0);

    // An audio thread playing the demo loop in real time, so every meter moves.
    std::atomic<bool> run { true };
    std::thread audio ([&]
    {
        const auto loop = render::makeDemo (rate, 8.0);
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        size_t at = 0;
        auto next = std::chrono::steady_clock::now();
        while (run)
        {
            for (int i = 0; i < block; ++i, at = (at + 1) % loop.left.size())
            {
                buffer.setSample (0, i, loop.left[at]);
                buffer.setSample (1, i, loop.right[at]);
            }
            processor.processBlock (buffer, midi);
            next += std::chrono::microseconds ((long long) (1e6 * block / rate));
            std::this_thread::sleep_until (next);
        }
    });

    pumpFor (2000);
    f0 = pageFrames (*editor->webView);
    const auto playing = measure (helper, xServer, seconds * 1000);
    f1 = pageFrames (*editor->webView);
    const double frames = f0 >= 0.0 && f1 >= 0.0 ? (f1 - f0) / seconds : -1.0;
    run = false;
    audio.join();
    report ("face open, meters moving:  ", playing, frames);
    std::printf ("    (the plug-in process includes the audio thread)\n");

    window.clearContentComponent();
    editor.reset();
    return 0;
}
