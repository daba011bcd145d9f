#include "TempFolder.h"
#include "LoadedPlugin.h"

#include <gtest/gtest.h>


#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

// crestel-render and the built VST3 in a host, on the same file with the same settings and block
// size, give the same samples: the renderer is the plug-in, not a second copy of it.
namespace
{

using host::Channels;

constexpr double rate = 48000.0;
constexpr int blockSize = 512;

/** Writes 32-bit float WAV, so the render reads exactly these samples. */
void writeFloatWav (const juce::File& file, const Channels& audio)
{
    const auto channels = (juce::uint16) audio.size();
    const auto frames = (juce::uint32) audio[0].size();
    juce::FileOutputStream out (file);
    out.setPosition (0);
    out.truncate();
    const auto dataBytes = frames * channels * 4u;
    out.write ("RIFF", 4);
    out.writeInt ((int) (36 + dataBytes));
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (3);   // IEEE float
    out.writeShort ((short) channels);
    out.writeInt ((int) rate);
    out.writeInt ((int) rate * channels * 4);
    out.writeShort ((short) (channels * 4));
    out.writeShort (32);
    out.write ("data", 4);
    out.writeInt ((int) dataBytes);
    for (juce::uint32 i = 0; i < frames; ++i)
        for (const auto& channel : audio)
            out.writeFloat (channel[i]);
}

/** Reads the samples of a 32-bit float WAV file written by the renderer. */
Channels readFloatWav (const juce::File& file)
{
    juce::MemoryBlock data;
    if (! file.loadFileAsData (data) || data.getSize() < 12)
        return {};
    const auto* bytes = static_cast<const char*> (data.getData());
    int channels = 0;
    for (size_t at = 12; at + 8 <= data.getSize();)
    {
        const auto size = (size_t) juce::ByteOrder::littleEndianInt (bytes + at + 4);
        if (std::memcmp (bytes + at, "fmt ", 4) == 0)
            channels = (int) juce::ByteOrder::littleEndianShort (bytes + at + 10);
        if (std::memcmp (bytes + at, "data", 4) == 0 && channels > 0)
        {
            const size_t frames = size / (4u * (size_t) channels);
            Channels audio ((size_t) channels, std::vector<float> (frames));
            for (size_t i = 0; i < frames; ++i)
                for (int c = 0; c < channels; ++c)
                    std::memcpy (&audio[(size_t) c][i], bytes + at + 8 + (i * (size_t) channels + (size_t) c) * 4, 4);
            return audio;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

int runRender (const juce::File& dir, std::vector<std::string> args)
{
    args.insert (args.begin(), CRESTEL_RENDER);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addchdir_np (&actions, dir.getFullPathName().toRawUTF8());
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        waitpid (pid, &status, 0);
    posix_spawn_file_actions_destroy (&actions);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

/** A loud stereo chord with noise bursts from a fixed seed, enough to make the limiter work. */
Channels testAudio (int numSamples)
{
    Channels audio (2, std::vector<float> ((size_t) numSamples));
    juce::Random random (99);
    for (int i = 0; i < numSamples; ++i)
    {
        const double t = i / rate;
        const double burst = std::exp (-std::fmod (t, 0.4) / 0.05) * (random.nextFloat() * 2.0 - 1.0);
        const double chord = 0.3 * std::sin (juce::MathConstants<double>::twoPi * 110.0 * t)
                           + 0.25 * std::sin (juce::MathConstants<double>::twoPi * 277.0 * t);
        audio[0][(size_t) i] = (float) (chord + 0.5 * burst);
        audio[1][(size_t) i] = (float) (0.8 * chord - 0.4 * burst);
    }
    return audio;
}

struct Case
{
    float gain, ceiling;
    bool bypass;
};

class RenderEqualsVst3 : public testing::TestWithParam<Case>
{
};

TEST_P (RenderEqualsVst3, SampleForSample)
{
    const auto c = GetParam();
    const auto dir = testsupport::makeTempFolder ("crestel-vst3-eq");
    ASSERT_TRUE (dir.createDirectory());
    const auto input = testAudio (3 * (int) rate + 123);
    writeFloatWav (dir.getChildFile ("in.wav"), input);

    std::vector<std::string> args { "--quiet", "--bits", "32", "--block", std::to_string (blockSize),
                                    "--gain", juce::String (c.gain).toStdString(), "--ceiling", juce::String (c.ceiling).toStdString() };
    if (c.bypass)
        args.push_back ("--bypass");
    args.insert (args.end(), { "in.wav", "out.wav" });
    ASSERT_EQ (runRender (dir, args), 0);
    const auto rendered = readFloatWav (dir.getChildFile ("out.wav"));
    dir.deleteRecursively();
    ASSERT_EQ (rendered.size(), 2u);
    ASSERT_EQ (rendered[0].size(), input[0].size());

    juce::String error;
    auto plugin = host::load (host::Format::vst3, rate, blockSize, error);
    ASSERT_NE (plugin, nullptr) << error;
    const struct { const char* name; float normalised; const char* text; } settings[] = {
        { "GAIN", c.gain / 24.0f, nullptr }, { "CEILING", (c.ceiling + 12.0f) / 12.0f, nullptr },
        { "Bypass", c.bypass ? 1.0f : 0.0f, c.bypass ? "On" : "Off" } };
    for (const auto& s : settings)
    {
        auto* p = host::findParameter (*plugin, s.name);
        ASSERT_NE (p, nullptr) << s.name;
        p->setValueNotifyingHost (s.normalised);
    }
    // Set before preparing, as the renderer does: a bypass already on at preparation starts the
    // shell's 20 ms fade from its dry copy, which both must then run alike.
    ASSERT_TRUE (host::prepareStereo (*plugin, rate, blockSize));

    // The VST3 reports its latency from its own message thread: wait for it, then run the file and
    // the look-ahead's worth of silence in the same blocks.
    ASSERT_TRUE (host::dispatchUntil ([&] { return plugin->getLatencySamples() > 0; }));
    const int latency = plugin->getLatencySamples();
    ASSERT_EQ (latency, 170);
    auto padded = input;
    for (auto& channel : padded)
        channel.resize (channel.size() + (size_t) latency, 0.0f);
    const auto hosted = host::process (*plugin, padded, blockSize);

    size_t differing = 0;
    double largest = 0.0;
    for (size_t ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < input[0].size(); ++i)
        {
            const double d = std::abs ((double) rendered[ch][i] - hosted[ch][i + (size_t) latency]);
            differing += d > 0.0 || std::isnan (d) ? 1u : 0u;
            largest = std::max (largest, d);
        }
    EXPECT_EQ (differing, 0u) << "largest difference " << largest << " count " << differing;
}

INSTANTIATE_TEST_SUITE_P (Settings, RenderEqualsVst3,
                          testing::Values (Case { 6.0f, -1.0f, false }, Case { 18.0f, -3.0f, false },
                                           Case { 0.0f, -12.0f, false }, Case { 12.0f, -1.0f, true }));

} // namespace
