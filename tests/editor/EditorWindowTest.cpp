// The plug-in window end to end: the real editor, the real helper program and the real embedded
// page, on a private X server.

#include "EditorSession.h"
#include "BwExact.h"
#include "BwWebPipe.h"
#include "TempFolder.h"

#include <csignal>

namespace
{

using namespace editortest;

class EditorWindow : public testing::Test
{
protected:
    void SetUp() override
    {
        processor = std::make_unique<bw::ShellProcessor>();
        processor->setRateAndBufferSizeDetails (48000.0, 512);
        processor->prepareToPlay (48000.0, 512);
    }

    void TearDown() override
    {
        close();
        processor.reset();
        if (scratch.isDirectory())
            scratch.deleteRecursively();
    }

    /** A folder of this test's own, made on first use. */
    juce::File folder()
    {
        if (! scratch.isDirectory())
            scratch = testsupport::makeTempFolder ("crestel-editor-test");
        return scratch;
    }

    /** Opens the window with its view's options changed by `change`; does not wait for the page. */
    void openWith (const std::function<bw::WebView::Options (const bw::WebView::Options&)>& change)
    {
        editor = std::make_unique<bw::ShellEditor> (*processor, [change] (const bw::WebView::Options& o)
        {
            return std::make_unique<bw::WebView> (change (o));
        });
        window = std::make_unique<Window>();
        window->setContentNonOwned (editor.get(), true);
        window->setVisible (true);
    }

    /** Opens the window and waits until the page has its first full state. */
    void open()
    {
        const auto t0 = juce::Time::getMillisecondCounterHiRes();
        ASSERT_TRUE (openWindow (*processor, editor, window));
        std::cout << "[ figure ] window opened to first full state in "
                  << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - t0) << " ms\n";
    }

    void close() { closeWindow (editor, window); }

    /** Resizes the helper's embedded window from another X connection, as its own program would. */
    bool changeTheHelpersWindow()
    {
        auto& view = *editor->webView;
        auto* plug = dynamic_cast<juce::XEmbedComponent*> (view.getChildComponent (0));
        return plug != nullptr
            && testsupport::resizeFirstChild (plug->getHostWindowID(), (unsigned int) view.getWidth() - 10,
                                              (unsigned int) view.getHeight());
    }

    std::unique_ptr<bw::ShellProcessor> processor;
    std::unique_ptr<bw::ShellEditor> editor;
    std::unique_ptr<Window> window;
    juce::File scratch;
};

TEST_F (EditorWindow, FaceLoadsFromTheEmbeddedFilesAndGetsAFullState)
{
    open();
    auto& view = *editor->webView;
    EXPECT_EQ (view.getStatus(), bw::WebView::Status::running);
    EXPECT_EQ (eval (view, "location.href"), "\"juce://juce.backend/\"");
    EXPECT_EQ (eval (view, "BWHost.active"), "true");
    EXPECT_EQ (eval (view, "BWHost.sr"), "48000");
    // The face drew itself from its own files: its fonts and scripts came through the provider.
    EXPECT_EQ (eval (view, "typeof BWLite === 'object' && typeof Velmora === 'object'"), "true");
    EXPECT_EQ (eval (view, "document.fonts.check('16px Italiana')"), "true");
}

TEST_F (EditorWindow, AMoveInThePageSetsTheParameter)
{
    open();
    auto& view = *editor->webView;
    EXPECT_EQ (eval (view, "BWHost.grab('gain', true); BWHost.set('gain', 7.5); BWHost.grab('gain', false); 1"), "1");
    EXPECT_TRUE (pumpUntil ([&] { return bw::exactlyEqual (plain (*processor, "gain"), 7.5f); }, testsupport::hangMs)) << plain (*processor, "gain");
    EXPECT_TRUE (editor->heldGestures.isEmpty());

    // Out of range from the page is held to the range.
    eval (view, "BWHost.set('ceiling', 5); 1");
    EXPECT_TRUE (pumpUntil ([&] { return bw::exactlyEqual (plain (*processor, "ceiling"), 0.0f); }, testsupport::hangMs)) << plain (*processor, "ceiling");
}

TEST_F (EditorWindow, ARestoredStateReachesTheFaceWithItsText)
{
    // A state saved elsewhere, with a face text and a gain of its own.
    juce::MemoryBlock block;
    {
        bw::ShellProcessor other;
        other.state.getParameter ("gain")->setValueNotifyingHost (other.state.getParameter ("gain")->convertTo0to1 (3.0f));
        {
            const juce::ScopedLock lock (other.faceLock);
            other.faceText = "restored face text";
        }
        other.getStateInformation (block);
    }

    open();
    auto& view = *editor->webView;
    eval (view, "window.seenUi = []; window.seenGain = []; window.__JUCE__.backend.addEventListener('bwState', function (d) {"
                " if (typeof d.ui === 'string') { seenUi.push(d.ui); seenGain.push(d.p.gain); } }); 1");

    processor->setStateInformation (block.getData(), (int) block.getSize());
    ASSERT_TRUE (pumpUntil ([&] { return eval (view, "seenUi.length") != "0"; }, testsupport::hangMs));
    EXPECT_EQ (eval (view, "seenUi[0]"), "\"restored face text\"");
    EXPECT_EQ (eval (view, "seenGain[0]"), "3");
    // Only that one message was full.
    pumpUntil ([] { return false; }, 300);
    EXPECT_EQ (eval (view, "seenUi.length"), "1");
}

TEST_F (EditorWindow, TheSizeMenuResizesTheWindow)
{
    open();
    auto& view = *editor->webView;
    eval (view, "var s = document.getElementById('winSize'); s.value = '1.25'; s.dispatchEvent(new Event('change')); 1");
    EXPECT_TRUE (pumpUntil ([&] { return editor->getWidth() == 1125 && editor->getHeight() == 700; }, testsupport::hangMs))
        << editor->getWidth() << " x " << editor->getHeight();
    EXPECT_DOUBLE_EQ (processor->windowScale.load(), 1.25);
    EXPECT_EQ (view.getBounds(), editor->getLocalBounds());
}

TEST_F (EditorWindow, AHelperThatDiesLeavesAMessageAndTheAudioRunning)
{
    open();
    auto& view = *editor->webView;
    ASSERT_GT (view.getHelperProcess(), 0);
    ::kill (view.getHelperProcess(), SIGKILL);
    ASSERT_TRUE (pumpUntil ([&] { return view.getStatus() == bw::WebView::Status::failed; }, testsupport::hangMs));
    EXPECT_TRUE (view.getFailureText().contains ("stopped")) << view.getFailureText();

    // The audio goes on.
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < 20; ++i)
    {
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < 512; ++s)
                buffer.setSample (c, s, 0.5f * std::sin (0.05f * (float) (i * 512 + s)));
        processor->processBlock (buffer, midi);
    }
    EXPECT_GT (buffer.getMagnitude (0, 512), 0.1f);

    // Reopening the window starts a new helper.
    close();
    open();
    EXPECT_EQ (editor->webView->getStatus(), bw::WebView::Status::running);
}

// JUCE answers a change of the embedded window with a message it runs later; the helper dying
// before that message runs must not leave it pointing at an embedding that is gone.
TEST_F (EditorWindow, AHelperDyingJustAfterItsWindowChangedLeavesNothingBehind)
{
    open();
    auto& view = *editor->webView;
    ASSERT_TRUE (changeTheHelpersWindow());
    ::kill (view.getHelperProcess(), SIGKILL);
    juce::Thread::sleep (300);   // the window's change and the closed connection now both wait

    ASSERT_TRUE (pumpUntil ([&] { return view.getStatus() == bw::WebView::Status::failed; }, testsupport::hangMs));
    pumpUntil ([] { return false; }, 300);
    EXPECT_EQ (view.getNumChildComponents(), 0);

    close();
    open();
    EXPECT_EQ (editor->webView->getStatus(), bw::WebView::Status::running);
}

// Closing runs on the host's message thread: it lets the helper go and never waits for it. A helper
// that stays is killed a little later and reaped from the message loop; no zombie remains.
TEST_F (EditorWindow, ClosingNeverWaitsForTheHelperAndLeavesNoZombie)
{
    const auto silent = silentHelper (folder());
    struct Case
    {
        const char* name;
        bool real;
    };
    for (const auto& c : { Case { "the helper with its page", true }, Case { "a helper that stays through SIGTERM", false } })
    {
        SCOPED_TRACE (c.name);
        // A busy machine can hold up any one close; a close that waits for the helper is slow every time.
        double best = 1.0e9;
        for (int attempt = 0; attempt < 3 && best > 20.0; ++attempt)
        {
            if (c.real)
                open();
            else
                openWith ([&] (const bw::WebView::Options& o) { return o.withHelperProgram (silent); });
            ASSERT_FALSE (HasFatalFailure());

            const int pid = editor->webView->getHelperProcess();
            ASSERT_GT (pid, 0);
            const auto t0 = juce::Time::getMillisecondCounterHiRes();
            close();
            const auto ms = juce::Time::getMillisecondCounterHiRes() - t0;
            best = std::min (best, ms);
            std::cout << "[ figure ] " << c.name << ": the window closed in " << ms << " ms\n";

            EXPECT_TRUE (pumpUntil ([&] { return processState (pid) == 0; }, testsupport::hangMs))
                << "helper " << pid << " is still there in state " << processState (pid);
        }
        EXPECT_LE (best, 20.0);
        EXPECT_EQ (bw::HelperProcess::unreaped(), 0);
    }
}

TEST_F (EditorWindow, AHelperThatNeverAnswersIsReportedInTheWindow)
{
    openWith ([&] (const bw::WebView::Options& o) { return o.withHelperProgram (silentHelper (folder())).withHelperStartLimit (300); });
    auto& view = *editor->webView;
    const int pid = view.getHelperProcess();
    ASSERT_GT (pid, 0) << view.getFailureText();
    EXPECT_EQ (view.getStatus(), bw::WebView::Status::starting);

    ASSERT_TRUE (pumpUntil ([&] { return view.getStatus() == bw::WebView::Status::failed; }, testsupport::hangMs));
    EXPECT_TRUE (view.getFailureText().contains ("did not answer in time")) << view.getFailureText();
    EXPECT_EQ (view.getHelperProcess(), -1);
    // Given up on, it is ended and reaped while the window stays open with its message.
    EXPECT_TRUE (pumpUntil ([&] { return processState (pid) == 0; }, testsupport::hangMs)) << "state " << processState (pid);
}

TEST_F (EditorWindow, AViewTheHelperCannotMakeIsReportedInTheWindow)
{
    // The page's data folder cannot be made: its parent is a file.
    const auto file = folder().getChildFile ("a-file");
    ASSERT_TRUE (file.replaceWithText ("x"));
    openWith ([&] (const bw::WebView::Options& o)
    {
        return o.withUserDataFolder (file.getChildFile ("data"));
    });
    auto& view = *editor->webView;
    ASSERT_TRUE (pumpUntil ([&] { return view.getStatus() == bw::WebView::Status::failed; }, testsupport::hangMs));
    EXPECT_TRUE (view.getFailureText().contains ("could not make its view")) << view.getFailureText();
    EXPECT_TRUE (view.getFailureText().contains (file.getFullPathName())) << view.getFailureText();
}

// What the helper says when it cannot show the page; what it says is not trusted further.
TEST_F (EditorWindow, TheHelpersFailureFramesAreShownInPlainWords)
{
    struct Case
    {
        const char* json;
        bool fails;
        const char* says;
    };
    const Case cases[] {
        { R"({"t":"failed","stage":"init","why":"the root is not an address"})", true, "refused to start it" },
        { R"({"t":"failed","stage":"view","why":"no X11 display"})", true, "could not make its view (no X11 display)" },
        { R"({"t":"failed","stage":"view"})", true, "could not make its view" },
        { R"({"t":"failed","stage":"other","why":"x"})", false, "" },
        { R"({"t":"failed","stage":7})", false, "" },
        { R"({"t":"failed"})", false, "" },
    };
    const auto silent = silentHelper (folder());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        openWith ([&] (const bw::WebView::Options& o) { return o.withHelperProgram (silent); });
        auto& view = *editor->webView;
        ASSERT_EQ (view.getStatus(), bw::WebView::Status::starting);
        view.handleHelperFrame (c.json, {});
        EXPECT_EQ (view.getStatus(), c.fails ? bw::WebView::Status::failed : bw::WebView::Status::starting);
        EXPECT_TRUE (view.getFailureText().contains (c.says)) << view.getFailureText();
        close();
    }
}

// A script's answer that can no longer come is reported while the window is open, never from its
// destructor, where the code it calls back may already be gone.
TEST_F (EditorWindow, ScriptsWaitingWhenTheWindowClosesAreNotCalledBack)
{
    const auto silent = silentHelper (folder());
    int called = 0;
    juce::String said;
    const auto remember = [&] (bool, const juce::String& r) { ++called; said = r; };

    openWith ([&] (const bw::WebView::Options& o) { return o.withHelperProgram (silent); });
    editor->webView->evaluateJavascript ("1", remember);
    close();
    pumpUntil ([] { return false; }, 100);
    EXPECT_EQ (called, 0);

    openWith ([&] (const bw::WebView::Options& o) { return o.withHelperProgram (silent); });
    editor->webView->evaluateJavascript ("1", remember);
    editor->webView->handleHelperFrame (R"({"t":"failed","stage":"view"})", {});
    EXPECT_EQ (called, 1);
    EXPECT_EQ (said, "page gone");
}

/** Keeps, in the page, the gain of the last state message it received, and counts the frames it draws. */
void countInPage (bw::WebView& view)
{
    eval (view, "window.frames = 0;"
                " window.__JUCE__.backend.addEventListener('bwState', d => { window.lastGain = d.p.gain; });"
                " (function draw() { ++window.frames; requestAnimationFrame (draw); }) (); 1");
}

int pageNumber (bw::WebView& view, const char* name) { return eval (view, name).getIntValue(); }

// A host may move the editor inside its window without moving the window (the stand-alone does
// when its note about the muted input goes away, 30 px up): the face moves with it, and no strip
// is left where it was.
TEST_F (EditorWindow, TheFaceMovesWithItsEditorInsideTheHostsWindow)
{
    // As the stand-alone's content: a note above the editor while shown; the content takes its
    // new height first and places the editor in its own resized().
    constexpr int noteHeight = 30;
    struct Content : juce::Component
    {
        void resized() override
        {
            if (editor != nullptr)
                editor->setTopLeftPosition (0, note ? 30 : 0);
        }
        juce::Component* editor = nullptr;
        bool note = true;   // 30 px, as noteHeight
    };

    editor.reset (dynamic_cast<bw::ShellEditor*> (processor->createEditor()));
    ASSERT_NE (editor, nullptr);
    Content content;
    content.editor = editor.get();
    content.addAndMakeVisible (*editor);
    content.setSize (editor->getWidth(), editor->getHeight() + noteHeight);
    window = std::make_unique<Window>();
    window->setContentNonOwned (&content, true);
    window->setVisible (true);
    ASSERT_TRUE (pumpUntil ([&] { return editor->faceReady; }, testsupport::hangMs));

    auto* plug = dynamic_cast<juce::XEmbedComponent*> (editor->webView->getChildComponent (0));
    ASSERT_NE (plug, nullptr);
    // Where the view is in the window's own X window (below the title bar), and where the face's is.
    const auto expected = [&] { return window->getLocalPoint (editor->webView.get(), juce::Point<int>()).y; };
    int x = -1, y = -1;
    EXPECT_TRUE (pumpUntil ([&] { return testsupport::windowPosition (plug->getHostWindowID(), x, y) && y == expected(); }, 3000))
        << "at " << y << ", the view at " << expected();

    content.note = false;
    content.setSize (editor->getWidth(), editor->getHeight());
    EXPECT_TRUE (pumpUntil ([&] { return testsupport::windowPosition (plug->getHostWindowID(), x, y) && y == expected(); }, 3000))
        << "the face's window is at " << y << ", the view at " << expected();

    window->clearContentComponent();
    close();
}

// A host's second window of the plug-in starts no process: it asks the helper the first one started.
// Each window still has its own page, values and keyboard.
TEST_F (EditorWindow, TwoInstancesShareOneHelperWithTheirOwnValuesAndKeys)
{
    Instance a, b;
    ASSERT_TRUE (a.open());
    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (b.open());
    std::cout << "[ figure ] a second window opened to first full state in "
              << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - t0) << " ms\n";

    const int pid = a.view().getHelperProcess();
    ASSERT_GT (pid, 0);
    EXPECT_EQ (b.view().getHelperProcess(), pid);
    EXPECT_EQ (helperProcesses(), 1u);
    EXPECT_EQ (bw::HelperConnection::helpersRunning(), 1);
    EXPECT_EQ (testsupport::childrenNamed (pid, "WebKitWebProcess").size(), 1u);

    // Each page shows its own instance's values, and moves only its own instance.
    countInPage (a.view());
    countInPage (b.view());
    a.setGain (3.0f);
    b.setGain (6.0f);
    EXPECT_TRUE (pumpUntil ([&] { return eval (a.view(), "window.lastGain") == "3" && eval (b.view(), "window.lastGain") == "6"; }, testsupport::hangMs))
        << eval (a.view(), "window.lastGain") << " " << eval (b.view(), "window.lastGain");

    eval (b.view(), "BWHost.grab('gain', true); BWHost.set('gain', 7.5); BWHost.grab('gain', false); 1");
    EXPECT_TRUE (pumpUntil ([&] { return bw::exactlyEqual (plain (*b.processor, "gain"), 7.5f); }, testsupport::hangMs));
    EXPECT_FLOAT_EQ (plain (*a.processor, "gain"), 3.0f);

    // The keyboard goes to the window whose control took focus, and to no other. A user meets the
    // faces once they are shown and their windows have settled: the toolkit gives a window it shows
    // the keyboard when it sees its window mapped, which on a busy machine can come after the page
    // is ready, and would take the keyboard back from the face.
    for (auto* shown : { &a, &b })
        ASSERT_TRUE (pumpUntil ([&] { return testsupport::showsWindowWithin (shown->hostWindow()); }, testsupport::hangMs))
            << "a face was never shown";
    ASSERT_TRUE (pumpUntil ([&] { return testsupport::focusIsWithin ((unsigned long) b.window->getWindowHandle()); }, testsupport::hangMs))
        << "the window opened last never got the keyboard; focus on window " << testsupport::focusWindow();
    for (auto* taking : { &b, &a })
    {
        eval (taking->view(), "window.webkit.messageHandlers.__bwkeys__.postMessage ('take'); 1");
        auto* other = taking == &a ? &b : &a;
        EXPECT_TRUE (pumpUntil ([&] { return testsupport::focusIsWithin (taking->hostWindow()); }, testsupport::hangMs))
            << (taking == &a ? "first" : "second") << " window did not get the keyboard; focus on window "
            << testsupport::focusWindow() << ", the face's host window is " << taking->hostWindow();
        EXPECT_FALSE (testsupport::focusIsWithin (other->hostWindow()));
    }
}

TEST_F (EditorWindow, ClosingOneWindowLeavesTheOtherDrawing)
{
    Instance a, b;
    ASSERT_TRUE (a.open());
    ASSERT_TRUE (b.open());
    const int pid = a.view().getHelperProcess();
    countInPage (b.view());

    const auto t0 = juce::Time::getMillisecondCounterHiRes();
    a.close();
    std::cout << "[ figure ] one of two windows closed in " << juce::Time::getMillisecondCounterHiRes() - t0 << " ms\n";

    const int frames = pageNumber (b.view(), "window.frames");
    b.setGain (5.0f);
    EXPECT_TRUE (pumpUntil ([&] { return eval (b.view(), "window.lastGain") == "5"; }, testsupport::hangMs)) << "the other page no longer gets its state";
    pumpUntil ([] { return false; }, 300);
    EXPECT_EQ (b.view().getStatus(), bw::WebView::Status::running);
    EXPECT_NE (b.hostWindow(), 0u);
    EXPECT_GT (pageNumber (b.view(), "window.frames"), frames + 5) << "the other page stopped drawing";
    EXPECT_EQ (b.view().getHelperProcess(), pid);
    EXPECT_NE (processState (pid), 0);

    // A window opened again joins the same helper; closing the last lets it go.
    ASSERT_TRUE (a.open());
    EXPECT_EQ (a.view().getHelperProcess(), pid);
    a.close();
    b.close();
    EXPECT_EQ (bw::HelperConnection::helpersRunning(), 0);
    EXPECT_TRUE (pumpUntil ([&] { return processState (pid) == 0; }, testsupport::hangMs)) << "state " << processState (pid);
}

TEST_F (EditorWindow, AHelperThatDiesIsReportedInEveryWindowAndReopeningStartsOne)
{
    Instance a, b;
    ASSERT_TRUE (a.open());
    ASSERT_TRUE (b.open());
    const int pid = a.view().getHelperProcess();
    ::kill (pid, SIGKILL);

    for (auto* i : { &a, &b })
    {
        ASSERT_TRUE (pumpUntil ([&] { return i->view().getStatus() == bw::WebView::Status::failed; }, testsupport::hangMs));
        EXPECT_TRUE (i->view().getFailureText().contains ("stopped")) << i->view().getFailureText();
    }

    // The next window starts a new helper; the other window, reopened, joins it.
    a.close();
    ASSERT_TRUE (a.open());
    const int next = a.view().getHelperProcess();
    EXPECT_NE (next, pid);
    EXPECT_EQ (b.view().getStatus(), bw::WebView::Status::failed);
    b.close();
    ASSERT_TRUE (b.open());
    EXPECT_EQ (b.view().getHelperProcess(), next);
    EXPECT_EQ (helperProcesses(), 1u);
}

/** What the page's Gain knob tells a screen reader it shows. */
juce::String gainShown (bw::WebView& view)
{
    return eval (view, "document.querySelector ('.liteKnob[data-id=gain] input').getAttribute ('aria-valuetext')");
}

/** Kills every web process under the helper; how many there were. */
size_t killPages (int helper) { return testsupport::killChildrenNamed (helper, "WebKitWebProcess"); }

// The web process serving the windows ends (a crash, the system out of memory): every window's
// page comes back by itself with its instance's values; one that keeps ending ends in the message.
TEST_F (EditorWindow, PagesComeBackWithTheirValuesWhenTheirProcessEnds)
{
    Instance a, b;
    ASSERT_TRUE (a.open());
    ASSERT_TRUE (b.open());
    a.setGain (4.0f);
    b.setGain (9.0f);
    for (auto* i : { &a, &b })
        ASSERT_TRUE (pumpUntil ([&] { return gainShown (i->view()).contains (i == &a ? "4.0" : "9.0"); }, testsupport::hangMs)) << gainShown (i->view());

    const int helper = a.view().getHelperProcess();
    for (int end = 1; end < bw::pipe::maxPageEnds; ++end)
    {
        SCOPED_TRACE ("end " + std::to_string (end));
        for (auto* i : { &a, &b })
            eval (i->view(), "window.before = 1");
        const auto t0 = juce::Time::getMillisecondCounterHiRes();
        ASSERT_EQ (killPages (helper), 1u);
        for (auto* i : { &a, &b })
        {
            EXPECT_TRUE (pumpUntil ([&] { return eval (i->view(), "window.before === undefined && BWHost.started") == "true"; }, testsupport::hangMs))
                << "a page did not come back";
            EXPECT_TRUE (gainShown (i->view()).contains (i == &a ? "4.0" : "9.0")) << gainShown (i->view());
            EXPECT_EQ (i->view().getStatus(), bw::WebView::Status::running);
        }
        const auto ms = juce::Time::getMillisecondCounterHiRes() - t0;
        // How fast is a figure for the record (docs/performance.md), not a check: a busy machine is slower.
        std::cout << "[ figure ] both pages back with their values " << ms << " ms after their process was killed\n";
        EXPECT_EQ (a.view().getHelperProcess(), helper);
    }

    ASSERT_EQ (killPages (helper), 1u);
    for (auto* i : { &a, &b })
    {
        ASSERT_TRUE (pumpUntil ([&] { return i->view().getStatus() == bw::WebView::Status::failed; }, testsupport::hangMs));
        EXPECT_TRUE (i->view().getFailureText().contains ("kept stopping")) << i->view().getFailureText();
    }
}

TEST_F (EditorWindow, AMissingHelperIsReportedInTheWindow)
{
    editor = std::make_unique<bw::ShellEditor> (*processor, [] (const bw::WebView::Options& o)
    {
        return std::make_unique<bw::WebView> (o.withHelperProgram (juce::File ("/nonexistent/crestel-webview")));
    });
    EXPECT_EQ (editor->webView->getStatus(), bw::WebView::Status::failed);
    EXPECT_TRUE (editor->webView->getFailureText().contains ("missing"));
    editor.reset();
}

} // namespace

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    testing::AddGlobalTestEnvironment (new Session());
    return RUN_ALL_TESTS();
}
