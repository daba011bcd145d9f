// What other tools write is read whole: a WAV or RF64 file streamed to a pipe (its sizes left
// unknown), a FLAC whose header under-states its length. Each renders exactly as the same audio in
// an ordinary file does.
#include "RenderFolder.h"
#include "RenderRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace
{
using namespace rendertest;

using Bytes = std::vector<uint8_t>;

// Reads the whole file into memory. The bytes are copied out because the MemoryBlock is freed on
// return.
Bytes load (const juce::File& f)
{
    juce::MemoryBlock m;
    f.loadFileAsData (m);
    return Bytes (static_cast<const uint8_t*> (m.getData()), static_cast<const uint8_t*> (m.getData()) + m.getSize());
}

// Returns nothing because gtest's ASSERT macros only compile in a void function. A failure here
// ends this call and marks the test failed, but does not stop the caller.
void save (const juce::File& f, const Bytes& b)
{
    ASSERT_TRUE (f.replaceWithData (b.data(), b.size()));
}

// Overwrites `bytes` bytes in place from offset `at`, lowest byte first, so the buffer must
// already reach that far. For example, 28 over four bytes is stored as 1C 00 00 00.
void putLE (Bytes& b, size_t at, uint64_t v, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        b[at + (size_t) k] = (uint8_t) (v >> (8 * k));
}

// Walks the RIFF chunks and gives the offset of the chunk's id, not of its contents: add 4 for the
// size field, 8 for the payload. 0 means not found, which no real chunk can have since the walk
// begins at 12, past the RIFF id, size and form type.
size_t findChunk (const Bytes& b, const char* id)
{
    for (size_t at = 12; at + 8 <= b.size();)
    {
        if (std::memcmp (b.data() + at, id, 4) == 0)
            return at;
        const uint32_t length = (uint32_t) b[at + 4] | ((uint32_t) b[at + 5] << 8) | ((uint32_t) b[at + 6] << 16) | ((uint32_t) b[at + 7] << 24);
        // Chunks of odd length are followed by a pad byte that their size does not count. A
        // 16-byte chunk at 12 leads to 36; a 15-byte one does too.
        at += 8 + length + (length & 1);
    }
    return 0;
}

/** A WAV as ffmpeg writes it to a pipe: RIFF and data sizes 0xFFFFFFFF. */
Bytes streamedWav (const Bytes& wav)
{
    auto b = wav;
    putLE (b, 4, 0xFFFFFFFF, 4);
    putLE (b, findChunk (b, "data") + 4, 0xFFFFFFFF, 4);
    return b;
}

/** The same audio as RF64 written to a pipe: ds64 sizes 0, RIFF and data sizes 0xFFFFFFFF. */
Bytes streamedRf64 (const Bytes& wav, uint64_t dataSize = 0)
{
    // Both offsets refer to the source file. Its own RIFF header is left behind, and the format
    // chunk and samples are copied after a new one.
    const size_t fmt = findChunk (wav, "fmt "), data = findChunk (wav, "data");
    const uint32_t fmtLength = (uint32_t) wav[fmt + 4] | ((uint32_t) wav[fmt + 5] << 8);
    Bytes b { 'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'd', 's', '6', '4', 28, 0, 0, 0 };
    b.resize (b.size() + 28, 0);
    // The ds64 payload starts at 20: the RIFF size takes its first 8 bytes, the data size the next
    // 8.
    putLE (b, 20 + 8, dataSize, 8);
    b.insert (b.end(), wav.begin() + (long) fmt, wav.begin() + (long) (fmt + 8 + fmtLength));
    b.insert (b.end(), { 'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF });
    b.insert (b.end(), wav.begin() + (long) (data + 8), wav.end());
    return b;
}

/** A FLAC whose STREAMINFO says it holds a tenth of its samples. */
Bytes shortHeaderFlac (const Bytes& flac, uint64_t samples)
{
    auto b = flac;
    const uint64_t said = samples / 10;
    // STREAMINFO's sample count is 36 bits wide: the low half of byte 21, then bytes 22 to 25,
    // highest first. The upper half of byte 21 belongs to the bits per sample and must be kept.
    // For 96000 samples the count becomes 9600, stored as 00 00 25 80.
    b[21] = (uint8_t) ((b[21] & 0xF0) | ((said >> 32) & 0x0F));
    for (int k = 0; k < 4; ++k)
        b[22 + (size_t) k] = (uint8_t) (said >> (8 * (3 - k)));
    return b;
}

class Readers : public RenderFolder
{
protected:
    Readers() : RenderFolder ("crestel-render-readers") {}
};

TEST_F (Readers, FilesOtherToolsWriteAreReadToTheirEnd)
{
    constexpr double rate = 48000.0, seconds = 2.0;
    const auto audio = testSignal (rate, seconds, 0.9f);
    writeFile (dir.getChildFile ("plain.wav"), audio, rate, 16);
    writeFile (dir.getChildFile ("plain.flac"), audio, rate, 16);
    const auto wav = load (dir.getChildFile ("plain.wav"));
    const auto flac = load (dir.getChildFile ("plain.flac"));
    const auto samples = (uint64_t) audio.getNumSamples();

    struct Case
    {
        const char* name;        // the file made
        Bytes bytes;             // what it holds
        const char* same;        // the ordinary file holding the same audio
    };
    const Case cases[] = {
        { "piped.wav", streamedWav (wav), "plain.wav" },
        { "piped-rf64.wav", streamedRf64 (wav), "plain.wav" },
        { "piped-rf64-minus-one.wav", streamedRf64 (wav, ~(uint64_t) 0), "plain.wav" },
        { "short-header.flac", shortHeaderFlac (flac, samples), "plain.flac" },
    };

    // WAV and FLAC each get a reference render of their own, made once before the altered copies
    // are tried.
    const auto reference = runRender (dir, { "plain.wav", "plain-out.wav" });
    ASSERT_EQ (reference.exitCode, 0) << reference.err;
    const auto flacReference = runRender (dir, { "plain.flac", "plain-flac-out.wav" });
    ASSERT_EQ (flacReference.exitCode, 0) << flacReference.err;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        save (dir.getChildFile (c.name), c.bytes);

        const auto analyzed = runRender (dir, { "--analyze", "--json", c.name });
        ASSERT_EQ (analyzed.exitCode, 0) << analyzed.err;
        const auto lines = jsonLines (analyzed.out);
        ASSERT_EQ (lines.size(), 1u);
        // Trusting the shortened FLAC header would give 0.2 seconds here instead of 2.
        EXPECT_DOUBLE_EQ ((double) lines[0]["input"]["seconds"], seconds);

        const auto run = runRender (dir, { c.name, "out.wav" });
        ASSERT_EQ (run.exitCode, 0) << run.err;
        // Made a std::string so that the text is compared, not the pointers.
        const auto expected = std::string (c.same) == "plain.wav" ? "plain-out.wav" : "plain-flac-out.wav";
        EXPECT_TRUE (load (dir.getChildFile ("out.wav")) == load (dir.getChildFile (expected)))
            << "the render differs from the same audio's in an ordinary file";
    }
}

TEST_F (Readers, AnRf64FileCutShortSaysSo)
{
    const auto audio = testSignal (48000.0, 1.0, 0.9f);
    writeFile (dir.getChildFile ("plain.wav"), audio, 48000.0, 16);
    const auto wav = load (dir.getChildFile ("plain.wav"));
    // Four bytes a frame: two channels of 16 bits.
    const uint64_t dataBytes = (uint64_t) audio.getNumSamples() * 4;
    auto cut = streamedRf64 (wav, dataBytes);
    // Only the tail goes; the ds64 size still promises all of dataBytes. As a real size, not an
    // unknown one, it makes the missing half an error.
    cut.resize (cut.size() - (size_t) dataBytes / 2);
    save (dir.getChildFile ("cut.wav"), cut);

    const auto run = runRender (dir, { "cut.wav", "out.wav" });
    EXPECT_EQ (run.exitCode, 1);
    EXPECT_NE (run.err.find ("cut.wav: damaged, cut short: its header promises " + std::to_string (dataBytes) + " bytes"),
               std::string::npos) << run.err;
    EXPECT_FALSE (dir.getChildFile ("out.wav").exists());
}

} // namespace
