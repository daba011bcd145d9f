// What the open plug-in window costs: CPU of this process and of the web view helper (with the web
// engine's own processes) while the face is open and still, and while the meters move, on a
// private X server. Prints figures; asserts nothing.

#include "BwShellEditor.h"
#include "DemoLoop.h"
#include "Xvfb.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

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

struct Share
{
    double plugin, helper;
};

Share measure (int helper, int ms)
{
    const auto tree = helperTree (helper);
    auto sum = [&] { double s = 0; for (int p : tree) s += cpuSeconds (p); return s; };
    const double self0 = cpuSeconds (::getpid()), help0 = sum();
    const auto t0 = std::chrono::steady_clock::now();
    pumpFor (ms);
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
    return { 100.0 * (cpuSeconds (::getpid()) - self0) / wall, 100.0 * (sum() - help0) / wall };
}

struct Window : juce::DocumentWindow
{
    Window() : juce::DocumentWindow (bw::productName, juce::Colours::black, 0) {}
    void closeButtonPressed() override {}
};

} // namespace

int main()
{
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

    pumpFor (3000);   // let the page settle
    const int helper = editor->webView->getHelperProcess();
    const int seconds = 10;

    const auto idle = measure (helper, seconds * 1000);
    std::printf ("face open, no audio:        plug-in process %5.2f %% of a core, helper and web engine %5.2f %%\n",
                 idle.plugin, idle.helper);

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
    const auto playing = measure (helper, seconds * 1000);
    run = false;
    audio.join();
    std::printf ("face open, meters moving:   plug-in process %5.2f %% of a core (audio included), helper and web engine %5.2f %%\n",
                 playing.plugin, playing.helper);

    window.clearContentComponent();
    editor.reset();
    return 0;
}
