// The built LV2 bundle in the barest host LV2 allows: it offers urid:map and nothing else (no
// options, no block length), connects only the audio and control ports, and runs blocks of any
// length, longer ones than a host with options would announce included. The output must stay
// under the ceiling and equal, to the bit, the VST3's fed the same blocks (crestel-vst3-blocks),
// also when the host hands one buffer as both input and output.
#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr double rate = 48000.0;
constexpr float gainDb = 12.0f, ceilingDb = -1.0f;

using Channels = std::vector<std::vector<float>>;

/** URIs numbered in the order they are first seen: the one feature offered. */
class Urids
{
public:
    Urids()
    {
        mapData.handle = this;
        mapData.map = [] (LV2_URID_Map_Handle h, const char* uri)
        {
            auto& ids = static_cast<Urids*> (h)->ids;
            const auto found = ids.find (uri);
            return found != ids.end() ? found->second : (ids[uri] = (LV2_URID) ids.size() + 1);
        };
        feature = { LV2_URID__map, &mapData };
    }

    LV2_URID_Map mapData {};
    LV2_Feature feature {};

private:
    std::map<std::string, LV2_URID> ids;
};

/** One lilv world holding the built bundle and LV2's core vocabulary (lv2-dev), which names the
    plug-in classes. */
struct World
{
    World()
    {
        world = lilv_world_new();
        for (const auto& path : { std::string (CRESTEL_LV2_BUNDLE) + "/", std::string ("/usr/lib/lv2/core.lv2/") })
        {
            auto* bundle = lilv_new_file_uri (world, nullptr, path.c_str());
            lilv_world_load_bundle (world, bundle);
            lilv_node_free (bundle);
        }
        auto* core = lilv_new_uri (world, "http://lv2plug.in/ns/lv2core");
        lilv_world_load_resource (world, core);
        lilv_node_free (core);
        lilv_world_load_plugin_classes (world);
        auto* uri = lilv_new_uri (world, CRESTEL_LV2_URI);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
        lilv_node_free (uri);
        if (plugin != nullptr)
            lilv_world_load_resource (world, lilv_plugin_get_uri (plugin));
    }

    ~World() { lilv_world_free (world); }

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
};

World& world()
{
    static World w;
    return w;
}

/** Loud programme: two tones an octave and a fifth apart with noise, peaks near full scale. */
Channels programme (size_t frames)
{
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    Channels out (2, std::vector<float> (frames));
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < 2; ++c)
        {
            const double t = (double) i / rate;
            out[c][i] = (float) (0.6 * std::sin (2.0 * M_PI * (c == 0 ? 220.0 : 330.0) * t)
                                 + 0.25 * std::sin (2.0 * M_PI * 1870.0 * t + (double) c)) + 0.12f * noise (rng);
        }
    return out;
}

/** The plug-in instantiated with urid:map alone; only audio and control ports connected. */
class BareInstance
{
public:
    BareInstance()
    {
        auto& w = world();
        if (w.plugin == nullptr)
            return;
        features = { &urids.feature, nullptr };
        instance = lilv_plugin_instantiate (w.plugin, rate, features.data());
        if (instance == nullptr)
            return;

        auto* audio = lilv_new_uri (w.world, LV2_CORE__AudioPort);
        auto* control = lilv_new_uri (w.world, LV2_CORE__ControlPort);
        auto* input = lilv_new_uri (w.world, LV2_CORE__InputPort);
        const auto numPorts = lilv_plugin_get_num_ports (w.plugin);
        controls.assign (numPorts, 0.0f);
        for (uint32_t i = 0; i < numPorts; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (w.plugin, i);
            if (lilv_port_is_a (w.plugin, port, audio))
                (lilv_port_is_a (w.plugin, port, input) ? audioIn : audioOut).push_back (i);
            else if (lilv_port_is_a (w.plugin, port, control))
            {
                LilvNode* def = nullptr;
                lilv_port_get_range (w.plugin, port, &def, nullptr, nullptr);
                controls[i] = def != nullptr ? lilv_node_as_float (def) : 0.0f;
                lilv_node_free (def);
                symbols[lilv_node_as_string (lilv_port_get_symbol (w.plugin, port))] = i;
                lilv_instance_connect_port (instance, i, &controls[i]);
            }
            // Every other port (the atom ports) stays unconnected.
        }
        for (auto* n : { audio, control, input })
            lilv_node_free (n);
        lilv_instance_activate (instance);
    }

    ~BareInstance()
    {
        if (instance != nullptr)
        {
            lilv_instance_deactivate (instance);
            lilv_instance_free (instance);
        }
    }

    bool loaded() const { return instance != nullptr && audioIn.size() == 2 && audioOut.size() == 2; }

    float* control (const std::string& symbol)
    {
        const auto found = symbols.find (symbol);
        return found != symbols.end() ? &controls[found->second] : nullptr;
    }

    /** Runs `input` in blocks of `block` samples from buffers of exactly that length; with
        `inPlace`, each channel's input and output port share one buffer. */
    Channels run (const Channels& input, size_t block, bool inPlace)
    {
        const auto frames = input[0].size();
        Channels output (2, std::vector<float> (frames));
        Channels in (2, std::vector<float> (block)), out (2, std::vector<float> (block));
        for (size_t c = 0; c < 2; ++c)
        {
            lilv_instance_connect_port (instance, audioIn[c], in[c].data());
            lilv_instance_connect_port (instance, audioOut[c], inPlace ? in[c].data() : out[c].data());
        }
        for (size_t start = 0; start < frames; start += block)
        {
            const auto n = std::min (block, frames - start);
            for (size_t c = 0; c < 2; ++c)
                std::copy_n (input[c].begin() + (std::ptrdiff_t) start, n, in[c].begin());
            lilv_instance_run (instance, (uint32_t) n);
            for (size_t c = 0; c < 2; ++c)
                std::copy_n ((inPlace ? in : out)[c].begin(), n, output[c].begin() + (std::ptrdiff_t) start);
        }
        return output;
    }

private:
    Urids urids;
    std::vector<const LV2_Feature*> features;
    LilvInstance* instance = nullptr;
    std::vector<uint32_t> audioIn, audioOut;
    std::vector<float> controls;
    std::map<std::string, uint32_t> symbols;
};

/** A folder of the test's own for the files handed to the VST3 program. */
class Scratch
{
public:
    Scratch()
    {
        char name[] = "/tmp/crestel-lv2-bare-XXXXXX";
        if (mkdtemp (name) != nullptr)
            dir = name;
    }
    ~Scratch()
    {
        std::error_code ignored;
        if (! dir.empty())
            std::filesystem::remove_all (dir, ignored);
    }
    std::string dir;
};

void writeRaw (const std::string& path, const Channels& audio)
{
    std::ofstream out (path, std::ios::binary);
    for (const auto& channel : audio)
        out.write (reinterpret_cast<const char*> (channel.data()), (std::streamsize) (channel.size() * sizeof (float)));
}

Channels readRaw (const std::string& path, size_t frames)
{
    std::ifstream in (path, std::ios::binary);
    const std::vector<char> bytes { std::istreambuf_iterator<char> (in), {} };
    if (bytes.size() != 2 * frames * sizeof (float))
        return {};
    Channels out (2, std::vector<float> (frames));
    for (size_t c = 0; c < 2; ++c)
        std::memcpy (out[c].data(), bytes.data() + c * frames * sizeof (float), frames * sizeof (float));
    return out;
}

/** The VST3's output for the same input, gain, ceiling and blocks; empty when it did not run. */
Channels vst3Output (const Channels& input, size_t block)
{
    Scratch scratch;
    if (scratch.dir.empty())
        return {};
    const auto in = scratch.dir + "/in.raw", out = scratch.dir + "/out.raw";
    writeRaw (in, input);
    const auto command = std::string ("'" CRESTEL_VST3_BLOCKS "' ") + std::to_string (gainDb) + " "
                       + std::to_string (ceilingDb) + " " + std::to_string (block) + " '" + in + "' '" + out + "'";
    if (std::system (command.c_str()) != 0)
        return {};
    return readRaw (out, input[0].size());
}

/** The first sample where two runs differ, or -1. */
long firstDifference (const Channels& a, const Channels& b)
{
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < a[c].size(); ++i)
            if (std::memcmp (&a[c][i], &b[c][i], sizeof (float)) != 0)
                return (long) i;
    return -1;
}

float peakOf (const Channels& audio)
{
    float peak = 0.0f;
    for (const auto& channel : audio)
        for (const auto x : channel)
            peak = std::max (peak, std::abs (x));
    return peak;
}

// ---------------------------------------------------------------------------------------------

TEST (Lv2BareHost, DeclaresNoRequiredFeatureButUridMap)
{
    auto& w = world();
    ASSERT_NE (w.plugin, nullptr) << "no plug-in " << CRESTEL_LV2_URI << " in " << CRESTEL_LV2_BUNDLE;
    auto* required = lilv_plugin_get_required_features (w.plugin);
    LILV_FOREACH (nodes, i, required)
        EXPECT_STREQ (lilv_node_as_uri (lilv_nodes_get (required, i)), LV2_URID__map);
    EXPECT_EQ (lilv_nodes_size (required), 1u);
    lilv_nodes_free (required);

    // Every port but the audio and control ports may be left unconnected.
    auto* audio = lilv_new_uri (w.world, LV2_CORE__AudioPort);
    auto* control = lilv_new_uri (w.world, LV2_CORE__ControlPort);
    auto* optional = lilv_new_uri (w.world, LV2_CORE__connectionOptional);
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports (w.plugin); ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (w.plugin, i);
        if (! lilv_port_is_a (w.plugin, port, audio) && ! lilv_port_is_a (w.plugin, port, control))
        {
            EXPECT_TRUE (lilv_port_has_property (w.plugin, port, optional))
                << "port " << lilv_node_as_string (lilv_port_get_symbol (w.plugin, port));
        }
    }
    for (auto* n : { audio, control, optional })
        lilv_node_free (n);
}

// Hosts group and list plug-ins by class and maker; an empty address <> in the Turtle reads as
// the bundle's own file.
TEST (Lv2BareHost, SaysItIsALimiterByBrasswickWithItsLicenceAndVersion)
{
    auto& w = world();
    ASSERT_NE (w.plugin, nullptr);
    EXPECT_STREQ (lilv_node_as_uri (lilv_plugin_class_get_uri (lilv_plugin_get_class (w.plugin))),
                  LV2_CORE_PREFIX "LimiterPlugin");
    auto* name = lilv_plugin_get_name (w.plugin);
    auto* maker = lilv_plugin_get_author_name (w.plugin);
    ASSERT_NE (name, nullptr);
    ASSERT_NE (maker, nullptr);
    EXPECT_STREQ (lilv_node_as_string (name), "Velmora Crestel Lite");
    EXPECT_STREQ (lilv_node_as_string (maker), "Brasswick");
    lilv_node_free (name);
    lilv_node_free (maker);

    const auto value = [&] (const char* predicate)
    {
        auto* p = lilv_new_uri (w.world, predicate);
        auto* found = lilv_world_get (w.world, lilv_plugin_get_uri (w.plugin), p, nullptr);
        lilv_node_free (p);
        std::string text = found != nullptr ? lilv_node_as_string (found) : "";
        lilv_node_free (found);
        return text;
    };
    EXPECT_EQ (value ("http://usefulinc.com/ns/doap#license"), "https://spdx.org/licenses/GPL-3.0-or-later");
    EXPECT_EQ (value (LV2_CORE__minorVersion), "2");
    EXPECT_EQ (value (LV2_CORE__microVersion), "0");

    for (const char* file : { "manifest.ttl", "dsp.ttl", "ui.ttl" })
    {
        std::ifstream in (std::string (CRESTEL_LV2_BUNDLE) + "/" + file);
        const std::string text { std::istreambuf_iterator<char> (in), {} };
        EXPECT_FALSE (text.empty()) << file;
        EXPECT_EQ (text.find ("<>"), std::string::npos) << file << " names an empty address";
    }
}

struct Case
{
    size_t block;
    bool inPlace;
};

void PrintTo (const Case& c, std::ostream* os) { *os << "blocks of " << c.block << (c.inPlace ? ", in place" : ""); }

class Lv2BareHostBlocks : public testing::TestWithParam<Case>
{
};

TEST_P (Lv2BareHostBlocks, StaysUnderTheCeilingAndEqualsTheVst3)
{
    const auto [block, inPlace] = GetParam();
    BareInstance plugin;
    ASSERT_TRUE (plugin.loaded()) << "the plug-in did not instantiate with urid:map alone";
    ASSERT_NE (plugin.control ("gain"), nullptr);
    ASSERT_NE (plugin.control ("ceiling"), nullptr);
    *plugin.control ("gain") = gainDb;
    *plugin.control ("ceiling") = ceilingDb;

    // Long enough for several of the longest blocks, each longer than any length a host with
    // options would have told the plug-in to prepare for.
    const auto input = programme (block == 1 ? 24000 : 3 * 8192 + 1000);
    const auto output = plugin.run (input, block, inPlace);

    const auto ceiling = std::pow (10.0f, ceilingDb / 20.0f);
    EXPECT_LE (peakOf (output), ceiling * 1.0001f);
    EXPECT_GT (peakOf (output), ceiling * 0.8f) << "12 dB of gain drives the programme into the ceiling";

    // The latency still reaches the host through the lv2:reportsLatency port (170 at 48 kHz).
    ASSERT_NE (plugin.control ("latency"), nullptr);
    EXPECT_EQ (*plugin.control ("latency"), 170.0f);

    const auto reference = vst3Output (input, block);
    ASSERT_EQ (reference.size(), 2u) << "crestel-vst3-blocks did not run";
    EXPECT_EQ (firstDifference (output, reference), -1) << "the LV2's output differs from the VST3's";
}

INSTANTIATE_TEST_SUITE_P (Blocks, Lv2BareHostBlocks,
                          testing::Values (Case { 1, false }, Case { 7, false }, Case { 64, false },
                                           Case { 8192, false }, Case { 7, true }, Case { 8192, true }),
                          [] (const testing::TestParamInfo<Case>& info)
                          {
                              return std::to_string (info.param.block) + (info.param.inPlace ? "_in_place" : "");
                          });

} // namespace
