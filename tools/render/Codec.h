#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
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

/** A codec round trip a block at a time: the audio pushed in, in order, comes out to the sink
    encoded and decoded, the same samples in the same blocks' order as one pass over the whole
    (see codecRoundTrip). Holds a few frames, however long the stream. */
class CodecStream
{
public:
    /** Receives the decoded audio in order: one pointer per channel and a count. */
    using Sink = std::function<void (const float* const* channels, int n)>;

    CodecStream();
    ~CodecStream();
    CodecStream (CodecStream&&) noexcept;
    CodecStream& operator= (CodecStream&&) noexcept;

    /** Sets up for `total` samples of `channels` at `rate`; false with `error` when the codec cannot. */
    bool start (double rate, int channels, int64_t total, const CodecSpec& codec, Sink sink, std::string& error);

    /** Encodes and decodes the next `n` samples of each channel. */
    bool push (const float* const* channels, int n, std::string& error);

    /** Flushes the codec; the sink has then had exactly `total` samples, silence where it gave fewer. */
    bool finish (std::string& error);

private:
    struct State;
    std::unique_ptr<State> s;
};

/** Encodes `audio` at `rate` with `codec` and decodes it again, in memory, as a player would hear it:
    resampled to a rate the encoder takes and back, the encoder's priming delay removed, the same
    length and channels as `audio`, in float so overs survive. Returns false with `error` when the
    encoder or decoder fails. `progress` receives the fraction encoded. */
bool codecRoundTrip (const juce::AudioBuffer<float>& audio, double rate, const CodecSpec& codec,
                     juce::AudioBuffer<float>& decoded, std::string& error,
                     const std::function<void (double)>& progress = {});

} // namespace render
