#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>
#include <vector>

namespace render
{

/** Bytes of a file's header to read differently from what the file holds. */
struct HeaderPatch
{
    int64_t at = 0;                 // position in the file
    std::vector<uint8_t> bytes;     // what to read there instead
};

/** What a look at a file's header found. */
struct HeaderFacts
{
    std::vector<HeaderPatch> patches;   // sizes of a streamed WAV or RF64 file, set to the audio it holds
    int64_t flacSamples = -1;           // the samples a FLAC file decodes to, when its header says otherwise
};

/** Checks that a WAV, RF64, AIFF or FLAC file holds all the audio its header promises. A file cut
    short (a copy stopped part way, a download broken off) otherwise reads as its audio followed by
    silence. Returns false with a one-line `error` naming the file when the audio chunk runs past
    the end of the file, or a FLAC file decodes to fewer samples than its stream information
    promises. A WAV or RF64 file written to a pipe, whose sizes say "unknown" (0xFFFFFFFF, or 0 in
    RF64), is read to its end through `facts.patches`; a FLAC file holding more samples than its
    header says is read to its end through `facts.flacSamples`. */
bool checkDeclaredLength (const juce::File& file, HeaderFacts& facts, std::string& error);

/** A file read with some of its bytes replaced, so JUCE's readers see a streamed file's true sizes. */
class PatchedInput : public juce::InputStream
{
public:
    PatchedInput (std::unique_ptr<juce::InputStream> source, std::vector<HeaderPatch> patches);

    juce::int64 getTotalLength() override { return in->getTotalLength(); }
    bool isExhausted() override { return in->isExhausted(); }
    int read (void* dest, int bytes) override;
    juce::int64 getPosition() override { return in->getPosition(); }
    bool setPosition (juce::int64 pos) override { return in->setPosition (pos); }

private:
    std::unique_ptr<juce::InputStream> in;
    std::vector<HeaderPatch> patches;
};

} // namespace render
