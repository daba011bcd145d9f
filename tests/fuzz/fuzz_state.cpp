// Any bytes as the host's saved state: the product takes them or ignores them, can save again,
// and its next block of audio is finite. A block the state reader accepts reads back to the same
// elements once JUCE has written it out again.

#include "BwShell.h"
#include "BwStateXml.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{

constexpr int blockSize = 64;

// Deliberately kept to the end of the run: JUCE's message manager must outlive every processor.
juce::ScopedJuceInitialiser_GUI* juceRuntime = nullptr;

/** A fixed stereo signal near full scale, so the limiter has work to do. */
void fillSignal (juce::AudioBuffer<float>& buffer)
{
    juce::Random random (1);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (ch, i, 1.4f * std::sin (0.07f * (float) (i + 13 * ch)) + 0.2f * (random.nextFloat() - 0.5f));
}

/** The same tags, attributes (in order) and child elements; text is left out, as writing joins
    neighbouring text and CDATA, and reading turns a carriage return into a line feed. */
bool sameElements (const juce::XmlElement& a, const juce::XmlElement& b)
{
    if (a.getTagName() != b.getTagName() || a.getNumAttributes() != b.getNumAttributes())
        return false;
    for (int i = 0; i < a.getNumAttributes(); ++i)
        if (a.getAttributeName (i) != b.getAttributeName (i) || a.getAttributeValue (i) != b.getAttributeValue (i))
            return false;

    const auto* x = a.getFirstChildElement();
    const auto* y = b.getFirstChildElement();
    for (;;)
    {
        while (x != nullptr && x->isTextElement()) x = x->getNextElement();
        while (y != nullptr && y->isTextElement()) y = y->getNextElement();
        if (x == nullptr || y == nullptr)
            return x == y;
        if (! sameElements (*x, *y))   // at most bw::maxStateDepth levels
            return false;
        x = x->getNextElement();
        y = y->getNextElement();
    }
}

void checkReadsBack (const std::uint8_t* data, std::size_t size)
{
    const auto xml = bw::readStateBlock (data, size);
    if (xml == nullptr)
        return;
    // Written with line breaks: the single-line form passes a null line ending to strlen for an
    // element with children that follows text (JUCE's writer; a saved state holds no text).
    const auto text = xml->toString (juce::XmlElement::TextFormat()).toStdString();
    const auto again = bw::readStateXml (text.data(), text.size());
    if (again == nullptr || ! sameElements (*xml, *again))
    {
        std::fprintf (stderr, "the state reader's element did not read back after writing:\n%s\n", text.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > (std::size_t) std::numeric_limits<int>::max())
        return 0;

    checkReadsBack (data, size);

    bw::ShellProcessor processor;
    processor.prepareToPlay (48000.0, blockSize);
    processor.setStateInformation (data, (int) size);

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    if (saved.isEmpty())
    {
        std::fprintf (stderr, "getStateInformation wrote nothing\n");
        std::abort();
    }

    juce::AudioBuffer<float> buffer (2, blockSize);
    fillSignal (buffer);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < blockSize; ++i)
            if (! std::isfinite (buffer.getSample (ch, i)))
            {
                std::fprintf (stderr, "non-finite output at channel %d, sample %d\n", ch, i);
                std::abort();
            }

    processor.releaseResources();
    return 0;
}
