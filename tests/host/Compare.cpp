// crestel-compare [DEMO.wav]: the built plug-in in each format, loaded as a host loads it, on the same
// material and settings (drive +12 dB, ceiling -1 dB, 48 kHz stereo, 512-sample blocks). For each
// format and signal it prints the latency the plug-in reports, how many times faster than real time
// its processBlock runs (thread CPU time), how far the output's true peak (16 times oversampled,
// tests/support/ReferencePeak.h) lies over the ceiling, and the output's integrated loudness.
// DEMO.wav is the built-in drum loop as 32-bit float WAV (`crestel-render --bypass --bits 32 --demo`).
//
// crestel-compare --profile vst3|lv2 DEMO.wav [--block N] [--bundle PATH]: only that format on the
// drum loop, with the same settings and no measures of the output: the hosted call alone, for an
// instruction counter (`valgrind --tool=callgrind`), and its speed (thread CPU time of the
// processing calls). --block sets the host's block size (512); --bundle loads another build's
// VST3, so that two builds can be timed by turns.

#include "LoadedPlugin.h"
#include "ReferencePeak.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double driveDb = 12.0, ceilingDb = -1.0;

struct Signal
{
    std::string name;
    host::Channels audio;
};

double pi() { return juce::MathConstants<double>::pi; }

/** Pink noise (Voss-McCartney over 16 rows), independent per channel, about -14 dBFS RMS. */
Signal pinkNoise (double seconds)
{
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    const auto n = (size_t) (seconds * sampleRate);
    host::Channels out (2, std::vector<float> (n));
    for (auto& channel : out)
    {
        float rows[16] = {};
        float sum = 0.0f;
        for (size_t i = 0; i < n; ++i)
        {
            // The row whose bit flips at this count takes a new value.
            const int row = std::min (15, __builtin_ctz ((unsigned) i + 1));
            sum -= rows[row];
            rows[row] = u (rng);
            sum += rows[row];
            channel[i] = 0.06f * (sum + u (rng));
        }
    }
    return { "pink noise", out };
}

/** A logarithmic sweep from 20 Hz to 20 kHz at -6 dBFS, the same on both sides. */
Signal sweep (double seconds)
{
    const auto n = (size_t) (seconds * sampleRate);
    std::vector<float> wave (n);
    const double f0 = 20.0, f1 = 20000.0, k = std::log (f1 / f0);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / sampleRate;
        wave[i] = 0.5f * (float) std::sin (2.0 * pi() * f0 * seconds / k * (std::exp (t / seconds * k) - 1.0));
    }
    return { "sweep 20 Hz-20 kHz", { wave, wave } };
}

/** What sample-peak limiters miss: tones near the top of the band whose samples fall between the
    crests (a quarter of the rate at 45 degrees, 11.9 and 15.3 kHz together), in bursts. */
Signal betweenSamples (double seconds)
{
    const auto n = (size_t) (seconds * sampleRate);
    host::Channels out (2, std::vector<float> (n));
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / sampleRate;
        const int part = (int) std::fmod (t * 2.0, 3.0);   // half-second pieces, in turn
        double v = 0.0;
        if (part == 0)
            v = 0.7 * std::sin (2.0 * pi() * 12000.0 * t + pi() / 4.0);
        else if (part == 1)
            v = 0.35 * (std::sin (2.0 * pi() * 11900.0 * t) + std::sin (2.0 * pi() * 15300.0 * t));
        out[0][i] = (float) v;
        out[1][i] = (float) (part == 2 ? 0.0 : -v);
    }
    return { "between-sample peaks", out };
}

/** Reads a 32-bit float stereo WAV as written by crestel-render; empty on any other file. */
host::Channels readFloatWav (const std::string& path, std::string& error)
{
    std::ifstream in (path, std::ios::binary);
    std::vector<char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    const auto u32 = [&] (size_t at) {
        return (uint32_t) (uint8_t) bytes[at] | (uint32_t) (uint8_t) bytes[at + 1] << 8
             | (uint32_t) (uint8_t) bytes[at + 2] << 16 | (uint32_t) (uint8_t) bytes[at + 3] << 24;
    };
    if (bytes.size() < 12 || std::string (bytes.data(), 4) != "RIFF" || std::string (bytes.data() + 8, 4) != "WAVE")
    {
        error = path + ": not a WAV file";
        return {};
    }
    bool floatStereo = false;
    for (size_t at = 12; at + 8 <= bytes.size();)
    {
        const std::string id (bytes.data() + at, 4);
        const size_t size = u32 (at + 4), body = at + 8;
        if (body + size > bytes.size())
            break;
        if (id == "fmt " && size >= 16)
            floatStereo = (u32 (body) & 0xffff) == 3 && (u32 (body) >> 16) == 2 && u32 (body + 4) == (uint32_t) sampleRate
                       && (u32 (body + 12) >> 16) == 32;
        if (id == "data")
        {
            if (! floatStereo)
                break;
            const size_t frames = size / 8;
            host::Channels out (2, std::vector<float> (frames));
            for (size_t i = 0; i < frames; ++i)
                for (size_t c = 0; c < 2; ++c)
                    std::memcpy (&out[c][i], bytes.data() + body + 8 * i + 4 * c, 4);
            return out;
        }
        at = body + size + (size & 1);
    }
    error = path + ": not 32-bit float stereo at 48 kHz";
    return {};
}

double threadSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
}

/** Integrated loudness (BS.1770) of stereo audio, LUFS. */
double loudness (const host::Channels& audio)
{
    auto* state = ebur128_init (2, (unsigned long) sampleRate, EBUR128_MODE_I);
    const auto n = audio[0].size();
    std::vector<float> frames (2 * n);
    for (size_t i = 0; i < n; ++i)
    {
        frames[2 * i] = audio[0][i];
        frames[2 * i + 1] = audio[1][i];
    }
    ebur128_add_frames_float (state, frames.data(), n);
    double lufs = -HUGE_VAL;
    ebur128_loudness_global (state, &lufs);
    ebur128_destroy (&state);
    return lufs;
}

double truePeakDb (const host::Channels& audio, size_t from)
{
    static const testsupport::ReferencePeak measure;
    double top = 0.0;
    for (const auto& channel : audio)
        top = std::max (top, measure.measure (channel, from));
    return 20.0 * std::log10 (std::max (top, 1.0e-10));
}

struct Row
{
    int latency = 0;
    double realtime = 0.0, overCeiling = 0.0, lufs = 0.0;
};

/** Sets a parameter by its plain value (from its range as the host sees it), checked by its text. */
bool setPlain (juce::AudioPluginInstance& p, const juce::String& name, double value, double lo, double hi)
{
    auto* param = host::findParameter (p, name);
    if (param == nullptr)
        return false;
    param->setValueNotifyingHost ((float) ((value - lo) / (hi - lo)));
    return std::abs (param->getText (param->getValue(), 100).getDoubleValue() - value) < 0.01;
}

/** Loads a format in stereo with the drive and ceiling set and taken, or gives null and the error. */
std::unique_ptr<juce::AudioPluginInstance> setUp (host::Format format, juce::String& error, int block = blockSize)
{
    auto p = host::load (format, sampleRate, block, error);
    if (p == nullptr)
        return nullptr;
    if (! host::prepareStereo (*p, sampleRate, block))
    {
        error = "stereo layout refused";
        return nullptr;
    }
    if (! setPlain (*p, "GAIN", driveDb, 0.0, 24.0) || ! setPlain (*p, "CEILING", ceilingDb, -12.0, 0.0))
    {
        error = "cannot set GAIN and CEILING";
        return nullptr;
    }
    // One silent block lets formats that take values at the next block (LV2) have them.
    host::process (*p, host::Channels (2, std::vector<float> ((size_t) block)), block);
    return p;
}

bool run (host::Format format, const Signal& signal, Row& row, juce::String& error)
{
    auto p = setUp (format, error);
    if (p == nullptr)
        return false;

    const auto start = threadSeconds();
    const auto out = host::process (*p, signal.audio, blockSize);
    const auto cpu = threadSeconds() - start;

    // A VST3 reports its latency through the host's message thread.
    host::dispatchUntil ([&] { return p->getLatencySamples() > 0; }, 2000);
    row.latency = p->getLatencySamples();
    row.realtime = (double) signal.audio[0].size() / sampleRate / std::max (cpu, 1.0e-9);
    row.overCeiling = truePeakDb (out, 0) - ceilingDb;
    row.lufs = loudness (out);
    for (const auto& channel : out)
        for (auto v : channel)
            if (! std::isfinite (v))
            {
                error = "non-finite output";
                return false;
            }
    return true;
}

/** The --profile run: one format on the drum loop, nothing measured. */
int profile (const std::string& formatName, const std::string& path, int block)
{
    std::string error;
    auto demo = readFloatWav (path, error);
    if (demo.empty() || (formatName != "vst3" && formatName != "lv2"))
    {
        std::cerr << "crestel-compare: " << (demo.empty() ? error : "--profile takes vst3 or lv2") << std::endl;
        return 2;
    }
    juce::String setUpError;
    auto p = setUp (formatName == "vst3" ? host::Format::vst3 : host::Format::lv2, setUpError, block);
    if (p == nullptr)
    {
        std::cerr << "crestel-compare: cannot load and set up " << formatName << ": " << setUpError << std::endl;
        return 1;
    }
    const auto start = threadSeconds();
    const auto out = host::process (*p, demo, block);
    const auto cpu = threadSeconds() - start;
    std::printf ("%zu stereo samples through the %s in blocks of %d, last output %.9g, %.1f times real time\n",
                 out[0].size(), formatName.c_str(), block, (double) out[0].back(),
                 (double) out[0].size() / sampleRate / std::max (cpu, 1.0e-9));
    p = nullptr;
    host::releaseFormats();
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    // --profile FORMAT DEMO.wav [--block N] [--bundle PATH]: PATH another build's VST3 bundle.
    if (argc >= 4 && std::string (argv[1]) == "--profile")
    {
        int block = blockSize;
        for (int i = 4; i + 1 < argc; i += 2)
        {
            const std::string option = argv[i];
            if (option == "--block")
                block = std::atoi (argv[i + 1]);
            else if (option == "--bundle")
                host::useVst3Bundle (argv[i + 1]);
            else
                block = 0;
        }
        if (block < 1 || block > 65536 || argc % 2 != 0)
        {
            std::cerr << "usage: crestel-compare --profile vst3|lv2 DEMO.wav [--block N] [--bundle PATH]" << std::endl;
            return 2;
        }
        return profile (argv[2], argv[3], block);
    }

    std::vector<Signal> signals;
    if (argc > 1)
    {
        std::string error;
        auto demo = readFloatWav (argv[1], error);
        if (demo.empty())
        {
            std::cerr << "crestel-compare: " << error << std::endl;
            return 2;
        }
        signals.push_back ({ "drum loop (demo)", std::move (demo) });
    }
    signals.push_back (pinkNoise (30.0));
    signals.push_back (sweep (20.0));
    signals.push_back (betweenSamples (15.0));

    std::printf ("Drive %+.0f dB, ceiling %.0f dB, %.0f Hz stereo, blocks of %d. Realtime: audio seconds per second of\n"
                 "processBlock thread CPU time. Over ceiling: output true peak (16x oversampled) minus the ceiling.\n\n",
                 driveDb, ceilingDb, sampleRate, blockSize);
    std::printf ("| %-22s | %-22s | %7s | %9s | %13s | %8s |\n", "limiter", "signal", "latency", "realtime",
                 "over ceiling", "loudness");
    std::printf ("|%s|%s|%s|%s|%s|%s|\n", std::string (24, '-').c_str(), std::string (24, '-').c_str(),
                 std::string (9, '-').c_str(), std::string (11, '-').c_str(), std::string (15, '-').c_str(),
                 std::string (10, '-').c_str());

    int failures = 0;
    for (const auto& s : signals)
    {
        std::printf ("| %-22s | %-22s | %7s | %9s | %10.2f dB | %8.2f |\n", "(input)", s.name.c_str(), "-", "-",
                     truePeakDb (s.audio, 0) - ceilingDb, loudness (s.audio));
        for (auto format : { host::Format::vst3, host::Format::lv2 })
        {
            const auto label = juce::String ("Crestel Lite ") + host::formatName (format);
            Row row;
            juce::String error;
            if (! run (format, s, row, error))
            {
                std::printf ("| %-22s | %-22s | failed: %s\n", label.toRawUTF8(), s.name.c_str(), error.toRawUTF8());
                ++failures;
                continue;
            }
            std::printf ("| %-22s | %-22s | %7d | %8.1fx | %10.2f dB | %8.2f |\n", label.toRawUTF8(), s.name.c_str(),
                         row.latency, row.realtime, row.overCeiling, row.lufs);
        }
    }
    std::fflush (stdout);
    host::releaseFormats();
    return failures == 0 ? 0 : 1;
}
