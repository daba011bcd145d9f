/*
 * Loads whole audio files into float buffers and writes float buffers out as WAV or FLAC. Reading
 * runs from cheap checks to costly ones: existence, declared length, a reader that accepts the
 * content, limits on channels, rate and length, then the samples themselves. Writing checks the
 * format and the folder, fills a temporary file through a JUCE writer and swaps it in at the end.
 * Both directions share one format manager, and failures come back as false with a message that
 * starts with the file's path.
 */
#include "AudioFiles.h"

#include "AudioHeader.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

namespace render
{
namespace
{
    // The manager is built on first use and filled under call_once, so calls from several threads
    // still register the formats once. Format pointers taken from it belong to it and stay valid
    // until the program shuts down.
    juce::AudioFormatManager& formats()
    {
        static std::once_flag once;
        static juce::AudioFormatManager manager;
        std::call_once (once, [] { manager.registerBasicFormats(); });
        return manager;
    }

    std::string name (const juce::File& f)
    {
        return f.getFullPathName().toStdString();
    }

    /** Triangular dither of one LSB either side from two uniform values; a fixed seed keeps renders repeatable. */
    class Dither
    {
    public:
        double next()
        {
            // Each value lies in [0, 1), so the difference lies strictly between -1 and 1,
            // averages zero and is likeliest near zero.
            return uniform() - uniform();
        }

    private:
        double uniform()
        {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so
            // the result can reach 0 but not 1.
            return (double) (s >> 11) * (1.0 / 9007199254740992.0);
        }

        // Must not be zero: shifts and xors of zero give zero again, and the dither would vanish.
        uint64_t s = 0x2545f4914f6cdd1dull;   // xorshift state
    };

    /** Whole-range 32-bit integers holding `bits`-bit samples, as JUCE's integer writers take them. */
    void quantise (const juce::AudioBuffer<float>& audio, int bits, std::vector<std::vector<int>>& out)
    {
        // For 16 bits the scale is 32768, the shift 16 and the range -32768 to 32767.
        const double scale = std::ldexp (1.0, bits - 1);
        const int shift = 32 - bits;
        const double lo = -scale, hi = scale - 1.0;
        Dither dither;

        out.assign ((size_t) audio.getNumChannels(), std::vector<int> ((size_t) audio.getNumSamples()));
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int c = 0; c < audio.getNumChannels(); ++c)
            {
                double q = (double) audio.getSample (c, i) * scale;
                if (bits == 16)
                    q += dither.next();
                // A sample of +1.0 scales to 32768, one step beyond the range, so the clamp is
                // needed even for input within full scale. It also catches what the dither pushes
                // over.
                q = std::clamp (std::round (q), lo, hi);
                // Moves the sample to the top of the 32-bit word: 0.5 at 16 bits is 16384 before
                // dither, then 16384 * 65536 = 1073741824. Multiplying in 64 bits avoids shifting
                // a negative number left.
                out[(size_t) c][(size_t) i] = (int) ((int64_t) q * ((int64_t) 1 << shift));
            }
    }
}

bool readAudio (const juce::File& file, Audio& out, std::string& error)
{
    if (! file.existsAsFile())
    {
        error = name (file) + ": " + (file.isDirectory() ? "is a folder, not an audio file" : "no such file");
        return false;
    }

    if (! checkDeclaredLength (file, error))
        return false;

    auto stream = file.createInputStream();
    if (stream == nullptr)
    {
        error = name (file) + ": cannot be opened for reading";
        return false;
    }

    std::unique_ptr<juce::AudioFormatReader> reader;
    for (auto* format : formats())
    {
        // The format tried before may have read from the stream, so each one starts again at the
        // beginning.
        stream->setPosition (0);
        // Passing false leaves the stream with us when a format declines it, ready for the next.
        // Once a reader exists it owns the stream, hence the release.
        if (auto* r = format->createReaderFor (stream.get(), false))
        {
            stream.release();
            reader.reset (r);
            break;
        }
    }
    if (reader == nullptr)
    {
        error = name (file) + ": not a readable WAV, AIFF, FLAC or Ogg Vorbis file";
        return false;
    }

    const auto channels = (int) reader->numChannels;
    const auto length = reader->lengthInSamples;
    if (channels < 1 || channels > 2)
    {
        error = name (file) + ": has " + std::to_string (channels) + " channels; only mono and stereo are supported";
        return false;
    }
    // Written as a negated range so that a NaN rate fails too.
    if (! (reader->sampleRate >= 1000.0 && reader->sampleRate <= 768000.0))
    {
        error = name (file) + ": unsupported sample rate " + std::to_string (reader->sampleRate);
        return false;
    }
    if (length <= 0)
    {
        error = name (file) + ": holds no audio";
        return false;
    }
    if (length > std::numeric_limits<int>::max() / 2)
    {
        error = name (file) + ": too long to render in one piece";
        return false;
    }

    out.samples.setSize (channels, (int) length);
    out.rate = reader->sampleRate;
    // The depth is rounded to one writeAudio can produce: 8 bits become 16, 20 become 24, and
    // 32-bit integers become 24, since 32 stands for float here.
    out.bits = reader->usesFloatingPointData ? 32 : (reader->bitsPerSample <= 16 ? 16 : 24);

    if (! reader->read (&out.samples, 0, (int) length, 0, true, channels > 1))
    {
        error = name (file) + ": damaged, its audio could not be read";
        return false;
    }
    // Float files can carry NaN or infinity, which would spread through later processing. By now
    // `out` is already filled, so callers must go by the return value and not by its contents.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < (int) length; ++i)
            if (! std::isfinite (out.samples.getSample (c, i)))
            {
                error = name (file) + ": damaged, holds samples that are not numbers";
                return false;
            }
    return true;
}

juce::AudioFormat* outputFormatFor (const juce::File& file)
{
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".wav")
        return formats().findFormatForFileExtension ("wav");
    if (ext == ".flac")
        return formats().findFormatForFileExtension ("flac");
    return nullptr;
}

bool checkOutputFormat (const juce::File& file, int bits, std::string& error)
{
    auto* format = outputFormatFor (file);
    if (format == nullptr)
    {
        error = name (file) + ": the output must end in .wav or .flac";
        return false;
    }
    if (bits == 32 && file.hasFileExtension ("flac"))
    {
        error = name (file) + ": FLAC holds 16 or 24 bits; use --bits 16 or 24, or a .wav output for 32-bit float";
        return false;
    }
    return true;
}

bool writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits,
                 std::string& error)
{
    if (! checkOutputFormat (file, bits, error))
        return false;

    const auto folder = file.getParentDirectory();
    if (! folder.isDirectory())
    {
        error = name (file) + ": cannot write, folder " + name (folder) + " does not exist";
        return false;
    }
    if (file.isDirectory())
    {
        error = name (file) + ": cannot write, it is a folder";
        return false;
    }

    juce::TemporaryFile temp (file, juce::TemporaryFile::useHiddenFile);
    {
        auto stream = std::make_unique<juce::FileOutputStream> (temp.getFile());
        if (stream->failedToOpen())
        {
            error = name (file) + ": cannot write (" + stream->getStatus().getErrorMessage().toStdString() + ")";
            return false;
        }

        // The writer takes the stream over only if it is created; on null the unique_ptr still
        // closes it.
        std::unique_ptr<juce::AudioFormatWriter> writer (outputFormatFor (file)->createWriterFor (
            stream.get(), rate, (unsigned int) audio.getNumChannels(), bits, {}, 0));
        if (writer == nullptr)
        {
            error = name (file) + ": cannot write " + std::to_string (bits) + "-bit audio at "
                  + std::to_string ((int) rate) + " Hz in this format";
            return false;
        }
        stream.release();   // the writer owns it now

        bool ok = true;
        if (bits == 32)
            ok = writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        else
        {
            std::vector<std::vector<int>> ints;
            quantise (audio, bits, ints);
            std::vector<const int*> pointers;
            for (const auto& channel : ints)
                pointers.push_back (channel.data());
            // JUCE's write finds the end of the channel list by this null pointer.
            pointers.push_back (nullptr);
            ok = writer->write (pointers.data(), audio.getNumSamples());
        }
        writer.reset();   // completes the header and closes the file

        if (! ok || temp.getFile().getSize() == 0)
        {
            error = name (file) + ": writing failed (disk full?)";
            return false;
        }
    }

    // Runs after the inner block, so the writer and its stream are closed before the swap. On the
    // earlier returns the destructor of `temp` deletes the temporary file.
    if (! temp.overwriteTargetFileWithTemporary())
    {
        error = name (file) + ": cannot replace the file with the finished output";
        return false;
    }
    return true;
}

} // namespace render
