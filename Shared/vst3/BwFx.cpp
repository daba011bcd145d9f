#include "BwFx.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bw::fx
{

void Processor::prepare (double rate, int, int)
{
    sampleRate = rate;
    ready = false;
    started = false;
    mix = 1.0;
    gain = 1.0;
    byp = 0.0;
    gate = 1.0;
    lat = 0;
    wait = 0;
    dpos = 0;
    chunkIn = 0.0;
    chunkOut = 0.0;

    for (auto& line : dry)
        line.assign ((size_t) lineLength, 0.0f);

    current.assign ((size_t) paramCount, 0.0f);
    lastParams.assign ((size_t) paramCount, 0.0f);
    params = current.data();

    start();
    reset();

    latency.store (0);
    busySeconds = 0.0;
    spanSeconds = 0.0;
}

double Processor::mixTarget() const
{
    if (fixedMix >= 0.0)
        return fixedMix / 100.0;
    if (mixIndex >= 0)
        return (double) params[mixIndex] / 100.0;
    return 1.0;
}

double Processor::gainTarget() const
{
    const double level = outIndex >= 0 ? (double) params[outIndex] : 0.0;
    return std::pow (10.0, level / 20.0);
}

double Processor::bypassTarget() const
{
    return bypassIndex >= 0 && params[bypassIndex] > 0.5f ? 1.0 : 0.0;
}

void Processor::clearLines()
{
    for (auto& line : dry)
        std::fill (line.begin(), line.end(), 0.0f);
}

void Processor::process (juce::AudioBuffer<float>& buffer, const float* settings, const HostInfo& hostInfo)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() == 0 || numSamples == 0 || dry[0].empty())
        return;

    const auto t0 = juce::Time::getHighResolutionTicks();
    host = hostInfo;

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : nullptr;

    if (paramCount > 0)
        std::memcpy (current.data(), settings, sizeof (float) * (size_t) paramCount);
    params = current.data();

    if (! ready)
    {
        mix = mixTarget();
        gain = gainTarget();
        byp = bypassTarget();
        ready = true;
        std::copy (current.begin(), current.end(), lastParams.begin());
        changed();
    }
    else if (paramCount > 0 && std::memcmp (current.data(), lastParams.data(), sizeof (float) * (size_t) paramCount) != 0)
    {
        std::copy (current.begin(), current.end(), lastParams.begin());
        changed();
    }

    for (int offset = 0; offset < numSamples; offset += chunk)
    {
        const int n = std::min (chunk, numSamples - offset);
        render (left + offset, right != nullptr ? right + offset : nullptr, n, offset);

        if (host.playing && host.hasPosition)
            host.ppq += n / sampleRate * host.bpm / 60.0;
    }

    sideInL = nullptr;
    sideInR = nullptr;

    const auto elapsed = juce::Time::getHighResolutionTicks() - t0;
    busySeconds += juce::Time::highResolutionTicksToSeconds (elapsed);
    spanSeconds += numSamples / sampleRate;
    if (spanSeconds >= 1.0)
    {
        load.store ((float) (busySeconds / spanSeconds), std::memory_order_relaxed);
        busySeconds = 0.0;
        spanSeconds = 0.0;
    }
}

void Processor::render (float* left, float* right, int n, int offset)
{
    hasSide = sideInL != nullptr;
    if (hasSide)
        for (int i = 0; i < n; ++i)
        {
            sideL[i] = clean (sideInL[offset + i]);
            sideR[i] = clean (sideInR[offset + i]);
        }
    else
        for (int i = 0; i < n; ++i)
            sideL[i] = sideR[i] = 0.0;

    double L[chunk], R[chunk];
    for (int i = 0; i < n; ++i)
    {
        L[i] = clean (left[i]);
        R[i] = right != nullptr ? clean (right[i]) : L[i];
        chunkIn = std::max (chunkIn, std::max (std::abs (L[i]), std::abs (R[i])));
    }

    // Changes of delay: fade down, apply with a clean start, stay silent while the lines refill, fade up.
    const int want = std::clamp (latencyFor(), 0, maxDelay);
    const double step = n / (0.010 * sampleRate);
    const double g0 = gate;
    double g1;

    if (wait > 0)
        wait -= n;

    if (want == lat)
        g1 = wait > 0 ? std::max (0.0, g0 - step) : std::min (1.0, g0 + step);
    else if (g0 == 0.0 || ! started)
    {
        lat = want;
        latency.store (want);
        wait = started ? want : 0;
        reset();
        clearLines();
        g1 = started ? 0.0 : 1.0;
    }
    else
        g1 = std::max (0.0, g0 - step);

    gate = g1;
    started = true;

    float* lineL = dry[0].data();
    float* lineR = dry[1].data();
    for (int i = 0; i < n; ++i)
    {
        const int w = (dpos + i) & lineMask;
        lineL[w] = (float) L[i];
        lineR[w] = (float) R[i];
        const int r = (dpos + i - lat) & lineMask;
        dryL[i] = lineL[r];
        dryR[i] = lineR[r];
    }
    dpos = (dpos + n) & lineMask;

    run (L, R, n);

    // Mix, output level and bypass glide once per chunk and are interpolated across it.
    const double k = 1.0 - std::exp (-n / (0.02 * sampleRate));
    const auto glide = [k] (double c, double t) {
        const double v = c + (t - c) * k;
        return std::abs (t - v) < 1.0e-5 ? t : v;
    };
    const double m0 = mix, gn0 = gain, b0 = byp;
    const double m1 = glide (m0, mixTarget());
    const double gn1 = glide (gn0, gainTarget());
    const double b1 = glide (b0, bypassTarget());
    mix = m1;
    gain = gn1;
    byp = b1;

    bool broken = false;
    for (int i = 0; i < n; ++i)
    {
        const double t = (i + 1) / (double) n;
        const double b = b0 + (b1 - b0) * t;
        const double wet = (m0 + (m1 - m0) * t) * (1.0 - b);
        const double gn = gn0 + (gn1 - gn0) * t;
        const double g = gn * (1.0 - b) + b;
        const double f = g0 + (g1 - g0) * t;
        const double fade = f * f * (3.0 - 2.0 * f);

        double l = fade * g * (dryL[i] + wet * (L[i] - dryL[i]));
        double r = fade * g * (dryR[i] + wet * (R[i] - dryR[i]));

        if (! (std::abs (l) < blowUp) || ! (std::abs (r) < blowUp))   // also catches NaN
        {
            l = r = 0.0;
            broken = true;
        }

        left[i] = (float) l;
        if (right != nullptr)
            right[i] = (float) r;
        chunkOut = std::max (chunkOut, std::max (std::abs (l), std::abs (r)));
    }

    if (broken)
    {
        reset();
        clearLines();
        if (! std::isfinite (mix))  mix = 1.0;
        if (! std::isfinite (gain)) gain = 1.0;
        if (! std::isfinite (byp))  byp = 0.0;
    }

    if ((float) chunkIn > inPk.load (std::memory_order_relaxed))
        inPk.store ((float) chunkIn, std::memory_order_relaxed);
    if ((float) chunkOut > outPk.load (std::memory_order_relaxed))
        outPk.store ((float) chunkOut, std::memory_order_relaxed);

    after (left, right != nullptr ? right : left, n);

    chunkIn = 0.0;
    chunkOut = 0.0;
    liveChunks.fetch_add (1);
    spanSamples.fetch_add (n);
}

int Processor::latencyHint (const float* settings)
{
    if ((int) current.size() != paramCount)
        current.assign ((size_t) paramCount, 0.0f);
    if (paramCount > 0)
        std::memcpy (current.data(), settings, sizeof (float) * (size_t) paramCount);
    params = current.data();
    changed();
    const int want = std::clamp (latencyFor(), 0, maxDelay);
    latency.store (want);
    return want;
}

int Processor::latencySamples() const
{
    return latency.load();
}

void Processor::setSidechain (const float* left, const float* right)
{
    sideInL = left;
    sideInR = right != nullptr ? right : left;
}

void Processor::report (juce::DynamicObject& out)
{
    out.setProperty ("type", "meter");
    out.setProperty ("inPk", (double) inPk.exchange (0.0f));
    out.setProperty ("outPk", (double) outPk.exchange (0.0f));
    out.setProperty ("latency", latency.load());
    out.setProperty ("load", (double) load.load (std::memory_order_relaxed));
    out.setProperty ("overruns", 0);
    out.setProperty ("sr", sampleRate);
    out.setProperty ("live", liveChunks.exchange (0) > 0);
    out.setProperty ("span", spanSamples.exchange (0));
    extra (out);
}

void Processor::message (const juce::var& m)
{
    if (m.getProperty ("type", {}).toString() == "set")
        faceSetting (m.getProperty ("k", {}).toString(), m.getProperty ("v", {}));
    else
        other (m);
}

} // namespace bw::fx
