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

    /** Where a stage hands its samples on: one pointer per channel and a count. */
    using Emit = std::function<bool (const float* const* channels, int n, std::string& error)>;

    /** Resamples planar float audio from `from` Hz to `to` Hz a block at a time, the resampler's own
        delay taken out; hands on at most `limit` samples (all when `limit` is negative). Fed in any
        blocks, it gives the samples one call over the whole stream gives. */
    class Resampler
    {
    public:
        bool start (int from, int to, int numChannels, int64_t outLimit, std::string& error)
        {
            channels = numChannels;
            limit = outLimit;
            handed = 0;
            swr.reset();
            if (from == to)
                return true;

            AVChannelLayout layout;
            av_channel_layout_default (&layout, channels);
            SwrContext* raw = nullptr;
            if (swr_alloc_set_opts2 (&raw, &layout, AV_SAMPLE_FMT_FLTP, to, &layout, AV_SAMPLE_FMT_FLTP, from, 0, nullptr) < 0)
            {
                error = "cannot set up resampling from " + std::to_string (from) + " to " + std::to_string (to) + " Hz";
                return false;
            }
            swr.reset (raw);
            // A long filter with a high cut-off, as a good player's resampler; no clipping in float.
            av_opt_set_int (swr.get(), "filter_size", 64, 0);
            av_opt_set_double (swr.get(), "cutoff", 0.97, 0);
            if (const int e = swr_init (swr.get()); e < 0)
            {
                error = "cannot start the resampler (" + ffError (e) + ")";
                return false;
            }
            return true;
        }

        /** Resamples `n` samples (none with null `in`: the end, flushing what the filter holds). */
        bool push (const float* const* in, int n, const Emit& emit, std::string& error)
        {
            if (swr == nullptr)
                return in == nullptr || hand (in, n, emit, error);

            const int room = swr_get_out_samples (swr.get(), n) + 16;
            out.resize ((size_t) channels);
            std::vector<uint8_t*> outPtr;
            for (auto& plane : out)
            {
                plane.resize ((size_t) std::max (room, 1));
                outPtr.push_back (reinterpret_cast<uint8_t*> (plane.data()));
            }
            std::vector<const uint8_t*> inPtr;
            for (int c = 0; in != nullptr && c < channels; ++c)
                inPtr.push_back (reinterpret_cast<const uint8_t*> (in[c]));
            const int got = swr_convert (swr.get(), outPtr.data(), room, in == nullptr ? nullptr : inPtr.data(), in == nullptr ? 0 : n);
            if (got < 0)
            {
                error = "resampling failed (" + ffError (got) + ")";
                return false;
            }
            std::vector<const float*> ptr;
            for (auto& plane : out)
                ptr.push_back (plane.data());
            return hand (ptr.data(), got, emit, error);
        }

        /** Samples handed on so far. */
        int64_t count() const { return handed; }

    private:
        bool hand (const float* const* data, int n, const Emit& emit, std::string& error)
        {
            if (limit >= 0)
                n = (int) std::min<int64_t> (n, limit - handed);
            if (n <= 0)
                return true;
            handed += n;
            return emit (data, n, error);
        }

        SwrPtr swr;
        int channels = 0;
        int64_t limit = -1;   // the most samples handed on, or -1 for all
        int64_t handed = 0;   // samples handed on so far
        Planes out;           // the last call's output
    };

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

    /** Decoded samples not yet handed on, placed by their time stamps. */
    struct Placed
    {
        Planes planes;         // samples from `base` on
        int64_t base = 0;      // the stream position of the planes' first sample
        int64_t started = 0;   // the latest frame's first position: everything before it is final

        int64_t end() const { return base + (int64_t) planes[0].size(); }
    };

    /** Places a decoded frame's samples, in whatever float or integer layout the decoder gives, at
        its time stamp: sample 0 is the input's first sample, so the encoder's priming (stamped before
        it) falls away whether or not the decoder dropped it already, as a player places them. */
    bool placeFrame (const AVFrame& frame, Placed& out, std::string& error)
    {
        const int channels = (int) out.planes.size();
        const int n = frame.nb_samples;
        const int64_t stamp = frame.pts != AV_NOPTS_VALUE ? frame.pts : out.end();
        if (frame.ch_layout.nb_channels != channels)
        {
            error = "the decoder gave " + std::to_string (frame.ch_layout.nb_channels) + " channels";
            return false;
        }
        const auto format = (AVSampleFormat) frame.format;
        const bool planar = av_sample_fmt_is_planar (format) != 0;
        for (int c = 0; c < channels; ++c)
        {
            auto& plane = out.planes[(size_t) c];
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
                const int64_t at = stamp + i - out.base;
                if (stamp + i < 0 || at < 0)
                    continue;   // before the input's start, or already handed on
                if ((size_t) at >= plane.size())
                    plane.resize ((size_t) at + 1, 0.0f);
                plane[(size_t) at] = v;
            }
        }
        out.started = std::max (out.started, stamp);
        return true;
    }

    /** Hands on the placed samples before `upTo` and forgets them. */
    bool release (Placed& placed, int64_t upTo, const Emit& emit, std::string& error)
    {
        const int n = (int) std::min<int64_t> (upTo - placed.base, (int64_t) placed.planes[0].size());
        if (n <= 0)
            return true;
        std::vector<const float*> ptr;
        for (auto& plane : placed.planes)
            ptr.push_back (plane.data());
        if (! emit (ptr.data(), n, error))
            return false;
        for (auto& plane : placed.planes)
            plane.erase (plane.begin(), plane.begin() + n);
        placed.base += n;
        return true;
    }

    /** Takes every frame the decoder has ready, handing on what no later frame can change. */
    bool drainDecoder (AVCodecContext& decoder, AVFrame& frame, Placed& out, const Emit& emit, std::string& error)
    {
        for (;;)
        {
            const int e = avcodec_receive_frame (&decoder, &frame);
            if (e == AVERROR (EAGAIN) || e == AVERROR_EOF)
                return true;
            if (e < 0)
            {
                error = "decoding failed (" + ffError (e) + ")";
                return false;
            }
            const bool ok = placeFrame (frame, out, error);
            av_frame_unref (&frame);
            if (! ok || ! release (out, out.started, emit, error))
                return false;
        }
    }

    /** Passes every packet the encoder has ready straight to the decoder. */
    bool drainEncoder (AVCodecContext& encoder, AVCodecContext& decoder, AVPacket& packet, AVFrame& frame,
                       Placed& out, const Emit& emit, std::string& error)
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
            if (sent < 0 && sent != AVERROR_INVALIDDATA)
            {
                error = "decoding failed (" + ffError (sent) + ")";
                return false;
            }
            if (! drainDecoder (decoder, frame, out, emit, error))
                return false;
        }
    }

    /** Appends `n` samples of each channel to `planes`. */
    void append (Planes& planes, const float* const* data, int n)
    {
        for (size_t c = 0; c < planes.size(); ++c)
            planes[c].insert (planes[c].end(), data[c], data[c] + n);
    }

    /** Drops the first `n` samples of each channel of `planes`. */
    void dropFront (Planes& planes, int n)
    {
        for (auto& plane : planes)
            plane.erase (plane.begin(), plane.begin() + n);
    }
}

/** Everything one round trip holds between blocks. */
struct CodecStream::State
{
    CodecSpec codec;
    int channels = 0;
    int inRate = 0, codecRate = 0;
    int64_t total = 0;          // input samples, and samples handed to the sink
    Sink sink;

    const AVCodec* encoderCodec = nullptr;
    CodecContextPtr encoder, decoder;
    FramePtr frame, out;
    PacketPtr packet;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int frameSize = 1024;       // samples per encoder frame
    bool smallLast = false;     // the encoder takes a short last frame

    Resampler toCodec, back;    // the input rate to the encoder's, and back
    Planes waiting;             // at the encoder's rate, short of a whole frame
    int64_t at = 0;             // the next frame's time stamp
    Placed placed;              // decoded, at the encoder's rate
    Planes held;                // back at the input rate, not yet handed to the sink
    int64_t heldBase = 0;       // the stream position of held's first sample
    int64_t delivered = 0;      // samples handed to the sink

    // Kept back from the sink until the end, when the resampler's true length is known.
    static constexpr int holdBack = 1024;

    bool fail (const std::string& what, std::string& error) const
    {
        error = codec.name + ": " + what;
        return false;
    }

    bool encode (int have, std::string& error)
    {
        // A short last frame is padded with silence unless the encoder takes one.
        frame->nb_samples = smallLast ? have : frameSize;
        frame->format = format;
        frame->sample_rate = codecRate;
        av_channel_layout_copy (&frame->ch_layout, &encoder->ch_layout);
        if (const int e = av_frame_get_buffer (frame.get(), 0); e < 0)
        {
            error = "out of memory (" + ffError (e) + ")";
            return false;
        }
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frame->nb_samples; ++i)
            {
                const float v = i < have ? waiting[(size_t) c][(size_t) i] : 0.0f;
                if (format == AV_SAMPLE_FMT_FLTP)
                    reinterpret_cast<float*> (frame->extended_data[c])[i] = v;
                else
                    reinterpret_cast<float*> (frame->extended_data[0])[i * channels + c] = v;
            }
        frame->pts = at;
        at += have;
        dropFront (waiting, have);

        if (const int e = avcodec_send_frame (encoder.get(), frame.get()); e < 0)
        {
            error = "encoding failed (" + ffError (e) + ")";
            return false;
        }
        av_frame_unref (frame.get());
        return drainEncoder (*encoder, *decoder, *packet, *out, placed, toBack(), error);
    }

    Emit toEncoder()
    {
        return [this] (const float* const* data, int n, std::string& error)
        {
            append (waiting, data, n);
            while ((int) waiting[0].size() >= frameSize)
                if (! encode (frameSize, error))
                    return false;
            return true;
        };
    }

    Emit toBack()
    {
        return [this] (const float* const* data, int n, std::string& error)
        {
            return back.push (data, n, [this] (const float* const* d, int m, std::string&)
                              {
                                  append (held, d, m);
                                  deliver (heldBase + (int64_t) held[0].size() - holdBack);
                                  return true;
                              }, error);
        };
    }

    /** Hands the sink the held samples before `upTo`, never past `total`. */
    void deliver (int64_t upTo)
    {
        const int n = (int) (std::min (upTo, total) - delivered);
        if (n <= 0)
            return;
        std::vector<const float*> ptr;
        for (auto& plane : held)
            ptr.push_back (plane.data() + (delivered - heldBase));
        sink (ptr.data(), n);
        delivered += n;
        dropFront (held, (int) (delivered - heldBase));
        heldBase = delivered;
    }
};

CodecStream::CodecStream() = default;
CodecStream::~CodecStream() = default;
CodecStream::CodecStream (CodecStream&&) noexcept = default;
CodecStream& CodecStream::operator= (CodecStream&&) noexcept = default;

bool CodecStream::start (double rate, int channels, int64_t total, const CodecSpec& codec, Sink sink, std::string& error)
{
    if (! codecAvailable (codec.name, error))
        return false;
    s = std::make_unique<State>();
    auto& st = *s;
    st.codec = codec;
    st.channels = channels;
    st.total = total;
    st.sink = std::move (sink);
    const auto* known = find (codec.name);
    st.encoderCodec = avcodec_find_encoder_by_name (known->encoder);
    const AVCodec* decoderCodec = avcodec_find_decoder (st.encoderCodec->id);
    st.inRate = (int) std::lround (rate);
    st.codecRate = encoderRate (st.encoderCodec, st.inRate);
    const int codecRate = st.codecRate;

    if (! st.toCodec.start (st.inRate, codecRate, channels, av_rescale_rnd (total, codecRate, st.inRate, AV_ROUND_UP), error)
        || ! st.back.start (codecRate, st.inRate, channels, -1, error))
        return st.fail (error, error);

    st.encoder.reset (avcodec_alloc_context3 (st.encoderCodec));
    st.decoder.reset (avcodec_alloc_context3 (decoderCodec));
    if (st.encoder == nullptr || st.decoder == nullptr)
        return st.fail ("out of memory", error);

    auto& encoder = st.encoder;
    auto& decoder = st.decoder;
    st.format = floatFormat (st.encoderCodec);
    encoder->sample_fmt = st.format;
    encoder->sample_rate = codecRate;
    encoder->time_base = AVRational { 1, codecRate };
    av_channel_layout_default (&encoder->ch_layout, channels);
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;   // the decoder's set-up travels as extradata, as in a container
    encoder->thread_count = 1;                        // the same bits on every run
    if (codec.bitRate > 0)
        encoder->bit_rate = codec.bitRate;
    else
    {
        encoder->flags |= AV_CODEC_FLAG_QSCALE;
        encoder->global_quality = (int) std::lround (codec.quality * FF_QP2LAMBDA);
    }
    if (const int e = avcodec_open2 (encoder.get(), st.encoderCodec, nullptr); e < 0)
        return st.fail ("the " + std::string (known->encoder) + " encoder refused " + codec.rateText() + " at "
                        + std::to_string (codecRate) + " Hz, " + std::to_string (channels) + " channels (" + ffError (e) + ")", error);

    decoder->sample_rate = codecRate;
    av_channel_layout_default (&decoder->ch_layout, channels);
    decoder->thread_count = 1;
    decoder->pkt_timebase = encoder->time_base;   // so the decoder's own trimming moves the frames' stamps
    if (encoder->extradata_size > 0)
    {
        decoder->extradata = static_cast<uint8_t*> (av_mallocz ((size_t) encoder->extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (decoder->extradata == nullptr)
            return st.fail ("out of memory", error);
        std::memcpy (decoder->extradata, encoder->extradata, (size_t) encoder->extradata_size);
        decoder->extradata_size = encoder->extradata_size;
    }
    if (const int e = avcodec_open2 (decoder.get(), decoderCodec, nullptr); e < 0)
        return st.fail ("the decoder would not start (" + ffError (e) + ")", error);

    st.frame.reset (av_frame_alloc());
    st.out.reset (av_frame_alloc());
    st.packet.reset (av_packet_alloc());
    if (st.frame == nullptr || st.out == nullptr || st.packet == nullptr)
        return st.fail ("out of memory", error);

    const bool anySize = (st.encoderCodec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || encoder->frame_size <= 0;
    st.frameSize = anySize ? 1024 : encoder->frame_size;
    st.smallLast = anySize || (st.encoderCodec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    st.waiting.assign ((size_t) channels, {});
    st.placed.planes.assign ((size_t) channels, {});
    st.held.assign ((size_t) channels, {});
    return true;
}

bool CodecStream::push (const float* const* channels, int n, std::string& error)
{
    return s->toCodec.push (channels, n, s->toEncoder(), error) || s->fail (error, error);
}

bool CodecStream::finish (std::string& error)
{
    auto& st = *s;
    if (! st.toCodec.push (nullptr, 0, st.toEncoder(), error)
        || (! st.waiting[0].empty() && ! st.encode ((int) st.waiting[0].size(), error)))
        return st.fail (error, error);

    if (const int e = avcodec_send_frame (st.encoder.get(), nullptr); e < 0)
        return st.fail ("encoding failed (" + ffError (e) + ")", error);
    if (! drainEncoder (*st.encoder, *st.decoder, *st.packet, *st.out, st.placed, st.toBack(), error))
        return st.fail (error, error);
    avcodec_send_packet (st.decoder.get(), nullptr);
    if (! drainDecoder (*st.decoder, *st.out, st.placed, st.toBack(), error))
        return st.fail (error, error);

    const int64_t decodedLength = st.placed.end();
    if (! release (st.placed, decodedLength, st.toBack(), error))
        return st.fail (error, error);
    if (! st.back.push (nullptr, 0, [&st] (const float* const* d, int m, std::string&)
                        {
                            append (st.held, d, m);
                            return true;
                        }, error))
        return st.fail (error, error);

    // The resampler's output is as long as the decoded audio at the input's rate, and no longer.
    const int64_t backLength = st.inRate == st.codecRate ? st.back.count()
                                                         : std::min (st.back.count(), av_rescale_rnd (decodedLength, st.inRate, st.codecRate, AV_ROUND_UP));
    st.deliver (backLength);

    // Silence where the codec gave back fewer samples than went in.
    std::vector<float> silence (4096, 0.0f);
    std::vector<const float*> ptr ((size_t) st.channels, silence.data());
    while (st.delivered < st.total)
    {
        const int n = (int) std::min<int64_t> (4096, st.total - st.delivered);
        st.sink (ptr.data(), n);
        st.delivered += n;
    }
    return true;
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

bool codecRoundTrip (const juce::AudioBuffer<float>& audio, double rate, const CodecSpec& codec,
                     juce::AudioBuffer<float>& decoded, std::string& error, const std::function<void (double)>& progress)
{
    const int channels = audio.getNumChannels();
    const int n = audio.getNumSamples();
    decoded.setSize (channels, n);
    int written = 0;
    CodecStream stream;
    if (! stream.start (rate, channels, n, codec, [&] (const float* const* data, int m)
                        {
                            for (int c = 0; c < channels; ++c)
                                decoded.copyFrom (c, written, data[c], m);
                            written += m;
                        }, error))
        return false;

    constexpr int block = 65536;
    for (int at = 0; at < n; at += block)
    {
        std::vector<const float*> ptr;
        for (int c = 0; c < channels; ++c)
            ptr.push_back (audio.getReadPointer (c, at));
        if (! stream.push (ptr.data(), std::min (block, n - at), error))
            return false;
        if (progress)
            progress ((double) at / std::max (1, n));
    }
    if (! stream.finish (error))
        return false;
    if (progress)
        progress (1.0);
    return true;
}

} // namespace render
