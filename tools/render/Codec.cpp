/*
 * Sends audio through a lossy codec and back in memory with FFmpeg, so that the codec's effect can
 * be heard or measured at the original rate and length. parseCodecList turns option text into
 * CodecSpec values, and codecAvailable tells whether the linked FFmpeg can serve one.
 * codecRoundTrip repeats that check, resamples to a rate the encoder takes, and feeds frames to
 * the encoder, whose packets go straight to the decoder. Decoded samples are placed by time stamp,
 * so codec delay does not shift them, and are then resampled back. Between these stages audio
 * travels as Planes, one float vector per channel.
 */
#include "Codec.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace render
{
namespace
{
    /** What each name stands for in FFmpeg, and its rate when none is given. */
    struct Known
    {
        const char* name;       // as the command line writes it
        const char* encoder;    // FFmpeg's encoder name
        long defaultBitRate;    // bits per second, or 0 for a quality
        double defaultQuality;  // used when defaultBitRate is 0
        bool takesQuality;      // accepts qN
    };

    // Names here must match codecNames(): lookups use this table, while the messages that list the
    // choices use the other. A bit rate of 0 selects the quality instead, so plain "vorbis" means
    // q6.
    const Known knownCodecs[] = {
        { "aac", "aac", 256000, 0.0, false },
        { "opus", "libopus", 128000, 0.0, false },
        { "mp3", "libmp3lame", 320000, 0.0, false },
        { "vorbis", "libvorbis", 0, 6.0, true },
    };

    // The match is exact, including case and spaces. The result points into the static table, so
    // it needs no freeing; null means an unknown name.
    const Known* find (const std::string& name)
    {
        for (const auto& k : knownCodecs)
            if (name == k.name)
                return &k;
        return nullptr;
    }

    std::string namesText()
    {
        std::string text;
        for (const auto& n : codecNames())
            text += (text.empty() ? "" : ", ") + n;
        return text;
    }

    std::string ffError (int code)
    {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror (code, text, sizeof (text));
        return text;
    }

    // FFmpeg's free functions take the address of a pointer so that they can null it. Each deleter
    // gets its pointer by value and passes the address of that copy.
    struct CodecContextFree { void operator() (AVCodecContext* c) const { avcodec_free_context (&c); } };
    struct FrameFree { void operator() (AVFrame* f) const { av_frame_free (&f); } };
    struct PacketFree { void operator() (AVPacket* p) const { av_packet_free (&p); } };
    struct SwrFree { void operator() (SwrContext* s) const { swr_free (&s); } };
    using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
    using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
    using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
    using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

    /** Planar float audio, one vector per channel. */
    using Planes = std::vector<std::vector<float>>;

    /** Resamples planar float audio from `from` Hz to `to` Hz, the resampler's own delay taken out. */
    bool resample (const Planes& in, int from, int to, Planes& out, std::string& error)
    {
        const int channels = (int) in.size();
        // The first channel's length is used for all, so the planes must be equally long.
        const int n = in.empty() ? 0 : (int) in[0].size();
        // At equal rates the samples are copied unchanged and no filter touches them.
        if (from == to)
        {
            out = in;
            return true;
        }

        AVChannelLayout layout;
        av_channel_layout_default (&layout, channels);
        SwrContext* raw = nullptr;
        // The same layout and sample format on both sides leave the rate as the only thing
        // converted.
        if (swr_alloc_set_opts2 (&raw, &layout, AV_SAMPLE_FMT_FLTP, to, &layout, AV_SAMPLE_FMT_FLTP, from, 0, nullptr) < 0)
        {
            error = "cannot set up resampling from " + std::to_string (from) + " to " + std::to_string (to) + " Hz";
            return false;
        }
        SwrPtr swr (raw);
        // A long filter with a high cut-off, as a good player's resampler; no clipping in float.
        av_opt_set_int (swr.get(), "filter_size", 64, 0);
        // Both options must be set before swr_init, which builds the filter from them.
        av_opt_set_double (swr.get(), "cutoff", 0.97, 0);
        if (const int e = swr_init (swr.get()); e < 0)
        {
            error = "cannot start the resampler (" + ffError (e) + ")";
            return false;
        }

        // Rounded up so that a final fraction of a sample keeps its place: 100 samples from 44100
        // to 48000 Hz make 108.84, so 109. The extra 1024 is spare room for output beyond that
        // count.
        const int expected = (int) av_rescale_rnd (n, to, from, AV_ROUND_UP);
        const int room = expected + 1024;
        out.assign ((size_t) channels, std::vector<float> ((size_t) room, 0.0f));
        std::vector<const uint8_t*> inPtr;
        std::vector<uint8_t*> outPtr;
        for (int c = 0; c < channels; ++c)
        {
            inPtr.push_back (reinterpret_cast<const uint8_t*> (in[(size_t) c].data()));
            outPtr.push_back (reinterpret_cast<uint8_t*> (out[(size_t) c].data()));
        }

        // All input goes in with one call, but the filter holds back the samples whose later
        // neighbours it has not seen. The second call, with null input, flushes them to just
        // behind the first `got` samples, which is why the output pointers move forward.
        int got = swr_convert (swr.get(), outPtr.data(), room, inPtr.data(), n);
        if (got >= 0)
        {
            for (int c = 0; c < channels; ++c)
                outPtr[(size_t) c] = reinterpret_cast<uint8_t*> (out[(size_t) c].data() + got);
            const int tail = swr_convert (swr.get(), outPtr.data(), room - got, nullptr, 0);
            // A negative tail is an error code and must replace the count, not be added to it, so
            // that the check below sees it.
            got = tail < 0 ? tail : got + tail;
        }
        if (got < 0)
        {
            error = "resampling failed (" + ffError (got) + ")";
            return false;
        }
        // Cuts anything the flush gave beyond the expected length. If the resampler gave less, the
        // plane is shorter, and codecRoundTrip allows for that.
        for (auto& plane : out)
            plane.resize ((size_t) std::min (got, expected));
        return true;
    }

    /** An encoder's list of one kind of setting (rates end in 0, formats in NONE), or null when it
        takes any. FFmpeg 7.1 (libavcodec 61.13) asks for them through a function in place of the
        AVCodec fields it deprecates. */
   #if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT (61, 13, 100)
    const void* supported (const AVCodec* encoder, AVCodecConfig kind)
    {
        // Stays null if the query fails, and is set to null by FFmpeg when the encoder has no
        // restriction, so callers see both cases alike.
        const void* list = nullptr;
        return avcodec_get_supported_config (nullptr, encoder, kind, 0, &list, nullptr) >= 0 ? list : nullptr;
    }
    const int* supportedRates (const AVCodec* encoder) { return static_cast<const int*> (supported (encoder, AV_CODEC_CONFIG_SAMPLE_RATE)); }
    const AVSampleFormat* supportedFormats (const AVCodec* encoder) { return static_cast<const AVSampleFormat*> (supported (encoder, AV_CODEC_CONFIG_SAMPLE_FORMAT)); }
   #else
    const int* supportedRates (const AVCodec* encoder) { return encoder->supported_samplerates; }
    const AVSampleFormat* supportedFormats (const AVCodec* encoder) { return encoder->sample_fmts; }
   #endif

    /** The rate the encoder takes nearest above `rate` (or its highest), or `rate` itself when it takes any. */
    int encoderRate (const AVCodec* encoder, int rate)
    {
        const int* rates = supportedRates (encoder);
        if (rates == nullptr)
            return rate;
        // With a list of 48000, 24000, 16000, 12000 and 8000, a rate of 44100 gives 48000, so no
        // bandwidth is lost. A rate of 96000 has nothing above it and falls back to the highest,
        // 48000. Both searches look at the whole list, so its order does not matter.
        int above = 0, highest = 0;
        for (const int* r = rates; *r != 0; ++r)
        {
            if (*r == rate)
                return rate;
            highest = std::max (highest, *r);
            if (*r > rate && (above == 0 || *r < above))
                above = *r;
        }
        return above != 0 ? above : highest;
    }

    /** The float sample layout the encoder takes: planar preferred, else interleaved; NONE when neither. */
    AVSampleFormat floatFormat (const AVCodec* encoder)
    {
        // The whole list is scanned before choosing, so planar wins wherever it stands in the
        // list.
        bool planar = false, packed = false;
        for (const auto* f = supportedFormats (encoder); f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f)
        {
            planar = planar || *f == AV_SAMPLE_FMT_FLTP;
            packed = packed || *f == AV_SAMPLE_FMT_FLT;
        }
        return planar ? AV_SAMPLE_FMT_FLTP : packed ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_NONE;
    }

    /** Places a decoded frame's samples, in whatever float or integer layout the decoder gives, at
        its time stamp: sample 0 is the input's first sample, so the encoder's priming (stamped before
        it) falls away whether or not the decoder dropped it already, as a player places them. */
    bool placeFrame (const AVFrame& frame, Planes& out, std::string& error)
    {
        const int channels = (int) out.size();
        const int n = frame.nb_samples;
        // Stamps count samples, because codecRoundTrip sets the time base to one over the codec
        // rate. A frame without a stamp follows directly after what is already placed. The value
        // is fixed before the loop, since plane 0 grows while it is being filled.
        const int64_t stamp = frame.pts != AV_NOPTS_VALUE ? frame.pts : (int64_t) out[0].size();
        // Must be checked before any sample is read, as the stride and the plane pointers below
        // assume this channel count.
        if (frame.ch_layout.nb_channels != channels)
        {
            error = "the decoder gave " + std::to_string (frame.ch_layout.nb_channels) + " channels";
            return false;
        }
        const auto format = (AVSampleFormat) frame.format;
        const bool planar = av_sample_fmt_is_planar (format) != 0;
        for (int c = 0; c < channels; ++c)
        {
            auto& plane = out[(size_t) c];
            // Planar frames have one pointer per channel; interleaved ones keep everything behind
            // the first. In interleaved stereo, sample 3 of channel 1 is at 3 * 2 + 1 = 7.
            const uint8_t* data = frame.extended_data[planar ? c : 0];
            const int stride = planar ? 1 : channels;
            const int offset = planar ? 0 : c;
            for (int i = 0; i < n; ++i)
            {
                const int k = i * stride + offset;
                float v;
                if (format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP)
                    v = reinterpret_cast<const float*> (data)[k];
                else if (format == AV_SAMPLE_FMT_DBL || format == AV_SAMPLE_FMT_DBLP)
                    v = (float) reinterpret_cast<const double*> (data)[k];
                else if (format == AV_SAMPLE_FMT_S16 || format == AV_SAMPLE_FMT_S16P)
                    v = reinterpret_cast<const int16_t*> (data)[k] / 32768.0f;
                else if (format == AV_SAMPLE_FMT_S32 || format == AV_SAMPLE_FMT_S32P)
                    v = (float) (reinterpret_cast<const int32_t*> (data)[k] / 2147483648.0);
                else
                {
                    error = std::string ("the decoder gave samples as ") + av_get_sample_fmt_name (format);
                    return false;
                }
                const int64_t at = stamp + i;
                // A frame stamped -312 loses its first 312 samples, and its sample 312 lands at
                // position 0.
                if (at < 0)
                    continue;
                // Growing with zeros turns a jump in the stamps into silence instead of pulling
                // later audio forward. Where frames overlap, the later one overwrites.
                if ((size_t) at >= plane.size())
                    plane.resize ((size_t) at + 1, 0.0f);
                plane[(size_t) at] = v;
            }
        }
        return true;
    }

    /** Takes every frame the decoder has ready. */
    bool drainDecoder (AVCodecContext& decoder, AVFrame& frame, Planes& out, std::string& error)
    {
        for (;;)
        {
            const int e = avcodec_receive_frame (&decoder, &frame);
            // EAGAIN means the decoder wants another packet and EOF that it has been flushed
            // empty. Both are the normal way out of this loop.
            if (e == AVERROR (EAGAIN) || e == AVERROR_EOF)
                return true;
            if (e < 0)
            {
                error = "decoding failed (" + ffError (e) + ")";
                return false;
            }
            const bool ok = placeFrame (frame, out, error);
            // Released before the result is tested, so the frame is empty again on either outcome.
            av_frame_unref (&frame);
            if (! ok)
                return false;
        }
    }

    /** Passes every packet the encoder has ready straight to the decoder. */
    bool drainEncoder (AVCodecContext& encoder, AVCodecContext& decoder, AVPacket& packet, AVFrame& frame,
                       Planes& out, std::string& error)
    {
        for (;;)
        {
            const int e = avcodec_receive_packet (&encoder, &packet);
            if (e == AVERROR (EAGAIN) || e == AVERROR_EOF)
                return true;
            if (e < 0)
            {
                error = "encoding failed (" + ffError (e) + ")";
                return false;
            }
            const int sent = avcodec_send_packet (&decoder, &packet);
            av_packet_unref (&packet);
            // A packet the decoder rejects as invalid data does not end the run. Its samples are
            // missing, but frames with time stamps after it still land in their right places.
            if (sent < 0 && sent != AVERROR_INVALIDDATA)
            {
                error = "decoding failed (" + ffError (sent) + ")";
                return false;
            }
            // Emptying the decoder after each packet leaves it ready to accept the next one, so
            // the send above need not handle a full decoder.
            if (! drainDecoder (decoder, frame, out, error))
                return false;
        }
    }
}

// Writes the setting in the forms parseCodecList reads: 128000 gives "128k", 64500 gives "64500",
// and a bit rate of 0 with quality 6 gives "q6".
std::string CodecSpec::rateText() const
{
    if (bitRate == 0)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "q%g", quality);
        return text;
    }
    if (bitRate % 1000 == 0)
        return std::to_string (bitRate / 1000) + "k";
    return std::to_string (bitRate);
}

const std::vector<std::string>& codecNames()
{
    static const std::vector<std::string> names { "aac", "opus", "mp3", "vorbis" };
    return names;
}

// Accepts the whole list or none of it: the first bad entry sets `error` and drops the rest.
// "opus:96k,vorbis:q4,mp3" gives opus at 96000, vorbis at quality 4 and mp3 at its default 320000.
// Order and duplicates are kept. Empty text or a trailing comma makes an empty entry, which fails
// as an unknown codec.
std::optional<std::vector<CodecSpec>> parseCodecList (const std::string& text, std::string& error)
{
    std::vector<CodecSpec> list;
    size_t start = 0;
    for (;;)
    {
        const auto comma = text.find (',', start);
        const auto entry = text.substr (start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto colon = entry.find (':');
        // Without a colon this takes the entire entry, because substr accepts npos as a length.
        const auto name = entry.substr (0, colon);
        const auto* known = find (name);
        if (known == nullptr)
        {
            error = "option --codec: unknown codec '" + name + "'; this build supports " + namesText();
            return std::nullopt;
        }

        CodecSpec spec { name, known->defaultBitRate, known->defaultQuality };
        if (colon != std::string::npos)
        {
            const auto rate = entry.substr (colon + 1);
            const bool isQuality = ! rate.empty() && rate[0] == 'q';
            // Strips either a leading q or a trailing k, leaving just the number to parse.
            const auto digits = isQuality ? rate.substr (1) : (! rate.empty() && (rate.back() == 'k' || rate.back() == 'K'))
                                                                  ? rate.substr (0, rate.size() - 1) : rate;
            char* end = nullptr;
            // Nothing left to parse, as in "mp3:" or "mp3:k", becomes NAN, which the finite test
            // below rejects. Comparing `end` with the end of the digits rejects trailing
            // characters, as in "96x".
            const double v = digits.empty() ? NAN : std::strtod (digits.c_str(), &end);
            const bool whole = end == digits.c_str() + digits.size() && std::isfinite (v);
            // A text shorter than the entry's rate means that a k was stripped, so "64.5k" becomes
            // 64500 while "64500" is taken as it is.
            const double bits = isQuality ? 0.0 : (digits.size() < rate.size() ? v * 1000.0 : v);

            // Setting the bit rate to 0 is what marks a quality for rateText and codecRoundTrip. A
            // quality given to a codec that takes none also fails the next branch and ends in the
            // error.
            if (isQuality && known->takesQuality && whole && v >= -1.0 && v <= 10.0)
                spec.bitRate = 0, spec.quality = v;
            else if (! isQuality && whole && bits >= 8000.0 && bits <= 512000.0 && std::floor (bits) >= bits) // a whole number
                spec.bitRate = (long) bits;
            else
            {
                error = "option --codec: '" + rate + "' is not a bit rate for " + name + " (8k to 512k"
                      + (known->takesQuality ? ", or a quality q-1 to q10)" : ")");
                return std::nullopt;
            }
        }
        list.push_back (spec);

        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return list;
}

// Checks in order that the name is known, that the encoder and a decoder for its output exist, and
// that the encoder takes float samples. codecRoundTrip relies on all four when it uses the same
// lookups without testing them again.
bool codecAvailable (const std::string& name, std::string& error)
{
    // The libraries' own chatter (encoder statistics, timestamp notes) is not for the user; their
    // failures reach the user through the errors returned here.
    static std::once_flag quiet;
    // The log level is global to the process, so setting it once is enough. codecRoundTrip passes
    // through here before it opens a codec and is covered too.
    std::call_once (quiet, [] { av_log_set_level (AV_LOG_QUIET); });

    const auto* known = find (name);
    if (known == nullptr)
    {
        error = "unknown codec '" + name + "'; this build supports " + namesText();
        return false;
    }
    const AVCodec* encoder = avcodec_find_encoder_by_name (known->encoder);
    if (encoder == nullptr)
    {
        error = "codec " + name + ": this system's FFmpeg has no " + known->encoder + " encoder";
        return false;
    }
    if (avcodec_find_decoder (encoder->id) == nullptr)
    {
        error = "codec " + name + ": this system's FFmpeg has no decoder for " + avcodec_get_name (encoder->id);
        return false;
    }
    if (floatFormat (encoder) == AV_SAMPLE_FMT_NONE)
    {
        error = "codec " + name + ": FFmpeg's " + known->encoder + " encoder takes no float samples";
        return false;
    }
    return true;
}

// `decoded` is touched only after every step that can fail, so a false return leaves it as it was.
// `progress` may be empty; otherwise it is called from within this function, on the caller's
// thread.
bool codecRoundTrip (const juce::AudioBuffer<float>& audio, double rate, const CodecSpec& codec,
                     juce::AudioBuffer<float>& decoded, std::string& error, const std::function<void (double)>& progress)
{
    if (! codecAvailable (codec.name, error))
        return false;
    const auto* known = find (codec.name);
    const AVCodec* encoderCodec = avcodec_find_encoder_by_name (known->encoder);
    const AVCodec* decoderCodec = avcodec_find_decoder (encoderCodec->id);
    const int channels = audio.getNumChannels();
    const int n = audio.getNumSamples();
    // FFmpeg takes whole rates, so a fractional one is rounded to the nearest hertz for both
    // conversions.
    const int inRate = (int) std::lround (rate);
    const int codecRate = encoderRate (encoderCodec, inRate);
    // Returns false so that callers can report and leave in one statement. Passing `error` itself
    // is fine, because the new text is fully built before it is assigned.
    const auto fail = [&] (const std::string& what) { error = codec.name + ": " + what; return false; };

    Planes input ((size_t) channels);
    for (int c = 0; c < channels; ++c)
        input[(size_t) c].assign (audio.getReadPointer (c), audio.getReadPointer (c) + n);
    Planes atCodecRate;
    if (! resample (input, inRate, codecRate, atCodecRate, error))
        return fail (error);
    // Frees the first copy, since a long file would otherwise sit in memory several times over.
    input.clear();

    CodecContextPtr encoder (avcodec_alloc_context3 (encoderCodec));
    CodecContextPtr decoder (avcodec_alloc_context3 (decoderCodec));
    if (encoder == nullptr || decoder == nullptr)
        return fail ("out of memory");

    const auto format = floatFormat (encoderCodec);
    encoder->sample_fmt = format;
    encoder->sample_rate = codecRate;
    // One tick per sample makes every time stamp a sample position, which placeFrame depends on.
    encoder->time_base = AVRational { 1, codecRate };
    av_channel_layout_default (&encoder->ch_layout, channels);
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;   // the decoder's set-up travels as extradata, as in a container
    encoder->thread_count = 1;                        // the same bits on every run
    if (codec.bitRate > 0)
        encoder->bit_rate = codec.bitRate;
    else
    {
        // The flag makes the encoder go by quality instead of bit rate. FFmpeg expects the value
        // in lambda units, so q6 is stored as 6 * 118 = 708.
        encoder->flags |= AV_CODEC_FLAG_QSCALE;
        encoder->global_quality = (int) std::lround (codec.quality * FF_QP2LAMBDA);
    }
    // Opening the encoder fixes its frame size and creates its extradata, so the decoder's set-up
    // and the frame loop must come after it.
    if (const int e = avcodec_open2 (encoder.get(), encoderCodec, nullptr); e < 0)
        return fail ("the " + std::string (known->encoder) + " encoder refused " + codec.rateText() + " at "
                     + std::to_string (codecRate) + " Hz, " + std::to_string (channels) + " channels (" + ffError (e) + ")");

    decoder->sample_rate = codecRate;
    av_channel_layout_default (&decoder->ch_layout, channels);
    decoder->thread_count = 1;
    decoder->pkt_timebase = encoder->time_base;   // so the decoder's own trimming moves the frames' stamps
    if (encoder->extradata_size > 0)
    {
        // FFmpeg requires zeroed padding behind the data because its bit readers may run past the
        // end. The block must come from its own allocator, as the context frees it.
        decoder->extradata = static_cast<uint8_t*> (av_mallocz ((size_t) encoder->extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (decoder->extradata == nullptr)
            return fail ("out of memory");
        std::memcpy (decoder->extradata, encoder->extradata, (size_t) encoder->extradata_size);
        decoder->extradata_size = encoder->extradata_size;
    }
    if (const int e = avcodec_open2 (decoder.get(), decoderCodec, nullptr); e < 0)
        return fail ("the decoder would not start (" + ffError (e) + ")");

    // `frame` carries input to the encoder and `out` receives decoded audio; they are separate
    // because both are in use within one pass of the loop.
    FramePtr frame (av_frame_alloc()), out (av_frame_alloc());
    PacketPtr packet (av_packet_alloc());
    if (frame == nullptr || out == nullptr || packet == nullptr)
        return fail ("out of memory");

    // A frame size of 0 means that the encoder sets no size, so 1024 is used as a convenient
    // block.
    const bool anySize = (encoderCodec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || encoder->frame_size <= 0;
    const int frameSize = anySize ? 1024 : encoder->frame_size;
    const int total = atCodecRate.empty() ? 0 : (int) atCodecRate[0].size();
    Planes result ((size_t) channels);
    // placeFrame extends the planes one sample at a time; reserving the length plus four frames of
    // slack avoids most reallocation.
    for (auto& plane : result)
        plane.reserve ((size_t) total + (size_t) frameSize * 4);

    for (int at = 0; at < total; at += frameSize)
    {
        // A short last frame is padded with silence unless the encoder takes one.
        const int have = std::min (frameSize, total - at);
        const bool smallLast = anySize || (encoderCodec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
        // With 2500 samples and frames of 1024, the last starts at 2048 and has 452 samples. It is
        // sent as 452 if the encoder allows that, else as 1024 with zeros behind.
        frame->nb_samples = smallLast ? have : frameSize;
        frame->format = format;
        frame->sample_rate = codecRate;
        av_channel_layout_copy (&frame->ch_layout, &encoder->ch_layout);
        // The size, format and layout must be set first, as the allocation is worked out from
        // them. Each pass gets a new buffer because the encoder may still hold a reference to the
        // last one.
        if (const int e = av_frame_get_buffer (frame.get(), 0); e < 0)
            return fail ("out of memory (" + ffError (e) + ")");
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frame->nb_samples; ++i)
            {
                const float v = i < have ? atCodecRate[(size_t) c][(size_t) (at + i)] : 0.0f;
                if (format == AV_SAMPLE_FMT_FLTP)
                    reinterpret_cast<float*> (frame->extended_data[c])[i] = v;
                else
                    reinterpret_cast<float*> (frame->extended_data[0])[i * channels + c] = v;
            }
        frame->pts = at;

        if (const int e = avcodec_send_frame (encoder.get(), frame.get()); e < 0)
            return fail ("encoding failed (" + ffError (e) + ")");
        av_frame_unref (frame.get());
        // Taking the packets out after every frame keeps the encoder ready for the next, and keeps
        // few of them in memory.
        if (! drainEncoder (*encoder, *decoder, *packet, *out, result, error))
            return fail (error);
        // Reports once every 256 frames; with frames of 1024 that is 262144 samples, about 5.5
        // seconds at 48000 Hz.
        if (progress && (at / frameSize) % 256 == 0)
            progress ((double) at / std::max (1, total));
    }

    // A null frame tells the encoder that the input has ended, so it hands over the packets it was
    // holding back. This must be finished before the decoder is flushed in the same way, since a
    // flushing decoder takes no more packets.
    if (const int e = avcodec_send_frame (encoder.get(), nullptr); e < 0)
        return fail ("encoding failed (" + ffError (e) + ")");
    if (! drainEncoder (*encoder, *decoder, *packet, *out, result, error))
        return fail (error);
    avcodec_send_packet (decoder.get(), nullptr);
    if (! drainDecoder (*decoder, *out, result, error))
        return fail (error);

    atCodecRate.clear();

    Planes back;
    if (! resample (result, codecRate, inRate, back, error))
        return fail (error);

    // The output takes the input's exact size. Clearing it first leaves silence wherever the codec
    // returned fewer samples, and the minimum below cuts padding that runs past the end.
    decoded.setSize (channels, n);
    decoded.clear();
    for (int c = 0; c < channels; ++c)
    {
        const int m = std::min (n, (int) back[(size_t) c].size());
        decoded.copyFrom (c, 0, back[(size_t) c].data(), m);
    }
    if (progress)
        progress (1.0);
    return true;
}

} // namespace render
