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
        bytes of it the header promises and how many the file holds, or false when there is none. */
    bool audioChunk (juce::InputStream& in, bool big, const char* id, int64_t& promised, int64_t& held)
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
                return true;
            }
            at += 8 + length + (length & 1);   // chunks are padded to an even length
        }
        return false;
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

    /** Decodes a FLAC file once, counting its samples; JUCE's reader fills what is missing with silence. */
    bool checkFlac (const juce::File& file, std::string& error)
    {
        FlacCount count;
        auto* decoder = FLAC__stream_decoder_new();
        if (decoder == nullptr)
            return true;
        if (FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), countFrame, readInfo, noteError, &count)
            == FLAC__STREAM_DECODER_INIT_STATUS_OK)
            FLAC__stream_decoder_process_until_end_of_stream (decoder);
        FLAC__stream_decoder_delete (decoder);

        if (count.promised == 0 || count.decoded >= count.promised)
            return true;
        error = file.getFullPathName().toStdString() + ": damaged, cut short: its header promises "
              + std::to_string (count.promised) + " samples but the file holds " + std::to_string (count.decoded);
        return false;
    }
}

bool checkDeclaredLength (const juce::File& file, std::string& error)
{
    auto in = file.createInputStream();
    uint8_t head[12];
    if (in == nullptr || in->read (head, 12) != 12)
        return true;   // too short to be either; the readers say what is wrong

    if (std::memcmp (head, "fLaC", 4) == 0)
        return checkFlac (file, error);

    const bool wav = std::memcmp (head, "RIFF", 4) == 0 && std::memcmp (head + 8, "WAVE", 4) == 0;
    const bool aiff = std::memcmp (head, "FORM", 4) == 0
                   && (std::memcmp (head + 8, "AIFF", 4) == 0 || std::memcmp (head + 8, "AIFC", 4) == 0);
    if (! wav && ! aiff)
        return true;   // RF64 keeps its sizes elsewhere; Ogg's length is read from its last page

    int64_t promised = 0, held = 0;
    if (! audioChunk (*in, aiff, wav ? "data" : "SSND", promised, held))
        return true;
    if (promised <= held)
        return true;

    error = file.getFullPathName().toStdString() + ": damaged, cut short: its header promises "
          + std::to_string (promised) + " bytes of audio but the file holds " + std::to_string (std::max<int64_t> (held, 0));
    return false;
}

} // namespace render
