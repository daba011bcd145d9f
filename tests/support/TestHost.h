#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace testsupport
{

/** A play head whose answer each test sets. */
struct FakePlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    juce::Optional<PositionInfo> position;
};

/** Sets a parameter to a plain value, as a host would through its normalised value. */
void setPlain (juce::AudioProcessor& p, const juce::String& id, float plainValue);

} // namespace testsupport
