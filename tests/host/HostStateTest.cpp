// Damaged and hostile state blocks handed to the built plug-in as a host hands over a project's
// saved state: each call returns (a watchdog ends the run if one never does), the block is
// ignored, and the plug-in carries on with the values it had.

#include "LoadedPlugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace
{

using host::Format;

constexpr int blockSize = 512;
constexpr double rate = 48000.0;

/** Ends the whole run when a call has not returned after a minute: a plug-in stuck in a loop cannot
    be unloaded, so the test cannot go on. A minute is far beyond what any of these calls takes on
    a busy machine; only a hang reaches it. */
class Watchdog
{
public:
    explicit Watchdog (std::string what) : label (std::move (what)), thread ([this] { watch(); }) {}

    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            done = true;
        }
        wake.notify_all();
        thread.join();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock (mutex);
        if (! wake.wait_for (lock, std::chrono::minutes (1), [this] { return done; }))
        {
            std::fprintf (stderr, "FAILED: %s did not return within a minute\n", label.c_str());
            std::fflush (stderr);
            ::_exit (1);
        }
    }

    std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;
};

juce::MemoryBlock wrap (const std::string& xml)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    out.writeInt ((int) xml.size());
    out.write (xml.data(), xml.size());
    return block;
}

/** The host's own state for the instance with `block` in place of the plug-in's saved one. JUCE's
    VST3 host keeps the component's state as base64 text in an XML document of its own; its LV2
    host keeps a Turtle document in which JUCE's LV2 wrapper stores its block as base64 text. */
juce::MemoryBlock hostStateWith (Format format, const juce::MemoryBlock& saved, const juce::MemoryBlock& block)
{
    if (format == Format::vst3)
    {
        auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        if (xml == nullptr || xml->getChildByName ("IComponent") == nullptr)
            return {};
        auto* component = xml->getChildByName ("IComponent");
        component->deleteAllChildElements();
        component->addTextElement (block.toBase64Encoding());
        juce::MemoryBlock out;
        juce::AudioProcessor::copyXmlToBinary (*xml, out);
        return out;
    }

    // The wrapper's base64 text is the one literal that starts with the saved block's length and a dot.
    auto turtle = saved.toString();
    const auto quoted = turtle.fromFirstOccurrenceOf ("StateString", false, false).fromFirstOccurrenceOf ("\"", false, false);
    const auto literal = quoted.upToFirstOccurrenceOf ("\"", false, false);
    juce::MemoryBlock check;
    if (literal.isEmpty() || ! check.fromBase64Encoding (literal))
        return {};
    turtle = turtle.replace ("\"" + literal + "\"", "\"" + block.toBase64Encoding() + "\"");
    return juce::MemoryBlock (turtle.toRawUTF8(), turtle.getNumBytesAsUTF8());
}

float gainOf (juce::AudioPluginInstance& p)
{
    auto* param = host::findParameter (p, "GAIN");
    return param != nullptr ? param->getText (param->getValue(), 100).getFloatValue() : -1000.0f;
}

struct Hostile
{
    const char* label;
    juce::MemoryBlock block;
};

std::vector<Hostile> hostileBlocks()
{
    std::vector<Hostile> cases;
    // A processing instruction, then text, inside an element: JUCE's XML reader never returned.
    cases.push_back ({ "instruction before text", wrap ("<BW><?x?>b") });
    cases.push_back ({ "instruction between text", wrap ("<BW>a<?x?>b</BW>") });
    // 40,000 levels: JUCE's reader recursed once per level and overflowed the stack.
    std::string deep;
    for (int i = 0; i < 40000; ++i)
        deep += "<BWPLUGIN>";
    for (int i = 0; i < 40000; ++i)
        deep += "</BWPLUGIN>";
    cases.push_back ({ "40,000 levels deep", wrap (deep) });
    return cases;
}

class HostStateTest : public testing::TestWithParam<std::tuple<Format, int>>
{
protected:
    Format format() const { return std::get<0> (GetParam()); }
    Hostile hostile() const { return hostileBlocks()[(size_t) std::get<1> (GetParam())]; }
};

TEST_P (HostStateTest, AHostileBlockIsIgnoredAndTheCallReturns)
{
    juce::String error;
    auto plugin = host::load (format(), rate, blockSize, error);
    ASSERT_NE (plugin, nullptr) << error;
    ASSERT_TRUE (host::prepareStereo (*plugin, rate, blockSize));

    auto* gain = host::findParameter (*plugin, "GAIN");
    ASSERT_NE (gain, nullptr);
    gain->setValueNotifyingHost (0.75f);
    host::process (*plugin, { std::vector<float> (blockSize), std::vector<float> (blockSize) }, blockSize);
    const float before = gainOf (*plugin);

    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);

    const auto k = hostile();
    const auto state = hostStateWith (format(), saved, k.block);
    ASSERT_GT (state.getSize(), 0u) << "the host's state has no block to replace";
    {
        const Watchdog watchdog (std::string (host::formatName (format())) + " setStateInformation with " + k.label);
        plugin->setStateInformation (state.getData(), (int) state.getSize());
    }
    host::process (*plugin, { std::vector<float> (blockSize), std::vector<float> (blockSize) }, blockSize);
    EXPECT_FLOAT_EQ (gainOf (*plugin), before);

    // Its own state still comes back afterwards.
    auto fresh = host::load (format(), rate, blockSize, error);
    ASSERT_NE (fresh, nullptr) << error;
    ASSERT_TRUE (host::prepareStereo (*fresh, rate, blockSize));
    fresh->setStateInformation (saved.getData(), (int) saved.getSize());
    host::process (*fresh, { std::vector<float> (blockSize), std::vector<float> (blockSize) }, blockSize);
    EXPECT_FLOAT_EQ (gainOf (*fresh), before);
}

/** The component state inside JUCE's VST3 host state, or nothing. */
juce::MemoryBlock vst3Component (const juce::MemoryBlock& saved)
{
    juce::MemoryBlock component;
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize()))
        if (auto* c = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (c->getAllSubText());
    return component;
}

// JUCE's VST3 wrapper ends the plug-in's block with a trailer of its own: a zero, its private
// data, that data's size and "JUCEPrivateData". A trailer whose size is larger than the block made
// the wrapper's sizes wrap, and the plug-in was handed a length the block did not give: with this
// one, exactly the length of the state in front, which was then applied.
TEST (HostStateVst3, ABlockWhoseTrailerClaimsMoreThanItHoldsIsIgnored)
{
    juce::String error;
    auto plugin = host::load (Format::vst3, rate, blockSize, error);
    ASSERT_NE (plugin, nullptr) << error;
    ASSERT_TRUE (host::prepareStereo (*plugin, rate, blockSize));
    host::findParameter (*plugin, "GAIN")->setValueNotifyingHost (0.75f);
    host::process (*plugin, { std::vector<float> (blockSize), std::vector<float> (blockSize) }, blockSize);
    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);

    const auto component = vst3Component (saved);
    const std::string magic = "JUCEPrivateData";
    ASSERT_GT (component.getSize(), magic.size() + 16);
    const auto* bytes = static_cast<const char*> (component.getData());
    ASSERT_EQ (std::string (bytes + component.getSize() - magic.size(), magic.size()), magic);
    const auto privateSize = (size_t) juce::ByteOrder::littleEndianInt64 (bytes + component.getSize() - magic.size() - 8);
    const auto stateSize = component.getSize() - magic.size() - 8 - privateSize - 8;
    ASSERT_LT (stateSize, component.getSize());

    // The state, then a trailer whose size makes the wrapper's arithmetic land on stateSize + 2^64 - 2^32.
    juce::MemoryBlock lying (bytes, stateSize);
    const auto claimed = juce::ByteOrder::swapIfBigEndian ((juce::uint64) 0xfffffff8u);
    lying.append (&claimed, sizeof (claimed));
    lying.append (magic.data(), magic.size());

    auto fresh = host::load (Format::vst3, rate, blockSize, error);
    ASSERT_NE (fresh, nullptr) << error;
    ASSERT_TRUE (host::prepareStereo (*fresh, rate, blockSize));
    const float before = gainOf (*fresh);
    ASSERT_NE (before, gainOf (*plugin));
    const auto state = hostStateWith (Format::vst3, saved, lying);
    {
        const Watchdog watchdog ("VST3 setStateInformation with a trailer claiming more than the block");
        fresh->setStateInformation (state.getData(), (int) state.getSize());
    }
    host::process (*fresh, { std::vector<float> (blockSize), std::vector<float> (blockSize) }, blockSize);
    EXPECT_FLOAT_EQ (gainOf (*fresh), before);

    // The whole component state, trailer and all, is taken.
    const auto whole = hostStateWith (Format::vst3, saved, component);
    fresh->setStateInformation (whole.getData(), (int) whole.getSize());
    host::process (*fresh, { std::vector<float> (blockSize), std::vector<float> (blockSize) }, blockSize);
    EXPECT_FLOAT_EQ (gainOf (*fresh), gainOf (*plugin));
}

std::string caseLabel (const testing::TestParamInfo<std::tuple<Format, int>>& info)
{
    static const char* const names[] = { "InstructionBeforeText", "InstructionBetweenText", "FortyThousandLevels" };
    return std::string (host::formatName (std::get<0> (info.param))) + "_" + names[std::get<1> (info.param)];
}

INSTANTIATE_TEST_SUITE_P (FormatsAndBlocks, HostStateTest,
                          testing::Combine (testing::Values (Format::vst3, Format::lv2), testing::Range (0, 3)), caseLabel);

} // namespace
