#include "RenderFolder.h"
#include "RenderRun.h"

#include "CrestelLoudness.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace rendertest;

/** Integrated loudness and true peak (dBTP) of a file's audio, with the product's meter. */
struct Measured
{
    double lufs;
    double truePeakDb;
};

Measured measureAudio (const juce::AudioBuffer<float>& audio, double rate)
{
    auto meter = std::make_unique<crestel::Loudness>();
    meter->start (rate);
    std::vector<float> zeros ((size_t) audio.getNumSamples() + 256, 0.0f);
    const float* right = audio.getNumChannels() > 1 ? audio.getReadPointer (1) : zeros.data();
    double peak = meter->process (audio.getReadPointer (0), right, audio.getNumSamples());
    const double lufs = meter->integrated();
    peak = std::max (peak, meter->process (zeros.data(), zeros.data(), 256));
    return { lufs, 20.0 * std::log10 (std::max (peak, 1.0e-10)) };
}

double number (const juce::var& object, const char* path1, const char* path2 = nullptr)
{
    const auto v = object.getProperty (path1, {});
    return (double) (path2 != nullptr ? v.getProperty (path2, {}) : v);
}

class RenderTool : public RenderFolder
{
protected:
    RenderTool() : RenderFolder ("crestel-render-test") {}

    juce::File file (const char* name) const { return dir.getChildFile (name); }

    /** Writes the test signal into `name`. */
    juce::AudioBuffer<float> writeSignal (const char* name, double rate = 48000.0, double seconds = 3.0,
                                          float level = 0.9f, int channels = 2, int bits = 32)
    {
        auto audio = testSignal (rate, seconds, level, channels);
        writeFile (file (name), audio, rate, bits);
        return audio;
    }
};

TEST_F (RenderTool, DemoRendersWithPlotAndReport)
{
    const auto run = runRender (dir, { "--demo", "demo.wav", "--plot", "demo.png", "--json" });
    ASSERT_EQ (run.exitCode, 0) << run.err;

    FileAudio out;
    ASSERT_TRUE (readFile (file ("demo.wav"), out));
    EXPECT_EQ (out.samples.getNumChannels(), 2);
    EXPECT_EQ (out.rate, 48000.0);
    EXPECT_EQ (out.samples.getNumSamples(), 7 * 221538);   // seven loops of two bars at 104 BPM

    const auto reports = jsonLines (run.out);
    ASSERT_EQ (reports.size(), 1u);
    const auto& r = reports[0];
    EXPECT_NEAR (number (r, "input", "sample_peak_db"), 20.0 * std::log10 (0.7), 0.001);
    EXPECT_EQ (number (r, "output", "seconds"), number (r, "input", "seconds"));
    EXPECT_EQ (number (r, "gain_db"), 6.0);
    EXPECT_EQ (number (r, "ceiling_db"), -1.0);
    EXPECT_FALSE ((bool) r.getProperty ("bypass", true));
    EXPECT_EQ (number (r, "latency_samples"), 170.0);
    EXPECT_GT (number (r, "max_gr_db"), 1.0);          // 6 dB into a -1 dB ceiling from a -3 dBFS peak
    EXPECT_LE (number (r, "output", "true_peak_db"), -1.0 + 0.001);
    EXPECT_EQ (number (r, "safety"), 0.0);
    EXPECT_GT (number (r, "realtime_x"), 0.0);

    const auto plot = juce::ImageFileFormat::loadFrom (file ("demo.png"));
    ASSERT_TRUE (plot.isValid());
    EXPECT_EQ (plot.getWidth(), 1400);
    EXPECT_EQ (plot.getHeight(), 760);
}

// The output stays under each ceiling, and the report says what the file holds.
class RenderCeiling : public RenderTool, public testing::WithParamInterface<double>
{
};

TEST_P (RenderCeiling, OutputTruePeakIsUnderTheCeilingAndTheReportMatchesTheFile)
{
    const double ceiling = GetParam();
    const auto input = writeSignal ("in.wav", 44100.0, 4.0, 0.95f);
    const auto run = runRender (dir, { "--gain", "12", "--ceiling", juce::String (ceiling).toStdString(), "--json",
                                       "--bits", "32", "in.wav", "out.wav" });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    const auto reports = jsonLines (run.out);
    ASSERT_EQ (reports.size(), 1u);
    const auto& r = reports[0];

    FileAudio out;
    ASSERT_TRUE (readFile (file ("out.wav"), out));
    ASSERT_EQ (out.samples.getNumSamples(), input.getNumSamples());
    EXPECT_TRUE (out.isFloat);

    const auto m = measureAudio (out.samples, out.rate);
    EXPECT_LE (m.truePeakDb, ceiling + 0.01);
    EXPECT_GT (m.truePeakDb, ceiling - 1.0);   // limited, not muted
    EXPECT_NEAR (m.lufs, number (r, "output", "lufs_i"), 0.002);
    EXPECT_NEAR (m.truePeakDb, number (r, "output", "true_peak_db"), 0.002);
    EXPECT_NEAR (20.0 * std::log10 (std::max (out.samples.getMagnitude (0, 0, out.samples.getNumSamples()),
                                              out.samples.getMagnitude (1, 0, out.samples.getNumSamples()))),
                 number (r, "output", "sample_peak_db"), 0.002);

    const auto in = measureAudio (input, 44100.0);
    EXPECT_NEAR (in.lufs, number (r, "input", "lufs_i"), 0.002);
    EXPECT_NEAR (number (r, "input", "seconds"), 4.0, 1.0e-6);
    EXPECT_EQ (number (r, "input", "rate"), 44100.0);
    EXPECT_EQ (number (r, "input", "channels"), 2.0);
    EXPECT_GT (number (r, "max_gr_db"), 3.0);
}

INSTANTIATE_TEST_SUITE_P (Ceilings, RenderCeiling, testing::Values (-1.0, -3.0, -12.0));

// An impulse comes out at its own sample for every rate, block size and channel count.
struct AlignCase
{
    double rate;
    int block;
    int channels;
};

class RenderAlignment : public RenderTool, public testing::WithParamInterface<AlignCase>
{
};

TEST_P (RenderAlignment, AnImpulseStaysAtItsSample)
{
    const auto c = GetParam();
    constexpr int at = 3000;
    const int n = (int) c.rate;   // one second
    juce::AudioBuffer<float> in (c.channels, n);
    in.clear();
    for (int ch = 0; ch < c.channels; ++ch)
        in.setSample (ch, at, ch == 0 ? 0.25f : -0.25f);
    writeFile (file ("impulse.wav"), in, c.rate, 32);

    const auto run = runRender (dir, { "--gain", "0", "--block", std::to_string (c.block), "--bits", "32",
                                       "impulse.wav", "out.wav" });
    ASSERT_EQ (run.exitCode, 0) << run.err;

    FileAudio out;
    ASSERT_TRUE (readFile (file ("out.wav"), out));
    ASSERT_EQ (out.samples.getNumChannels(), c.channels);
    ASSERT_EQ (out.samples.getNumSamples(), n);
    for (int ch = 0; ch < c.channels; ++ch)
    {
        SCOPED_TRACE (ch);
        const float* o = out.samples.getReadPointer (ch);
        const auto loudest = std::max_element (o, o + n, [] (float a, float b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ (loudest - o, at);
        EXPECT_NEAR (o[at], ch == 0 ? 0.25f : -0.25f, 1.0e-4f);
    }
}

INSTANTIATE_TEST_SUITE_P (RatesBlocksChannels, RenderAlignment,
                          testing::Values (AlignCase { 44100.0, 512, 2 }, AlignCase { 48000.0, 64, 2 },
                                           AlignCase { 96000.0, 1000, 2 }, AlignCase { 48000.0, 512, 1 },
                                           AlignCase { 22050.0, 37, 1 }));

TEST_F (RenderTool, TargetLoudnessLandsWithinATenthOfALoudnessUnit)
{
    writeSignal ("quiet.wav", 48000.0, 6.0, 0.1f);
    const auto run = runRender (dir, { "--target-lufs", "-14", "--json", "--bits", "32", "quiet.wav", "loud.wav" });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    const auto reports = jsonLines (run.out);
    ASSERT_EQ (reports.size(), 1u);

    FileAudio out;
    ASSERT_TRUE (readFile (file ("loud.wav"), out));
    const auto m = measureAudio (out.samples, out.rate);
    EXPECT_NEAR (m.lufs, -14.0, 0.1);
    EXPECT_NEAR (number (reports[0], "output", "lufs_i"), -14.0, 0.1);
    EXPECT_LE (m.truePeakDb, -1.0 + 0.01);
    const double gain = number (reports[0], "gain_db");
    EXPECT_GT (gain, 0.0);
    EXPECT_LT (gain, 24.0);
}

TEST_F (RenderTool, AnUnreachableTargetSaysSoAndWritesNothing)
{
    writeSignal ("in.wav", 48000.0, 3.0, 0.05f);
    const struct { const char* target; const char* ceiling; const char* says; } cases[] = {
        { "-3", "-12", "cannot be reached under the -12.0 dB ceiling" },   // too loud for the ceiling
        { "-60", "-1", "cannot be reached; with no gain" },                  // quieter than the input
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target);
        const auto run = runRender (dir, { "--target-lufs", c.target, "--ceiling", c.ceiling, "in.wav", "out.wav" });
        EXPECT_NE (run.exitCode, 0);
        EXPECT_NE (run.err.find (c.says), std::string::npos) << run.err;
        EXPECT_NE (run.err.find ("in.wav"), std::string::npos) << run.err;
        EXPECT_EQ (filesIn (dir), std::vector<std::string> { "in.wav" });
    }
}

TEST_F (RenderTool, AnalyzeMeasuresWithoutWriting)
{
    // A 997 Hz sine at -20 dBFS reads -20 LUFS in stereo and 3 dB less in mono (BS.1770 sums channels).
    for (const int channels : { 2, 1 })
    {
        SCOPED_TRACE (channels);
        juce::AudioBuffer<float> sine (channels, 48000 * 3);
        for (int i = 0; i < sine.getNumSamples(); ++i)
            for (int ch = 0; ch < channels; ++ch)
                sine.setSample (ch, i, 0.1f * (float) std::sin (juce::MathConstants<double>::twoPi * 997.0 * i / 48000.0));
        writeFile (file ("sine.wav"), sine, 48000.0, 32);

        const auto run = runRender (dir, { "--analyze", "--json", "sine.wav" });
        ASSERT_EQ (run.exitCode, 0) << run.err;
        const auto reports = jsonLines (run.out);
        ASSERT_EQ (reports.size(), 1u);
        const auto& r = reports[0];
        EXPECT_NEAR (number (r, "input", "lufs_i"), channels == 2 ? -20.0 : -23.01, 0.05);
        EXPECT_NEAR (number (r, "input", "sample_peak_db"), -20.0, 0.01);
        EXPECT_NEAR (number (r, "input", "true_peak_db"), -20.0, 0.05);
        EXPECT_EQ (number (r, "input", "channels"), (double) channels);
        EXPECT_FALSE (r.hasProperty ("output"));
        EXPECT_EQ (filesIn (dir), std::vector<std::string> { "sine.wav" });
    }
}

// Each mistake gets a one-line error naming the file or option, a failing exit code, and no output.
struct BadCase
{
    const char* label;
    std::vector<std::string> args;
    const char* says;
};

TEST_F (RenderTool, BadInputGivesItsErrorAndLeavesNoFile)
{
    writeSignal ("good.wav", 48000.0, 1.0, 0.5f);
    file ("garbage.wav").replaceWithText ("RIFF this is not audio at all, only text pretending to be a WAV file");
    file ("empty.flac").create();
    // Files cut short: the header still promises the whole second of audio.
    for (const char* name : { "cut.wav", "cut.aiff", "cut.flac" })
    {
        writeSignal (name, 48000.0, 1.0, 0.5f, 2, 24);
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file (name).loadFileAsData (bytes));
        ASSERT_TRUE (file (name).replaceWithData (bytes.getData(), bytes.getSize() * 6 / 10));
    }
    juce::AudioBuffer<float> three (3, 4800);
    three.clear();
    writeFile (file ("three.wav"), three, 48000.0, 24);
    const auto before = filesIn (dir);
    const auto goodBytes = file ("good.wav").loadFileAsString();

    const BadCase cases[] = {
        { "missing input", { "nothing.wav", "out.wav" }, "nothing.wav: no such file" },
        { "corrupt input", { "garbage.wav", "out.wav" }, "garbage.wav: not a readable" },
        { "empty input", { "empty.flac", "out.wav" }, "empty.flac: not a readable" },
        { "three channels", { "three.wav", "out.wav" }, "three.wav: has 3 channels" },
        { "WAV cut short", { "cut.wav", "out.wav" }, "cut.wav: damaged, cut short: its header promises 288000 bytes of audio but the file holds" },
        { "AIFF cut short", { "cut.aiff", "out.wav" }, "cut.aiff: damaged, cut short: its header promises" },
        { "FLAC cut short", { "cut.flac", "out.wav" }, "cut.flac: damaged, cut short: its header promises 48000 samples but the file holds" },
        { "WAV cut short, analyzed", { "--analyze", "cut.wav" }, "cut.wav: damaged, cut short" },
        { "output is input", { "good.wav", "good.wav" }, "good.wav: the output is the input" },
        { "output is input by another path", { "good.wav", "./sub/../good.wav" }, "the output is the input" },
        { "output folder missing", { "good.wav", "nowhere/out.wav" }, "does not exist" },
        { "output is a folder", { "good.wav", "." }, "must end in .wav or .flac" },
        { "unknown output type", { "good.wav", "out.mp3" }, "out.mp3: the output must end in .wav or .flac" },
        { "32-bit FLAC", { "--bits", "32", "good.wav", "out.flac" }, "FLAC holds 16 or 24 bits" },
        { "gain out of range", { "--gain", "30", "good.wav", "out.wav" }, "option --gain: '30' is not a number from 0 to 24" },
        { "ceiling out of range", { "--ceiling", "0.5", "good.wav", "out.wav" }, "option --ceiling" },
        { "ceiling not a number", { "--ceiling=loud", "good.wav", "out.wav" }, "option --ceiling: 'loud'" },
        { "bits not offered", { "--bits", "20", "good.wav", "out.wav" }, "option --bits: '20' is not 16, 24 or 32" },
        { "block of zero", { "--block", "0", "good.wav", "out.wav" }, "option --block" },
        { "value missing", { "good.wav", "out.wav", "--gain" }, "option --gain needs a value" },
        { "unknown option", { "--loudness", "good.wav", "out.wav" }, "unknown option --loudness" },
        { "bad plot name", { "--plot", "plot.jpg", "good.wav", "out.wav" }, "plot.jpg: the plot must end in .png" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto run = runRender (dir, c.args);
        EXPECT_NE (run.exitCode, 0);
        EXPECT_NE (run.err.find (c.says), std::string::npos) << run.err;
        EXPECT_EQ (std::count (run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE (run.out.empty()) << run.out;
        EXPECT_EQ (filesIn (dir), before);
    }
    EXPECT_EQ (file ("good.wav").loadFileAsString(), goodBytes);
}

// An output that would land on one of the run's inputs (or on another output) is refused before
// anything is rendered: every input keeps its bytes and nothing new appears.
TEST_F (RenderTool, NoOutputEverOverwritesAnInput)
{
    writeSignal ("song.wav", 48000.0, 2.0, 0.5f, 2, 24);
    writeSignal ("song.aiff", 48000.0, 1.0, 0.9f, 2, 24);
    ASSERT_TRUE (file ("b/in").createDirectory());
    ASSERT_TRUE (file ("b/out").createDirectory());
    writeSignal ("b/in/song.wav", 48000.0, 1.0, 0.9f, 2, 24);
    writeSignal ("b/out/song.wav", 44100.0, 2.0, 0.4f, 1, 16);
    ASSERT_TRUE (file ("x").createDirectory());
    writeSignal ("x/song.wav", 48000.0, 1.0, 0.9f, 1, 16);
    ASSERT_TRUE (file ("song.wav").createSymbolicLink (file ("link.wav"), true));
    ASSERT_TRUE (file ("b/in/song.wav").createSymbolicLink (file ("plot.png"), true));

    struct Case
    {
        const char* label;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        { "AIFF rendered over the WAV beside it", { "--out-dir", ".", "song.aiff", "song.wav" },
          "./song.wav: the output of song.aiff would overwrite the input song.wav" },
        { "input in the output folder", { "--out-dir", "b/out", "b/in/song.wav", "b/out/song.wav" },
          "b/out/song.wav: the output of b/in/song.wav would overwrite the input b/out/song.wav" },
        { "the other order", { "-j", "2", "--out-dir", "b/out", "b/out/song.wav", "b/in/song.wav" },
          "the output of b/in/song.wav would overwrite the input b/out/song.wav" },
        { "through a symbolic link", { "--out-dir", ".", "song.aiff", "link.wav" }, "would overwrite the input link.wav" },
        { "single file onto a link to itself", { "song.wav", "link.wav" }, "link.wav: the output is the input file" },
        { "plot onto an input", { "--plot", "plot.png", "b/in/song.wav", "out.wav" }, "plot.png: the plot is the input file" },
        { "two inputs, one output", { "--out-dir", "b/out", "b/in/song.wav", "x/song.wav" },
          "b/out/song.wav: written twice, by the output of b/in/song.wav and the output of x/song.wav" },
    };

    auto bytesOf = [this] (const char* name)
    {
        juce::MemoryBlock m;
        EXPECT_TRUE (file (name).loadFileAsData (m));
        return m;
    };
    const char* inputs[] = { "song.wav", "song.aiff", "b/in/song.wav", "b/out/song.wav", "x/song.wav" };
    std::vector<juce::MemoryBlock> before;
    for (const auto* name : inputs)
        before.push_back (bytesOf (name));
    const auto top = filesIn (dir), outFolder = filesIn (file ("b/out"));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto run = runRender (dir, c.args);
        EXPECT_EQ (run.exitCode, 2);
        EXPECT_NE (run.err.find (c.says), std::string::npos) << run.err;
        for (size_t k = 0; k < std::size (inputs); ++k)
            EXPECT_TRUE (bytesOf (inputs[k]) == before[k]) << inputs[k] << " changed";
        EXPECT_EQ (filesIn (dir), top);
        EXPECT_EQ (filesIn (file ("b/out")), outFolder);
    }
}

// With --json a script learns of every failure on stdout: one object per failure with "error".
TEST_F (RenderTool, JsonSaysWhyOnEveryFailure)
{
    writeSignal ("good.wav", 48000.0, 1.0, 0.5f);
    file ("garbage.wav").replaceWithText ("RIFF not audio");
    struct Case
    {
        const char* label;
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        { "bad option value", { "--json", "--gain", "40", "good.wav", "out.wav" }, 2, "option --gain" },
        { "unknown option", { "--json", "--loudness", "good.wav", "out.wav" }, 2, "unknown option --loudness" },
        { "missing input", { "--json", "nothing.wav", "out.wav" }, 1, "nothing.wav: no such file" },
        { "unreadable input", { "--json", "garbage.wav", "out.wav" }, 1, "garbage.wav: not a readable" },
        { "output is input", { "--json", "good.wav", "good.wav" }, 2, "the output is the input" },
        { "missing folder", { "--json", "--out-dir", "none", "good.wav" }, 2, "--out-dir none: no such folder" },
        { "unreachable target", { "--json", "--target-lufs", "-1", "good.wav", "out.wav" }, 1, "cannot be reached" },
        { "analyze of a bad file", { "--analyze", "--json", "garbage.wav" }, 1, "garbage.wav: not a readable" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto run = runRender (dir, c.args);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.err;
        const auto lines = jsonLines (run.out);
        ASSERT_EQ (lines.size(), 1u) << run.out;
        const auto message = lines[0].getProperty ("error", {}).toString().toStdString();
        EXPECT_NE (message.find (c.says), std::string::npos) << run.out;
        EXPECT_NE (run.err.find (message), std::string::npos) << run.err;   // the same words as on stderr
    }
    EXPECT_FALSE (file ("out.wav").exists());
}

TEST_F (RenderTool, ABatchCarriesOnPastACorruptFile)
{
    writeSignal ("a.wav", 48000.0, 1.0, 0.9f);
    writeSignal ("c.aiff", 44100.0, 1.0, 0.9f, 1, 24);
    file ("b.wav").replaceWithText ("not audio");
    ASSERT_TRUE (file ("out").createDirectory());

    const auto run = runRender (dir, { "-j", "2", "--json", "--out-dir", "out", "a.wav", "b.wav", "c.aiff" });
    EXPECT_EQ (run.exitCode, 1);
    EXPECT_NE (run.err.find ("b.wav: not a readable"), std::string::npos) << run.err;
    EXPECT_NE (run.err.find ("1 of 3 files failed"), std::string::npos) << run.err;
    const auto lines = jsonLines (run.out);
    ASSERT_EQ (lines.size(), 3u);   // two reports and the failure
    EXPECT_EQ (std::count_if (lines.begin(), lines.end(), [] (const juce::var& v) { return v.hasProperty ("error"); }), 1);
    EXPECT_EQ (filesIn (file ("out")), (std::vector<std::string> { "a.wav", "c.wav" }));

    FileAudio c;
    ASSERT_TRUE (readFile (file ("out/c.wav"), c));
    EXPECT_EQ (c.samples.getNumChannels(), 1);
    EXPECT_EQ (c.rate, 44100.0);
}

// Files rendered side by side finish in any order; what they say comes in the order they were given.
TEST_F (RenderTool, ABatchSpeaksInTheOrderOfItsFilesHoweverTheyFinish)
{
    writeSignal ("long.wav", 48000.0, 20.0, 0.9f);
    file ("bad.wav").replaceWithText ("not audio");
    writeSignal ("short1.wav", 48000.0, 0.5, 0.9f);
    writeSignal ("short2.wav", 44100.0, 0.5, 0.9f, 1, 24);
    ASSERT_TRUE (file ("out").createDirectory());
    const std::vector<std::string> names { "long.wav", "bad.wav", "short1.wav", "short2.wav" };

    for (const auto& jobs : { std::vector<std::string> { "-j", "4" }, std::vector<std::string> {} })
    {
        SCOPED_TRACE (jobs.empty() ? "one per core" : "-j 4");
        auto args = jobs;
        args.insert (args.end(), { "--json", "--out-dir", "out" });
        args.insert (args.end(), names.begin(), names.end());
        const auto run = runRender (dir, args);
        EXPECT_EQ (run.exitCode, 1) << run.err;
        const auto lines = jsonLines (run.out);
        ASSERT_EQ (lines.size(), names.size()) << run.out;
        for (size_t k = 0; k < names.size(); ++k)
            EXPECT_EQ (lines[k].getProperty ("file", {}).toString().toStdString(), names[k]) << run.out;
        EXPECT_TRUE (lines[1].hasProperty ("error"));
        EXPECT_EQ (filesIn (file ("out")), (std::vector<std::string> { "long.wav", "short1.wav", "short2.wav" }));
    }
}

// Every output format holds the same render, to within its own resolution.
struct FormatCase
{
    const char* name;
    int bits;
    double tolerance;   // largest difference from the float render, full scale = 1
};

class RenderFormats : public RenderTool, public testing::WithParamInterface<FormatCase>
{
};

TEST_P (RenderFormats, RoundTripHoldsTheFloatRender)
{
    const auto c = GetParam();
    writeSignal ("in.wav", 48000.0, 2.0, 0.9f, 2, 24);
    ASSERT_EQ (runRender (dir, { "--bits", "32", "in.wav", "float.wav" }).exitCode, 0);
    const auto run = runRender (dir, { "--bits", std::to_string (c.bits), "in.wav", c.name });
    ASSERT_EQ (run.exitCode, 0) << run.err;

    FileAudio reference, out;
    ASSERT_TRUE (readFile (file ("float.wav"), reference));
    ASSERT_TRUE (readFile (file (c.name), out));
    EXPECT_EQ (out.bits, c.bits);
    EXPECT_EQ (out.isFloat, c.bits == 32);
    ASSERT_EQ (out.samples.getNumSamples(), reference.samples.getNumSamples());

    double largest = 0.0;
    int differing = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < out.samples.getNumSamples(); ++i)
        {
            const double d = std::abs ((double) out.samples.getSample (ch, i) - reference.samples.getSample (ch, i));
            largest = std::max (largest, d);
            differing += d > 0.0 ? 1 : 0;
        }
    EXPECT_LE (largest, c.tolerance);
    if (c.bits == 32)
        EXPECT_EQ (differing, 0);
    else
        EXPECT_GT (differing, 0);
}

std::string formatLabel (const testing::TestParamInfo<FormatCase>& info)
{
    return juce::String (info.param.name).replaceCharacter ('.', '_').toStdString();
}

// 16-bit output carries triangular dither of one step either side on top of rounding.
INSTANTIATE_TEST_SUITE_P (Formats, RenderFormats,
                          testing::Values (FormatCase { "out16.wav", 16, 1.5 / 32768.0 },
                                           FormatCase { "out24.wav", 24, 0.5 / 8388608.0 + 1.0e-9 },
                                           FormatCase { "out32.wav", 32, 0.0 },
                                           FormatCase { "out16.flac", 16, 1.5 / 32768.0 },
                                           FormatCase { "out24.flac", 24, 0.5 / 8388608.0 + 1.0e-9 }),
                          formatLabel);

TEST_F (RenderTool, SixteenBitOutputIsDitheredNotJustRounded)
{
    // A steady -100 dBFS offset rounds to zero without dither; with dither its average survives.
    juce::AudioBuffer<float> low (1, 48000);
    for (int i = 0; i < low.getNumSamples(); ++i)
        low.setSample (0, i, 0.4f / 32768.0f);
    writeFile (file ("low.wav"), low, 48000.0, 32);
    ASSERT_EQ (runRender (dir, { "--gain", "0", "--bits", "16", "low.wav", "out.wav" }).exitCode, 0);

    FileAudio out;
    ASSERT_TRUE (readFile (file ("out.wav"), out));
    double sum = 0.0;
    for (int i = 1000; i < out.samples.getNumSamples(); ++i)
        sum += out.samples.getSample (0, i) * 32768.0;
    EXPECT_NEAR (sum / (out.samples.getNumSamples() - 1000), 0.4, 0.05);
}

} // namespace
