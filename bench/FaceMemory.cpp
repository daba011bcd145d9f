// What open plug-in windows hold in memory, on a private X server: the proportional set size (PSS,
// from /proc/PID/smaps_rollup, so pages shared between processes are split among them) of this
// process and of every process it started (the web view helpers and WebKit's processes under
// them), with no window, one window and two windows open, each window of a processor of its own as
// two instances in one host are. The X server is listed apart and left out of the sum. Prints
// figures; asserts nothing.
//   crestel_face_memory [--helper PATH] [settle seconds]   (5 s by default)
// --helper runs another build of the helper program (to compare its settings).

#include "BwShellEditor.h"
#include "ProcessTree.h"
#include "Xvfb.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace testsupport
{
void ignoreXErrors();
}

namespace
{

using namespace benchsupport;

/** A process's memory in kB: PSS, and what only it holds (private clean and dirty pages, which
    other processes on the machine mapping the same libraries do not change). */
struct Memory
{
    long pss = -1, own = 0;
};

Memory memoryOf (int pid)
{
    std::ifstream in ("/proc/" + std::to_string (pid) + "/smaps_rollup");
    std::string line;
    Memory m;
    while (std::getline (in, line))
    {
        if (line.rfind ("Pss:", 0) == 0)
            m.pss = std::atol (line.c_str() + 4);
        else if (line.rfind ("Private_Clean:", 0) == 0)
            m.own += std::atol (line.c_str() + 14);
        else if (line.rfind ("Private_Dirty:", 0) == 0)
            m.own += std::atol (line.c_str() + 14);
    }
    return m;
}

/** Prints every process of this tree with its PSS and private memory, then the sums without the
    X server. PSS splits shared pages with every process on the machine that maps them (another
    program running WebKit lowers it), so compare builds by their private memory. */
void report (const char* what)
{
    Memory total { 0, 0 }, server { 0, 0 };
    struct Sum { int count = 0; Memory m { 0, 0 }; };
    std::map<std::string, Sum> byName;
    const auto mb = [] (long kb) { return (double) kb / 1024.0; };
    std::printf ("%s:                          PSS      private\n", what);
    for (int pid : processTree ((int) ::getpid()))
    {
        const auto name = commandOf (pid);
        const auto m = memoryOf (pid);
        if (m.pss < 0)
            continue;
        std::printf ("  %-20s %7d %8.1f MB %8.1f MB\n", name.c_str(), pid, mb (m.pss), mb (m.own));
        auto& sum = name == "Xvfb" ? server : total;
        sum.pss += m.pss;
        sum.own += m.own;
        if (name == "Xvfb")
            continue;
        auto& n = byName[pid == (int) ::getpid() ? std::string ("this process (host)") : name];
        ++n.count;
        n.m.pss += m.pss;
        n.m.own += m.own;
    }
    for (const auto& [name, n] : byName)
        std::printf ("  = %-24s x%d %8.1f MB %8.1f MB\n", name.c_str(), n.count, mb (n.m.pss), mb (n.m.own));
    std::printf ("  total without the X server: PSS %.1f MB, private %.1f MB (X server: PSS %.1f MB)\n\n",
                 mb (total.pss), mb (total.own), mb (server.pss));
    std::fflush (stdout);
}

struct Window : juce::DocumentWindow
{
    Window() : juce::DocumentWindow (bw::productName, juce::Colours::black, 0) {}
    void closeButtonPressed() override {}
};

/** One processor with its open window. */
struct Instance
{
    bw::ShellProcessor processor;
    std::unique_ptr<bw::ShellEditor> editor;
    Window window;

    bool open (const juce::File& helper)
    {
        processor.setRateAndBufferSizeDetails (48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
        if (helper == juce::File())
            editor.reset (dynamic_cast<bw::ShellEditor*> (processor.createEditor()));
        else
            editor = std::make_unique<bw::ShellEditor> (processor, [helper] (const bw::WebView::Options& o)
            {
                return std::make_unique<bw::WebView> (o.withHelperProgram (helper));
            });
        window.setContentNonOwned (editor.get(), true);
        window.setVisible (true);
        if (pumpUntil ([&] { return editor->faceReady; }, 30000))
            return true;
        std::fprintf (stderr, "the face did not load: %s\n", editor->webView->getFailureText().toRawUTF8());
        return false;
    }

    ~Instance() { window.clearContentComponent(); }
};

} // namespace

int main (int argc, char** argv)
{
    juce::File helper;
    int settleSeconds = 5;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--helper" && i + 1 < argc)
            helper = juce::File (juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]));
        else if (std::atoi (argv[i]) > 0)
            settleSeconds = std::atoi (argv[i]);
        else
        {
            std::fprintf (stderr, "usage: crestel_face_memory [--helper PATH] [settle seconds]\n");
            return 2;
        }
    }

    testsupport::Xvfb server;
    std::string error;
    if (! server.start (error, "2560x1600x24"))
    {
        std::fprintf (stderr, "%s\n", error.c_str());
        return 1;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    testsupport::ignoreXErrors();

    {
        auto first = std::make_unique<Instance>();
        auto second = std::make_unique<Instance>();
        pumpFor (settleSeconds * 1000);
        report ("no window (two processors)");

        if (! first->open (helper))
            return 1;
        pumpFor (settleSeconds * 1000);
        report ("one window");

        if (! second->open (helper))
            return 1;
        pumpFor (settleSeconds * 1000);
        report ("two windows");
    }
    pumpFor (3000);
    return 0;
}
