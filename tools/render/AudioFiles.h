#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace render
{

class UnfinishedFile;

/** Audio read a block at a time from its start, as often as a render needs: a file opened afresh
    for every pass, or audio already in memory. */
class AudioSource
{
public:
    virtual ~AudioSource() = default;

    /** Goes back to the first sample; false with a one-line `error` when the file cannot be read again. */
    virtual bool rewind (std::string& error) = 0;

    /** Reads the next `n` samples (no more than are left) into the first `n` of each channel of
        `into`; false with a one-line `error` when they cannot be read. */
    virtual bool read (juce::AudioBuffer<float>& into, int n, std::string& error) = 0;

    int channels = 2;        // 1 or 2
    double rate = 48000.0;   // sample rate in Hz
    int bits = 24;           // the file's sample depth; 32 for floating point
    int64_t length = 0;      // samples per channel
};

/** Opens a mono or stereo file in any of JUCE's basic formats; on failure returns null with a
    one-line `error` naming the file. */
std::unique_ptr<AudioSource> openAudio (const juce::File& file, std::string& error);

/** Audio held in memory (the demo loop) as a source. */
std::unique_ptr<AudioSource> memorySource (std::vector<std::vector<float>> channels, double rate, int bits);

/** The output format an extension asks for, or null when it is neither WAV nor FLAC. */
juce::AudioFormat* outputFormatFor (const juce::File& file);

/** Checks that `bits` can be written in `file`'s format; sets `error` when not. */
bool checkOutputFormat (const juce::File& file, int bits, std::string& error);

/** Writes audio a block at a time (16-bit with TPDF dither from a fixed seed, 24-bit rounded,
    32-bit float) into a temporary file beside `file`, renamed over `file` by commit(); a writer
    dropped before then, or a run interrupted, leaves nothing behind. */
class AudioWriter
{
public:
    AudioWriter();
    ~AudioWriter();

    /** Creates the temporary file; false with a one-line `error` when it cannot be written. */
    bool open (const juce::File& file, double rate, int channels, int bits, std::string& error);

    /** Writes the first `n` samples of each channel. */
    bool write (const float* const* channels, int n, std::string& error);

    /** Completes the file and puts it in place. */
    bool commit (std::string& error);

private:
    struct State;
    std::unique_ptr<State> s;
};

} // namespace render
