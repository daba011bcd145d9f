#include "AudioHeader.h"

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <cstring>

namespace render
{
namespace
{
    uint32_t littleEndian (const uint8_t* p)
    {
        return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
    }

    uint32_t bigEndian (const uint8_t* p)
    {
        return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | (uint32_t) p[3];
    }

    /** Walks the chunks after a 12-byte RIFF or FORM header to the audio chunk; returns how many
        bytes of it the header promises, how many the file holds and where its header starts, or false
        when there is none. */
    bool audioChunk (juce::InputStream& in, bool big, const char* id, int64_t& promised, int64_t& held, int64_t& chunkAt)
    {
        const int64_t size = in.getTotalLength();
        int64_t at = 12;
        while (at + 8 <= size)
        {
            uint8_t header[8];
            in.setPosition (at);
            if (in.read (header, 8) != 8)
                return false;
            const int64_t length = big ? bigEndian (header + 4) : littleEndian (header + 4);
            if (std::memcmp (header, id, 4) == 0)
            {
                promised = length;
                held = size - (at + 8);
                chunkAt = at;
                return true;
            }
            at += 8 + length + (length & 1);   // chunks are padded to an even length
        }
        return false;
    }

    void putLittleEndian (std::vector<uint8_t>& out, uint64_t v, int bytes)
    {
        out.clear();
        for (int k = 0; k < bytes; ++k)
            out.push_back ((uint8_t) (v >> (8 * k)));
    }

    /** What libFLAC found in a whole pass over a file. */
    struct FlacCount
    {
        uint64_t promised = 0;   // total samples per channel in STREAMINFO, 0 when unknown
        uint64_t decoded = 0;    // samples per channel decoded
    };

    FLAC__StreamDecoderWriteStatus countFrame (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                               const FLAC__int32* const[], void* data)
    {
        static_cast<FlacCount*> (data)->decoded += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    void readInfo (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data)
    {
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO)
            static_cast<FlacCount*> (data)->promised = m->data.stream_info.total_samples;
    }

    /** A frame lost to damage simply goes uncounted. */
    void noteError (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

    /** Decodes a FLAC file once, counting its samples; JUCE's reader fills what is missing with
        silence, and stops where the header says the file ends. */
    bool checkFlac (const juce::File& file, HeaderFacts& facts, std::string& error)
    {
        FlacCount count;
        auto* decoder = FLAC__stream_decoder_new();
        if (decoder == nullptr)
            return true;
        if (FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), countFrame, readInfo, noteError, &count)
            == FLAC__STREAM_DECODER_INIT_STATUS_OK)
            FLAC__stream_decoder_process_until_end_of_stream (decoder);
        FLAC__stream_decoder_delete (decoder);

        if (count.promised == 0 || count.decoded == count.promised)
            return true;   // with no length in its header, JUCE's reader counts the samples itself
        if (count.decoded > count.promised)
        {
            facts.flacSamples = (int64_t) count.decoded;
            return true;
        }
        error = file.getFullPathName().toStdString() + ": damaged, cut short: its header promises "
              + std::to_string (count.promised) + " samples but the file holds " + std::to_string (count.decoded);
        return false;
    }
}

bool checkDeclaredLength (const juce::File& file, HeaderFacts& facts, std::string& error)
{
    facts = {};
    auto in = file.createInputStream();
    uint8_t head[12];
    if (in == nullptr || in->read (head, 12) != 12)
        return true;   // too short to be either; the readers say what is wrong

    if (std::memcmp (head, "fLaC", 4) == 0)
        return checkFlac (file, facts, error);

    const bool wav = std::memcmp (head, "RIFF", 4) == 0 && std::memcmp (head + 8, "WAVE", 4) == 0;
    const bool rf64 = std::memcmp (head, "RF64", 4) == 0 && std::memcmp (head + 8, "WAVE", 4) == 0;
    const bool aiff = std::memcmp (head, "FORM", 4) == 0
                   && (std::memcmp (head + 8, "AIFF", 4) == 0 || std::memcmp (head + 8, "AIFC", 4) == 0);
    if (! wav && ! rf64 && ! aiff)
        return true;   // Ogg's length is read from its last page

    int64_t promised = 0, held = 0, chunkAt = 0;
    if (! audioChunk (*in, aiff, wav || rf64 ? "data" : "SSND", promised, held, chunkAt))
        return true;
    held = std::max<int64_t> (held, 0);

    if (rf64)
    {
        // RF64 keeps its sizes in a ds64 chunk first: RIFF size, data size, sample count, 8 bytes each.
        uint8_t ds64[8 + 24];
        in->setPosition (12);
        if (in->read (ds64, (int) sizeof (ds64)) != (int) sizeof (ds64) || std::memcmp (ds64, "ds64", 4) != 0)
            return true;   // the reader says what is wrong
        uint64_t dataSize = 0;
        for (int k = 7; k >= 0; --k)
            dataSize = (dataSize << 8) | ds64[16 + k];
        const bool streamed = dataSize == 0 || dataSize == ~(uint64_t) 0;
        if (streamed)
        {
            HeaderPatch riff { 12 + 8, {} }, data { 12 + 16, {} };
            putLittleEndian (riff.bytes, (uint64_t) (in->getTotalLength() - 8), 8);
            putLittleEndian (data.bytes, (uint64_t) held, 8);
            facts.patches.push_back (riff);
            facts.patches.push_back (data);
            return true;
        }
        promised = (int64_t) std::min<uint64_t> (dataSize, (uint64_t) INT64_MAX);
    }
    else if (wav && promised == 0xFFFFFFFF)
    {
        // Written to a pipe: the writer could not go back to fill in the sizes.
        HeaderPatch patch { chunkAt + 4, {} };
        putLittleEndian (patch.bytes, (uint64_t) std::min<int64_t> (held, 0xFFFFFFFE), 4);
        facts.patches.push_back (patch);
        return true;
    }

    if (promised <= held)
        return true;

    error = file.getFullPathName().toStdString() + ": damaged, cut short: its header promises "
          + std::to_string (promised) + " bytes of audio but the file holds " + std::to_string (held);
    return false;
}

PatchedInput::PatchedInput (std::unique_ptr<juce::InputStream> source, std::vector<HeaderPatch> p)
    : in (std::move (source)), patches (std::move (p))
{
}

int PatchedInput::read (void* dest, int bytes)
{
    const int64_t from = in->getPosition();
    const int got = in->read (dest, bytes);
    for (const auto& p : patches)
        for (size_t k = 0; k < p.bytes.size(); ++k)
        {
            const int64_t at = p.at + (int64_t) k - from;
            if (at >= 0 && at < got)
                static_cast<uint8_t*> (dest)[at] = p.bytes[k];
        }
    return got;
}

} // namespace render
