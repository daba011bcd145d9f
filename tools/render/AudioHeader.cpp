#include "AudioHeader.h"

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
}

bool checkDeclaredLength (const juce::File& file, std::string& error)
{
    auto in = file.createInputStream();
    uint8_t head[12];
    if (in == nullptr || in->read (head, 12) != 12)
        return true;   // too short to be either; the readers say what is wrong

    const bool wav = std::memcmp (head, "RIFF", 4) == 0 && std::memcmp (head + 8, "WAVE", 4) == 0;
    const bool aiff = std::memcmp (head, "FORM", 4) == 0
                   && (std::memcmp (head + 8, "AIFF", 4) == 0 || std::memcmp (head + 8, "AIFC", 4) == 0);
    if (! wav && ! aiff)
        return true;   // RF64 keeps its sizes elsewhere; FLAC and Ogg are not chunked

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
