#pragma once

#include "BwConfig.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace bw
{

/** The product's name as the host and the stand-alone application show it (given by the build). */
inline constexpr const char* productName = BW_PRODUCT_NAME;
/** The product's version (given by the build). */
inline constexpr const char* productVersion = BW_PRODUCT_VERSION;

/** The family's audio processor: buses, parameters and engine all come from describePlugin(). */
class ShellProcessor : public juce::AudioProcessor,
                       private juce::Timer
{
public:
    ShellProcessor();
    ~ShellProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maxBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorParameter* getBypassParameter() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& name) override;
    void getStateInformation (juce::MemoryBlock& dest) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** The host parameters for a description, one per entry, in order. */
    static juce::AudioProcessorValueTreeState::ParameterLayout layout (const Config& config);

    /** Copies every parameter's current plain value into `dest` (one per description entry). */
    void snapshot (float* dest) const;

    /** The longest face text kept, in characters. */
    static constexpr int maxFaceText = 8000;

    const Config config;
    juce::AudioProcessorValueTreeState state;
    std::unique_ptr<Engine> engine;

    std::atomic<float> peak { 0.0f };
    std::atomic<float> rms { 0.0f };
    std::atomic<float> bpm { 120.0f };
    std::atomic<bool> playing { false };
    std::atomic<bool> hasPosition { false };
    std::atomic<double> ppq { 0.0 };
    std::atomic<int> stateGeneration { 0 };
    std::atomic<double> windowScale { 0.0 };

    std::vector<std::atomic<float>*> rawValues;
    std::vector<float> values;
    juce::AudioParameterBool* bypassParameter = nullptr;
    int bypassIndex = -1;

    juce::CriticalSection faceLock;
    juce::String faceText;

private:
    static BusesProperties busesFor (const Config& config);
    void keepMissingValues (juce::XmlElement& root) const;
    void timerCallback() override;
    HostInfo readPosition();
    void runMidi (juce::MidiBuffer& midi, int numSamples);
    void runPiece (juce::AudioBuffer<float>& buffer, int n, int start, int numSamples,
                   const HostInfo& host, float& blockPeak, double& sumSquares);
    bool bypassOn() const;

    juce::AudioBuffer<float> dryBuffer;
    juce::AudioBuffer<float> sideBuffer;
    juce::AudioBuffer<float> dryDelay;
    int delayWrite = 0;
    float crossfade = 0.0f;
    float crossfadeStep = 0.001f;
    std::atomic<bool> prepared { false };   // written while preparing, read by the timer

    std::vector<float> timerValues;   // the timer's own settings snapshot (message thread only)

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShellProcessor)
};

} // namespace bw
