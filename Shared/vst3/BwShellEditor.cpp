/*
 * Shows the face, a web page, inside the plug-in window and passes messages both ways. The timer
 * calls tick, which builds a state object from the processor's atomics and sends it when it is
 * due; handleFaceEvent turns the page's events into parameter changes, gestures, engine messages
 * and window sizes. No state is sent until the page has reported "ready". The web view may be
 * absent, so code that uses it checks for null first or relies on a caller that did.
 */
#include "BwShellEditor.h"
#include "BwExact.h"

#include <cmath>
#include <cstdlib>

namespace bw
{

namespace
{

constexpr int maxIdLength = 64;

// Keeps ASCII letters and digits, at most 40, so the result is a plain folder name: "My Host
// 2.exe" gives "MyHost2-a", and a name with nothing to keep still gives "-a".
juce::String hostLeafName (const juce::String& hostFileName)
{
    const auto allowed = juce::String ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    return juce::File::createFileWithoutCheckingPath (hostFileName).getFileNameWithoutExtension()
               .retainCharacters (allowed)
               .substring (0, 40)
         + "-a";
}

} // namespace

juce::File ShellEditor::userDataFolder (const juce::String& hostFileName)
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support")
        .getChildFile ("Brasswick")
        .getChildFile ("WebView")
        .getChildFile (hostLeafName (hostFileName));
}

double ShellEditor::startScale (double restored, std::optional<juce::Rectangle<int>> userArea, int width, int height)
{
    // A scale of 0 (nothing restored) or NaN fails this test and falls through. The bounds are
    // slightly wider than the 0.4 to 2 set as size limits, so a scale that rounding has pushed
    // just past a limit is still accepted.
    if (restored > 0.39 && restored < 2.01)
        return restored;

    if (! userArea.has_value() || width <= 0 || height <= 0)
        return 1.0;

    // For a 1600 x 900 face on a 1280 x 720 area the two ratios are 0.704 and 0.688, so the window
    // opens at 0.688. A larger screen never takes it above 1.
    const double m = std::min (0.88 * userArea->getWidth() / width, 0.86 * userArea->getHeight() / height);
    return m < 0.4 ? 0.4 : std::min (1.0, m);
}

ShellEditor::ShellEditor (ShellProcessor& p, ViewFactory makeView)
    : juce::AudioProcessorEditor (p), shellProcessor (p)
{
    const int W = p.config.width;
    const int H = p.config.height;

    const auto dataFolder = userDataFolder (juce::File::getSpecialLocation (juce::File::hostApplicationPath).getFileName());
    dataFolder.createDirectory();

    // The callbacks hold references to the processor's config and to this editor, so the view has
    // to be gone before either of them; the destructor resets it.
    auto options = WebView::Options()
                       .withUserDataFolder (dataFolder)
                       .withBackgroundColour (juce::Colour (background))
                       .withResourceProvider ([&cfg = p.config] (const juce::String& path) { return findResource (cfg, path); })
                       .withEventListener ("bw", [this] (const juce::var& v) { handleFaceEvent (v); });

    webView = makeView ? makeView (options) : std::make_unique<WebView> (options);
    if (webView != nullptr)
        addAndMakeVisible (*webView);

    setResizable (true, false);
    if (auto* c = getConstrainer())
    {
        c->setFixedAspectRatio ((double) W / (double) H);
        c->setSizeLimits (2 * W / 5, 2 * H / 5, 2 * W, 2 * H);
    }

    std::optional<juce::Rectangle<int>> area;
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        area = display->userArea;
    // The window is measured in the desktop's units when it takes the desktop's scale itself.
    const float desktop = standaloneDesktopScale();
    // An area 3840 wide at a desktop scale of 2 counts as 1920 here, since the whole window is
    // enlarged by that factor afterwards.
    if (area.has_value() && desktop > 1.0f)
        area = area->toFloat().transformedBy (juce::AffineTransform::scale (1.0f / desktop)).toNearestInt();

    // windowScale has to be read before setSize, which leads to resized() and overwrites it.
    const double s = startScale (p.windowScale.load(), area, W, H);
    setSize (juce::roundToInt (W * s), juce::roundToInt (H * s));

    // Until the host says otherwise, the desktop's scale (the window's helper takes GDK_SCALE too).
    if (desktop > 1.0f)
        juce::AudioProcessorEditor::setScaleFactor (desktop);

    if (webView != nullptr)
        webView->goToURL (WebView::getResourceProviderRoot());

    startTimer (statePeriodMs);
}

float ShellEditor::desktopScale (const char* gdkScale, double displayScale)
{
    // A display scale above 1 means JUCE already applies one; GDK_SCALE on top would enlarge the
    // window twice.
    if (gdkScale == nullptr || displayScale > 1.01)
        return 1.0f;
    // containsOnly is also true for empty text, so the length test is needed. "2" gives 2; "1",
    // "5" and "1.5" give 1.
    const auto text = juce::String (gdkScale).trim();
    if (! text.containsOnly ("0123456789") || text.length() != 1)
        return 1.0f;
    const int s = text.getIntValue();
    return s >= 2 && s <= 4 ? (float) s : 1.0f;
}

float ShellEditor::standaloneDesktopScale() const
{
    // Only the stand-alone application owns its window outright; a plug-in host that embeds the
    // window sizes it in its own units and passes its scale explicitly, or not at all.
    if (processor.wrapperType != juce::AudioProcessor::wrapperType_Standalone)
        return 1.0f;
    double displayScale = 1.0;
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        displayScale = display->scale;
    return desktopScale (std::getenv ("GDK_SCALE"), displayScale);
}

void ShellEditor::setScaleFactor (float newScale)
{
    // A host scale of exactly 1 must not undo the desktop's scale in the stand-alone application;
    // in a plug-in standaloneDesktopScale returns 1 and nothing changes.
    if (exactlyEqual (newScale, 1.0f))
        newScale = standaloneDesktopScale();
    if (std::isfinite (newScale) && newScale > 0.0f)
        juce::AudioProcessorEditor::setScaleFactor (newScale);
}

// An empty result means the request is ignored and the current period stays; zero or less asks for
// the default period.
std::optional<int> ShellEditor::pacedPeriod (const juce::var& v)
{
    if (! (v.isInt() || v.isInt64() || v.isDouble()))
        return std::nullopt;
    const double ms = (double) v;
    if (! std::isfinite (ms))
        return std::nullopt;
    if (ms <= 0.0)
        return statePeriodMs;
    // The cap at 1e6 comes before rounding, so a huge request cannot overflow the conversion to
    // int.
    return juce::jlimit (statePeriodMs, slowestPeriodMs, (int) std::lround (std::min (ms, 1.0e6)));
}

ShellEditor::~ShellEditor()
{
    stopTimer();

    // A window closed in the middle of a drag leaves no gesture open in the host.
    for (const auto& id : heldGestures)
        if (auto* param = shellProcessor.state.getParameter (id))
            param->endChangeGesture();
    heldGestures.clear();

    webView.reset();
}

void ShellEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (background));
}

void ShellEditor::resized()
{
    if (webView != nullptr)
        webView->setBounds (0, 0, getWidth(), getHeight());

    if (getWidth() >= 51)
        shellProcessor.windowScale.store ((double) getWidth() / (double) shellProcessor.config.width);
}

void ShellEditor::timerCallback()
{
    tick();
}

void ShellEditor::tick()
{
    // The generation is marked as seen even when nothing can be sent yet, because the page's
    // "ready" event brings a full state anyway.
    const int generation = shellProcessor.stateGeneration.load();
    const bool full = generation != lastStateGeneration;
    lastStateGeneration = generation;

    if (webView == nullptr || ! faceReady)
        return;

    // makeState takes the peak and resets it, so a state that is built and then dropped must not
    // contain one; `news` sees to that.
    const auto state = makeState (full);
    auto text = juce::JSON::toString (state, true);

    // A repeat of the previous message changes nothing on the face, unless it carries a peak or
    // a report of audio that ran: the face takes each of those as new figures.
    const bool news = ! exactlyEqual ((double) state["peak"], 0.0) || (bool) state["x"]["live"];
    const auto now = juce::Time::getMillisecondCounterHiRes();
    // An unchanged text is still repeated until repeatAfterChangeMs have passed since the last
    // change, and after that about once per keepAliveMs.
    const bool settled = now - lastChangeMs >= repeatAfterChangeMs;
    if (! full && ! news && settled && now - lastSentMs < keepAliveMs && text == lastSent)
        return;

    emit (state, std::move (text));
}

void ShellEditor::handleFaceEvent (const juce::var& payload)
{
    if (payload.getDynamicObject() == nullptr)
        return;

    const auto t = payload["t"].toString();
    const auto v = payload["v"];
    const auto id = payload["id"].toString().substring (0, maxIdLength);

    if (t == "ready")
    {
        faceReady = true;
        sendState (true);
    }
    else if (t == "set" && (v.isInt() || v.isInt64() || v.isDouble() || v.isBool()))
    {
        // The description is searched first, because its min and max limit the value in plain
        // units before it is converted to 0..1.
        const auto& params = shellProcessor.config.params;
        const auto spec = std::find_if (params.begin(), params.end(), [&id] (const ParamSpec& s) { return s.id == id; });
        if (spec == params.end())
            return;

        const double x = v.isBool() ? ((bool) v ? 1.0 : 0.0) : (double) v;
        if (! std::isfinite (x))
            return;

        auto* param = shellProcessor.state.getParameter (id);
        if (param == nullptr)
            return;

        const float held = juce::jlimit (spec->min, spec->max, (float) x);
        param->setValueNotifyingHost (param->convertTo0to1 (held));
    }
    else if (t == "grab" && v.isBool())
    {
        auto* param = shellProcessor.state.getParameter (id);
        if (param == nullptr)
            return;

        // heldGestures pairs each begin with one end: a repeated grab, or a release without a
        // grab, does nothing. The destructor ends whatever is left in it.
        const bool held = heldGestures.contains (id);
        if (held && ! (bool) v)
        {
            heldGestures.removeString (id);
            param->endChangeGesture();
        }
        else if (! held && (bool) v)
        {
            heldGestures.add (id);
            param->beginChangeGesture();
        }
    }
    else if (t == "ui" && v.isString())
    {
        const juce::ScopedLock lock (shellProcessor.faceLock);
        shellProcessor.faceText = v.toString().substring (0, ShellProcessor::maxFaceText);
    }
    else if (t == "msg")
    {
        if (shellProcessor.engine != nullptr)
            shellProcessor.engine->message (v);
    }
    else if (t == "pace")
    {
        // startTimer restarts the countdown, so a request for the period already running is left
        // out; frequent repeats would otherwise keep postponing the tick.
        if (const auto period = pacedPeriod (v); period.has_value() && *period != getTimerInterval())
            startTimer (*period);
    }
    else if (t == "zoom" && (v.isDouble() || v.isInt()))
    {
        const double z = juce::jlimit (0.5, 4.0, (double) v);
        // jlimit hands NaN back unchanged, since NaN fails both of its comparisons, so the test
        // still works after it.
        if (std::isnan (z))
            return;

        const auto& cfg = shellProcessor.config;
        setSize (juce::roundToInt (cfg.width * z), juce::roundToInt (cfg.height * z));
    }
}

void ShellEditor::sendState (bool full)
{
    if (webView == nullptr || ! faceReady)
        return;

    const auto state = makeState (full);
    emit (state, juce::JSON::toString (state, true));
}

void ShellEditor::emit (const juce::var& state, juce::String text)
{
    lastSentMs = juce::Time::getMillisecondCounterHiRes();
    // The time of the last change moves only when the text differs; tick measures its phase of
    // repeats from it.
    if (text != lastSent)
        lastChangeMs = lastSentMs;
    lastSent = std::move (text);
    webView->emitEventIfBrowserIsVisible ("bwState", state);
}

juce::var ShellEditor::makeState (bool full)
{
    auto& proc = shellProcessor;
    const auto& params = proc.config.params;

    juce::DynamicObject::Ptr state = new juce::DynamicObject();
    juce::DynamicObject::Ptr p = new juce::DynamicObject();
    juce::DynamicObject::Ptr x = new juce::DynamicObject();

    std::vector<float> raw (params.size(), 0.0f);
    // A parameter without a raw value stays at 0, so the page still gets an entry for each record
    // of the description.
    for (size_t i = 0; i < params.size() && i < proc.rawValues.size(); ++i)
        if (proc.rawValues[i] != nullptr)
            raw[i] = proc.rawValues[i]->load();

    for (size_t i = 0; i < params.size(); ++i)
    {
        const auto& spec = params[i];
        if (spec.kind == 1)
            p->setProperty (spec.id, juce::roundToInt (raw[i]));
        else if (spec.kind == 2)
            p->setProperty (spec.id, raw[i] > 0.5f);
        else
            p->setProperty (spec.id, (double) raw[i]);
    }

    if (proc.engine != nullptr)
        proc.engine->report (*x);

    state->setProperty ("p", juce::var (p.get()));
    state->setProperty ("x", juce::var (x.get()));
    // Reading the peak clears it, so it covers the time since the previous state was built and a
    // short spike between two ticks is not missed. The rms is simply that of the latest block.
    state->setProperty ("peak", (double) proc.peak.exchange (0.0f));
    state->setProperty ("rms", (double) proc.rms.load());
    state->setProperty ("clip", 1.0);
    state->setProperty ("bpm", (double) proc.bpm.load());
    state->setProperty ("playing", proc.playing.load());
    state->setProperty ("ppq", proc.ppq.load());
    state->setProperty ("hasPos", proc.hasPosition.load());

    // Included on "ready" and when the state generation has changed.
    if (full)
    {
        juce::String text;
        {
            const juce::ScopedLock lock (proc.faceLock);
            text = proc.faceText;
        }
        state->setProperty ("ui", text);
        state->setProperty ("sr", proc.getSampleRate());
        state->setProperty ("standalone", proc.wrapperType == juce::AudioProcessor::wrapperType_Standalone);
    }

    return juce::var (state.get());
}

} // namespace bw
