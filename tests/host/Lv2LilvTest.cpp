// The built LV2 bundle read and run through lilv, the way LV2 hosts such as Ardour read it: the
// parameters as control ports with their declared defaults, the values a host keeps in those
// ports, a saved session restored into a fresh instance, and the one bypass control, the
// lv2:enabled port.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr double rate = 48000.0;
constexpr uint32_t blockSize = 512;
constexpr size_t atomCapacity = 1 << 16;

/** The URID map and unmap features: URIs numbered in the order they are first seen. */
class Urids
{
public:
    Urids()
    {
        mapData.handle = this;
        mapData.map = [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<Urids*> (h)->map (uri); };
        unmapData.handle = this;
        unmapData.unmap = [] (LV2_URID_Unmap_Handle h, LV2_URID urid) { return static_cast<Urids*> (h)->unmap (urid); };
    }

    LV2_URID map (const std::string& uri)
    {
        const auto found = ids.find (uri);
        if (found != ids.end())
            return found->second;
        uris.push_back (uri);
        return ids[uri] = (LV2_URID) uris.size();
    }

    const char* unmap (LV2_URID urid) const
    {
        return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
    }

    LV2_URID_Map mapData {};
    LV2_URID_Unmap unmapData {};

private:
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> uris;
};

/** One lilv world holding only the built bundle, whatever else is installed. */
class World
{
public:
    World()
    {
        world = lilv_world_new();
        auto* bundle = lilv_new_file_uri (world, nullptr, (std::string (CRESTEL_LV2_BUNDLE) + "/").c_str());
        lilv_world_load_bundle (world, bundle);
        lilv_node_free (bundle);

        auto* uri = lilv_new_uri (world, CRESTEL_LV2_URI);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
        lilv_node_free (uri);
        // lilv reads the plug-in's own Turtle (dsp.ttl) when first asked about it; a host reading
        // its parameters through the world loads it first, as Ardour's port queries do.
        if (plugin != nullptr)
            lilv_world_load_resource (world, lilv_plugin_get_uri (plugin));
    }

    ~World() { lilv_world_free (world); }

    LilvNode* node (const char* uri) { return lilv_new_uri (world, uri); }

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
};

World& world()
{
    static World w;
    return w;
}

Urids& urids()
{
    static Urids u;
    return u;
}

/** What the bundle declares for one parameter: a control input port with no designation. */
struct Declared
{
    std::string symbol;
    std::string name;
    float def = std::nanf ("");
    float min = std::nanf ("");
    float max = std::nanf ("");
};

std::vector<Declared> declaredParameters()
{
    auto& w = world();
    std::vector<Declared> out;
    auto* control = w.node (LV2_CORE__ControlPort);
    auto* input = w.node (LV2_CORE__InputPort);
    auto* designation = w.node (LV2_CORE__designation);
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports (w.plugin); ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (w.plugin, i);
        auto* designations = lilv_port_get_value (w.plugin, port, designation);
        const bool designated = lilv_nodes_size (designations) > 0;
        lilv_nodes_free (designations);
        if (! lilv_port_is_a (w.plugin, port, control) || ! lilv_port_is_a (w.plugin, port, input) || designated)
            continue;

        Declared d;
        d.symbol = lilv_node_as_string (lilv_port_get_symbol (w.plugin, port));
        auto* name = lilv_port_get_name (w.plugin, port);
        d.name = lilv_node_as_string (name);
        lilv_node_free (name);
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range (w.plugin, port, &def, &min, &max);
        for (auto [node, into] : { std::pair { def, &d.def }, { min, &d.min }, { max, &d.max } })
        {
            if (node != nullptr && (lilv_node_is_float (node) || lilv_node_is_int (node)))
                *into = lilv_node_as_float (node);
            lilv_node_free (node);
        }
        out.push_back (d);
    }
    for (auto* n : { control, input, designation })
        lilv_node_free (n);
    return out;
}

std::string symbolOf (const std::string& name)
{
    for (const auto& d : declaredParameters())
        if (d.name == name)
            return d.symbol;
    return {};
}

/** A running instance with every port connected to buffers of its own, as a host keeps them. */
class Instance
{
public:
    Instance()
    {
        auto& w = world();
        auto& u = urids();
        maxBlock = (int32_t) blockSize;
        sequenceSize = (int32_t) atomCapacity;
        options = {
            { LV2_OPTIONS_INSTANCE, 0, u.map (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), u.map (LV2_ATOM__Int), &maxBlock },
            { LV2_OPTIONS_INSTANCE, 0, u.map (LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), u.map (LV2_ATOM__Int), &minBlock },
            { LV2_OPTIONS_INSTANCE, 0, u.map (LV2_BUF_SIZE__sequenceSize), sizeof (int32_t), u.map (LV2_ATOM__Int), &sequenceSize },
            { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
        };
        mapFeature = { LV2_URID__map, &u.mapData };
        unmapFeature = { LV2_URID__unmap, &u.unmapData };
        optionsFeature = { LV2_OPTIONS__options, options.data() };
        boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        features = { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };

        instance = lilv_plugin_instantiate (w.plugin, rate, features.data());
        if (instance == nullptr)
            return;

        auto* audio = w.node (LV2_CORE__AudioPort);
        auto* control = w.node (LV2_CORE__ControlPort);
        auto* atom = w.node (LV2_ATOM__AtomPort);
        auto* input = w.node (LV2_CORE__InputPort);
        auto* enabledDesignation = w.node (LV2_CORE__enabled);
        auto* latencyDesignation = w.node (LV2_CORE__latency);

        const auto numPorts = lilv_plugin_get_num_ports (w.plugin);
        controls.assign (numPorts, 0.0f);
        for (uint32_t i = 0; i < numPorts; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (w.plugin, i);
            const bool isInput = lilv_port_is_a (w.plugin, port, input);
            if (lilv_port_is_a (w.plugin, port, audio))
            {
                auto& list = isInput ? audioIn : audioOut;
                list.emplace_back (blockSize, 0.0f);
                lilv_instance_connect_port (instance, i, list.back().data());
            }
            else if (lilv_port_is_a (w.plugin, port, control))
            {
                LilvNode* def = nullptr;
                lilv_port_get_range (w.plugin, port, &def, nullptr, nullptr);
                controls[i] = def != nullptr ? lilv_node_as_float (def) : 0.0f;
                lilv_node_free (def);
                lilv_instance_connect_port (instance, i, &controls[i]);
                symbols[lilv_node_as_string (lilv_port_get_symbol (w.plugin, port))] = i;
            }
            else if (lilv_port_is_a (w.plugin, port, atom))
            {
                auto& buffer = isInput ? atomIn : atomOut;
                buffer.assign (atomCapacity / sizeof (uint64_t), 0);
                lilv_instance_connect_port (instance, i, buffer.data());
            }
        }

        const auto designated = [&] (LilvNode* designation) -> int
        {
            const auto* port = lilv_plugin_get_port_by_designation (w.plugin, input, designation);
            return port != nullptr ? (int) lilv_port_get_index (w.plugin, port) : -1;
        };
        enabledPort = designated (enabledDesignation);
        auto* output = w.node (LV2_CORE__OutputPort);
        if (const auto* port = lilv_plugin_get_port_by_designation (w.plugin, output, latencyDesignation))
            latencyPort = (int) lilv_port_get_index (w.plugin, port);
        for (auto* n : { audio, control, atom, input, enabledDesignation, latencyDesignation, output })
            lilv_node_free (n);

        lilv_instance_activate (instance);
        lv2_atom_forge_init (&forge, &u.mapData);
    }

    ~Instance()
    {
        if (instance != nullptr)
        {
            lilv_instance_deactivate (instance);
            lilv_instance_free (instance);
        }
    }

    bool loaded() const { return instance != nullptr && audioIn.size() == 2 && audioOut.size() == 2 && enabledPort >= 0; }

    /** The lv2:enabled port: 1 runs the plug-in, 0 bypasses it. */
    float& enabled() { return controls[(size_t) enabledPort]; }

    int latency() const { return latencyPort >= 0 ? (int) controls[(size_t) latencyPort] : -1; }

    /** How many patch:Set messages the plug-in has sent on its atom output so far. */
    int patchSets = 0;

    /** A parameter's control port, by symbol: the value the host shows and sets. */
    float& port (const std::string& symbol) { return controls.at (symbols.at (symbol)); }

    /** Runs `input` (one vector per channel, a multiple of the block size long) and returns the
        output. */
    std::vector<std::vector<float>> run (const std::vector<std::vector<float>>& input)
    {
        auto& u = urids();
        std::vector<std::vector<float>> output (2, std::vector<float> (input[0].size()));
        for (size_t start = 0; start < input[0].size(); start += blockSize)
        {
            const auto n = (uint32_t) std::min<size_t> (blockSize, input[0].size() - start);
            lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (atomIn.data()), atomCapacity);
            LV2_Atom_Forge_Frame sequence;
            lv2_atom_forge_sequence_head (&forge, &sequence, 0);
            lv2_atom_forge_pop (&forge, &sequence);

            auto* out = reinterpret_cast<LV2_Atom_Sequence*> (atomOut.data());
            out->atom.type = u.map (LV2_ATOM__Chunk);
            out->atom.size = (uint32_t) (atomCapacity - sizeof (LV2_Atom));

            for (size_t c = 0; c < 2; ++c)
                std::copy (input[c].begin() + (std::ptrdiff_t) start, input[c].begin() + (std::ptrdiff_t) (start + n), audioIn[c].begin());
            lilv_instance_run (instance, n);
            LV2_ATOM_SEQUENCE_FOREACH (out, event)
            {
                const auto& body = event->body;
                if (body.type == u.map (LV2_ATOM__Object) && reinterpret_cast<const LV2_Atom_Object_Body*> (&body + 1)->otype == u.map (LV2_PATCH__Set))
                    ++patchSets;
            }
            for (size_t c = 0; c < 2; ++c)
                std::copy (audioOut[c].begin(), audioOut[c].begin() + n, output[c].begin() + (std::ptrdiff_t) start);

        }
        return output;
    }

    void runSilence (size_t samples = blockSize)
    {
        run (std::vector<std::vector<float>> (2, std::vector<float> (samples, 0.0f)));
    }

    /** The plug-in's state as a host saves it with a session, written out as Turtle text. */
    std::string save()
    {
        auto& w = world();
        auto& u = urids();
        auto* state = lilv_state_new_from_instance (w.plugin, instance, &u.mapData, nullptr, nullptr, nullptr, nullptr,
                                                    &Instance::portValue, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                                    features.data());
        if (state == nullptr)
            return {};
        auto* text = lilv_state_to_string (w.world, &u.mapData, &u.unmapData, state, "urn:crestel:test-session", nullptr);
        std::string out = text != nullptr ? text : "";
        lilv_free (text);
        lilv_state_free (state);
        return out;
    }

    /** Restores a state saved by save(), port values included, as a host reopening a session
        does; or only the plug-in's own state, leaving the ports as they are. */
    bool restore (const std::string& text, bool withPorts = true)
    {
        auto& w = world();
        auto& u = urids();
        auto* state = lilv_state_new_from_string (w.world, &u.mapData, text.c_str());
        if (state == nullptr)
            return false;
        lilv_state_restore (state, instance, withPorts ? &Instance::setPortValue : nullptr, this, 0, features.data());
        lilv_state_free (state);
        return true;
    }

private:
    static const void* portValue (const char* symbol, void* self, uint32_t* size, uint32_t* type)
    {
        auto& me = *static_cast<Instance*> (self);
        const auto found = me.symbols.find (symbol);
        if (found == me.symbols.end())
            return nullptr;
        *size = sizeof (float);
        *type = urids().map (LV2_ATOM__Float);
        return &me.controls[found->second];
    }

    static void setPortValue (const char* symbol, void* self, const void* value, uint32_t size, uint32_t type)
    {
        auto& me = *static_cast<Instance*> (self);
        const auto found = me.symbols.find (symbol);
        if (found != me.symbols.end() && size == sizeof (float) && type == urids().map (LV2_ATOM__Float))
            me.controls[found->second] = *static_cast<const float*> (value);
    }

    int32_t maxBlock = 0, minBlock = 1, sequenceSize = 0;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature {}, unmapFeature {}, optionsFeature {}, boundedFeature {};
    std::vector<const LV2_Feature*> features;
    LilvInstance* instance = nullptr;

    std::vector<std::vector<float>> audioIn, audioOut;
    std::vector<float> controls;
    std::map<std::string, uint32_t> symbols;
    std::vector<uint64_t> atomIn, atomOut;
    int enabledPort = -1, latencyPort = -1;
    LV2_Atom_Forge forge {};
};

/** A full-scale stereo sine: 12 dB of gain drives it far over any ceiling. */
std::vector<std::vector<float>> loudSine (size_t samples)
{
    std::vector<float> wave (samples);
    for (size_t i = 0; i < samples; ++i)
        wave[i] = (float) std::sin (2.0 * 3.14159265358979323846 * 997.0 * (double) i / rate);
    return { wave, wave };
}

float peakFrom (const std::vector<std::vector<float>>& audio, size_t from)
{
    float peak = 0.0f;
    for (const auto& channel : audio)
        for (size_t i = from; i < channel.size(); ++i)
            peak = std::max (peak, std::abs (channel[i]));
    return peak;
}

float decibelsToGain (float db) { return std::pow (10.0f, db / 20.0f); }

// ---------------------------------------------------------------------------------------------

TEST (Lv2Bundle, DeclaresGainAndCeilingAsControlPortsAndOneBypassPort)
{
    ASSERT_NE (world().plugin, nullptr) << "no plug-in " << CRESTEL_LV2_URI << " in " << CRESTEL_LV2_BUNDLE;

    const struct { const char* name; float def, min, max; } expected[] = { { "GAIN", 6.0f, 0.0f, 24.0f },
                                                                          { "CEILING", -1.0f, -12.0f, 0.0f } };
    const auto declared = declaredParameters();
    ASSERT_EQ (declared.size(), std::size (expected)) << "the bypass is the lv2:enabled port, not a parameter";
    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.name);
        const auto found = std::find_if (declared.begin(), declared.end(), [&] (const Declared& d) { return d.name == e.name; });
        ASSERT_NE (found, declared.end());
        EXPECT_EQ (found->def, e.def);
        EXPECT_EQ (found->min, e.min);
        EXPECT_EQ (found->max, e.max);
    }

    // Not also patch properties: a host would show each control twice.
    auto& w = world();
    auto* writable = w.node (LV2_PATCH__writable);
    auto* properties = lilv_world_find_nodes (w.world, lilv_plugin_get_uri (w.plugin), writable, nullptr);
    EXPECT_EQ (lilv_nodes_size (properties), 0u);
    lilv_nodes_free (properties);
    lilv_node_free (writable);

    // Exactly one control a host may take for a bypass: the input port designated lv2:enabled.
    auto* enabled = w.node (LV2_CORE__enabled);
    auto* designation = w.node (LV2_CORE__designation);
    int enabledPorts = 0;
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports (w.plugin); ++i)
    {
        auto* values = lilv_port_get_value (w.plugin, lilv_plugin_get_port_by_index (w.plugin, i), designation);
        enabledPorts += lilv_nodes_contains (values, enabled) ? 1 : 0;
        lilv_nodes_free (values);
    }
    lilv_node_free (enabled);
    lilv_node_free (designation);
    EXPECT_EQ (enabledPorts, 1);
}

TEST (Lv2Bundle, DescribesNoParameterPropertiesAndNoNamelessPreset)
{
    auto& w = world();
    ASSERT_NE (w.plugin, nullptr);

    // Ports are the parameters; a described lv2:Parameter would be a property nothing sets.
    auto* type = w.node ("http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    auto* parameter = w.node (LV2_CORE_PREFIX "Parameter");
    auto* described = lilv_world_find_nodes (w.world, nullptr, type, parameter);
    EXPECT_EQ (lilv_nodes_size (described), 0u);
    lilv_nodes_free (described);

    // Hosts list every preset by its label: none may be blank.
    auto* presetClass = w.node (LV2_PRESETS__Preset);
    auto* label = w.node ("http://www.w3.org/2000/01/rdf-schema#label");
    auto* presets = lilv_plugin_get_related (w.plugin, presetClass);
    LILV_FOREACH (nodes, i, presets)
    {
        const auto* preset = lilv_nodes_get (presets, i);
        auto* name = lilv_world_get (w.world, preset, label, nullptr);
        EXPECT_TRUE (name != nullptr && *lilv_node_as_string (name) != 0) << lilv_node_as_uri (preset);
        lilv_node_free (name);
    }
    lilv_nodes_free (presets);
    for (auto* n : { type, parameter, presetClass, label })
        lilv_node_free (n);
}

TEST (Lv2Host, AFreshInstanceRunsAtTheDefaultsItsHostShows)
{
    const auto gain = symbolOf ("GAIN"), ceiling = symbolOf ("CEILING");
    ASSERT_FALSE (gain.empty());
    ASSERT_FALSE (ceiling.empty());

    Instance plugin;
    ASSERT_TRUE (plugin.loaded());
    EXPECT_EQ (plugin.port (gain), 6.0f);
    EXPECT_EQ (plugin.port (ceiling), -1.0f);

    // -14 dBFS in, 6 dB of gain: -8 dBFS out, under the -1 dB ceiling and untouched by it.
    auto quiet = loudSine (48000);
    for (auto& channel : quiet)
        for (auto& sample : channel)
            sample *= decibelsToGain (-14.0f);
    const auto out = plugin.run (quiet);
    EXPECT_NEAR (peakFrom (out, 24000), decibelsToGain (-8.0f), decibelsToGain (-8.0f) * 0.01f);
}

TEST (Lv2Host, ReadsTheValuesOfARestoredSessionAndItsBypass)
{
    const auto gain = symbolOf ("GAIN"), ceiling = symbolOf ("CEILING");
    ASSERT_FALSE (gain.empty());
    ASSERT_FALSE (ceiling.empty());

    // A session: 12 dB of gain into a -2 dB ceiling, set on the host's controls, then bypassed.
    std::string session, bypassedSession;
    {
        Instance plugin;
        ASSERT_TRUE (plugin.loaded());
        plugin.runSilence();
        plugin.port (gain) = 12.0f;
        plugin.port (ceiling) = -2.0f;
        plugin.runSilence();
        session = plugin.save();
        plugin.enabled() = 0.0f;
        plugin.runSilence();
        bypassedSession = plugin.save();
    }
    ASSERT_NE (session.find ("enabled"), std::string::npos) << session;

    for (const bool bypassed : { false, true })
    {
        SCOPED_TRACE (bypassed ? "bypassed session" : "session");
        Instance plugin;
        ASSERT_TRUE (plugin.loaded());
        plugin.runSilence();
        ASSERT_TRUE (plugin.restore (bypassed ? bypassedSession : session));
        EXPECT_EQ (plugin.port (gain), 12.0f);
        EXPECT_EQ (plugin.port (ceiling), -2.0f);
        EXPECT_EQ (plugin.enabled(), bypassed ? 0.0f : 1.0f);

        // The sound follows: held under -2 dB, or passed through whole when bypassed.
        const auto peak = peakFrom (plugin.run (loudSine (48000)), 24000);
        if (bypassed)
            EXPECT_GT (peak, 0.99f);
        else
            EXPECT_LE (peak, decibelsToGain (-2.0f) * 1.001f);
    }
}

TEST (Lv2Host, APortMovesItsParameterOnlyWhenTheHostMovesIt)
{
    const auto ceiling = symbolOf ("CEILING");
    ASSERT_FALSE (ceiling.empty());

    std::string session;
    {
        Instance plugin;
        ASSERT_TRUE (plugin.loaded());
        plugin.port (ceiling) = -6.0f;
        plugin.runSilence();
        session = plugin.save();
    }

    // The plug-in's own state loaded while the host's ports stay at the defaults, as when a session
    // saved before the parameters were ports is reopened: a port the host has not moved does not
    // overwrite it, before the first run or after.
    for (const bool beforeFirstRun : { true, false })
    {
        SCOPED_TRACE (beforeFirstRun ? "restored before the first run" : "restored while running");
        Instance plugin;
        ASSERT_TRUE (plugin.loaded());
        if (! beforeFirstRun)
            plugin.runSilence();
        ASSERT_TRUE (plugin.restore (session, false));
        ASSERT_EQ (plugin.port (ceiling), -1.0f);
        const auto peak = peakFrom (plugin.run (loudSine (48000)), 24000);
        EXPECT_LE (peak, decibelsToGain (-6.0f) * 1.001f);
        EXPECT_GE (peak, decibelsToGain (-7.0f));
    }

    // Then each move of the port by the host, back to the default included, moves the parameter.
    Instance plugin;
    ASSERT_TRUE (plugin.loaded());
    ASSERT_TRUE (plugin.restore (session, false));
    const struct { float port; float heldUnder; } steps[] = { { -1.0f, -6.0f }, { -3.0f, -3.0f }, { -3.0f, -3.0f }, { -1.0f, -1.0f } };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.port);
        plugin.port (ceiling) = step.port;
        const auto peak = peakFrom (plugin.run (loudSine (48000)), 24000);
        EXPECT_LE (peak, decibelsToGain (step.heldUnder) * 1.001f);
        EXPECT_GE (peak, decibelsToGain (step.heldUnder - 1.0f));
    }

    // None of these changes, the plug-in's own or the host's, comes back as a patch message: a
    // host knows no such property and warns of each one.
    EXPECT_EQ (plugin.patchSets, 0);
}

TEST (Lv2Host, TheEnabledPortBypassesAndResumes)
{
    Instance plugin;
    ASSERT_TRUE (plugin.loaded());
    plugin.runSilence();
    const auto ceiling = decibelsToGain (-1.0f);

    // On, bypassed, on again: each state settles within half a second.
    const struct { float enabled; bool limited; } steps[] = { { 1.0f, true }, { 0.0f, false }, { 1.0f, true } };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.enabled);
        plugin.enabled() = step.enabled;
        const auto out = plugin.run (loudSine (48000));
        const auto peak = peakFrom (out, 24000);
        if (step.limited)
        {
            EXPECT_LE (peak, ceiling * 1.001f);
            EXPECT_GE (peak, ceiling * decibelsToGain (-1.0f));
        }
        else
        {
            EXPECT_GT (peak, 0.99f);
        }
    }
    EXPECT_EQ (plugin.latency(), 170);
}

} // namespace
