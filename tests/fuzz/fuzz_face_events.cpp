// Any JSON as events from the face: the editor of the real product takes each one or ignores it,
// then builds its full state message, with every parameter still inside its range.

#include "BwShellEditor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{

// Deliberately kept to the end of the run: JUCE's message manager must outlive every editor.
juce::ScopedJuceInitialiser_GUI* juceRuntime = nullptr;

[[noreturn]] void fault (const char* what, const juce::String& detail)
{
    std::fprintf (stderr, "%s: %s\n", what, detail.toRawUTF8());
    std::abort();
}

/** A web view that keeps what the editor sends instead of starting its helper program. */
class FakeView : public bw::WebView
{
public:
    explicit FakeView (const Options& o) : bw::WebView (o) {}

    void goToURL (const juce::String&) override {}

    void emitEventIfBrowserIsVisible (const juce::Identifier&, const juce::var& object) override
    {
        lastState = object;
        ++sent;
    }

    juce::var lastState;
    int sent = 0;
};

/** Every parameter the state message names is a number inside its range. */
void checkState (const bw::ShellProcessor& processor, const juce::var& state)
{
    const auto p = state["p"];
    if (p.getDynamicObject() == nullptr)
        fault ("state message without parameters", juce::JSON::toString (state, true));

    for (const auto& spec : processor.config.params)
    {
        const auto v = p[juce::Identifier (spec.id)];
        const double x = v.isBool() ? ((bool) v ? 1.0 : 0.0) : (double) v;
        if (v.isVoid() || ! std::isfinite (x) || x < spec.min || x > spec.max)
            fault ("parameter out of range in the state message", spec.id + " = " + v.toString());
    }

    // The message must survive the trip to the page as JSON.
    juce::var back;
    if (juce::JSON::parse (juce::JSON::toString (state, true), back).failed())
        fault ("state message is not JSON", juce::JSON::toString (state, true));
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > (std::size_t) std::numeric_limits<int>::max())
        return 0;

    // Read as the web view reads the page's messages: JSON, refused when not UTF-8 or when it
    // holds a number JUCE's reader would overflow on.
    const auto input = bw::WebView::readJson (std::string (reinterpret_cast<const char*> (data), size));
    if (input.isVoid())
        return 0;

    bw::ShellProcessor processor;
    processor.prepareToPlay (48000.0, 64);

    FakeView* view = nullptr;
    {
        bw::ShellEditor editor (processor, [&view] (const bw::WebView::Options& o)
        {
            auto v = std::make_unique<FakeView> (o);
            view = v.get();
            return v;
        });

        // The face says it is ready first, as the page does, so state messages are built.
        juce::DynamicObject::Ptr ready = new juce::DynamicObject();
        ready->setProperty ("t", "ready");
        editor.handleFaceEvent (juce::var (ready.get()));

        // An array is a sequence of events (a drag: grab, set, release); anything else is one event.
        if (const auto* events = input.getArray())
            for (const auto& e : *events)
                editor.handleFaceEvent (e);
        else
            editor.handleFaceEvent (input);

        editor.sendState (true);
        if (view == nullptr || view->sent == 0)
            fault ("no state message was sent", {});
        checkState (processor, view->lastState);
    }

    processor.releaseResources();
    return 0;
}
