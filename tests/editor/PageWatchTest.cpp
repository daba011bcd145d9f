// Pages that stop answering, script dialogs and script values too large for a frame: the helper
// notices, and no window is left waiting for ever.

#include "EditorSession.h"
#include "BwWebPipe.h"

#include <csignal>
#include <functional>

namespace
{

using namespace editortest;

juce::String gainOf (bw::WebView& view) { return eval (view, "window.lastGain"); }

/** What the page's notice says, or "null" while it shows none. */
juce::String notice (bw::WebView& view)
{
    return eval (view, "(function () { var n = document.getElementById ('bwNotice'); return n ? n.textContent : null; }) ()");
}

// One page loops for ever, or the web process under the pages is stopped: the other window's page
// shares that process and so stops with it. Both come back, each with its instance's values, and
// each says what happened.
TEST (PageWatch, APageThatStopsAnsweringIsNoticedAndEveryWindowComesBackAndSaysSo)
{
    struct Case
    {
        const char* name;
        std::function<void (bw::WebView& page, int helper)> stop;
    };
    const Case cases[] {
        { "a script in an endless loop", [] (bw::WebView& page, int)
          {
              EXPECT_EQ (eval (page, "setTimeout (function () { for (;;) {} }, 0); 1"), "1");
          } },
        { "its web process stopped", [] (bw::WebView&, int helper)
          {
              const auto pages = testsupport::childrenNamed (helper, "WebKitWebProcess");
              ASSERT_EQ (pages.size(), 1u);
              ::kill (pages[0], SIGSTOP);
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Instance a, b;
        ASSERT_TRUE (a.open());
        ASSERT_TRUE (b.open());
        a.setGain (2.0f);
        b.setGain (8.0f);
        const int helper = a.view().getHelperProcess();

        for (auto* i : { &a, &b })
            eval (i->view(), "window.before = 1");
        c.stop (a.view(), helper);

        // Ten seconds to answer, then a reload: a deadline only a hang misses.
        for (auto* i : { &a, &b })
        {
            EXPECT_TRUE (pumpUntil ([&] { return eval (i->view(), "window.before === undefined && BWHost.started") == "true"; }, 90000))
                << "a page did not come back";
            EXPECT_TRUE (pumpUntil ([&] { return notice (i->view()) != "null"; }, testsupport::hangMs)) << "the window did not say so";
            EXPECT_TRUE (notice (i->view()).contains ("stopped responding and was loaded again")) << notice (i->view());
            eval (i->view(), "window.__JUCE__.backend.addEventListener ('bwState', function (d) { window.lastGain = d.p.gain; }); 1");
        }
        EXPECT_TRUE (pumpUntil ([&] { return gainOf (a.view()) == "2" && gainOf (b.view()) == "8"; }, testsupport::hangMs))
            << gainOf (a.view()) << " " << gainOf (b.view());
        for (auto* i : { &a, &b })
            EXPECT_EQ (i->view().getStatus(), bw::WebView::Status::running);
        EXPECT_EQ (b.view().getHelperProcess(), helper);

        // A window opened now loads as well.
        Instance later;
        EXPECT_TRUE (later.open());

        // A stopped one still there would outlive the test.
        for (const auto pid : testsupport::childrenNamed (helper, "WebKitWebProcess"))
            if (processState (pid) == 'T')
            {
                ADD_FAILURE() << "the stopped web process " << pid << " is still there";
                ::kill (pid, SIGKILL);
            }
    }
}

// alert, confirm and prompt would wait in a dialog of the helper's own, and every page with them.
TEST (PageWatch, ScriptDialogsAreRefused)
{
    Instance a;
    ASSERT_TRUE (a.open());
    EXPECT_EQ (eval (a.view(), "alert ('a'); [confirm ('b'), prompt ('c', 'd')]", testsupport::hangMs), "[false,null]");
    EXPECT_EQ (notice (a.view()), "null");
}

// A frame holds at most 64 MB: a larger value ends its callback with an error, not silence.
TEST (PageWatch, AScriptValueTooLargeForAFrameEndsItsCallbackWithAnError)
{
    Instance a;
    ASSERT_TRUE (a.open());
    const auto said = eval (a.view(), "'x'.repeat (65 * 1024 * 1024)", 90000);
    EXPECT_TRUE (said.startsWith ("error: ") && said.contains ("too large")) << said.substring (0, 200);
    // The window goes on answering.
    EXPECT_EQ (eval (a.view(), "1 + 1"), "2");

    // The same for a script too large to send.
    bool called = false;
    juce::String why;
    a.view().evaluateJavascript (juce::String::repeatedString ("1", (int) bw::pipe::maxBody + 1),
                                 [&] (bool ok, const juce::String& r) { called = ! ok; why = r; });
    EXPECT_TRUE (called) << why;
}

} // namespace
