#include "BwShell.h"
#include "BwExact.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

// The real product processor with processBlock running without pause on a thread of its own,
// while this (the message) thread calls everything the editor and the host may call beside it.
// Built under ThreadSanitizer this is the race check; in other builds a stress test.

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double runSeconds = 3.0;

// Loud noise over a low tone, from a fixed seed, so the limiter works hard throughout.
juce::AudioBuffer<float> makeSignal (int numSamples)
{
    juce::AudioBuffer<float> signal (2, numSamples);
    juce::Random random (8081);
    for (int i = 0; i < numSamples; ++i)
    {
        const float tone = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 55.0 * i / sampleRate);
        for (int c = 0; c < 2; ++c)
            signal.setSample (c, i, tone + 0.4f * (random.nextFloat() * 2.0f - 1.0f));
    }
    return signal;
}

// What the audio thread saw, read once it has stopped.
struct AudioResult
{
    long long blocks = 0;
    long long nonFinite = 0;
    float largest = 0.0f;
};

void runAudio (bw::ShellProcessor& processor, const juce::AudioBuffer<float>& signal,
               const std::atomic<bool>& stop, AudioResult& result)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    int position = 0;

    while (! stop.load())
    {
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, signal, c, position, blockSize);
        position = (position + blockSize) % (signal.getNumSamples() - blockSize);

        processor.processBlock (buffer, midi);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
            {
                const float y = buffer.getSample (c, i);
                if (! std::isfinite (y))
                    ++result.nonFinite;
                else
                    result.largest = juce::jmax (result.largest, std::abs (y));
            }

        ++result.blocks;
    }
}

// Messages as the face sends them, with a few it never should.
juce::var faceMessage (int round)
{
    switch (round % 6)
    {
        case 0:  return juce::JSON::parse (R"({"type":"resetMeter"})");
        case 1:  return juce::JSON::parse (R"({"type":"set","k":"match","v":true})");
        case 2:  return juce::JSON::parse (R"({"type":"set","k":"match","v":false})");
        case 3:  return juce::JSON::parse (R"({"type":"unknown","k":[1,2,3]})");
        case 4:  return juce::var ("resetMeter");
        default: return {};
    }
}

float plainValue (bw::ShellProcessor& processor, const char* id)
{
    return processor.state.getRawParameterValue (id)->load();
}

TEST (Concurrency, ProcessBlockBesideTheEditorAndHostOperations)
{
    bw::ShellProcessor processor;
    processor.setPlayConfigDetails (2, 2, sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    auto* gain = processor.state.getParameter ("gain");
    auto* ceiling = processor.state.getParameter ("ceiling");
    auto* bypass = processor.state.getParameter ("bypass");
    ASSERT_NE (gain, nullptr);
    ASSERT_NE (ceiling, nullptr);
    ASSERT_NE (bypass, nullptr);

    // A state saved before the audio starts, restored again and again while it runs.
    gain->setValueNotifyingHost (gain->convertTo0to1 (12.0f));
    ceiling->setValueNotifyingHost (ceiling->convertTo0to1 (-3.0f));
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    ASSERT_GT (saved.getSize(), 8u);
    const float savedGain = plainValue (processor, "gain");
    const float savedCeiling = plainValue (processor, "ceiling");

    const auto signal = makeSignal ((int) sampleRate * 2);
    std::atomic<bool> stop { false };
    AudioResult audio;
    std::thread audioThread ([&] { runAudio (processor, signal, stop, audio); });

    juce::Random random (4242);
    std::vector<float> settings (processor.config.params.size());
    long long rounds = 0;
    int badReports = 0, badRestores = 0, emptySaves = 0, badTails = 0;
    const double end = juce::Time::getMillisecondCounterHiRes() + runSeconds * 1000.0;

    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        // The processor's own timer (idle, latency) and the parameter tree's flush run here.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        juce::DynamicObject::Ptr report = new juce::DynamicObject();
        processor.engine->report (*report);
        if (report->getProperty ("type").toString() != "meter" || ! report->hasProperty ("gr"))
            ++badReports;

        processor.engine->message (faceMessage ((int) rounds));

        processor.snapshot (settings.data());
        processor.engine->idle (settings.data());
        juce::ignoreUnused (processor.engine->latencySamples());

        juce::MemoryBlock block;
        processor.getStateInformation (block);
        if (block.getSize() <= 8)
            ++emptySaves;

        if (rounds % 4 == 0)
        {
            processor.setStateInformation (saved.getData(), (int) saved.getSize());
            if (! bw::exactlyEqual (plainValue (processor, "gain"), savedGain) || ! bw::exactlyEqual (plainValue (processor, "ceiling"), savedCeiling))
                ++badRestores;
        }
        else if (rounds % 4 == 2)
        {
            processor.setStateInformation (block.getData(), (int) block.getSize());
        }

        gain->setValueNotifyingHost (random.nextFloat());
        ceiling->setValueNotifyingHost (random.nextFloat());
        if (rounds % 8 == 0)
            bypass->setValueNotifyingHost (bypass->getValue() > 0.5f ? 0.0f : 1.0f);

        if (! std::isfinite (processor.getTailLengthSeconds()))
            ++badTails;

        ++rounds;
    }

    stop.store (true);
    audioThread.join();

    RecordProperty ("blocks", std::to_string (audio.blocks));
    RecordProperty ("rounds", std::to_string (rounds));

    EXPECT_GT (audio.blocks, 0);
    EXPECT_GT (rounds, 0);
    EXPECT_EQ (audio.nonFinite, 0);
    // The ceiling is at most 0 dB and the dry signal (while bypassed) stays under 1.
    EXPECT_LE (audio.largest, 1.0f + 1.0e-3f);
    EXPECT_EQ (badReports, 0);
    EXPECT_EQ (badRestores, 0);
    EXPECT_EQ (emptySaves, 0);
    EXPECT_EQ (badTails, 0);
}

} // namespace
