#include "BwStandalone.h"
#include "TestDescription.h"
#include "TestHost.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace
{

class ProcessorTest : public testing::Test
{
protected:
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

TEST_F (ProcessorTest, HostSeesTheDescriptionsParametersInOrder)
{
    auto c = gainDescription (calls);
    c.params.push_back (continuous ("level", -24, 0, 0, "dB"));
    ScopedDescription scope (c);
    bw::ShellProcessor p;

    const auto& list = p.getParameters();
    ASSERT_EQ (list.size(), (int) c.params.size());
    for (int i = 0; i < list.size(); ++i)
    {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (list[i]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->getParameterID(), c.params[(size_t) i].id);
        EXPECT_EQ (withId->getName (100), c.params[(size_t) i].name);
        EXPECT_EQ (withId->getVersionHint(), 1);
        EXPECT_TRUE (withId->isAutomatable());
        EXPECT_FALSE (withId->isMetaParameter());
    }
    EXPECT_EQ (p.rawValues.size(), c.params.size());
    EXPECT_FLOAT_EQ (p.rawValues[0]->load(), 0.0f);
    EXPECT_FLOAT_EQ (p.rawValues[1]->load(), 1000.0f);
    EXPECT_EQ (p.values.size(), c.params.size());
    EXPECT_NE (p.engine, nullptr);
    EXPECT_EQ (p.getName(), "Velmora Crestel Lite");
}

TEST_F (ProcessorTest, ParameterKindsDefaultsAndRanges)
{
    bw::Config c;
    c.params = { toggle ("half", 0.5f), toggle ("above", 0.51f), continuous ("freq", 20, 20000, 1000, "Hz"),
                 continuous ("gain", -12, 12, 0, "dB") };
    bw::ParamSpec choice;
    choice.id = "mode";
    choice.name = "Mode";
    choice.kind = 1;
    choice.max = 3;
    choice.def = 2.9f;
    choice.choices = { "A", "B", "C", "D" };
    c.params.push_back (choice);
    c.makeEngine = [calls = calls] { return std::make_unique<GainEngine> (calls); };
    ScopedDescription scope (c);
    bw::ShellProcessor p;

    auto* half = dynamic_cast<juce::AudioParameterBool*> (p.state.getParameter ("half"));
    auto* above = dynamic_cast<juce::AudioParameterBool*> (p.state.getParameter ("above"));
    ASSERT_TRUE (half != nullptr && above != nullptr);
    EXPECT_FALSE (half->get());
    EXPECT_TRUE (above->get());

    auto* mode = dynamic_cast<juce::AudioParameterChoice*> (p.state.getParameter ("mode"));
    ASSERT_NE (mode, nullptr);
    EXPECT_EQ (mode->getIndex(), 2);
    EXPECT_EQ (mode->getCurrentValueAsText(), "C");

    auto* freq = dynamic_cast<juce::AudioParameterFloat*> (p.state.getParameter ("freq"));
    auto* gain = dynamic_cast<juce::AudioParameterFloat*> (p.state.getParameter ("gain"));
    ASSERT_TRUE (freq != nullptr && gain != nullptr);
    EXPECT_NEAR (freq->getNormalisableRange().convertFrom0to1 (0.5f), 632.456f, 0.01f);   // logarithmic
    EXPECT_FLOAT_EQ (gain->getNormalisableRange().convertFrom0to1 (0.5f), 0.0f);          // straight line
    EXPECT_EQ (freq->getLabel(), "Hz");
    juce::AudioProcessorParameter& freqParam = *freq;
    juce::AudioProcessorParameter& gainParam = *gain;
    EXPECT_EQ (freqParam.getText (freqParam.getValue(), 10), "1000");
    EXPECT_EQ (gainParam.getText (gain->convertTo0to1 (-3.25f), 10), "-3.25");
    EXPECT_NEAR (freqParam.getValueForText ("1.5k"), freq->convertTo0to1 (1500.0f), 1.0e-6f);
}

TEST_F (ProcessorTest, BypassParameterAndIndex)
{
    struct Case { const char* bypassId; bool toggleThere; int index; bool hasParameter; };
    const Case cases[] = {
        { "bypass", true, 2, true },
        { "gain", false, 0, false },      // names a parameter that is not a toggle
        { "none", false, -1, false },     // names nothing
    };
    for (const auto& k : cases)
    {
        auto c = gainDescription (calls);
        c.bypassId = k.bypassId;
        ScopedDescription scope (c);
        bw::ShellProcessor p;
        EXPECT_EQ (p.bypassIndex, k.index) << k.bypassId;
        EXPECT_EQ (p.getBypassParameter() != nullptr, k.hasParameter) << k.bypassId;
        if (k.hasParameter)
        {
            EXPECT_EQ (p.getBypassParameter(), p.getParameters()[2]);
        }
    }
}

TEST_F (ProcessorTest, EmptyFactoryThrows)
{
    auto c = gainDescription (calls);
    c.makeEngine = nullptr;
    ScopedDescription scope (c);
    EXPECT_THROW (bw::ShellProcessor p, std::bad_function_call);
}

TEST_F (ProcessorTest, ProgramsAndMidiFlags)
{
    {
        ScopedDescription scope (gainDescription (calls));
        bw::ShellProcessor p;
        EXPECT_EQ (p.getNumPrograms(), 1);
        EXPECT_EQ (p.getCurrentProgram(), 0);
        for (int index : { -1, 0, 5 })
        {
            p.setCurrentProgram (index);
            p.changeProgramName (index, "x");
            EXPECT_EQ (p.getProgramName (index), juce::String());
        }
        EXPECT_EQ (p.getCurrentProgram(), 0);
        EXPECT_FALSE (p.acceptsMidi());
        EXPECT_FALSE (p.producesMidi());
        EXPECT_FALSE (p.isMidiEffect());
        EXPECT_DOUBLE_EQ (p.getTailLengthSeconds(), 0.25);
    }

    struct Case { bool wantsMidi, synth, midiEffect, accepts, produces; };
    for (const auto& k : { Case { true, false, false, true, false }, Case { false, true, false, true, false },
                           Case { false, false, true, true, true } })
    {
        auto c = gainDescription (calls);
        c.wantsMidi = k.wantsMidi;
        c.synth = k.synth;
        c.midiEffect = k.midiEffect;
        ScopedDescription scope (c);
        bw::ShellProcessor p;
        EXPECT_EQ (p.acceptsMidi(), k.accepts);
        EXPECT_EQ (p.producesMidi(), k.produces);
        EXPECT_EQ (p.isMidiEffect(), k.produces);
    }
}

// Bus layouts: main input, main output and an optional side-chain, for each kind of description.
struct LayoutCase
{
    const char* label;
    int kind;   // 0 effect, 1 effect with side-chain, 2 synth, 3 MIDI effect
    juce::AudioChannelSet in, out;
    std::optional<juce::AudioChannelSet> side;
    bool accepted;
};

void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.label; }

class BusLayoutTest : public ProcessorTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P (BusLayoutTest, Answer)
{
    const auto& k = GetParam();
    auto c = gainDescription (calls);
    c.sidechain = k.kind == 1;
    c.synth = k.kind == 2;
    c.midiEffect = k.kind == 3;
    ScopedDescription scope (c);
    bw::ShellProcessor p;

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (k.in);
    if (k.side)
        layout.inputBuses.add (*k.side);
    layout.outputBuses.add (k.out);
    EXPECT_EQ (p.isBusesLayoutSupported (layout), k.accepted) << k.label;
}

const auto mono = juce::AudioChannelSet::mono();
const auto stereo = juce::AudioChannelSet::stereo();
const auto none = juce::AudioChannelSet::disabled();

std::string layoutName (const testing::TestParamInfo<LayoutCase>& tp)
{
    auto name = juce::String (tp.param.label).retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    return (name + juce::String (tp.index)).toStdString();
}

INSTANTIATE_TEST_SUITE_P (Layouts, BusLayoutTest, testing::Values (
    LayoutCase { "mono in, mono out", 0, mono, mono, {}, true },
    LayoutCase { "stereo in, stereo out", 0, stereo, stereo, {}, true },
    LayoutCase { "mono in, stereo out", 0, mono, stereo, {}, true },
    LayoutCase { "stereo in, mono out", 0, stereo, mono, {}, false },
    LayoutCase { "no input, stereo out (effect)", 0, none, stereo, {}, false },
    LayoutCase { "no input, stereo out (synth)", 2, none, stereo, {}, true },
    LayoutCase { "stereo in (synth)", 2, stereo, stereo, {}, false },
    LayoutCase { "5.1 out (effect)", 0, juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), {}, false },
    LayoutCase { "5.1 out (synth)", 2, none, juce::AudioChannelSet::create5point1(), {}, false },
    LayoutCase { "side-chain disabled", 1, stereo, stereo, none, true },
    LayoutCase { "side-chain mono", 1, stereo, stereo, mono, true },
    LayoutCase { "side-chain stereo", 1, stereo, stereo, stereo, true },
    LayoutCase { "side-chain four channels", 1, stereo, stereo, juce::AudioChannelSet::discreteChannels (4), false },
    LayoutCase { "MIDI effect, no audio", 3, none, none, {}, true },
    LayoutCase { "MIDI effect, stereo out", 3, none, stereo, {}, false }), layoutName);

TEST (StandaloneSettings, NameVersionAndSettingsFile)
{
    const auto s = bw::standaloneSettings();
    EXPECT_EQ (s.applicationName, "Velmora Crestel Lite");
    EXPECT_EQ (s.applicationVersion, "0.2.0");
    EXPECT_TRUE (s.moreThanOneInstanceAllowed);
    EXPECT_EQ (s.storage.filenameSuffix, ".settings");
    EXPECT_EQ (s.storage.osxLibrarySubFolder, "Application Support");
    EXPECT_FALSE (s.storage.commonToAllUsers);
    EXPECT_EQ (s.storage.getDefaultFile().getFileName(), "Velmora Crestel Lite.settings");
    EXPECT_EQ (s.storage.getDefaultFile().getParentDirectory(),
               juce::File ("~/.config"));
}

} // namespace
