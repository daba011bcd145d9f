#include "BwFx.h"
#include "BwExact.h"

#include "BwAccumulate.h"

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
    gainGoal = gainTarget();
    glideN = -1;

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
        hinted = false;
        std::copy (current.begin(), current.end(), lastParams.begin());
        gainGoal = gain;
        changed();
    }
    else if (hinted || (paramCount > 0 && std::memcmp (current.data(), lastParams.data(), sizeof (float) * (size_t) paramCount) != 0))
    {
        // After latencyHint the engine has last seen the hint's settings, whatever the last block's.
        hinted = false;
        std::copy (current.begin(), current.end(), lastParams.begin());
        gainGoal = gainTarget();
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

namespace
{
    /** The largest magnitude in a and b. Maxima are exact and the values are never NaN, so any
        grouping gives the same result: four running maxima, so that the comparisons overlap. */
    double peakOf (const double* a, const double* b, int n)
    {
        double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
        int i = 0;
        for (; i + 2 <= n; i += 2)
        {
            m0 = std::max (m0, std::abs (a[i]));
            m1 = std::max (m1, std::abs (a[i + 1]));
            m2 = std::max (m2, std::abs (b[i]));
            m3 = std::max (m3, std::abs (b[i + 1]));
        }
        for (; i < n; ++i)
        {
            m0 = std::max (m0, std::abs (a[i]));
            m2 = std::max (m2, std::abs (b[i]));
        }
        return std::max (std::max (m0, m1), std::max (m2, m3));
    }

    /** The cleaning rule over n samples, without a branch: NaN and tiny values fail the first test. */
    void cleanInto (const float* in, double* out, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            const double v = in[i];
            const double c = std::abs (v) >= Processor::tiny ? v : 0.0;
            out[i] = c > Processor::inputBound ? Processor::inputBound
                                               : (c < -Processor::inputBound ? -Processor::inputBound : c);
        }
    }

    /** A pair with a sample at or above the blow-up level, or a NaN (which fails the test too). */
    inline bool blownUp (double a, double b)
    {
        return ! (std::abs (a) < Processor::blowUp && std::abs (b) < Processor::blowUp);
    }

    /** Copies n samples into a ring of floats from position `from`, wrapping once at most. */
    void toLine (const double* in, float* line, int from, int n)
    {
        const int first = std::min (n, Processor::lineLength - from);
        for (int i = 0; i < first; ++i)
            line[from + i] = (float) in[i];
        for (int i = first; i < n; ++i)
            line[i - first] = (float) in[i];
    }

    /** Reads n samples from a ring of floats from position `from`, wrapping once at most. */
    void fromLine (const float* line, double* out, int from, int n)
    {
        const int first = std::min (n, Processor::lineLength - from);
        for (int i = 0; i < first; ++i)
            out[i] = line[from + i];
        for (int i = first; i < n; ++i)
            out[i] = line[i - first];
    }
}

void Processor::render (float* left, float* right, int n, int offset)
{
    hasSide = sideInL != nullptr;
    if (hasSide)
    {
        cleanInto (sideInL + offset, sideL, n);
        cleanInto (sideInR + offset, sideR, n);
    }
    else if (! sideClear)
    {
        // Once cleared whole, the arrays stay zero until a side-chain comes.
        std::fill (sideL, sideL + chunk, 0.0);
        std::fill (sideR, sideR + chunk, 0.0);
        sideClear = true;
    }
    if (hasSide)
        sideClear = false;

    double L[chunk], R[chunk];
    cleanInto (left, L, n);
    if (right != nullptr)
        cleanInto (right, R, n);
    else
        std::copy (L, L + n, R);
    chunkIn = std::max (chunkIn, peakOf (L, R, n));

    // Changes of delay: fade down, apply with a clean start, stay silent while the lines refill, fade up.
    const int want = std::clamp (latencyFor(), 0, maxDelay);
    const double step = n / (0.010 * sampleRate);
    const double g0 = gate;
    double g1;

    if (wait > 0)
        wait -= n;

    if (want == lat)
        g1 = wait > 0 ? std::max (0.0, g0 - step) : std::min (1.0, g0 + step);
    else if (exactlyEqual (g0, 0.0) || ! started)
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

    // All writes before all reads: a delay is never within a chunk of the line's length, so no
    // read meets a position this chunk writes later.
    toLine (L, dry[0].data(), dpos, n);
    toLine (R, dry[1].data(), dpos, n);
    const int from = (dpos - lat) & lineMask;
    fromLine (dry[0].data(), dryL, from, n);
    fromLine (dry[1].data(), dryR, from, n);
    dpos = (dpos + n) & lineMask;

    run (L, R, n);

    // Mix, output level and bypass glide once per chunk and are interpolated across it.
    const double k = glideFactor (n);
    const auto glide = [k] (double c, double t) {
        const double v = c + (t - c) * k;
        return std::abs (t - v) < 1.0e-5 ? t : v;
    };
    const double m0 = mix, gn0 = gain, b0 = byp;
    const double m1 = glide (m0, mixTarget());
    const double gn1 = glide (gn0, gainGoal);
    const double b1 = glide (b0, bypassTarget());
    mix = m1;
    gain = gn1;
    byp = b1;

    double outL[chunk], outR[chunk];
    const double* dl = dryL;
    const double* dr = dryR;

    if (exactlyEqual (b1 - b0, 0.0) && exactlyEqual (m1 - m0, 0.0) && exactlyEqual (gn1 - gn0, 0.0) && exactlyEqual (g1 - g0, 0.0))
    {
        // Nothing moves: the per-sample terms below are the same for every t, so take them at t = 1.
        const double b = b0 + (b1 - b0);
        const double wet = (m0 + (m1 - m0)) * (1.0 - b);
        const double gn = gn0 + (gn1 - gn0);
        const double g = gn * (1.0 - b) + b;
        const double f = g0 + (g1 - g0);
        const double fg = f * f * (3.0 - 2.0 * f) * g;

        for (int i = 0; i < n; ++i)
        {
            outL[i] = fg * (dl[i] + wet * (L[i] - dl[i]));
            outR[i] = fg * (dr[i] + wet * (R[i] - dr[i]));
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            const double t = (i + 1) / (double) n;
            const double b = b0 + (b1 - b0) * t;
            const double wet = (m0 + (m1 - m0) * t) * (1.0 - b);
            const double gn = gn0 + (gn1 - gn0) * t;
            const double g = gn * (1.0 - b) + b;
            const double f = g0 + (g1 - g0) * t;
            const double fade = f * f * (3.0 - 2.0 * f);

            outL[i] = fade * g * (dl[i] + wet * (L[i] - dl[i]));
            outR[i] = fade * g * (dr[i] + wet * (R[i] - dr[i]));
        }
    }

    // A blown-up pair becomes silence. Counted in a pass of its own; the pairs are found again
    // only when there are any.
    int bad = 0;
    for (int i = 0; i < n; ++i)
        bad += blownUp (outL[i], outR[i]) ? 1 : 0;
    if (bad != 0)
        for (int i = 0; i < n; ++i)
            if (blownUp (outL[i], outR[i]))
                outL[i] = outR[i] = 0.0;

    for (int i = 0; i < n; ++i)
        left[i] = (float) outL[i];
    if (right != nullptr)
        for (int i = 0; i < n; ++i)
            right[i] = (float) outR[i];
    chunkOut = std::max (chunkOut, peakOf (outL, outR, n));

    if (bad != 0)
    {
        reset();
        clearLines();
        if (! std::isfinite (mix))  mix = 1.0;
        if (! std::isfinite (gain)) gain = 1.0;
        if (! std::isfinite (byp))  byp = 0.0;
    }

    raiseTo (inPk, (float) chunkIn);
    raiseTo (outPk, (float) chunkOut);

    after (left, right != nullptr ? right : left, n);

    chunkIn = 0.0;
    chunkOut = 0.0;
    liveChunks.fetch_add (1);
    spanSamples.fetch_add (n);
}

double Processor::glideFactor (int n)
{
    if (n != glideN)
    {
        glideK = 1.0 - std::exp (-n / (0.02 * sampleRate));
        glideN = n;
    }
    return glideK;
}

int Processor::latencyHint (const float* settings)
{
    if ((int) current.size() != paramCount)
        current.assign ((size_t) paramCount, 0.0f);
    if (paramCount > 0)
        std::memcpy (current.data(), settings, sizeof (float) * (size_t) paramCount);
    params = current.data();
    gainGoal = gainTarget();
    hinted = true;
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

FrameMeters Processor::takeMeters()
{
    FrameMeters m;
    m.inPk = inPk.exchange (0.0f);
    m.outPk = outPk.exchange (0.0f);
    m.latency = latency.load();
    m.load = load.load (std::memory_order_relaxed);
    m.sampleRate = sampleRate;
    m.live = liveChunks.exchange (0) > 0;
    m.span = spanSamples.exchange (0);
    return m;
}

void writeFields (const FrameMeters& m, juce::DynamicObject& out)
{
    // Named once: an Identifier made from text takes JUCE's global string-pool lock.
    static const juce::Identifier type ("type"), inPk ("inPk"), outPk ("outPk"), latency ("latency"), load ("load"),
        overruns ("overruns"), sr ("sr"), live ("live"), span ("span");
    out.setProperty (type, "meter");
    out.setProperty (inPk, (double) m.inPk);
    out.setProperty (outPk, (double) m.outPk);
    out.setProperty (latency, m.latency);
    out.setProperty (load, (double) m.load);
    out.setProperty (overruns, 0);
    out.setProperty (sr, m.sampleRate);
    out.setProperty (live, m.live);
    out.setProperty (span, m.span);
}

void Processor::report (juce::DynamicObject& out)
{
    writeFields (takeMeters(), out);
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
