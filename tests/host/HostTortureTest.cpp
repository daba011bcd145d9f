// The built plug-ins driven the way careless hosts drive them: every rate from 8 kHz to 384 kHz,
// odd and changing block sizes, blocks longer than announced, re-preparing at other rates,
// automation every block, bypass and state mid-stream, mono and mono-to-stereo layouts, and
// input that is not a number, infinite or absurdly loud. Throughout, the output stays finite, its
// true peak stays under the ceiling once settings hold still, and the reported latency is the
// output's real delay.
#include "LoadedPlugin.h"
#include "Patience.h"
#include "RealtimeWatch.h"
#include "ReferencePeak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <tuple>

namespace
{

using host::Channels;
using host::Format;

constexpr float defaultGainDb = 6.0f;
constexpr float defaultCeilingDb = -1.0f;

// The gain and ceiling glide with a 20 ms time constant and land on their targets within 1e-7
// after about 0.32 s; the bypass amount lands within 1e-5 after about 0.23 s. From this long after
// a change (plus the latency) settings count as held still.
constexpr double settleSeconds = 0.35;

// The reference reconstructs the wave to about 1e-4 of full scale: that is the tolerance.
constexpr double peakTolerance = 1.0e-4;

float decibelsToGain (float db) { return std::pow (10.0f, db / 20.0f); }

/** Look-ahead max(4, round(1.5 ms x rate)) plus the true-peak measure's 98 samples. */
int expectedLatency (double rate)
{
    return std::max (4, (int) std::lround (1.5e-3 * rate)) + 98;
}

const testsupport::ReferencePeak& reference()
{
    static const testsupport::ReferencePeak r;
    return r;
}

/** The true peak of every channel over samples [from, to), measured with the wave around them. */
double truePeak (const Channels& audio, size_t from, size_t to)
{
    double peak = 0.0;
    for (const auto& channel : audio)
    {
        // The reference measures from `from` to its end less its half length: give it that margin.
        const auto end = std::min (channel.size(), to + (size_t) testsupport::ReferencePeak::half);
        const std::vector<float> part (channel.begin(), channel.begin() + (std::ptrdiff_t) end);
        peak = std::max (peak, reference().measure (part, from));
    }
    return peak;
}

float samplePeak (const Channels& audio, size_t from = 0, size_t to = SIZE_MAX)
{
    float peak = 0.0f;
    for (const auto& channel : audio)
    {
        const auto end = channel.begin() + (std::ptrdiff_t) std::min (to, channel.size());
        for (auto i = channel.begin() + (std::ptrdiff_t) std::min (from, channel.size()); i < end; ++i)
            peak = std::max (peak, std::abs (*i));
    }
    return peak;
}

/** The first sample that is not finite, as "channel c sample i", or empty text. */
std::string firstNonFinite (const Channels& audio)
{
    for (size_t c = 0; c < audio.size(); ++c)
        for (size_t i = 0; i < audio[c].size(); ++i)
            if (! std::isfinite (audio[c][i]))
                return "channel " + std::to_string (c) + " sample " + std::to_string (i) + " is " + std::to_string (audio[c][i]);
    return {};
}

/** Loud material from a fixed seed: a tone, a tone near the top of the band and white noise,
    different on each side, within full scale. The default 6 dB of drive takes it well over the
    ceiling. */
Channels programme (double rate, int numChannels, int numSamples, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> white (-1.0, 1.0);
    const double pi = juce::MathConstants<double>::pi;
    Channels out ((size_t) numChannels, std::vector<float> ((size_t) numSamples));
    for (int i = 0; i < numSamples; ++i)
        for (int c = 0; c < numChannels; ++c)
        {
            const double tone = std::sin (2.0 * pi * (c == 0 ? 997.0 : 613.0) * i / rate);
            const double top = std::sin (2.0 * pi * 0.46 * i + c);
            const double x = 0.55 * tone + 0.2 * top + 0.3 * white (rng);
            out[(size_t) c][(size_t) i] = (float) std::clamp (x, -1.0, 1.0);
        }
    return out;
}

/** How a run cuts its input into blocks. */
struct Blocks
{
    const char* name;
    int announced;     // the largest block told to prepareToPlay
    int fixed;         // every block this long, or 0 for random lengths from `lo` to `hi`
    int lo = 1;
    int hi = 0;
};

/** Block lengths for one run, from a fixed seed. */
class BlockSizes
{
public:
    explicit BlockSizes (const Blocks& b, unsigned seed = 7) : blocks (b), rng (seed) {}

    int next()
    {
        if (blocks.fixed > 0)
            return blocks.fixed;
        return std::uniform_int_distribution<int> (blocks.lo, blocks.hi) (rng);
    }

private:
    Blocks blocks;
    std::mt19937 rng;
};

/** Runs `input` through the instance in the blocks `sizes` gives; `before` is called before each
    block with the block's number and first sample, for the host's own moves between blocks. */
Channels run (juce::AudioPluginInstance& plugin, const Channels& input, BlockSizes sizes,
              const std::function<void (int, int)>& before = {})
{
    const auto numIn = (int) input.size();
    const auto numSamples = input.empty() ? 0 : (int) input[0].size();
    const auto numOut = plugin.getTotalNumOutputChannels();
    const auto width = std::max ({ numIn, numOut, plugin.getTotalNumInputChannels() });

    Channels output ((size_t) numOut, std::vector<float> ((size_t) numSamples, 0.0f));
    juce::AudioBuffer<float> buffer (width, 8192);
    juce::MidiBuffer midi;

    int block = 0;
    for (int start = 0; start < numSamples; ++block)
    {
        const auto n = std::min (sizes.next(), numSamples - start);
        if (before)
            before (block, start);
        buffer.setSize (width, n, false, false, true);
        buffer.clear();
        for (int c = 0; c < numIn; ++c)
            buffer.copyFrom (c, 0, input[(size_t) c].data() + start, n);

        midi.clear();
        plugin.processBlock (buffer, midi);

        for (int c = 0; c < numOut; ++c)
            std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + n, output[(size_t) c].begin() + start);
        start += n;
    }
    return output;
}

/** A fresh instance with the given layout, prepared; null (with a failure or skip reason in
    `refused`) when it cannot be loaded or refuses the layout. */
std::unique_ptr<juce::AudioPluginInstance> loadWith (Format format, double rate, int announced,
                                                     const juce::AudioChannelSet& in, const juce::AudioChannelSet& out,
                                                     juce::String& refused)
{
    auto p = host::load (format, rate, announced, refused);
    if (p == nullptr)
        return nullptr;

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    if (! p->setBusesLayout (layout))
    {
        refused = "layout " + in.getDescription() + " to " + out.getDescription() + " refused";
        return nullptr;
    }
    p->setRateAndBufferSizeDetails (rate, announced);
    p->prepareToPlay (rate, announced);
    return p;
}

std::unique_ptr<juce::AudioPluginInstance> loadStereo (Format format, double rate, int announced)
{
    juce::String error;
    auto p = loadWith (format, rate, announced, juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), error);
    EXPECT_NE (p, nullptr) << error;
    return p;
}

juce::AudioProcessorParameter& parameter (juce::AudioPluginInstance& p, const juce::String& name)
{
    auto* found = host::findParameter (p, name);
    if (found == nullptr)
        throw std::runtime_error (("no parameter " + name).toStdString());
    return *found;
}

/** A parameter's plain value, from the text the host shows for it. */
float plainValue (juce::AudioPluginInstance& p, const juce::String& name)
{
    auto& param = parameter (p, name);
    return param.getText (param.getValue(), 100).getFloatValue();
}

/** Sets gain and ceiling (0 to 1 of their ranges) and runs a short silence so that formats which
    take values at the next block have them. */
void setLevels (juce::AudioPluginInstance& p, float gain, float ceiling, int blockSize)
{
    parameter (p, "GAIN").setValueNotifyingHost (gain);
    parameter (p, "CEILING").setValueNotifyingHost (ceiling);
    run (p, Channels ((size_t) p.getTotalNumInputChannels(), std::vector<float> ((size_t) blockSize, 0.0f)),
         BlockSizes ({ "one", blockSize, blockSize }));
}

/** The latency the instance reports; a VST3 reports it through the host's message thread. */
int reportedLatency (juce::AudioPluginInstance& p, int expected)
{
    host::dispatchUntil ([&] { return p.getLatencySamples() == expected; }, testsupport::hangMs);
    return p.getLatencySamples();
}

/** What one run of an impulse followed by loud material showed. */
struct RunResult
{
    Channels output;
    int latency = 0;
};

constexpr int impulseAt = 100;
constexpr float impulseLevel = 0.05f;

/** A small impulse (negative on the second channel) in silence, then loud material from just
    after the impulse has come out. The impulse is far under the ceiling, so it comes out whole. */
Channels impulseThenProgramme (double rate, int numChannels, int numSamples, unsigned seed)
{
    auto in = programme (rate, numChannels, numSamples, seed);
    const auto quiet = (size_t) (impulseAt + expectedLatency (rate) + 16);
    for (size_t c = 0; c < in.size(); ++c)
    {
        std::fill (in[c].begin(), in[c].begin() + (std::ptrdiff_t) std::min (quiet, in[c].size()), 0.0f);
        in[c][(size_t) impulseAt] = c == 0 ? impulseLevel : -impulseLevel;
    }
    return in;
}

/** Checks an output of impulseThenProgramme made with settings held still from the start: finite,
    the impulse out after exactly the reported latency, and the true peak under the ceiling. */
void checkImpulseRun (juce::AudioPluginInstance& plugin, const Channels& output, double rate,
                      float gainDb, float ceilingDb, bool sameOnEveryOutput = false)
{
    ASSERT_EQ (firstNonFinite (output), "");
    const auto latency = reportedLatency (plugin, expectedLatency (rate));
    EXPECT_EQ (latency, expectedLatency (rate));

    const auto quiet = (size_t) (impulseAt + expectedLatency (rate) + 16);
    const auto drive = decibelsToGain (gainDb);
    for (size_t c = 0; c < output.size(); ++c)
    {
        SCOPED_TRACE ("output channel " + std::to_string (c));
        const auto& o = output[c];
        const auto loudest = std::max_element (o.begin(), o.begin() + (std::ptrdiff_t) quiet,
                                               [] (float a, float b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ (loudest - o.begin() - impulseAt, latency) << "the impulse's real delay";
        const auto sign = (c == 0 || sameOnEveryOutput) ? 1.0f : -1.0f;
        EXPECT_NEAR (*loudest, sign * impulseLevel * drive, 1.0e-4f);
    }

    const double ceiling = decibelsToGain (ceilingDb);
    const auto peak = truePeak (output, 0, output[0].size());
    std::cout << "true peak " << 20.0 * std::log10 (peak / ceiling) << " dB from the ceiling at " << rate << " Hz\n";
    EXPECT_LE (peak, ceiling + peakTolerance) << "over by " << 20.0 * std::log10 (peak / ceiling) << " dB";
    EXPECT_GE (peak, ceiling * decibelsToGain (-1.0f)) << "limited, not muted";
}

std::string formatLabel (const testing::TestParamInfo<Format>& info)
{
    return host::formatName (info.param);
}

// ---------------------------------------------------------------------------------------------
// Rates and block patterns: a fresh instance at each rate, fed in one block pattern.

struct RateCase
{
    double rate;
    Blocks blocks;
};

void PrintTo (const RateCase& c, std::ostream* os)
{
    *os << c.rate << " Hz, blocks " << c.blocks.name;
}

class HostRatesAndBlocks : public testing::TestWithParam<std::tuple<Format, RateCase>>
{
};

TEST_P (HostRatesAndBlocks, StaysFiniteUnderTheCeilingAndOnTime)
{
    const auto format = std::get<0> (GetParam());
    const auto& [rate, blocks] = std::get<1> (GetParam());
    auto plugin = loadStereo (format, rate, blocks.announced);
    ASSERT_NE (plugin, nullptr);

    const auto in = impulseThenProgramme (rate, 2, (int) (0.3 * rate), 11);
    const auto out = run (*plugin, in, BlockSizes (blocks));
    checkImpulseRun (*plugin, out, rate, defaultGainDb, defaultCeilingDb);
}

std::vector<std::tuple<Format, RateCase>> rateCases()
{
    const Blocks one { "1", 1, 1 }, two { "2", 2, 2 }, three { "3", 3, 3 }, b64 { "64", 64, 64 },
                 b127 { "127", 127, 127 }, b128 { "128", 128, 128 }, b129 { "129", 129, 129 },
                 b512 { "512", 512, 512 }, b4096 { "4096", 4096, 4096 },
                 varying { "varying1to512", 512, 0, 1, 512 },
                 longer { "upTo4096Announced64", 64, 0, 1, 4096 },
                 longerBig { "100to1024Announced128", 128, 0, 100, 1024 };

    // Every rate and every block length at least once, without the whole cross product.
    const RateCase table[] = { { 8000.0, one }, { 8000.0, longer }, { 22050.0, three }, { 22050.0, varying },
                               { 44100.0, two }, { 44100.0, b127 }, { 48000.0, b64 }, { 48000.0, b128 },
                               { 88200.0, b129 }, { 96000.0, b4096 }, { 96000.0, longerBig },
                               { 192000.0, varying }, { 384000.0, b512 }, { 384000.0, three } };

    std::vector<std::tuple<Format, RateCase>> cases;
    for (auto format : { Format::vst3, Format::lv2 })
        for (const auto& c : table)
        {
            // A VST3 host must never pass more than the ProcessSetup's maxSamplesPerBlock, and
            // JUCE's VST3 wrapper copies each block into a scratch buffer of exactly that size:
            // blocks longer than announced go through the LV2 only.
            if (format == Format::vst3 && c.blocks.hi > c.blocks.announced)
                continue;
            cases.emplace_back (format, c);
        }
    return cases;
}

std::string rateCaseLabel (const testing::TestParamInfo<std::tuple<Format, RateCase>>& info)
{
    const auto& c = std::get<1> (info.param);
    return std::string (host::formatName (std::get<0> (info.param))) + "_" + std::to_string ((int) c.rate) + "_" + c.blocks.name;
}

INSTANTIATE_TEST_SUITE_P (Table, HostRatesAndBlocks, testing::ValuesIn (rateCases()), rateCaseLabel);

// ---------------------------------------------------------------------------------------------
// One instance per format, taken through the host's moves.

class HostTorture : public testing::TestWithParam<Format>
{
};

TEST_P (HostTorture, PreparedAgainAtChangingRatesKeepsItsPromises)
{
    auto plugin = loadStereo (GetParam(), 44100.0, 512);
    ASSERT_NE (plugin, nullptr);
    constexpr float ceilingDb = -3.0f;
    setLevels (*plugin, 0.25f, 0.75f, 512);   // 6 dB of gain, -3 dB ceiling
    ASSERT_NEAR (plainValue (*plugin, "CEILING"), ceilingDb, 1.0e-3f);

    const struct { double rate; int block; } steps[] = {
        { 96000.0, 128 }, { 8000.0, 64 }, { 384000.0, 1024 }, { 22050.0, 3 }, { 48000.0, 512 }, { 48000.0, 127 }
    };
    unsigned seed = 20;
    for (const auto& s : steps)
    {
        SCOPED_TRACE (std::to_string ((int) s.rate) + " Hz, blocks of " + std::to_string (s.block));
        plugin->releaseResources();
        plugin->setRateAndBufferSizeDetails (s.rate, s.block);
        plugin->prepareToPlay (s.rate, s.block);

        const auto in = impulseThenProgramme (s.rate, 2, (int) (0.25 * s.rate), ++seed);
        const auto out = run (*plugin, in, BlockSizes ({ "fixed", s.block, s.block }));
        checkImpulseRun (*plugin, out, s.rate, defaultGainDb, ceilingDb);
        EXPECT_NEAR (plainValue (*plugin, "CEILING"), ceilingDb, 1.0e-3f) << "kept across preparing";
    }
}

TEST_P (HostTorture, RandomAutomationEveryBlockThenHeldStill)
{
    constexpr double rate = 44100.0;
    auto plugin = loadStereo (GetParam(), rate, 512);
    ASSERT_NE (plugin, nullptr);

    const auto moving = (int) (0.6 * rate);
    const auto in = programme (rate, 2, (int) (1.3 * rate), 31);
    std::mt19937 rng (32);
    std::uniform_real_distribution<float> position (0.0f, 1.0f);
    auto& gain = parameter (*plugin, "GAIN");
    auto& ceiling = parameter (*plugin, "CEILING");
    int lastMove = 0;

    const auto out = run (*plugin, in, BlockSizes ({ "varying", 512, 0, 1, 512 }, 33), [&] (int, int start)
    {
        if (start < moving)
        {
            gain.setValueNotifyingHost (position (rng));
            ceiling.setValueNotifyingHost (position (rng));
            lastMove = start;
        }
    });

    ASSERT_EQ (firstNonFinite (out), "");
    // While the ceiling moves only the limiter's last-resort clamp holds, at the gliding
    // ceiling, which is never above 0 dB.
    EXPECT_LE (samplePeak (out), 1.0f);

    const auto ceilingDb = plainValue (*plugin, "CEILING");
    const double held = decibelsToGain (ceilingDb);
    const auto from = (size_t) (lastMove + settleSeconds * rate + expectedLatency (rate));
    ASSERT_LT (from + 4096, out[0].size());
    const auto peak = truePeak (out, from, out[0].size());
    EXPECT_LE (peak, held + peakTolerance) << "ceiling " << ceilingDb << " dB, over by " << 20.0 * std::log10 (peak / held) << " dB";
    EXPECT_GE (peak, held * decibelsToGain (-6.0f)) << "still limiting, gain " << plainValue (*plugin, "GAIN") << " dB";
}

TEST_P (HostTorture, BypassToggledMidStream)
{
    constexpr double rate = 48000.0;
    auto plugin = loadStereo (GetParam(), rate, 127);
    ASSERT_NE (plugin, nullptr);
    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);

    const auto in = programme (rate, 2, (int) (1.4 * rate), 41);
    const int on = (int) (0.3 * rate), off = (int) (0.8 * rate);
    int switchedOn = -1, switchedOff = -1;
    const auto out = run (*plugin, in, BlockSizes ({ "127", 127, 127 }), [&] (int, int start)
    {
        if (switchedOn < 0 && start >= on)
        {
            bypass->setValueNotifyingHost (1.0f);
            switchedOn = start;
        }
        if (switchedOff < 0 && start >= off)
        {
            bypass->setValueNotifyingHost (0.0f);
            switchedOff = start;
        }
    });
    ASSERT_EQ (firstNonFinite (out), "");
    ASSERT_GT (switchedOn, 0);
    ASSERT_GT (switchedOff, switchedOn);

    const auto latency = reportedLatency (*plugin, expectedLatency (rate));
    ASSERT_EQ (latency, expectedLatency (rate));
    const double ceiling = decibelsToGain (defaultCeilingDb);

    EXPECT_LE (truePeak (out, 0, (size_t) switchedOn), ceiling + peakTolerance) << "before bypassing";

    // Fully bypassed: the input, delayed by the latency, untouched.
    const auto bypassedFrom = (size_t) (switchedOn + settleSeconds * rate);
    ASSERT_LT (bypassedFrom, (size_t) switchedOff);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = bypassedFrom; i < (size_t) switchedOff; ++i)
            ASSERT_NEAR (out[c][i], in[c][i - (size_t) latency], 1.0e-6f) << "channel " << c << " sample " << i;
    EXPECT_GT (samplePeak (out, bypassedFrom, (size_t) switchedOff), ceiling) << "the input is loud";

    const auto limitedFrom = (size_t) (switchedOff + settleSeconds * rate + latency);
    const auto peak = truePeak (out, limitedFrom, out[0].size());
    EXPECT_LE (peak, ceiling + peakTolerance) << "after bypass off";
    EXPECT_GE (peak, ceiling * decibelsToGain (-1.0f)) << "limited, not muted";
}

/** A state saved from an instance set to 12 dB of gain and a -6 dB ceiling after some audio. */
juce::MemoryBlock stateAt12And6 (Format format, double rate, int block)
{
    auto p = loadStereo (format, rate, block);
    if (p == nullptr)
        return {};
    setLevels (*p, 0.5f, 0.5f, block);
    run (*p, programme (rate, 2, (int) (0.1 * rate), 51), BlockSizes ({ "fixed", block, block }));
    juce::MemoryBlock saved;
    p->getStateInformation (saved);
    return saved;
}

/** True when two samples have the same bits: identical output, not merely equal values. */
bool sameBits (float x, float y)
{
    return std::memcmp (&x, &y, sizeof x) == 0;
}

/** Index and values of the first sample where two outputs differ, or empty text. */
std::string firstDifference (const Channels& a, const Channels& b)
{
    if (a.size() != b.size())
        return "channel counts differ";
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t i = 0; i < std::min (a[c].size(), b[c].size()); ++i)
            if (! sameBits (a[c][i], b[c][i]))
                return "channel " + std::to_string (c) + " sample " + std::to_string (i) + ": "
                     + std::to_string (a[c][i]) + " against " + std::to_string (b[c][i]);
    return {};
}

TEST_P (HostTorture, StateSavedMidStreamRestoresIntoAFreshInstanceWithIdenticalOutput)
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    auto original = loadStereo (GetParam(), rate, block);
    ASSERT_NE (original, nullptr);
    setLevels (*original, 0.5f, 0.5f, block);   // 12 dB of gain, -6 dB ceiling

    // Saved while audio runs, between two blocks.
    juce::MemoryBlock saved;
    run (*original, programme (rate, 2, (int) (0.4 * rate), 61), BlockSizes ({ "fixed", block, block }), [&] (int n, int)
    {
        if (n == 40)
            original->getStateInformation (saved);
    });
    ASSERT_GT (saved.getSize(), 0u);

    auto fresh = loadStereo (GetParam(), rate, block);
    ASSERT_NE (fresh, nullptr);
    fresh->setStateInformation (saved.getData(), (int) saved.getSize());
    // The original starts its signal afresh too: only its settings should carry over.
    original->releaseResources();
    original->prepareToPlay (rate, block);

    const auto in = impulseThenProgramme (rate, 2, (int) (0.4 * rate), 62);
    const auto a = run (*original, in, BlockSizes ({ "fixed", block, block }));
    const auto b = run (*fresh, in, BlockSizes ({ "fixed", block, block }));
    EXPECT_NEAR (plainValue (*fresh, "GAIN"), 12.0f, 1.0e-3f);
    EXPECT_NEAR (plainValue (*fresh, "CEILING"), -6.0f, 1.0e-3f);
    EXPECT_EQ (firstDifference (a, b), "");
    checkImpulseRun (*fresh, b, rate, 12.0f, -6.0f);
}

TEST_P (HostTorture, StateRestoredMidStream)
{
    constexpr double rate = 48000.0;
    constexpr int block = 200;
    const auto other = stateAt12And6 (GetParam(), rate, block);
    ASSERT_GT (other.getSize(), 0u);

    // Two instances with the same history; one restores its own state mid-stream, which must
    // change nothing; then both take the other state, which must take effect.
    auto a = loadStereo (GetParam(), rate, block);
    auto twin = loadStereo (GetParam(), rate, block);
    ASSERT_NE (a, nullptr);
    ASSERT_NE (twin, nullptr);

    const auto in = programme (rate, 2, (int) (1.2 * rate), 71);
    const int ownAt = 60, otherAt = 120;
    int restoredAt = -1;
    const auto withRestores = run (*a, in, BlockSizes ({ "fixed", block, block }), [&] (int n, int start)
    {
        if (n == ownAt)
        {
            juce::MemoryBlock own;
            a->getStateInformation (own);
            a->setStateInformation (own.getData(), (int) own.getSize());
        }
        if (n == otherAt)
        {
            a->setStateInformation (other.getData(), (int) other.getSize());
            restoredAt = start;
        }
    });
    const auto plain = run (*twin, in, BlockSizes ({ "fixed", block, block }), [&] (int n, int)
    {
        if (n == otherAt)
            twin->setStateInformation (other.getData(), (int) other.getSize());
    });

    ASSERT_EQ (firstNonFinite (withRestores), "");
    EXPECT_EQ (firstDifference (withRestores, plain), "") << "restoring its own state mid-stream changed the output";
    EXPECT_LE (samplePeak (withRestores), 1.0f);
    EXPECT_NEAR (plainValue (*a, "GAIN"), 12.0f, 1.0e-3f);
    EXPECT_NEAR (plainValue (*a, "CEILING"), -6.0f, 1.0e-3f);

    const double ceiling = decibelsToGain (-6.0f);
    const auto from = (size_t) (restoredAt + settleSeconds * rate + expectedLatency (rate));
    const auto peak = truePeak (withRestores, from, withRestores[0].size());
    EXPECT_LE (peak, ceiling + peakTolerance) << "the restored -6 dB ceiling holds";
    EXPECT_GE (peak, ceiling * decibelsToGain (-1.0f)) << "limited, not muted";
}

INSTANTIATE_TEST_SUITE_P (Formats, HostTorture, testing::Values (Format::vst3, Format::lv2), formatLabel);

// ---------------------------------------------------------------------------------------------
// Bus layouts.

struct LayoutCase
{
    const char* name;
    int in, out;
};

void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.name; }

class HostLayouts : public testing::TestWithParam<std::tuple<Format, LayoutCase>>
{
};

juce::AudioChannelSet channelSet (int channels)
{
    return channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
}

TEST_P (HostLayouts, ProcessesInEveryAcceptedLayout)
{
    const auto format = std::get<0> (GetParam());
    const auto layout = std::get<1> (GetParam());
    constexpr double rate = 48000.0;

    juce::String refused;
    auto plugin = loadWith (format, rate, 256, channelSet (layout.in), channelSet (layout.out), refused);
    ASSERT_NE (plugin, nullptr) << refused;
    ASSERT_EQ (plugin->getTotalNumInputChannels(), layout.in);
    ASSERT_EQ (plugin->getTotalNumOutputChannels(), layout.out);

    // A mono source is the programme's left side.
    auto in = impulseThenProgramme (rate, 2, (int) (0.3 * rate), 81);
    in.resize ((size_t) layout.in);
    const auto out = run (*plugin, in, BlockSizes ({ "varying", 256, 0, 1, 256 }));
    ASSERT_EQ (out.size(), (size_t) layout.out);
    checkImpulseRun (*plugin, out, rate, defaultGainDb, defaultCeilingDb, layout.in == 1);

    if (layout.in == 1 && layout.out == 2)
    {
        EXPECT_EQ (firstDifference ({ out[0] }, { out[1] }), "") << "both sides carry the processed mono input";
    }
}

TEST (HostLayoutsRefused, StereoInMonoOut)
{
    for (auto format : { Format::vst3, Format::lv2 })
    {
        juce::String error;
        auto p = host::load (format, 48000.0, 256, error);
        ASSERT_NE (p, nullptr) << error;
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::stereo());
        layout.outputBuses.add (juce::AudioChannelSet::mono());
        EXPECT_FALSE (p->setBusesLayout (layout)) << host::formatName (format);
    }
}

// An LV2 bundle declares its ports once, stereo in and out, and JUCE's LV2 host accepts only the
// declared layout: the mono layouts are reached through the VST3 alone. Should the host start
// accepting them, they belong in the table above.
TEST (HostLayoutsRefused, Lv2OffersOnlyTheDeclaredStereoPorts)
{
    for (const int in : { 1, 2 })
        for (const int out : { 1, 2 })
        {
            juce::String error;
            auto p = host::load (Format::lv2, 48000.0, 256, error);
            ASSERT_NE (p, nullptr) << error;
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (channelSet (in));
            layout.outputBuses.add (channelSet (out));
            EXPECT_EQ (p->setBusesLayout (layout), in == 2 && out == 2) << in << " in, " << out << " out";
        }
}

std::vector<std::tuple<Format, LayoutCase>> layoutCases()
{
    return { { Format::vst3, { "mono", 1, 1 } }, { Format::vst3, { "stereo", 2, 2 } },
             { Format::vst3, { "monoToStereo", 1, 2 } }, { Format::lv2, { "stereo", 2, 2 } } };
}

std::string layoutLabel (const testing::TestParamInfo<std::tuple<Format, LayoutCase>>& info)
{
    return std::string (host::formatName (std::get<0> (info.param))) + "_" + std::get<1> (info.param).name;
}

INSTANTIATE_TEST_SUITE_P (FormatsAndLayouts, HostLayouts, testing::ValuesIn (layoutCases()), layoutLabel);

// ---------------------------------------------------------------------------------------------
// Input that is not a number, infinite or absurd.

struct BadInput
{
    const char* name;
    float value;
    int length;        // samples in a row
    bool bothSides;
};

void PrintTo (const BadInput& c, std::ostream* os) { *os << c.name; }

class HostBadInput : public testing::TestWithParam<std::tuple<Format, BadInput>>
{
};

/** The programme with bursts of `bad` every 0.1 s, starting at varied offsets within a block. */
Channels withBursts (const Channels& clean, const BadInput& bad, double rate)
{
    auto in = clean;
    const auto every = (size_t) (0.1 * rate);
    for (size_t start = every / 3, k = 0; start + (size_t) bad.length < in[0].size(); start += every + 37 * k, ++k)
        for (size_t c = 0; c < (bad.bothSides ? in.size() : 1); ++c)
            for (size_t i = start; i < start + (size_t) bad.length; ++i)
                in[c][i] = (k % 2 == 0 || ! std::isfinite (bad.value)) ? bad.value : -bad.value;
    return in;
}

TEST_P (HostBadInput, OutputStaysFiniteAndUnderTheCeiling)
{
    const auto format = std::get<0> (GetParam());
    const auto bad = std::get<1> (GetParam());
    constexpr double rate = 48000.0;
    auto plugin = loadStereo (format, rate, 64);
    ASSERT_NE (plugin, nullptr);

    const auto clean = programme (rate, 2, (int) (0.6 * rate), 91);
    const auto in = withBursts (clean, bad, rate);
    const auto out = run (*plugin, in, BlockSizes ({ "varying", 64, 0, 1, 64 }));
    ASSERT_EQ (firstNonFinite (out), "");

    const double ceiling = decibelsToGain (defaultCeilingDb);
    const auto peak = truePeak (out, 0, out[0].size());
    EXPECT_LE (peak, ceiling + peakTolerance);
    // It carries on: after the last burst, the clean material still comes out, limited.
    const auto tail = (size_t) (0.55 * rate);
    EXPECT_GE (samplePeak (out, tail), ceiling * decibelsToGain (-12.0f)) << "output recovered";

    // Bypassed, the input goes through with the bad samples made harmless.
    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    bypass->setValueNotifyingHost (1.0f);
    const auto bypassed = run (*plugin, in, BlockSizes ({ "varying", 64, 0, 1, 64 }));
    EXPECT_EQ (firstNonFinite (bypassed), "") << "bypassed";
}

std::string badInputLabel (const testing::TestParamInfo<std::tuple<Format, BadInput>>& info)
{
    return std::string (host::formatName (std::get<0> (info.param))) + "_" + std::get<1> (info.param).name;
}

INSTANTIATE_TEST_SUITE_P (FormatsAndInputs, HostBadInput,
                          testing::Combine (testing::Values (Format::vst3, Format::lv2),
                                            testing::Values (BadInput { "NaN", std::numeric_limits<float>::quiet_NaN(), 1, false },
                                                             BadInput { "NaNRun", std::numeric_limits<float>::quiet_NaN(), 300, true },
                                                             BadInput { "PlusInfinity", std::numeric_limits<float>::infinity(), 1, true },
                                                             BadInput { "MinusInfinityRun", -std::numeric_limits<float>::infinity(), 150, false },
                                                             BadInput { "Huge", 1.0e30f, 1, true },
                                                             BadInput { "HugeRun", -1.0e30f, 200, true })),
                          badInputLabel);

// ---------------------------------------------------------------------------------------------
// Real-time behaviour inside a host.

/** One distinct call stack that allocated or locked inside processBlock, and how often. */
struct Seen
{
    host::RealtimeEvent event;
    std::vector<host::Frame> frames;
    int count = 0;
};

/** True when the frame lies in the loaded plug-in's binary (its own code or its format wrapper). */
bool inPlugin (const host::Frame& f)
{
    return f.object.rfind (CRESTEL_VST3_BUNDLE, 0) == 0 || f.object.rfind (CRESTEL_LV2_BUNDLE, 0) == 0;
}

/** Runs 300 blocks in steady state (warmed up, then automation every block and the bypass toggled
    now and then) watching each processBlock call; returns the distinct stacks it saw, named. */
std::vector<Seen> watchSteadyState (Format format, const Blocks& blocks)
{
    constexpr double rate = 48000.0;
    auto plugin = loadStereo (format, rate, blocks.announced);
    if (plugin == nullptr)
        return {};
    auto& gain = parameter (*plugin, "GAIN");
    auto& ceiling = parameter (*plugin, "CEILING");
    auto* bypass = plugin->getBypassParameter();

    // Warmed up with the same moves and block lengths first, ending on a whole announced block.
    run (*plugin, programme (rate, 2, 48 * blocks.announced, 100), BlockSizes (blocks, 99), [&] (int n, int)
    {
        gain.setValueNotifyingHost ((float) (n % 7) / 7.0f);
        ceiling.setValueNotifyingHost ((float) (n % 5) / 5.0f);
        bypass->setValueNotifyingHost (n % 20 < 10 ? 0.0f : 1.0f);
    });

    const auto in = programme (rate, 2, blocks.announced, 101);
    BlockSizes sizes (blocks, 102);
    std::mt19937 rng (103);
    std::uniform_real_distribution<float> position (0.0f, 1.0f);
    juce::AudioBuffer<float> buffer (2, blocks.announced);
    juce::MidiBuffer midi;
    std::vector<Seen> seen;

    for (int block = 0; block < 300; ++block)
    {
        const auto n = sizes.next();
        buffer.setSize (2, n, false, false, true);
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, in[(size_t) c].data(), n);
        gain.setValueNotifyingHost (position (rng));
        ceiling.setValueNotifyingHost (position (rng));
        if (block % 100 == 50)
            bypass->setValueNotifyingHost (bypass->getValue() > 0.5f ? 0.0f : 1.0f);

        std::vector<host::RealtimeEvent> events;
        {
            host::RealtimeWatch watch;
            plugin->processBlock (buffer, midi);
            events = watch.events();
        }
        for (const auto& e : events)
        {
            const auto same = std::find_if (seen.begin(), seen.end(), [&] (const Seen& s)
            {
                return s.event.lock == e.lock && s.event.depth == e.depth
                    && std::equal (e.frames, e.frames + e.depth, s.event.frames);
            });
            if (same != seen.end())
                ++same->count;
            else
                seen.push_back ({ e, {}, 1 });
        }
    }

    std::vector<host::RealtimeEvent> distinct;
    for (const auto& s : seen)
        distinct.push_back (s.event);
    const auto named = host::describe (distinct);
    for (size_t i = 0; i < seen.size(); ++i)
        seen[i].frames = named[i];
    return seen;
}

std::string listing (const std::vector<Seen>& seen, const std::function<bool (const Seen&)>& which)
{
    std::string text;
    for (const auto& s : seen)
        if (which (s))
            text += std::to_string (s.count) + " x " + host::toText (s.event, s.frames);
    return text;
}

void PrintTo (const Blocks& b, std::ostream* os) { *os << "blocks " << b.name; }

class HostRealtime : public testing::TestWithParam<std::tuple<Format, Blocks>>
{
};

// The shell, frame and limiter never allocate or lock on the audio thread. The format wrappers
// around them take JUCE's callback lock on every block and its parameter-listener lock in each
// block in which the host moves a parameter (here every block), as every JUCE plug-in does; those
// are listed, not counted against the product.
TEST_P (HostRealtime, TheProductsCodeNeitherAllocatesNorLocksInProcessBlock)
{
    const auto seen = watchSteadyState (std::get<0> (GetParam()), std::get<1> (GetParam()));
    ASSERT_FALSE (seen.empty()) << "the wrappers' locks at least should have been seen";

    const auto fromProduct = [] (const Seen& s) { return std::any_of (s.frames.begin(), s.frames.end(), host::isProductFrame); };
    std::cout << "allocations and locks in 300 blocks, by call stack:\n" << listing (seen, [] (const Seen&) { return true; });
    EXPECT_EQ (listing (seen, fromProduct), "");
}

/** The first frame of an event's stack that lies in the plug-in's binary, or null. */
const host::Frame* firstInPlugin (const Seen& s)
{
    const auto f = std::find_if (s.frames.begin(), s.frames.end(), inPlugin);
    return f != s.frames.end() ? &*f : nullptr;
}

// Whatever code in the plug-in's binary makes it, an allocation on the audio thread can stall it:
// none is allowed, the format wrappers' included. JUCE 7.0.5's wrappers allocated in two places,
// which the build patches (cmake/juce-patches/): the VST3 wrapper copied each bus's channel mapping
// on every block, and the LV2 wrapper reallocated its buffer whenever a block was longer than the
// one before. HostRealtimeWatch below shows the watch sees allocations in the binary.
TEST_P (HostRealtime, ThePluginBinaryNeverAllocatesInProcessBlock)
{
    const auto seen = watchSteadyState (std::get<0> (GetParam()), std::get<1> (GetParam()));
    EXPECT_EQ (listing (seen, [] (const Seen& s) { return ! s.event.lock && firstInPlugin (s) != nullptr; }), "");
}

std::string realtimeLabel (const testing::TestParamInfo<std::tuple<Format, Blocks>>& info)
{
    return std::string (host::formatName (std::get<0> (info.param))) + "_" + std::get<1> (info.param).name;
}

INSTANTIATE_TEST_SUITE_P (FormatsAndBlocks, HostRealtime,
                          testing::Combine (testing::Values (Format::vst3, Format::lv2),
                                            testing::Values (Blocks { "fixed512", 512, 512 },
                                                             Blocks { "varying1to512", 512, 0, 1, 512 })),
                          realtimeLabel);

class HostRealtimeWatch : public testing::TestWithParam<Format>
{
};

TEST_P (HostRealtimeWatch, SeesThePluginsOwnAllocationsAndLocks)
{
    auto plugin = loadStereo (GetParam(), 48000.0, 512);
    ASSERT_NE (plugin, nullptr);

    // Saving the state makes the plug-in's own code allocate (XML, memory blocks) and lock (its
    // parameter tree, its face text): the watch must see both, on the plug-in's own stack.
    juce::MemoryBlock saved;
    std::vector<host::RealtimeEvent> events;
    int allocations = 0, locks = 0;
    {
        host::RealtimeWatch watch;
        plugin->getStateInformation (saved);
        allocations = watch.allocations();
        locks = watch.locks();
        events = watch.events();
    }
    EXPECT_GE (allocations, 1);
    EXPECT_GE (locks, 1);

    bool productAllocation = false, productLock = false, pluginMalloc = false;
    const auto named = host::describe (events);
    for (size_t i = 0; i < events.size(); ++i)
    {
        const auto& e = events[i];
        const auto& frames = named[i];
        if (std::any_of (frames.begin(), frames.end(), host::isProductFrame))
            (e.lock ? productLock : productAllocation) = true;
        // malloc called straight from the plug-in's binary, as JUCE's HeapBlock does.
        const auto caller = std::find_if (frames.begin(), frames.end(), [] (const host::Frame& f)
        {
            return f.function.find ("alloc") == std::string::npos && f.function.find ("note") == std::string::npos;
        });
        if (! e.lock && caller != frames.end() && inPlugin (*caller))
            pluginMalloc = true;
    }
    EXPECT_TRUE (productAllocation) << "no allocation traced to the product's code";
    EXPECT_TRUE (productLock) << "no lock traced to the product's code";
    EXPECT_TRUE (pluginMalloc) << "no malloc called directly from the plug-in's binary";
}

INSTANTIATE_TEST_SUITE_P (Formats, HostRealtimeWatch, testing::Values (Format::vst3, Format::lv2), formatLabel);

} // namespace
