#include "BwShellEditor.h"
#include "BwExact.h"
#include "TestDescription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

using namespace testsupport;

namespace
{

constexpr int designWidth = 900;
constexpr int designHeight = 560;

// One embedded file, so the editor's resource provider has a root page to answer with.
const char* const faceNames[] = { "index_html" };
const char* const faceOriginals[] = { "index.html" };
const char* const faceBytes = "<p>face</p>";

const char* faceGet (const char* name, int& size)
{
    size = 0;
    if (std::strcmp (name, faceNames[0]) != 0)
        return nullptr;
    size = (int) std::strlen (faceBytes);
    return faceBytes;
}

const char* faceOriginal (const char* name)
{
    return std::strcmp (name, faceNames[0]) == 0 ? faceOriginals[0] : nullptr;
}

/** A parameter id longer than the 64 characters the face may name. */
const juce::String longId = "long" + juce::String::repeatedString ("abcdefghij", 6) + "klmnop";

enum ParamIndex { driveIndex, modeIndex, linkIndex, longIndex };

/** The gain engine, whose report also says "live" while the test says audio ran. */
class ReportingEngine : public GainEngine
{
public:
    ReportingEngine (std::shared_ptr<Calls> c, std::shared_ptr<std::atomic<bool>> l)
        : GainEngine (std::move (c)), live (std::move (l)) {}

    void report (juce::DynamicObject& out) override
    {
        GainEngine::report (out);
        if (live->load())
            out.setProperty ("live", true);
    }

    std::shared_ptr<std::atomic<bool>> live;
};

/** Drive 0..24 dB, a five-way choice, a toggle and a parameter the face cannot name; 900 x 560. */
bw::Config editorDescription (std::shared_ptr<Calls> calls, std::shared_ptr<std::atomic<bool>> live)
{
    bw::ParamSpec mode;
    mode.id = "mode";
    mode.name = "Mode";
    mode.kind = 1;
    mode.max = 4.0f;
    mode.def = 1.0f;
    mode.choices = { "A", "B", "C", "D", "E" };

    auto longParam = continuous ("placeholder", 0.0f, 1.0f, 0.5f);
    longParam.id = longId;

    bw::Config c;
    c.width = designWidth;
    c.height = designHeight;
    c.params = { continuous ("drive", 0.0f, 24.0f, 0.0f, "dB"), mode, toggle ("link", 0.0f), longParam };
    c.resourceNames = faceNames;
    c.resourceCount = 1;
    c.getResource = faceGet;
    c.getOriginalFilename = faceOriginal;
    c.makeEngine = [calls, live] { return std::make_unique<ReportingEngine> (calls, live); };
    return c;
}

/** A web view that records what the editor asks of it instead of starting its helper program. */
class FakeView : public bw::WebView
{
public:
    explicit FakeView (const Options& o) : bw::WebView (o), options (o) {}

    void goToURL (const juce::String& url) override { urls.add (url); }

    void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object) override
    {
        sent.push_back ({ eventId.toString(), object });
    }

    struct Sent
    {
        juce::String eventId;
        juce::var state;
    };

    Options options;
    juce::StringArray urls;
    std::vector<Sent> sent;
};

/** Counts what a host would be told, per parameter index. */
struct HostLog : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { ++changes[index]; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { ++begins[index]; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { ++ends[index]; }

    void clear()
    {
        changes.clear();
        begins.clear();
        ends.clear();
    }

    std::map<int, int> changes, begins, ends;
};

std::vector<juce::String> keysOf (const juce::var& v)
{
    std::vector<juce::String> keys;
    if (auto* o = v.getDynamicObject())
        for (const auto& nv : o->getProperties())
            keys.push_back (nv.name.toString());
    return keys;
}

const std::vector<juce::String> partialKeys { "p", "x", "peak", "rms", "clip", "bpm", "playing", "ppq", "hasPos" };
const std::vector<juce::String> fullKeys { "p", "x", "peak", "rms", "clip", "bpm", "playing", "ppq", "hasPos",
                                           "ui", "sr", "standalone" };

/** Runs the message loop until `done` answers true or five seconds have passed. */
template <typename Done>
bool pumpUntil (Done done)
{
    for (int i = 0; i < 500 && ! done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    return done();
}

class EditorTest : public testing::Test
{
protected:
    EditorTest() { processor->addListener (&host); }
    ~EditorTest() override
    {
        editor.reset();
        processor->removeListener (&host);
    }

    /** Opens the editor over the processor with a recording view. */
    void open()
    {
        editor = std::make_unique<bw::ShellEditor> (*processor, [this] (const bw::WebView::Options& o)
        {
            auto v = std::make_unique<FakeView> (o);
            view = v.get();
            return v;
        });
    }

    /** Delivers a face event the way the page does: as JSON text through the view's event frame. */
    void face (const juce::String& payloadJson)
    {
        view->handleHelperFrame ("{\"t\":\"event\"}", ("{\"eventId\":\"bw\",\"payload\":" + payloadJson + "}").toStdString());
    }

    /** Delivers a payload that JSON cannot carry straight to the listener the editor registered. */
    void faceVar (const juce::var& payload)
    {
        view->options.getEventListeners().at ("bw") (payload);
    }

    static juce::var event (const char* t, const juce::var& v)
    {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        o->setProperty ("t", t);
        o->setProperty ("v", v);
        return juce::var (o.get());
    }

    static juce::var set (const juce::String& id, const juce::var& v)
    {
        auto e = event ("set", v);
        e.getDynamicObject()->setProperty ("id", id);
        return e;
    }

    float raw (int index) const { return processor->rawValues[(size_t) index]->load(); }

    void setPlainValue (int index, float value)
    {
        auto* param = processor->state.getParameter (processor->config.params[(size_t) index].id);
        param->setValueNotifyingHost (param->convertTo0to1 (value));
    }

    juce::String faceText() const
    {
        const juce::ScopedLock lock (processor->faceLock);
        return processor->faceText;
    }

    void setFaceText (const juce::String& text)
    {
        const juce::ScopedLock lock (processor->faceLock);
        processor->faceText = text;
    }

    /** The latest state message; a failure (not a crash) when none was sent. */
    juce::var lastState() const
    {
        if (view->sent.empty())
        {
            ADD_FAILURE() << "no state message was sent";
            return {};
        }
        return view->sent.back().state;
    }

    /** Everything a face event could change, to show that one changed nothing. */
    struct Observed
    {
        std::vector<float> values;
        juce::String text;
        int width, height;
        double scale;
        size_t messages, sent;
        std::map<int, int> changes, begins, ends;
        bool ready;
        int held;

        bool operator== (const Observed& o) const
        {
            return values == o.values && text == o.text && width == o.width && height == o.height
                && (bw::exactlyEqual (scale, o.scale) || (std::isnan (scale) && std::isnan (o.scale))) && messages == o.messages
                && sent == o.sent && changes == o.changes && begins == o.begins && ends == o.ends
                && ready == o.ready && held == o.held;
        }
    };

    Observed observe() const
    {
        Observed o;
        for (size_t i = 0; i < processor->rawValues.size(); ++i)
            o.values.push_back (raw ((int) i));
        o.text = faceText();
        o.width = editor->getWidth();
        o.height = editor->getHeight();
        o.scale = processor->windowScale.load();
        o.messages = calls->messages.size();
        o.sent = view->sent.size();
        o.changes = host.changes;
        o.begins = host.begins;
        o.ends = host.ends;
        o.ready = editor->faceReady;
        o.held = editor->heldGestures.size();
        return o;
    }

    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>> (false);
    ScopedDescription scope { editorDescription (calls, live) };
    HostLog host;
    std::unique_ptr<bw::ShellProcessor> processor = std::make_unique<bw::ShellProcessor>();
    FakeView* view = nullptr;
    std::unique_ptr<bw::ShellEditor> editor;
};

//==============================================================================
TEST (EditorSizing, StartScaleTable)
{
    using Area = std::optional<juce::Rectangle<int>>;
    const Area wide = juce::Rectangle<int> (0, 0, 1440, 900);
    const Area small = juce::Rectangle<int> (0, 25, 1024, 600);
    const Area tiny = juce::Rectangle<int> (0, 0, 300, 200);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct Case { double restored; Area area; int width, height; const char* why; };
    const Case cases[] = {
        { 0.0, wide, 900, 560, "fit held to 1" },
        { 0.0, small, 829, 516, "fit by height, 0.86 x 600 / 560" },
        { 0.0, tiny, 360, 224, "fit held to 0.4" },
        { 1.25, wide, 1125, 700, "restored" },
        { 2.0, wide, 1800, 1120, "restored at the top" },
        { 1.25, std::nullopt, 1125, 700, "restored, no display" },
        { 2.5, small, 829, 516, "too large: fit" },
        { 0.3, small, 829, 516, "too small: fit" },
        { nan, small, 829, 516, "not a number: fit" },
        { 0.0, std::nullopt, 900, 560, "unset, no display" },
        { nan, std::nullopt, 900, 560, "not a number, no display" },
        { -1.0, tiny, 360, 224, "negative: fit" },
        { inf, wide, 900, 560, "infinite: fit" },
        { 0.39, small, 829, 516, "the lower bound itself is out" },
        { 2.01, small, 829, 516, "the upper bound itself is out" },
        { 0.3905, small, 351, 219, "just inside the lower bound" },
        { 2.0095, small, 1809, 1125, "just inside the upper bound" },
    };

    for (const auto& k : cases)
    {
        const double s = bw::ShellEditor::startScale (k.restored, k.area, designWidth, designHeight);
        EXPECT_EQ (juce::roundToInt (designWidth * s), k.width) << k.why;
        EXPECT_EQ (juce::roundToInt (designHeight * s), k.height) << k.why;
    }
}

TEST (EditorSizing, DesktopScaleFromGdkScaleWhereJuceSeesNone)
{
    struct Case { const char* gdkScale; double displayScale; float expected; };
    const Case cases[] = {
        { nullptr, 1.0, 1.0f }, { "2", 1.0, 2.0f }, { "3", 1.0, 3.0f }, { "4", 1.0, 4.0f },
        { " 2 ", 1.0, 2.0f },                           // as a shell may leave it
        { "2", 2.0, 1.0f }, { "2", 1.5, 1.0f },         // JUCE already scales its windows
        { "1", 1.0, 1.0f }, { "0", 1.0, 1.0f }, { "5", 1.0, 1.0f }, { "22", 1.0, 1.0f },
        { "2.5", 1.0, 1.0f }, { "-2", 1.0, 1.0f }, { "x", 1.0, 1.0f }, { "", 1.0, 1.0f },
    };
    for (const auto& k : cases)
        EXPECT_EQ (bw::ShellEditor::desktopScale (k.gdkScale, k.displayScale), k.expected)
            << (k.gdkScale != nullptr ? k.gdkScale : "(unset)") << " at display scale " << k.displayScale;
}

TEST (EditorSizing, UserDataFolderPerHost)
{
    const auto letters60 = juce::String::repeatedString ("abcdefghijKLMNOPQRST", 3);
    struct Case { juce::String hostFile; juce::String leaf; };
    const Case cases[] = {
        { "Bitwig Studio.bin", "BitwigStudio-a" },
        { letters60, letters60.substring (0, 40) + "-a" },
        { juce::String::fromUTF8 ("R\xc3\xa9\x61per \xe2\x98\x83 7"), "Raper7-a" },
        { juce::String::fromUTF8 ("\xc3\xa9\xc3\xa9\xc3\xa9") + letters60 + ".exe", letters60.substring (0, 40) + "-a" },
        { "my.host-app_2.exe", "myhostapp2-a" },
        { "", "-a" },
    };

    const auto base = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                          .getChildFile ("Application Support").getChildFile ("Brasswick").getChildFile ("WebView");
    for (const auto& k : cases)
    {
        const auto folder = bw::ShellEditor::userDataFolder (k.hostFile);
        EXPECT_EQ (folder.getFileName(), k.leaf) << k.hostFile;
        EXPECT_EQ (folder.getParentDirectory(), base) << k.hostFile;
    }
}

TEST_F (EditorTest, BuildsItsViewWithTheChosenOptions)
{
    open();
    ASSERT_NE (view, nullptr);
    EXPECT_EQ (editor->webView.get(), view);
    EXPECT_EQ (view->getParentComponent(), editor.get());
    EXPECT_TRUE (view->isVisible());

    const auto& o = view->options;
    EXPECT_EQ (o.getBackgroundColour().getARGB(), 0xff050506u);
    const auto folder = bw::ShellEditor::userDataFolder (juce::File::getSpecialLocation (juce::File::hostApplicationPath).getFileName());
    EXPECT_EQ (o.getUserDataFolder(), folder);
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (o.getHelperStartLimit(), bw::WebView::Options::defaultHelperStartLimitMs);
    ASSERT_EQ (o.getEventListeners().size(), 1u);
    EXPECT_EQ (o.getEventListeners().begin()->first, "bw");

    ASSERT_TRUE (o.getResourceProvider() != nullptr);
    const auto root = o.getResourceProvider() ("/");
    ASSERT_TRUE (root.has_value());
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (root->data.data()), root->data.size()), faceBytes);
    EXPECT_EQ (root->mimeType, "text/html");

    EXPECT_EQ (view->urls, juce::StringArray (bw::WebView::getResourceProviderRoot()));
    EXPECT_TRUE (view->sent.empty());

    EXPECT_TRUE (editor->isResizable());
    for (auto* child : editor->getChildren())
        EXPECT_EQ (dynamic_cast<juce::ResizableCornerComponent*> (child), nullptr);

    auto* c = editor->getConstrainer();
    ASSERT_NE (c, nullptr);
    EXPECT_DOUBLE_EQ (c->getFixedAspectRatio(), 900.0 / 560.0);
    EXPECT_EQ (c->getMinimumWidth(), 360);
    EXPECT_EQ (c->getMinimumHeight(), 224);
    EXPECT_EQ (c->getMaximumWidth(), 1800);
    EXPECT_EQ (c->getMaximumHeight(), 1120);

    juce::Image image (juce::Image::ARGB, 8, 8, true);
    {
        juce::Graphics g (image);
        editor->paint (g);
    }
    EXPECT_EQ (image.getPixelAt (4, 4).getARGB(), 0xff050506u);
}

TEST_F (EditorTest, OpensAtTheRestoredScaleOrTheFitRule)
{
    std::optional<juce::Rectangle<int>> area;
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        area = display->userArea;
    const double fit = bw::ShellEditor::startScale (0.0, area, designWidth, designHeight);

    struct Case { double restored; int width, height; };
    const Case cases[] = {
        { 1.25, 1125, 700 },
        { 2.0, 1800, 1120 },
        { 0.4, 360, 224 },
        { 1.09375, 984, 612 },   // 612.5 tall: halves go to the even neighbour
        { 0.0, juce::roundToInt (designWidth * fit), juce::roundToInt (designHeight * fit) },
        { 2.5, juce::roundToInt (designWidth * fit), juce::roundToInt (designHeight * fit) },
        { 0.3, juce::roundToInt (designWidth * fit), juce::roundToInt (designHeight * fit) },
        { std::numeric_limits<double>::quiet_NaN(), juce::roundToInt (designWidth * fit), juce::roundToInt (designHeight * fit) },
    };

    for (const auto& k : cases)
    {
        processor->windowScale = k.restored;
        open();
        EXPECT_EQ (editor->getWidth(), k.width) << k.restored;
        EXPECT_EQ (editor->getHeight(), k.height) << k.restored;
        EXPECT_EQ (view->getBounds(), juce::Rectangle<int> (0, 0, k.width, k.height)) << k.restored;
        EXPECT_DOUBLE_EQ (processor->windowScale.load(), k.width / 900.0) << k.restored;
        editor.reset();
    }
}

TEST_F (EditorTest, ResizeStoresTheScaleFromWidth51Up)
{
    processor->windowScale = 1.25;
    open();
    ASSERT_DOUBLE_EQ (processor->windowScale.load(), 1.25);

    struct Case { int width, height; double stored; };
    const Case cases[] = {
        { 990, 616, 1.1 },
        { 50, 31, 1.1 },          // too narrow: the previous scale stays
        { 51, 32, 51.0 / 900.0 },
        { 0, 0, 51.0 / 900.0 },
        { 1800, 1120, 2.0 },
    };
    for (const auto& k : cases)
    {
        editor->setSize (k.width, k.height);
        EXPECT_DOUBLE_EQ (processor->windowScale.load(), k.stored) << k.width;
        EXPECT_EQ (view->getBounds(), juce::Rectangle<int> (0, 0, k.width, k.height)) << k.width;
    }
}

TEST_F (EditorTest, ProcessorMakesTheEditor)
{
    EXPECT_TRUE (processor->hasEditor());
    std::unique_ptr<juce::AudioProcessorEditor> made (processor->createEditor());
    auto* shell = dynamic_cast<bw::ShellEditor*> (made.get());
    ASSERT_NE (shell, nullptr);
    EXPECT_EQ (&shell->shellProcessor, processor.get());
    EXPECT_NE (shell->webView, nullptr);
}

//==============================================================================
TEST_F (EditorTest, SetHoldsToTheRangeAndTellsTheHost)
{
    open();
    struct Case { int index; const char* payload; float expected; bool told; };
    const Case cases[] = {
        { driveIndex, R"({"t":"set","id":"drive","v":30})", 24.0f, true },
        { driveIndex, R"({"t":"set","id":"drive","v":-5})", 0.0f, true },
        { driveIndex, R"({"t":"set","id":"drive","v":true})", 1.0f, true },
        { driveIndex, R"({"t":"set","id":"drive","v":false})", 0.0f, true },
        { driveIndex, R"({"t":"set","id":"drive","v":12.5})", 12.5f, true },
        { driveIndex, R"({"t":"set","id":"drive","v":5000000000})", 24.0f, true },   // a 64-bit integer
        { driveIndex, R"({"t":"set","id":"drive","v":"12"})", 6.0f, false },
        { driveIndex, R"({"t":"set","id":"drive","v":null})", 6.0f, false },
        { driveIndex, R"({"t":"set","id":"drive","v":[12]})", 6.0f, false },
        { driveIndex, R"({"t":"set","id":"drive","v":{"v":12}})", 6.0f, false },
        { driveIndex, R"({"t":"set","id":"drive"})", 6.0f, false },
        { driveIndex, R"({"t":"set","v":12})", 6.0f, false },
        { driveIndex, R"({"t":"set","id":"DRIVE","v":12})", 6.0f, false },
        { driveIndex, R"({"t":"Set","id":"drive","v":12})", 6.0f, false },
        { modeIndex, R"({"t":"set","id":"mode","v":3})", 3.0f, true },
        { modeIndex, R"({"t":"set","id":"mode","v":9})", 4.0f, true },
        { modeIndex, R"({"t":"set","id":"mode","v":-2})", 0.0f, true },
        { modeIndex, R"({"t":"set","id":"mode","v":2.6})", 3.0f, true },
        { linkIndex, R"({"t":"set","id":"link","v":true})", 1.0f, true },
        { linkIndex, R"({"t":"set","id":"link","v":0.7})", 1.0f, true },
        { linkIndex, R"({"t":"set","id":"link","v":7})", 1.0f, true },
    };

    for (const auto& k : cases)
    {
        setPlainValue (driveIndex, 6.0f);
        setPlainValue (modeIndex, 1.0f);
        setPlainValue (linkIndex, 0.0f);
        host.clear();

        face (k.payload);
        EXPECT_NEAR (raw (k.index), k.expected, 1.0e-4f) << k.payload;
        EXPECT_EQ (host.changes[k.index], k.told ? 1 : 0) << k.payload;
        EXPECT_TRUE (host.begins.empty() && host.ends.empty()) << k.payload;   // "set" makes no gesture
    }
}

TEST_F (EditorTest, SetTakesOnlyFiniteNumbersAndBooleans)
{
    open();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct Case { juce::var v; float expected; bool told; const char* why; };
    const Case cases[] = {
        { juce::var (nan), 6.0f, false, "NaN" },
        { juce::var (inf), 6.0f, false, "infinity" },
        { juce::var (-inf), 6.0f, false, "minus infinity" },
        { juce::var ((juce::int64) 7), 7.0f, true, "64-bit integer" },
        { juce::var (9), 9.0f, true, "32-bit integer" },
        { juce::var (juce::MemoryBlock (4, true)), 6.0f, false, "binary" },
        { juce::var(), 6.0f, false, "void" },
    };

    for (const auto& k : cases)
    {
        setPlainValue (driveIndex, 6.0f);
        host.clear();
        faceVar (set ("drive", k.v));
        EXPECT_NEAR (raw (driveIndex), k.expected, 1.0e-4f) << k.why;
        EXPECT_EQ (host.changes[driveIndex], k.told ? 1 : 0) << k.why;
    }
}

TEST_F (EditorTest, IdsAreCutTo64CharactersSoALongerIdIsNeverSet)
{
    open();
    const auto before = observe();

    const juce::String ids[] = { "nope", "", longId, longId.substring (0, 64), longId.substring (0, 69), longId + "x" };
    for (const auto& id : ids)
    {
        faceVar (set (id, 0.9));
        face (R"({"t":"grab","id":")" + id + R"(","v":true})");
        EXPECT_TRUE (observe() == before) << id;
    }
    EXPECT_FLOAT_EQ (raw (longIndex), 0.5f);
}

TEST_F (EditorTest, GrabBeginsAndEndsStrictlyInTurn)
{
    open();
    struct Step { const char* payload; int begins, ends, held; };
    const Step steps[] = {
        { R"({"t":"grab","id":"drive","v":true})", 1, 0, 1 },
        { R"({"t":"grab","id":"drive","v":true})", 1, 0, 1 },
        { R"({"t":"grab","id":"drive","v":false})", 1, 1, 0 },
        { R"({"t":"grab","id":"drive","v":false})", 1, 1, 0 },
        { R"({"t":"grab","id":"drive","v":"true"})", 1, 1, 0 },
        { R"({"t":"grab","id":"drive","v":1})", 1, 1, 0 },
        { R"({"t":"grab","id":"drive"})", 1, 1, 0 },
        { R"({"t":"grab","id":"drive","v":true})", 2, 1, 1 },
        { R"({"t":"grab","id":"drive","v":0})", 2, 1, 1 },
        { R"({"t":"grab","id":"nope","v":false})", 2, 1, 1 },
        { R"({"t":"grab","id":"drive","v":false})", 2, 2, 0 },
    };

    for (const auto& s : steps)
    {
        face (s.payload);
        EXPECT_EQ (host.begins[driveIndex], s.begins) << s.payload;
        EXPECT_EQ (host.ends[driveIndex], s.ends) << s.payload;
        EXPECT_EQ (editor->heldGestures.size(), s.held) << s.payload;
    }
    EXPECT_EQ (host.begins.size(), 1u);   // no other parameter was touched
    EXPECT_EQ (host.ends.size(), 1u);
    EXPECT_TRUE (host.changes.empty());
}

TEST_F (EditorTest, ClosingEndsEachHeldGestureOnce)
{
    open();
    face (R"({"t":"grab","id":"drive","v":true})");
    face (R"({"t":"grab","id":"mode","v":true})");
    face (R"({"t":"grab","id":"link","v":true})");
    face (R"({"t":"grab","id":"link","v":false})");
    ASSERT_EQ (editor->heldGestures, juce::StringArray ("drive", "mode"));

    editor.reset();
    EXPECT_EQ (host.begins, (std::map<int, int> { { driveIndex, 1 }, { modeIndex, 1 }, { linkIndex, 1 } }));
    EXPECT_EQ (host.ends, (std::map<int, int> { { driveIndex, 1 }, { modeIndex, 1 }, { linkIndex, 1 } }));
}

TEST_F (EditorTest, UiTextIsCutTo8000CharactersAndReturned)
{
    open();
    // Two- and three-byte characters, so a cut by bytes would differ from a cut by characters.
    const auto text = juce::String::repeatedString (juce::String::fromUTF8 ("ab\xc3\xa9\xe2\x82\xac"), 2250);
    ASSERT_EQ (text.length(), 9000);

    face (R"({"t":"ui","v":)" + juce::JSON::toString (text) + "}");
    EXPECT_EQ (faceText(), text.substring (0, 8000));
    EXPECT_TRUE (view->sent.empty());   // nothing is sent back

    face (R"({"t":"ready"})");
    ASSERT_EQ (view->sent.size(), 1u);
    EXPECT_EQ (lastState()["ui"].toString(), text.substring (0, 8000));

    face (R"({"t":"ui","v":""})");
    EXPECT_EQ (faceText(), juce::String());
}

TEST_F (EditorTest, UiIgnoresAnythingButAString)
{
    open();
    setFaceText ("kept");
    const auto before = observe();
    for (const char* payload : { R"({"t":"ui","v":5})", R"({"t":"ui","v":true})", R"({"t":"ui","v":null})",
                                 R"({"t":"ui","v":{"a":"b"}})", R"({"t":"ui","v":["x"]})", R"({"t":"ui"})" })
    {
        face (payload);
        EXPECT_TRUE (observe() == before) << payload;
    }
    faceVar (event ("ui", juce::var (juce::MemoryBlock (3, true))));
    EXPECT_EQ (faceText(), "kept");
}

TEST_F (EditorTest, MsgReachesTheEngineUnchanged)
{
    open();
    struct Case { const char* payload; const char* expectedJson; };
    const Case cases[] = {
        { R"({"t":"msg","v":{"k":[1,2.5,"s"]}})", R"({"k": [1, 2.5, "s"]})" },
        { R"({"t":"msg","v":3})", "3" },
        { R"({"t":"msg","v":"text"})", R"("text")" },
        { R"({"t":"msg","v":false})", "false" },
        { R"({"t":"msg"})", "null" },
    };
    for (const auto& k : cases)
    {
        face (k.payload);
        ASSERT_FALSE (calls->messages.empty()) << k.payload;
        EXPECT_EQ (juce::JSON::toString (calls->messages.back(), true), k.expectedJson) << k.payload;
    }
    EXPECT_EQ (calls->messages.size(), std::size (cases));
    EXPECT_TRUE (calls->messages.back().isVoid());

    // The very object, not a copy.
    juce::DynamicObject::Ptr obj = new juce::DynamicObject();
    faceVar (event ("msg", juce::var (obj.get())));
    EXPECT_EQ (calls->messages.back().getDynamicObject(), obj.get());
    faceVar (event ("msg", juce::var ((juce::int64) 1 << 40)));
    EXPECT_TRUE (calls->messages.back().isInt64());
    EXPECT_EQ ((juce::int64) calls->messages.back(), (juce::int64) 1 << 40);
    EXPECT_TRUE (view->sent.empty());
}

TEST_F (EditorTest, ZoomResizesToTheDesignTimesTheFactor)
{
    open();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct Case { juce::var payload; int width, height; const char* why; };
    auto json = [] (const char* text) { return juce::JSON::parse (text); };
    const Case cases[] = {
        { json (R"({"t":"zoom","v":10})"), 3600, 2240, "held to 4, past the drag limits" },
        { json (R"({"t":"zoom","v":0.1})"), 450, 280, "held to 0.5" },
        { json (R"({"t":"zoom","v":2})"), 1800, 1120, "32-bit integer" },
        { json (R"({"t":"zoom","v":1.5})"), 1350, 840, "" },
        { json (R"({"t":"zoom","v":-3})"), 450, 280, "negative" },
        { json (R"({"t":"zoom","v":1.09375})"), 984, 612, "612.5 goes to the even neighbour" },
        { json (R"({"t":"zoom","v":"1"})"), 700, 435, "string" },
        { json (R"({"t":"zoom","v":true})"), 700, 435, "boolean" },
        { json (R"({"t":"zoom","v":null})"), 700, 435, "null" },
        { json (R"({"t":"zoom"})"), 700, 435, "missing" },
        { event ("zoom", juce::var ((juce::int64) 2)), 700, 435, "64-bit integer" },
        { event ("zoom", juce::var (nan)), 700, 435, "NaN" },
        { event ("zoom", juce::var (inf)), 3600, 2240, "infinity is held to 4" },
    };

    for (const auto& k : cases)
    {
        editor->setSize (700, 435);
        faceVar (k.payload);
        EXPECT_EQ (editor->getWidth(), k.width) << k.why;
        EXPECT_EQ (editor->getHeight(), k.height) << k.why;
        EXPECT_DOUBLE_EQ (processor->windowScale.load(), k.width / 900.0) << k.why;
    }
}

TEST_F (EditorTest, PaceSetsTheStateTimerWithinItsBounds)
{
    open();
    EXPECT_EQ (editor->statePeriod(), 33);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // In turn, each after the one before: what the face sends, and the timer's period after it.
    struct Case { juce::var payload; int period; const char* why; };
    auto json = [] (const char* text) { return juce::JSON::parse (text); };
    const Case cases[] = {
        { json (R"({"t":"pace","v":50})"), 50, "the full mode's frames" },
        { json (R"({"t":"pace","v":100})"), 100, "the Light mode's frames" },
        { json (R"({"t":"pace","v":"50"})"), 100, "a string is ignored" },
        { json (R"({"t":"pace","v":true})"), 100, "a boolean is ignored" },
        { json (R"({"t":"pace"})"), 100, "missing" },
        { event ("pace", juce::var (nan)), 100, "NaN is ignored" },
        { json (R"({"t":"pace","v":10})"), 33, "never faster than the plug-in's own rate" },
        { json (R"({"t":"pace","v":5000})"), 250, "never slower than 4 a second" },
        { event ("pace", juce::var (inf)), 250, "infinity is ignored" },
        { json (R"({"t":"pace","v":-7})"), 33, "negative: the plug-in's own rate" },
        { json (R"({"t":"pace","v":0})"), 33, "zero: the plug-in's own rate" },
        { json (R"({"t":"pace","v":66.6})"), 67, "rounded" },
    };
    for (const auto& k : cases)
    {
        faceVar (k.payload);
        EXPECT_EQ (editor->statePeriod(), k.period) << k.why;
    }
}

TEST_F (EditorTest, MalformedPayloadsDoNothing)
{
    open();
    setFaceText ("kept");
    const auto before = observe();
    for (const char* payload : { "5", R"("ready")", R"(["ready"])", "null", "{}", R"({"t":"nothing","v":1})",
                                 R"({"t":"READY"})", R"({"t":"ready "})", R"({"t":5,"v":1})", R"({"id":"drive","v":3})",
                                 R"({"T":"ready"})" })
    {
        face (payload);
        EXPECT_TRUE (observe() == before) << payload;
    }
    faceVar (juce::var());
    faceVar (juce::var ("ready"));
    EXPECT_TRUE (observe() == before);
}

//==============================================================================
TEST_F (EditorTest, NoStateBeforeReadyThenFullOnEachReady)
{
    open();
    editor->sendState (true);
    editor->sendState (false);
    EXPECT_TRUE (view->sent.empty());

    // The timer has ticked once it has read the state generation.
    ASSERT_TRUE (pumpUntil ([this] { return editor->lastStateGeneration != -1; }));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    EXPECT_TRUE (view->sent.empty());
    EXPECT_FALSE (editor->faceReady);

    // Face events other than "ready" are acted on meanwhile, and still send nothing.
    face (R"({"t":"set","id":"drive","v":3})");
    face (R"({"t":"msg","v":1})");
    EXPECT_NEAR (raw (driveIndex), 3.0f, 1.0e-4f);
    EXPECT_EQ (calls->messages.size(), 1u);
    EXPECT_TRUE (view->sent.empty());

    face (R"({"t":"ready"})");
    face (R"({"t":"ready","v":[1]})");
    ASSERT_EQ (view->sent.size(), 2u);
    for (const auto& s : view->sent)
    {
        EXPECT_EQ (s.eventId, "bwState");
        EXPECT_EQ (keysOf (s.state), fullKeys);
    }
}

TEST_F (EditorTest, StateKeysInOrderWithTheirTypes)
{
    open();
    processor->bpm = 98.5f;
    processor->playing = true;
    processor->ppq = 12.25;
    processor->hasPosition = true;
    processor->rms = 0.25f;
    setFaceText ("face text");
    face (R"({"t":"ready"})");
    ASSERT_EQ (view->sent.size(), 1u);

    const auto full = lastState();
    EXPECT_EQ (keysOf (full), fullKeys);
    EXPECT_EQ (keysOf (full["p"]), (std::vector<juce::String> { "drive", "mode", "link", longId }));
    EXPECT_TRUE (full["p"]["drive"].isDouble());
    EXPECT_TRUE (full["p"]["mode"].isInt());
    EXPECT_TRUE (full["p"]["link"].isBool());
    EXPECT_TRUE (full["p"][juce::Identifier (longId)].isDouble());
    EXPECT_EQ ((int) full["p"]["mode"], 1);
    EXPECT_EQ (keysOf (full["x"]), (std::vector<juce::String> { "type" }));   // the engine's report
    EXPECT_EQ (full["x"]["type"].toString(), "meter");

    EXPECT_TRUE (full["peak"].isDouble());
    EXPECT_TRUE (full["rms"].isDouble());
    EXPECT_DOUBLE_EQ ((double) full["rms"], 0.25);
    EXPECT_TRUE (full["clip"].isDouble());
    EXPECT_DOUBLE_EQ ((double) full["clip"], 1.0);
    EXPECT_TRUE (full["bpm"].isDouble());
    EXPECT_DOUBLE_EQ ((double) full["bpm"], 98.5);
    EXPECT_TRUE (full["playing"].isBool());
    EXPECT_TRUE ((bool) full["playing"]);
    EXPECT_TRUE (full["ppq"].isDouble());
    EXPECT_DOUBLE_EQ ((double) full["ppq"], 12.25);
    EXPECT_TRUE (full["hasPos"].isBool());
    EXPECT_TRUE ((bool) full["hasPos"]);
    EXPECT_TRUE (full["ui"].isString());
    EXPECT_EQ (full["ui"].toString(), "face text");
    EXPECT_DOUBLE_EQ ((double) full["sr"], 0.0);   // never prepared
    EXPECT_TRUE (full["standalone"].isBool());
    EXPECT_FALSE ((bool) full["standalone"]);

    processor->playing = false;
    processor->hasPosition = false;
    editor->sendState (false);
    ASSERT_EQ (view->sent.size(), 2u);
    EXPECT_EQ (view->sent.back().eventId, "bwState");
    EXPECT_EQ (keysOf (lastState()), partialKeys);
    EXPECT_FALSE ((bool) lastState()["playing"]);
    EXPECT_FALSE ((bool) lastState()["hasPos"]);
}

TEST_F (EditorTest, ParameterValuesReportedByKind)
{
    open();
    face (R"({"t":"ready"})");

    struct Case { float mode; int modeShown; float link; bool linkShown; float drive; };
    const Case cases[] = {
        { 2.5f, 2, 0.5f, false, 7.3f },
        { 3.5f, 4, 0.5001f, true, 0.0f },
        { 1.5f, 2, 0.0f, false, 24.0f },
        { 0.5f, 0, 1.0f, true, 0.1f },
        { 2.49f, 2, 0.49f, false, 11.0f },
        { 4.0f, 4, 0.51f, true, 23.9f },
    };
    for (const auto& k : cases)
    {
        processor->state.getRawParameterValue ("mode")->store (k.mode);
        processor->state.getRawParameterValue ("link")->store (k.link);
        processor->state.getRawParameterValue ("drive")->store (k.drive);
        editor->sendState (false);
        const auto p = lastState()["p"];
        EXPECT_EQ ((int) p["mode"], k.modeShown) << k.mode;
        EXPECT_TRUE (p["mode"].isInt());
        EXPECT_EQ ((bool) p["link"], k.linkShown) << k.link;
        EXPECT_EQ ((double) p["drive"], (double) k.drive) << k.drive;
    }
}

TEST_F (EditorTest, PeakIsReportedOnceThenZero)
{
    processor->setRateAndBufferSizeDetails (48000.0, 64);
    processor->prepareToPlay (48000.0, 64);
    open();
    face (R"({"t":"ready"})");

    auto play = [this] (float sample)
    {
        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        buffer.setSample (0, 10, sample);
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
    };
    auto peak = [this]
    {
        editor->sendState (false);
        return (double) lastState()["peak"];
    };

    play (0.9f);
    EXPECT_DOUBLE_EQ (peak(), (double) 0.9f);
    EXPECT_DOUBLE_EQ (peak(), 0.0);

    play (-0.5f);
    play (0.9f);
    play (0.0f);
    EXPECT_DOUBLE_EQ (peak(), (double) 0.9f);   // the loudest since the previous message

    play (0.0f);
    EXPECT_DOUBLE_EQ (peak(), 0.0);
    EXPECT_DOUBLE_EQ ((double) lastState()["rms"], (double) processor->rms.load());
}

TEST_F (EditorTest, TimerSendsFullStateAfterARestore)
{
    open();
    ASSERT_TRUE (pumpUntil ([this] { return editor->lastStateGeneration != -1; }));
    face (R"({"t":"ready"})");
    ASSERT_EQ (view->sent.size(), 1u);

    ASSERT_TRUE (pumpUntil ([this] { return view->sent.size() >= 4; }));
    for (size_t i = 1; i < view->sent.size(); ++i)
    {
        EXPECT_EQ (view->sent[i].eventId, "bwState");
        EXPECT_EQ (keysOf (view->sent[i].state), partialKeys) << i;
    }

    setFaceText ("restored text");
    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    setFaceText ("changed since");
    const int generation = processor->stateGeneration;
    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_NE (processor->stateGeneration.load(), generation);

    const auto first = view->sent.size();
    ASSERT_TRUE (pumpUntil ([&] { return view->sent.size() >= first + 3; }));
    EXPECT_EQ (keysOf (view->sent[first].state), fullKeys);
    EXPECT_EQ (view->sent[first].state["ui"].toString(), "restored text");
    for (size_t i = first + 1; i < view->sent.size(); ++i)
        EXPECT_EQ (keysOf (view->sent[i].state), partialKeys) << i;
}

TEST_F (EditorTest, TickSendsWhatTellsTheFaceSomethingAndKeepsItAlive)
{
    open();
    face (R"({"t":"ready"})");
    editor->tick();   // the first tick meets a state generation not seen before: a full message
    ASSERT_EQ (view->sent.size(), 2u);
    EXPECT_EQ (keysOf (lastState()), fullKeys);

    // The previous message went just now, and its content has not changed for a while.
    const auto justSent = [this]
    {
        editor->lastSentMs = juce::Time::getMillisecondCounterHiRes();
        editor->lastChangeMs = editor->lastSentMs - bw::ShellEditor::repeatAfterChangeMs - 1.0;
    };

    // In turn: what happens before a tick, and whether the tick sends a message.
    struct Step { const char* what; std::function<void()> before; bool sends; };
    const Step steps[] = {
        { "the first partial message after the full one", [] {}, true },
        { "a repeat", justSent, false },
        { "another repeat", justSent, false },
        { "a parameter moved", [this] { setPlainValue (driveIndex, 5.0f); }, true },
        { "a repeat while the face may still ignore the value", [] {}, true },
        { "a repeat of that later", justSent, false },
        { "a peak", [this] { processor->peak = 0.5f; }, true },
        { "the peak gone", [] {}, true },
        { "a peak as high as the one before", [this] { processor->peak = 0.5f; }, true },
        { "and again", [this] { processor->peak = 0.5f; }, true },
        { "quiet", [] {}, true },
        { "quiet again", justSent, false },
        { "audio ran", [this] { *live = true; }, true },
        { "audio ran, the same report", justSent, true },
        { "audio stopped", [this] { *live = false; }, true },
        { "nothing new", justSent, false },
        { "nothing new for longer than the keep-alive",
          [this] { editor->lastSentMs = juce::Time::getMillisecondCounterHiRes() - bw::ShellEditor::keepAliveMs - 1.0; }, true },
        { "nothing new right after", justSent, false },
    };
    for (const auto& step : steps)
    {
        const auto before = view->sent.size();
        step.before();
        editor->tick();
        EXPECT_EQ (view->sent.size() - before, step.sends ? 1u : 0u) << step.what;
        if (step.sends && view->sent.size() > before)
        {
            EXPECT_EQ (keysOf (lastState()), partialKeys) << step.what;
        }
    }

    // A restore makes the next tick's message full, however little else changed.
    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    justSent();
    const auto before = view->sent.size();
    editor->tick();
    ASSERT_EQ (view->sent.size(), before + 1);
    EXPECT_EQ (keysOf (lastState()), fullKeys);
}

TEST_F (EditorTest, SampleRateAndStandaloneInFullMessages)
{
    open();
    face (R"({"t":"ready"})");
    EXPECT_DOUBLE_EQ ((double) lastState()["sr"], 0.0);

    processor->setRateAndBufferSizeDetails (44100.0, 128);
    processor->prepareToPlay (44100.0, 128);
    face (R"({"t":"ready"})");
    EXPECT_DOUBLE_EQ ((double) lastState()["sr"], 44100.0);
    EXPECT_FALSE ((bool) lastState()["standalone"]);
    editor.reset();

    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    bw::ShellProcessor standalone;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    FakeView* standaloneView = nullptr;
    bw::ShellEditor standaloneEditor (standalone, [&] (const bw::WebView::Options& o)
    {
        auto v = std::make_unique<FakeView> (o);
        standaloneView = v.get();
        return v;
    });
    standaloneEditor.handleFaceEvent (event ("ready", {}));
    ASSERT_EQ (standaloneView->sent.size(), 1u);
    EXPECT_TRUE ((bool) standaloneView->sent.back().state["standalone"]);
}

} // namespace
