#pragma once

// What the window tests share: a private X server with JUCE for the whole run, a message loop to
// pump, the page's answers to scripts, and instances of the plug-in with their windows open.

#include "BwShellEditor.h"
#include "Patience.h"
#include "ProcessList.h"
#include "Xvfb.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

namespace testsupport
{
void failOnXErrors();
bool resizeFirstChild (unsigned long parent, unsigned int width, unsigned int height);
bool focusIsWithin (unsigned long ancestor);
unsigned long focusWindow();
bool showsWindowWithin (unsigned long w);
bool windowPosition (unsigned long w, int& x, int& y);
}

namespace editortest
{

/** Starts the run's X server: without a display nothing here can run, so it stops loudly rather than skip. */
inline void startServerOrExit (testsupport::Xvfb& server)
{
    std::string error;
    if (! server.start (error))
    {
        std::cerr << "No X server for the window tests: " << error << "\n";
        std::exit (1);
    }
}

class Session : public testing::Environment
{
public:
    void SetUp() override
    {
        startServerOrExit (server);
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        // Any X error fails the test it happens in: a host without an error handler of its own
        // would end on it (all but the one a server without a window manager raises).
        testsupport::failOnXErrors();
    }

    void TearDown() override
    {
        juce.reset();
        server.stop();
    }

    testsupport::Xvfb server;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

/** Runs a script in the page and waits for its value as JSON text ("error: ..." when it threw). */
inline juce::String eval (bw::WebView& view, const juce::String& script, int timeoutMs = testsupport::hangMs)
{
    // The answer may come after this has given up waiting (or when the view goes), so the
    // callback holds its own copy of where to put it.
    struct Answer { bool done = false; juce::String text = "error: no answer"; };
    auto answer = std::make_shared<Answer>();
    view.evaluateJavascript (script, [answer] (bool ok, const juce::String& r)
    {
        answer->done = true;
        answer->text = ok ? r : "error: " + r;
    });
    pumpUntil ([&] { return answer->done; }, timeoutMs);
    return answer->text;
}

/** The process's state letter from /proc ('Z' for a zombie), or 0 when there is no such process. */
inline char processState (int pid)
{
    std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
    std::string line;
    if (! std::getline (stat, line))
        return 0;
    const auto close = line.rfind (')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

/** A stand-in for the helper program that never answers and stays through its closed connection
    and SIGTERM: only SIGKILL ends it. */
inline juce::File silentHelper (const juce::File& folder)
{
    auto program = folder.getChildFile ("silent-webview");
    if (! program.existsAsFile())
    {
        program.replaceWithText ("#!/bin/sh\ntrap '' TERM\nexec sleep 120\n", false, false, "\n");
        program.setExecutePermission (true);
    }
    return program;
}

inline float plain (bw::ShellProcessor& p, const juce::String& id)
{
    return p.state.getRawParameterValue (id)->load();
}

struct Window : juce::DocumentWindow
{
    Window() : juce::DocumentWindow (bw::productName, juce::Colours::black, 0) {}
    void closeButtonPressed() override {}
};

/** Opens the processor's window as a host does and waits until its page has its first full state. */
inline ::testing::AssertionResult openWindow (bw::ShellProcessor& processor, std::unique_ptr<bw::ShellEditor>& editor,
                                       std::unique_ptr<Window>& window)
{
    editor.reset (dynamic_cast<bw::ShellEditor*> (processor.createEditor()));
    if (editor == nullptr)
        return ::testing::AssertionFailure() << "no editor";
    window = std::make_unique<Window>();
    window->setContentNonOwned (editor.get(), true);
    window->setVisible (true);

    if (! pumpUntil ([&] { return editor->faceReady; }, testsupport::hangMs))
        return ::testing::AssertionFailure() << "the face never said ready; view status " << (int) editor->webView->getStatus()
                                             << " " << editor->webView->getFailureText();
    if (! pumpUntil ([&] { return eval (*editor->webView, "BWHost.started") == "true"; }, testsupport::hangMs))
        return ::testing::AssertionFailure() << "the face never started";
    return ::testing::AssertionSuccess();
}

inline void closeWindow (std::unique_ptr<bw::ShellEditor>& editor, std::unique_ptr<Window>& window)
{
    if (window != nullptr)
        window->clearContentComponent();
    editor.reset();
    window.reset();
}

/** The helper programs this process runs. */
inline size_t helperProcesses()
{
    return testsupport::childrenNamed (::getpid(), bw::WebView::helperName).size();
}

/** Another instance of the plug-in in the same process, as a host holds several, with its window. */
struct Instance
{
    Instance()
    {
        processor->setRateAndBufferSizeDetails (48000.0, 512);
        processor->prepareToPlay (48000.0, 512);
    }

    ~Instance() { close(); }

    ::testing::AssertionResult open() { return openWindow (*processor, editor, window); }
    void close() { closeWindow (editor, window); }

    bw::WebView& view() { return *editor->webView; }

    /** The embedded window of the helper's plug, as the host sees it; 0 when nothing is embedded. */
    unsigned long hostWindow()
    {
        auto* plug = dynamic_cast<juce::XEmbedComponent*> (view().getChildComponent (0));
        return plug != nullptr ? plug->getHostWindowID() : 0;
    }

    void setGain (float db)
    {
        auto* p = processor->state.getParameter ("gain");
        p->setValueNotifyingHost (p->convertTo0to1 (db));
    }

    std::unique_ptr<bw::ShellProcessor> processor = std::make_unique<bw::ShellProcessor>();
    std::unique_ptr<bw::ShellEditor> editor;
    std::unique_ptr<Window> window;
};

} // namespace editortest
