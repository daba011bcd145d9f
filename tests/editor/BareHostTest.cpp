// The window in a host that sets no X error handler of its own, so that Xlib's default one ends
// the program on any X error, as it ends such a host: a private X server with a window manager
// (without one, JUCE's windows raise an error of their own), and nothing here catches errors.

#include "ChildProcess.h"
#include "EditorSession.h"
#include "TempFolder.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

namespace testsupport
{
int childWindows (unsigned long parent);
bool windowManagerRuns();
}

namespace
{

using namespace editortest;

class BareHost : public testing::Environment
{
public:
    void SetUp() override
    {
        startServerOrExit (server);
        const auto folder = testsupport::makeTempFolder ("crestel-bare-host");
        if (folder == juce::File())
            std::exit (1);
        home = folder.getFullPathName().toStdString();

        windowManager = testsupport::forkTiedToParent (SIGKILL);
        if (windowManager == 0)
        {
            const int out = ::open ((home + "/openbox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2 (out, 1);
            ::dup2 (out, 2);
            ::setenv ("HOME", home.c_str(), 1);
            ::execlp ("openbox", "openbox", "--sm-disable", nullptr);
            ::_exit (127);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (testsupport::hangMs);
        while (! testsupport::windowManagerRuns())
        {
            if (std::chrono::steady_clock::now() > end)
            {
                std::cerr << "The window manager (openbox; `make deps` installs it) did not start\n";
                std::exit (1);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        juce.reset();
        if (windowManager > 0)
        {
            ::kill (windowManager, SIGTERM);
            ::waitpid (windowManager, nullptr, 0);
        }
        server.stop();
        std::error_code ignored;
        std::filesystem::remove_all (home, ignored);
    }

    testsupport::Xvfb server;
    pid_t windowManager = -1;
    std::string home;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

// Two instances' windows, their helper killed: once the X server has taken the helper's windows
// away, letting the embeddings go asks about windows that are gone. Every round, both windows say
// so, then close, and one opened again works.
TEST (BareHostWindow, WindowsWhoseHelperWasKilledCloseWithoutAnXError)
{
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        Instance a, b;
        ASSERT_TRUE (a.open());
        ASSERT_TRUE (b.open());
        const auto hostA = a.hostWindow(), hostB = b.hostWindow();
        ASSERT_NE (hostA, 0u);
        ASSERT_EQ (testsupport::childWindows (hostA), 1);

        ::kill (a.view().getHelperProcess(), SIGKILL);
        // Nothing is pumped until the server has destroyed the helper's windows, so the plug-in
        // meets them gone, as it does when it hears of the death late.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (testsupport::hangMs);
        while ((testsupport::childWindows (hostA) > 0 || testsupport::childWindows (hostB) > 0)
               && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        ASSERT_EQ (testsupport::childWindows (hostA), 0);

        for (auto* i : { &a, &b })
        {
            ASSERT_TRUE (pumpUntil ([&] { return i->view().getStatus() == bw::WebView::Status::failed; }, testsupport::hangMs));
            EXPECT_TRUE (i->view().getFailureText().contains ("stopped")) << i->view().getFailureText();
        }
        round % 2 == 0 ? a.close() : b.close();
        pumpUntil ([] { return false; }, 200);
        a.close();
        b.close();
        pumpUntil ([] { return false; }, 200);

        ASSERT_TRUE (a.open());
        EXPECT_EQ (a.view().getStatus(), bw::WebView::Status::running);
        a.close();
        pumpUntil ([] { return false; }, 200);
    }
}

// A window manager may shrink a new window to its frame while it places it, so that the view has
// no room at all when the helper's window is taken in: the embedded window must not be sized to
// nothing then, which the X server refuses. The page answers afterwards, at its size again.
TEST (BareHostWindow, AWindowShrunkToNothingWhileItOpensKeepsItsPage)
{
    for (const auto& shrunk : { juce::Point<int> (2, 2), juce::Point<int> (400, 1) })
    {
        SCOPED_TRACE (shrunk.toString().toStdString());
        Instance a;
        a.editor.reset (dynamic_cast<bw::ShellEditor*> (a.processor->createEditor()));
        ASSERT_NE (a.editor, nullptr);
        a.window = std::make_unique<Window>();
        a.window->setContentNonOwned (a.editor.get(), true);
        a.window->setVisible (true);
        const auto size = a.window->getBounds();
        a.window->setSize (shrunk.x, shrunk.y);

        ASSERT_TRUE (pumpUntil ([&] { return a.view().getStatus() == bw::WebView::Status::running; }, testsupport::hangMs));
        // JUCE sizes the embedding again when it hears that the helper's window changed.
        pumpUntil ([] { return false; }, 500);
        a.window->setBounds (size);
        ASSERT_TRUE (pumpUntil ([&] { return a.editor->faceReady; }, testsupport::hangMs));
        EXPECT_EQ (eval (a.view(), "1 + 1"), "2");
        a.close();
    }
}

} // namespace

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    testing::AddGlobalTestEnvironment (new BareHost());
    return RUN_ALL_TESTS();
}
