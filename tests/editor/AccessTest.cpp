// The window as a screen reader meets it: the real editor, helper and page on a private X server
// with a session bus and an accessibility bus of the test's own (Debian's at-spi2-core), read and
// driven through AT-SPI (libatspi), as Orca would.

#include "EditorSession.h"
#include "BwExact.h"
#include "OrcaSpeech.h"
#include "TempFolder.h"

#include <atspi/atspi.h>
#include <cmath>
#include <iostream>
#include <sys/stat.h>
#include <gio/gio.h>

#include <csignal>
#include <deque>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace testsupport
{
bool pressKey (const char* keysym);
int pixelsAround (int x, int y, int width, int height, int margin, unsigned int rgb, int tolerance);
}

namespace
{

using namespace editortest;

/** Starts `argv` in the process group `group` (0: a group of its own), its output discarded and
    ended with this process however that ends (a crashed test must leave no bus behind); its pid,
    or -1. */
pid_t spawnInGroup (std::vector<std::string> argv, pid_t group)
{
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back (a.data());
    args.push_back (nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // Only calls that are safe between fork and exec in a process with threads.
        ::setpgid (0, group);
        ::prctl (PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit (127);
        const int null = ::open ("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2 (null, 1);
        ::execv (args[0], args.data());
        ::_exit (127);
    }
    if (pid > 0)
        ::setpgid (pid, group == 0 ? pid : group);   // also here, so the group exists on return
    return pid;
}

/** A session bus of the run's own with the accessibility bus on it, accessibility turned on, and
    libatspi connected; everything it started is ended with it. */
class Buses : public testing::Environment
{
public:
    void SetUp() override
    {
        // The helper takes these from this process: nothing here may keep GTK from its bridge.
        ::unsetenv ("NO_AT_BRIDGE");
        ::unsetenv ("GTK_MODULES");

        folder = testsupport::makeTempFolder ("crestel-access-test");
        const auto socket = folder.getChildFile ("bus");
        const auto address = "unix:path=" + socket.getFullPathName().toStdString();
        group = spawnInGroup ({ "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address }, 0);
        if (group <= 0 || ! waitFor ([&] { return socket.exists(); }))
            return fail ("no session bus (dbus-daemon)");
        ::setenv ("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        if (spawnInGroup ({ "/usr/libexec/at-spi-bus-launcher", "--launch-immediately" }, group) <= 0)
            return fail ("no accessibility bus (at-spi-bus-launcher)");
        if (! waitFor ([] { return turnOnAccessibility(); }))
            return fail ("accessibility could not be turned on (org.a11y.Bus)");
        if (atspi_init() > 1)
            return fail ("libatspi did not start");
    }

    void TearDown() override
    {
        atspi_exit();
        if (group > 0)
        {
            ::kill (-group, SIGTERM);
            while (::waitpid (-group, nullptr, 0) > 0 || errno == EINTR) {}
        }
        if (folder.isDirectory())
            folder.deleteRecursively();
    }

    static inline std::string problem;

private:
    /** Tells the accessibility bus that a screen reader runs, as the desktop's settings would. */
    static bool turnOnAccessibility()
    {
        GDBusConnection* bus = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr)
            return false;
        bool ok = true;
        for (const char* property : { "IsEnabled", "ScreenReaderEnabled" })
        {
            GVariant* reply = g_dbus_connection_call_sync (bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                                           "Set", g_variant_new ("(ssv)", "org.a11y.Status", property, g_variant_new_boolean (TRUE)),
                                                           nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            ok = ok && reply != nullptr;
            if (reply != nullptr)
                g_variant_unref (reply);
        }
        g_object_unref (bus);
        return ok;
    }

    static bool waitFor (const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (testsupport::hangMs);
        while (! done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (25));
        }
        return true;
    }

    void fail (const std::string& why) { problem = why; }

    juce::File folder;
    pid_t group = -1;
};

/** Runs JUCE's message loop and GLib's (where libatspi's events arrive) until `done` or `ms`. */
bool pumpBoth (const std::function<bool()>& done, int ms)
{
    return pumpUntil ([&]
    {
        while (g_main_context_iteration (nullptr, FALSE)) {}
        return done();
    }, ms);
}

/** An accessible object, held. */
using Object = std::unique_ptr<AtspiAccessible, decltype (&g_object_unref)>;

Object hold (AtspiAccessible* a) { return Object (a, g_object_unref); }

std::string nameOf (AtspiAccessible* a)
{
    gchar* s = atspi_accessible_get_name (a, nullptr);
    std::string r = s != nullptr ? s : "";
    g_free (s);
    return r;
}

AtspiRole roleOf (AtspiAccessible* a) { return atspi_accessible_get_role (a, nullptr); }

bool hasState (AtspiAccessible* a, AtspiStateType state)
{
    atspi_accessible_clear_cache (a);
    AtspiStateSet* set = atspi_accessible_get_state_set (a);
    const bool has = set != nullptr && atspi_state_set_contains (set, state);
    if (set != nullptr)
        g_object_unref (set);
    return has;
}

std::string textOf (AtspiAccessible* a)
{
    AtspiText* text = atspi_accessible_get_text_iface (a);
    if (text == nullptr)
        return {};
    gchar* s = atspi_text_get_text (text, 0, -1, nullptr);
    std::string r = s != nullptr ? s : "";
    g_free (s);
    g_object_unref (text);
    return r;
}

double valueOf (AtspiAccessible* a)
{
    AtspiValue* value = atspi_accessible_get_value_iface (a);
    const double v = value != nullptr ? atspi_value_get_current_value (value, nullptr) : std::nan ("");
    if (value != nullptr)
        g_object_unref (value);
    return v;
}

/** The first object under `root`, breadth first, with this role and name. */
Object find (AtspiAccessible* root, AtspiRole role, const std::string& name)
{
    std::deque<Object> queue;
    queue.push_back (hold (ATSPI_ACCESSIBLE (g_object_ref (root))));
    for (int seen = 0; ! queue.empty() && seen < 2000; ++seen)
    {
        auto a = std::move (queue.front());
        queue.pop_front();
        if (roleOf (a.get()) == role && nameOf (a.get()) == name)
            return a;
        const int n = atspi_accessible_get_child_count (a.get(), nullptr);
        for (int i = 0; i < n && i < 100; ++i)
            if (auto* child = atspi_accessible_get_child_at_index (a.get(), i, nullptr))
                queue.push_back (hold (child));
    }
    return Object (nullptr, g_object_unref);
}

/** Finds the knob named `name` under `root` into `knob` and gives it the focus, as a screen
    reader does when its user moves there. */
void focusKnob (AtspiAccessible* root, const std::string& name, Object& knob)
{
    knob = find (root, ATSPI_ROLE_SLIDER, name);
    ASSERT_NE (knob, nullptr);
    AtspiComponent* component = atspi_accessible_get_component_iface (knob.get());
    ASSERT_NE (component, nullptr);
    EXPECT_TRUE (atspi_component_grab_focus (component, nullptr));
    g_object_unref (component);
}

/** The helper's application on the desktop, as a screen reader lists it. */
Object helperApplication()
{
    auto desktop = hold (atspi_get_desktop (0));
    const int n = atspi_accessible_get_child_count (desktop.get(), nullptr);
    for (int i = 0; i < n; ++i)
    {
        auto app = hold (atspi_accessible_get_child_at_index (desktop.get(), i, nullptr));
        if (app != nullptr && nameOf (app.get()) == bw::WebView::helperName)
            return app;
    }
    return Object (nullptr, g_object_unref);
}

/** Counts the parameter gestures and value changes the host hears. */
struct HostEars : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++changes; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++begun; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++ended; }
    std::atomic<int> changes { 0 }, begun { 0 }, ended { 0 };
};

class Access : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (Buses::problem.empty()) << Buses::problem;
        ASSERT_TRUE (window.open());
        helper = window.view().getHelperProcess();
        const auto pages = testsupport::childrenNamed (helper, "WebKitWebProcess");
        ASSERT_EQ (pages.size(), 1u);
        page = pages.front();

        // The tree fills in as the page's accessibles are made.
        ASSERT_TRUE (pumpBoth ([&]
        {
            app = helperApplication();
            return app != nullptr && find (app.get(), ATSPI_ROLE_SLIDER, "Ceiling") != nullptr;
        }, testsupport::hangMs)) << (app == nullptr ? "the desktop lists no " + std::string (bw::WebView::helperName)
                                      : "the helper's application reaches no Ceiling slider");
    }

    /** The helper and its web process are the ones the window opened with, and it still shows. */
    ::testing::AssertionResult stillThere()
    {
        if (processState (helper) == 0 || processState (helper) == 'Z')
            return ::testing::AssertionFailure() << "the helper ended";
        if (processState (page) == 0 || processState (page) == 'Z')
            return ::testing::AssertionFailure() << "the web process ended";
        if (window.view().getStatus() != bw::WebView::Status::running)
            return ::testing::AssertionFailure() << "the window says: " << window.view().getFailureText();
        return ::testing::AssertionSuccess();
    }

    Instance window;
    Object app { nullptr, g_object_unref };
    int helper = -1, page = -1;
};

TEST_F (Access, TheDesktopReachesTheControlsAndReadouts)
{
    struct Slider
    {
        const char* name;
        double value;
    };
    for (const auto& s : { Slider { "Gain", 6.0 }, Slider { "Ceiling", -1.0 } })
    {
        SCOPED_TRACE (s.name);
        auto slider = find (app.get(), ATSPI_ROLE_SLIDER, s.name);
        ASSERT_NE (slider, nullptr);
        EXPECT_DOUBLE_EQ (valueOf (slider.get()), s.value);
    }

    auto power = find (app.get(), ATSPI_ROLE_TOGGLE_BUTTON, "Limiter on/off");
    ASSERT_NE (power, nullptr);
    EXPECT_TRUE (hasState (power.get(), ATSPI_STATE_PRESSED));

    // The readouts read as text on demand; they are not live regions.
    struct Readout
    {
        const char* name;
        const char* unit;
    };
    for (const auto& r : { Readout { "True peak", "dBTP" }, Readout { "Loudness", "LUFS" }, Readout { "Held", "dB" },
                           Readout { "In level", "dB" }, Readout { "Out level", "dB" } })
    {
        SCOPED_TRACE (r.name);
        auto readout = find (app.get(), ATSPI_ROLE_PANEL, r.name);
        ASSERT_NE (readout, nullptr);
        EXPECT_NE (textOf (readout.get()).find (r.unit), std::string::npos) << textOf (readout.get());
    }
}

// Set through AT-SPI, a knob moves its parameter as a drag does: one gesture around the value, the
// host told, the value held to the range; nothing stops.
TEST_F (Access, SettingAKnobMovesItsParameterAsADragDoes)
{
    HostEars ears;
    window.processor->addListener (&ears);
    auto gain = find (app.get(), ATSPI_ROLE_SLIDER, "Gain");
    ASSERT_NE (gain, nullptr);
    AtspiValue* value = atspi_accessible_get_value_iface (gain.get());
    ASSERT_NE (value, nullptr);

    struct Case
    {
        double set, expected;
    };
    int gestures = 0;
    for (const auto& c : { Case { 12.0, 12.0 }, Case { 100.0, 24.0 }, Case { -5.0, 0.0 }, Case { 3.25, 3.25 } })
    {
        SCOPED_TRACE ("set " + std::to_string (c.set));
        GError* error = nullptr;
        atspi_value_set_current_value (value, c.set, &error);
        EXPECT_EQ (error, nullptr) << error->message;
        g_clear_error (&error);
        EXPECT_TRUE (pumpBoth ([&] { return bw::exactlyEqual (plain (*window.processor, "gain"), (float) c.expected); }, testsupport::hangMs))
            << plain (*window.processor, "gain");
        ++gestures;
        EXPECT_TRUE (pumpBoth ([&] { return ears.ended == gestures; }, testsupport::hangMs));
        EXPECT_EQ (ears.begun, gestures);
        EXPECT_TRUE (window.editor->heldGestures.isEmpty());
        EXPECT_TRUE (stillThere());
    }
    EXPECT_GE (ears.changes, 4);
    g_object_unref (value);
    window.processor->removeListener (&ears);
}

// The On button keeps its name; its state says whether the limiter runs.
TEST_F (Access, TheOnButtonKeepsItsNameAndSaysItsState)
{
    auto* bypass = window.processor->state.getParameter ("bypass");
    bypass->setValueNotifyingHost (1.0f);
    Object power { nullptr, g_object_unref };
    EXPECT_TRUE (pumpBoth ([&]
    {
        power = find (app.get(), ATSPI_ROLE_TOGGLE_BUTTON, "Limiter on/off");
        return power != nullptr && ! hasState (power.get(), ATSPI_STATE_PRESSED);
    }, testsupport::hangMs)) << "no On button that is not pressed while bypassed";

    bypass->setValueNotifyingHost (0.0f);
    EXPECT_TRUE (pumpBoth ([&] { return power != nullptr && hasState (power.get(), ATSPI_STATE_PRESSED); }, testsupport::hangMs));
}

/** Pixels of the face's accent colour just outside the knob whose range is `slider`, on the screen:
    where its focus ring is drawn. */
int ringPixels (AtspiAccessible* slider)
{
    AtspiComponent* component = atspi_accessible_get_component_iface (slider);
    if (component == nullptr)
        return -1;
    AtspiRect* r = atspi_component_get_extents (component, ATSPI_COORD_TYPE_SCREEN, nullptr);
    g_object_unref (component);
    if (r == nullptr)
        return -1;
    const int n = testsupport::pixelsAround (r->x, r->y, r->width, r->height, 6, 0xe0965a, 40);
    g_free (r);
    return n;
}

// Focus moves are told: a knob given the focus, then Tab to the next one, which the web engine
// draws with its ring.
TEST_F (Access, FocusMovesWithTabAreTold)
{
    static std::vector<std::string> focused;
    focused.clear();
    AtspiEventListener* listener = atspi_event_listener_new_simple (+[] (const AtspiEvent* e)
    {
        if (e->detail1 == 1 && e->source != nullptr)
            focused.push_back (nameOf (e->source));
        g_boxed_free (ATSPI_TYPE_EVENT, const_cast<AtspiEvent*> (e));   // the listener owns each event
    }, nullptr);
    ASSERT_TRUE (atspi_event_listener_register (listener, "object:state-changed:focused", nullptr));

    Object gain (nullptr, g_object_unref);
    ASSERT_NO_FATAL_FAILURE (focusKnob (app.get(), "Gain", gain));
    EXPECT_TRUE (pumpBoth ([] { return ! focused.empty() && focused.back() == "Gain"; }, testsupport::hangMs));

    // The face took the keyboard with the focus: Tab goes to the page.
    EXPECT_TRUE (pumpBoth ([&] { return testsupport::focusIsWithin (window.hostWindow()); }, testsupport::hangMs));
    ASSERT_TRUE (testsupport::pressKey ("Tab"));
    EXPECT_TRUE (pumpBoth ([] { return ! focused.empty() && focused.back() == "Ceiling"; }, testsupport::hangMs))
        << "focus events: " << focused.size() << (focused.empty() ? "" : ", last " + focused.back());

    // A 2 px ring around a knob of about 90 x 110 px: some 800 pixels; none around the one left.
    auto ceiling = find (app.get(), ATSPI_ROLE_SLIDER, "Ceiling");
    ASSERT_NE (ceiling, nullptr);
    int ring = 0;
    EXPECT_TRUE (pumpBoth ([&] { return (ring = ringPixels (ceiling.get())) > 400; }, testsupport::hangMs)) << "ring pixels " << ring;
    EXPECT_EQ (ringPixels (gain.get()), 0);

    atspi_event_listener_deregister (listener, "object:state-changed:focused", nullptr);
    g_object_unref (listener);
}

/** Debian's Orca on the run's buses, speaking through speech-dispatcher into a null audio driver,
    with its debug log (every utterance as a "SPEECH OUTPUT:" line) read as it is written. */
class Orca
{
public:
    Orca() : home (testsupport::makeTempFolder ("crestel-orca"))
    {
        home.getChildFile (".libao").replaceWithText ("default_driver=null\n");
        auto speechd = home.getChildFile (".config/speech-dispatcher");
        speechd.createDirectory();
        speechd.getChildFile ("speechd.conf").replaceWithText ("AudioOutputMethod \"libao\"\nDefaultModule espeak-ng\n"
                                                              "AddModule \"espeak-ng\" \"sd_espeak-ng\" \"espeak-ng.conf\"\n"
                                                              "Timeout 5\n");
        auto run = home.getChildFile ("run");
        run.createDirectory();
        ::chmod (run.getFullPathName().toRawUTF8(), 0700);

        const auto h = home.getFullPathName().toStdString();
        pid = spawnInGroup ({ "/usr/bin/env", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share",
                              "XDG_RUNTIME_DIR=" + h + "/run", "/usr/bin/python3", ORCA_LINE_LOG, log().getFullPathName().toStdString() }, 0);
    }

    ~Orca()
    {
        if (pid > 0)
        {
            ::kill (-pid, SIGTERM);
            while (::waitpid (-pid, nullptr, 0) > 0 || errno == EINTR) {}
        }
        home.deleteRecursively();
    }

    static bool installed()
    {
        return juce::File ("/usr/bin/orca").existsAsFile() && juce::File ("/usr/bin/speech-dispatcher").existsAsFile();
    }

    juce::File log() const { return home.getChildFile ("orca.log"); }

    /** The lines of Orca's log that say what it heard, said and ignored, for a failure's message. */
    juce::String story() const
    {
        juce::StringArray lines, out;
        lines.addLines (log().loadFileAsString());
        for (const auto& line : lines)
            if (line.contains ("SPEECH OUTPUT") || line.contains ("Dequeued") || line.contains ("lacks") || line.contains ("not active"))
                out.add (line);
        return out.joinIntoString ("\n");
    }

    /** What Orca has said so far, one utterance a line. */
    juce::StringArray said() const
    {
        juce::StringArray lines, out;
        lines.addLines (log().loadFileAsString());
        for (const auto& line : lines)
            if (const auto said = testsupport::orcaUtterance (line.toStdString()))
                out.add (juce::String::fromUTF8 (said->c_str()));
        return out;
    }

    juce::File home;
    pid_t pid = -1;
};

/** The first thing Orca said from utterance `from` on for which `matches` holds; empty if none. */
juce::String saidSince (const Orca& orca, int from, const std::function<bool (const juce::String&)>& matches)
{
    const auto said = orca.said();
    for (int i = from; i < said.size(); ++i)
        if (matches (said[i]))
            return said[i];
    return {};
}

/** The decibels in a knob's value text ("+6.5 dB", "−1.0 dB" with U+2212); NaN without one. */
double decibelsIn (const juce::String& text)
{
    const auto ascii = text.replace (juce::CharPointer_UTF8 ("\xe2\x88\x92"), "-");
    const auto at = ascii.indexOf (" dB");
    if (at < 0)
        return std::nan ("");
    const auto word = ascii.substring (0, at).fromLastOccurrenceOf (" ", false, false);
    return word.containsAnyOf ("0123456789") ? word.getDoubleValue() : std::nan ("");
}

// What a blind user hears: with Orca running, Tab to a knob says its name and value, and a key
// that turns it says the new value. Orca takes a focus or value change into account only in the
// active window, which the face's window must say it is.
TEST_F (Access, OrcaSaysAKnobsNameAndValueAfterTabAndItsNewValueAfterUp)
{
    if (! Orca::installed())
        GTEST_SKIP() << "Orca or speech-dispatcher is not installed (`make deps` installs orca, speech-dispatcher and speech-dispatcher-espeak-ng)";

    Orca orca;
    ASSERT_GT (orca.pid, 0);
    ASSERT_TRUE (pumpBoth ([&] { return orca.said().size() > 0; }, testsupport::hangMs)) << "Orca never spoke\n" << orca.story();

    // The keyboard in the face, at the knob before Ceiling; then Tab, as a user moves on.
    Object gain (nullptr, g_object_unref);
    ASSERT_NO_FATAL_FAILURE (focusKnob (app.get(), "Gain", gain));
    EXPECT_TRUE (pumpBoth ([&] { return testsupport::focusIsWithin (window.hostWindow()); }, testsupport::hangMs));

    int from = orca.said().size();
    ASSERT_TRUE (testsupport::pressKey ("Tab"));
    juce::String onTab;
    EXPECT_TRUE (pumpBoth ([&] { return (onTab = saidSince (orca, from, [] (auto& s) { return s.contains ("Ceiling"); })).isNotEmpty(); }, testsupport::hangMs))
        << "Orca said after Tab: " << orca.said().joinIntoString (" | ", from) << "\n" << orca.story();
    EXPECT_DOUBLE_EQ (decibelsIn (onTab), -1.0) << onTab;

    from = orca.said().size();
    ASSERT_TRUE (testsupport::pressKey ("Up"));
    ASSERT_TRUE (pumpBoth ([&] { return plain (*window.processor, "ceiling") > -1.0f; }, 3000)) << "Up did not move the ceiling";
    juce::String onUp;
    EXPECT_TRUE (pumpBoth ([&] { return (onUp = saidSince (orca, from, [] (auto& s) { return ! std::isnan (decibelsIn (s)); })).isNotEmpty(); }, testsupport::hangMs))
        << "Orca said after Up: " << orca.said().joinIntoString (" | ", from) << "\n" << orca.story();
    EXPECT_NEAR (decibelsIn (onUp), plain (*window.processor, "ceiling"), 0.05) << onUp;
    std::cout << "Orca said after Tab: \"" << onTab << "\"; after Up: \"" << onUp << "\"\n";
}

} // namespace

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    testing::AddGlobalTestEnvironment (new Session());
    testing::AddGlobalTestEnvironment (new Buses());
    return RUN_ALL_TESTS();
}
