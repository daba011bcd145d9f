/*
 * Feeds audio to a render block by block and writes the result to disk. openAudio checks a file,
 * opens a FileSource on it and copies the reader's channel count, rate and length into the source,
 * whose read() relies on them; memorySource does the same for samples already in memory. A further
 * pass over a source starts with rewind(). Output goes through an AudioWriter, where open(),
 * write() for each block and commit() must come in that order, because the later two use the state
 * open() builds. Readers and writers both come from one shared format manager.
 */
#include "AudioFiles.h"

#include "AudioHeader.h"
#include "Interrupt.h"

#include <cmath>
#include <cstdint>
#include <mutex>

namespace render
{
namespace
{
    // The manager owns the format objects, so pointers obtained from it stay valid while the
    // program runs and must not be deleted. call_once keeps a second call, even from another
    // thread, from registering the formats twice.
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
            return uniform() - uniform();
        }

    private:
        // One xorshift step, then the top 53 bits divided by 2^53, which a double holds exactly.
        // The result runs from 0 up to but not including 1, so next() stays strictly between -1
        // and 1.
        double uniform()
        {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            return (double) (s >> 11) * (1.0 / 9007199254740992.0);
        }

        // Must not be zero: shifting and xoring zero gives zero again, and the dither would
        // vanish.
        uint64_t s = 0x2545f4914f6cdd1dull;   // xorshift state
    };

    /** Whole-range 32-bit integers holding `bits`-bit samples, as JUCE's integer writers take them. */
    void quantise (const float* const* audio, int channels, int n, int bits, Dither& dither, std::vector<std::vector<int>>& out)
    {
        // For 16 bits the scale is 32768, the shift 16 and the range -32768 to 32767. A sample of
        // 0.5 becomes 16384 before dither, then 16384 * 65536 = 1073741824, which is half of the
        // 32-bit range. A sample of 1.0 would give 32768 and is clamped to 32767.
        const double scale = std::ldexp (1.0, bits - 1);
        const int shift = 32 - bits;
        const double lo = -scale, hi = scale - 1.0;

        out.resize ((size_t) channels);
        for (auto& channel : out)
            channel.resize ((size_t) n);
        // Samples run in the outer loop so that the dither values are drawn in playing order. The
        // output then does not depend on how the audio is cut into blocks; with the loops swapped,
        // it would.
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
            {
                double q = (double) audio[c][i] * scale;
                if (bits == 16)
                    q += dither.next();
                q = std::clamp (std::round (q), lo, hi);
                // Multiplying in 64 bits moves the sample to the top of the int without
                // left-shifting a negative number.
                out[(size_t) c][(size_t) i] = (int) ((int64_t) q * ((int64_t) 1 << shift));
            }
    }

    /** A file read through JUCE's reader for its format, opened again for every pass. */
    class FileSource : public AudioSource
    {
    public:
        FileSource (const juce::File& f, HeaderFacts h) : file (f), facts (std::move (h)) {}

        /** Opens the file from its start; false with `error` when no reader takes it. */
        bool open (std::string& error)
        {
            reader.reset();
            position = 0;
            auto stream = file.createInputStream();
            if (stream == nullptr)
            {
                error = name (file) + ": cannot be opened for reading";
                return false;
            }
            auto patched = std::make_unique<PatchedInput> (std::move (stream), facts.patches);
            for (auto* format : formats())
            {
                // A format that turned the stream down may have read part of it, so each attempt
                // starts from the beginning. Passing false leaves the stream with us on failure,
                // ready for the next format.
                patched->setPosition (0);
                if (auto* r = format->createReaderFor (patched.get(), false))
                {
                    // The reader now owns the stream; keeping it here as well would delete it
                    // twice.
                    patched.release();
                    reader.reset (r);
                    break;
                }
            }
            if (reader == nullptr)
            {
                error = name (file) + ": not a readable WAV, AIFF, FLAC or Ogg Vorbis file";
                return false;
            }
            // JUCE's FLAC reader stops where the header says the audio ends.
            if (facts.flacSamples > reader->lengthInSamples)
                reader->lengthInSamples = facts.flacSamples;
            return true;
        }

        bool rewind (std::string& error) override
        {
            return open (error);
        }

        bool read (juce::AudioBuffer<float>& into, int n, std::string& error) override
        {
            // Needs an earlier successful open() and the channel count that openAudio sets. The
            // last two arguments pick the left and right channels, so a mono file asks for the
            // left one alone.
            if (! reader->read (&into, 0, n, position, true, channels > 1))
            {
                error = name (file) + ": damaged, its audio could not be read";
                return false;
            }
            for (int c = 0; c < channels; ++c)
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax (into.getReadPointer (c), n);
                if (! std::isfinite (range.getStart()) || ! std::isfinite (range.getEnd()))
                {
                    error = name (file) + ": damaged, holds samples that are not numbers";
                    return false;
                }
            }
            // Moves on after the block has passed its checks; a failed read leaves the position
            // where it was.
            position += n;
            return true;
        }

        // Valid after a successful open() and until the next open() or rewind(), which replaces
        // the reader.
        juce::AudioFormatReader& format() { return *reader; }

    private:
        juce::File file;
        HeaderFacts facts;
        std::unique_ptr<juce::AudioFormatReader> reader;
        int64_t position = 0;   // the next sample to read
    };

    class MemorySource : public AudioSource
    {
    public:
        explicit MemorySource (std::vector<std::vector<float>> c) : data (std::move (c)) {}

        bool rewind (std::string&) override
        {
            position = 0;
            return true;
        }

        bool read (juce::AudioBuffer<float>& into, int n, std::string&) override
        {
            for (int c = 0; c < channels; ++c)
                into.copyFrom (c, 0, data[(size_t) c].data() + position, n);
            position += n;
            return true;
        }

    private:
        std::vector<std::vector<float>> data;
        int64_t position = 0;
    };
}

std::unique_ptr<AudioSource> openAudio (const juce::File& file, std::string& error)
{
    if (! file.existsAsFile())
    {
        error = name (file) + ": " + (file.isDirectory() ? "is a folder, not an audio file" : "no such file");
        return nullptr;
    }

    HeaderFacts facts;
    if (! checkDeclaredLength (file, facts, error))
        return nullptr;

    auto source = std::make_unique<FileSource> (file, std::move (facts));
    if (! source->open (error))
        return nullptr;

    auto& reader = source->format();
    const auto channels = (int) reader.numChannels;
    if (channels < 1 || channels > 2)
    {
        error = name (file) + ": has " + std::to_string (channels) + " channels; only mono and stereo are supported";
        return nullptr;
    }
    // Written as a negated range so that a rate that is not a number is refused too, since both
    // comparisons are then false.
    if (! (reader.sampleRate >= 1000.0 && reader.sampleRate <= 768000.0))
    {
        error = name (file) + ": unsupported sample rate " + std::to_string (reader.sampleRate);
        return nullptr;
    }
    if (reader.lengthInSamples <= 0)
    {
        error = name (file) + ": holds no audio";
        return nullptr;
    }

    source->channels = channels;
    source->rate = reader.sampleRate;
    // Rounds the depth to one the writer handles: 8-bit integers count as 16, 32-bit integers as
    // 24, and floating point as 32.
    source->bits = reader.usesFloatingPointData ? 32 : (reader.bitsPerSample <= 16 ? 16 : 24);
    source->length = reader.lengthInSamples;
    return source;
}

std::unique_ptr<AudioSource> memorySource (std::vector<std::vector<float>> channels, double rate, int bits)
{
    // Both sizes are taken before the vector is moved away. The first channel sets the length, so
    // the others must hold at least as many samples; no channels gives a length of 0.
    const auto length = channels.empty() ? 0 : (int64_t) channels[0].size();
    const auto count = (int) channels.size();
    auto source = std::make_unique<MemorySource> (std::move (channels));
    source->channels = count;
    source->length = length;
    source->rate = rate;
    source->bits = bits;
    return source;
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

// Members are destroyed in reverse order of declaration: the writer closes its file, the temporary
// file is then deleted, and the mark goes last. Reordering them breaks this.
struct AudioWriter::State
{
    juce::File file;
    int channels = 0;
    int bits = 24;
    std::unique_ptr<UnfinishedFile> mark;          // goes after the temporary file has removed itself
    std::unique_ptr<juce::TemporaryFile> temp;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    Dither dither;                       // carries on from block to block
    std::vector<std::vector<int>> ints;  // one block, quantised
    juce::AudioBuffer<float> floats;     // one block, for the float writer
};

// Defined here, like the destructor, because State is an incomplete type in the header.
AudioWriter::AudioWriter() = default;

AudioWriter::~AudioWriter()
{
    if (s != nullptr)
        s->writer.reset();   // closes the file before the temporary file removes it
}

bool AudioWriter::open (const juce::File& file, double rate, int channels, int bits, std::string& error)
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

    // Built after the checks above, so a first open() that fails them leaves `s` null, which the
    // destructor allows for.
    s = std::make_unique<State>();
    s->file = file;
    s->channels = channels;
    s->bits = bits;
    s->temp = std::make_unique<juce::TemporaryFile> (file, juce::TemporaryFile::useHiddenFile);
    // Made before the stream below creates the file, so the file does not exist unmarked.
    s->mark = std::make_unique<UnfinishedFile> (s->temp->getFile());

    auto stream = std::make_unique<juce::FileOutputStream> (s->temp->getFile());
    if (stream->failedToOpen())
    {
        error = name (file) + ": cannot write (" + stream->getStatus().getErrorMessage().toStdString() + ")";
        return false;
    }
    // The format cannot be null here, as checkOutputFormat has already accepted the extension. If
    // no writer is made, `stream` still owns the file handle and closes it on return.
    s->writer.reset (outputFormatFor (file)->createWriterFor (stream.get(), rate, (unsigned int) channels, bits, {}, 0));
    if (s->writer == nullptr)
    {
        error = name (file) + ": cannot write " + std::to_string (bits) + "-bit audio at "
              + std::to_string ((int) rate) + " Hz in this format";
        return false;
    }
    stream.release();   // the writer owns it now
    return true;
}

bool AudioWriter::write (const float* const* data, int n, std::string& error)
{
    bool ok;
    if (s->bits == 32)
    {
        // Points the buffer at the caller's samples without copying. The cast is needed because
        // AudioBuffer takes non-const pointers; the writer just reads through them.
        s->floats.setDataToReferTo (const_cast<float* const*> (data), s->channels, n);
        ok = s->writer->writeFromAudioSampleBuffer (s->floats, 0, n);
    }
    else
    {
        quantise (data, s->channels, n, s->bits, s->dither, s->ints);
        std::vector<const int*> pointers;
        for (const auto& channel : s->ints)
            pointers.push_back (channel.data());
        // JUCE's writer expects the list of channel pointers to end with a null.
        pointers.push_back (nullptr);
        ok = s->writer->write (pointers.data(), n);
    }
    if (! ok)
        error = name (s->file) + ": writing failed (disk full?)";
    return ok;
}

bool AudioWriter::commit (std::string& error)
{
    s->writer.reset();   // completes the header and closes the file
    // Closing the writer returns no result, so an empty file is taken as the sign that nothing
    // reached the disk.
    if (s->temp->getFile().getSize() == 0)
    {
        error = name (s->file) + ": writing failed (disk full?)";
        return false;
    }
    // Works after the writer has let go of the file. If it fails, the temporary file is left for
    // State's destruction to remove. Either way the writer is gone, so write() must not be called
    // again without a new open().
    if (! s->temp->overwriteTargetFileWithTemporary())
    {
        error = name (s->file) + ": cannot replace the file with the finished output";
        return false;
    }
    return true;
}

} // namespace render
