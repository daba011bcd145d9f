// crestel-render's codec figures and codec-safe ceiling, checked on the decoded audio with the
// tests' own 16-times reference peak. Encoders differ between library versions, so these check
// what must hold for any of them, never a particular encoder's figure.
#include "ReferencePeak.h"
#include "RenderRun.h"
#include "RenderFolder.h"

#include "Codec.h"
#include "CrestelLoudness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace rendertest;

constexpr double rate = 48000.0;

// How closely the product's true-peak measure and the 16-times reference agree on decoded audio.
// Noise reaching up to 24 kHz (the hats, after Vorbis) reads up to 0.06 dB lower in the product's.
constexpr double peakAgreementDb = 0.1;

/** A loud band-limited saw chord (A major, every harmonic up to 22 kHz, as a synthesiser's), a little
    apart left and right: the encoders' low-pass filters cut its top and its edges ring over. */
juce::AudioBuffer<float> sawChord (double seconds)
{
    const int n = (int) std::lround (seconds * rate);
    juce::AudioBuffer<float> audio (2, n);
    const double notes[] = { 110.0, 138.59, 164.81 };
    const double twoPi = juce::MathConstants<double>::twoPi;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
        {
            double v = 0.0;
            for (const double f : notes)
                for (int k = 1; k * f < 22000.0; ++k)
                    v += std::sin (twoPi * k * f * (c == 0 ? 1.0 : 1.002) * i / rate) / k;
            audio.setSample (c, i, (float) v);
        }
    audio.applyGain (0.98f / std::max (audio.getMagnitude (0, 0, n), audio.getMagnitude (1, 0, n)));
    return audio;
}

/** A drum pattern from a fixed seed: kick on the beats, snare on the off-beats, hats between. */
juce::AudioBuffer<float> drums (double seconds)
{
    const int n = (int) std::lround (seconds * rate);
    const int step = (int) (rate * 0.125);   // sixteenths at 120 BPM
    juce::AudioBuffer<float> audio (2, n);
    juce::Random random (77);
    const double twoPi = juce::MathConstants<double>::twoPi;
    for (int i = 0; i < n; ++i)
    {
        const int s = (i / step) % 8;
        const double t = (i % step) / rate;
        double kick = 0.0, snare = 0.0, hat = 0.0;
        if (s == 0 || s == 4)
            kick = std::sin (twoPi * (50.0 * t + 60.0 * (1.0 - std::exp (-t / 0.03)) * 0.03)) * std::exp (-t / 0.15);
        if (s == 2 || s == 6)
            snare = (random.nextDouble() * 2.0 - 1.0) * std::exp (-t / 0.06) + 0.5 * std::sin (twoPi * 190.0 * t) * std::exp (-t / 0.05);
        const double noise = random.nextDouble() * 2.0 - 1.0;
        hat = 0.3 * noise * std::exp (-t / 0.01);
        audio.setSample (0, i, (float) (kick + 0.8 * snare + hat));
        audio.setSample (1, i, (float) (kick + snare + 0.6 * hat));
    }
    audio.applyGain (0.99f / std::max (audio.getMagnitude (0, 0, n), audio.getMagnitude (1, 0, n)));
    return audio;
}

/** The true peak in dBTP by the tests' independent reference, with room around the ends. */
double referencePeakDb (const juce::AudioBuffer<float>& audio)
{
    static const testsupport::ReferencePeak reference;
    double top = 0.0;
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        std::vector<float> x ((size_t) (audio.getNumSamples() + 2 * testsupport::ReferencePeak::half + 2), 0.0f);
        std::copy (audio.getReadPointer (c), audio.getReadPointer (c) + audio.getNumSamples(),
                   x.begin() + testsupport::ReferencePeak::half);
        top = std::max (top, reference.measure (x, 0));
    }
    return 20.0 * std::log10 (std::max (top, 1.0e-10));
}

double lufsOf (const juce::AudioBuffer<float>& audio)
{
    auto meter = std::make_unique<crestel::Loudness>();
    meter->start (rate);
    meter->process (audio.getReadPointer (0), audio.getReadPointer (1), audio.getNumSamples());
    return meter->integrated();
}

/** Signal-to-error ratio in dB of `decoded` against `original`: well above zero only when they line up
    (a perceptual codec keeps noise only in its spectrum, so even aligned it is no more than 10 dB or so). */
double matchDb (const juce::AudioBuffer<float>& original, const juce::AudioBuffer<float>& decoded)
{
    double signal = 0.0, error = 0.0;
    for (int c = 0; c < original.getNumChannels(); ++c)
        for (int i = 0; i < original.getNumSamples(); ++i)
        {
            const double a = original.getSample (c, i), b = decoded.getSample (c, i);
            signal += a * a;
            error += (a - b) * (a - b);
        }
    return 10.0 * std::log10 (signal / std::max (error, 1.0e-30));
}

double number (const juce::var& object, const char* name)
{
    return (double) object.getProperty (name, {});
}

class RenderCodecs : public RenderFolder
{
protected:
    RenderCodecs() : RenderFolder ("crestel-render-codec-test") {}

    juce::File file (const std::string& name) const { return dir.getChildFile (name); }

    /** Runs the renderer and returns its one JSON report, failing the test when there is not exactly one. */
    juce::var report (const std::vector<std::string>& args)
    {
        const auto run = runRender (dir, args);
        EXPECT_EQ (run.exitCode, 0) << run.err;
        const auto lines = jsonLines (run.out);
        EXPECT_EQ (lines.size(), 1u) << run.out;
        return lines.empty() ? juce::var() : lines[0];
    }

    /** Decodes `audio` through each reported codec again and holds the report to the reference measure:
        the same true peak and loudness, the over counted from `askedDb`, and audio that lines up. */
    void expectReportMatchesDecodedAudio (const juce::AudioBuffer<float>& audio, const juce::var& codecs, double askedDb)
    {
        ASSERT_TRUE (codecs.isArray());
        for (const auto& entry : *codecs.getArray())
        {
            const auto name = entry.getProperty ("name", {}).toString().toStdString();
            const auto rateText = entry.getProperty ("bitrate", {}).toString().toStdString();
            SCOPED_TRACE (name + " " + rateText);
            std::string error;
            const auto spec = render::parseCodecList (name + ":" + rateText, error);
            ASSERT_TRUE (spec) << error;

            juce::AudioBuffer<float> decoded;
            ASSERT_TRUE (render::codecRoundTrip (audio, rate, (*spec)[0], decoded, error)) << error;
            ASSERT_EQ (decoded.getNumSamples(), audio.getNumSamples());
            EXPECT_GT (matchDb (audio, decoded), 6.0) << "the decoded audio does not line up with what went in";

            const double reported = number (entry, "true_peak_db");
            EXPECT_NEAR (referencePeakDb (decoded), reported, peakAgreementDb);
            EXPECT_NEAR (number (entry, "over_db"), reported - askedDb, 0.002);
            EXPECT_NEAR (number (entry, "lufs_i"), lufsOf (decoded), 0.002);
        }
    }
};

struct Material
{
    const char* name;
    juce::AudioBuffer<float> (*make) (double seconds);
};

const Material materials[] = { { "saw chord", sawChord }, { "drums", drums } };

/** The lag (in samples, within +-4096) at which `decoded` best matches `original` in the first channel. */
int lagOf (const juce::AudioBuffer<float>& original, const juce::AudioBuffer<float>& decoded)
{
    const int n = original.getNumSamples();
    int best = 0;
    double bestSum = -1.0e300;
    for (int lag = -4096; lag <= 4096; ++lag)
    {
        double sum = 0.0;
        for (int i = std::max (0, -lag); i < std::min (n, n - lag); i += 3)
            sum += (double) original.getSample (0, i) * decoded.getSample (0, i + lag);
        if (sum > bestSum)
            bestSum = sum, best = lag;
    }
    return best;
}

// Every codec's round trip comes back the input's length, lined up with it (the encoder's priming
// removed once, not twice), at a rate the encoder takes and at one it does not, mono and stereo.
TEST (CodecRoundTrip, ComesBackLinedUpWithTheInput)
{
    for (const double r : { 48000.0, 44100.0 })
        for (const int channels : { 2, 1 })
            for (const auto& name : render::codecNames())
            {
                SCOPED_TRACE (name + " at " + std::to_string ((int) r) + " Hz, " + std::to_string (channels) + " channels");
                auto audio = drums (2.0);
                audio.setSize (channels, audio.getNumSamples(), true);
                std::string error;
                const auto spec = render::parseCodecList (name, error);
                ASSERT_TRUE (spec) << error;
                juce::AudioBuffer<float> decoded;
                ASSERT_TRUE (render::codecRoundTrip (audio, r, (*spec)[0], decoded, error)) << error;
                ASSERT_EQ (decoded.getNumChannels(), channels);
                ASSERT_EQ (decoded.getNumSamples(), audio.getNumSamples());
                EXPECT_EQ (lagOf (audio, decoded), 0);
                EXPECT_GT (matchDb (audio, decoded), 6.0);
            }
}

TEST_F (RenderCodecs, EachCodecsFiguresAgreeWithTheReferenceOnTheDecodedAudio)
{
    for (const auto& m : materials)
    {
        SCOPED_TRACE (m.name);
        writeFile (file ("in.wav"), m.make (4.0), rate, 32);
        const auto r = report ({ "--codec", "aac,opus,mp3,vorbis", "--gain", "6", "--bits", "32", "--json", "in.wav", "out.wav" });
        ASSERT_TRUE (r.getProperty ("codecs", {}).isArray());
        ASSERT_EQ (r.getProperty ("codecs", {}).getArray()->size(), 4);
        EXPECT_EQ (number (r, "codec_ceiling_db"), -1.0);
        EXPECT_FALSE (r.hasProperty ("codecs_at_asked_ceiling"));

        FileAudio out;
        ASSERT_TRUE (readFile (file ("out.wav"), out));
        expectReportMatchesDecodedAudio (out.samples, r.getProperty ("codecs", {}), -1.0);
    }
}

TEST_F (RenderCodecs, CodecSafeKeepsEveryCodecAtOrUnderTheAskedCeiling)
{
    int lowered = 0;
    for (const auto& m : materials)
        for (const double asked : { -1.0, -2.5 })
        {
            SCOPED_TRACE (std::string (m.name) + " at " + std::to_string (asked));
            writeFile (file ("in.wav"), m.make (4.0), rate, 32);
            const auto r = report ({ "--codec", "aac,opus,mp3,vorbis", "--codec-safe", "--ceiling", juce::String (asked).toStdString(),
                                     "--bits", "32", "--json", "in.wav", "out.wav" });
            const double chosen = number (r, "ceiling_db");
            EXPECT_LE (chosen, asked);
            lowered += chosen < asked ? 1 : 0;
            EXPECT_GE (chosen, -12.0);
            EXPECT_EQ (number (r, "asked_ceiling_db"), asked);
            EXPECT_GE (number (r, "ceiling_trials"), 1.0);

            const auto codecs = r.getProperty ("codecs", {});
            ASSERT_TRUE (codecs.isArray());
            ASSERT_EQ (codecs.getArray()->size(), 4);
            for (const auto& c : *codecs.getArray())
            {
                EXPECT_LE (number (c, "true_peak_db"), asked) << c.getProperty ("name", {}).toString();
                EXPECT_LE (number (c, "over_db"), 0.0);
            }
            ASSERT_TRUE (r.getProperty ("codecs_at_asked_ceiling", {}).isArray());
            ASSERT_EQ (r.getProperty ("codecs_at_asked_ceiling", {}).getArray()->size(), 4);

            FileAudio out;
            ASSERT_TRUE (readFile (file ("out.wav"), out));
            EXPECT_LE (referencePeakDb (out.samples), chosen + 0.05);
            expectReportMatchesDecodedAudio (out.samples, codecs, asked);
            for (const auto& c : *codecs.getArray())
            {
                std::string error;
                const auto spec = render::parseCodecList (c.getProperty ("name", {}).toString().toStdString(), error);
                ASSERT_TRUE (spec);
                juce::AudioBuffer<float> decoded;
                ASSERT_TRUE (render::codecRoundTrip (out.samples, rate, (*spec)[0], decoded, error)) << error;
                EXPECT_LE (referencePeakDb (decoded), asked + peakAgreementDb) << (*spec)[0].name;
            }
        }
    // Any AAC encoder's low-pass rings over on the saw chord's edges, so the search has work to do.
    EXPECT_GT (lowered, 0) << "no case needed a lower ceiling: the search went untried";
}

TEST_F (RenderCodecs, AFileThatNeedsNoChangeKeepsTheAskedCeiling)
{
    auto quiet = drums (3.0);
    quiet.applyGain (0.25f);   // about -12 dBFS: far under a -1 dB ceiling through any codec
    writeFile (file ("in.wav"), quiet, rate, 32);
    const auto r = report ({ "--codec", "aac,opus,mp3,vorbis", "--codec-safe", "--gain", "0", "--json", "in.wav", "out.wav" });
    EXPECT_EQ (number (r, "ceiling_db"), -1.0);
    EXPECT_EQ (number (r, "ceiling_trials"), 1.0);
}

TEST_F (RenderCodecs, CodecSafeWithALoudnessTargetMeetsBoth)
{
    auto quiet = sawChord (4.0);
    quiet.applyGain (0.2f);
    writeFile (file ("in.wav"), quiet, rate, 32);
    const auto r = report ({ "--codec", "aac,opus", "--codec-safe", "--target-lufs", "-12", "--bits", "32", "--json", "in.wav", "out.wav" });
    FileAudio out;
    ASSERT_TRUE (readFile (file ("out.wav"), out));
    EXPECT_NEAR (lufsOf (out.samples), -12.0, 0.1);
    EXPECT_LE (number (r, "ceiling_db"), -1.0);
    for (const auto& c : *r.getProperty ("codecs", {}).getArray())
        EXPECT_LE (number (c, "true_peak_db"), -1.0);
}

TEST_F (RenderCodecs, WhatCannotBeMetFailsAndWritesNothing)
{
    writeFile (file ("in.wav"), sawChord (3.0), rate, 32);
    const struct { const char* label; std::vector<std::string> args; const char* says; } cases[] = {
        // The ceiling's floor already asked: a codec that overshoots at all has nowhere to go.
        { "at the floor", { "--codec", "aac,opus,mp3,vorbis", "--codec-safe", "--gain", "12", "--ceiling", "-12", "in.wav", "out.wav" },
          "no ceiling down to -12.00 dB keeps" },
        // As loud as the limiter can make it, and then the codecs' room on top.
        { "too loud", { "--codec", "aac,opus,mp3,vorbis", "--codec-safe", "--target-lufs", "-3", "in.wav", "out.wav" },
          "cannot be reached" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto run = runRender (dir, c.args);
        EXPECT_NE (run.exitCode, 0);
        EXPECT_NE (run.err.find (c.says), std::string::npos) << run.err;
        EXPECT_NE (run.err.find ("in.wav"), std::string::npos) << run.err;
        EXPECT_EQ (std::count (run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ (filesIn (dir), std::vector<std::string> { "in.wav" });
    }
}

TEST_F (RenderCodecs, AnalyzeMeasuresTheCodecsAndWritesNothing)
{
    const auto audio = drums (3.0);
    writeFile (file ("in.wav"), audio, rate, 32);
    const auto r = report ({ "--analyze", "--codec", "opus:96k,vorbis:q4", "--ceiling", "-2", "--json", "in.wav" });
    const auto codecs = r.getProperty ("codecs", {});
    ASSERT_TRUE (codecs.isArray());
    ASSERT_EQ (codecs.getArray()->size(), 2);
    EXPECT_EQ (codecs[0].getProperty ("bitrate", {}).toString(), "96k");
    EXPECT_EQ (codecs[1].getProperty ("bitrate", {}).toString(), "q4");
    FileAudio in;
    ASSERT_TRUE (readFile (file ("in.wav"), in));
    expectReportMatchesDecodedAudio (in.samples, codecs, -2.0);
    EXPECT_EQ (filesIn (dir), std::vector<std::string> { "in.wav" });
}

TEST_F (RenderCodecs, ABatchCarriesTheCodecsForEveryFile)
{
    writeFile (file ("a.wav"), sawChord (2.0), rate, 32);
    writeFile (file ("b.wav"), drums (2.0), rate, 32);
    ASSERT_TRUE (file ("out").createDirectory());
    const auto run = runRender (dir, { "-j", "2", "--codec", "opus,mp3", "--codec-safe", "--json", "--out-dir", "out", "a.wav", "b.wav" });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    const auto reports = jsonLines (run.out);
    ASSERT_EQ (reports.size(), 2u);
    for (const auto& r : reports)
    {
        ASSERT_TRUE (r.getProperty ("codecs", {}).isArray());
        EXPECT_EQ (r.getProperty ("codecs", {}).getArray()->size(), 2);
        for (const auto& c : *r.getProperty ("codecs", {}).getArray())
            EXPECT_LE (number (c, "true_peak_db"), -1.0);
    }
    EXPECT_EQ (filesIn (file ("out")), (std::vector<std::string> { "a.wav", "b.wav" }));
}

TEST_F (RenderCodecs, BadCodecListsFailWithOneLineAndNothingWritten)
{
    writeFile (file ("in.wav"), drums (1.0), rate, 32);
    const struct { const char* label; std::vector<std::string> args; const char* says; } cases[] = {
        { "unknown name", { "--codec", "aac,flac", "in.wav", "out.wav" }, "unknown codec 'flac'; this build supports aac, opus, mp3, vorbis" },
        { "empty entry", { "--codec", "aac,", "in.wav", "out.wav" }, "unknown codec ''" },
        { "empty list", { "--codec=", "in.wav", "out.wav" }, "option --codec needs a list" },
        { "no list", { "in.wav", "out.wav", "--codec" }, "option --codec needs a list" },
        { "bit rate not a number", { "--codec", "opus:fast", "in.wav", "out.wav" }, "'fast' is not a bit rate for opus" },
        { "bit rate too low", { "--codec", "mp3:4k", "in.wav", "out.wav" }, "'4k' is not a bit rate for mp3" },
        { "bit rate with junk", { "--codec", "aac:256kb", "in.wav", "out.wav" }, "'256kb' is not a bit rate for aac" },
        { "quality for a bit-rate codec", { "--codec", "mp3:q2", "in.wav", "out.wav" }, "'q2' is not a bit rate for mp3" },
        { "quality out of range", { "--codec", "vorbis:q11", "in.wav", "out.wav" }, "'q11' is not a bit rate for vorbis" },
        { "codec-safe alone", { "--codec-safe", "in.wav", "out.wav" }, "--codec-safe needs --codec" },
        { "codec-safe bypassed", { "--codec", "aac", "--codec-safe", "--bypass", "in.wav", "out.wav" }, "--bypass and --codec-safe" },
        { "codec-safe analyzing", { "--codec", "aac", "--codec-safe", "--analyze", "in.wav" }, "--codec-safe needs an OUTPUT" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto run = runRender (dir, c.args);
        EXPECT_EQ (run.exitCode, 2);
        EXPECT_NE (run.err.find (c.says), std::string::npos) << run.err;
        EXPECT_EQ (std::count (run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE (run.out.empty()) << run.out;
        EXPECT_EQ (filesIn (dir), std::vector<std::string> { "in.wav" });
    }
}

} // namespace
