#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <string>
#include <vector>

namespace rendertest
{

/** What a run of the program left: its exit code, its output streams. */
struct Run
{
    int exitCode = -1;
    std::string out;   // stdout
    std::string err;   // stderr
    long peakKb = 0;   // the largest resident set the program reached, in kilobytes
};

/** Runs the built crestel-render with `args` in folder `dir` and waits for it. */
Run runRender (const juce::File& dir, const std::vector<std::string>& args);

/** Starts the built crestel-render with `args` in folder `dir`, its output streams thrown away;
    returns its process id, or -1. */
int startRender (const juce::File& dir, const std::vector<std::string>& args);

/** Audio read back from a file, with the file's own description. */
struct FileAudio
{
    juce::AudioBuffer<float> samples;   // the file's samples
    double rate = 0.0;                  // its sample rate
    int bits = 0;                       // its bits per sample
    bool isFloat = false;               // stored as floating point
};

/** Reads a file with JUCE's basic formats; false when it cannot be read. */
bool readFile (const juce::File& file, FileAudio& out);

/** Writes `audio` to a WAV, FLAC or AIFF file (by extension) at `bits` (32 for float). */
void writeFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits);

/** The JSON objects printed one per line. */
std::vector<juce::var> jsonLines (const std::string& text);

/** The names of the files in `dir`, sorted. */
std::vector<std::string> filesIn (const juce::File& dir);

/** Music-like stereo test audio from a fixed seed: a chord with a drum-like burst every half second, `level` at its peak. */
juce::AudioBuffer<float> testSignal (double rate, double seconds, float level, int channels = 2);

} // namespace rendertest
