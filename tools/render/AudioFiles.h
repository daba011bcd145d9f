#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <string>

namespace render
{

/** A whole audio file in memory. */
struct Audio
{
    juce::AudioBuffer<float> samples;   // one channel per file channel
    double rate = 48000.0;              // sample rate in Hz
    int bits = 24;                      // the file's sample depth; 32 for floating point
};

/** Reads a mono or stereo file in any of JUCE's basic formats; on failure returns false with a
    one-line `error` naming the file. */
bool readAudio (const juce::File& file, Audio& out, std::string& error);

/** The output format an extension asks for, or null when it is neither WAV nor FLAC. */
juce::AudioFormat* outputFormatFor (const juce::File& file);

/** Checks that `bits` can be written in `file`'s format; sets `error` when not. */
bool checkOutputFormat (const juce::File& file, int bits, std::string& error);

/** Writes `audio` (16-bit with TPDF dither from a fixed seed, 24-bit rounded, 32-bit float) into a
    temporary file beside `file` and renames it over `file` once complete; nothing is left behind
    on failure. */
bool writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits,
                 std::string& error);

} // namespace render
