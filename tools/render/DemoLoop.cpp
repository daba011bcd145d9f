/*
 * Synthesises a two-bar drum and bass loop from sines, decaying envelopes and a seeded noise
 * source, and repeats it to make a demo signal. makeDrumLoop places each sound with place and
 * mixes its samples through add, which wraps them round the loop's end; it then scales the sum and
 * converts it to float. The sounds that use noise share one LoopNoise, so reordering them or
 * changing how many values one draws alters those that follow. makeDemo joins whole copies of the
 * loop.
 */
#include "DemoLoop.h"

#include <algorithm>
#include <cmath>

namespace render
{
namespace
{
    constexpr double twoPi = 6.283185307179586476925286766559;
    constexpr double beatsPerMinute = 104.0;
    constexpr int beatsPerLoop = 8;
    constexpr double secondsPerBeat = 60.0 / beatsPerMinute;

    /** Where one sound goes: its first sample, its length in samples and its pan. */
    struct Placement
    {
        int start;
        int length;
        double left;
        double right;
    };

    Placement place (double beat, double seconds, double pan, double fs)
    {
        const int start = (int) std::lround (beat * secondsPerBeat * fs);
        const int length = (int) std::lround (seconds * fs);
        // The pan only turns down the far side: 0.35 gives 0.65 left and 1.0 right, and 0 leaves
        // both at 1.0.
        return { start, length, std::min (1.0, 1.0 - pan), std::min (1.0, 1.0 + pan) };
    }

    // A sound that runs past the loop's end carries on at its start, so the loop repeats seamlessly.
    void add (std::vector<double>& left, std::vector<double>& right, const Placement& at, int i, double v)
    {
        // At 48 kHz the loop is 221538 samples long. The last snare starts at 207692 and lasts
        // 14400, so its final 554 samples land at the start.
        const size_t j = (size_t) (at.start + i) % left.size();
        left[j] += v * at.left;
        right[j] += v * at.right;
    }
}

double LoopNoise::next()
{
    // The product can exceed 2^53; rounding it to a double first is part of the sequence.
    const double product = (double) state * 1103515245.0 + 12345.0;
    // fmod is exact, so the rounding happens in the product alone; 64-bit integer arithmetic would
    // keep other low bits and give another sequence. From state 7 the next state is 1282168116,
    // returned as about 0.194.
    state = (uint32_t) std::fmod (product, 2147483648.0);
    return (double) state / 1073741823.0 - 1.0;
}

StereoLoop makeDrumLoop (double fs)
{
    const int n = (int) std::lround (beatsPerLoop * secondsPerBeat * fs);
    std::vector<double> L ((size_t) n, 0.0), R ((size_t) n, 0.0);
    LoopNoise noise;

    for (const double beat : { 0.0, 1.5, 2.0, 4.0, 5.5, 6.0, 6.75 })
    {
        const auto at = place (beat, 0.6, 0.0, fs);
        for (int i = 0; i < at.length; ++i)
        {
            const double t = i / fs;
            // The phase term makes the pitch fall from 165 Hz (45 + 3.6 / 0.03) towards 45 Hz.
            double v = std::sin (twoPi * (45.0 * t + 3.6 * (1.0 - std::exp (-t / 0.03)))) * std::exp (-t / 0.2) * 0.95;
            // The number of draws depends on the sample rate: 192 per kick at 48 kHz.
            if (t < 0.004)
                v += 0.3 * noise.next();
            add (L, R, at, i, v);
        }
    }

    struct Snare { double beat, seconds, pan, level; };
    for (const auto& s : { Snare { 1, 0.4, 0.1, 1 }, Snare { 3, 0.4, 0.1, 1 }, Snare { 5, 0.4, 0.1, 1 },
                           Snare { 7, 0.4, 0.1, 1 }, Snare { 7.5, 0.3, -0.1, 0.5 } })
    {
        const auto at = place (s.beat, s.seconds, s.pan, fs);
        for (int i = 0; i < at.length; ++i)
        {
            const double t = i / fs;
            add (L, R, at, i, s.level * (0.5 * noise.next() * std::exp (-t / 0.085) + 0.4 * std::sin (twoPi * 190.0 * t) * std::exp (-t / 0.05)));
        }
    }

    // A hat is the difference of successive noise values, the first of them drawn before it starts.
    for (int h = 0; h < 2 * beatsPerLoop; ++h)
    {
        const bool offBeat = (h % 2) == 1;
        const double level = offBeat ? 0.2 : 0.11;
        const auto at = place (h * 0.5, 0.15, offBeat ? 0.35 : -0.35, fs);
        // Differencing thins out the low frequencies, which leaves a bright hiss.
        double previous = noise.next();
        for (int i = 0; i < at.length; ++i)
        {
            const double t = i / fs;
            const double x = noise.next();
            add (L, R, at, i, (x - previous) * level * std::exp (-t / 0.028));
            previous = x;
        }
    }

    const double notes[] = { 55.0, 55.0, 65.41, 49.0 };
    // Each note stops 20 ms before the next one starts.
    const double noteSeconds = 2.0 * secondsPerBeat - 0.02;
    for (int k = 0; k < 4; ++k)
    {
        const double f = notes[k];
        const auto at = place (2.0 * k, noteSeconds, 0.0, fs);
        for (int i = 0; i < at.length; ++i)
        {
            const double t = i / fs;
            const double tone = (std::sin (twoPi * f * t) + 0.3 * std::sin (2.0 * twoPi * f * t) + 0.12 * std::sin (3.0 * twoPi * f * t)) * 0.3;
            // The gain rises over 6 ms and falls over the last 20 ms, so notes start and end
            // without a click. The last sample lies before noteSeconds, so the fade stays above
            // zero there.
            const double fade = std::min ({ 1.0, t / 0.006, (noteSeconds - t) / 0.02 });
            add (L, R, at, i, tone * fade * (0.45 + 0.55 * std::exp (-t / 0.25)));
        }
    }

    // One peak is taken over both channels, so scaling keeps the stereo balance.
    double peak = 0.0;
    for (size_t i = 0; i < L.size(); ++i)
        peak = std::max ({ peak, std::abs (L[i]), std::abs (R[i]) });
    const double scale = peak > 0.0 ? 0.7 / peak : 0.0;

    StereoLoop loop { std::vector<float> ((size_t) n), std::vector<float> ((size_t) n) };
    for (size_t i = 0; i < L.size(); ++i)
    {
        loop.left[i] = (float) (L[i] * scale);
        loop.right[i] = (float) (R[i] * scale);
    }
    return loop;
}

StereoLoop makeDemo (double sampleRate, double seconds)
{
    const auto loop = makeDrumLoop (sampleRate);
    const auto length = loop.left.size();
    // At 48 kHz, 20 seconds is 4.33 loops and gives 4; 1 second rounds to 0 and is raised to 1.
    const auto repeats = std::max<size_t> (1, (size_t) std::lround (seconds * sampleRate / (double) length));

    StereoLoop demo;
    demo.left.reserve (length * repeats);
    demo.right.reserve (length * repeats);
    for (size_t k = 0; k < repeats; ++k)
    {
        demo.left.insert (demo.left.end(), loop.left.begin(), loop.left.end());
        demo.right.insert (demo.right.end(), loop.right.begin(), loop.right.end());
    }
    return demo;
}

} // namespace render
