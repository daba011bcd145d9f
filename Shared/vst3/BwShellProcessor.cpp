#include "BwShell.h"
#include "BwShellEditor.h"
#include "BwStandalone.h"

namespace bw
{
namespace
{
    std::unique_ptr<juce::RangedAudioParameter> makeParameter (const ParamSpec& spec)
    {
        const juce::ParameterID pid { spec.id, 1 };

        if (spec.kind == 2)
            return std::make_unique<juce::AudioParameterBool> (
                pid, spec.name, spec.def > 0.5f,
                juce::AudioParameterBoolAttributes().withCategory (juce::AudioProcessorParameter::genericParameter));

        if (spec.kind == 1)
            return std::make_unique<juce::AudioParameterChoice> (
                pid, spec.name, spec.choices, (int) spec.def,
                juce::AudioParameterChoiceAttributes().withCategory (juce::AudioProcessorParameter::genericParameter));

        juce::NormalisableRange<float> range (spec.min, spec.max, 0.0f, 1.0f);

        if (params::hasCurvedRange (spec))
            range = juce::NormalisableRange<float> (
                spec.min, spec.max,
                [spec] (float, float, float p) { return params::positionToValue (spec, p); },
                [spec] (float, float, float v) { return params::valueToPosition (spec, v); },
                [spec] (float, float, float v) { return params::legalValue (spec, v); });

        auto attributes = juce::AudioParameterFloatAttributes()
                              .withLabel (spec.unit)
                              .withCategory (juce::AudioProcessorParameter::genericParameter)
                              .withStringFromValueFunction ([] (float v, int) { return params::valueToText (v); })
                              .withValueFromStringFunction ([spec] (const juce::String& t) { return params::textToValue (spec, t); });

        return std::make_unique<juce::AudioParameterFloat> (pid, spec.name, range, spec.def, attributes);
    }
}

juce::AudioProcessor::BusesProperties ShellProcessor::busesFor (const Config& c)
{
    juce::AudioProcessor::BusesProperties buses;

    if (c.midiEffect)
        return buses;

    if (c.synth)
        return buses.withOutput ("Output", juce::AudioChannelSet::stereo(), true);

    buses = buses.withInput ("Input", juce::AudioChannelSet::stereo(), true);
    if (c.sidechain)
        buses = buses.withInput ("Sidechain", juce::AudioChannelSet::stereo(), false);
    return buses.withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

juce::AudioProcessorValueTreeState::ParameterLayout ShellProcessor::layout (const Config& config)
{
    juce::AudioProcessorValueTreeState::ParameterLayout result;
    for (const auto& spec : config.params)
        result.add (makeParameter (spec));
    return result;
}

ShellProcessor::ShellProcessor()
    : juce::AudioProcessor (busesFor (describePlugin())),
      config (describePlugin()),
      state (*this, nullptr, "BWPLUGIN", layout (config))
{
    for (const auto& spec : config.params)
        rawValues.push_back (state.getRawParameterValue (spec.id));

    values.assign (config.params.size(), 0.0f);
    timerValues.assign (config.params.size(), 0.0f);

    bypassParameter = dynamic_cast<juce::AudioParameterBool*> (state.getParameter (config.bypassId));

    for (size_t i = 0; i < config.params.size(); ++i)
        if (config.params[i].id == config.bypassId)
        {
            bypassIndex = (int) i;
            break;
        }

    engine = config.makeEngine();   // an empty factory throws std::bad_function_call: every product sets one
    startTimer (50);

    if (wrapperType == wrapperType_Standalone)
        quitOnSignals();
}

ShellProcessor::~ShellProcessor()
{
    stopTimer();
}

const juce::String ShellProcessor::getName() const { return productName; }

bool ShellProcessor::acceptsMidi() const { return config.midiEffect || config.synth || config.wantsMidi; }
bool ShellProcessor::producesMidi() const { return config.midiEffect; }
bool ShellProcessor::isMidiEffect() const { return config.midiEffect; }
juce::AudioProcessorParameter* ShellProcessor::getBypassParameter() const { return bypassParameter; }

// The window arrives with the web view; until then the plug-in runs without one.
juce::AudioProcessorEditor* ShellProcessor::createEditor() { return new ShellEditor (*this); }
bool ShellProcessor::hasEditor() const { return true; }

int ShellProcessor::getNumPrograms() { return 1; }
int ShellProcessor::getCurrentProgram() { return 0; }
void ShellProcessor::setCurrentProgram (int) {}
const juce::String ShellProcessor::getProgramName (int) { return {}; }
void ShellProcessor::changeProgramName (int, const juce::String&) {}

bool ShellProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const bool outMonoOrStereo = out == mono || out == stereo;

    if (config.midiEffect)
        return out.size() == 0 && in.size() == 0;

    if (config.synth)
        return outMonoOrStereo && in.size() == 0;

    if (! outMonoOrStereo)
        return false;

    if (! (in == out || (in == mono && out == stereo)))
        return false;

    if (layouts.inputBuses.size() > 1)
    {
        const auto side = layouts.inputBuses.getReference (1);
        if (side.size() > 0 && side != mono && side != stereo)
            return false;
    }

    return true;
}

} // namespace bw
