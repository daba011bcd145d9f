#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace render
{

/** One lossy codec a delivered file may be put through, with its rate. */
struct CodecSpec
{
    std::string name;          // aac, opus, mp3 or vorbis
    long bitRate = 0;          // bits per second; 0 when a quality is given instead
    double quality = 0.0;      // Vorbis quality (-1 to 10) when bitRate is 0

    /** The rate as written on the command line: "256k" or "q6". */
    std::string rateText() const;
};

/** The codec names this build knows, in the order the help lists them. */
const std::vector<std::string>& codecNames();

/** Reads a comma-separated `NAME[:BITRATE]` list; on a mistake returns nothing and sets a one-line `error`. */
std::optional<std::vector<CodecSpec>> parseCodecList (const std::string& text, std::string& error);

/** True when this system's FFmpeg has the encoder and decoder `name` needs; otherwise false with `error`. */
bool codecAvailable (const std::string& name, std::string& error);

/** Encodes `audio` at `rate` with `codec` and decodes it again, in memory, as a player would hear it:
    resampled to a rate the encoder takes and back, the encoder's priming delay removed, the same
    length and channels as `audio`, in float so overs survive. Returns false with `error` when the
    encoder or decoder fails. `progress` receives the fraction encoded. */
bool codecRoundTrip (const juce::AudioBuffer<float>& audio, double rate, const CodecSpec& codec,
                     juce::AudioBuffer<float>& decoded, std::string& error,
                     const std::function<void (double)>& progress = {});

} // namespace render
